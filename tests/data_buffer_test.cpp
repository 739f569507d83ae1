/*
 * Checks the two ways of making a shared byte buffer. Buffers from make_buffer must have the fixed
 * capacity, length 0 and zeroed bytes, while those from make_compact_buffer must hold a private
 * copy of exactly the bytes passed in. The last test follows ownership, since data_t counts its
 * holders and the buffer must go with the last of them.
 */
#include "queue/data_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The range is b->buf up to n bytes on, so n must not exceed the buffer's capacity; with n of 0
// the result is true.
bool all_zero(const kor::data_t& b, size_t n) {
    return std::all_of(b->buf, b->buf + n, [](char c) { return c == 0; });
}

TEST(DataBuffer, FreshBufferIsEmptyAndZeroed) {
    const kor::data_t b = kor::make_buffer();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length, 0U);
    EXPECT_EQ(b->capacity, kor::MAX_BUFFER_SIZE);
    EXPECT_EQ(kor::MAX_BUFFER_SIZE, 10240U);
    EXPECT_TRUE(all_zero(b, kor::MAX_BUFFER_SIZE));
    EXPECT_EQ(b.use_count(), 1);
}

TEST(DataBuffer, FreshBufferIsZeroedEvenWhereADirtyOneLived) {
    // Freed memory is often handed out again at once; the new buffer must not show it.
    for (int round = 0; round < 8; ++round) {
        {
            kor::data_t dirty = kor::make_buffer();
            // Fills every byte with a non-zero value, so a reused block that was not cleared would
            // fail the check after this scope frees it.
            memset(dirty->buf, 0xa5, kor::MAX_BUFFER_SIZE);
            dirty->length = kor::MAX_BUFFER_SIZE;
        }
        const kor::data_t b = kor::make_buffer();
        EXPECT_EQ(b->length, 0U);
        EXPECT_TRUE(all_zero(b, kor::MAX_BUFFER_SIZE));
    }
}

TEST(DataBuffer, FreshBuffersAreDistinctAndWholeCapacityIsWritable) {
    kor::data_t a = kor::make_buffer();
    kor::data_t b = kor::make_buffer();
    // Both buffers are filled before either is read, so overlapping storage would show up as 'b'
    // bytes in a.
    memset(a->buf, 'a', a->capacity);
    memset(b->buf, 'b', b->capacity);
    EXPECT_EQ(std::string(a->buf, a->capacity), std::string(kor::MAX_BUFFER_SIZE, 'a'));
    EXPECT_EQ(std::string(b->buf, b->capacity), std::string(kor::MAX_BUFFER_SIZE, 'b'));
}

TEST(DataBuffer, CompactBufferHoldsExactlyItsBytes) {
    // The explicit length 4 keeps the embedded NUL, which a plain C string would stop at. The last
    // two sizes are the fixed capacity itself, 10240, and one beyond it, so compact buffers are
    // not bound by MAX_BUFFER_SIZE.
    const std::vector<std::string> payloads = {"", "x", std::string("a\0b\xff", 4),
                                               std::string(10240, 'q'), std::string(20000, 'r')};
    for (const auto& p : payloads) {
        SCOPED_TRACE(p.size());
        const kor::data_t b = kor::make_compact_buffer(p.data(), p.size());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->length, p.size());
        EXPECT_EQ(b->capacity, p.size());
        EXPECT_EQ(std::string(b->buf, b->length), p);
        EXPECT_EQ(b.use_count(), 1);
    }
}

TEST(DataBuffer, CompactBufferCopiesItsSource) {
    std::string source = "market data";
    const kor::data_t b = kor::make_compact_buffer(source.data(), source.size());
    // Overwrites the source in place with the same length, so a buffer that merely pointed at it
    // would now read as '#' characters.
    source.assign(source.size(), '#');
    EXPECT_EQ(std::string(b->buf, b->length), "market data");
}

TEST(DataBuffer, LivesAsLongAsAnyHolder) {
    // A weak_ptr does not count as a holder, so it can observe the release without delaying it.
    std::weak_ptr<kor::dataBuffer> watch;
    kor::data_t second;
    {
        kor::data_t first = kor::make_compact_buffer("abc", 3);
        watch = first;
        second = first;
        EXPECT_EQ(first.use_count(), 2);
    }
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(std::string(second->buf, second->length), "abc");
    second.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
