#include "pace/bit_rate_pacer.h"

#include <limits>

#include "base/clock.h"
#include "base/errors.h"

namespace kor {

namespace details {

namespace {

__extension__ using u128 = unsigned __int128;

constexpr uint64_t US_PER_S = 1000000;

uint64_t saturate(u128 v) {
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    return v > max ? max : static_cast<uint64_t>(v);
}

}  // namespace

uint64_t due_time_us(uint64_t total_bytes, uint64_t bps) {
    const u128 bits_sent = static_cast<u128>(total_bytes) * 8U;
    if (bits_sent > MS_PRECISION_BITS && bps > HIGH_RATE_BPS) {
        // Dividing before the last factor drops the part below a millisecond: 12345 us becomes
        // 12000.
        return saturate(bits_sent * 1000U / bps * 1000U);
    }
    return saturate(bits_sent * US_PER_S / bps);
}

}  // namespace details

bit_rate_pacer::bit_rate_pacer(uint64_t bps, const schedule_limits& limits, schedule_events* events)
    : bps_(bps), schedule_(limits, events) {
    if (bps == 0) {
        kor_throw_ex("speed is zero.");
    }
}

int64_t bit_rate_pacer::due_ns(const pace_input& msg, int64_t now_ns) {
    if (schedule_.opens_pass(msg)) {
        schedule_.open_pass(now_ns, 0);
        pass_bytes_ = 0;
    }
    if (!started_) {
        started_ = true;
        return schedule_.due_at(0, now_ns);
    }
    const uint64_t offset_us = details::due_time_us(pass_bytes_ + msg.length, bps_);
    // Beyond the range of the clock the schedule has no meaning; the schedule clamps the sum.
    constexpr auto limit_us = static_cast<uint64_t>(LAST_DUE_NS / NS_PER_US);
    const int64_t offset_ns =
        offset_us > limit_us ? LAST_DUE_NS : static_cast<int64_t>(offset_us) * NS_PER_US;
    return schedule_.due_at(offset_ns, now_ns);
}

void bit_rate_pacer::sent(const pace_input& msg, int64_t sent_ns) {
    pass_bytes_ += msg.length;
    bytes_sent_ += msg.length;
    schedule_.sent(sent_ns);
}

}  // namespace kor
