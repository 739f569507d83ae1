// The average bit rate (--mbps): every message is due when the bytes sent before it in its
// pass, and its own, have taken their share of time at the rate. Passes, the pause between
// them, the catch-up limit and the duration are the schedule's, as for the other rates.
// Poller thread only.
#pragma once

#include <cstdint>

#include "pace/pacer.h"
#include "pace/schedule.h"

namespace kor {

namespace details {

// Above this many bits, at rates above HIGH_RATE_BPS, the due time is kept in whole
// milliseconds (as the rate arithmetic always has, so long runs keep their schedule).
inline constexpr uint64_t MS_PRECISION_BITS = 0xFFFFFFFFFFFULL;  // 2^44 - 1
inline constexpr uint64_t HIGH_RATE_BPS = 500000;

// Microseconds after the start at which the message that brings the total to
// `total_bytes` is due at `bps` bits per second (bps > 0). Products are formed in 128 bits;
// the result saturates at UINT64_MAX.
uint64_t due_time_us(uint64_t total_bytes, uint64_t bps);

}  // namespace details

// The run's first message is due at once and starts the schedule; message n of a pass is due
// at the pass origin plus the time the pass's bytes up to and including its own take at the
// rate. A later pass starts where the previous one ended plus the loop delay, so its first
// message is due one message's time after that, as the rate would have it.
class bit_rate_pacer final : public pacer {
public:
    // Throws kor_ex "speed is zero." for bps 0. `events` may be null.
    explicit bit_rate_pacer(uint64_t bps, const schedule_limits& limits = {},
                            schedule_events* events = nullptr);

    // pacer
    int64_t due_ns(const pace_input& msg, int64_t now_ns) override;
    void sent(const pace_input& msg, int64_t sent_ns) override;
    bool paced() const override { return true; }

    uint64_t bytes_sent() const { return bytes_sent_; }

private:
    uint64_t bps_;
    schedule schedule_;
    bool started_ = false;
    uint64_t pass_bytes_ = 0;  // sent in the current pass
    uint64_t bytes_sent_ = 0;
};

}  // namespace kor
