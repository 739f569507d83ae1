/*
 * Exercises a bounded queue between one producer and one consumer, first from a single thread and
 * then from two. Buffers are shared pointers, so use counts show who owns an element at a given
 * step; tracked objects count constructions and destructions; counting_trait takes the allocator's
 * place to record or fail the request for the slot array. Those counters are static and outlive a
 * queue, so the fixture clears them before a test starts. In the threaded tests both sides spin
 * against a common deadline, and results are checked after both threads have been joined.
 */
#include "queue/spsc_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "queue/data_buffer.h"

#if defined(__SANITIZE_THREAD__)
// GCC announces ThreadSanitizer with a macro, while Clang answers through __has_feature. That call
// sits in a nested #if because a compiler without it could not parse the expression.
#define REPLAY_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define REPLAY_TEST_TSAN 1
#endif
#endif

namespace {

using kor::data_t;
using buffer_queue = kor::spsc_queue<data_t>;

// Two threads pass this many elements; ThreadSanitizer runs each access many times slower.
#ifdef REPLAY_TEST_TSAN
constexpr uint64_t THREADED_COUNT = 1'000'000;
#else
constexpr uint64_t THREADED_COUNT = 10'000'000;
#endif

// A buffer whose first eight bytes are n.
data_t numbered(uint64_t n) {
    return kor::make_compact_buffer(reinterpret_cast<const char*>(&n), sizeof(n));
}

uint64_t number_of(const data_t& b) {
    uint64_t n = 0;
    EXPECT_EQ(b->length, sizeof(n));
    memcpy(&n, b->buf, sizeof(n));
    return n;
}

// Counts its constructions and destructions per thread, so two busy threads do not fight
// over one counter; each thread adds its counts to the totals when it is done.
struct tracked {
    struct counts {
        int64_t constructed = 0;
        int64_t destroyed = 0;
    };
    // Plain integers are enough here since one thread writes them, but they end with their thread:
    // a worker that skips publish() takes its counts with it.
    static thread_local counts mine;
    static std::atomic<int64_t> others_constructed;
    static std::atomic<int64_t> others_destroyed;

    explicit tracked(uint64_t v) : value(v) { ++mine.constructed; }
    tracked(const tracked& other) : value(other.value) { ++mine.constructed; }
    // A moved-from object still gets destroyed, so a move counts as one more construction;
    // assignment creates no object and counts nothing. The source keeps its value.
    tracked(tracked&& other) noexcept : value(other.value) { ++mine.constructed; }
    tracked& operator=(const tracked&) = default;
    tracked& operator=(tracked&&) noexcept = default;
    ~tracked() { ++mine.destroyed; }

    // Called at the end of a worker thread.
    static void publish() {
        others_constructed += mine.constructed;
        others_destroyed += mine.destroyed;
        mine = {};
    }
    // An element may be constructed by the producer and destroyed by the consumer, so one thread's
    // difference can be negative and the sum over threads is what counts. It is exact once the
    // workers have published and been joined: 5 built here, 3 built and 7 destroyed elsewhere
    // leaves 1.
    static int64_t live() {
        return mine.constructed + others_constructed - mine.destroyed - others_destroyed;
    }
    static void reset() {
        mine = {};
        others_constructed = 0;
        others_destroyed = 0;
    }

    uint64_t value;
};
thread_local tracked::counts tracked::mine;
std::atomic<int64_t> tracked::others_constructed{0};
std::atomic<int64_t> tracked::others_destroyed{0};

// Records what the queue asks of its allocation trait.
struct counting_trait {
    static inline int mallocs = 0;
    static inline int frees = 0;
    static inline size_t last_size = 0;
    static inline void* last_block = nullptr;
    static inline bool fail = false;

