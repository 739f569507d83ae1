#include "pace/schedule.h"

#include <algorithm>

#include "pace/schedule_events.h"

namespace kor {

using details::clamp_due;
using details::i128;

void run_span::begin(int64_t due_ns) {
    first_due_ns_ = due_ns;
    begun_ = true;
}

void run_span::sent(int64_t sent_ns) {
    if (begun_ && !sent_seen_) {
        first_sent_ns_ = sent_ns;
        sent_seen_ = true;
    }
}

bool run_span::past_schedule(int64_t schedule_ns) const {
    // Reaching the duration already counts as past: at 10 per second with a 1 s duration, index 10
    // falls at exactly 1 s and is refused, leaving indexes 0 to 9.
    return duration_ns_ != NO_LIMIT && begun_ &&
           static_cast<i128>(schedule_ns) - first_due_ns_ >= duration_ns_;
}

bool run_span::past_clock(int64_t due_ns, int64_t now_ns) const {
    if (duration_ns_ == NO_LIMIT || !begun_) {
        return false;
    }
    // The message goes out at its due time, or now when it is late.
    const int64_t goes_out_ns = std::max(due_ns, now_ns);
    const int64_t start_ns = sent_seen_ ? first_sent_ns_ : first_due_ns_;
    return static_cast<i128>(goes_out_ns) - start_ns >= duration_ns_;
}

schedule::schedule(const schedule_limits& limits, schedule_events* events)
    : limits_(limits), events_(events), span_(limits.duration_ns) {}

bool schedule::opens_pass(const pace_input& msg) const {
    return !opened_ || (msg.flags & MSG_PASS_START) != 0;
}

void schedule::open_pass(int64_t now_ns, int64_t tail_ns) {
    // The first pass has nothing before it, so neither the tail nor the loop delay applies.
    if (!opened_) {
        origin_ns_ = now_ns;
        opened_ = true;
        return;
    }
    // Until a send is reported, last_sent_ns_ holds the lowest value and the due time wins.
    const int64_t end_ns = std::max(last_due_ns_, last_sent_ns_);
    origin_ns_ = clamp_due(static_cast<i128>(end_ns) + tail_ns + limits_.loop_delay_ns);
}

int64_t schedule::due_at(int64_t offset_ns, int64_t now_ns) {
    if (ended_) {
        return pacer::END_OF_RUN;
    }
    int64_t due_ns = clamp_due(static_cast<i128>(origin_ns_) + offset_ns);
    shifted_when_asked_ = false;
    if (limits_.max_lateness_ns != NO_LIMIT) {
        const i128 late = static_cast<i128>(now_ns) - due_ns;
        if (late > limits_.max_lateness_ns) {
            const int64_t shift = clamp_due(late - limits_.max_lateness_ns);
            move_origin(shift);
            due_ns = clamp_due(static_cast<i128>(due_ns) + shift);
            shifted_when_asked_ = true;
        }
    }
    if (past_the_end(due_ns, now_ns)) {
        return pacer::END_OF_RUN;
    }
    last_due_ns_ = due_ns;
    return due_ns;
}

int64_t schedule::due_held(int64_t offset_ns, int64_t now_ns) {
    if (ended_) {
        return pacer::END_OF_RUN;
    }
    const int64_t due_ns = clamp_due(static_cast<i128>(origin_ns_) + offset_ns);
    // As if it had moved the origin already: sent() leaves the origin alone for it.
    shifted_when_asked_ = true;
    return past_the_end(due_ns, now_ns) ? pacer::END_OF_RUN : due_ns;
}

bool schedule::past_the_end(int64_t due_ns, int64_t now_ns) {
    if (!begun_) {
        span_.begin(due_ns);
        begun_ = true;
    }
    if (span_.past_schedule(clamp_due(static_cast<i128>(due_ns) - shifted_ns_)) ||
        span_.past_clock(due_ns, now_ns)) {
        ended_ = true;
    }
    return ended_;
}

void schedule::sent(int64_t sent_ns) {
    last_sent_ns_ = sent_ns;
    span_.sent(sent_ns);
    // On time when asked for, late when it went out (held up while it waited: a stalled
    // receiver, the process descheduled): the next message must keep its spacing from this
    // send, or it would follow at once and the two would go out as a burst.
    if (limits_.max_lateness_ns != NO_LIMIT && !shifted_when_asked_) {
        const i128 late = static_cast<i128>(sent_ns) - last_due_ns_;
        if (late > limits_.max_lateness_ns) {
            move_origin(clamp_due(late - limits_.max_lateness_ns));
        }
    }
}

void schedule::move_origin(int64_t shift_ns) {
    origin_ns_ = clamp_due(static_cast<i128>(origin_ns_) + shift_ns);
    shifted_ns_ = clamp_due(static_cast<i128>(shifted_ns_) + shift_ns);
    if (events_ != nullptr) {
        events_->shifted(shift_ns);
    }
}

}  // namespace kor
