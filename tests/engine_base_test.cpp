// The send loop every engine shares, driven through a real poller by an engine whose output
// is a list and fed by one producer thread: the hand-off's waits as the engine answers them,
// the consumer that sleeps when idle and is woken by the next buffer, pacing to due times on
// the monotonic clock, busy polling, the drain at the end of a run, the end of a schedule,
// the poller thread's callbacks on that thread only, and the socket helpers. The hand-off on
// its own is tests/handoff_test.cpp, the due-time wait tests/due_wait_test.cpp.
#include "net/engine_base.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/debug_dump.h"
#include "base/stop_token.h"
#include "base/thread_affinity.h"
#include "pace/bit_rate_pacer.h"
#include "poll/epoll.h"
#include "stats/run_counters.h"
#include "support/cpu_use.h"
#include "support/engine_feed.h"
#include "support/stdout_capture.h"
#include "support/task_thread.h"
#include "support/wait.h"

namespace kor {
namespace {

using namespace std::chrono_literals;

// An engine whose "socket" is a list. The test opens and closes it, and makes the engine
// ready, from its own thread; the change reaches the poller thread through an eventfd, as a
// socket's writability would. Output is written (with its time) when flushed.
class list_engine final : public engine_base {
public:
    struct sent_record {
        const dataBuffer* buffer;
        int64_t at_ns;
    };

    explicit list_engine(std::weak_ptr<epoll_t> poller)
        : engine_base(poller), control_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (auto p = poller_.lock()) {
            control_handle_ = p->add_fd(control_fd_, this);
            p->set_pollin(control_handle_);
        }
    }
    ~list_engine() override {
        if (auto p = poller_.lock(); p && control_handle_ != nullptr) {
            p->rm_fd(control_handle_);
        }
        ::close(control_fd_);
    }

    // i_poll_events, poller thread: the test changed something.
    void in_event() override {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(control_fd_, &value, sizeof(value));
        ++control_events_;
        if (want_ready_.load() && !is_ready()) {
            mark_ready();
        }
        pump();
    }
    void out_event() override {}
    void error_event() override { in_event(); }
    int32_t set_local_address(std::string& /*addr*/) override { return 0; }

    // Test thread.
    void make_ready() {
        want_ready_.store(true);
        poke();
    }
    void set_open(bool open) {
        open_.store(open);
        poke();
    }
    void poke() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(control_fd_, &one, sizeof(one));
    }
    std::vector<sent_record> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    size_t sent_count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_.size();
    }
    // Poller thread's figures, read after it was stopped or through a wait.
    int drained_calls() const { return drained_calls_.load(); }
    uint64_t control_events() const { return control_events_.load(); }

protected:
    bool can_deliver() override { return open_.load() && staged_.size() < 16; }
    void deliver(const data_t& msg) override { staged_.push_back(msg); }
    void flush_output() override {
        if (!open_.load()) {
            return;
        }
        for (const data_t& msg : staged_) {
            account_sent(*msg);
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back({msg.get(), mono_ns()});
        }
        staged_.clear();
    }
    bool output_idle() const override { return staged_.empty(); }
    void on_drained() override { drained_calls_.fetch_add(1); }

private:
    fd_t control_fd_;
    handle_t control_handle_ = nullptr;
    std::atomic<bool> open_{true};
    std::atomic<bool> want_ready_{false};
    std::vector<data_t> staged_;  // poller thread
    mutable std::mutex mutex_;
    std::vector<sent_record> sent_;
    std::atomic<int> drained_calls_{0};
    std::atomic<uint64_t> control_events_{0};
};

// A pacer that remembers the due time it gave each message, for checking send times, and
// may end the schedule after a number of messages.
class recording_pacer final : public pacer {
public:
    explicit recording_pacer(pacer_ptr inner, size_t end_after = SIZE_MAX)
        : inner_(std::move(inner)), end_after_(end_after) {}

