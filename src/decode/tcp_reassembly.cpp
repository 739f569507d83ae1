// TCP reassembly's slow road (out of order, overlaps, holes, ends of directions); the in-order
// path is inline in the header. One job: every case keeps the same per-direction state
// consistent, and splitting them would spread its invariants over several files.
#include "decode/tcp_reassembly.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace kor {

namespace {

uint64_t piece_cost(size_t length) {
    return static_cast<uint64_t>(length) + TCP_HELD_PIECE_OVERHEAD;
}

}  // namespace

size_t tcp_flow_hash::operator()(const tcp_flow& flow) const noexcept {
    // FNV-1a over the fields; flows differ mostly in the ports and the addresses' low bytes.
    uint64_t h = 14695981039346656037ULL;
    auto mix = [&h](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ p[i]) * 1099511628211ULL;
        }
    };
    mix(&flow.family, 1);
    mix(flow.src_addr.data(), flow.src_addr.size());
    mix(flow.dst_addr.data(), flow.dst_addr.size());
    const uint8_t ports[4] = {
        static_cast<uint8_t>(flow.src_port >> 8), static_cast<uint8_t>(flow.src_port),
        static_cast<uint8_t>(flow.dst_port >> 8), static_cast<uint8_t>(flow.dst_port)};
    mix(ports, sizeof ports);
    return static_cast<size_t>(h);
}

std::string to_string(const tcp_flow& flow) {
    auto side = [&flow](const std::array<uint8_t, 16>& addr, uint16_t port) {
        char text[INET6_ADDRSTRLEN] = "?";
        if (flow.family == 6) {
            inet_ntop(AF_INET6, addr.data(), text, sizeof text);
            return "[" + std::string(text) + "]:" + std::to_string(port);
        }
        inet_ntop(AF_INET, addr.data(), text, sizeof text);
        return std::string(text) + ":" + std::to_string(port);
    };
    return side(flow.src_addr, flow.src_port) + " > " + side(flow.dst_addr, flow.dst_port);
}

const char* to_string(hole_reason reason) {
    switch (reason) {
        case hole_reason::direction_end:
            return "direction end";
        case hole_reason::held_bytes:
            return "held data bound";
        case hole_reason::capture_time:
            return "capture time bound";
        case hole_reason::end_of_input:
            return "end of input";
    }
    return "?";
}

tcp_reassembly::tcp_reassembly(tcp_reassembly_limits limits) : limits_(limits) {
    // The in-order path then never grows the vector.
    messages_.resize(16);
}

void tcp_reassembly::begin_call() {
    if (inline_segments_ != attributed_segments_) {
        // Before last_direction_ can change: every one of them extended it.
        directions_[last_direction_].info.segments += inline_segments_ - attributed_segments_;
        attributed_segments_ = inline_segments_;
    }
    message_count_ = 0;
    if (dirty_) {
        clear_results();
    }
}

void tcp_reassembly::clear_results() {
    holes_.clear();
    summaries_.clear();
    released_.clear();
    if (reset_pending_) {
        // Kept until now so that the last finish's messages could still name their flows.
        directions_.clear();
        index_.clear();
        holds_.clear();
        last_direction_ = UINT32_MAX;
        last_state_ = nullptr;
        total_held_ = 0;
        total_pieces_ = 0;
        now_ns_ = INT64_MIN;
        reset_pending_ = false;
    }
    dirty_ = false;
}

void tcp_reassembly::push_slow(const tcp_segment& segment) {
    begin_call();
    ++counters_.segments;
    now_ns_ = std::max(now_ns_, segment.capture_ns);
    call_ns_ = segment.capture_ns;
    if (!holds_.empty()) {
        expire_held();
    }
    take(find_direction(segment.flow), segment);
    // Entries of delivered pieces go at once when they are first in line: the usual
    // reordering then leaves nothing behind that keeps later segments off the inline path.
    while (!holds_.empty() && !hold_entry_live(holds_.front())) {
        holds_.pop_front();
    }
    inline_state_ = !dirty_ && holds_.empty() && last_state_ != nullptr && last_state_->streaming
                        ? last_state_
                        : &idle_state_;
}

void tcp_reassembly::finish() {
    begin_call();
    call_ns_ = now_ns_ == INT64_MIN ? 0 : now_ns_;
    for (uint32_t d = 0; d < directions_.size(); ++d) {
        if (directions_[d].started && !directions_[d].ended) {
            end_direction(d, hole_reason::end_of_input);
        }
        if (directions_[d].carried_payload) {
            summaries_.push_back(directions_[d].info);
            // Every offset up to `next` was delivered or reported missing.
            summaries_.back().bytes =
                static_cast<uint64_t>(directions_[d].next) - directions_[d].info.missing_bytes;
        }
    }
    reset_pending_ = true;
    dirty_ = true;
    inline_state_ = &idle_state_;
}

