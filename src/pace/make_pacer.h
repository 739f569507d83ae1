// Builds a run's pacer from plain values, so a replay is put together without the command
// line. Called once per run, before its first message.
#pragma once

#include <cstdint>
#include <optional>

#include "pace/decimal.h"
#include "pace/pacer.h"
#include "pace/schedule.h"

namespace kor {

class schedule_events;

enum class pace_mode {
    top_speed,     // no pacing
    bit_rate,      // --mbps
    packet_rate,   // --pps
    capture_time,  // --speed
};

struct pace_settings {
    pace_mode mode = pace_mode::top_speed;
    uint64_t bps = 0;  // bit_rate: bits per second
    decimal pps;       // packet_rate: messages per second, > 0
    decimal speed;     // capture_time: the factor on the capture's timing, > 0
    // Pause between passes, every mode.
    int64_t loop_delay_ns = 0;
    // Catch-up limit: the modes that keep a schedule (top speed is never late).
    int64_t max_lateness_ns = NO_LIMIT;
    int64_t duration_ns = NO_LIMIT;
    // The monotonic instant the first message is due at (--start-at, through mono_from_real).
    std::optional<int64_t> start_ns;
    // capture_time: the capture time (ns since the epoch) each pass's schedule counts from
    // (--from); unset: the pass's first message.
    std::optional<int64_t> capture_origin_ns;
};

// The pacer for `settings`, reporting its schedule's events to `events`; `events` may be null,
// otherwise it must outlive the pacer. Throws kor_ex for a rate or speed that is not positive
// (the bit rate's own text for bps 0: "speed is zero.").
pacer_ptr make_pacer(const pace_settings& settings, schedule_events* events);

}  // namespace kor
