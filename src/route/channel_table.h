// The channels of a multi-channel replay (--destination capture): the main thread adds one
// for each captured destination the first time it meets it, with the outputs the destination
// map sends it to; the sending side reads them through channel_set.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "queue/channel_set.h"
#include "route/destination_map.h"

namespace kor {

class channel_table final : public channel_set {
public:
    // Captured destinations (and outputs) a table takes unless told otherwise: a whole
    // exchange feed, tens of thousands of group:port pairs, with room to spare. Memory follows
    // what a run meets, some 250 bytes a destination, not this figure.
    static constexpr uint32_t DEFAULT_MAX_DESTINATIONS = 1U << 20;
    static_assert(MAX_MAP_TARGETS <= MAX_COPIES, "a rule's copies must fit a channel");
    // channel_for: the map drops the datagrams of this captured destination.
    static constexpr uint32_t DROPPED = 0xFFFFFFFFU;
    // channel_for: the table is full; the datagrams of this captured destination are not sent.
    static constexpr uint32_t OVER_LIMIT = 0xFFFFFFFEU;

    // At most max_destinations channels (captured destinations) and as many outputs.
    explicit channel_table(destination_map map,
                           uint32_t max_destinations = DEFAULT_MAX_DESTINATIONS);

    // Main thread. The channel of a captured destination, added on first sight; DROPPED when
    // the map drops it; OVER_LIMIT when the table has no room for it or for one of its
    // outputs (counted in overflow()), and for as long as the run lasts.
    uint32_t channel_for(const endpoint& captured);

    uint32_t max_destinations() const { return max_; }
    // Main thread: captured destinations that found no room.
    uint64_t overflow() const { return overflow_; }
    // Main thread: the map's rules no captured destination met so far matched, as written.
    std::vector<std::string> unused_rules() const;

private:
    // A new channel to the outputs of `targets`, all of them or none; OVER_LIMIT when there
    // is no room.
    uint32_t add_channel(const std::vector<endpoint>& targets);
    uint32_t output_for(const endpoint& e);

    destination_map map_;
    uint32_t max_;
    uint32_t channel_count_ = 0;
    std::unordered_map<endpoint, uint32_t, details::ip_endpoint_hash> channel_of_;  // main thread
    std::unordered_map<endpoint, uint32_t, details::ip_endpoint_hash> output_of_;   // main thread
    uint64_t overflow_ = 0;
    std::vector<bool> rule_used_;  // main thread, by the map's rule index
};

}  // namespace kor
