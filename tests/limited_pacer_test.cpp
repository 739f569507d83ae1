#include "pace/limited_pacer.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pace/packet_rate_pacer.h"
#include "support/pace_driver.h"

namespace {

using kor::limited_pacer;
using kor::MSG_PASS_START;
using kor::pacer;
using kor::run_limits;
using kor::test::pace_driver;
using kor::test::pace_step;

constexpr int64_t END = pacer::END_OF_RUN;
constexpr int64_t MS = 1000000;
constexpr int64_t S = 1000000000;

limited_pacer around_top_speed(const run_limits& limits) {
    return limited_pacer(std::make_unique<kor::top_speed_pacer>(), limits);
}

TEST(LimitedPacer, StartInstantDelaysTheFirstMessageOnly) {
    const int64_t start = pace_driver::START_NS + 2 * S;
    auto top = around_top_speed({start});
    EXPECT_TRUE(top.paced());
    EXPECT_EQ(pace_driver{}.run(top, {{}, {}, {0, 0, 5}}),
              (std::vector<int64_t>{2 * S, 2 * S, 2 * S + 5}));

    // A schedule counts from the start instant.
    limited_pacer rate(std::make_unique<kor::packet_rate_pacer>(kor::decimal{10, 1}), {start});
    EXPECT_EQ(pace_driver{}.run(rate, {{}, {}, {}}),
              (std::vector<int64_t>{2 * S, 2 * S + 100 * MS, 2 * S + 200 * MS}));

    // An instant already past: at once (refusing it is the command line's business).
    auto past = around_top_speed({pace_driver::START_NS - S});
    EXPECT_EQ(pace_driver{}.run(past, {{}, {}}), (std::vector<int64_t>{0, 0}));
}

TEST(LimitedPacer, LoopDelayPausesBetweenPasses) {
    auto top = around_top_speed({std::nullopt, 300 * MS});
    EXPECT_TRUE(top.paced());
    // The second pass waits from the last send; asked for later than that, it goes at once.
    EXPECT_EQ(
        pace_driver{}.run(top, {{}, {0, 0, 10}, {0, MSG_PASS_START}, {}, {0, MSG_PASS_START, S}}),
        (std::vector<int64_t>{0, 10, 300 * MS + 10, 300 * MS + 10, S + 300 * MS + 10}));
}

TEST(LimitedPacer, DurationEndsTopSpeedOnTheClock) {
    auto top = around_top_speed({std::nullopt, 0, 1 * S});
    EXPECT_TRUE(top.paced());
    std::vector<pace_step> every_300ms(6, pace_step{0, 0, 300 * MS});
    every_300ms[0].stall_ns = 0;
    EXPECT_EQ(pace_driver{}.run(top, every_300ms, true),
              (std::vector<int64_t>{0, 300 * MS, 600 * MS, 900 * MS, END, END}));
}

TEST(LimitedPacer, DurationCountsFromTheFirstSend) {
    auto top = around_top_speed({std::nullopt, 0, 1 * S});
    // The first message waits 5 s for a receiver; the second second after it ends the run.
    EXPECT_EQ(pace_driver{}.run(top, {{0, 0, 0, 5 * S}, {0, 0, 900 * MS}, {0, 0, 100 * MS}}),
              (std::vector<int64_t>{0, 5900 * MS, END}));
}

TEST(LimitedPacer, WithoutLimitsItIsTheInnerPacer) {
    auto top = around_top_speed({});
    EXPECT_FALSE(top.paced());
    EXPECT_EQ(pace_driver{}.run(top, {{}, {0, 0, 7}}), (std::vector<int64_t>{0, 7}));
}

}  // namespace
