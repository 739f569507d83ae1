// The wait for a due time on its own: when it sleeps on its timer and when it spins, as the
// floor of its margin (a setting of the run) decides; busy polling; the run's first message
// with its longer margin and its warm-up; and no message ever let out before its due time.
#include "pace/due_wait.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdint>

#include "base/clock.h"

namespace kor {
namespace {

constexpr int64_t US = NS_PER_US;

bool timer_fired_within(const due_wait& w, int timeout_ms) {
    pollfd fd{w.timer_fd(), POLLIN, 0};
    return poll(&fd, 1, timeout_ms) == 1;
}

// Waits the way the send loop does: sleeps on the timer until wait says the message is due.
// The time it was let out.
int64_t wait_until_due(due_wait& w, int64_t due_ns) {
    int64_t now = mono_ns();
    for (int sleeps = 0; now < due_ns && sleeps < 100; ++sleeps) {
        if (w.wait(due_ns, now, [] {}) == due_wait::outcome::due) {
            break;
        }
        timer_fired_within(w, 5000);
        w.timer_fired();
        now = mono_ns();
    }
    return now;
}

// A message 150 µs ahead: within the margin it is spun for at once, beyond it the wait sleeps
// on a timer set the margin before the due time.
TEST(DueWait, TheFloorOfTheMarginDecidesBetweenSleepingAndSpinning) {
    const struct {
        int64_t floor_ns;
        int64_t margin_ns;  // with nothing learnt yet: the floor, or the headroom above 0
        due_wait::outcome first;
    } cases[] = {
        {0, wake_margin::HEADROOM_NS, due_wait::outcome::timer_set},
        {20 * US, 20 * US, due_wait::outcome::timer_set},
        {due_wait::SPIN_MARGIN_NS, 50 * US, due_wait::outcome::timer_set},
        {200 * US, 200 * US, due_wait::outcome::due},
        {due_wait::MAX_SPIN_MARGIN_NS, 250 * US, due_wait::outcome::due},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.floor_ns);
        due_wait w;
        w.configure(false, c.floor_ns);
        EXPECT_EQ(w.margin_ns(), c.margin_ns);
        int64_t now = mono_ns();
        const int64_t due = now + 150 * US;
        EXPECT_EQ(w.wait(due, now, [] {}), c.first);
        if (c.first == due_wait::outcome::due) {
            EXPECT_GE(now, due);
            EXPECT_FALSE(timer_fired_within(w, 0));
            continue;
        }
        // The timer fires (at the margin before the due time); the wait after it lets the
        // message out no earlier than due.
        ASSERT_TRUE(timer_fired_within(w, 5000));
        w.timer_fired();
        EXPECT_FALSE(timer_fired_within(w, 0));  // taken
        EXPECT_GE(wait_until_due(w, due), due);
    }
}

// Busy polling never sets the timer: the caller comes back by itself until the message is
// within the margin, then it is spun for.
TEST(DueWait, BusyPollingComesBackInsteadOfSleeping) {
    due_wait w;
    w.configure(true, due_wait::SPIN_MARGIN_NS);
    int64_t now = mono_ns();
    const int64_t due = now + 2 * NS_PER_MS;
    EXPECT_EQ(w.wait(due, now, [] {}), due_wait::outcome::spin_around);
    int rounds = 0;
    while (w.wait(due, now, [] {}) != due_wait::outcome::due) {
        now = mono_ns();
        ASSERT_LT(++rounds, 100000000);
    }
    EXPECT_GE(now, due);
    EXPECT_FALSE(timer_fired_within(w, 0));
}

// The run's first message: begin_first says so once; its wait spins for up to the first
// margin and runs the warm-up just before when there is time for it. The second message is
// an ordinary one again.
TEST(DueWait, TheFirstMessageWarmsUpAndSpinsLonger) {
    due_wait w;
    w.configure(false, due_wait::SPIN_MARGIN_NS);
    ASSERT_TRUE(w.begin_first());
    EXPECT_FALSE(w.begin_first());
    int warm_ups = 0;
    int64_t now = mono_ns();
    int64_t due = now + 400 * US;  // within the first margin, beyond the ordinary one
    EXPECT_EQ(w.wait(due, now, [&] { ++warm_ups; }), due_wait::outcome::due);
    EXPECT_GE(now, due);
    EXPECT_EQ(warm_ups, 1);
    w.message_sent();

    now = mono_ns();
    due = now + 400 * US;
    EXPECT_EQ(w.wait(due, now, [&] { ++warm_ups; }), due_wait::outcome::timer_set);
    EXPECT_GE(wait_until_due(w, due), due);
    EXPECT_EQ(warm_ups, 1);

    // Too little time left for a warm-up: the first message goes without one.
    due_wait late;
    late.configure(false, due_wait::SPIN_MARGIN_NS);
    ASSERT_TRUE(late.begin_first());
    now = mono_ns();
    due = now + due_wait::WARM_UP_NS / 2;
    EXPECT_EQ(late.wait(due, now, [&] { ++warm_ups; }), due_wait::outcome::due);
    EXPECT_EQ(warm_ups, 1);
}

TEST(DueWaitDeathTest, AFloorOutsideItsRangeIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    due_wait w;
    EXPECT_DEATH(w.configure(false, due_wait::MAX_SPIN_MARGIN_NS + 1),
                 "^Assertion failed: margin_floor_ns >= 0");
    EXPECT_DEATH(w.configure(false, -1), "^Assertion failed: margin_floor_ns >= 0");
}

}  // namespace
}  // namespace kor
