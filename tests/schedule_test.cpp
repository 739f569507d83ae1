// The schedule the pacers share, through a pacer whose messages carry their own offsets in
// capture_ns: passes, the catch-up limit and the run's duration.
#include "pace/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay/counted_schedule_events.h"
#include "stats/run_counters.h"
#include "support/pace_driver.h"

namespace {

using kor::MSG_PASS_START;
using kor::NO_LIMIT;
using kor::pacer;
using kor::test::pace_driver;
using kor::test::pace_step;

constexpr int64_t END = pacer::END_OF_RUN;

// Each message is due its capture_ns after the pass origin.
class offset_pacer final : public pacer {
public:
    offset_pacer(const kor::schedule_limits& limits, kor::schedule_events* events)
        : schedule_(limits, events) {}
    int64_t due_ns(const kor::pace_input& msg, int64_t now_ns) override {
        if (schedule_.opens_pass(msg)) {
            schedule_.open_pass(now_ns, 0);
        }
        return schedule_.due_at(msg.capture_ns, now_ns);
    }
    void sent(const kor::pace_input& /*msg*/, int64_t sent_ns) override { schedule_.sent(sent_ns); }
    bool paced() const override { return true; }

private:
    kor::schedule schedule_;
};

struct schedule_case {
    std::string name;
    kor::schedule_limits limits;
    std::vector<pace_step> steps;
    std::vector<int64_t> dues;
    uint64_t shifts = 0;
    uint64_t shift_ns = 0;
};

void check(const std::vector<schedule_case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kor::run_counters counters;
        kor::counted_schedule_events events(counters);
        offset_pacer p(c.limits, &events);
        EXPECT_EQ(pace_driver{}.run(p, c.steps, true), c.dues);
        EXPECT_EQ(counters.schedule_shifts.get(), c.shifts);
        EXPECT_EQ(counters.schedule_shift_ns.get(), c.shift_ns);
    }
}

TEST(Schedule, PassesRestartAtTheEndOfTheLastPlusTheLoopDelay) {
    check({
        {"back to back", {}, {{0}, {10}, {20}, {0, MSG_PASS_START}, {10}}, {0, 10, 20, 20, 30}},
        {"loop delay", {5}, {{0}, {10}, {20}, {0, MSG_PASS_START}, {10}}, {0, 10, 20, 25, 35}},
        // The last message went out 5 late: the next pass counts from its send.
        {"last sent late",
         {5},
         {{0}, {10}, {20, 0, 15}, {0, MSG_PASS_START}, {10}},
         {0, 10, 20, 30, 40}},
        // The next pass's first message is asked for late (a slow disk between passes):
        // without a catch-up limit the pass keeps its origin and catches up.
        {"asked late", {5}, {{0}, {10}, {0, MSG_PASS_START, 100}, {10}}, {0, 10, 15, 25}},
        {"three passes",
         {1},
         {{0}, {10}, {0, MSG_PASS_START}, {10}, {0, MSG_PASS_START}, {10}},
         {0, 10, 11, 21, 22, 32}},
    });
}

TEST(Schedule, CatchUpLimitMovesTheOriginByWhatExceedsIt) {
    // Message 10 is asked for at 100: 90 late.
    const std::vector<pace_step> stalled = {{0}, {10, 0, 100}, {20}, {30}};
    check({
        {"unlimited catches up", {0, NO_LIMIT}, stalled, {0, 10, 20, 30}},
        {"limit 0 never catches up", {0, 0}, stalled, {0, 100, 110, 120}, 1, 90},
        {"limit 5 catches up 5", {0, 5}, stalled, {0, 95, 105, 115}, 1, 85},
        {"exactly at the limit", {0, 90}, stalled, {0, 10, 20, 30}},
        {"two stalls add up",
         {0, 5},
         {{0}, {10, 0, 100}, {20}, {30, 0, 50}, {40}},
         {0, 95, 105, 150, 160},
         2,
         85 + 35},
        // On time when asked for, sent 30 late (a receiver that stalled): the next keeps its
        // spacing from that send instead of following it at once, less what the limit allows.
        {"stalled send", {0, 0}, {{0, 0, 0, 30}, {10}, {20}}, {0, 40, 50}, 1, 30},
        {"stalled send, limit 5", {0, 5}, {{0, 0, 0, 30}, {10}, {20}}, {0, 35, 45}, 1, 25},
        // Asked for late and moved then; the moment it takes to go out is no second move.
        {"asked late, sent a moment later",
         {0, 5},
         {{0}, {10, 0, 100, 3}, {20}},
         {0, 95, 105},
         1,
         85},
        // A pass restart after a slow disk is shifted like any late message.
        {"pass restart",
         {5, 0},
         {{0}, {10}, {0, MSG_PASS_START, 100}, {10}},
         {0, 10, 110, 120},
         1,
         95},
    });
}

TEST(Schedule, DurationEndsBySchedulePositionOrByTheTimeSinceTheFirstSend) {
    std::vector<pace_step> every_100;
    for (int64_t t = 0; t <= 1200; t += 100) {
        every_100.push_back({t});
    }
    // Ten messages, then the end stays: the steps after it get END too.
    const std::vector<int64_t> ten_then_end = {0,   100, 200, 300, 400, 500, 600,
                                               700, 800, 900, END, END, END};
    std::vector<pace_step> first_sent_late = every_100;
    first_sent_late[0].send_late_ns = 5000;
    std::vector<pace_step> stalled_mid = every_100;
    stalled_mid[5].stall_ns = 300;
    check({
        {"on time", {0, NO_LIMIT, 1000}, every_100, ten_then_end},
        {"loop delays count",
         {50, NO_LIMIT, 300},
         {{0}, {100}, {0, MSG_PASS_START}, {100}, {0, MSG_PASS_START}},
         {0, 100, 150, 250, END}},
        // The first send waited 5000 for a receiver: the whole schedule is caught up.
        {"first sent late, unlimited catch-up", {0, NO_LIMIT, 1000}, first_sent_late, ten_then_end},
        // With a limit the wait moves the schedule, spacing kept from the first send; the run
        // still sends its ten messages.
        {"first sent late, limit 0",
         {0, 0, 1000},
         first_sent_late,
         {0, 5100, 5200, 5300, 5400, 5500, 5600, 5700, 5800, 5900, END, END, END},
         1,
         5000},
        // A stall in the middle counts against the time: the run stops 1000 after its
        // first send, with 700 of its schedule sent.
        {"stalled in the middle, limit 0",
         {0, 0, 1000},
         stalled_mid,
         {0, 100, 200, 300, 400, 700, 800, 900, END, END, END, END, END},
         1,
         200},
        // Without a limit the stall is caught up within the time.
        {"stalled in the middle, unlimited", {0, NO_LIMIT, 1000}, stalled_mid, ten_then_end},
    });
}

}  // namespace
