/*
 * Turns a captured destination into a channel, a list of output indexes, and answers repeats from
 * a hash map. channel_for gets the targets from the destination map and output_for gives each an
 * index, so channels naming the same target share one output and its counters. Indexes are handed
 * out in order and never taken back.
 */
#include "net/channel_table.h"

#include <arpa/inet.h>

#include <utility>

namespace kor {

namespace {

uint64_t key_of(const endpoint4& e) { return (uint64_t{e.address} << 16) | e.port; }

}  // namespace

channel_table::channel_table(destination_map map)
    : map_(std::move(map)),
      channels_(std::make_unique<channel[]>(MAX_CHANNELS)),
      outputs_(std::make_unique<output[]>(MAX_OUTPUTS)) {}

uint32_t channel_table::output_for(const endpoint4& e) {
    const auto found = output_of_.find(key_of(e));
    if (found != output_of_.end()) {
        return found->second;
    }
    const uint32_t index = output_count_.load(std::memory_order_relaxed);
    if (index == MAX_OUTPUTS) {
        return DROPPED;
    }
    output& o = outputs_[index];
    o.address.sin_family = AF_INET;
    o.address.sin_addr.s_addr = htonl(e.address);
    o.address.sin_port = htons(e.port);
    o.name = to_string(e);
    output_of_.emplace(key_of(e), index);
    output_count_.store(index + 1, std::memory_order_release);
    return index;
}

uint32_t channel_table::channel_for(const endpoint4& captured) {
    const auto found = channel_of_.find(key_of(captured));
    if (found != channel_of_.end()) {
        return found->second;
    }
    uint32_t result = DROPPED;
    const std::vector<endpoint4> targets = map_.route(captured);
    if (!targets.empty() && channel_count_ < MAX_CHANNELS) {
        channel& c = channels_[channel_count_];
        for (const endpoint4& t : targets) {
            const uint32_t o = output_for(t);
            if (o != DROPPED && c.count < MAX_COPIES) {
                c.outputs[c.count++] = o;
            }
        }
        // With no output taken the count stays, and the next new destination reuses this still
        // empty slot.
        if (c.count > 0) {
            result = channel_count_++;
        }
    }
    if (result == DROPPED && !targets.empty()) {
        ++overflow_;
    }
    // DROPPED is remembered too, so a destination is routed once and raises overflow_ at most
    // once.
    channel_of_.emplace(key_of(captured), result);
    return result;
}

}  // namespace kor
