#include "poll/epoll.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"
#include "support/wait.h"

namespace {

using kor::fd_t;
using kor::handle_t;
using kor::test::wait_until;
using std::chrono::milliseconds;

// Counts its callbacks and remembers the thread they ran on. The hooks and `drain_fd` are set
// before the poller starts (thread creation orders them before every callback); `log` is
// written by the worker only and read after the worker has been joined.
class handler : public kor::i_poll_events {
public:
    void in_event() override {
        note_thread();
        log += 'i';
        if (drain_fd != kor::retired_fd) {
            uint64_t value = 0;
            EXPECT_EQ(::read(drain_fd, &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
        }
        if (on_in) {
            on_in();
        }
        ins.fetch_add(1);
    }
    void out_event() override {
        note_thread();
        log += 'o';
        if (on_out) {
            on_out();
        }
        outs.fetch_add(1);
    }
    void error_event() override {
        note_thread();
        log += 'e';
        if (on_err) {
            on_err();
        }
        errs.fetch_add(1);
    }

    std::atomic<int> ins{0};
    std::atomic<int> outs{0};
    std::atomic<int> errs{0};
    std::atomic<pid_t> tid{0};
    std::atomic<pthread_t> thread{};
    std::function<void()> on_in;
    std::function<void()> on_out;
    std::function<void()> on_err;
    fd_t drain_fd = kor::retired_fd;  // an eventfd that in_event reads empty
    std::string log;

private:
    void note_thread() {
        tid = ::gettid();
        thread = pthread_self();
    }
};

std::string thread_name(pid_t tid) {
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool task_exists(pid_t tid) {
    struct stat st {};
    return ::stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

void signal_eventfd(fd_t fd) {
    const uint64_t one = 1;
    ASSERT_EQ(::write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
}

class Epoll : public ::testing::Test {
protected:
    void SetUp() override { poller_ = std::make_unique<kor::epoll_t>(); }
    // The worker is joined before the handlers and descriptors it may touch go away.
    void TearDown() override {
        poller_.reset();
        fds_.clear();
    }

    fd_t own(fd_t fd) {
        EXPECT_NE(fd, kor::retired_fd) << strerror(errno);
        fds_.emplace_back(fd);
        return fd;
    }
    fd_t make_eventfd(unsigned int initial) {
        return own(::eventfd(initial, EFD_NONBLOCK | EFD_CLOEXEC));
    }
    std::pair<fd_t, fd_t> make_pipe() {
        int p[2] = {-1, -1};
        EXPECT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
        return {own(p[0]), own(p[1])};
    }
    std::pair<fd_t, fd_t> make_socketpair() {
        int s[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s), 0);
        return {own(s[0]), own(s[1])};
    }
    // Closes one descriptor made by this fixture ahead of TearDown.
    void close_early(fd_t fd) {
        for (auto& owned : fds_) {
            if (owned.get() == fd) {
                owned.reset();
            }
        }
    }

    // A registration that is readable in every cycle: its in_event count counts the waits
    // that returned, so a test can let the worker run a given number of cycles.
    void add_probe() {
        const fd_t fd = make_eventfd(1);
        probe_handle_ = poller_->add_fd(fd, &probe_);
        poller_->set_pollin(probe_handle_);
    }
    bool run_cycles(int n) {
        const int target = probe_.ins.load() + n;
        return wait_until([&] { return probe_.ins.load() >= target; });
    }
    void start() { ASSERT_EQ(poller_->start_poller("epoll_test"), 0); }

    // Handlers live in the fixture, so they outlive the worker even when a test ends early.
    handler& make_handler() { return *handlers_.emplace_back(std::make_unique<handler>()); }

    std::vector<kor::unique_fd> fds_;
    std::vector<std::unique_ptr<handler>> handlers_;
    handler probe_;
    handle_t probe_handle_ = nullptr;
    std::unique_ptr<kor::epoll_t> poller_;
};

TEST_F(Epoll, UnarmedRegistrationIsSilent) {
    handler& readable_writable = make_handler();
    handler& connected = make_handler();
    poller_->add_fd(make_eventfd(1), &readable_writable);
    const auto [a, b] = make_socketpair();
    ASSERT_EQ(::write(b, "x", 1), 1);
    poller_->add_fd(a, &connected);
    add_probe();
    start();

    ASSERT_TRUE(run_cycles(20));
    EXPECT_EQ(readable_writable.ins + readable_writable.outs, 0);
    EXPECT_EQ(connected.ins + connected.outs, 0);
}

TEST_F(Epoll, OutputIsDispatchedBeforeInput) {
    const auto [a, b] = make_socketpair();
    ASSERT_EQ(::write(b, "x", 1), 1);  // a is now readable and writable
    handler& h = make_handler();
    const handle_t handle = poller_->add_fd(a, &h);
    // Disarm after the first event so exactly one pair of callbacks runs.
    h.on_in = [&] {
        poller_->reset_pollin(handle);
        poller_->reset_pollout(handle);
    };
    poller_->set_pollin(handle);
    poller_->set_pollout(handle);
    add_probe();
    start();

    ASSERT_TRUE(wait_until([&] { return h.ins.load() == 1; }));
    ASSERT_TRUE(run_cycles(10));
    poller_->stop_poller();
    EXPECT_EQ(h.log, "oi");
}

TEST_F(Epoll, OutEventThatRemovesItsRegistrationSkipsInEvent) {
    const auto [a, b] = make_socketpair();
    ASSERT_EQ(::write(b, "x", 1), 1);
    handler& h = make_handler();
    const handle_t handle = poller_->add_fd(a, &h);
    h.on_out = [&] { poller_->rm_fd(handle); };
    poller_->set_pollin(handle);
    poller_->set_pollout(handle);
    add_probe();
    start();

    ASSERT_TRUE(wait_until([&] { return h.outs.load() == 1; }));
    ASSERT_TRUE(run_cycles(10));
    EXPECT_EQ(h.outs, 1);
    EXPECT_EQ(h.ins, 0);
}

TEST_F(Epoll, EventForARegistrationRemovedEarlierInTheBatchCallsNothing) {
    // Both descriptors are ready before the worker starts, so its first wait returns both.
    // Whichever callback comes first removes both registrations.
    handler& first = make_handler();
    handler& second = make_handler();
    const handle_t h1 = poller_->add_fd(make_eventfd(1), &first);
    const handle_t h2 = poller_->add_fd(make_eventfd(1), &second);
    bool removed = false;  // worker thread only
    const auto remove_both = [&] {
        ASSERT_FALSE(removed) << "a removed registration was dispatched";
        removed = true;
        poller_->rm_fd(h1);
        poller_->rm_fd(h2);
    };
    first.on_in = remove_both;
    second.on_in = remove_both;
    poller_->set_pollin(h1);
    poller_->set_pollin(h2);
    add_probe();
    start();

    ASSERT_TRUE(run_cycles(10));
    EXPECT_EQ(first.ins + second.ins, 1);
}

TEST_F(Epoll, RemovalFromTheControllingThreadEndsCallbacks) {
    handler& h = make_handler();
    const handle_t handle = poller_->add_fd(make_eventfd(1), &h);
    poller_->set_pollin(handle);
    add_probe();
    start();

    ASSERT_TRUE(wait_until([&] { return h.ins.load() >= 5; }));
    poller_->rm_fd(handle);
    const int after_removal = h.ins.load();
    ASSERT_TRUE(run_cycles(10));
    // At most the one callback that was already under way when rm_fd returned.
    EXPECT_LE(h.ins.load(), after_removal + 1);
}

TEST_F(Epoll, ArmingPublishesWhatTheCallerWroteBefore) {
    // The system's order: the worker already runs, a registration is added, its owner sets
    // itself up, then arms it. The callback must see that set-up, under the sanitizers too.
    start();
    struct owner : kor::i_poll_events {
        void in_event() override {
            if (!seen) {
                seen_value = value;
                seen = true;
            }
        }
        void out_event() override {}
        void error_event() override {}
        uint64_t value = 0;  // plain: published by the arming call
        uint64_t seen_value = 0;
        std::atomic<bool> seen{false};
    } o;
    const handle_t handle = poller_->add_fd(make_eventfd(1), &o);
    o.value = 42;
    poller_->set_pollin(handle);
    EXPECT_TRUE(wait_until([&] { return o.seen.load(); }));
    poller_->stop_poller();  // before `o` goes, so no early return above
    EXPECT_EQ(o.seen_value, 42U);
}

// The system reports an error or a hang-up whatever the mask and for as long as it lasts:
// dropped, it would wake the worker without end. Alone it goes to error_event; with input or
// output, to the callback whose read or write meets it.
TEST_F(Epoll, HangUpOrErrorGoesToTheHandler) {
    struct hup_case {
        const char* what;
        bool write_end;     // register the write end (reader closed) or the read end
        bool unread_byte;   // a byte is left in the pipe
        uint32_t mask;      // what the registration is armed for
        uint32_t reported;  // what Linux reports for it
        const char* calls;  // the handler's callbacks, in order
    };
    const hup_case cases[] = {
        {"write end, reader closed, armed for input", true, false, EPOLLIN, EPOLLERR, "e"},
        {"write end, reader closed, unarmed", true, false, 0, EPOLLERR, "e"},
        {"read end, writer closed, armed for output", false, false, EPOLLOUT, EPOLLHUP, "e"},
        {"read end, writer closed, armed for input", false, false, EPOLLIN, EPOLLHUP, "e"},
        {"read end, writer closed, unarmed", false, false, 0, EPOLLHUP, "e"},
        {"read end with a byte, writer closed, armed for input", false, true, EPOLLIN,
         EPOLLIN | EPOLLHUP, "i"},
        {"write end, reader closed, armed for output", true, false, EPOLLOUT, EPOLLOUT | EPOLLERR,
         "o"},
    };
    std::vector<handler*> handlers;
    const kor::unique_fd check(::epoll_create1(EPOLL_CLOEXEC));
    ASSERT_TRUE(check.valid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto [r, w] = make_pipe();
        const fd_t fd = c.write_end ? w : r;
        if (c.unread_byte) {
            ASSERT_EQ(::write(w, "x", 1), 1);
        }
        close_early(c.write_end ? r : w);

        // The kernel's own answer for this descriptor and mask, from a separate epoll set.
        epoll_event ev{};
        ev.events = c.mask;
        ASSERT_EQ(::epoll_ctl(check.get(), EPOLL_CTL_ADD, fd, &ev), 0);
        epoll_event got{};
        ASSERT_EQ(::epoll_wait(check.get(), &got, 1, 1000), 1);
        ASSERT_EQ(got.events, c.reported);
        ASSERT_EQ(::epoll_ctl(check.get(), EPOLL_CTL_DEL, fd, &ev), 0);

        // The handler decides: these remove their registration, so the condition, which
        // lasts, is delivered once.
        handler& h = make_handler();
        handlers.push_back(&h);
        const handle_t handle = poller_->add_fd(fd, &h);
        h.on_in = h.on_out = h.on_err = [this, handle] { poller_->rm_fd(handle); };
        if ((c.mask & EPOLLIN) != 0) {
            poller_->set_pollin(handle);
        }
        if ((c.mask & EPOLLOUT) != 0) {
            poller_->set_pollout(handle);
        }
    }
    add_probe();
    start();

    for (size_t i = 0; i < handlers.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_TRUE(wait_until(
            [&] { return handlers[i]->ins + handlers[i]->outs + handlers[i]->errs > 0; }));
    }
    ASSERT_TRUE(run_cycles(20));
    poller_->stop_poller();
    for (size_t i = 0; i < handlers.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(handlers[i]->log, cases[i].calls);
    }
}

// A registration added and retired for every client that comes and goes: the entries are
// freed as the worker finishes its batches, so a run that sees 100,000 of them holds no more
// than one that saw none. Retired from the controlling thread and from callbacks alike.
TEST_F(Epoll, RetiredEntriesAreFreedAfterEachBatch) {
    add_probe();
    start();
    ASSERT_TRUE(run_cycles(2));
    const size_t baseline = poller_->entry_count();
    ASSERT_EQ(baseline, 1U);  // the probe

    constexpr int CYCLES = 100000;
    const fd_t quiet = make_eventfd(0);
    handler& h = make_handler();
    for (int i = 1; i <= CYCLES; ++i) {
        const handle_t handle = poller_->add_fd(quiet, &h);
        poller_->set_pollin(handle);
        poller_->rm_fd(handle);
        if (i % 10000 == 0) {
            ASSERT_TRUE(run_cycles(2));
            ASSERT_EQ(poller_->entry_count(), baseline) << "cycle " << i;
        }
    }

    // A handler that retires its own registration and registers its descriptor anew each
    // time it is called, as a listener does with each replaced client.
    const fd_t ready = make_eventfd(1);
    handler& again = make_handler();
    handle_t current = poller_->add_fd(ready, &again);
    std::atomic<size_t> most{0};
    again.on_in = [&] {
        poller_->rm_fd(current);
        current = poller_->add_fd(ready, &again);
        poller_->set_pollin(current);
        most = std::max(most.load(), poller_->entry_count());
    };
    poller_->set_pollin(current);
    ASSERT_TRUE(wait_until([&] { return again.ins.load() >= CYCLES; }, std::chrono::seconds(60)))
        << again.ins.load();
    poller_->stop_poller();
    // The probe, the live registration and the one retired in the running batch.
    EXPECT_LE(most.load(), baseline + 2);
    EXPECT_LE(poller_->entry_count(), baseline + 2);
}

TEST_F(Epoll, MaskChangesTakeEffectAsIssued) {
    const auto [a, b] = make_socketpair();
    ASSERT_EQ(::write(b, "x", 1), 1);  // readable and writable from now on
    handler& h = make_handler();
    const handle_t handle = poller_->add_fd(a, &h);
    // Setting a bit twice and clearing it once leaves it clear; clearing a clear bit is
    // harmless. The net mask is input only.
    poller_->set_pollout(handle);
    poller_->set_pollout(handle);
    poller_->reset_pollout(handle);
    poller_->reset_pollin(handle);
    poller_->set_pollin(handle);
    add_probe();
    start();

    ASSERT_TRUE(wait_until([&] { return h.ins.load() >= 5; }));
    ASSERT_TRUE(run_cycles(10));
    EXPECT_EQ(h.outs, 0);

    // Armed from the controlling thread while the worker runs.
    poller_->set_pollout(handle);
    EXPECT_TRUE(wait_until([&] { return h.outs.load() >= 5; }));
}

std::atomic<int> g_signals{0};
static_assert(std::atomic<int>::is_always_lock_free);
void count_signal(int /*sig*/) { g_signals.fetch_add(1); }

// Installs a counting SIGUSR1 handler for one test and puts the old one back.
class signal_counter {
public:
    signal_counter() {
        g_signals = 0;
        struct sigaction action {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: an interrupted wait returns EINTR
        EXPECT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
    }
    ~signal_counter() { ::sigaction(SIGUSR1, &previous_, nullptr); }
    signal_counter(const signal_counter&) = delete;
    signal_counter& operator=(const signal_counter&) = delete;

private:
    struct sigaction previous_ {};
};

TEST_F(Epoll, SignalToTheWorkerDoesNotEndIt) {
    const signal_counter counter;

    const fd_t efd = make_eventfd(1);
    handler& h = make_handler();
    h.drain_fd = efd;
    poller_->set_pollin(poller_->add_fd(efd, &h));
    start();
    ASSERT_TRUE(wait_until([&] { return h.ins.load() == 1; }));
    const pthread_t worker = h.thread.load();

    // The worker is idle in its wait now; interrupt it again and again.
    constexpr int SIGNALS = 20;
    for (int i = 1; i <= SIGNALS; ++i) {
        ASSERT_EQ(pthread_kill(worker, SIGUSR1), 0);
        ASSERT_TRUE(wait_until([&] { return g_signals.load() >= i; })) << "signal " << i;
    }
    signal_eventfd(efd);
    EXPECT_TRUE(wait_until([&] { return h.ins.load() == 2; }));
    EXPECT_TRUE(pthread_equal(h.thread.load(), worker));
    poller_->stop_poller();  // before the handler goes back
}

TEST_F(Epoll, StopReturnsPromptlyWhenIdleAndTheThreadIsGone) {
    const fd_t efd = make_eventfd(1);
    handler& h = make_handler();
    h.drain_fd = efd;
    poller_->set_pollin(poller_->add_fd(efd, &h));
    start();
    ASSERT_TRUE(wait_until([&] { return h.ins.load() == 1; }));
    const pid_t tid = h.tid.load();
    ASSERT_NE(tid, ::gettid());
    ASSERT_TRUE(task_exists(tid));

    const auto before = std::chrono::steady_clock::now();
    poller_->stop_poller();
    const auto took = std::chrono::steady_clock::now() - before;
    // One 100 ms wait, with room for a slow machine.
    EXPECT_LT(took, kor::test::scaled(std::chrono::seconds(1)));
    EXPECT_TRUE(wait_until([&] { return !task_exists(tid); }, std::chrono::seconds(5)));

    // Stopped means no more callbacks, though the registration is still armed.
    signal_eventfd(efd);
    std::this_thread::yield();
    EXPECT_EQ(h.ins, 1);
    poller_->stop_poller();  // a second stop only clears the flag again
}

TEST_F(Epoll, SecondStartFailsAndLeavesTheRunningThreadAlone) {
    const fd_t efd = make_eventfd(1);
    handler& h = make_handler();
    h.drain_fd = efd;
    poller_->set_pollin(poller_->add_fd(efd, &h));
    ASSERT_EQ(poller_->start_poller("first_poller"), 0);
    ASSERT_TRUE(wait_until([&] { return h.ins.load() == 1; }));
    const pid_t tid = h.tid.load();
    ASSERT_TRUE(wait_until([&] { return thread_name(tid) == "first_poller"; }));

    EXPECT_NE(poller_->start_poller("second_poller"), 0);
    EXPECT_EQ(thread_name(tid), "first_poller");
    signal_eventfd(efd);
    ASSERT_TRUE(wait_until([&] { return h.ins.load() == 2; }));
    EXPECT_EQ(h.tid.load(), tid);
}

TEST_F(Epoll, StopWithoutStartReturnsAtOnce) {
    const auto before = std::chrono::steady_clock::now();
    poller_->stop_poller();
    poller_->stop_poller();
    EXPECT_LT(std::chrono::steady_clock::now() - before,
              kor::test::scaled(std::chrono::seconds(1)));
    poller_.reset();  // destroying a never-started poller joins nothing
}

TEST_F(Epoll, WorkerThreadCarriesTheGivenName) {
    struct name_case {
        const char* name;
        const char* shown;  // Linux keeps names of at most 15 characters
    };
    const name_case cases[] = {
        {"poller_thread", "poller_thread"},
        {"fifteen_chars_x", "fifteen_chars_x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto poller = std::make_unique<kor::epoll_t>();
        const fd_t efd = make_eventfd(1);
        handler& h = make_handler();
        h.drain_fd = efd;
        poller->set_pollin(poller->add_fd(efd, &h));
        ASSERT_EQ(poller->start_poller(c.name), 0);
        ASSERT_TRUE(wait_until([&] { return h.ins.load() == 1; }));
        EXPECT_NE(h.tid.load(), ::gettid());
        EXPECT_TRUE(wait_until([&] { return thread_name(h.tid.load()) == c.shown; }))
            << thread_name(h.tid.load());
        poller.reset();
    }
}

TEST_F(Epoll, OverlongNameStillStartsTheWorker) {
    const fd_t efd = make_eventfd(1);
    handler& h = make_handler();
    h.drain_fd = efd;
    poller_->set_pollin(poller_->add_fd(efd, &h));
    EXPECT_EQ(poller_->start_poller("a_name_longer_than_fifteen"), 0);
    EXPECT_TRUE(wait_until([&] { return h.ins.load() == 1; }));
}

TEST_F(Epoll, MoreReadyDescriptorsThanOneWaitFetchesAreAllDelivered) {
    constexpr int COUNT = 2 * kor::MAX_IO_EVENTS + 50;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = COUNT + 64;
    if (limit.rlim_cur < needed) {
        limit.rlim_cur = std::min<rlim_t>(needed, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < needed) {
            GTEST_SKIP() << "needs " << needed << " descriptors";
        }
    }

    std::vector<handler*> handlers;
    for (int i = 0; i < COUNT; ++i) {
        const fd_t efd = make_eventfd(1);
        handlers.push_back(&make_handler());
        handlers.back()->drain_fd = efd;  // each is delivered once, then goes quiet
        poller_->set_pollin(poller_->add_fd(efd, handlers.back()));
    }
    add_probe();
    start();

    const auto delivered = [&] {
        int n = 0;
        for (const auto& h : handlers) {
            n += h->ins.load() > 0 ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return delivered() == COUNT; })) << delivered();
    ASSERT_TRUE(run_cycles(5));
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_EQ(handlers[static_cast<size_t>(i)]->ins.load(), 1) << "descriptor " << i;
    }
}

class EpollDeath : public Epoll {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        Epoll::SetUp();
    }
};

TEST_F(EpollDeath, ExceptionEscapingAHandlerEndsTheProcessWithItsText) {
    EXPECT_EXIT(
        {
            const fd_t efd = make_eventfd(1);
            handler& h = make_handler();
            h.on_in = [] { kor::kor_throw_ex("Failed opening file data.bin for reading", 2); };
            poller_->set_pollin(poller_->add_fd(efd, &h));
            start();
            // The worker ends the process; returning from here fails the test.
            wait_until([] { return false; }, std::chrono::seconds(20));
        },
        ::testing::ExitedWithCode(1),
        ::testing::Eq("Failed opening file data.bin for reading. errno: 2\n"));
}

TEST_F(EpollDeath, FailedRegistrationIsFatalWithTheSystemText) {
    struct bad_case {
        const char* what;
        fd_t (*make)();
        int expected_errno;
    };
    const bad_case cases[] = {
        {"no descriptor", [] { return kor::retired_fd; }, EBADF},
        {"regular file", [] { return ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC); }, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        handler& h = make_handler();
        const std::string expected =
            std::string(strerror(c.expected_errno)) + " \\(.*src/poll/epoll\\.cpp:[0-9]+\\)\n$";
        EXPECT_EXIT(poller_->add_fd(c.make(), &h), ::testing::KilledBySignal(SIGABRT),
                    ::testing::ContainsRegex(expected));
    }
}

}  // namespace