    static void* malloc(size_t size) {
        ++mallocs;
        last_size = size;
        last_block = fail ? nullptr : std::malloc(size);
        return last_block;
    }
    static void free(void* pointer) {
        ++frees;
        // Compares with the latest block alone, so a test may have one queue with this trait alive
        // at a time.
        EXPECT_EQ(pointer, last_block);
        std::free(pointer);
    }
    static void reset() {
        mallocs = 0;
        frees = 0;
        last_size = 0;
        last_block = nullptr;
        fail = false;
    }
};

class SpscQueue : public ::testing::Test {
protected:
    void SetUp() override {
        tracked::reset();
        counting_trait::reset();
    }
};

TEST_F(SpscQueue, AcceptsExactlyItsCapacity) {
    // Capacity 0 must be empty and full at once: the loops do nothing and the first enqueue is
    // already refused.
    for (const size_t capacity : {0UL, 1UL, 2UL, 7UL, 1024UL}) {
        SCOPED_TRACE(capacity);
        buffer_queue q(capacity);
        EXPECT_TRUE(q.isEmpty());
        for (size_t i = 0; i < capacity; ++i) {
            ASSERT_TRUE(q.enqueue(numbered(i))) << "enqueue " << i;
        }
        EXPECT_EQ(q.sizeGuess(), capacity);
        EXPECT_TRUE(q.isFull());
        data_t extra = numbered(capacity);
        EXPECT_FALSE(q.enqueue(extra));
        EXPECT_FALSE(q.enqueue(std::move(extra)));

        data_t out;
        for (size_t i = 0; i < capacity; ++i) {
            ASSERT_TRUE(q.try_dequeue(out));
            EXPECT_EQ(number_of(out), i);
        }
        EXPECT_FALSE(q.try_dequeue(out));
        EXPECT_TRUE(q.isEmpty());
    }
}

TEST_F(SpscQueue, AfterFillAndOneDequeueTakesExactlyOneMoreIntoTheWrappedSlot) {
    // Capacity 3 is four slots; the fifth element lands in slot 0 again.
    buffer_queue q(3);
    ASSERT_TRUE(q.enqueue(numbered(1)));
    // Keeps the address of the first slot, so the check before element 5 can show that the slot is
    // really used again.
    const data_t* slot0 = q.frontPtr();
    ASSERT_NE(slot0, nullptr);
    ASSERT_TRUE(q.enqueue(numbered(2)));
    ASSERT_TRUE(q.enqueue(numbered(3)));
    ASSERT_FALSE(q.enqueue(numbered(99)));

    data_t out;
    ASSERT_TRUE(q.try_dequeue(out));
    EXPECT_EQ(number_of(out), 1U);
    // Elements 1 to 3 took slots 0 to 2 and slot 3 was the gap that tells full from empty. Taking
    // 1 frees slot 0, which becomes the new gap while 4 goes into slot 3.
    EXPECT_TRUE(q.enqueue(numbered(4)));  // slot 3
    EXPECT_FALSE(q.enqueue(numbered(99)));

    ASSERT_TRUE(q.try_dequeue(out));
    EXPECT_EQ(number_of(out), 2U);
    EXPECT_TRUE(q.enqueue(numbered(5)));  // wraps to slot 0
    EXPECT_FALSE(q.enqueue(numbered(99)));

    for (const uint64_t expected : {3U, 4U, 5U}) {
        if (expected == 5U) {
            EXPECT_EQ(q.frontPtr(), slot0);
        }
        ASSERT_TRUE(q.try_dequeue(out));
        EXPECT_EQ(number_of(out), expected);
    }
    EXPECT_FALSE(q.try_dequeue(out));
}

TEST_F(SpscQueue, RefusedMovingEnqueueLeavesTheArgument) {
    buffer_queue q(1);
    ASSERT_TRUE(q.enqueue(numbered(1)));

    data_t b = numbered(2);
    // A second owner makes a change of ownership visible: b and other_holder give a count of 2,
    // which must not move when the enqueue is refused.
    const data_t other_holder = b;
    const auto* raw = b.get();
    EXPECT_FALSE(q.enqueue(std::move(b)));
    ASSERT_NE(b, nullptr);  // NOLINT(bugprone-use-after-move): a refused move takes nothing
    EXPECT_EQ(b.get(), raw);
    EXPECT_EQ(b.use_count(), 2);

    // The same buffer goes in once there is room.
    data_t out;
    ASSERT_TRUE(q.try_dequeue(out));
    EXPECT_TRUE(q.enqueue(std::move(b)));
    EXPECT_EQ(other_holder.use_count(), 2);
    ASSERT_TRUE(q.try_dequeue(out));
    EXPECT_EQ(out.get(), raw);
}

TEST_F(SpscQueue, EmptyDequeueLeavesTheOutputAsItWas) {
    buffer_queue q(4);
    data_t out = numbered(7);
    const data_t keep = out;
    EXPECT_FALSE(q.try_dequeue(out));
    EXPECT_EQ(out, keep);
    EXPECT_EQ(keep.use_count(), 2);

    // Also once the queue has been used and emptied again.
    ASSERT_TRUE(q.enqueue(numbered(1)));
    data_t first;
    ASSERT_TRUE(q.try_dequeue(first));
    EXPECT_FALSE(q.try_dequeue(out));
    EXPECT_EQ(out, keep);

    data_t null_out;
    EXPECT_FALSE(q.try_dequeue(null_out));
    EXPECT_EQ(null_out, nullptr);
}

TEST_F(SpscQueue, DequeueReleasesWhatTheOutputHeld) {
    buffer_queue q(2);
    data_t out = numbered(1);
    const std::weak_ptr<kor::dataBuffer> old = out;
    ASSERT_TRUE(q.enqueue(numbered(2)));
    ASSERT_TRUE(q.try_dequeue(out));
    EXPECT_TRUE(old.expired());
    EXPECT_EQ(number_of(out), 2U);
    EXPECT_EQ(out.use_count(), 1);  // the slot kept no reference
}

TEST_F(SpscQueue, KeepsOrderAcrossManyWrapArounds) {
    buffer_queue q(5);
    uint64_t next_in = 0;
    uint64_t next_out = 0;
    data_t out;
    for (int round = 0; round < 5000; ++round) {
        // Pushes cycle through 1 to 7 and pops through 1 to 5, so the loop meets a full queue as
        // well as an empty one. In round 5, six pushes meet five free places: the sixth is
        // refused, next_in stays put, and the same number is offered in the next round.
        const int pushes = round % 7 + 1;
        for (int i = 0; i < pushes && q.enqueue(numbered(next_in)); ++i) {
            ++next_in;
        }
        const int pops = round % 5 + 1;
        for (int i = 0; i < pops && q.try_dequeue(out); ++i) {
            ASSERT_EQ(number_of(out), next_out);
            ++next_out;
        }
    }
    while (q.try_dequeue(out)) {
        ASSERT_EQ(number_of(out), next_out);
        ++next_out;
    }
    EXPECT_EQ(next_out, next_in);
    // More than 5000 elements through six slots means over 800 wraps; without this check a queue
    // that accepted nothing would pass.
    EXPECT_GT(next_in, 5000U);
}

TEST_F(SpscQueue, SameBufferEnqueuedTwiceByCopyIsTwoReferences) {
    buffer_queue q(4);
    const data_t b = numbered(5);
    ASSERT_TRUE(q.enqueue(b));
    ASSERT_TRUE(q.enqueue(b));
    EXPECT_EQ(b.use_count(), 3);

    data_t first;
    data_t second;
    ASSERT_TRUE(q.try_dequeue(first));
    ASSERT_TRUE(q.try_dequeue(second));
    EXPECT_EQ(first.get(), b.get());
    EXPECT_EQ(second.get(), b.get());
    EXPECT_EQ(b.use_count(), 3);
    first.reset();
    second.reset();
    EXPECT_EQ(b.use_count(), 1);
}

TEST_F(SpscQueue, DestructionDropsExactlyTheQueuedReferences) {
    const data_t shared = numbered(1);
    std::vector<std::weak_ptr<kor::dataBuffer>> only_queued;
    {
        buffer_queue q(4);
        // Move the indexes on first so the remaining elements straddle the wrap.
        data_t out;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(q.enqueue(numbered(100)));
            ASSERT_TRUE(q.try_dequeue(out));
        }
        out.reset();
        ASSERT_TRUE(q.enqueue(shared));
        data_t alone = numbered(2);
        only_queued.emplace_back(alone);
        ASSERT_TRUE(q.enqueue(std::move(alone)));
        ASSERT_TRUE(q.enqueue(shared));
        EXPECT_EQ(shared.use_count(), 3);
        EXPECT_FALSE(only_queued[0].expired());
    }
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_TRUE(only_queued[0].expired());
    EXPECT_EQ(number_of(shared), 1U);
}

