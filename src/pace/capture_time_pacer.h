// --speed: the capture's own timing, faster or slower by a factor. Used on the poller thread.
#pragma once

#include <cstdint>
#include <optional>

#include "pace/decimal.h"
#include "pace/pacer.h"
#include "pace/schedule.h"

namespace kor {

// The offset from the pass origin of a message captured `capture_offset_ns` (>= 0) after
// the pass's first one, at `speed` (2 is twice as fast): floor(offset / speed), from one
// product, so hours into a capture the schedule is still exact to the ns. speed must be
// positive and valid(); saturates at LAST_DUE_NS.
int64_t capture_time_offset_ns(int64_t capture_offset_ns, const decimal& speed);

// Message i of a pass is due at the pass origin + (ts_i - ts_0) / speed, ts being capture
// times and ts_0 the capture origin when one is given (--from: the lull before the window's
// first message is kept, and senders given the same origin and start keep their captured
// offsets), else the pass's first message. Across the files of a pass the capture time runs
// on, so the gaps between files are kept; a file whose first message was captured before
// the time reached so far (overlapping files) is placed right after it, and that placement
// is not reported as time going back. Within a file, a timestamp earlier than the one before
// (captures merged badly) is reported (time_went_backwards); it and every message until the
// capture time passes the latest one seen are due at once, after the message before them,
// instead of reading as lateness. A message the input held back (MSG_HELD: TCP bytes behind a
// gap) is due at its own capture time, so its wait reads as lateness, and moves nothing.
class capture_time_pacer final : public pacer {
public:
    // Throws kor_ex when speed is not a positive decimal. `events` may be null.
    // `origin_ns`: the capture time (ns since the epoch) each pass counts from; a pass whose
    // first message was captured before it counts from that message instead.
    explicit capture_time_pacer(const decimal& speed, const schedule_limits& limits = {},
                                schedule_events* events = nullptr,
                                std::optional<int64_t> origin_ns = std::nullopt);

    // pacer
    int64_t due_ns(const pace_input& msg, int64_t now_ns) override;
    void sent(const pace_input& msg, int64_t sent_ns) override;
    bool paced() const override { return true; }

private:
    decimal speed_;
    schedule_events* events_;
    std::optional<int64_t> origin_ns_;
    schedule schedule_;
    int64_t adjust_ns_ = 0;    // added to capture times of the current file to place it
    int64_t first_ns_ = 0;     // the capture time the pass counts from
    int64_t latest_ns_ = 0;    // the latest placed capture time of the pass
    int64_t previous_ns_ = 0;  // the message before, placed
};

}  // namespace kor