uint32_t tcp_reassembly::find_direction(const tcp_flow& flow) {
    if (last_state_ != nullptr && flow == last_flow_) {
        return last_direction_;
    }
    const auto it = index_.find(flow);
    if (it == index_.end()) {
        return add_direction(flow);
    }
    last_direction_ = it->second;
    last_state_ = &directions_[last_direction_];
    last_flow_ = flow;
    return last_direction_;
}

uint32_t tcp_reassembly::add_direction(const tcp_flow& flow) {
    const auto d = static_cast<uint32_t>(directions_.size());
    directions_.emplace_back();
    directions_.back().info.flow = flow;
    index_[flow] = d;
    // The vector may have moved: the cached state is taken afresh.
    last_direction_ = d;
    last_state_ = &directions_.back();
    last_flow_ = flow;
    return d;
}

void tcp_reassembly::take(uint32_t d, const tcp_segment& segment) {
    const bool syn = (segment.flags & TCP_SYN) != 0;
    if (syn && directions_[d].started && segment.seq + 1 != directions_[d].base_seq) {
        // Not a retransmitted SYN: a new connection over the same addresses and ports, so
        // the old one is over even if its end was not captured.
        if (!directions_[d].ended) {
            end_direction(d, hole_reason::direction_end);
        }
        d = add_direction(segment.flow);
    }
    details::tcp_direction_state& dir = directions_[d];
    const size_t length = segment.payload != nullptr ? segment.length : 0;
    if (length > 0) {
        ++dir.info.segments;
        if (!dir.carried_payload) {
            dir.carried_payload = true;
            ++counters_.directions;
        }
    }
    if (dir.ended) {
        counters_.retransmitted_bytes += length;
        return;
    }
    // A SYN occupies one sequence number ahead of the data.
    const uint32_t data_seq = segment.seq + (syn ? 1U : 0U);
    if (!dir.started) {
        // A bare ACK does not fix the start: a keep-alive carries a sequence number one below
        // the next byte, and starting there would make a hole of the byte it lacks.
        if (!syn && length == 0) {
            return;
        }
        dir.started = true;
        dir.base_seq = data_seq;
    }
    if ((segment.flags & TCP_RST) != 0) {
        // Data on a RST is a diagnostic text at best, never part of the stream.
        counters_.retransmitted_bytes += length;
        end_direction(d, hole_reason::direction_end);
        return;
    }
    // Unwrapped around the next expected byte: within 2^31 ahead is ahead, anything else is
    // behind, whichever side of the 2^32 wrap the numbers stand.
    const uint32_t next_seq = dir.base_seq + static_cast<uint32_t>(dir.next);
    const int64_t start = dir.next + static_cast<int32_t>(data_seq - next_seq);
    if ((segment.flags & TCP_FIN) != 0 && !dir.fin_known) {
        learn_fin(d, start + static_cast<int64_t>(length));
    }
    take_data(d, start, segment.payload, length);
    enforce_byte_bounds(d);
    end_if_fin_reached(d);
    update_streaming(d);
}

void tcp_reassembly::update_streaming(uint32_t d) {
    details::tcp_direction_state& dir = directions_[d];
    dir.streaming =
        dir.started && !dir.ended && !dir.fin_known && dir.held.empty() && dir.carried_payload;
}