    int64_t due_ns(const pace_input& msg, int64_t now_ns) override {
        const int64_t due = dues_.size() >= end_after_ ? END_OF_RUN : inner_->due_ns(msg, now_ns);
        std::lock_guard<std::mutex> lock(mutex_);
        dues_.push_back(due);
        return due;
    }
    void sent(const pace_input& msg, int64_t sent_ns) override { inner_->sent(msg, sent_ns); }
    bool paced() const override { return inner_->paced(); }

    std::vector<int64_t> dues() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return dues_;
    }

private:
    pacer_ptr inner_;
    size_t end_after_;
    mutable std::mutex mutex_;
    std::vector<int64_t> dues_;
};

int64_t poller_ticks() { return test::thread_cpu_ticks("poller_thread"); }

// What a call on another thread returned, once it has.
template <typename T>
bool returned_within(std::future<T>& f, std::chrono::milliseconds timeout) {
    return f.wait_for(test::scaled(timeout)) == std::future_status::ready;
}

class EngineBase : public ::testing::Test {
protected:
    void SetUp() override {
        poller_ = std::make_shared<epoll_t>();
        ASSERT_EQ(poller_->start_poller("poller_thread"), 0);
        engine_ = std::make_unique<list_engine>(poller_);
        engine_->attach_stop(*stop_);
    }
    void TearDown() override {
        // A stop first, so that a producer a failed test left waiting comes back.
        stop_->request_stop();
        producer_.reset();
        poller_->stop_poller();  // no callback may run while the engine goes
        engine_.reset();
        poller_.reset();
    }

    // Runs f on the producer thread, after what was given to it before; its result arrives
    // in the future. Every producer call of an engine comes from that one thread.
    template <typename F>
    auto on_producer(F f) {
        return producer_->run(std::move(f));
    }

    bool wait_sent(size_t n, std::chrono::milliseconds timeout = 10s) {
        return test::wait_until([&] { return engine_->sent_count() >= n; }, timeout);
    }

    debug_dump dump_;  // for the engines that dump; outlives them
    std::shared_ptr<epoll_t> poller_;
    std::unique_ptr<stop_token> stop_ = std::make_unique<stop_token>();
    std::unique_ptr<list_engine> engine_;
    std::unique_ptr<test::task_thread> producer_ = std::make_unique<test::task_thread>();
};

TEST(EngineBaseSockets, Helpers) {
    list_engine engine{std::weak_ptr<epoll_t>()};
    // Close-on-exec from its creation, blocking unless asked otherwise.
    const int s = engine.create_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_GE(s, 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(s, F_GETFL, 0) & O_NONBLOCK, 0);
    EXPECT_EQ(engine.unblock_socket(s), 0);
    EXPECT_NE(fcntl(s, F_GETFL, 0) & O_NONBLOCK, 0);
    const int d = engine.create_socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
    ASSERT_GE(d, 0);
    EXPECT_NE(fcntl(d, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(d, F_GETFL, 0) & O_NONBLOCK, 0);
    close(d);
    // A descriptor made elsewhere without it.
    const int plain = dup(STDIN_FILENO);
    ASSERT_GE(plain, 0);
    ASSERT_EQ(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
    engine.make_socket_noninheritable(plain);
    EXPECT_NE(fcntl(plain, F_GETFD) & FD_CLOEXEC, 0);
    close(plain);
    EXPECT_EQ(engine.set_reuse_address(s, true), 0);
    int flag = 0;
    socklen_t len = sizeof(flag);
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &flag, &len), 0);
    EXPECT_EQ(flag, 1);
    close(s);

    errno = 0;
    EXPECT_EQ(engine.create_socket(-1, SOCK_STREAM, 0), -1);
    EXPECT_NE(errno, 0);
    EXPECT_EQ(engine.unblock_socket(-1), -1);
}

