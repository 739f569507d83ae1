#include "pace/limited_pacer.h"

#include <algorithm>
#include <utility>

#include "base/errors.h"

namespace kor {

using details::clamp_due;
using details::i128;

limited_pacer::limited_pacer(pacer_ptr inner, const run_limits& limits)
    : inner_(std::move(inner)), limits_(limits), span_(limits.duration_ns) {
    verify_cond(inner_ != nullptr);
}

int64_t limited_pacer::due_ns(const pace_input& msg, int64_t now_ns) {
    if (ended_) {
        return END_OF_RUN;
    }
    const bool first = !begun_;
    const int64_t asked_ns =
        first && limits_.start_ns ? std::max(now_ns, *limits_.start_ns) : now_ns;
    int64_t due_ns = inner_->due_ns(msg, asked_ns);
    if (due_ns == END_OF_RUN) {
        ended_ = true;
        return END_OF_RUN;
    }
    if (first) {
        due_ns = std::max(due_ns, asked_ns);
        span_.begin(due_ns);
        begun_ = true;
    } else if ((msg.flags & MSG_PASS_START) != 0 && limits_.loop_delay_ns > 0) {
        const int64_t end_ns = std::max(last_due_ns_, last_sent_ns_);
        due_ns = std::max(due_ns, clamp_due(static_cast<i128>(end_ns) + limits_.loop_delay_ns));
    }
    if (span_.past_clock(due_ns, now_ns)) {
        ended_ = true;
        return END_OF_RUN;
    }
    last_due_ns_ = due_ns;
    return due_ns;
}

void limited_pacer::sent(const pace_input& msg, int64_t sent_ns) {
    inner_->sent(msg, sent_ns);
    span_.sent(sent_ns);
    last_sent_ns_ = sent_ns;
}

bool limited_pacer::paced() const {
    return inner_->paced() || limits_.start_ns.has_value() || limits_.loop_delay_ns > 0 ||
           limits_.duration_ns != NO_LIMIT;
}

}  // namespace kor
