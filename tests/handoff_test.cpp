// The hand-off between the producer and the consumer on its own, without an engine: the queue
// (order, capacity, no copies), the producer's sleep on a full queue until the consumer has
// made room, every producer wait ending at a stop, the consumer's sleep on an empty queue and
// the wake-up each buffer after it must give, and the producer's one thread.
#include "queue/handoff.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/stop_token.h"
#include "base/thread_affinity.h"
#include "support/cpu_use.h"
#include "support/engine_feed.h"
#include "support/task_thread.h"
#include "support/wait.h"

namespace kor {
namespace {

using namespace std::chrono_literals;

// Queues buffers until the queue is full; the buffers queued, in order.
std::vector<data_t> fill(handoff& h) {
    std::vector<data_t> queued;
    for (;;) {
        data_t b = test::filled(10);
        if (!h.try_push(b)) {
            return queued;
        }
        queued.push_back(std::move(b));
    }
}

// What a call on another thread returned, once it has.
template <typename T>
bool returned_within(std::future<T>& f, std::chrono::milliseconds timeout) {
    return f.wait_for(test::scaled(timeout)) == std::future_status::ready;
}

TEST(Handoff, KeepsOrderHoldsExactly1024AndNeverCopiesBytes) {
    handoff h;  // no consumer: nothing takes buffers out
    std::vector<data_t> sent;
    for (size_t i = 0; i < handoff::QUEUE_SIZE; ++i) {
        data_t b = test::filled(1 + i % 100);
        sent.push_back(b);
        ASSERT_TRUE(h.try_push(std::move(b))) << i;
        EXPECT_EQ(b, nullptr);  // moved in
    }
    data_t extra = test::filled(5);
    EXPECT_FALSE(h.try_push(std::move(extra)));
    ASSERT_NE(extra, nullptr);  // a refused move leaves the caller's pointer alone
    EXPECT_EQ(extra.use_count(), 1);
    EXPECT_FALSE(h.try_push(extra));

    data_t out;
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_TRUE(h.take(out)) << i;
        EXPECT_EQ(out.get(), sent[i].get());  // the same buffer, not a copy
    }
    EXPECT_TRUE(h.empty());
    const data_t before = out;
    EXPECT_FALSE(h.take(out));
    EXPECT_EQ(out, before);

    // An lvalue goes in as a second reference.
    ASSERT_TRUE(h.try_push(extra));
    EXPECT_EQ(extra.use_count(), 2);
    EXPECT_FALSE(h.empty());
    h.discard_all();
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(extra.use_count(), 1);
}

class HandoffThreads : public ::testing::Test {
protected:
    HandoffThreads() { handoff_.attach_stop(stop_); }
    void TearDown() override {
        // A stop first, so that a producer a failed test left waiting comes back.
        stop_.request_stop();
    }

    stop_token stop_;
    handoff handoff_;
    test::task_thread producer_;  // declared last: joined before the hand-off goes
};

// A full queue puts the producer to sleep (not to spin) until the consumer has made room;
// then it goes on where it was.
TEST_F(HandoffThreads, OfferSleepsWhileTheQueueIsFull) {
    std::vector<data_t> offered = producer_.call([this] { return fill(handoff_); });
    ASSERT_EQ(offered.size(), handoff::QUEUE_SIZE);
    const data_t last = test::filled(10);
    offered.push_back(last);
    std::atomic<bool> offering{false};
    auto result = producer_.run([this, &last, &offering] {
        const int64_t cpu_before = test::thread_cpu_ns();
        const auto began = std::chrono::steady_clock::now();
        offering.store(true);
        const bool taken = handoff_.offer(last);
        const auto blocked = std::chrono::steady_clock::now() - began;
        const auto cpu = std::chrono::nanoseconds(test::thread_cpu_ns() - cpu_before);
        return std::make_tuple(taken, blocked, cpu);
    });
    ASSERT_TRUE(test::wait_until([&] { return offering.load(); }));
    EXPECT_FALSE(returned_within(result, 400ms)) << "offered into a full queue";
    // The consumer empties the queue, in order; the producer wakes once half of it is free.
    std::vector<data_t> taken;
    data_t out;
    ASSERT_TRUE(test::wait_until([&] {
        while (handoff_.take(out)) {
            taken.push_back(std::move(out));
        }
        return taken.size() == offered.size();
    }));
    ASSERT_TRUE(returned_within(result, 10s));
    const auto [ok, blocked, cpu] = result.get();
    EXPECT_TRUE(ok);
    EXPECT_GE(blocked, 400ms);
    EXPECT_LT(cpu * 4, blocked) << "the producer spun while it waited";
    for (size_t i = 0; i < offered.size(); ++i) {
        ASSERT_EQ(taken[i].get(), offered[i].get()) << i;
    }
}

// A stop ends every wait of the producer at once, also one that sleeps; a stop requested
// before a wait ends it before it begins.
TEST_F(HandoffThreads, StopEndsEveryProducerWait) {
    const struct {
        const char* name;
        bool busy_poll;
        std::function<bool(handoff&)> wait;
    } waits[] = {
        {"wait_ready", false, [](handoff& h) { return h.wait_ready(); }},
        {"offer into a full queue", false, [](handoff& h) { return h.offer(test::filled(10)); }},
        {"drain_and_finish", false, [](handoff& h) { return h.drain_and_finish(); }},
        {"offer into a full queue, busy polling", true,
         [](handoff& h) { return h.offer(test::filled(10)); }},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.name);
        stop_token stop;
        handoff h;  // no consumer: it never becomes ready, takes nothing, drains nothing
        h.attach_stop(stop);
        h.set_busy_poll(w.busy_poll);
        test::task_thread producer;
        producer.call([&h] { return fill(h); });
        auto result = producer.run([&] { return w.wait(h); });
        EXPECT_FALSE(returned_within(result, 200ms));
        stop.request_stop();
        ASSERT_TRUE(returned_within(result, 5s));
        EXPECT_FALSE(result.get());
        // Already stopped: no wait at all.
        auto again = producer.run([&] { return w.wait(h); });
        ASSERT_TRUE(returned_within(again, 5s));
        EXPECT_FALSE(again.get());
    }
}

