/*
 * Copies the live counters of a run into plain values and computes figures from those copies.
 * take_snapshot reads the counters one at a time and has read_counts copy the lateness histogram;
 * counts_between subtracts two such histogram copies, and percentile works on a whole copy or a
 * difference alike. Both ways of filling a histogram_counts keep total equal to the sum of its
 * buckets, which percentile hands on along with max.
 */
#include "stats/counters_snapshot.h"

namespace kor {

uint64_t histogram_counts::percentile(double q) const {
    // The lambda lets the live histogram's own calculation run over the copied buckets, so a copy
    // and a difference follow the same rules. Code that fills the struct by hand must set total
    // and max to match the buckets.
    return latency_histogram::percentile_over([this](uint32_t i) { return buckets[i]; }, total, max,
                                              q);
}

histogram_counts read_counts(const latency_histogram& histogram) {
    histogram_counts counts;
    // The max after the buckets: the recorder raises it after filling the bucket, so where
    // stores are seen in order (x86) it covers every value copied, and the cap in
    // percentile() never hides one. Elsewhere the top figure may lag by the values in flight.
    for (uint32_t i = 0; i < latency_histogram::BUCKETS; ++i) {
        counts.buckets[i] = histogram.bucket(i);
        counts.total += counts.buckets[i];
    }
    counts.max = histogram.max();
    return counts;
}

histogram_counts counts_between(const histogram_counts& later, const histogram_counts& earlier) {
    histogram_counts between;
    uint32_t top = 0;
    for (uint32_t i = 0; i < latency_histogram::BUCKETS; ++i) {
        // Buckets only grow; the guard keeps a copy taken out of order from wrapping around.
        const uint64_t grew =
            later.buckets[i] > earlier.buckets[i] ? later.buckets[i] - earlier.buckets[i] : 0;
        between.buckets[i] = grew;
        between.total += grew;
        if (grew != 0) {
            // The loop runs upwards, so the last assignment leaves the highest bucket that grew.
            top = i;
        }
    }
    // With nothing recorded in between, top is still 0 although bucket 0 did not grow, so max
    // stays 0 rather than taking that bucket's edge.
    if (between.total != 0) {
        const uint64_t edge = latency_histogram::upper_edge(top);
        // If the highest grown bucket has its edge at 1000, a later.max of 950 gives 950, while a
        // later.max of 5000 left from before the interval gives 1000.
        between.max = edge < later.max ? edge : later.max;
    }
    return between;
}

uint64_t counters_snapshot::skipped_total() const {
    uint64_t sum = 0;
    for (const uint64_t n : skipped) {
        sum += n;
    }
    return sum;
}

counters_snapshot take_snapshot(const run_counters& counters, int64_t mono_ns, int64_t real_ns) {
    counters_snapshot s;
    s.mono_ns = mono_ns;
    s.real_ns = real_ns;
    // Each get is a separate read while other threads may still count, so figures that belong
    // together, such as messages and lateness.total, can differ by what was recorded in between. A
    // new counter needs its own line here, or its snapshot field keeps the default of 0.
    s.messages = counters.messages.get();
    s.bytes = counters.bytes.get();
    s.partial_sends = counters.partial_sends.get();
    s.send_errors = counters.send_errors.get();
    s.clients_accepted = counters.clients_accepted.get();
    s.clients_replaced = counters.clients_replaced.get();
    s.clients_closed = counters.clients_closed.get();
    s.clients_lost = counters.clients_lost.get();
    s.unacked_bytes = counters.unacked_bytes.get();
    s.fanout_drops = counters.fanout_drops.get();
    s.time_backwards = counters.time_backwards.get();
    s.unmapped_dropped = counters.unmapped_dropped.get();
    s.damaged_inputs = counters.damaged_inputs.get();
    s.destination_limit_dropped = counters.destination_limit_dropped.get();
    s.empty_datagrams = counters.empty_datagrams.get();
    s.tcp_dropped_bytes = counters.tcp_dropped_bytes.get();
    s.tcp_out_of_order = counters.tcp_out_of_order.get();
    s.tcp_holes = counters.tcp_holes.get();
    s.tcp_missing_bytes = counters.tcp_missing_bytes.get();
    s.tcp_conflicts = counters.tcp_conflicts.get();
    s.tcp_directions = counters.tcp_directions.get();
    s.fault_dropped = counters.fault_dropped.get();
    s.fault_duplicated = counters.fault_duplicated.get();
    s.fault_reordered = counters.fault_reordered.get();
    s.fault_delayed = counters.fault_delayed.get();
    s.fault_disconnects = counters.fault_disconnects.get();
    s.schedule_shifts = counters.schedule_shifts.get();
    s.schedule_shift_ns = counters.schedule_shift_ns.get();
    s.first_send_ns = counters.first_send_ns.get();
    s.last_send_ns = counters.last_send_ns.get();
    s.sent_pass = counters.sent_pass.get();
    s.sent_pass_bytes = counters.sent_pass_bytes.get();
    s.sent_pass_files = counters.sent_pass_files.get();
    s.passes_sent = counters.passes_sent.get();
    s.lateness = read_counts(counters.lateness);
    s.passes = counters.passes.get();
    s.queued = counters.queued.get();
    for (size_t i = 0; i < MAX_SKIP_REASONS; ++i) {
        s.skipped[i] = counters.skipped[i].get();
    }
    s.pass = counters.pass.get();
    s.pass_files_total = counters.pass_files_total.get();
    s.pass_files_done = counters.pass_files_done.get();
    s.pass_bytes_total = counters.pass_bytes_total.get();
    s.pass_bytes_done = counters.pass_bytes_done.get();
    return s;
}

}  // namespace kor
