// The bit-rate pacer against the pacing arithmetic it replaces: the old calculation, written
// out here as the reference, on its own cases and on random ones, wherever the old wait was
// measured from the last send; its 128-bit products where the old ones wrapped.
#include "pace/bit_rate_pacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "queue/data_buffer.h"
#include "replay/counted_schedule_events.h"
#include "stats/run_counters.h"
#include "support/pace_driver.h"
#include "support/thrown_text.h"

namespace kor {
namespace {

__extension__ using u128 = unsigned __int128;

constexpr uint64_t US = 1000000;

// The pacing of the old send step, in microseconds and 64-bit arithmetic: the state after
// each send, the calculation before a message, and the send step with its skip allowance.
struct old_pacing {
    uint64_t speed;
    bool first_time = true;
    uint64_t start_us = 0;
    uint64_t end_us = 0;  // the last paced send; 0 before the first
    uint64_t bytes_sent = 0;
    uint64_t skip_length = 0;
    uint64_t nap_us = 0;

    void calc_sleep_time(uint64_t len) {
        if (first_time) {
            first_time = false;
            return;
        }
        nap_us = 0;
        const uint64_t now_us = end_us;
        if (now_us == 0) {
            return;
        }
        const uint64_t bits_sent = (bytes_sent + len) * 8;
        const uint64_t tx_us = now_us - start_us;
        const uint64_t next_tx_us = bits_sent > 0xFFFFFFFFFFFULL && speed > 500000
                                        ? bits_sent * 1000 / speed * 1000
                                        : bits_sent * 1000000 / speed;
        if (next_tx_us > tx_us) {
            nap_us = next_tx_us - tx_us;
        } else if (tx_us > next_tx_us) {
            skip_length = (tx_us - next_tx_us) * speed / 8000000;
        }
    }

