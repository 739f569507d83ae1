#include "decode/ip_reassembly.h"

#include <algorithm>
#include <cstring>

namespace kor {
namespace details {

namespace {

// What a pending datagram costs besides its bytes and ranges: its list node, its index
// entry and the vectors' own headers, rounded up. Counting it keeps a capture of countless
// tiny lost fragments within the cap too.
constexpr size_t DATAGRAM_OVERHEAD = 256;

// Every fragment but the last carries a multiple of 8 bytes: offsets count in 8-byte units.
constexpr size_t FRAGMENT_UNIT = 8;

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v;
    h *= 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 32);
}

uint64_t word_at(const std::array<uint8_t, 16>& a, size_t at) {
    uint64_t w = 0;
    memcpy(&w, a.data() + at, sizeof(w));
    return w;
}

}  // namespace

size_t ip_reassembly::key_hash::operator()(const key& k) const {
    uint64_t h = static_cast<uint64_t>(k.id) << 16 | static_cast<uint64_t>(k.family) << 8 |
                 static_cast<uint64_t>(k.transport);
    h = mix(h, word_at(k.source, 0));
    h = mix(h, word_at(k.source, 8));
    h = mix(h, word_at(k.destination, 0));
    h = mix(h, word_at(k.destination, 8));
    return static_cast<size_t>(h);
}

ip_reassembly::ip_reassembly(int64_t timeout_ns, size_t memory_cap)
    : timeout_ns_(timeout_ns), memory_cap_(memory_cap) {}

ip_reassembly::~ip_reassembly() = default;

void ip_reassembly::expire(int64_t now_ns) {
    // Oldest first; a capture whose clock stepped back leaves younger datagrams behind an
    // older one until that one goes, which the memory cap bounds.
    while (!pending_.empty()) {
        const int64_t first = pending_.front().first_ns;
        // Unsigned: the difference of two int64 values can exceed the int64 range.
        const bool old =
            now_ns > first && static_cast<uint64_t>(now_ns) - static_cast<uint64_t>(first) >
                                  static_cast<uint64_t>(timeout_ns_);
        if (!old) {
            return;
        }
        drop(pending_.begin(), counters_.timed_out);
    }
}

void ip_reassembly::drop(datagram_list::iterator it, uint64_t& counter) {
    ++counter;
    counters_.fragments_dropped += it->fragments;
    pending_bytes_ -= it->accounted;
    index_.erase(it->id);
    pending_.erase(it);
}

bool ip_reassembly::make_room(datagram_list::iterator it, size_t extra) {
    while (pending_bytes_ + extra > memory_cap_) {
        auto oldest = pending_.begin();
        if (oldest == it) {
            ++oldest;
        }
        if (oldest == pending_.end()) {
            return false;
        }
        drop(oldest, counters_.over_memory);
    }
    return true;
}

void ip_reassembly::account(datagram& d) {
    const size_t now =
        d.bytes.capacity() + d.ranges.capacity() * sizeof(d.ranges[0]) + DATAGRAM_OVERHEAD;
    pending_bytes_ = pending_bytes_ - d.accounted + now;
    d.accounted = now;
}

