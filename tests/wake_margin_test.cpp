// The pacing margin learnt from the timer's wake-ups: it must settle above what nearly every
// wake-up needs, stay at the floor on a machine with precise timers, ignore rare stalls,
// respect the cap and come back down once the machine is quiet again.
#include "pace/wake_margin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using kor::wake_margin;

constexpr int64_t US = 1000;
constexpr int64_t FLOOR = 50 * US;
constexpr int64_t CAP = 250 * US;

TEST(WakeMargin, StartsAtTheFloor) {
    const wake_margin m(FLOOR, CAP);
    EXPECT_EQ(m.margin_ns(), FLOOR);
}

// Lateness drawn from the shapes machines show. After a settling period the margin must cover
// all but about 1 % of the wake-ups that follow, cost no more spinning on average than a
// little over their 99th percentile, and never leave [floor, cap].
TEST(WakeMargin, SettlesNearTheNinetyNinthPercentile) {
    struct shape {
        const char* name;
        int64_t base_us;      // every wake-up at least this late
        double mean_us;       // plus an exponential tail of this mean
        double max_missed;    // share of wake-ups later than the margin
        int64_t max_mean_us;  // the margin's mean
    };
    const std::vector<shape> shapes = {
        // precise timers, p99 28 µs: the margin stays at the floor
        {"precise", 5, 5.0, 0.001, 51},
        // a virtual machine whose idle processors halt, p99 110 µs
        {"halting vm", 45, 14.0, 0.02, 130},
        // later than the cap allows for: held at the cap, and most wake-ups are late
        {"very late", 400, 50.0, 1.0, 250},
    };
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        std::mt19937_64 rng(11);
        std::exponential_distribution<double> tail(1.0 / s.mean_us);
        auto draw = [&] { return (s.base_us + static_cast<int64_t>(tail(rng))) * US; };
        wake_margin m(FLOOR, CAP);
        for (int i = 0; i < 5000; ++i) {
            m.record(draw());
        }
        constexpr int N = 20000;
        int missed = 0;
        int64_t sum = 0;
        for (int i = 0; i < N; ++i) {
            const int64_t margin = m.margin_ns();
            ASSERT_GE(margin, FLOOR);
            ASSERT_LE(margin, CAP);
            sum += margin;
            const int64_t late = draw();
            missed += late > margin ? 1 : 0;
            m.record(late);
        }
        EXPECT_LE(static_cast<double>(missed) / N, s.max_missed);
        EXPECT_LE(sum / N, s.max_mean_us * US);
    }
}

// A host that holds the machine up for milliseconds now and then (one wake-up in 500) must not
// make every wait spin: the margin moves a step per stall and comes back.
TEST(WakeMargin, RareStallsDoNotRaiseIt) {
    wake_margin m(FLOOR, CAP);
    for (int i = 0; i < 20000; ++i) {
        m.record(i % 500 == 0 ? 3000 * US : 10 * US);
        ASSERT_LE(m.margin_ns(), FLOOR + wake_margin::UP_STEP_NS);
    }
}

// After a busy spell at the cap, a quiet machine takes the margin back to the floor within a
// few thousand wake-ups (seconds of a feed), and a machine late by a fixed amount is followed.
TEST(WakeMargin, FollowsTheMachineBothWays) {
    wake_margin m(FLOOR, CAP);
    for (int i = 0; i < 100; ++i) {
        m.record(5000 * US);
    }
    EXPECT_EQ(m.margin_ns(), CAP);
    EXPECT_EQ(m.estimate_ns(), CAP);
    for (int i = 0; i < 3000; ++i) {
        m.record(10 * US);
    }
    EXPECT_EQ(m.margin_ns(), FLOOR);
    for (int i = 0; i < 100; ++i) {
        m.record(120 * US);
    }
    EXPECT_GE(m.margin_ns(), 120 * US);
    EXPECT_LE(m.margin_ns(), 120 * US + wake_margin::UP_STEP_NS + wake_margin::HEADROOM_NS);
    // Wake-ups by other events come before the time the timer was set for: no harm done.
    for (int i = 0; i < 2000; ++i) {
        m.record(-200 * US);
    }
    EXPECT_EQ(m.margin_ns(), FLOOR);
    EXPECT_EQ(m.estimate_ns(), 0);
}

}  // namespace
