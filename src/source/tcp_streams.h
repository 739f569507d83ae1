// Captured TCP segments as the streams their senders wrote: the capture source's frames go
// into the reassembly, and what became contiguous comes out as messages of their stream's
// destination, with the lines about holes and about several directions in one file. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/diagnostics.h"
#include "base/endpoint.h"
#include "decode/frame_decoder.h"
#include "decode/tcp_reassembly.h"

namespace kor {

struct run_counters;

// What the streams are told besides where their lines and counts go.
struct tcp_streams_options {
    std::string filter;  // the capture filter, which the hint about several directions narrows
    // Capture time data held behind a gap waits for the missing bytes; negative: for ever.
    int64_t hole_wait_ns = TCP_DEFAULT_HOLE_WAIT_NS;
    // At the end of each file, when given: the directions it carried, ranked.
    std::function<void(const std::vector<tcp_direction>&)> directions;
};

// Whether flow `a` comes before `b` by address: family, source address and port, then the
// destination's, the addresses compared as numbers.
bool flow_before(const tcp_flow& a, const tcp_flow& b);

// The directions by reassembled stream bytes, the biggest first, then by flow_before; a flow
// listed more than once (connections one after the other over the same addresses and
// ports) becomes one entry with the figures summed.
std::vector<tcp_direction> ranked_directions(std::span<const tcp_direction> directions);

// A capture filter that selects only the first of `ranked` (at least two directions, distinct
// flows) out of them: `filter` and as few of its source port, destination port, both ports or
// both ends as tell it from the others, leaving out what all of them share. Never `filter`
// itself.
std::string narrowed_filter(const std::string& filter, std::span<const tcp_direction> ranked);

class tcp_streams {
public:
    // Takes one stream message; false when the run was stopped.
    using each_fn = std::function<bool(const tcp_message& m, const details::ip_endpoint& to)>;

    // Lines go to `out`, counts to `counters` when it is given; both outlive the streams.
    tcp_streams(diagnostics& out, run_counters* counters, tcp_streams_options options = {})
        : out_(out), counters_(counters), options_(std::move(options)) {}

    // One frame (its payload `data`, `length` bytes, possibly none: a SYN fixes where a
    // stream starts, a FIN where it ends), then every message it made contiguous into
    // `each`. False when `each` was.
    bool push(const details::decoded_frame& frame, const char* data, size_t length,
              int64_t capture_ns, const each_fn& each);
    // The end of the file `name`: what was held goes out, holes are reported, several
    // directions are named, the biggest first, with a filter that selects the biggest, and
    // the file's figures go into the run's counters.
    bool finish(const std::string& name, const each_fn& each);
    // Drops every stream held, after a file that could not be read on; what was counted
    // stays counted.
    void reset();

private:
    bool emit(const each_fn& each);
    void report_holes();
    void count();

    diagnostics& out_;
    run_counters* counters_;
    tcp_streams_options options_;
    std::unique_ptr<tcp_reassembly> reassembly_;
    tcp_reassembly_counters counted_;  // what has gone into the run's counters so far
};

}  // namespace kor
