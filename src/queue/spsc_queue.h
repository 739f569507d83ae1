// A bounded, lock-free ring between exactly one producer thread and one consumer thread.
// The producer calls enqueue only, the consumer try_dequeue only; neither blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "queue/data_buffer.h"

namespace kor {

struct default_trait {
    static void* malloc(size_t size) { return std::malloc(size); }
    static void free(void* pointer) { std::free(pointer); }
};

template <typename T, typename Traits = default_trait>
class spsc_queue {
public:
    using AtomicIndex = std::atomic<uint32_t>;

    // Holds `size` elements; one more slot stays empty so full and empty differ.
    // Throws std::bad_alloc when the slot array cannot be had, and when `size` + 1 slots
    // cannot be indexed in 32 bits (the byte count would also overflow for the largest
    // sizes, and a short array would then be written past its end).
    explicit spsc_queue(size_t size)
        : size_(slot_count(size)),
          records_(static_cast<T*>(Traits::malloc(sizeof(T) * size_))),
          readIndex_(0),
          writeIndex_(0) {
        if (records_ == nullptr) {
            throw std::bad_alloc();
        }
    }

    // Only valid while neither side uses the source; the system never moves a queue.
    spsc_queue(spsc_queue&& other) noexcept
        : size_(other.size_),
          records_(std::exchange(other.records_, nullptr)),
          readIndex_(other.readIndex_.load()),
          writeIndex_(other.writeIndex_.load()) {
        other.readIndex_ = 0;
        other.writeIndex_ = 0;
    }
    spsc_queue(const spsc_queue&) = delete;
    spsc_queue& operator=(const spsc_queue&) = delete;
    spsc_queue& operator=(spsc_queue&&) = delete;

    // No other thread may use the queue any more: release whatever is still queued.
    ~spsc_queue() {
        if (records_ == nullptr) {
            return;
        }
        if constexpr (!std::is_trivially_destructible_v<T>) {
            size_t read = readIndex_.load();
            const size_t end = writeIndex_.load();
            while (read != end) {
                records_[read].~T();
                if (++read == size_) {
                    read = 0;
                }
            }
        }
        Traits::free(records_);
    }

    // Producer only. Returns false when full; the argument is then left untouched, also
    // when it is an rvalue, so the caller can offer the same element again.
    template <typename... Args>
    bool enqueue(Args&&... recordArgs) {
        // relaxed: only this thread writes writeIndex_
        const uint32_t currentWrite = writeIndex_.load(std::memory_order_relaxed);
        uint32_t nextRecord = currentWrite + 1;
        if (nextRecord == size_) {
            nextRecord = 0;
        }
        // acquire: pairs with the consumer's release store of readIndex_, so the slot it
        // emptied is really free before we construct into it
        if (nextRecord == readIndex_.load(std::memory_order_acquire)) {
            return false;
        }
        new (&records_[currentWrite]) T(std::forward<Args>(recordArgs)...);
        // release: pairs with the consumer's acquire load of writeIndex_, publishing the
        // element and everything written before it
        writeIndex_.store(nextRecord, std::memory_order_release);
        return true;
    }

    // Consumer only. Moves the oldest element into record and returns true; returns false
    // when empty, leaving record as it was.
    bool try_dequeue(T& record) {
        // relaxed: only this thread writes readIndex_
        const uint32_t currentRead = readIndex_.load(std::memory_order_relaxed);
        // acquire: pairs with the producer's release store of writeIndex_
        if (currentRead == writeIndex_.load(std::memory_order_acquire)) {
            return false;
        }
        uint32_t nextRecord = currentRead + 1;
        if (nextRecord == size_) {
            nextRecord = 0;
        }
        record = std::move(records_[currentRead]);
        records_[currentRead].~T();
        // release: pairs with the producer's acquire load of readIndex_, handing the slot back
        readIndex_.store(nextRecord, std::memory_order_release);
        return true;
    }

    // Consumer only. Moves up to `max` of the oldest elements into out[0..n) and returns n;
    // one acquire load and one release store for all of them.
    size_t try_dequeue_bulk(T* out, size_t max) {
        // relaxed: only this thread writes readIndex_
        uint32_t read = readIndex_.load(std::memory_order_relaxed);
        // acquire: pairs with the producer's release store of writeIndex_
        const uint32_t end = writeIndex_.load(std::memory_order_acquire);
        size_t n = 0;
        while (n < max && read != end) {
            out[n++] = std::move(records_[read]);
            records_[read].~T();
            if (++read == size_) {
                read = 0;
            }
        }
        if (n > 0) {
            // release: pairs with the producer's acquire load of readIndex_, handing the slots
            // back
            readIndex_.store(read, std::memory_order_release);
        }
        return n;
    }

    // Consumer only. The oldest element, or null when empty.
    T* frontPtr() {
        const uint32_t currentRead = readIndex_.load(std::memory_order_relaxed);
        // acquire: pairs with the producer's release store of writeIndex_
        if (currentRead == writeIndex_.load(std::memory_order_acquire)) {
            return nullptr;
        }
        return &records_[currentRead];
    }

    // Consumer only, and only after frontPtr returned non-null: drops the oldest element.
    void popFront() {
        const uint32_t currentRead = readIndex_.load(std::memory_order_relaxed);
        uint32_t nextRecord = currentRead + 1;
        if (nextRecord == size_) {
            nextRecord = 0;
        }
        records_[currentRead].~T();
        // release: pairs with the producer's acquire load of readIndex_
        readIndex_.store(nextRecord, std::memory_order_release);
    }

    // Exact only on the consumer (isEmpty) or producer (isFull) side; a hint elsewhere.
    bool isEmpty() const {
        return readIndex_.load(std::memory_order_acquire) ==
               writeIndex_.load(std::memory_order_acquire);
    }
    bool isFull() const {
        uint32_t nextRecord = writeIndex_.load(std::memory_order_acquire) + 1;
        if (nextRecord == size_) {
            nextRecord = 0;
        }
        return nextRecord == readIndex_.load(std::memory_order_acquire);
    }
    // The number of queued elements; may be stale while the other side runs.
    size_t sizeGuess() const {
        const int64_t ret = static_cast<int64_t>(writeIndex_.load(std::memory_order_acquire)) -
                            static_cast<int64_t>(readIndex_.load(std::memory_order_acquire));
        return static_cast<size_t>(ret < 0 ? ret + static_cast<int64_t>(size_) : ret);
    }

private:
    static uint64_t slot_count(size_t size) {
        if (size >= std::numeric_limits<uint32_t>::max()) {
            throw std::bad_array_new_length();
        }
        return static_cast<uint64_t>(size) + 1;
    }

    const uint64_t size_;
    T* records_;
    AtomicIndex readIndex_;
    AtomicIndex writeIndex_;
};

using queue_ptr = std::shared_ptr<spsc_queue<data_t>>;

}  // namespace kor
