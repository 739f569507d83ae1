#include "route/router.h"

#include <string>

#include "stats/run_counters.h"

namespace kor {

bool router::route(dataBuffer& msg, const details::ip_endpoint& captured) {
    if (captured.family != details::ip_family::v4) {
        // Sending to IPv6 destinations is not built: such frames are named once and counted.
        counters_.ipv6_destinations.add();
        if (!ipv6_reported_) {
            ipv6_reported_ = true;
            out_.warn(
                "IPv6 destinations are not replayed with --destination capture; their frames "
                "are skipped and counted");
        }
        return false;
    }
    const auto& a = captured.address;
    const endpoint4 v4{
        (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3],
        captured.port};
    const uint32_t channel = channels_.channel_for(v4);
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