// Once stopped, an offer takes nothing, also when the queue has room: a source that reads
// slower than the network sends stops at the next message.
TEST_F(HandoffThreads, OfferTakesNothingOnceStopped) {
    ASSERT_TRUE(producer_.call([this] { return handoff_.offer(test::filled(10)); }));
    data_t out;
    ASSERT_TRUE(handoff_.take(out));
    stop_.request_stop();
    data_t b = test::filled(10);
    EXPECT_FALSE(producer_.call([&] { return handoff_.offer(b); }));
    EXPECT_FALSE(producer_.call([&] { return handoff_.offer(std::move(b)); }));
    EXPECT_NE(b, nullptr);  // left as it was
    EXPECT_EQ(b.use_count(), 1);
    EXPECT_FALSE(handoff_.take(out));  // nothing queued
}

// The consumer sleeps on consumer_fd whenever the queue runs empty; every single buffer
// offered afterwards must wake it. A lost wake-up leaves a buffer behind for good.
TEST_F(HandoffThreads, EachBufferAfterAnIdleSpellWakesTheConsumer) {
    std::atomic<size_t> taken{0};
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        data_t out;
        while (!done.load()) {
            pollfd fd{handoff_.consumer_fd(), POLLIN, 0};
            if (poll(&fd, 1, 50) != 1) {
                continue;
            }
            handoff_.clear_consumer_wake();
            do {
                while (handoff_.take(out)) {
                    taken.fetch_add(1);
                }
            } while (handoff_.go_idle());
        }
    });
    // Spins between looks: 3000 of wait_until's 2 ms sleeps would add up to seconds.
    auto taken_within_10s = [&](size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
        while (taken.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    };
    const data_t b = test::filled(64);
    for (size_t i = 1; i <= 3000; ++i) {
        EXPECT_TRUE(handoff_.offer(b));
        if (!taken_within_10s(i)) {
            ADD_FAILURE() << "buffer " << i << " stuck";
            break;
        }
    }
    done.store(true);
    consumer.join();
}

// The producer's waits for the consumer: ready, and the drain, each ended by the consumer.
TEST_F(HandoffThreads, WaitsEndWhenTheConsumerSaysSo) {
    auto ready = producer_.run([this] { return handoff_.wait_ready(); });
    EXPECT_FALSE(returned_within(ready, 200ms));
    EXPECT_FALSE(handoff_.is_ready());
    handoff_.mark_ready();
    ASSERT_TRUE(returned_within(ready, 10s));
    EXPECT_TRUE(ready.get());
    EXPECT_TRUE(handoff_.is_ready());

    EXPECT_FALSE(handoff_.drain_pending());
    auto drained = producer_.run([this] { return handoff_.drain_and_finish(); });
    // The request makes consumer_fd readable, so a sleeping consumer sees it.
    ASSERT_TRUE(test::wait_until([&] { return handoff_.drain_pending(); }));
    pollfd fd{handoff_.consumer_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&fd, 1, 0), 1);
    EXPECT_FALSE(returned_within(drained, 200ms));
    handoff_.finish_drain();
    ASSERT_TRUE(returned_within(drained, 10s));
    EXPECT_TRUE(drained.get());
    EXPECT_FALSE(handoff_.drain_pending());
}

// The end of the input wakes a sleeping consumer, so it can tell when everything is out;
// the producer's wait for that ends when the consumer says so, or at the stop.
TEST_F(HandoffThreads, EndOfInputWakesTheConsumerAndTheWaitForAllSentEndsWhenItSaysSo) {
    EXPECT_FALSE(handoff_.input_ended());
    pollfd fd{handoff_.consumer_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&fd, 1, 0), 0);
    auto ended = producer_.run([this] {
        handoff_.end_input();
        return true;
    });
    ASSERT_TRUE(returned_within(ended, 10s));
    EXPECT_TRUE(handoff_.input_ended());
    EXPECT_EQ(poll(&fd, 1, 0), 1);

    auto all_sent = producer_.run([this] { return handoff_.wait_all_sent(); });
    EXPECT_FALSE(returned_within(all_sent, 200ms));
    handoff_.mark_all_sent();
    ASSERT_TRUE(returned_within(all_sent, 10s));
    EXPECT_TRUE(all_sent.get());

    // A second hand-off whose consumer never says it: the stop ends the wait, false.
    handoff other;
    stop_token stop;
    other.attach_stop(stop);
    test::task_thread producer;
    auto waiting = producer.run([&] { return other.wait_all_sent(); });
    EXPECT_FALSE(returned_within(waiting, 200ms));
    stop.request_stop();
    ASSERT_TRUE(returned_within(waiting, 10s));
    EXPECT_FALSE(waiting.get());
}

// The producer's end belongs to one thread; a call from another ends the process where thread
// checks are compiled in (the sanitizer flavours, builds without NDEBUG).
TEST(HandoffDeathTest, AProducerCallFromASecondThreadIsFatal) {
    if (!thread_affinity::checking) {
        GTEST_SKIP() << "thread checks are not compiled into this build";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            handoff h;
            h.try_push(test::filled(1));
            std::thread other([&h] { h.try_push(test::filled(1)); });
            other.join();
        },
        "^Assertion failed: .*called on a thread other than the one it belongs to");
}

}  // namespace
}  // namespace kor
