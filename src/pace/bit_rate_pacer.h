// The average bit rate (--mbps): every message is due when the bytes sent before it, and its
// own, have taken their share of time at the rate since the first paced message. A late
// sender catches up as fast as it can. Poller thread only.
#pragma once

#include <cstdint>

#include "pace/pacer.h"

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

class bit_rate_pacer final : public pacer {
public:
    // bps > 0.
    explicit bit_rate_pacer(uint64_t bps);

    // The first message is due at once and starts the schedule; message n is due at the
    // start plus the time its bytes and all before it take at the rate. The history runs
    // on over passes and clients.
    int64_t due_ns(const dataBuffer& msg, int64_t now_ns) override;
    void sent(const dataBuffer& msg, int64_t sent_ns) override;
    bool paced() const override { return true; }

    uint64_t bytes_sent() const { return bytes_sent_; }

private:
    uint64_t bps_;
    bool started_ = false;
    int64_t start_ns_ = 0;
    uint64_t bytes_sent_ = 0;
};

}  // namespace kor
