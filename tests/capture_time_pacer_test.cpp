#include "pace/capture_time_pacer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "replay/counted_schedule_events.h"
#include "stats/run_counters.h"
#include "support/pace_driver.h"
#include "support/thrown_text.h"

namespace {

using kor::capture_time_pacer;
using kor::decimal;
using kor::MSG_FILE_START;
using kor::MSG_HELD;
using kor::MSG_PASS_START;
using kor::test::pace_driver;
using kor::test::pace_step;

constexpr int64_t MS = 1000000;
constexpr int64_t S = 1000000000;
// A capture made on 2 March 2026, 09:30 UTC.
constexpr int64_t T0 = 1772443800 * S;

struct capture_case {
    std::string name;
    decimal speed;
    std::vector<pace_step> steps;
    std::vector<int64_t> dues;
    uint64_t backwards = 0;
    kor::schedule_limits limits = {};
    std::optional<int64_t> origin = std::nullopt;
};

void check(const std::vector<capture_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kor::run_counters counters;
        kor::counted_schedule_events events(counters);
        capture_time_pacer p(c.speed, c.limits, &events, c.origin);
        EXPECT_EQ(pace_driver{}.run(p, c.steps), c.dues);
        EXPECT_EQ(counters.time_backwards.get(), c.backwards);
        EXPECT_EQ(counters.schedule_shifts.get(), 0U);
    }
}

TEST(CaptureTimePacer, KeepsTheCaptureTimingAtTheSpeed) {
    // The last step is 1 ns past 3 s to show the rounding: at speed 3, 3,000,000,001 / 3 is cut to
    // 1,000,000,000, while at speed 0.5 the extra nanosecond doubles to 2.
    const std::vector<pace_step> bursty = {{T0},          {T0 + 2000},  {T0 + 17000},
                                           {T0 + 1 * MS}, {T0 + 1 * S}, {T0 + 3 * S + 1}};
    check({
        {"speed 1", {1, 1}, bursty, {0, 2000, 17000, 1 * MS, 1 * S, 3 * S + 1}},
        {"speed 10", {10, 1}, bursty, {0, 200, 1700, 100000, 100 * MS, 300 * MS}},
        {"speed 0.5", {5, 10}, bursty, {0, 4000, 34000, 2 * MS, 2 * S, 6 * S + 2}},
        {"speed 3", {3, 1}, bursty, {0, 666, 5666, 333333, 333333333, 1 * S}},
        // Equal timestamps go out together.
        {"a burst", {1, 1}, {{T0}, {T0}, {T0}, {T0 + 5}}, {0, 0, 0, 5}},
    });
}

