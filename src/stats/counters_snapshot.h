// A copy of a run's counters at one instant, as plain numbers, so reports are computed from
// values (and tested as such) and an interval's figures are the difference of two copies.
// Taken on any thread; a copy is a value owned by whoever took it.
#pragma once

#include <array>
#include <cstdint>

#include "stats/latency_histogram.h"
#include "stats/run_counters.h"

namespace kor {

// The bucket counts of a latency_histogram, whole or between two instants.
struct histogram_counts {
    std::array<uint64_t, latency_histogram::BUCKETS> buckets{};
    uint64_t total = 0;  // the sum of the buckets
    uint64_t max = 0;    // the largest value recorded (between two copies: see counts_between)

    // As latency_histogram::percentile: the upper edge of the bucket holding the fraction `q`
    // (0..1) of the values, never above max; 0 when there are none.
    uint64_t percentile(double q) const;
};

// The histogram's buckets now. Values recorded while the copy is made land in it or not,
// bucket by bucket; total is the sum of what was copied, so the copy agrees with itself.
histogram_counts read_counts(const latency_histogram& histogram);

// What was recorded after `earlier` up to `later`. The max is the upper edge of the highest
// bucket that grew, capped by later.max: exact when the interval set a new maximum, otherwise
// within one bucket (12.5 %) above the true one.
histogram_counts counts_between(const histogram_counts& later, const histogram_counts& earlier);

struct counters_snapshot {
    int64_t mono_ns = 0;  // CLOCK_MONOTONIC when taken
    int64_t real_ns = 0;  // CLOCK_REALTIME when taken, for records a user lines up with logs

    uint64_t messages = 0;
    uint64_t bytes = 0;
    uint64_t partial_sends = 0;
    uint64_t send_errors = 0;
    uint64_t clients_accepted = 0;
    uint64_t clients_replaced = 0;
    uint64_t clients_closed = 0;
    uint64_t clients_lost = 0;
    uint64_t unacked_bytes = 0;
    uint64_t fanout_drops = 0;
    uint64_t time_backwards = 0;
    uint64_t unmapped_dropped = 0;
    uint64_t damaged_inputs = 0;
    uint64_t destination_limit_dropped = 0;
    uint64_t empty_datagrams = 0;
    uint64_t tcp_dropped_bytes = 0;
    uint64_t tcp_out_of_order = 0;
    uint64_t tcp_holes = 0;
    uint64_t tcp_missing_bytes = 0;
    uint64_t tcp_conflicts = 0;
    uint64_t tcp_directions = 0;
    uint64_t fault_dropped = 0;
    uint64_t fault_duplicated = 0;
    uint64_t fault_reordered = 0;
    uint64_t fault_delayed = 0;
    uint64_t fault_disconnects = 0;
    uint64_t schedule_shifts = 0;
    uint64_t schedule_shift_ns = 0;
    uint64_t first_send_ns = 0;
    uint64_t last_send_ns = 0;
    uint64_t sent_pass = 0;
    uint64_t sent_pass_bytes = 0;
    uint64_t sent_pass_files = 0;
    uint64_t passes_sent = 0;
    histogram_counts lateness;

    uint64_t passes = 0;
    uint64_t queued = 0;
    std::array<uint64_t, MAX_SKIP_REASONS> skipped{};
    uint64_t pass = 0;
    uint64_t pass_files_total = 0;
    uint64_t pass_files_done = 0;
    uint64_t pass_bytes_total = 0;
    uint64_t pass_bytes_done = 0;

    uint64_t skipped_total() const;
};

// Any thread. The counters may move while they are read; each figure is one that held
// during the copy.
counters_snapshot take_snapshot(const run_counters& counters, int64_t mono_ns, int64_t real_ns);

}  // namespace kor