const reassembled_datagram* ip_reassembly::add(const decoded_frame& fragment, int64_t capture_ns) {
    expire(capture_ns);

    const key k{fragment.source.family, fragment.transport, fragment.fragment_id,
                fragment.source.address, fragment.destination.address};
    auto found = index_.find(k);
    datagram_list::iterator it;
    if (found != index_.end()) {
        it = found->second;
    } else {
        if (!make_room(pending_.end(), DATAGRAM_OVERHEAD)) {
            ++counters_.over_memory;
            ++counters_.fragments_dropped;
            return nullptr;
        }
        it = pending_.emplace(pending_.end());
        it->id = k;
        it->source = fragment.source;
        it->destination = fragment.destination;
        it->first_ns = capture_ns;
        index_.emplace(k, it);
        account(*it);
    }
    datagram& d = *it;
    ++d.fragments;

    const size_t start = fragment.fragment_offset;
    const size_t length = fragment.payload.size();
    const size_t end = start + length;
    // Fragments that cannot belong to one datagram with the others: the datagram goes.
    bool contradicts = end > MAX_DATAGRAM;
    if (fragment.more_fragments) {
        contradicts = contradicts || length == 0 || length % FRAGMENT_UNIT != 0 ||
                      (d.total_known && end > d.total);
    } else {
        contradicts = contradicts || (d.total_known && d.total != end) ||
                      (!d.ranges.empty() && d.ranges.back().second > end);
    }
    if (contradicts) {
        drop(it, counters_.invalid);
        return nullptr;
    }
    if (!fragment.more_fragments) {
        d.total = static_cast<uint32_t>(end);
        d.total_known = true;
    }

    if (end > d.bytes.size()) {
        if (end > d.bytes.capacity()) {
            // Doubling keeps in-order arrival from copying the datagram once per fragment,
            // where the cap leaves room for it without dropping anything; else exactly
            // what is needed.
            const size_t doubled = std::min(MAX_DATAGRAM, d.bytes.capacity() * 2);
            size_t want = end;
            if (doubled > end && pending_bytes_ + (doubled - d.bytes.capacity()) <= memory_cap_) {
                want = doubled;
            }
            if (!make_room(it, want - d.bytes.capacity())) {
                drop(it, counters_.over_memory);
                return nullptr;
            }
            d.bytes.reserve(want);
            account(d);
        }
        d.bytes.resize(end);
    }

    if (length > 0) {
        // Room for one more range, counted before it is taken.
        if (d.ranges.size() == d.ranges.capacity()) {
            const size_t more = std::max<size_t>(4, d.ranges.capacity());
            if (!make_room(it, more * sizeof(d.ranges[0]))) {
                drop(it, counters_.over_memory);
                return nullptr;
            }
            d.ranges.reserve(d.ranges.capacity() + more);
            account(d);
        }
        // Copy only the bytes not held yet: the first copy of every byte stands.
        const auto s = static_cast<uint32_t>(start);
        const auto e = static_cast<uint32_t>(end);
        uint32_t pos = s;
        bool overlapped = false;
        for (const auto& [a, b] : d.ranges) {
            if (b <= pos) {
                continue;
            }
            if (a >= e) {
                break;
            }
            if (a > pos) {
                memcpy(d.bytes.data() + pos, fragment.payload.data() + (pos - s), a - pos);
            }
            overlapped = true;
            pos = std::max(pos, b);
            if (pos >= e) {
                break;
            }
        }
        if (pos < e) {
            memcpy(d.bytes.data() + pos, fragment.payload.data() + (pos - s), e - pos);
        }
        if (overlapped) {
            ++counters_.overlapping;
        }
        // Merge [s, e) with every range it overlaps or touches.
        auto first = std::find_if(d.ranges.begin(), d.ranges.end(),
                                  [s](const auto& r) { return r.second >= s; });
        auto last = first;
        uint32_t merged_start = s;
        uint32_t merged_end = e;
        while (last != d.ranges.end() && last->first <= e) {
            merged_start = std::min(merged_start, last->first);
            merged_end = std::max(merged_end, last->second);
            ++last;
        }
        first = d.ranges.erase(first, last);
        d.ranges.insert(first, {merged_start, merged_end});
    }
    account(d);

    const bool complete = d.total_known && d.ranges.size() == 1 && d.ranges[0].first == 0 &&
                          d.ranges[0].second == d.total;
    if (!complete) {
        return nullptr;
    }
    done_bytes_ = std::move(d.bytes);
    done_.bytes = std::span<const uint8_t>(done_bytes_.data(), d.total);
    done_.transport = d.id.transport;
    done_.source = d.source;
    done_.destination = d.destination;
    done_.capture_ns = capture_ns;
    done_.fragments = d.fragments;
    ++counters_.completed;
    pending_bytes_ -= d.accounted;
    index_.erase(d.id);
    pending_.erase(it);
    return &done_;
}

void ip_reassembly::clear() {
    while (!pending_.empty()) {
        drop(pending_.begin(), counters_.unfinished);
    }
}

}  // namespace details
}  // namespace kor
