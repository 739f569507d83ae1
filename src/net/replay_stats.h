// The process-wide pacing state. Written on the poller thread while a replay runs; the
// main thread sets top_speed (through set_speed) before the first buffer is queued.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

namespace kor {

using timestamp_t = timeval;

struct replay_stats {
    timestamp_t start_time{};  // the first paced message; zero until then
    timestamp_t end_time{};    // the last paced message that went out
    uint64_t bytes_sent = 0;   // bytes sent while pacing was on
    timespec nap{};            // the wait computed for the current message
    uint64_t skip_length = 0;  // bytes that may still go out without waiting
    bool first_time = true;    // no pacing calculation yet
    bool top_speed = true;     // no rate set: pacing off
};

// One pacing history for the whole process: every pass and every connection continue it.
// Tests reset it with `stats = replay_stats{}`.
extern replay_stats stats;

}  // namespace kor
