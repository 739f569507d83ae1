// Captured TCP segments as the streams their senders wrote: the capture source's frames go
// into the reassembly, and what became contiguous comes out as messages of their stream's
// destination, with the lines about holes and about several directions in one file. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/diagnostics.h"
#include "base/endpoint.h"
#include "decode/frame_decoder.h"
#include "decode/tcp_reassembly.h"

namespace kor {

struct run_counters;

class tcp_streams {
public:
    // Takes one stream message; false when the run was stopped.
    using each_fn = std::function<bool(const tcp_message& m, const details::ip_endpoint& to)>;

    // Lines go to `out`, counts to `counters` when it is given; both outlive the streams.
    tcp_streams(diagnostics& out, run_counters* counters) : out_(out), counters_(counters) {}

    // One frame (its payload `data`, `length` bytes, possibly none: a SYN fixes where a
    // stream starts, a FIN where it ends), then every message it made contiguous into
    // `each`. False when `each` was.
    bool push(const details::decoded_frame& frame, const char* data, size_t length,
              int64_t capture_ns, const each_fn& each);
    // The end of the file `name`: what was held goes out, holes are reported, several
    // directions are named with a hint, and the file's figures go into the run's counters.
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
    std::unique_ptr<tcp_reassembly> reassembly_;
    tcp_reassembly_counters counted_;  // what has gone into the run's counters so far
};

}  // namespace kor
