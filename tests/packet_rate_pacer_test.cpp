/*
 * Checks the due times that a pacer gives messages sent at a fixed rate per second. Most tests
 * hand a list of steps to a driver, which asks the pacer for one due time per step and returns
 * them counted from the start of the run. Two others call the offset function or the pacer
 * directly, where the numbers are too large or the messages too many for a table. The last tests
 * cover a stalled run that ends by duration, and the rates the constructor refuses.
 */
#include "pace/packet_rate_pacer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "replay/counted_schedule_events.h"
#include "stats/run_counters.h"
#include "support/pace_driver.h"
#include "support/thrown_text.h"

namespace {

using kor::decimal;
using kor::MSG_PASS_START;
using kor::packet_rate_pacer;
using kor::test::pace_driver;
using kor::test::pace_step;

constexpr int64_t S = 1000000000;

std::vector<int64_t> first_dues(const decimal& pps, size_t n) {
    packet_rate_pacer p(pps);
    return pace_driver{}.run(p, std::vector<pace_step>(n));
}

TEST(PacketRatePacer, SpacesMessagesAtTheRate) {
    struct rate_case {
        const char* name;
        decimal pps;
        std::vector<int64_t> dues;
    };
    // A rate is a value over a scale, so {3, 10} is 0.3 per second. Each offset is index * 10^9 *
    // scale / value, cut to whole nanoseconds: message 2 at 0.3 is due at 6666666666, and message
    // 3 at exactly 10 s.
    const rate_case cases[] = {
        {"0.5", {5, 10}, {0, 2 * S, 4 * S, 6 * S}},
        {"1", {1, 1}, {0, S, 2 * S, 3 * S}},
        {"3", {3, 1}, {0, 333333333, 666666666, S}},
        {"0.3", {3, 10}, {0, 3333333333, 6666666666, 10 * S}},
        {"1000", {1000, 1}, {0, 1000000, 2000000, 3000000}},
        {"1e6", {1000000, 1}, {0, 1000, 2000, 3000}},
        {"1e9", {1000000000, 1}, {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_dues(c.pps, c.dues.size()), c.dues);
    }
}

TEST(PacketRatePacer, OffsetIsExactFarIntoARun) {
    struct far_case {
        uint64_t index;
        decimal pps;
        int64_t offset_ns;
    };
    // At 0.7 per second, message 10^9 needs 10^19 / 7, whose dividend already exceeds int64_t,
    // though the quotient fits. Index 9223372036 at 1 per second is the last whole second an
    // int64_t of nanoseconds can hold.
    const far_case cases[] = {
        {1000000000, {3, 1}, 333333333333333333},
        {3000000000, {3, 1}, 1000000000000000000},
        {1000000000, {7, 10}, 1428571428571428571},
        {1000000000000, {1000000, 1}, 1000000000000000},
        {9223372036, {1, 1}, 9223372036000000000},
        // Beyond the clock's range the due time stays just short of END_OF_RUN.
        {std::numeric_limits<uint64_t>::max(), {5, 10}, kor::LAST_DUE_NS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(kor::packet_rate_offset_ns(c.index, c.pps), c.offset_ns);
    }
}

// A sum of truncated intervals would fall behind by a nanosecond every three messages; the
// schedule must land every third message on a whole second.
TEST(PacketRatePacer, NoDriftOverMillionsOfMessages) {
    packet_rate_pacer p({3, 1});
    const kor::pace_input msg;
    const int64_t origin = pace_driver::START_NS;
    for (int64_t i = 0; i < 3000000; ++i) {
        const int64_t due = p.due_ns(msg, origin);
        // FAIL returns from the test, so the first wrong message ends the loop instead of flooding
        // the log.
        if (i % 3 == 0 && due != origin + i / 3 * S) {
            FAIL() << "message " << i << " due at " << due - origin;
        }
    }
    // The loop used indexes 0 to 2999999, so this call is for message 3000000, due after 1000000
    // s.
    EXPECT_EQ(p.due_ns(msg, origin), origin + 1000000 * S);
}

TEST(PacketRatePacer, PassesJoinAtTheRatePlusTheLoopDelay) {
    struct pass_case {
        const char* name;
        decimal pps;
        int64_t loop_delay_ns;
        std::vector<pace_step> steps;
        std::vector<int64_t> dues;
    };
    const int64_t ms = 1000000;
    const pace_step pass{0, MSG_PASS_START};
    // In "delay" the pass after the message at 100 ms starts at 100 + 100 + 50 = 250 ms, and the
    // next at 350 + 100 + 50 = 500 ms.
    const pass_case cases[] = {
        {"no delay",
         {10, 1},
         0,
         {{}, {}, {}, pass, {}},
         {0, 100 * ms, 200 * ms, 300 * ms, 400 * ms}},
        {"delay",
         {10, 1},
         50 * ms,
         {{}, {}, pass, {}, pass},
         {0, 100 * ms, 250 * ms, 350 * ms, 500 * ms}},
        // The next pass starts in the slot after the last message, the rounding included.
        {"thirds", {3, 1}, 0, {{}, {}, pass, {}}, {0, 333333333, 666666666, 999999999}},
        // The last message went out 30 ms late: the next pass counts from its send.
        {"last sent late",
         {10, 1},
         0,
         {{}, {0, 0, 0, 30 * ms}, pass, {}},
         {0, 100 * ms, 230 * ms, 330 * ms}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        packet_rate_pacer p(c.pps, {c.loop_delay_ns});
        EXPECT_EQ(pace_driver{}.run(p, c.steps), c.dues);
    }
}

TEST(PacketRatePacer, CatchUpLimitAndDurationApply) {
    kor::run_counters counters;
    kor::counted_schedule_events events(counters);
    packet_rate_pacer p({10, 1}, {0, 0, S}, &events);
    const int64_t ms = 1000000;
    // More steps than the seven results expected below, so the run has to end by its duration and
    // not for lack of messages.
    std::vector<pace_step> steps(12);
    steps[3].stall_ns = 500 * ms;  // asked for at 700 ms instead of 300 ms
    // The 400 ms slip moves the later messages too, to 800 and 900 ms. The next would fall at 1000
    // ms, which equals the duration and is already outside the run.
    EXPECT_EQ(pace_driver{}.run(p, steps),
              (std::vector<int64_t>{0, 100 * ms, 200 * ms, 700 * ms, 800 * ms, 900 * ms,
                                    kor::pacer::END_OF_RUN}));
    EXPECT_EQ(counters.schedule_shifts.get(), 1U);
    EXPECT_EQ(counters.schedule_shift_ns.get(), static_cast<uint64_t>(400 * ms));
}

TEST(PacketRatePacer, RefusesARateThatIsNotPositive) {
    // The third rate, 10^-10 per second, is above zero but is refused with the same text; its
    // interval of 10^19 ns would not fit in an int64_t.
    for (const decimal& pps : {decimal{0, 1}, decimal{1, 0}, decimal{1, 10000000000}}) {
        SCOPED_TRACE(pps.scale);
        EXPECT_EQ(kor::test::thrown_text([&] { packet_rate_pacer p(pps); }),
                  "packets per second must be greater than 0.");
    }
}

}  // namespace