TEST_F(SpscQueue, DestructionDestroysEachRemainingElementOnce) {
    // Capacity 6 is seven slots and the first loop moves the indexes to slot 4. Five elements then
    // fill slots 4, 5, 6, 0 and 1, one element stays before the wrap, and 0 leaves the destructor
    // nothing to destroy.
    for (const int remaining : {0, 1, 5, 6}) {
        SCOPED_TRACE(remaining);
        tracked::reset();
        {
            kor::spsc_queue<tracked> q(6);
            for (int i = 0; i < 4; ++i) {  // advance past the start, so the rest wraps
                ASSERT_TRUE(q.enqueue(tracked(0)));
                tracked out(0);
                ASSERT_TRUE(q.try_dequeue(out));
            }
            for (int i = 0; i < remaining; ++i) {
                ASSERT_TRUE(q.enqueue(static_cast<uint64_t>(i)));  // constructed in place
            }
            EXPECT_EQ(tracked::live(), remaining);
        }
        EXPECT_EQ(tracked::live(), 0);
    }
}

TEST_F(SpscQueue, SlotArrayComesFromTheTraitOnceAndGoesBack) {
    {
        kor::spsc_queue<data_t, counting_trait> q(1024);
        EXPECT_EQ(counting_trait::mallocs, 1);
        // One slot more than the capacity, because a slot stays empty to tell a full queue from an
        // empty one.
        EXPECT_EQ(counting_trait::last_size, 1025 * sizeof(data_t));
        ASSERT_TRUE(q.enqueue(numbered(1)));
    }
    EXPECT_EQ(counting_trait::mallocs, 1);
    EXPECT_EQ(counting_trait::frees, 1);
}

