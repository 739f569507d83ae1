// What a pacer's schedule reports as it goes, for the run to count: the pacers know nothing
// of the run's counters. Called on the poller thread, where the pacer runs.
#pragma once

#include <cstdint>

namespace kor {

class schedule_events {
public:
    virtual ~schedule_events() = default;

    // The catch-up limit (--max-lateness) moved the schedule `shift_ns` (> 0) later.
    virtual void shifted(int64_t shift_ns) = 0;
    // Within an input file, a capture timestamp earlier than the one before it.
    virtual void time_went_backwards() = 0;
};

}  // namespace kor