void tcp_reassembly::take_data(uint32_t d, int64_t start, const uint8_t* bytes, size_t length) {
    if (length == 0) {
        return;
    }
    details::tcp_direction_state& dir = directions_[d];
    int64_t s = start;
    int64_t e = start + static_cast<int64_t>(length);
    if (dir.fin_known && e > dir.fin_offset) {
        const int64_t cut = std::max(s, dir.fin_offset);
        counters_.retransmitted_bytes += static_cast<uint64_t>(e - cut);
        e = cut;
        if (e == s) {
            return;
        }
    }
    if (e <= dir.next) {
        counters_.retransmitted_bytes += static_cast<uint64_t>(e - s);
        return;
    }
    if (s < dir.next) {
        counters_.retransmitted_bytes += static_cast<uint64_t>(dir.next - s);
        s = dir.next;
    }
    const uint8_t* p = bytes + (s - start);
    if (s == dir.next) {
        // The usual case: in order, and nothing held, or not up to the end of this segment.
        const int64_t direct_end = dir.held.empty() ? e : std::min(e, dir.held.begin()->first);
        deliver(d, p, static_cast<size_t>(direct_end - s));
        dir.next = direct_end;
        if (direct_end == e) {
            release_contiguous(d);
            return;
        }
        p += direct_end - s;
        s = direct_end;
    } else {
        ++counters_.out_of_order_segments;
    }

    // The rest meets held data: the first copy of each byte stays, uncovered parts are held.
    bool conflict = false;
    auto it = dir.held.upper_bound(s);
    if (it != dir.held.begin()) {
        const auto before = std::prev(it);
        const int64_t before_end =
            before->first + static_cast<int64_t>(before->second.bytes.size());
        if (before_end > s) {
            it = before;
        }
    }
    int64_t pos = s;
    while (pos < e) {
        if (it == dir.held.end() || it->first >= e) {
            hold(d, pos, p + (pos - s), static_cast<size_t>(e - pos));
            break;
        }
        if (it->first > pos) {
            hold(d, pos, p + (pos - s), static_cast<size_t>(it->first - pos));
            pos = it->first;
        }
        const int64_t piece_end = it->first + static_cast<int64_t>(it->second.bytes.size());
        const int64_t overlap_end = std::min(e, piece_end);
        const auto n = static_cast<size_t>(overlap_end - pos);
        if (memcmp(p + (pos - s), it->second.bytes.data() + (pos - it->first), n) != 0) {
            conflict = true;
        }
        counters_.retransmitted_bytes += n;
        pos = overlap_end;
        ++it;
    }
    if (conflict) {
        ++counters_.conflicting_overlaps;
    }
    release_contiguous(d);
}

void tcp_reassembly::learn_fin(uint32_t d, int64_t offset) {
    details::tcp_direction_state& dir = directions_[d];
    dir.streaming = false;
    dir.fin_known = true;
    dir.fin_offset = std::max(offset, dir.next);
    // Held data beyond the FIN was never part of the stream.
    while (!dir.held.empty()) {
        auto last = std::prev(dir.held.end());
        const int64_t last_end = last->first + static_cast<int64_t>(last->second.bytes.size());
        if (last_end <= dir.fin_offset) {
            break;
        }
        const int64_t keep = std::max<int64_t>(0, dir.fin_offset - last->first);
        const size_t old_size = last->second.bytes.size();
        counters_.retransmitted_bytes += old_size - static_cast<size_t>(keep);
        dir.held_cost -= old_size - static_cast<size_t>(keep);
        total_held_ -= old_size - static_cast<size_t>(keep);
        if (keep == 0) {
            dir.held_cost -= TCP_HELD_PIECE_OVERHEAD;
            total_held_ -= TCP_HELD_PIECE_OVERHEAD;
            --total_pieces_;
            dir.held.erase(last);
        } else {
            last->second.bytes.resize(static_cast<size_t>(keep));
        }
    }
    if (dir.fin_offset > dir.next) {
        // Waits like held data, so that a hole right before the FIN is skipped in time too.
        holds_.push_back({now_ns_, d, dir.fin_offset});
    }
}

void tcp_reassembly::hold(uint32_t d, int64_t offset, const uint8_t* bytes, size_t length) {
    details::tcp_direction_state& dir = directions_[d];
    dir.streaming = false;
    // call_ns_ is the capture time of the segment being taken: the piece keeps it.
    dir.held.emplace(
        offset, details::tcp_held_piece{std::vector<uint8_t>(bytes, bytes + length), call_ns_});
    dir.held_cost += piece_cost(length);
    total_held_ += piece_cost(length);
    ++total_pieces_;
    holds_.push_back({now_ns_, d, offset});
    // Entries of delivered pieces linger until they reach the front; this keeps them few.
    if (holds_.size() > 2 * (total_pieces_ + directions_.size()) + 64) {
        compact_hold_entries();
    }
}

void tcp_reassembly::deliver(uint32_t d, const uint8_t* bytes, size_t length, bool held,
                             int64_t capture_ns) {
    if (length == 0) {
        return;
    }
    // Called with the bytes that start at the direction's next offset.
    if (message_count_ == messages_.size()) {
        messages_.resize(2 * messages_.size());
    }
    // Held bytes keep the time they were captured at: whoever schedules them sees how long
    // the gap before them held them back.
    messages_[message_count_++] = {d,
                                   held,
                                   bytes,
                                   length,
                                   static_cast<uint64_t>(directions_[d].next),
                                   held ? capture_ns : call_ns_};
    ++counters_.messages;
    counters_.bytes += length;
}