    // The time a message of `len` bytes went out when the clock read `now_us` before it.
    uint64_t send(uint64_t len, uint64_t now_us) {
        if (start_us == 0) {
            start_us = now_us;
        }
        if (skip_length > len) {
            skip_length -= len;
        } else {
            skip_length = 0;
            calc_sleep_time(len);
            now_us += nap_us;
        }
        end_us = now_us;
        bytes_sent += len;
        return now_us;
    }
};

// A message of `len` bytes; the pacer reads only the length.
pace_input message(uint64_t len) { return {.length = len}; }

int64_t ns(uint64_t us) { return static_cast<int64_t>(us) * NS_PER_US; }

// Both pacings in the state the old one stored as (start, last send at `sent_us`, `bytes`
// sent): the new one started at `start_us` with a first message of `bytes` bytes. Then
// messages of `lengths` from a clock reading `sent_us`, which moves only through the waits,
// so it reads the last send time before each message: both must send each message at the
// same microsecond.
void expect_same_schedule(uint64_t speed, uint64_t start_us, uint64_t sent_us, uint64_t bytes,
                          const std::vector<uint64_t>& lengths) {
    old_pacing old{speed};
    old.first_time = false;
    old.start_us = start_us;
    old.end_us = sent_us;
    old.bytes_sent = bytes;
    bit_rate_pacer pace(speed);
    const pace_input first = message(bytes);
    ASSERT_EQ(pace.due_ns(first, ns(start_us)), ns(start_us));
    pace.sent(first, ns(start_us));

    uint64_t clock_us = sent_us;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const pace_input m = message(lengths[i]);
        const int64_t due = pace.due_ns(m, ns(clock_us));
        const uint64_t old_sent = old.send(lengths[i], clock_us);
        const int64_t new_sent = std::max(due, ns(clock_us));
        ASSERT_EQ(new_sent, ns(old_sent)) << "message " << i << " of " << lengths[i] << " bytes";
        pace.sent(m, new_sent);
        clock_us = old_sent;
    }
    EXPECT_EQ(pace.bytes_sent(), old.bytes_sent);
}

TEST(BitRatePacer, FirstMessageIsDueAtOnceAndStartsTheSchedule) {
    bit_rate_pacer pace(1000000);
    EXPECT_TRUE(pace.paced());
    const pace_input m = message(1000);
    const int64_t start = 5 * NS_PER_S + 123;
    EXPECT_EQ(pace.due_ns(m, start), start);
    pace.sent(m, start + 7 * NS_PER_MS);  // sent late: the schedule stays on the start
    // 2000 bytes at 1 Mbit/s take 16 ms from the start, whenever the clock is read.
    EXPECT_EQ(pace.due_ns(m, start + NS_PER_S), start + 16 * NS_PER_MS);
    EXPECT_EQ(pace.due_ns(m, start), start + 16 * NS_PER_MS);
    EXPECT_EQ(pace.bytes_sent(), 1000U);
}

// The cases of the old calculation, each from the state it was given: the first wait equals
// the old nap, and the schedules go on equal, through the skip allowance and the precision
// switch.
TEST(BitRatePacer, EqualsTheOldArithmeticOnItsCases) {
    const uint64_t start = 1000 * US;
    const uint64_t below = (uint64_t{1} << 41) - 1 - 1000;  // bits just below 2^44 - 1
    const uint64_t at = (uint64_t{1} << 41) - 1000;         // 2^44 bits with the message
    struct calc_case {
        const char* name;
        uint64_t speed;
        uint64_t bytes_sent;
        uint64_t len;
        uint64_t sent_us;  // the last paced send
        uint64_t nap_us;   // the old wait
        uint64_t skip;     // the old allowance
    };
    const calc_case cases[] = {
        {"16,000 us for 2000 bytes at 1 Mbit/s", 1000000, 1000, 1000, start, 16000, 0},
        {"time already spent is taken off", 1000000, 1000, 1000, start + 1000, 15000, 0},
        {"a nap of more than a second", 1000, 0, 10240, start, 81920000, 0},
        {"on schedule", 1000000, 1000, 1000, start + 16000, 0, 0},
        {"behind schedule", 1000000, 1000, 1000, start + 48000, 0, 4000},
        {"just below 2^44 bits: microseconds", 500001, below, 1000, start,
         (below + 1000) * 8 * 1000000 / 500001, 0},
        {"2^44 bits above 500,000 bit/s: milliseconds", 500001, at, 1000, start,
         (at + 1000) * 8 * 1000 / 500001 * 1000, 0},
        {"exactly 500,000 bit/s stays in microseconds", 500000, at, 1000, start,
         (at + 1000) * 8 * 1000000 / 500000, 0},
    };
    for (const calc_case& c : cases) {
        SCOPED_TRACE(c.name);
        old_pacing old{c.speed};
        old.first_time = false;
        old.start_us = start;
        old.end_us = c.sent_us;
        old.bytes_sent = c.bytes_sent;
        old.calc_sleep_time(c.len);
        ASSERT_EQ(old.nap_us, c.nap_us);  // the reference is the old calculation
        ASSERT_EQ(old.skip_length, c.skip);

        bit_rate_pacer pace(c.speed);
        const pace_input first = message(c.bytes_sent);
        pace.due_ns(first, ns(start));
        pace.sent(first, ns(start));
        const int64_t due = pace.due_ns(message(c.len), ns(c.sent_us));
        if (c.nap_us > 0) {
            EXPECT_EQ(due - ns(c.sent_us), ns(c.nap_us));
        } else {
            EXPECT_LE(due, ns(c.sent_us));  // due now or overdue: it goes at once
        }
        expect_same_schedule(c.speed, start, c.sent_us, c.bytes_sent,
                             std::vector<uint64_t>(300, c.len));
    }
}

// Random rates, message lengths and arrears, all in the range where the old 64-bit products
// did not wrap.
TEST(BitRatePacer, EqualsTheOldArithmeticOnRandomSchedules) {
    std::mt19937_64 random(20261218);
    for (int round = 0; round < 300; ++round) {
        const uint64_t speed = std::uniform_int_distribution<uint64_t>(1000, 10000000000)(random);
        const uint64_t start = std::uniform_int_distribution<uint64_t>(1, 1000000)(random) * US;
        const uint64_t bytes = std::uniform_int_distribution<uint64_t>(0, 1ULL << 36)(random);
        // Up to 100 s since the start: ahead of schedule, on it, or far behind.
        const uint64_t sent = start + std::uniform_int_distribution<uint64_t>(0, 100 * US)(random);
        ASSERT_LT(u128{sent - start} * speed, u128{std::numeric_limits<uint64_t>::max()});
        std::vector<uint64_t> lengths(200);
        for (uint64_t& len : lengths) {
            len = std::uniform_int_distribution<uint64_t>(1, MAX_BUFFER_SIZE)(random);
        }
        SCOPED_TRACE("speed " + std::to_string(speed) + " bytes " + std::to_string(bytes) +
                     " sent " + std::to_string(sent - start) + " us after the start");
        expect_same_schedule(speed, start, sent, bytes, lengths);
        if (HasFatalFailure()) {
            return;
        }
    }
}

// Passes, the loop delay, the catch-up limit and the duration, as the other rates keep them:
// 1250-byte messages at 100,000 bit/s, one every 100 ms (the first followed by two).
TEST(BitRatePacer, KeepsTheSchedulesPassesLimitsAndDuration) {
    constexpr int64_t MS = NS_PER_MS;
    constexpr int64_t END = pacer::END_OF_RUN;
    const test::pace_step m{0, 0, 0, 0, 1250};
    test::pace_step pass = m;
    pass.flags = MSG_PASS_START;
    test::pace_step stalled = m;  // asked for 500 ms late (a slow disk)
    stalled.stall_ns = 500 * MS;
    test::pace_step held = m;  // sent 1 s late (a TCP receiver gone for a while)
    held.send_late_ns = 1000 * MS;
    struct limits_case {
        const char* name;
        schedule_limits limits;
        std::vector<test::pace_step> steps;
        std::vector<int64_t> dues;
        int64_t shift_ns = 0;
    };
    const std::vector<limits_case> cases = {
        // The second pass's first message follows at the rate, as if the input ran on.
        {"passes back to back", {}, {m, m, pass, m}, {0, 200 * MS, 300 * MS, 400 * MS}},
        {"loop delay", {500 * MS}, {m, m, pass, m}, {0, 200 * MS, 800 * MS, 900 * MS}},
        {"a pass that ended late is not caught up in the next",
         {},
         {m, held, pass, m},
         {0, 200 * MS, 1300 * MS, 1400 * MS}},
        {"a stall is caught up without a limit",
         {},
         {m, stalled, m, m},
         {0, 200 * MS, 300 * MS, 400 * MS}},
        {"a stall moves the schedule past the limit",
         {0, 10 * MS},
         {m, stalled, m, m},
         {0, 490 * MS, 590 * MS, 690 * MS},
         290 * MS},
        {"a held send moves the schedule past the limit",
         {0, 0},
         {held, m, m},
         {0, 1200 * MS, 1300 * MS},
         1000 * MS},
        {"duration",
         {0, NO_LIMIT, 1000 * MS},
         std::vector<test::pace_step>(12, m),
         {0, 200 * MS, 300 * MS, 400 * MS, 500 * MS, 600 * MS, 700 * MS, 800 * MS, 900 * MS, END}},
    };
    for (const limits_case& c : cases) {
        SCOPED_TRACE(c.name);
        run_counters counters;
        counted_schedule_events events(counters);
        bit_rate_pacer pace(100000, c.limits, &events);
        EXPECT_EQ(test::pace_driver{}.run(pace, c.steps), c.dues);
        EXPECT_EQ(counters.schedule_shift_ns.get(), static_cast<uint64_t>(c.shift_ns));
    }
}

TEST(BitRatePacer, NeedsARate) {
    EXPECT_EQ(test::thrown_text([] { bit_rate_pacer pace(0); }), "speed is zero.");
}

// Where the old products wrapped at 64 bits, the schedule goes on exactly.
TEST(BitRatePacer, DueTimeIsExactWhereTheOldProductsWrapped) {
    // bits x 1000 just below 2^64: the 64-bit formula holds and must be matched.
    const uint64_t below_bytes = 2305843009213693;  // bits = 18,446,744,073,709,544
    const uint64_t below_bits = below_bytes * 8;
    ASSERT_LT(below_bits, std::numeric_limits<uint64_t>::max() / 1000);
    EXPECT_EQ(details::due_time_us(below_bytes, 1000000000), below_bits * 1000 / 1000000000 * 1000);
    // One byte more and the 64-bit product wraps; the result goes on from where it was.
    const uint64_t above_bits = (below_bytes + 1) * 8;
    ASSERT_GT(above_bits, std::numeric_limits<uint64_t>::max() / 1000);
    const uint64_t above = details::due_time_us(below_bytes + 1, 1000000000);
    EXPECT_EQ(above, static_cast<uint64_t>(u128{above_bits} * 1000 / 1000000000 * 1000));
    EXPECT_GE(above, details::due_time_us(below_bytes, 1000000000));
    // 2^61 bits at 2^20 bit/s: 2^41 seconds, to the microsecond.
    EXPECT_EQ(details::due_time_us(uint64_t{1} << 58, uint64_t{1} << 20),
              (uint64_t{1} << 41) * 1000000);
    // The microsecond formula at 500,000 bit/s wraps above 2^64 / 10^6 bits in 64 bits.
    EXPECT_EQ(details::due_time_us(uint64_t{1} << 42, 500000), uint64_t{1} << 46);
    // Beyond all reason it saturates instead of wrapping.
    EXPECT_EQ(details::due_time_us(std::numeric_limits<uint64_t>::max(), 1),
              std::numeric_limits<uint64_t>::max());
}

TEST(BitRatePacer, ArrearsAreExactWhereTheOldAllowanceWrapped) {
    // 2,000 s behind at 10 Gbit/s: the old allowance product was 2 x 10^19, past 2^64. The
    // message that brings the total to what the rate allows by now is due now exactly; one
    // more millisecond's worth (the precision at this volume) is due a millisecond later.
    const uint64_t speed = 10000000000;
    const int64_t start = 1000 * NS_PER_S;
    const int64_t now = start + 2000 * NS_PER_S;
    ASSERT_GT(u128{2000 * US} * speed, u128{std::numeric_limits<uint64_t>::max()});
    const auto allowed = static_cast<uint64_t>(u128{2000 * US} * speed / 8000000);  // bytes
    bit_rate_pacer pace(speed);
    const pace_input first = message(1250);
    pace.due_ns(first, start);
    pace.sent(first, start);
    const pace_input rest = message(allowed - 1250);
    EXPECT_EQ(pace.due_ns(rest, now), now);
    pace.sent(rest, now);
    EXPECT_EQ(pace.due_ns(message(speed / 8000), now), now + NS_PER_MS);
}

TEST(BitRatePacer, AScheduleBeyondACenturyStaysInRange) {
    bit_rate_pacer pace(1);
    const pace_input first = message(1);
    pace.due_ns(first, 0);
    pace.sent(first, 0);
    const int64_t due = pace.due_ns(message(std::numeric_limits<uint64_t>::max() / 16), 0);
    EXPECT_EQ(due, LAST_DUE_NS);
    EXPECT_NE(due, pacer::END_OF_RUN);  // late beyond reason, but not the end of the run
}

TEST(TopSpeedPacer, EverythingIsDueAtOnce) {
    top_speed_pacer pace;
    EXPECT_FALSE(pace.paced());
    const pace_input m = message(10240);
    EXPECT_EQ(pace.due_ns(m, 42), 42);
    pace.sent(m, 42);
    EXPECT_EQ(pace.due_ns(m, 43), 43);
}

}  // namespace
}  // namespace kor
