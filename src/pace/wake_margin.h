// How long before a due time a sleeping sender must ask to be woken. Timer wake-ups come late
// by an amount that belongs to the machine: 10 to 40 µs on one, 50 to 120 µs on a virtual
// machine whose idle processors halt, more when the host is busy. A fixed margin tuned on one
// machine leaves the other's messages late by the difference, so the margin follows the
// lateness this run's own wake-ups have shown: an estimate of their 99th percentile, kept
// between a floor (what a machine with precise timers needs) and a cap (past which spinning
// would cost more than the lateness it hides). Pure arithmetic, used on the poller thread.
#pragma once

#include <cstdint>

namespace kor {

class wake_margin {
public:
    // The estimate moves up by UP_STEP_NS when a wake-up is later than it and down by
    // DOWN_STEP_NS otherwise; it settles where one wake-up in (1 + UP/DOWN) is later, the
    // 99th percentile. One stall moves it by a step only, so a host holding the machine up
    // for milliseconds now and then does not make every later wait spin for that long.
    static constexpr int64_t UP_STEP_NS = 9900;
    static constexpr int64_t DOWN_STEP_NS = 100;
    // Room for the work between the wake-up and the due-time check (the event loop, taking
    // the next buffer).
    static constexpr int64_t HEADROOM_NS = 5000;

    // floor_ns <= cap_ns; the margin starts at the floor.
    wake_margin(int64_t floor_ns, int64_t cap_ns);

    // A wake-up came late_ns after the time the timer was set for (negative: early, as a
    // wake-up by another event is).
    void record(int64_t late_ns);
    // The margin to sleep short of a due time by.
    int64_t margin_ns() const;
    // The current estimate of the wake-ups' 99th percentile lateness.
    int64_t estimate_ns() const { return estimate_ns_; }

private:
    int64_t floor_ns_;
    int64_t cap_ns_;
    int64_t estimate_ns_ = 0;
};

}  // namespace kor
