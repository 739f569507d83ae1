// What one run did, counted where it happens. Each counter has one writing thread (named
// beside it); any thread reads them at any time, so the summary, the status line and the
// benchmarks all see the same figures.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "stats/latency_histogram.h"

namespace kor {

// A counter with a single writer: a relaxed load and store instead of a locked add, so
// counting costs the send path next to nothing.
class counter {
public:
    void add(uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

inline constexpr size_t MAX_SKIP_REASONS = 16;

struct run_counters {
    // poller thread
    counter messages;          // messages sent (for TCP: handed to the connection(s))
    counter bytes;             // their bytes
    counter partial_sends;     // buffers the socket took only part of at first
    counter send_errors;       // failed sends (UDP: datagrams lost; TCP: connections lost)
    counter clients_accepted;  // TCP clients accepted
    counter clients_replaced;  // TCP clients closed because a newer one took over
    counter clients_lost;      // TCP clients gone (error or end of their connection)
    counter fanout_drops;      // fanout clients dropped for falling too far behind
    counter time_backwards;    // capture timestamps earlier than the one before
    counter schedule_shifts;   // catch-up limits applied (--max-lateness)
    counter schedule_shift_ns; // the time they added up to
    latency_histogram lateness;  // send time - due time, paced messages only

    // main thread
    counter passes;   // passes completed
    counter queued;   // messages handed to the engine
    std::array<counter, MAX_SKIP_REASONS> skipped{};  // frames skipped, by decoder reason
};

}  // namespace kor