// The offset is the capture time times the speed's denominator over its numerator, rounded down.
// For 10 h + 1 ns at {3, 10} that is 36,000,000,000,001 x 10 / 3 = 120,000,000,000,003. For a day
// at 1.000000001 the product is 8.64 x 10^22, past 64 bits, yet the result must be exact to the
// nanosecond. Results too large for the clock stop at `LAST_DUE_NS`, and negative offsets become
// 0.
TEST(CaptureTimePacer, OffsetIsExactHoursIntoACapture) {
    struct far_case {
        const char* name;
        int64_t capture_offset_ns;
        decimal speed;
        int64_t offset_ns;
    };
    const int64_t hour = 3600 * S;
    const far_case cases[] = {
        {"10 h at 3", 10 * hour, {3, 1}, 12000000000000},
        {"10 h + 1 ns at 0.3", 10 * hour + 1, {3, 10}, 120000000000003},
        {"a day at 1.000000001", 24 * hour, {1000000001, 1000000000}, 86399999913600},
        {"10 years at 1", 3652 * 24 * hour, {1, 1}, 3652 * 24 * hour},
        {"beyond the clock", 100 * 365 * 24 * hour, {1, 1000000000}, kor::LAST_DUE_NS},
        {"negative", -5, {1, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kor::capture_time_offset_ns(c.capture_offset_ns, c.speed), c.offset_ns);
    }
}

// Timestamps 1 ns apart at speed 3: a sum of truncated gaps (0 each) would never move.
TEST(CaptureTimePacer, NoDriftOverMillionsOfMessages) {
    capture_time_pacer p({3, 1});
    kor::pace_input msg;
    const int64_t origin = pace_driver::START_NS;
    for (int64_t i = 0; i <= 3000000; ++i) {
        msg.capture_ns = T0 + i;
        const int64_t due = p.due_ns(msg, origin);
        if (due != origin + i / 3) {
            FAIL() << "message " << i << " due at " << due - origin;
        }
    }
}

// A file that starts before the latest capture time reached is moved up to that time, and its
// later messages move with it. In the overlap case the file starts at 500 ms when 1 s has been
// reached, so it moves by 500 ms and its message at 700 ms is due at 1200 ms. A file start that
// lies earlier is not counted as time going back.
TEST(CaptureTimePacer, FilesOfAPassRunOnOrFollowEachOther) {
    const int64_t f1 = T0;
    check({
        {"a gap between files is kept",
         {1, 1},
         {{f1}, {f1 + 1 * S}, {f1 + 5 * S, MSG_FILE_START}, {f1 + 6 * S}},
         {0, 1 * S, 5 * S, 6 * S}},
        {"an overlapping file comes right after",
         {1, 1},
         {{f1}, {f1 + 1 * S}, {f1 + 500 * MS, MSG_FILE_START}, {f1 + 700 * MS}},
         {0, 1 * S, 1 * S, 1200 * MS}},
        {"a file from before comes right after",
         {2, 1},
         {{f1}, {f1 + 1 * S}, {f1 - 3600 * S, MSG_FILE_START}, {f1 - 3599 * S}},
         {0, 500 * MS, 500 * MS, 1 * S}},
        // The third file keeps its gap to the second, which was moved.
        {"a gap after a moved file",
         {1, 1},
         {{f1},
          {f1 + 1 * S},
          {f1 + 500 * MS, MSG_FILE_START},
          {f1 + 700 * MS},
          {f1 + 2 * S, MSG_FILE_START}},
         {0, 1 * S, 1 * S, 1200 * MS, 2500 * MS}},
        // Compared with the latest time reached, not with the last message of the file.
        {"after a file that went back",
         {1, 1},
         {{f1}, {f1 + 1 * S}, {f1 + 200 * MS}, {f1 + 500 * MS, MSG_FILE_START}},
         {0, 1 * S, 1 * S, 1 * S},
         1},
    });
}

// Two comparisons are at work. The due time follows the highest capture time so far, while the
// counter looks at the message just before. In 0, 10, 5, 8, 2, 12 the drops 10 to 5 and 8 to 2
// count, the rise from 5 to 8 does not, and all three late ones are due at 10.
TEST(CaptureTimePacer, TimeGoingBackIsDueAtOnceAndCounted) {
    const std::vector<pace_step> merged_badly = {{T0},     {T0 + 10}, {T0 + 20},
                                                 {T0 + 5}, {T0 + 6},  {T0 + 30}};
    check({
        // 5 and 6 both lie before 20 and go out right after it; one step back is counted.
        {"steps back", {1, 1}, merged_badly, {0, 10, 20, 20, 20, 30}, 1},
        {"two steps back",
         {1, 1},
         {{T0}, {T0 + 10}, {T0 + 5}, {T0 + 8}, {T0 + 2}, {T0 + 12}},
         {0, 10, 10, 10, 10, 12},
         2},
        // Even with no catch-up allowed, going back is not lateness: nothing shifts.
        {"no shift", {1, 1}, merged_badly, {0, 10, 20, 20, 20, 30}, 1, {0, 0}},
    });
}

// TCP bytes that waited behind a gap are due at their own capture time: late by the wait
// (the schedule stays where the capture is), never counted as time going back, and never a
// reason for the catch-up limit to move the messages after them.
TEST(CaptureTimePacer, HeldMessagesAreDueAtTheirOwnTime) {
    const std::vector<pace_step> held = {
        {T0}, {T0 + 10}, {T0 + 20}, {T0 + 5, MSG_HELD}, {T0 + 6, MSG_HELD}, {T0 + 30}};
    check({
        {"behind the stream", {1, 1}, held, {0, 10, 20, 5, 6, 30}},
        {"at the speed", {2, 1}, held, {0, 5, 10, 2, 3, 15}},
        {"no catch-up allowed", {1, 1}, held, {0, 10, 20, 5, 6, 30}, 0, {0, 0}},
        // Released in order (nothing else went out meanwhile): on time.
        {"ahead of the stream",
         {1, 1},
         {{T0}, {T0 + 10, MSG_HELD}, {T0 + 20, MSG_HELD}, {T0 + 25}},
         {0, 10, 20, 25}},
        // The one after the held ones is compared with the latest time, as ever.
        {"time going back after them",
         {1, 1},
         {{T0}, {T0 + 20}, {T0 + 5, MSG_HELD}, {T0 + 10}},
         {0, 20, 5, 20},
         1},
    });
}

TEST(CaptureTimePacer, PassesRestartTheCaptureAfterTheLoopDelay) {
    // Both flags are set, and the pass flag decides: as a mere file start, the gap of almost 5 s
    // to the previous message would be kept.
    const pace_step pass_start{T0 + 5 * S, MSG_PASS_START | MSG_FILE_START};
    const std::vector<pace_step> two_passes = {
        {T0}, {T0 + 10 * MS}, {T0 + 20 * MS}, pass_start, {T0 + 5 * S + 10 * MS}};
    // A new pass starts at the last due time plus the loop delay, and the speed does not scale
    // that delay. At speed 10 the 20 ms of capture shrink to 2 ms, the pass starts at 2 + 100 =
    // 102 ms, and its next message, 10 ms later in the capture, follows 1 ms after.
    check({
        {"no delay", {1, 1}, two_passes, {0, 10 * MS, 20 * MS, 20 * MS, 30 * MS}},
        {"delay", {1, 1}, two_passes, {0, 10 * MS, 20 * MS, 120 * MS, 130 * MS}, 0, {100 * MS}},
        {"delay at speed 10",
         {10, 1},
         two_passes,
         {0, 1 * MS, 2 * MS, 102 * MS, 103 * MS},
         0,
         {100 * MS}},
        // A pass starting earlier than the last one ended is not time going back.
        {"same capture again",
         {1, 1},
         {{T0}, {T0 + 10 * MS}, {T0, MSG_PASS_START | MSG_FILE_START}, {T0 + 10 * MS}},
         {0, 10 * MS, 10 * MS, 20 * MS}},
    });
}

TEST(CaptureTimePacer, EveryPassCountsFromTheCaptureOrigin) {
    const std::vector<pace_step> after_a_lull = {{T0 + 250 * MS}, {T0 + 300 * MS}};
    const pace_step pass_start{T0 + 250 * MS, MSG_PASS_START | MSG_FILE_START};
    check({
        {"the lull before the first message is kept",
         {1, 1},
         after_a_lull,
         {250 * MS, 300 * MS},
         0,
         {},
         T0},
        {"at the speed", {2, 1}, after_a_lull, {125 * MS, 150 * MS}, 0, {}, T0},
        {"to the nanosecond", {1, 1}, {{T0 + 95001}, {T0 + 95002}}, {95001, 95002}, 0, {}, T0},
        {"an origin on the first message",
         {1, 1},
         after_a_lull,
         {0, 50 * MS},
         0,
         {},
         T0 + 250 * MS},
        // A message from before the origin (a file that overlaps the window's start) starts
        // the pass itself, as without an origin.
        {"a first message before the origin",
         {1, 1},
         after_a_lull,
         {0, 50 * MS},
         0,
         {},
         T0 + 260 * MS},
        // Each pass starts where the last ended plus the delay, and keeps the lull.
        {"every pass",
         {1, 1},
         {{T0 + 250 * MS}, {T0 + 300 * MS}, pass_start, {T0 + 300 * MS}},
         {250 * MS, 300 * MS, 650 * MS, 700 * MS},
         0,
         {100 * MS},
         T0},
    });
}

TEST(CaptureTimePacer, RefusesASpeedThatIsNotPositive) {
    // The numerator alone is 0 here. The constructor throws, so no message is needed to bring out
    // the error.
    EXPECT_EQ(kor::test::thrown_text([] {
                  capture_time_pacer p({0, 1});
              }),
              "speed must be greater than 0.");
}

}  // namespace
