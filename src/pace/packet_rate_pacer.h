// --pps: a fixed number of messages per second, fractions allowed. Used on the poller thread.
#pragma once

#include <cstdint>

#include "pace/decimal.h"
#include "pace/pacer.h"
#include "pace/schedule.h"

namespace kor {

// The offset from the pass origin of message `index` (0 for the pass's first) at `pps`
// messages per second: floor(index / pps) in ns, from one product rather than a sum of
// intervals, so message 10^9 at 3 per second is due 333,333,333.333333333 s in, to the ns.
// pps must be positive and valid(); saturates at LAST_DUE_NS.
int64_t packet_rate_offset_ns(uint64_t index, const decimal& pps);

// Message i of a pass is due at the pass origin + i / pps. A new pass starts one interval
// after the previous pass's last message (plus the loop delay), so passes join at the rate.
class packet_rate_pacer final : public pacer {
public:
    // Throws kor_ex when pps is not a positive decimal. `events` may be null.
    explicit packet_rate_pacer(const decimal& pps, const schedule_limits& limits = {},
                               schedule_events* events = nullptr);

    // pacer
    int64_t due_ns(const pace_input& msg, int64_t now_ns) override;
    void sent(const pace_input& msg, int64_t sent_ns) override;
    bool paced() const override { return true; }

private:
    decimal pps_;
    schedule schedule_;
    uint64_t index_ = 0;  // of the next message within its pass
};

}  // namespace kor
