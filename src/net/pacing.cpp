#include "net/pacing.h"

#include <sched.h>

#include <limits>

#include "base/errors.h"

namespace kor::details {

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
        return saturate(bits_sent * 1000U / bps * 1000U);
    }
    return saturate(bits_sent * US_PER_S / bps);
}

uint64_t arrears_bytes(uint64_t behind_us, uint64_t bps) {
    return saturate(static_cast<u128>(behind_us) * bps / 8000000U);
}

timespec us_to_nap(uint64_t us) {
    timespec nap{};
    nap.tv_sec = static_cast<time_t>(us / US_PER_S);
    nap.tv_nsec = static_cast<long>(us % US_PER_S * 1000U);
    return nap;
}

void calc_sleep_time(replay_stats& state, uint64_t bps, uint64_t len, uint64_t sent_us,
                     uint64_t start_us) {
    if (bps == 0) {
        kor_throw_ex("speed is zero.");
    }
    // The first paced message goes out at once and only starts the history.
    if (state.first_time) {
        state.first_time = false;
        return;
    }
    state.nap = timespec{};
    // No paced message has gone out yet: nothing to measure against.
    if (sent_us == 0) {
        return;
    }
    const uint64_t tx_us = sent_us - start_us;
    const uint64_t next_tx_us = due_time_us(state.bytes_sent + len, bps);
    if (next_tx_us > tx_us) {
        state.nap = us_to_nap(next_tx_us - tx_us);
    } else if (tx_us > next_tx_us) {
        state.skip_length = arrears_bytes(tx_us - next_tx_us, bps);
    }
}

bool pace_wait(const timespec& nap, timeval& now, const std::atomic<bool>& keep_running) {
    if (nap.tv_sec == 0 && nap.tv_nsec == 0) {
        return true;
    }
    timeval until = now;
    until.tv_sec += nap.tv_sec;
    until.tv_usec += static_cast<suseconds_t>(nap.tv_nsec / 1000);
    if (until.tv_usec >= static_cast<suseconds_t>(US_PER_S)) {
        until.tv_sec += until.tv_usec / static_cast<suseconds_t>(US_PER_S);
        until.tv_usec %= static_cast<suseconds_t>(US_PER_S);
    }
    // A spin for microsecond precision; the run flag is read on every turn so that a stop
    // request is seen at once, however far away the due time is.
    while (now.tv_sec < until.tv_sec ||
           (now.tv_sec == until.tv_sec && now.tv_usec < until.tv_usec)) {
        if (!keep_running.load(std::memory_order_relaxed)) {
            return false;
        }
        sched_yield();
        gettimeofday(&now, nullptr);
    }
    return true;
}

}  // namespace kor::details
