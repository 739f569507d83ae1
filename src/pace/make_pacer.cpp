#include "pace/make_pacer.h"

#include <memory>
#include <utility>

#include "base/errors.h"
#include "pace/bit_rate_pacer.h"
#include "pace/capture_time_pacer.h"
#include "pace/limited_pacer.h"
#include "pace/packet_rate_pacer.h"

namespace kor {

namespace {

// The limits a pacer without its own pass schedule leaves to limited_pacer.
pacer_ptr with_limits(pacer_ptr inner, const run_limits& limits) {
    if (!limits.start_ns && limits.loop_delay_ns == 0 && limits.duration_ns == NO_LIMIT) {
        return inner;
    }
    return std::make_unique<limited_pacer>(std::move(inner), limits);
}

}  // namespace

pacer_ptr make_pacer(const pace_settings& settings, schedule_events* events) {
    const schedule_limits scheduled{settings.loop_delay_ns, settings.max_lateness_ns,
                                    settings.duration_ns};
    switch (settings.mode) {
        case pace_mode::top_speed:
            return with_limits(std::make_unique<top_speed_pacer>(),
                               {settings.start_ns, settings.loop_delay_ns, settings.duration_ns});
        case pace_mode::bit_rate:
            return with_limits(std::make_unique<bit_rate_pacer>(settings.bps, scheduled, events),
                               {settings.start_ns, 0, NO_LIMIT});
        case pace_mode::packet_rate:
            return with_limits(std::make_unique<packet_rate_pacer>(settings.pps, scheduled, events),
                               {settings.start_ns, 0, NO_LIMIT});
        case pace_mode::capture_time:
            return with_limits(std::make_unique<capture_time_pacer>(
                                   settings.speed, scheduled, events, settings.capture_origin_ns),
                               {settings.start_ns, 0, NO_LIMIT});
    }
    // Every mode returns above; a value outside the enumeration is a broken caller.
    constexpr bool known_pace_mode = false;
    verify_cond(known_pace_mode);
    return nullptr;
}

}  // namespace kor