TEST_F(SpscQueue, FailedAllocationThrowsBadAlloc) {
    counting_trait::fail = true;
    EXPECT_THROW((kor::spsc_queue<data_t, counting_trait>(16)), std::bad_alloc);
    // No destructor runs for an object whose constructor threw, and there is no block to give
    // back.
    EXPECT_EQ(counting_trait::frees, 0);
}

TEST_F(SpscQueue, RefusesCapacitiesItsIndexesCannotReach) {
    // size + 1 slots must be countable in 32 bits; the largest sizes would also wrap the
    // byte count to a tiny array.
    for (const size_t capacity :
         {std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() / sizeof(data_t),
          size_t{std::numeric_limits<uint32_t>::max()}}) {
        SCOPED_TRACE(capacity);
        counting_trait::reset();
        // The first capacity wraps to 0 when one slot is added, the second overflows size_t once
        // multiplied by the element size, and the third needs 2^32 slots, one more than the
        // largest 32-bit number.
        EXPECT_THROW((kor::spsc_queue<data_t, counting_trait>(capacity)), std::bad_alloc);
        EXPECT_EQ(counting_trait::mallocs, 0);
    }
}

TEST_F(SpscQueue, MoveConstructionTakesTheElements) {
    buffer_queue source(4);
    ASSERT_TRUE(source.enqueue(numbered(1)));
    ASSERT_TRUE(source.enqueue(numbered(2)));
    // Both queues are destroyed at the end, target first, so a slot array still owned by both
    // would be freed twice.
    buffer_queue target(std::move(source));
    data_t out;
    ASSERT_TRUE(target.try_dequeue(out));
    EXPECT_EQ(number_of(out), 1U);
    ASSERT_TRUE(target.try_dequeue(out));
    EXPECT_EQ(number_of(out), 2U);
    EXPECT_FALSE(target.try_dequeue(out));
}

TEST_F(SpscQueue, FrontPtrAndPopFront) {
    buffer_queue q(2);
    EXPECT_EQ(q.frontPtr(), nullptr);
    const data_t b = numbered(9);
    ASSERT_TRUE(q.enqueue(b));
    ASSERT_NE(q.frontPtr(), nullptr);
    EXPECT_EQ(q.frontPtr()->get(), b.get());
    q.popFront();
    // popFront() must destroy the element as well as step past it, or the slot would still hold a
    // reference.
    EXPECT_EQ(b.use_count(), 1);
    EXPECT_EQ(q.frontPtr(), nullptr);
    EXPECT_TRUE(q.isEmpty());
    EXPECT_EQ(q.sizeGuess(), 0U);
}

// Spins until op() succeeds; false if the deadline passes first, so a lost element fails the
// test instead of hanging it. Yields now and then so the other side gets a core even when
// the machine has fewer free cores than the test has threads.
template <typename Op>
bool spin_until(Op op, std::chrono::steady_clock::time_point deadline) {
    // Counting from 1 keeps the first try free of a yield or clock read. 4096 is a multiple of 64,
    // so a clock read follows a yield; reading the clock that seldom keeps the loop fast, at the
    // price of passing the deadline by up to 4096 tries.
    for (uint64_t tries = 1;; ++tries) {
        if (op()) {
            return true;
        }
        if (tries % 64 == 0) {
            std::this_thread::yield();
        }
        if (tries % 4096 == 0 && std::chrono::steady_clock::now() > deadline) {
            return false;
        }
    }
}

