#include "pace/make_pacer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "pace/bit_rate_pacer.h"
#include "pace/capture_time_pacer.h"
#include "pace/limited_pacer.h"
#include "pace/packet_rate_pacer.h"
#include "replay/counted_schedule_events.h"
#include "stats/run_counters.h"
#include "support/pace_driver.h"
#include "support/thrown_text.h"

namespace {

using kor::make_pacer;
using kor::MSG_PASS_START;
using kor::pace_mode;
using kor::pace_settings;
using kor::pacer;
using kor::test::pace_driver;

constexpr int64_t END = pacer::END_OF_RUN;
constexpr int64_t MS = 1000000;
constexpr int64_t S = 1000000000;

// paced() alone would not show that the limits were left off, because a limited_pacer with no
// limits set also returns false. The cast fails on such a wrapper, so it proves that the bare
// policy came back.
TEST(MakePacer, TopSpeedWithoutLimitsIsNotPaced) {
    const auto p = make_pacer({}, nullptr);
    EXPECT_FALSE(p->paced());
    EXPECT_NE(dynamic_cast<kor::top_speed_pacer*>(p.get()), nullptr);
}

TEST(MakePacer, EverySettingReachesTheSchedule) {
    pace_settings pps;
    pps.mode = pace_mode::packet_rate;
    pps.pps = {10, 1};
    pps.loop_delay_ns = 50 * MS;
    pps.max_lateness_ns = 0;
    pps.duration_ns = 1 * S;
    pps.start_ns = pace_driver::START_NS + 2 * S;

    pace_settings speed = pps;
    speed.mode = pace_mode::capture_time;
    speed.speed = {2, 1};

    pace_settings bits = pps;
    bits.mode = pace_mode::bit_rate;
    bits.bps = 100000;  // 1250 bytes in 100 ms

    pace_settings top;
    top.loop_delay_ns = 50 * MS;
    top.duration_ns = 1 * S;
    top.start_ns = pps.start_ns;

    // Message 3 is asked for 400 ms late; the second pass starts at message 4.
    const uint64_t L = 1250;
    const std::vector<kor::test::pace_step> steps = {{0, 0, 0, 0, L},
                                                     {200 * MS, 0, 0, 0, L},
                                                     {400 * MS, 0, 400 * MS, 0, L},
                                                     {0, MSG_PASS_START, 0, 0, L},
                                                     {200 * MS, 0, 0, 0, L},
                                                     {400 * MS, 0, 0, 0, L}};
    struct settings_case {
        const char* name;
        pace_settings settings;
        std::vector<int64_t> dues;
        uint64_t shift_ns;
    };
    const settings_case cases[] = {
        {"packet rate",
         pps,
         {2 * S, 2100 * MS, 2500 * MS, 2650 * MS, 2750 * MS, 2850 * MS},
         300 * MS},
        {"capture time",
         speed,
         {2 * S, 2100 * MS, 2500 * MS, 2550 * MS, 2650 * MS, 2750 * MS},
         300 * MS},
        // The run's first message starts the rate, and is followed by its own bytes' time
        // with the next one's; each later one by its own, the first of a pass too.
        {"bit rate",
         bits,
         {2 * S, 2200 * MS, 2600 * MS, 2750 * MS, 2850 * MS, 2950 * MS},
         300 * MS},
        {"top speed", top, {2 * S, 2 * S, 2400 * MS, 2450 * MS, 2450 * MS, 2450 * MS}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kor::run_counters counters;
        kor::counted_schedule_events events(counters);
        const auto p = make_pacer(c.settings, &events);
        EXPECT_TRUE(p->paced());
        EXPECT_EQ(pace_driver{}.run(*p, steps), c.dues);
        EXPECT_EQ(counters.schedule_shift_ns.get(), c.shift_ns);
    }
}

TEST(MakePacer, BitRateIsTheBitRatePacer) {
    pace_settings s;
    s.mode = pace_mode::bit_rate;
    s.bps = 8000;  // a 1000-byte message a second
    const auto plain = make_pacer(s, nullptr);
    EXPECT_NE(dynamic_cast<kor::bit_rate_pacer*>(plain.get()), nullptr);
    s.start_ns = pace_driver::START_NS + 2 * S;
    const auto started = make_pacer(s, nullptr);
    const kor::pace_input msg{.length = 1000};
    EXPECT_EQ(started->due_ns(msg, pace_driver::START_NS), pace_driver::START_NS + 2 * S);
    started->sent(msg, pace_driver::START_NS + 2 * S);
    // The rate counts from the start instant: two messages' bytes take 2 s.
    EXPECT_EQ(started->due_ns(msg, pace_driver::START_NS + 2 * S), pace_driver::START_NS + 4 * S);
}

// Two senders of two channels started together with one --from and one --start-at: a
// message captured d after the origin is due d after the start in each, so the 95 us between
// the channels and the lull before the first message are kept. Without the origin each
// schedule starts at its own first message and both go out at the start.
TEST(MakePacer, SendersWithOneCaptureOriginAndStartKeepTheirOffsets) {
    constexpr int64_t T0 = 1772443800 * S;
    constexpr int64_t US = 1000;
    pace_settings s;
    s.mode = pace_mode::capture_time;
    s.speed = {1, 1};
    s.start_ns = pace_driver::START_NS + 2 * S;
    const std::vector<kor::test::pace_step> a = {{T0 + 30 * MS}, {T0 + 80 * MS}};
    const std::vector<kor::test::pace_step> b = {{T0 + 30 * MS + 95 * US},
                                                 {T0 + 80 * MS + 95 * US}};
    for (const bool origin : {true, false}) {
        SCOPED_TRACE(origin ? "with the origin" : "without");
        s.capture_origin_ns = origin ? std::optional<int64_t>(T0) : std::nullopt;
        const auto pa = make_pacer(s, nullptr);
        const auto pb = make_pacer(s, nullptr);
        const int64_t lull = origin ? 30 * MS : 0;
        const int64_t gap = origin ? 95 * US : 0;
        EXPECT_EQ(pace_driver{}.run(*pa, a),
                  (std::vector<int64_t>{2 * S + lull, 2 * S + lull + 50 * MS}));
        EXPECT_EQ(pace_driver{}.run(*pb, b),
                  (std::vector<int64_t>{2 * S + lull + gap, 2 * S + lull + gap + 50 * MS}));
    }
}

TEST(MakePacer, RefusesRatesThatAreNotPositive) {
    // Only the mode is set, so these cases rest on the default rates not being positive. The
    // refusal comes from make_pacer itself, before a message is asked for.
    pace_settings pps;
    pps.mode = pace_mode::packet_rate;
    EXPECT_EQ(kor::test::thrown_text([&] { make_pacer(pps, nullptr); }),
              "packets per second must be greater than 0.");
    pace_settings speed;
    speed.mode = pace_mode::capture_time;
    EXPECT_EQ(kor::test::thrown_text([&] { make_pacer(speed, nullptr); }),
              "speed must be greater than 0.");
    pace_settings bits;
    bits.mode = pace_mode::bit_rate;
    EXPECT_EQ(kor::test::thrown_text([&] { make_pacer(bits, nullptr); }), "speed is zero.");
}

}  // namespace
