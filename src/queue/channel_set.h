// The destinations of a multi-channel replay as the sending side reads them: for each channel
// (a captured destination) the outputs its messages go to, and each output's address and
// counters. The routing stage adds channels and outputs on the main thread before it queues
// the first buffer that names them; the poller thread reads a channel when it sends that
// buffer, so the queue's hand-off (release, then acquire) publishes it and no lock is needed.
// What it holds grows a chunk at a time and never moves, so a reader's reference stays good
// while the main thread adds more.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/counter.h"
#include "base/endpoint.h"

namespace kor {

// Outputs one channel may be duplicated to.
inline constexpr uint32_t MAX_CHANNEL_COPIES = 8;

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

class channel_set {
public:
    // Destinations allocated together.
    static constexpr uint32_t CHUNK = 1024;
    static constexpr uint32_t MAX_COPIES = MAX_CHANNEL_COPIES;

    struct output {
        details::socket_address address{};  // IPv4 or IPv6
        std::string name;                   // "a.b.c.d:port" or "[v6]:port"
        counter messages;                   // poller thread
        counter bytes;
        counter send_errors;
        // Main thread (the fault stage, --fault): what its rules did to this output's
        // messages, and the delay its datagrams go out with, set before the first buffer
        // for the output is queued (the queue's hand-off publishes it).
        counter fault_dropped;
        counter fault_duplicated;
        counter fault_reordered;
        counter fault_delayed;
        int64_t delay_ns = 0;
    };
    struct channel {
        std::array<uint32_t, MAX_COPIES> outputs{};
        uint32_t count = 0;
    };

    // Room for `capacity` channels and as many outputs.
    explicit channel_set(uint32_t capacity) : channels_(capacity), outputs_(capacity) {}
    virtual ~channel_set() = default;
    channel_set(const channel_set&) = delete;
    channel_set& operator=(const channel_set&) = delete;

    // Any thread, for a channel whose buffer it received through the queue.
    const channel& get(uint32_t index) const { return channels_[index]; }
    // Any thread, for an output of such a channel or below output_count().
    output& out(uint32_t index) { return outputs_[index]; }
    const output& out(uint32_t index) const { return outputs_[index]; }
    // Any thread: the outputs added so far.
    uint32_t output_count() const { return output_count_.load(std::memory_order_acquire); }

protected:
    // The adding side (main thread): a channel or output slot, allocated on first use, and
    // the count of outputs made complete.
    channel& make_channel(uint32_t index) { return channels_.make(index); }
    output& make_output(uint32_t index) { return outputs_.make(index); }
    uint32_t outputs_made() const { return output_count_.load(std::memory_order_relaxed); }
    // release: pairs with output_count's acquire load; an output is complete before the
    // count includes it
    void publish_outputs(uint32_t count) { output_count_.store(count, std::memory_order_release); }

private:
    details::chunked_store<channel, CHUNK> channels_;
    details::chunked_store<output, CHUNK> outputs_;
    std::atomic<uint32_t> output_count_{0};
};

}  // namespace kor
