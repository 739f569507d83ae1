// A log-scaled histogram of non-negative nanosecond values in constant memory. One thread
// records; any thread may read percentiles at any time without a lock (a reading taken while
// values arrive may lag by the values being recorded).
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace kor {

class latency_histogram {
public:
    // Eight buckets per power of two: a value is known to within 12.5 %.
    static constexpr uint32_t SUB_BITS = 3;
    static constexpr uint32_t SUB_BUCKETS = 1U << SUB_BITS;
    static constexpr uint32_t BUCKETS = (64 - SUB_BITS + 1) * SUB_BUCKETS;

    // Recording thread only. Negative values (early sends) count as 0.
    void record(int64_t value_ns) {
        const uint64_t v = value_ns < 0 ? 0 : static_cast<uint64_t>(value_ns);
        auto& bucket = buckets_[index_of(v)];
        // Single writer: a load and a store are enough, and cheaper than a locked add.
        bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (v > max_.load(std::memory_order_relaxed)) {
            max_.store(v, std::memory_order_relaxed);
        }
    }

    uint64_t count() const { return count_.load(std::memory_order_relaxed); }
    uint64_t max() const { return max_.load(std::memory_order_relaxed); }
    // The count of one bucket, for copies that are compared between two instants.
    uint64_t bucket(uint32_t index) const {
        return buckets_[index].load(std::memory_order_relaxed);
    }

    // The value below which the fraction `q` (0..1) of the recorded values lie, as the upper
    // edge of its bucket (never above max()); 0 when nothing was recorded.
    uint64_t percentile(double q) const {
        return percentile_over([this](uint32_t i) { return bucket(i); }, count(), max(), q);
    }

    // The same over any bucket counts: `count_of(i)` for bucket i, `total` of them, the
    // largest value `max`. Snapshots of the histogram use it too.
    template <typename CountOf>
    static uint64_t percentile_over(CountOf count_of, uint64_t total, uint64_t max, double q) {
        if (total == 0) {
            return 0;
        }
        auto rank = static_cast<uint64_t>(q * static_cast<double>(total));
        if (rank >= total) {
            rank = total - 1;
        }
        uint64_t seen = 0;
        for (uint32_t i = 0; i < BUCKETS; ++i) {
            seen += count_of(i);
            if (seen > rank) {
                const uint64_t edge = upper_edge(i);
                return edge < max ? edge : max;
            }
        }
        return max;
    }

    // Bucket arithmetic, public for the tests.
    static uint32_t index_of(uint64_t v) {
        if (v < SUB_BUCKETS) {
            return static_cast<uint32_t>(v);
        }
        const auto top = static_cast<uint32_t>(63 - std::countl_zero(v));  // >= SUB_BITS
        const auto sub = static_cast<uint32_t>(v >> (top - SUB_BITS)) & (SUB_BUCKETS - 1);
        return (top - SUB_BITS + 1) * SUB_BUCKETS + sub;
    }
    static uint64_t upper_edge(uint32_t index) {
        if (index < SUB_BUCKETS) {
            return index;
        }
        const uint32_t top = index / SUB_BUCKETS + SUB_BITS - 1;
        const uint64_t sub = index % SUB_BUCKETS;
        const uint64_t low = (uint64_t{1} << top) | (sub << (top - SUB_BITS));
        return low + (uint64_t{1} << (top - SUB_BITS)) - 1;
    }

private:
    std::array<std::atomic<uint64_t>, BUCKETS> buckets_{};
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> max_{0};
};

}  // namespace kor
