// The output destinations of a multi-channel replay (--destination capture). The main thread
// adds a channel for each captured destination the first time it meets it, before it queues
// the first buffer that names the channel; the poller thread reads the channel when it sends
// that buffer, so the queue's hand-off (release, then acquire) publishes it and no lock is
// needed. Every slot is allocated up front and never moves.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "route/destination_map.h"
#include "stats/run_counters.h"

namespace kor {

class channel_table {
public:
    static constexpr uint32_t MAX_CHANNELS = 4096;
    static constexpr uint32_t MAX_OUTPUTS = 4096;
    // Outputs one channel may be duplicated to: as many as a rule may name.
    static constexpr uint32_t MAX_COPIES = MAX_MAP_TARGETS;
    // channel_for: the datagrams of this captured destination are dropped.
    static constexpr uint32_t DROPPED = 0xFFFFFFFFU;

    struct output {
        sockaddr_in address{};
        std::string name;  // "a.b.c.d:port"
        counter messages;  // poller thread
        counter bytes;
        counter send_errors;
    };
    struct channel {
        std::array<uint32_t, MAX_COPIES> outputs{};
        uint32_t count = 0;
    };

    explicit channel_table(destination_map map);

    // Main thread. The channel of a captured destination, added on first sight; DROPPED when
    // the map drops it or the table is full (counted in overflow()).
    uint32_t channel_for(const endpoint4& captured);

    // Any thread, for a channel whose buffer it received through the queue.
    const channel& get(uint32_t index) const { return channels_[index]; }
    output& out(uint32_t index) { return outputs_[index]; }
    const output& out(uint32_t index) const { return outputs_[index]; }
    // Any thread: the outputs added so far.
    uint32_t output_count() const { return output_count_.load(std::memory_order_acquire); }
    // Main thread: destinations that found no room.
    uint64_t overflow() const { return overflow_; }

private:
    uint32_t output_for(const endpoint4& e);

    destination_map map_;
    std::unique_ptr<channel[]> channels_;
    std::unique_ptr<output[]> outputs_;
    uint32_t channel_count_ = 0;
    // release: pairs with readers of the per-output counters (the summary); an output is
    // complete before the count includes it
    std::atomic<uint32_t> output_count_{0};
    std::unordered_map<uint64_t, uint32_t> channel_of_;  // main thread
    std::unordered_map<uint64_t, uint32_t> output_of_;   // main thread
    uint64_t overflow_ = 0;
};

}  // namespace kor
