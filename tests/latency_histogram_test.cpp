// The lateness histogram: its buckets cover every value once and stay within 12.5 %, its
// percentiles and maximum, and reading it from another thread while values arrive.
#include "stats/latency_histogram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>

namespace kor {
namespace {

using hist = latency_histogram;

TEST(LatencyHistogram, BucketsCoverEveryValueOnceInOrder) {
    // The first bucket starts at 0, each one starts right after the one before, and the last
    // ends at the largest value: every value has exactly one bucket.
    EXPECT_EQ(hist::index_of(0), 0U);
    for (uint32_t i = 0; i + 1 < hist::BUCKETS; ++i) {
        SCOPED_TRACE("bucket " + std::to_string(i));
        const uint64_t edge = hist::upper_edge(i);
        ASSERT_EQ(hist::index_of(edge), i);
        ASSERT_EQ(hist::index_of(edge + 1), i + 1);
        ASSERT_LT(edge, hist::upper_edge(i + 1));
    }
    EXPECT_EQ(hist::upper_edge(hist::BUCKETS - 1), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(hist::index_of(std::numeric_limits<uint64_t>::max()), hist::BUCKETS - 1);
}

TEST(LatencyHistogram, BucketEdges) {
    const struct {
        uint64_t value;
        uint32_t index;
        uint64_t upper_edge;
    } cases[] = {
        {0, 0, 0},
        {1, 1, 1},
        {7, 7, 7},  // exact below 8
        {8, 8, 8},
        {15, 15, 15},  // and below 16
        {16, 16, 17},
        {17, 16, 17},
        {18, 17, 19},  // pairs from 16
        {31, 23, 31},
        {32, 24, 35},
        {1000, 63, 1023},  // 1000 lies in [960, 1023]
        {1ULL << 40, 304, (1ULL << 40) + (1ULL << 37) - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(hist::index_of(c.value), c.index);
        EXPECT_EQ(hist::upper_edge(c.index), c.upper_edge);
    }
    // From 8 on, a bucket is at most an eighth of its lowest value wide.
    for (uint32_t i = hist::SUB_BUCKETS; i < hist::BUCKETS; ++i) {
        const uint64_t low = hist::upper_edge(i - 1) + 1;
        const uint64_t width = hist::upper_edge(i) - low + 1;
        ASSERT_LE(width * 8, low) << "bucket " << i;
    }
}

TEST(LatencyHistogram, PercentilesAndMaximum) {
    auto h = std::make_unique<hist>();
    EXPECT_EQ(h->count(), 0U);
    EXPECT_EQ(h->percentile(0.5), 0U);
    EXPECT_EQ(h->max(), 0U);

    h->record(-5000);  // an early send counts as on time
    EXPECT_EQ(h->count(), 1U);
    EXPECT_EQ(h->max(), 0U);
    EXPECT_EQ(h->percentile(0.99), 0U);

    h = std::make_unique<hist>();
    for (int64_t v = 1; v <= 1000; ++v) {
        h->record(v * 1000);  // 1 us .. 1 ms
    }
    EXPECT_EQ(h->count(), 1000U);
    EXPECT_EQ(h->max(), 1000000U);
    // The upper edge of the bucket that holds the rank: never below it, at most 12.5 % above.
    const struct {
        double q;
        uint64_t exact;
    } cases[] = {{0.0, 1000}, {0.5, 501000}, {0.9, 901000}, {0.99, 991000}, {1.0, 1000000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.q);
        const uint64_t p = h->percentile(c.q);
        EXPECT_GE(p, c.exact);
        EXPECT_LE(p, c.exact + c.exact / 8);
        EXPECT_LE(p, h->max());  // the bucket of the maximum ends at the maximum
    }

    // One outlier moves the maximum and the top percentile, not the median.
    const uint64_t median = h->percentile(0.5);
    h->record(5 * 1000000000LL);
    EXPECT_EQ(h->max(), 5000000000U);
    EXPECT_EQ(h->percentile(1.0), 5000000000U);
    EXPECT_EQ(h->percentile(0.5), median);
}

// One thread records, another reads without a lock: the readings only grow, and the last
// one is exact.
TEST(LatencyHistogram, ReadableFromAnotherThreadWhileRecording) {
    auto h = std::make_unique<hist>();
    constexpr int64_t N = 200000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int64_t i = 0; i < N; ++i) {
            h->record(i % 5000);
        }
        done.store(true);
    });
    uint64_t last_count = 0;
    uint64_t last_max = 0;
    while (!done.load()) {
        const uint64_t count = h->count();
        const uint64_t max = h->max();
        ASSERT_GE(count, last_count);
        ASSERT_GE(max, last_max);
        ASSERT_LE(h->percentile(0.99), hist::upper_edge(hist::index_of(4999)));
        last_count = count;
        last_max = max;
    }
    writer.join();
    EXPECT_EQ(h->count(), static_cast<uint64_t>(N));
    EXPECT_EQ(h->max(), 4999U);
    EXPECT_EQ(h->percentile(1.0), 4999U);
}

}  // namespace
}  // namespace kor