TEST_F(SpscQueue, TwoThreadsPassEveryElementInOrder) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto q = std::make_unique<kor::spsc_queue<tracked>>(1024);
    std::atomic<bool> producer_ok{true};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> out_of_order{0};

    std::thread producer([&] {
        for (uint64_t i = 0; i < THREADED_COUNT; ++i) {
            // Built outside the retry loop: a refused move leaves t intact, so the same object is
            // offered until it fits.
            tracked t(i);
            if (!spin_until([&] { return q->enqueue(std::move(t)); }, deadline)) {
                producer_ok = false;
                break;
            }
        }
        // Comes after the loop, when the last t has been destroyed and counted.
        tracked::publish();
    });
    std::thread consumer([&] {
        {
            // The inner block ends the life of out before publish(), otherwise its destruction
            // would be missing from the totals.
            tracked out(0);
            uint64_t expected = 0;
            uint64_t wrong = 0;
            for (; expected < THREADED_COUNT; ++expected) {
                if (!spin_until([&] { return q->try_dequeue(out); }, deadline)) {
                    break;
                }
                wrong += out.value != expected ? 1 : 0;
            }
            // Local counters are stored once at the end, which keeps atomic writes out of the busy
            // loop. expected is also the number received.
            received = expected;
            out_of_order = wrong;
        }
        tracked::publish();
    });
    producer.join();
    consumer.join();

    EXPECT_TRUE(producer_ok);
    EXPECT_EQ(received, THREADED_COUNT);
    EXPECT_EQ(out_of_order, 0U);
    tracked out(0);
    EXPECT_FALSE(q->try_dequeue(out));
    q.reset();
    EXPECT_EQ(tracked::live(), 1);  // `out` alone: nothing lost in a slot, nothing leaked
}

TEST_F(SpscQueue, TwoThreadsPassBuffersByCopyAndByMove) {
    // Copy: a pool offered again and again, as preloaded messages are. Move: a fresh buffer
    // per message, as read from disk, freed on the consumer side.
    constexpr uint64_t count = THREADED_COUNT / 10;
    constexpr size_t pool_size = 64;
    for (const bool by_copy : {true, false}) {
        SCOPED_TRACE(by_copy ? "copy" : "move");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::vector<data_t> pool;
        for (size_t i = 0; i < pool_size; ++i) {
            pool.push_back(numbered(i));
        }
        auto q = std::make_shared<buffer_queue>(1024);
        std::atomic<uint64_t> received{0};
        std::atomic<uint64_t> wrong{0};

        std::thread producer([&] {
            for (uint64_t i = 0; i < count; ++i) {
                bool ok = false;
                if (by_copy) {
                    const data_t& b = pool[i % pool_size];
                    ok = spin_until([&] { return q->enqueue(b); }, deadline);
                } else {
                    data_t b = numbered(i);
                    ok = spin_until([&] { return q->enqueue(std::move(b)); }, deadline);
                }
                if (!ok) {
                    break;
                }
            }
        });
        std::thread consumer([&] {
            data_t out;
            uint64_t i = 0;
            uint64_t bad = 0;
            for (; i < count; ++i) {
                if (!spin_until([&] { return q->try_dequeue(out); }, deadline)) {
                    break;
                }
                const uint64_t expected = by_copy ? i % pool_size : i;
                uint64_t n = 0;
                memcpy(&n, out->buf, sizeof(n));
                bad += (n != expected || out->length != sizeof(n)) ? 1 : 0;
                // Equal contents are not enough for copies: the pointer must be that of the pool's
                // own buffer.
                if (by_copy && out.get() != pool[i % pool_size].get()) {
                    ++bad;
                }
            }
            received = i;
            wrong = bad;
        });
        producer.join();
        consumer.join();

        EXPECT_EQ(received, count);
        EXPECT_EQ(wrong, 0U);
        q.reset();
        for (const data_t& b : pool) {
            // The queue is gone and the consumer's out ended with its thread, so the pool is the
            // last owner; in the move run nothing shared these buffers.
            EXPECT_EQ(b.use_count(), 1);
        }
    }
}

}  // namespace
