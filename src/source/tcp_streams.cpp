#include "source/tcp_streams.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "stats/run_counters.h"

namespace kor {

namespace {

// The address as a capture filter takes it after "host": no brackets, no port.
std::string host_text(const tcp_flow& flow, const std::array<uint8_t, 16>& address) {
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(flow.family == 6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
    return text;
}

// Whether `filter` has an "or" at some level: appended terms then read better behind
// parentheses, though the filter language, which joins left to right, would not need them.
bool has_alternation(const std::string& filter) {
    if (filter.find("||") != std::string::npos) {
        return true;
    }
    size_t start = 0;
    while (start < filter.size()) {
        const size_t end = filter.find_first_of(" \t()", start);
        const std::string word =
            filter.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (strcasecmp(word.c_str(), "or") == 0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

bool flow_before(const tcp_flow& a, const tcp_flow& b) {
    return std::tie(a.family, a.src_addr, a.src_port, a.dst_addr, a.dst_port) <
           std::tie(b.family, b.src_addr, b.src_port, b.dst_addr, b.dst_port);
}

std::vector<tcp_direction> ranked_directions(std::span<const tcp_direction> directions) {
    std::vector<tcp_direction> ranked;
    // A capture of many short connections has as many directions: found by hash, not by a
    // search through those before.
    std::unordered_map<tcp_flow, size_t, tcp_flow_hash> index;
    for (const tcp_direction& d : directions) {
        const auto [it, added] = index.try_emplace(d.flow, ranked.size());
        if (added) {
            ranked.push_back(d);
            continue;
        }
        tcp_direction& same = ranked[it->second];
        same.bytes += d.bytes;
        same.segments += d.segments;
        same.holes += d.holes;
        same.missing_bytes += d.missing_bytes;
    }
    std::sort(ranked.begin(), ranked.end(), [](const tcp_direction& a, const tcp_direction& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : flow_before(a.flow, b.flow);
    });
    return ranked;
}

std::string narrowed_filter(const std::string& filter, std::span<const tcp_direction> ranked) {
    const tcp_flow& chosen = ranked.front().flow;
    enum term : unsigned { src_host = 1, src_port = 2, dst_host = 4, dst_port = 8 };
    auto holds = [&chosen](const tcp_flow& f, unsigned t) {
        switch (t) {
            case src_host:
                return f.family == chosen.family && f.src_addr == chosen.src_addr;
            case src_port:
                return f.src_port == chosen.src_port;
            case dst_host:
                return f.family == chosen.family && f.dst_addr == chosen.dst_addr;
            default:
                return f.dst_port == chosen.dst_port;
        }
    };
    constexpr unsigned ALL[] = {src_host, src_port, dst_host, dst_port};
    auto selects_only_chosen = [&](unsigned terms) {
        for (size_t i = 1; i < ranked.size(); ++i) {
            const bool passes = std::all_of(std::begin(ALL), std::end(ALL), [&](unsigned t) {
                return (terms & t) == 0 || holds(ranked[i].flow, t);
            });
            if (passes) {
                return false;
            }
        }
        return true;
    };
    // The ports tell a server's feed from its clients' requests, or one client from
    // another; both ends always tell one direction from every other.
    unsigned terms = src_host | src_port | dst_host | dst_port;
    for (const unsigned candidate : {unsigned{src_port}, unsigned{dst_port}, src_port | dst_port}) {
        if (selects_only_chosen(candidate)) {
            terms = candidate;
            break;
        }
    }
    std::string narrowed;
    for (const unsigned t : ALL) {
        const bool shared = std::all_of(ranked.begin(), ranked.end(),
                                        [&](const tcp_direction& d) { return holds(d.flow, t); });
        if ((terms & t) == 0 || shared) {
            continue;  // a term every direction meets selects nothing away
        }
        narrowed += " and ";
        switch (t) {
            case src_host:
                narrowed += "src host " + host_text(chosen, chosen.src_addr);
                break;
            case src_port:
                narrowed += "src port " + std::to_string(chosen.src_port);
                break;
            case dst_host:
                narrowed += "dst host " + host_text(chosen, chosen.dst_addr);
                break;
            default:
                narrowed += "dst port " + std::to_string(chosen.dst_port);
                break;
        }
    }
    return (has_alternation(filter) ? "(" + filter + ")" : filter) + narrowed;
}

bool tcp_streams::push(const details::decoded_frame& frame, const char* data, size_t length,
                       int64_t capture_ns, const each_fn& each) {
    if (!reassembly_) {
        tcp_reassembly_limits limits;
        limits.max_hold_ns = options_.hole_wait_ns;
        reassembly_ = std::make_unique<tcp_reassembly>(limits);
    }
    tcp_segment segment;
    segment.flow.family = frame.source.family == details::ip_family::v6 ? 6 : 4;
    segment.flow.src_addr = frame.source.address;
    segment.flow.dst_addr = frame.destination.address;
    segment.flow.src_port = frame.source.port;
    segment.flow.dst_port = frame.destination.port;
    segment.seq = frame.tcp_sequence;
    segment.flags = frame.tcp_flags & (TCP_SYN | TCP_FIN | TCP_RST);
    segment.payload = reinterpret_cast<const uint8_t*>(data);
    segment.length = length;
    segment.capture_ns = capture_ns;
    reassembly_->push(segment);
    report_holes();
    return emit(each);
}

bool tcp_streams::emit(const each_fn& each) {
    for (const tcp_message& m : reassembly_->messages()) {
        // The stream's own destination: the frame that completed the bytes may belong to
        // another stream, or there is none (the end of a file).
        const tcp_flow& flow = reassembly_->flow(m.direction);
        details::ip_endpoint to;
        to.family = flow.family == 6 ? details::ip_family::v6 : details::ip_family::v4;
        to.address = flow.dst_addr;
        to.port = flow.dst_port;
        if (!each(m, to)) {
            return false;
        }
    }
    return true;
}

void tcp_streams::report_holes() {
    for (const tcp_hole& hole : reassembly_->holes()) {
        out_.warn("TCP stream " + to_string(hole.flow) + ": " + std::to_string(hole.missing) +
                  " bytes missing from the capture (" + to_string(hole.reason) + "); skipped");
    }
}

bool tcp_streams::finish(const std::string& name, const each_fn& each) {
    if (!reassembly_) {
        if (options_.directions) {
            options_.directions({});  // a TCP file without a segment
        }
        return true;
    }
    reassembly_->finish();
    report_holes();
    const bool more = emit(each);
    const std::vector<tcp_direction> directions = ranked_directions(reassembly_->directions());
    if (directions.size() > 1) {
        // One stream out of several would interleave them mid-message: say so, and how to
        // pick one. The biggest is most often the one wanted (a feed, not the login before it).
        std::string line = name + " holds " + std::to_string(directions.size()) +
                           " TCP directions with payload, replayed interleaved:";
        for (const tcp_direction& d : directions) {
            line += " " + to_string(d.flow) + " (" + std::to_string(d.bytes) + " bytes)";
        }
        line += "; narrow the filter to one, e.g. the biggest: \"" +
                narrowed_filter(options_.filter, directions) + "\"";
        out_.warn(line);
    }
    if (options_.directions) {
        options_.directions(directions);
    }
    count();
    return more;
}

void tcp_streams::reset() {
    if (reassembly_) {
        count();
    }
    reassembly_.reset();
    // A new reassembly counts from 0.
    counted_ = tcp_reassembly_counters();
}

void tcp_streams::count() {
    if (counters_ == nullptr) {
        return;
    }
    const tcp_reassembly_counters now = reassembly_->counters();
    counters_->tcp_dropped_bytes.add(now.retransmitted_bytes - counted_.retransmitted_bytes);
    counters_->tcp_out_of_order.add(now.out_of_order_segments - counted_.out_of_order_segments);
    counters_->tcp_holes.add(now.holes - counted_.holes);
    counters_->tcp_missing_bytes.add(now.missing_bytes - counted_.missing_bytes);
    counters_->tcp_conflicts.add(now.conflicting_overlaps - counted_.conflicting_overlaps);
    counters_->tcp_directions.add(now.directions - counted_.directions);
    counted_ = now;
}

}  // namespace kor
