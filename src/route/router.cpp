/*
 * Gives each message its channel, or refuses it and counts the reason. A refused message keeps the
 * channel field it came with. After an accepted one, outputs added since the last look are
 * compared with the source address's family.
 */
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
        // Every refused message is counted, but only the first one warns.
        if (!limit_reported_) {
            limit_reported_ = true;
            out_.warn("More than " + std::to_string(channels_.max_destinations()) +
                      " destinations: messages to the others are not sent, counted as "
                      "destination_limit_dropped");
        }
        return false;
    }
    msg.channel = channel;
    // Comparing counts keeps the usual case, with no new output, down to one cheap test per
    // message.
    if (source_family_ != AF_UNSPEC && channels_.output_count() != outputs_seen_) {
        check_new_outputs();
    }
    return true;
}

void router::check_new_outputs() {
    const uint32_t count = channels_.output_count();
    for (; outputs_seen_ < count; ++outputs_seen_) {
        const channel_set::output& o = channels_.out(outputs_seen_);
        if (o.address.any.sa_family != source_family_) {
            out_.warn("warning: --source " + source_ + " is an IPv" +
                      (source_family_ == AF_INET ? "4" : "6") + " address: datagrams to " + o.name +
                      " and any other IPv" + (source_family_ == AF_INET ? "6" : "4") +
                      " destination go from an address the system chooses");
            // Reset only after the warning has used the family; this also ends the checks in
            // route.
            source_family_ = AF_UNSPEC;
            return;
        }
    }
}

}  // namespace kor