TEST(EngineBaseSockets, NonInheritableOnABadDescriptorIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    list_engine engine{std::weak_ptr<epoll_t>()};
    EXPECT_DEATH(engine.make_socket_noninheritable(-1),
                 "^Assertion failed: rc != -1 \\(.*engine_base\\.cpp:[0-9]+\\)");
}

// Everything offered goes out once, in order, counted; then the poller thread sleeps.
TEST_F(EngineBase, DeliversEveryBufferInOrderAndSleepsWhenIdle) {
    std::vector<data_t> offered;
    uint64_t bytes = 0;
    for (size_t i = 0; i < 5000; ++i) {
        data_t b = test::filled(1 + i % 997);
        bytes += b->length;
        offered.push_back(b);
        ASSERT_TRUE(engine_->offer(b)) << i;
    }
    ASSERT_TRUE(wait_sent(offered.size()));
    const std::vector<list_engine::sent_record> sent = engine_->sent();
    ASSERT_EQ(sent.size(), offered.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(sent[i].buffer, offered[i].get()) << i;
    }
    EXPECT_EQ(engine_->counters().messages.get(), offered.size());
    EXPECT_EQ(engine_->counters().bytes.get(), bytes);

    // Nothing to do: the poller thread is asleep in epoll_wait (a spinning one would take
    // the whole window).
    EXPECT_LT(test::cpu_share(poller_ticks, 500ms), 0.1);
}

// The consumer goes to sleep whenever the queue runs empty; every single buffer offered
// afterwards must wake it. A lost wake-up leaves a buffer behind for good.
TEST_F(EngineBase, EachBufferAfterAnIdleSpellWakesTheConsumer) {
    const data_t b = test::filled(64);
    for (size_t i = 1; i <= 3000; ++i) {
        ASSERT_TRUE(engine_->offer(b));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (engine_->counters().messages.get() < i) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "buffer " << i << " stuck";
            std::this_thread::yield();
        }
    }
}

TEST_F(EngineBase, WaitReadySleepsUntilTheEngineIsReady) {
    EXPECT_FALSE(engine_->is_ready());
    auto ready = on_producer([this] {
        const int64_t cpu_before = test::thread_cpu_ns();
        const bool result = engine_->wait_ready();
        return std::make_pair(result, std::chrono::nanoseconds(test::thread_cpu_ns() - cpu_before));
    });
    EXPECT_FALSE(returned_within(ready, 400ms));
    engine_->make_ready();
    ASSERT_TRUE(returned_within(ready, 10s));
    const auto [result, cpu] = ready.get();
    EXPECT_TRUE(result);
    EXPECT_LT(cpu, 100ms) << "the wait spun";
    EXPECT_TRUE(engine_->is_ready());
    EXPECT_TRUE(on_producer([this] { return engine_->wait_ready(); }).get());  // and stays so
}

// The drain at the end of a run returns once every buffer is out, and tells the engine once.
TEST_F(EngineBase, DrainAndFinishWaitsUntilEverythingIsOut) {
    // Nothing queued: done at once.
    auto empty = on_producer([this] { return engine_->drain_and_finish(); });
    ASSERT_TRUE(returned_within(empty, 10s));
    EXPECT_TRUE(empty.get());
    EXPECT_EQ(engine_->drained_calls(), 1);

    auto fresh = std::make_unique<list_engine>(poller_);
    list_engine& engine = *fresh;
    engine.set_open(false);
    auto drained = on_producer([&engine] {
        for (int i = 0; i < 100; ++i) {
            if (!engine.offer(test::filled(100))) {
                return false;
            }
        }
        return engine.drain_and_finish();
    });
    EXPECT_FALSE(returned_within(drained, 300ms));
    EXPECT_EQ(engine.drained_calls(), 0);
    engine.set_open(true);
    ASSERT_TRUE(returned_within(drained, 10s));
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(engine.sent_count(), 100U);
    EXPECT_EQ(engine.drained_calls(), 1);
    poller_->stop_poller();
    fresh.reset();
}

