// A start instant, a duration and a pause between passes around any pacer: for top speed,
// which keeps no pass schedule of its own, and for --start-at with every policy. Used on the
// poller thread.
#pragma once

#include <cstdint>
#include <optional>

#include "pace/pacer.h"
#include "pace/schedule.h"

namespace kor {

struct run_limits {
    // The monotonic instant the first message is due at (--start-at); unset: when asked.
    std::optional<int64_t> start_ns;
    // Quiet time before each pass after the first, counted from the end of the previous one
    // (its last due time or its last send, whichever is later). Only for inner pacers that
    // do not pause between passes themselves, or the pause would count twice.
    int64_t loop_delay_ns = 0;
    // The run stops this long after its first message went out: for inner pacers without
    // a schedule of their own to count (top speed), so only the clock counts.
    int64_t duration_ns = NO_LIMIT;
};

class limited_pacer final : public pacer {
public:
    // `inner` must not be null.
    limited_pacer(pacer_ptr inner, const run_limits& limits);

    // pacer. The inner pacer is asked for the first message as if it were already the start
    // instant, so a schedule's origin is that instant.
    int64_t due_ns(const pace_input& msg, int64_t now_ns) override;
    void sent(const pace_input& msg, int64_t sent_ns) override;
    // Paced whenever a limit is set, even around top speed: the engine must ask for every
    // due time then, and waits only when one lies ahead.
    bool paced() const override;

private:
    pacer_ptr inner_;
    run_limits limits_;
    run_span span_;
    int64_t last_due_ns_ = 0;
    int64_t last_sent_ns_ = 0;
    bool begun_ = false;
    bool ended_ = false;
};

}  // namespace kor
