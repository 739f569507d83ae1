#include "pace/wake_margin.h"

#include <algorithm>

namespace kor {

wake_margin::wake_margin(int64_t floor_ns, int64_t cap_ns) : floor_ns_(floor_ns), cap_ns_(cap_ns) {}

void wake_margin::record(int64_t late_ns) {
    // The estimate itself stays within [0, cap]: above the cap it would only take longer to
    // come down once the machine is quiet again.
    if (late_ns > estimate_ns_) {
        estimate_ns_ = std::min(estimate_ns_ + UP_STEP_NS, cap_ns_);
    } else {
        estimate_ns_ = std::max<int64_t>(estimate_ns_ - DOWN_STEP_NS, 0);
    }
}

int64_t wake_margin::margin_ns() const {
    return std::clamp(estimate_ns_ + HEADROOM_NS, floor_ns_, cap_ns_);
}

}  // namespace kor
