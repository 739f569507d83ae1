// The run's schedule events as its counters: what the pacer reports becomes figures the
// summary, the status line and the benchmarks read. Called on the poller thread, the
// counters' writing thread for these figures.
#pragma once

#include <cstdint>

#include "pace/schedule_events.h"
#include "stats/run_counters.h"

namespace kor {

class counted_schedule_events final : public schedule_events {
public:
    // `counters` must outlive this object.
    explicit counted_schedule_events(run_counters& counters) : counters_(counters) {}

    // schedule_events
    void shifted(int64_t shift_ns) override;
    void time_went_backwards() override;

private:
    run_counters& counters_;
};

}  // namespace kor
