/*
 * Turns a running total of sent bytes into due times at a fixed bit rate. due_ns anchors the
 * schedule on its first call and afterwards times the total plus the message at hand. Only sent
 * adds to the total, so it has to follow each message that goes out.
 */
#include "pace/bit_rate_pacer.h"

#include <limits>

#include "base/errors.h"
#include "pace/clock.h"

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

bit_rate_pacer::bit_rate_pacer(uint64_t bps) : bps_(bps) {
    if (bps == 0) {
        kor_throw_ex("speed is zero.");
    }
}

int64_t bit_rate_pacer::due_ns(const dataBuffer& msg, int64_t now_ns) {
    if (!started_) {
        started_ = true;
        start_ns_ = now_ns;
        return now_ns;
    }
    // At 12000000 bit/s with 1500-byte messages, the second brings the total to 3000 bytes and is
    // due 2000 us after the start.
    const uint64_t offset_us = details::due_time_us(bytes_sent_ + msg.length, bps_);
    // Beyond a century the schedule has no meaning; keep the sum in range.
    constexpr uint64_t limit_us =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 4 / NS_PER_US);
    if (offset_us > limit_us) {
        return std::numeric_limits<int64_t>::max() / 2;
    }
    return start_ns_ + static_cast<int64_t>(offset_us) * NS_PER_US;
}

void bit_rate_pacer::sent(const dataBuffer& msg, int64_t /*sent_ns*/) { bytes_sent_ += msg.length; }

}  // namespace kor
