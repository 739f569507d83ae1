#include "pace/capture_time_pacer.h"

#include <algorithm>

#include "base/errors.h"
#include "pace/schedule_events.h"

namespace kor {

using details::clamp_due;
using details::i128;

namespace {

__extension__ using u128 = unsigned __int128;

}  // namespace

int64_t capture_time_offset_ns(int64_t capture_offset_ns, const decimal& speed) {
    if (capture_offset_ns <= 0) {
        return 0;
    }
    // offset < 2^63 and scale <= 10^9 < 2^30: the product stays below 2^93.
    const u128 v = static_cast<u128>(capture_offset_ns) * speed.scale / speed.units;
    return v > static_cast<u128>(LAST_DUE_NS) ? LAST_DUE_NS : static_cast<int64_t>(v);
}

capture_time_pacer::capture_time_pacer(const decimal& speed, const schedule_limits& limits,
                                       schedule_events* events, std::optional<int64_t> origin_ns)
    : speed_(speed), events_(events), origin_ns_(origin_ns), schedule_(limits, events) {
    if (!speed.positive() || !speed.valid()) {
        kor_throw_ex("speed must be greater than 0.");
    }
}

int64_t capture_time_pacer::due_ns(const pace_input& msg, int64_t now_ns) {
    if (schedule_.opens_pass(msg)) {
        schedule_.open_pass(now_ns, 0);
        adjust_ns_ = 0;
        latest_ns_ = previous_ns_ = msg.capture_ns;
        first_ns_ = origin_ns_ && *origin_ns_ < msg.capture_ns ? *origin_ns_ : msg.capture_ns;
        return schedule_.due_at(
            capture_time_offset_ns(clamp_due(static_cast<i128>(msg.capture_ns) - first_ns_),
                                   speed_),
            now_ns);
    }
    int64_t placed_ns = clamp_due(static_cast<i128>(msg.capture_ns) + adjust_ns_);
    if ((msg.flags & MSG_FILE_START) != 0) {
        if (placed_ns < latest_ns_) {
            adjust_ns_ = clamp_due(static_cast<i128>(adjust_ns_) + latest_ns_ - placed_ns);
            placed_ns = latest_ns_;
        }
    } else if ((msg.flags & MSG_HELD) != 0) {
        // Due at its own capture time, however long its stream held it back: the lateness
        // figures show the wait, and the schedule stays where the rest of the capture is.
        latest_ns_ = std::max(latest_ns_, placed_ns);
        return schedule_.due_held(
            capture_time_offset_ns(clamp_due(static_cast<i128>(placed_ns) - first_ns_), speed_),
            now_ns);
    } else if (placed_ns < previous_ns_ && events_ != nullptr) {
        events_->time_went_backwards();
    }
    previous_ns_ = placed_ns;
    if (placed_ns > latest_ns_) {
        latest_ns_ = placed_ns;
    }
    // Earlier than the latest seen: due with it, which is at once once it went out.
    const int64_t offset_ns = clamp_due(static_cast<i128>(latest_ns_) - first_ns_);
    return schedule_.due_at(capture_time_offset_ns(offset_ns, speed_), now_ns);
}

void capture_time_pacer::sent(const pace_input& /*msg*/, int64_t sent_ns) {
    schedule_.sent(sent_ns);
}

}  // namespace kor
