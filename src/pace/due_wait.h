// The sending thread's wait for a message's due time: it sleeps on a timerfd until a margin
// before the due time and spins the rest, since timer wake-ups arrive tens of microseconds
// late, by how much depends on the machine. The margin follows this run's own wake-ups
// (wake_margin). Used on the poller thread only, after set-up on the main thread; whoever
// owns it registers timer_fd with its event loop.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/clock.h"
#include "base/fd.h"
#include "base/types.h"
#include "pace/wake_margin.h"

namespace kor {

class due_wait {
public:
    // The margin never goes below a floor, which a machine with precise timers needs
    // (SPIN_MARGIN_NS unless the run sets another), nor above MAX_SPIN_MARGIN_NS, past which
    // spinning would cost more than the lateness it hides.
    static constexpr int64_t SPIN_MARGIN_NS = 50 * NS_PER_US;
    static constexpr int64_t MAX_SPIN_MARGIN_NS = 250 * NS_PER_US;
    // The run's first message, which may wait long (a start instant) and is followed by a
    // warm-up: the first wake-up after a long sleep is the latest, and the warm-up is given
    // the time it needs when there is at least WARM_UP_NS left.
    static constexpr int64_t FIRST_SPIN_MARGIN_NS = 500 * NS_PER_US;
    static constexpr int64_t WARM_UP_NS = 50 * NS_PER_US;

    // What wait found.
    enum class outcome {
        due,          // the due time has come; now_ns says when
        timer_set,    // the timer fires a margin before the due time
        spin_around,  // busy polling: not due yet, and the caller comes back by itself
    };

    // Makes the timerfd; a failure ends the process.
    due_wait();
    due_wait(const due_wait&) = delete;
    due_wait& operator=(const due_wait&) = delete;

    // Main thread, before the poller thread uses it: whether waits spin instead of sleeping,
    // and the floor of the margin, 0 to MAX_SPIN_MARGIN_NS.
    void configure(bool busy_poll, int64_t margin_floor_ns);

    // The timerfd, readable when the timer has fired; the owner's event loop waits for it.
    fd_t timer_fd() const { return timer_fd_.get(); }

    // Poller thread, from here on.
    // The timer fired: takes the expiry and learns how late it came.
    void timer_fired();
    // True once, for the run's first paced message: the caller runs its warm-up then, before
    // it asks that message's due time, and that message's wait gets the longer margin.
    bool begin_first() {
        if (warmed_up_) {
            return false;
        }
        warmed_up_ = true;
        first_waiting_ = true;
        return true;
    }
    // The current message is out: a wait after it is no longer the first one.
    void message_sent() { first_waiting_ = false; }
    // Waits for due_ns, now_ns being the time now (earlier than due_ns). Spins when the
    // due time is within the margin, calling warm_up() first when this is the run's first
    // message and there is time for it; sets the timer (or, busy polling, returns to the
    // caller) otherwise.
    template <typename WarmUp>
    outcome wait(int64_t due_ns, int64_t& now_ns, WarmUp&& warm_up) {
        const int64_t remaining = due_ns - now_ns;
        const int64_t margin = first_waiting_
                                   ? std::max(FIRST_SPIN_MARGIN_NS, wake_margin_.margin_ns())
                                   : wake_margin_.margin_ns();
        if (remaining > margin) {
            if (busy_poll_) {
                return outcome::spin_around;
            }
            arm_timer(due_ns - margin);
            return outcome::timer_set;
        }
        if (first_waiting_) {
            // A wait (a start instant, say) cools what the first warm-up warmed.
            first_waiting_ = false;
            if (remaining >= WARM_UP_NS) {
                warm_up();
                now_ns = mono_ns();
            }
        }
        while (now_ns < due_ns) {
            now_ns = mono_ns();
        }
        return outcome::due;
    }

    // The margin a wait sleeps short of its due time by, now.
    int64_t margin_ns() const { return wake_margin_.margin_ns(); }

private:
    void arm_timer(int64_t at_ns);

    unique_fd timer_fd_;
    bool busy_poll_ = false;
    // The time the timer is set for (0: not set) and the margin its wake-ups have shown to
    // need.
    int64_t timer_set_ns_ = 0;
    wake_margin wake_margin_{SPIN_MARGIN_NS, MAX_SPIN_MARGIN_NS};
    bool warmed_up_ = false;      // the warm-up ran before the first due time was asked for
    bool first_waiting_ = false;  // the run's first paced message is current and unsent
};

}  // namespace kor