void tcp_reassembly::release_contiguous(uint32_t d) {
    details::tcp_direction_state& dir = directions_[d];
    while (!dir.held.empty() && dir.held.begin()->first == dir.next) {
        auto node = dir.held.extract(dir.held.begin());
        // Moving the vector keeps its heap block, so the message's pointer stays good.
        released_.push_back(std::move(node.mapped().bytes));
        dirty_ = true;
        const std::vector<uint8_t>& piece = released_.back();
        dir.held_cost -= piece_cost(piece.size());
        total_held_ -= piece_cost(piece.size());
        --total_pieces_;
        deliver(d, piece.data(), piece.size(), true, node.mapped().capture_ns);
        dir.next += static_cast<int64_t>(piece.size());
    }
}

void tcp_reassembly::report_hole(uint32_t d, uint64_t missing, hole_reason reason) {
    details::tcp_direction_state& dir = directions_[d];
    holes_.push_back({dir.info.flow, missing, reason});
    dirty_ = true;
    ++counters_.holes;
    counters_.missing_bytes += missing;
    ++dir.info.holes;
    dir.info.missing_bytes += missing;
}

void tcp_reassembly::skip_front_hole(uint32_t d, hole_reason reason) {
    details::tcp_direction_state& dir = directions_[d];
    const int64_t first = dir.held.begin()->first;
    report_hole(d, static_cast<uint64_t>(first - dir.next), reason);
    dir.next = first;
    release_contiguous(d);
}

void tcp_reassembly::skip_through(uint32_t d, int64_t offset, hole_reason reason) {
    details::tcp_direction_state& dir = directions_[d];
    if (dir.fin_known) {
        offset = std::min(offset, dir.fin_offset);
    }
    while (dir.next < offset) {
        if (!dir.held.empty() && dir.held.begin()->first <= offset) {
            skip_front_hole(d, reason);
        } else {
            report_hole(d, static_cast<uint64_t>(offset - dir.next), reason);
            dir.next = offset;
            release_contiguous(d);
        }
    }
}

void tcp_reassembly::end_if_fin_reached(uint32_t d) {
    const details::tcp_direction_state& dir = directions_[d];
    if (dir.fin_known && !dir.ended && dir.next >= dir.fin_offset) {
        end_direction(d, hole_reason::direction_end);
    }
}

void tcp_reassembly::end_direction(uint32_t d, hole_reason reason) {
    details::tcp_direction_state& dir = directions_[d];
    while (!dir.held.empty()) {
        skip_front_hole(d, reason);
    }
    if (dir.fin_known && dir.next < dir.fin_offset) {
        report_hole(d, static_cast<uint64_t>(dir.fin_offset - dir.next), reason);
        dir.next = dir.fin_offset;
    }
    dir.ended = true;
    dir.streaming = false;
}

void tcp_reassembly::enforce_byte_bounds(uint32_t d) {
    details::tcp_direction_state& dir = directions_[d];
    // Only this direction grew, so it is the one to give way when the total is passed.
    while (!dir.held.empty() &&
           (dir.held_cost > limits_.max_held_bytes || total_held_ > limits_.max_total_held_bytes)) {
        skip_front_hole(d, hole_reason::held_bytes);
    }
}

bool tcp_reassembly::hold_entry_live(const details::tcp_hold_entry& entry) const {
    const details::tcp_direction_state& dir = directions_[entry.direction];
    return !dir.ended && entry.offset > dir.next;
}

void tcp_reassembly::expire_held() {
    if (limits_.max_hold_ns < 0) {
        return;
    }
    const auto bound = static_cast<uint64_t>(limits_.max_hold_ns);
    while (!holds_.empty()) {
        const details::tcp_hold_entry entry = holds_.front();
        // now_ns_ never falls behind an entry's time, so the unsigned difference is exact.
        if (static_cast<uint64_t>(now_ns_) - static_cast<uint64_t>(entry.since_ns) <= bound) {
            break;
        }
        holds_.pop_front();
        if (hold_entry_live(entry)) {
            skip_through(entry.direction, entry.offset, hole_reason::capture_time);
            end_if_fin_reached(entry.direction);
            update_streaming(entry.direction);
        }
    }
}

void tcp_reassembly::compact_hold_entries() {
    std::erase_if(holds_, [this](const details::tcp_hold_entry& e) { return !hold_entry_live(e); });
}

}  // namespace kor
