#include "replay/counted_schedule_events.h"

namespace kor {

void counted_schedule_events::shifted(int64_t shift_ns) {
    counters_.schedule_shifts.add();
    counters_.schedule_shift_ns.add(static_cast<uint64_t>(shift_ns));
}

void counted_schedule_events::time_went_backwards() { counters_.time_backwards.add(); }

}  // namespace kor
