// The output destinations of a multi-channel replay (--destination capture). The main thread
// adds a channel for each captured destination the first time it meets it, before it queues
// the first buffer that names the channel; the poller thread reads the channel when it sends
// that buffer, so the queue's hand-off (release, then acquire) publishes it and no lock is
// needed. The table grows with the destinations a run meets, a chunk at a time, and what it
// holds never moves, so a reader's reference stays good while the main thread adds more.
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

namespace details {

// Elements in chunks of CHUNK, allocated as the indexes reach them and never moved or freed
// before the store goes. One writer; a reader reaches only elements whose writing was
// published to it (a release by the writer after it wrote them, an acquire by the reader).
template <typename T, uint32_t CHUNK>
class chunked_store {
public:
    // Room for `capacity` elements; only the table of chunk pointers is allocated now.
    explicit chunked_store(uint32_t capacity)
        : chunks_(std::make_unique<std::unique_ptr<T[]>[]>((capacity + CHUNK - 1) / CHUNK)) {}

    // Writer: element `index` (below the capacity), its chunk allocated on first use.
    T& make(uint32_t index) {
        std::unique_ptr<T[]>& chunk = chunks_[index / CHUNK];
        if (!chunk) {
            chunk = std::make_unique<T[]>(CHUNK);
        }
        return chunk[index % CHUNK];
    }
    // An element made before; any thread it was published to.
    T& operator[](uint32_t index) { return chunks_[index / CHUNK][index % CHUNK]; }
    const T& operator[](uint32_t index) const { return chunks_[index / CHUNK][index % CHUNK]; }

private:
    std::unique_ptr<std::unique_ptr<T[]>[]> chunks_;
};

}  // namespace details

class channel_table {
public:
    // Captured destinations (and outputs) a table takes unless told otherwise: a whole
    // exchange feed, tens of thousands of group:port pairs, with room to spare. Memory follows
    // what a run meets, some 250 bytes a destination, not this figure.
    static constexpr uint32_t DEFAULT_MAX_DESTINATIONS = 1U << 20;
    // Destinations allocated together.
    static constexpr uint32_t CHUNK = 1024;
    // Outputs one channel may be duplicated to: as many as a rule may name.
    static constexpr uint32_t MAX_COPIES = MAX_MAP_TARGETS;
    // channel_for: the map drops the datagrams of this captured destination.
    static constexpr uint32_t DROPPED = 0xFFFFFFFFU;
    // channel_for: the table is full; the datagrams of this captured destination are not sent.
    static constexpr uint32_t OVER_LIMIT = 0xFFFFFFFEU;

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

    // At most max_destinations channels (captured destinations) and as many outputs.
    explicit channel_table(destination_map map,
                           uint32_t max_destinations = DEFAULT_MAX_DESTINATIONS);

    // Main thread. The channel of a captured destination, added on first sight; DROPPED when
    // the map drops it; OVER_LIMIT when the table has no room for it or for one of its
    // outputs (counted in overflow()), and for as long as the run lasts.
    uint32_t channel_for(const endpoint4& captured);

    // Any thread, for a channel whose buffer it received through the queue.
    const channel& get(uint32_t index) const { return channels_[index]; }
    // Any thread, for an output of such a channel or below output_count().
    output& out(uint32_t index) { return outputs_[index]; }
    const output& out(uint32_t index) const { return outputs_[index]; }
    // Any thread: the outputs added so far.
    uint32_t output_count() const { return output_count_.load(std::memory_order_acquire); }
    uint32_t max_destinations() const { return max_; }
    // Main thread: captured destinations that found no room.
    uint64_t overflow() const { return overflow_; }

private:
    // A new channel to the outputs of `targets`, all of them or none; OVER_LIMIT when there
    // is no room.
    uint32_t add_channel(const std::vector<endpoint4>& targets);
    uint32_t output_for(const endpoint4& e);

    destination_map map_;
    uint32_t max_;
    details::chunked_store<channel, CHUNK> channels_;
    details::chunked_store<output, CHUNK> outputs_;
    uint32_t channel_count_ = 0;
    // release: pairs with readers of the per-output counters (the summary); an output is
    // complete before the count includes it
    std::atomic<uint32_t> output_count_{0};
    std::unordered_map<uint64_t, uint32_t> channel_of_;  // main thread
    std::unordered_map<uint64_t, uint32_t> output_of_;   // main thread
    uint64_t overflow_ = 0;
};

}  // namespace kor