// Paced: no message leaves before the due time its pacer gave it, each is measured for
// lateness, and the poller thread sleeps through the gaps.
TEST_F(EngineBase, PacedMessagesLeaveAtTheirDueTimes) {
    for (const bool busy_poll : {false, true}) {
        SCOPED_TRACE(busy_poll ? "busy polling" : "sleeping");
        auto engine = std::make_unique<list_engine>(poller_);
        run_counters counters;
        // 1,000 bytes a second: 20 messages of 10 bytes are 10 ms apart.
        recording_pacer pace(std::make_unique<bit_rate_pacer>(8000));
        engine->attach_run(counters, pace, busy_poll);
        std::vector<data_t> offered;
        for (int i = 0; i < 20; ++i) {
            offered.push_back(test::filled(10));
            ASSERT_TRUE(engine->offer(offered.back()));
        }
        ASSERT_TRUE(test::wait_until([&] { return engine->sent_count() == offered.size(); }));
        const std::vector<list_engine::sent_record> sent = engine->sent();
        const std::vector<int64_t> dues = pace.dues();
        ASSERT_EQ(dues.size(), offered.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].buffer, offered[i].get()) << i;
            EXPECT_GE(sent[i].at_ns, dues[i]) << "message " << i << " left early";
            if (i > 0) {
                EXPECT_EQ(dues[i] - dues[0], static_cast<int64_t>(i + 1) * 10 * NS_PER_MS) << i;
            }
        }
        EXPECT_EQ(counters.lateness.count(), offered.size());
        EXPECT_EQ(counters.messages.get(), offered.size());
        EXPECT_EQ(engine->counters().messages.get(), offered.size());  // the run's counters

        if (!busy_poll) {
            // A message due in 1.5 s: the poller thread sleeps on its timer meanwhile.
            const data_t later = test::filled(1480);
            ASSERT_TRUE(engine->offer(later));
            EXPECT_LT(test::cpu_share(poller_ticks, 500ms), 0.1);
            ASSERT_TRUE(test::wait_until([&] { return engine->sent_count() > offered.size(); }));
            EXPECT_GE(engine->sent().back().at_ns, pace.dues().back());
        }
        poller_->stop_poller();
        engine.reset();
        ASSERT_EQ(poller_->start_poller("poller_thread"), 0);
    }
}

// A wait for a message due in 80 s keeps the poller thread free: other events are served,
// and stopping it does not wait for the message, which is not sent.
TEST_F(EngineBase, PacingWaitLeavesThePollerFreeAndStopsPromptly) {
    for (const bool busy_poll : {false, true}) {
        SCOPED_TRACE(busy_poll ? "busy polling" : "sleeping");
        auto engine = std::make_unique<list_engine>(poller_);
        run_counters counters;
        bit_rate_pacer pace(1000);
        engine->attach_run(counters, pace, busy_poll);
        ASSERT_TRUE(engine->offer(test::filled(10240)));  // the first goes at once
        ASSERT_TRUE(test::wait_until([&] { return engine->sent_count() == 1; }));
        ASSERT_TRUE(engine->offer(test::filled(10240)));  // due 160 s after the first
        const uint64_t events = engine->control_events();
        for (int i = 0; i < 3; ++i) {
            engine->poke();
            ASSERT_TRUE(test::wait_until([&] { return engine->control_events() > events + i; }));
        }
        const auto began = std::chrono::steady_clock::now();
        poller_->stop_poller();
        EXPECT_LT(std::chrono::steady_clock::now() - began, test::scaled(5s));
        EXPECT_EQ(engine->sent_count(), 1U);
        EXPECT_EQ(pace.bytes_sent(), 10240U);
        engine.reset();
        ASSERT_EQ(poller_->start_poller("poller_thread"), 0);
    }
}

