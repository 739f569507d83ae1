// The rate pacing: when a message is due, how far sending is behind, and the wait for the
// due time. Pure functions over a replay_stats and a rate, called on the poller thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "net/replay_stats.h"

namespace kor::details {

// Above this many bits, at rates above HIGH_RATE_BPS, the due time is kept in whole
// milliseconds.
inline constexpr uint64_t MS_PRECISION_BITS = 0xFFFFFFFFFFFULL;  // 2^44 - 1
inline constexpr uint64_t HIGH_RATE_BPS = 500000;

// Microseconds after the start at which the message that brings the total to
// `total_bytes` is due at `bps` bits per second (bps > 0). Products are formed in 128 bits,
// so the result is exact wherever 64-bit products would be, and right beyond that too;
// it saturates at UINT64_MAX.
uint64_t due_time_us(uint64_t total_bytes, uint64_t bps);

// The bytes that `behind_us` microseconds of arrears are worth at `bps`, free of overflow;
// saturates at UINT64_MAX.
uint64_t arrears_bytes(uint64_t behind_us, uint64_t bps);

// Microseconds as seconds and nanoseconds.
timespec us_to_nap(uint64_t us);

// One pacing calculation for a message of `len` bytes whose previous paced send is
// `sent_us` (microseconds since the epoch; 0 for none), with the pacing start at
// `start_us`: writes state.nap, or state.skip_length when behind; changes first_time.
// Throws kor_ex "speed is zero." for bps 0.
void calc_sleep_time(replay_stats& state, uint64_t bps, uint64_t len, uint64_t sent_us,
                     uint64_t start_us);

// Spins on the wall clock until `now` + `nap`, leaving `now` at the first reading at or
// after it. Returns false, early, once `keep_running` is cleared: the wait then did not
// end and the message must not go out. A zero nap returns true at once.
bool pace_wait(const timespec& nap, timeval& now, const std::atomic<bool>& keep_running);

}  // namespace kor::details
