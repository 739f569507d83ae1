/*
 * Checks the plain copies that are taken from live histograms and run counters. Values are
 * recorded into a live object, read_counts or take_snapshot copies it, and the copy is compared
 * with its source or with the numbers put in. counts_between then subtracts an earlier copy from a
 * later one, so the order of recording and copying decides what an interval holds. The second test
 * keeps one histogram growing through its steps, and its later totals build on the earlier ones.
 */
#include "stats/counters_snapshot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using kor::counts_between;
using kor::histogram_counts;
using kor::latency_histogram;
using kor::read_counts;

// The copy answers every percentile as the live histogram does, so reports taken from
// snapshots and benchmarks reading the histogram agree.
TEST(HistogramCounts, PercentilesEqualTheHistogramsOwn) {
    // The name goes into the failure trace; the values are recorded in the order listed, one
    // record call for each.
    struct distribution {
        std::string name;
        std::vector<int64_t> values;
    };
    // Gives 1, 4, 13, 40 and so on up to 21,523,360, sixteen values in all; the next step would be
    // 64,570,081, past the limit. The spread reaches from tiny values to tens of millions with few
    // records.
    std::vector<int64_t> spread;
    for (int64_t v = 1; v < 50'000'000; v = v * 3 + 1) {
        spread.push_back(v);
    }
    // Of 1,000 values 990 are fast, so q 0.99 falls where the two groups meet and 0.999 lies
    // inside the slow ten. A rank off by one in either implementation would show here.
    std::vector<int64_t> tail(990, 2'000);
    tail.insert(tail.end(), 10, 5'000'000);
    const distribution cases[] = {
        {"empty", {}},
        {"one value", {1234}},
        {"small exact values and early sends", {-5, 0, 1, 2, 3, 7}},
        {"spread over powers of three", spread},
        {"one per cent far out", tail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh histogram for each case, since counts only add up and an earlier case would
        // shift the ranks of the next.
        latency_histogram h;
        for (const int64_t v : c.values) {
            h.record(v);
        }
        const histogram_counts copy = read_counts(h);
        EXPECT_EQ(copy.total, h.count());
        EXPECT_EQ(copy.max, h.max());
        // 0.0 and 1.0 are the ends of the range, where rounding a rank could step outside the
        // recorded values; the empty case asks for them too.
        for (const double q : {0.0, 0.25, 0.5, 0.9, 0.99, 0.999, 1.0}) {
            EXPECT_EQ(copy.percentile(q), h.percentile(q)) << "q " << q;
        }
    }
}

// Interval percentiles come from the difference of two copies: a slow minute after a fast
// hour shows as slow, which the cumulative histogram would hide.
TEST(HistogramCounts, BetweenTwoCopiesHoldsOnlyTheInterval) {
    // Recording goes on in this one histogram to the end of the test: 10,000 values, then 101,
    // then 50. The copies taken in between stay as they were and mark the interval borders.
    latency_histogram h;
    for (int i = 0; i < 10'000; ++i) {
        h.record(1'000);  // 1 us
    }
    const histogram_counts before = read_counts(h);
    for (int i = 0; i < 100; ++i) {
        h.record(2'000'000);  // 2 ms
    }
    // A single value above the others: it brings the interval to 101 records and sets a maximum
    // that differs from the bucket holding the median.
    h.record(3'000'000);
    const histogram_counts after = read_counts(h);

    const histogram_counts interval = counts_between(after, before);
    EXPECT_EQ(interval.total, 101U);
    // A percentile is answered with the upper edge of a bucket, not with the recorded value, so
    // the expected number is derived from the bucket of 2,000,000. The middle of 101 records falls
    // among the 100 at 2 ms.
    EXPECT_EQ(interval.percentile(0.5),
              latency_histogram::upper_edge(latency_histogram::index_of(2'000'000)));
    EXPECT_EQ(interval.max, 3'000'000U) << "a new maximum is exact";
    // 10,000 of the 10,101 records are at 1 us, so the median stays there; the bound 1,125 leaves
    // room for the bucket's upper edge, an eighth above the value at most.
    EXPECT_LE(after.percentile(0.5), 1'000U + 1'000U / 8) << "the cumulative p50 stays fast";

    // An interval below the run's maximum: its max is its own top bucket's edge, within 12.5 %.
    for (int i = 0; i < 50; ++i) {
        // Far below the 3,000,000 already seen, so the cumulative maximum does not move and cannot
        // supply the interval's own; the result may lie from 10,000 to 11,250.
        h.record(10'000);
    }
    const histogram_counts later = read_counts(h);
    const histogram_counts quiet = counts_between(later, after);
    EXPECT_EQ(quiet.total, 50U);
    EXPECT_GE(quiet.max, 10'000U);
    EXPECT_LE(quiet.max, 10'000U + 10'000U / 8);

    // Subtracting a copy from itself leaves no records, and the maximum and percentile must then
    // be 0 although the run's maximum is 3,000,000.
    const histogram_counts none = counts_between(later, later);
    EXPECT_EQ(none.total, 0U);
    EXPECT_EQ(none.max, 0U);
    EXPECT_EQ(none.percentile(0.99), 0U);

    // Copies passed the wrong way round do not wrap to huge counts.
    const histogram_counts backwards = counts_between(before, later);
    // The earlier copy holds 10,000 records and the later one 10,151, so a plain unsigned
    // subtraction would end near the top of the type's range instead of at 0.
    EXPECT_EQ(backwards.total, 0U);
}

// Each counter lands in its own field: distinct values catch two fields swapped.
TEST(CountersSnapshot, CopiesEveryCounter) {
    kor::run_counters c;
    uint64_t next = 101;
    // Adds before it returns, so the first value is 108, then 115, up to 276 for the last of the
    // 25. The declarators below are initialised in the order written.
    auto distinct = [&next] { return next += 7; };
    const uint64_t messages = distinct(), bytes = distinct(), partial = distinct(),
                   errors = distinct(), accepted = distinct(), replaced = distinct(),
                   lost = distinct(), drops = distinct(), backwards = distinct(),
                   shifts = distinct(), shift_ns = distinct(), first = distinct(),
                   last = distinct(), passes = distinct(), queued = distinct(), pass = distinct(),
                   files_total = distinct(), files_done = distinct(), bytes_total = distinct(),
                   bytes_done = distinct(), closed = distinct(), sent_pass = distinct(),
                   sent_bytes = distinct(), sent_files = distinct(), passes_sent = distinct();
    c.messages.add(messages);
    c.bytes.add(bytes);
    c.partial_sends.add(partial);
    c.send_errors.add(errors);
    c.clients_accepted.add(accepted);
    c.clients_replaced.add(replaced);
    c.clients_lost.add(lost);
    c.clients_closed.add(closed);
    c.sent_pass.set(sent_pass);
    c.sent_pass_bytes.set(sent_bytes);
    c.sent_pass_files.set(sent_files);
    c.passes_sent.set(passes_sent);
    c.fanout_drops.add(drops);
    c.time_backwards.add(backwards);
    c.schedule_shifts.add(shifts);
    c.schedule_shift_ns.add(shift_ns);
    c.first_send_ns.set(first);
    c.last_send_ns.set(last);
    c.passes.add(passes);
    c.queued.add(queued);
    // Slot i gets i * 3, so neighbouring slots differ and a copy shifted by one index is noticed.
    for (size_t i = 0; i < kor::MAX_SKIP_REASONS; ++i) {
        c.skipped[i].add(i * 3);
    }
    c.pass.set(pass);
    c.pass_files_total.set(files_total);
    c.pass_files_done.set(files_done);
    c.pass_bytes_total.set(bytes_total);
    c.pass_bytes_done.set(bytes_done);
    c.lateness.record(500);

    // The two times are handed in by the caller, not read from a clock here; 11 and 22 differ so
    // that swapping them would fail.
    const kor::counters_snapshot s = kor::take_snapshot(c, 11, 22);
    EXPECT_EQ(s.mono_ns, 11);
    EXPECT_EQ(s.real_ns, 22);
    EXPECT_EQ(s.messages, messages);
    EXPECT_EQ(s.bytes, bytes);
    EXPECT_EQ(s.partial_sends, partial);
    EXPECT_EQ(s.send_errors, errors);
    EXPECT_EQ(s.clients_accepted, accepted);
    EXPECT_EQ(s.clients_replaced, replaced);
    EXPECT_EQ(s.clients_lost, lost);
    EXPECT_EQ(s.clients_closed, closed);
    EXPECT_EQ(s.sent_pass, sent_pass);
    EXPECT_EQ(s.sent_pass_bytes, sent_bytes);
    EXPECT_EQ(s.sent_pass_files, sent_files);
    EXPECT_EQ(s.passes_sent, passes_sent);
    EXPECT_EQ(s.fanout_drops, drops);
    EXPECT_EQ(s.time_backwards, backwards);
    EXPECT_EQ(s.schedule_shifts, shifts);
    EXPECT_EQ(s.schedule_shift_ns, shift_ns);
    EXPECT_EQ(s.first_send_ns, first);
    EXPECT_EQ(s.last_send_ns, last);
    EXPECT_EQ(s.passes, passes);
    EXPECT_EQ(s.queued, queued);
    // Summed here from the expected values, not from the snapshot, so that skipped_total is
    // checked against an independent number.
    uint64_t skipped = 0;
    for (size_t i = 0; i < kor::MAX_SKIP_REASONS; ++i) {
        EXPECT_EQ(s.skipped[i], i * 3) << "reason " << i;
        skipped += i * 3;
    }
    EXPECT_EQ(s.skipped_total(), skipped);
    EXPECT_EQ(s.pass, pass);
    EXPECT_EQ(s.pass_files_total, files_total);
    EXPECT_EQ(s.pass_files_done, files_done);
    EXPECT_EQ(s.pass_bytes_total, bytes_total);
    EXPECT_EQ(s.pass_bytes_done, bytes_done);
    // The single record of 500 shows that the histogram is copied along with the plain counters.
    EXPECT_EQ(s.lateness.total, 1U);
    EXPECT_EQ(s.lateness.max, 500U);
}

}  // namespace