// With busy polling every wait spins instead of sleeping; what goes out is the same, and a
// stop still ends the producer's waits.
TEST_F(EngineBase, BusyPollingDeliversTheSameAndStillStops) {
    run_counters counters;
    top_speed_pacer pace;
    engine_->attach_run(counters, pace, true);
    auto ready = on_producer([this] { return engine_->wait_ready(); });
    EXPECT_FALSE(returned_within(ready, 100ms));
    engine_->make_ready();
    ASSERT_TRUE(returned_within(ready, 10s));
    EXPECT_TRUE(ready.get());

    engine_->set_open(false);
    std::vector<data_t> offered;
    auto produced = on_producer([this, &offered] {
        for (int i = 0; i < 3000; ++i) {
            offered.push_back(test::filled(1 + static_cast<size_t>(i) % 50));
            if (!engine_->offer(offered.back())) {
                return false;
            }
        }
        return engine_->drain_and_finish();
    });
    EXPECT_FALSE(returned_within(produced, 200ms));  // spinning on the full queue
    engine_->set_open(true);
    ASSERT_TRUE(returned_within(produced, 10s));
    EXPECT_TRUE(produced.get());
    const std::vector<list_engine::sent_record> sent = engine_->sent();
    ASSERT_EQ(sent.size(), offered.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(sent[i].buffer, offered[i].get()) << i;
    }
    EXPECT_EQ(counters.messages.get(), offered.size());
    EXPECT_EQ(engine_->drained_calls(), 1);

    // Offers until one meets the full queue, where it spins.
    engine_->set_open(false);
    auto blocked = on_producer([this] {
        for (;;) {
            if (!engine_->offer(test::filled(10))) {
                return false;
            }
        }
    });
    EXPECT_FALSE(returned_within(blocked, 100ms));
    stop_->request_stop();
    ASSERT_TRUE(returned_within(blocked, 5s));
    EXPECT_FALSE(blocked.get());
}

// A pacer that ends the schedule: nothing more goes out, and what the producer still offers
// is taken and dropped, so it never waits on a queue nobody empties.
TEST_F(EngineBase, EndOfTheScheduleDropsTheRestWithoutBlockingTheProducer) {
    run_counters counters;
    recording_pacer pace(std::make_unique<bit_rate_pacer>(8000000000ULL), 3);
    engine_->attach_run(counters, pace, false);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(on_producer([this] { return engine_->offer(test::filled(100)); }).get());
    }
    ASSERT_TRUE(wait_sent(3));
    auto produced = on_producer([this] {
        for (int i = 0; i < 5000; ++i) {
            if (!engine_->offer(test::filled(100))) {
                return false;
            }
        }
        return engine_->drain_and_finish();
    });
    ASSERT_TRUE(returned_within(produced, 20s));
    EXPECT_TRUE(produced.get());
    EXPECT_EQ(engine_->sent_count(), 3U);
    EXPECT_EQ(counters.messages.get(), 3U);
}

TEST_F(EngineBase, DebugModeDumpsEachBufferOnceItIsOut) {
    engine_->attach_dump(dump_);
    test::stdout_capture out;
    ASSERT_TRUE(engine_->offer(test::filled(9)));
    ASSERT_TRUE(out.wait_for("=============================\n"));
    const std::string text = out.stop();
    EXPECT_NE(text.find("data length: 9\n41 42 43 44 45 46 47 48 \n49 \n"
                        "=============================\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(out.count("data length: "), 1U);
    EXPECT_TRUE(wait_sent(1));
}

// The send loop belongs to the poller thread: once it has run there, running it on another
// thread ends the process where thread checks are compiled in.
TEST_F(EngineBase, TheSendLoopOnAnotherThreadIsFatal) {
    if (!thread_affinity::checking) {
        GTEST_SKIP() << "thread checks are not compiled into this build";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(engine_->offer(test::filled(10)));
    ASSERT_TRUE(wait_sent(1));
    // The list engine's own callback pumps, as a registration of a real engine does.
    EXPECT_DEATH(engine_->in_event(),
                 "^Assertion failed: .*called on a thread other than the one it belongs to");
}

}  // namespace
}  // namespace kor
