#include "route/router.h"

#include <string>

#include "stats/run_counters.h"

namespace kor {

bool router::route(dataBuffer& msg, const details::ip_endpoint& captured) {
    const uint32_t channel = channels_.channel_for(captured);
    if (channel == channel_table::DROPPED) {
        counters_.unmapped_dropped.add();
        return false;
    }
    if (channel == channel_table::OVER_LIMIT) {
        counters_.destination_limit_dropped.add();
        if (!limit_reported_) {
            limit_reported_ = true;
            out_.warn("More than " + std::to_string(channels_.max_destinations()) +
                      " destinations: messages to the others are not sent, counted as "
                      "destination_limit_dropped");
        }
        return false;
    }
    msg.channel = channel;
    return true;
}

}  // namespace kor
