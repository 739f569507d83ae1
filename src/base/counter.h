// Single-writer counters: one thread adds or sets, any thread reads at any time, so the
// summary, the status line and the benchmarks all see the same figures.
#pragma once

#include <atomic>
#include <cstdint>

namespace kor {

// A counter with a single writer: a relaxed load and store instead of a locked add, so
// counting costs the send path next to nothing.
class counter {
public:
    void add(uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    // Takes back `n` of what was added (what turned out not to have gone where it was
    // counted as going); never more than the count.
    void take_back(uint64_t n) {
        const uint64_t v = value_.load(std::memory_order_relaxed);
        value_.store(v - (n < v ? n : v), std::memory_order_relaxed);
    }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

// A single-writer value that is set rather than added to: where the input stands, a time.
class gauge {
public:
    void set(uint64_t v) { value_.store(v, std::memory_order_relaxed); }
    void add(uint64_t n = 1) {
        value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

}  // namespace kor
