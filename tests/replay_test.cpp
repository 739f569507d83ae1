// One replay over a message source, an engine and a pacer, run on a thread of the test as
// main runs it: UDP ready at once, TCP waiting for its first client, passes, the end of a
// run with exit_when_done, stops in every wait, busy polling and fanout from the run's
// configuration, pacing, and the errors that end a run before or during it.
#include "replay/replay.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/stop_token.h"
#include "pace/bit_rate_pacer.h"
#include "source/capture_source.h"
#include "source/chunk_source.h"
#include "support/capture_writer.h"
#include "support/cpu_use.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"
#include "support/thrown_text.h"
#include "support/wait.h"

namespace kor {
namespace {

using namespace std::chrono_literals;
using test::read_mode;
using test::tcp_peer;
using test::udp_peer;

// The poller threads of this process (a sanitizer may run threads of its own).
int poller_threads() {
    DIR* dir = opendir("/proc/self/task");
    int n = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        n += name == "poller_thread" ? 1 : 0;
    }
    closedir(dir);
    return n;
}

// The run's pacer at `bps` bits per second.
pacer_factory rate(uint64_t bps) {
    return [bps](schedule_events& /*events*/, std::optional<int64_t> /*window_start_ns*/) {
        return std::make_unique<bit_rate_pacer>(bps);
    };
}

// replay::run on a thread of its own, as main runs it; what it ended with, once it has.
class runner {
public:
    runner(replay& r, stop_token& stop)
        : stop_(stop), thread_([this, &r] {
              const int64_t cpu_before = test::thread_cpu_ns();
              try {
                  r.run();
              } catch (const details::kor_ex& e) {
                  error_ = e.what();
              }
              cpu_ns_ = test::thread_cpu_ns() - cpu_before;
              done_.store(true);
          }) {}
    ~runner() {
        if (thread_.joinable()) {
            stop_.request_stop();  // a failed test must not leave the run going
            thread_.join();
        }
    }
    runner(const runner&) = delete;
    runner& operator=(const runner&) = delete;

    bool done() const { return done_.load(); }
    // Joins once run has returned; false at the deadline.
    bool wait(std::chrono::milliseconds timeout = 10s) {
        if (!test::wait_until([&] { return done(); }, timeout)) {
            return false;
        }
        thread_.join();
        return true;
    }
    // After wait: the text of what run threw, and the processor time it took.
    const std::string& error() const { return error_; }
    std::chrono::nanoseconds cpu() const { return std::chrono::nanoseconds(cpu_ns_); }

private:
    stop_token& stop_;
    std::string error_;
    int64_t cpu_ns_ = 0;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class Replay : public ::testing::Test {
protected:
    // The stop of the next run; a new one for each run a test makes after a stopped one.
    // Every one lives as long as the test, so no run outlives the stop it observes.
    stop_token& stop() { return stops_.back(); }
    void new_stop() { stops_.emplace_back(); }

    replay_config config(ProtocolType protocol, uint16_t port, uint32_t loopback = 1) {
        replay_config c;
        c.address = "127.0.0.1:" + std::to_string(port);
        c.protocol = protocol;
        c.loopback = loopback;
        return c;
    }
    std::unique_ptr<message_source> chunks(const std::string& content, size_t chunk = 10240,
                                           bool preload = false) {
        test::write_file(dir_.file("data"), content);
        return std::make_unique<chunk_source>(
            test::stdio_diagnostics(), std::vector<std::string>{dir_.file("data")}, chunk, preload);
    }

    test::temp_dir dir_;
    std::deque<stop_token> stops_ = std::deque<stop_token>(1);
};

// Datagrams of `content` cut in `chunk` bytes, `passes` times over.
std::vector<std::string> datagrams(const std::string& content, size_t chunk, int passes) {
    std::vector<std::string> out;
    for (int p = 0; p < passes; ++p) {
        for (size_t at = 0; at < content.size(); at += chunk) {
            out.push_back(content.substr(at, chunk));
        }
    }
    return out;
}

// UDP sends at once, every pass; after the last one the run sleeps until it is stopped.
TEST_F(Replay, UdpSendsEveryPassAtOnceAndThenSleepsUntilStopped) {
    const std::string content = test::pattern_payload(25000);
    for (const bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "from disk");
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        replay r(config(UDP, receiver.port(), 2), chunks(content, 10240, preload),
                 test::stdio_diagnostics(), stop(), {});
        EXPECT_TRUE(r.engine().is_ready());
        runner run(r, stop());
        const std::vector<std::string> expected = datagrams(content, 10240, 2);
        ASSERT_TRUE(receiver.wait_for_count(expected.size()));
        EXPECT_FALSE(run.wait(500ms)) << "ended before the stop";
        stop().request_stop();
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(run.wait(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - began, test::scaled(5s));
        EXPECT_EQ(run.error(), "");
        // It slept through the wait after the last pass, most of the time it ran.
        EXPECT_LT(run.cpu(), test::scaled(250ms));
        EXPECT_TRUE(receiver.datagrams() == expected);
        EXPECT_EQ(r.counters().passes.get(), 2U);
        EXPECT_EQ(r.counters().queued.get(), expected.size());
        EXPECT_EQ(r.counters().messages.get(), expected.size());
        new_stop();
    }
}

// The reader is through every pass at once; the pass, its position and the passes done are
// those of what went out, and once everything has the run says so, once.
TEST_F(Replay, PassesAndPositionFollowWhatWasSentNotWhatWasRead) {
    const std::string content = test::pattern_payload(25000, 7);
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    test::buffered_diagnostics out;
    // 25 messages a pass, 3 passes of 200 kbit each at 400 kbit/s: 1.5 s of sending.
    replay r(config(UDP, receiver.port(), 3), chunks(content, 1000), out, stop(), rate(400'000));
    runner run(r, stop());
    const run_counters& c = r.counters();
    ASSERT_TRUE(test::wait_until([&] { return c.passes.get() == 3; }));
    const uint64_t passes_sent = c.passes_sent.get();
    const uint64_t pass = c.sent_pass.get();
    const uint64_t at = c.sent_pass_bytes.get();
    const uint64_t messages = c.messages.get();
    EXPECT_LT(passes_sent, 3U) << "the reader's passes, not the sender's";
    if (pass != 0) {
        EXPECT_EQ(passes_sent, pass - 1);
        // Where the latest message handed over ends: within one of what was counted sent.
        const uint64_t by_position = (pass - 1) * 25 + at / 1000;
        EXPECT_LE(by_position, messages + 1);
        EXPECT_GE(by_position + 1, messages);
    }
    ASSERT_TRUE(receiver.wait_for_count(75));
    ASSERT_TRUE(test::wait_until([&] { return c.passes_sent.get() == 3; }));
    EXPECT_EQ(c.sent_pass.get(), 3U);
    EXPECT_EQ(c.sent_pass_bytes.get(), content.size());
    EXPECT_EQ(c.sent_pass_files.get(), 1U);
    stop().request_stop();
    ASSERT_TRUE(run.wait(5s));
    EXPECT_EQ(run.error(), "");
    EXPECT_EQ(out.warn_text(),
              "all sent; waiting for SIGINT or SIGTERM (--exit-when-done 1 ends here)\n");
}

// TCP sends nothing before its first client, which then gets every pass.
TEST_F(Replay, TcpWaitsForItsFirstClientThenStreamsEveryPass) {
    const std::string content = test::pattern_payload(25000, 3);
    const uint16_t port = test::free_port();
    replay r(config(TCP, port, 3), chunks(content, 10240, true), test::stdio_diagnostics(), stop(),
             {});
    EXPECT_FALSE(r.engine().is_ready());
    runner run(r, stop());
    EXPECT_FALSE(test::wait_until([&] { return r.counters().queued.get() > 0; }, 300ms));
    auto client = test::connect_when_listening(port);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(3 * content.size()));
    EXPECT_FALSE(run.done());
    stop().request_stop();
    ASSERT_TRUE(run.wait(5s));
    EXPECT_TRUE(client->bytes() == content + content + content);
    EXPECT_EQ(r.counters().clients_accepted.get(), 1U);
}

// With exit_when_done the run ends by itself after the last pass, once everything is out:
// a TCP client has every byte and then the end of its stream.
TEST_F(Replay, ExitWhenDoneEndsTheRunOnceEverythingIsOut) {
    const std::string content = test::pattern_payload(100000, 5);
    for (const ProtocolType protocol : {TCP, UDP}) {
        SCOPED_TRACE(protocol == TCP ? "tcp" : "udp");
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        const uint16_t port = protocol == TCP ? test::free_port() : receiver.port();
        replay_config c = config(protocol, port, 2);
        c.exit_when_done = true;
        replay r(c, chunks(content), test::stdio_diagnostics(), stop(), {});
        runner run(r, stop());
        std::unique_ptr<tcp_peer> client;
        if (protocol == TCP) {
            client = test::connect_when_listening(port, read_mode::slowly, 10s, 4096);
            ASSERT_TRUE(client);
        }
        ASSERT_TRUE(run.wait(30s)) << "still running after the last pass";
        EXPECT_EQ(run.error(), "");
        if (protocol == TCP) {
            ASSERT_TRUE(client->wait_for_eof(30s));
            EXPECT_TRUE(client->bytes() == content + content) << client->size();
        } else {
            const std::vector<std::string> expected = datagrams(content, 10240, 2);
            ASSERT_TRUE(receiver.wait_for_count(expected.size()));
            EXPECT_TRUE(receiver.datagrams() == expected);
        }
    }
}

// fanout from the configuration: a client that joins during the run gets everything from
// its join on, while the first goes on getting everything.
TEST_F(Replay, FanoutFromTheConfigurationServesEveryClient) {
    const size_t chunk = 500;
    const std::string content = test::pattern_payload(40 * chunk, 7);
    const uint16_t port = test::free_port();
    replay_config c = config(TCP, port);
    c.fanout = true;
    c.exit_when_done = true;
    // 20 KB/s: the 20 KB take about a second, time for a second client to join.
    replay r(c, chunks(content, chunk), test::stdio_diagnostics(), stop(), rate(160000));
    runner run(r, stop());
    auto first = test::connect_when_listening(port);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_size(5 * chunk));
    tcp_peer second(port, read_mode::everything);
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(run.wait(30s));
    ASSERT_TRUE(first->wait_for_eof());
    ASSERT_TRUE(second.wait_for_eof());
    EXPECT_TRUE(first->bytes() == content);
    const std::string got = second.bytes();
    ASSERT_EQ(got.size() % chunk, 0U);
    EXPECT_GE(content.size() - got.size(), 5 * chunk);
    EXPECT_TRUE(got == content.substr(content.size() - got.size()));
    EXPECT_EQ(r.counters().clients_replaced.get(), 0U);
}

// The pacer given to the replay paces it: 10 messages of 1000 bytes at 10 KB/s take a second.
TEST_F(Replay, ThePacerPacesTheRun) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    replay_config c = config(UDP, receiver.port());
    c.exit_when_done = true;
    replay r(c, chunks(test::pattern_payload(10000), 1000), test::stdio_diagnostics(), stop(),
             rate(80000));
    const auto began = std::chrono::steady_clock::now();
    runner run(r, stop());
    ASSERT_TRUE(run.wait(30s));
    const auto lasted = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(receiver.wait_for_count(10));
    // The last is due a second after the first: 10,000 bytes at 10,000 bytes a second.
    EXPECT_GE(lasted, 1s);
    EXPECT_EQ(r.counters().lateness.count(), 10U);
    EXPECT_EQ(r.counters().messages.get(), 10U);
}

// With debug each run dumps what it sends into a dump of its own, numbered from 1, so a later
// run in the process starts its count afresh; without it nothing is dumped.
TEST_F(Replay, DebugDumpsWhatTheRunSendsNumberedFromOne) {
    const std::string separator = "=============================\n";
    struct dump_case {
        const char* what;
        bool debug;
        std::string content;
        std::string dump;  // what the run prints on standard output
    };
    const dump_case cases[] = {
        {"first run", true, "first", "seq: 1\ndata length: 5\n66 69 72 73 74 \n" + separator},
        {"second run", true, "second", "seq: 1\ndata length: 6\n73 65 63 6f 6e 64 \n" + separator},
        {"debug off", false, "third", ""},
    };
    for (const dump_case& c : cases) {
        SCOPED_TRACE(c.what);
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        replay_config settings = config(UDP, receiver.port());
        settings.exit_when_done = true;
        settings.debug = c.debug;
        test::stdout_capture out;
        replay r(settings, chunks(c.content), test::stdio_diagnostics(), stop(), {});
        runner run(r, stop());
        ASSERT_TRUE(run.wait(10s));
        ASSERT_TRUE(receiver.wait_for_count(1));
        if (c.debug) {
            ASSERT_TRUE(out.wait_for(separator));
        }
        EXPECT_EQ(out.stop(), c.dump);
    }
}

// Only a run whose engine sends from the page cache (TCP) and that needs no bytes in hand
// (no debug dump) lets its source hand out references to a file's bytes, and it says so
// before the source prepares its input.
TEST_F(Replay, OnlyTcpWithoutTheDumpTakesFileReferences) {
    class probing_source final : public message_source {
    public:
        explicit probing_source(int& allowed) : allowed_(allowed) {}
        void allow_file_messages() override { allowed_ = prepared_ ? -1 : 1; }
        void prepare() override { prepared_ = true; }
        pass_result run_pass(const emit_fn& /*emit*/) override { return {}; }

    private:
        int& allowed_;
        bool prepared_ = false;
    };
    struct Case {
        ProtocolType protocol;
        bool debug;
        int allowed;  // 1: allowed before prepare; 0: never
    };
    for (const Case& c : {Case{TCP, false, 1}, Case{TCP, true, 0}, Case{UDP, false, 0}}) {
        SCOPED_TRACE(std::string(c.protocol == TCP ? "tcp" : "udp") + (c.debug ? " debug" : ""));
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        replay_config settings = config(c.protocol, c.protocol == TCP ? 0 : receiver.port());
        settings.debug = c.debug;
        int allowed = 0;
        replay r(settings, std::make_unique<probing_source>(allowed), test::stdio_diagnostics(),
                 stop(), {});
        EXPECT_EQ(allowed, c.allowed);
    }
}

// A stop ends the run whatever it waits for, and the replay then goes at once.
TEST_F(Replay, StopEndsTheRunInEveryWait) {
    const std::string big = test::pattern_payload(4 << 20);
    struct Case {
        const char* name;
        ProtocolType protocol;
        bool client;     // a TCP client that never reads
        uint64_t speed;  // bits per second, 0 for top speed
        bool busy_poll;
    };
    const Case cases[] = {
        {"waiting for a client", TCP, false, 0, false},
        {"waiting for a client, busy polling", TCP, false, 0, true},
        {"offering to a full queue", TCP, true, 0, false},
        {"offering to a full queue, busy polling", TCP, true, 0, true},
        {"pacing at 0.001 Mbit/s", UDP, false, 1000, false},
        {"after the last pass, busy polling", UDP, false, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        const uint16_t port = k.protocol == TCP ? test::free_port() : receiver.port();
        replay_config c = config(k.protocol, port, k.client ? 0 : 1);
        c.busy_poll = k.busy_poll;
        auto r = std::make_unique<replay>(c, chunks(big), test::stdio_diagnostics(), stop(),
                                          k.speed != 0 ? rate(k.speed) : pacer_factory{});
        runner run(*r, stop());
        std::unique_ptr<tcp_peer> client;
        if (k.client) {
            client = test::connect_when_listening(port, read_mode::never, 10s, 4096);
            ASSERT_TRUE(client);
            ASSERT_TRUE(test::wait_until([&] { return r->counters().queued.get() > 1000; }));
        }
        if (k.protocol == UDP) {
            ASSERT_TRUE(receiver.wait_for_count(1));
        }
        EXPECT_FALSE(run.wait(200ms));
        stop().request_stop();
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(run.wait(5s));
        r.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - began, test::scaled(5s));
        EXPECT_EQ(run.error(), "");
        if (k.speed != 0) {
            EXPECT_EQ(receiver.count(), 1U);  // the next was due in 80 s
        }
        new_stop();
    }

    // Stopped before it began: nothing is sent.
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    replay r(config(UDP, receiver.port()), chunks(big), test::stdio_diagnostics(), stop(), {});
    stop().request_stop();
    runner run(r, stop());
    ASSERT_TRUE(run.wait(5s));
    EXPECT_EQ(r.counters().queued.get(), 0U);
    EXPECT_EQ(receiver.count(), 0U);
}

// A source that reads slowly, as a disk under load does, and leaves it to the replay to
// tell it the run was stopped (as the sources do): one message a millisecond for 20 s.
class slow_source final : public message_source {
public:
    void prepare() override {}
    pass_result run_pass(const emit_fn& emit) override {
        pass_result result;
        result.files_replayed = 1;
        for (int i = 0; i < 20000; ++i) {
            data_t m = make_buffer(8);
            m->length = 8;
            if (!emit(std::move(m))) {
                result.stopped = true;
                return result;
            }
            emitted.fetch_add(1);
            std::this_thread::sleep_for(1ms);
        }
        return result;
    }
    std::atomic<int> emitted{0};
};

// A source whose passes send nothing and take no time, counting them: thousands of passes
// in a moment. Each pass ends as stopped once the run is.
// One message a pass (a pass that gives none ends the passes), counting the passes.
class counting_source final : public message_source {
public:
    void prepare() override {}
    pass_result run_pass(const emit_fn& emit) override {
        passes.fetch_add(1);
        pass_result result;
        result.files_replayed = 1;
        result.stopped = !emit(make_compact_buffer("x", 1));
        return result;
    }
    std::atomic<uint64_t> passes{0};
};

// --loopback 0 is endless: the passes are counted up in 64 bits and never run out, where a
// 32-bit count of passes left once wrapped from 0 to 4294967295 and ended the run there.
TEST(LastPassMade, EndlessNeverEndsAndACountEndsAtItself) {
    struct Case {
        uint32_t loopback;
        uint64_t passes_made;
        bool over;
    };
    constexpr uint64_t two_to_32 = uint64_t{1} << 32;
    const Case cases[] = {
        {1, 0, false},
        {1, 1, true},
        {3, 2, false},
        {3, 3, true},
        {4294967295, 4294967294, false},
        {4294967295, 4294967295, true},
        {0, 0, false},
        {0, 1, false},
        {0, 4294967295, false},  // where the wrapped count ran out
        {0, two_to_32, false},
        {0, two_to_32 + 1, false},
        {0, std::numeric_limits<uint64_t>::max(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.loopback) + " after " + std::to_string(c.passes_made));
        EXPECT_EQ(last_pass_made(c.loopback, c.passes_made), c.over);
    }
}

// The replay's passes follow that count: exactly `loopback` of them, or on until stopped.
TEST_F(Replay, LoopbackMakesThatManyPassesAndZeroGoesOnUntilStopped) {
    for (const uint32_t loopback : {1U, 3U, 1000U}) {
        SCOPED_TRACE(loopback);
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        replay_config c = config(UDP, receiver.port(), loopback);
        c.exit_when_done = true;
        auto source = std::make_unique<counting_source>();
        counting_source& counting = *source;
        replay r(c, std::move(source), test::stdio_diagnostics(), stop(), {});
        runner run(r, stop());
        ASSERT_TRUE(run.wait(30s));
        EXPECT_EQ(run.error(), "");
        EXPECT_EQ(counting.passes.load(), loopback);
        EXPECT_EQ(r.counters().passes.get(), loopback);
    }
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    replay_config c = config(UDP, receiver.port(), 0);
    c.exit_when_done = true;
    auto source = std::make_unique<counting_source>();
    counting_source& counting = *source;
    replay r(c, std::move(source), test::stdio_diagnostics(), stop(), {});
    runner run(r, stop());
    ASSERT_TRUE(test::wait_until([&] { return counting.passes.load() > 10000; }));
    EXPECT_FALSE(run.done());
    stop().request_stop();
    ASSERT_TRUE(run.wait(5s));
    EXPECT_EQ(run.error(), "");
}

// A pass that gives no message ends the passes, even endless ones, which would otherwise
// follow each other as fast as the input reads and keep a core busy for nothing.
TEST_F(Replay, APassThatGivesNoMessageEndsThePasses) {
    class silent_source final : public message_source {
    public:
        void prepare() override {}
        pass_result run_pass(const emit_fn& /*emit*/) override {
            passes.fetch_add(1);
            pass_result result;
            result.files_replayed = 1;
            return result;
        }
        std::atomic<uint64_t> passes{0};
    };
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    replay_config c = config(UDP, receiver.port(), 0);
    c.exit_when_done = true;
    auto source = std::make_unique<silent_source>();
    silent_source& silent = *source;
    test::buffered_diagnostics out;
    replay r(c, std::move(source), out, stop(), {});
    runner run(r, stop());
    ASSERT_TRUE(run.wait(10s));
    EXPECT_EQ(run.error(), "");
    EXPECT_EQ(silent.passes.load(), 1U);
    EXPECT_EQ(out.warn_text(), "Pass 1 gave no message to send; no further pass is made\n");
}

// A stop during a pass whose queue never fills (the network is faster than the input) ends
// the pass at once: nothing more is queued.
TEST_F(Replay, StopDuringAPassEndsItAtOnce) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    auto source = std::make_unique<slow_source>();
    slow_source& slow = *source;
    replay r(config(UDP, receiver.port()), std::move(source), test::stdio_diagnostics(), stop(),
             {});
    runner run(r, stop());
    ASSERT_TRUE(test::wait_until([&] { return slow.emitted.load() >= 50; }));
    stop().request_stop();
    const int at_stop = slow.emitted.load();
    ASSERT_TRUE(run.wait(5s));
    EXPECT_LE(slow.emitted.load(), at_stop + 1);
    EXPECT_EQ(r.counters().passes.get(), 0U);
}

// Each run has its own stop: two replays in one process, the one stopped ends, the other goes
// on sending until it is stopped too.
TEST_F(Replay, TwoRunsInOneProcessStopIndependently) {
    udp_peer first_receiver;
    udp_peer second_receiver;
    ASSERT_TRUE(first_receiver.ok() && second_receiver.ok());
    stop_token first_stop;
    stop_token second_stop;
    replay first(config(UDP, first_receiver.port(), 0), chunks("first", 10240, true),
                 test::stdio_diagnostics(), first_stop, rate(8000));
    replay second(config(UDP, second_receiver.port(), 0), chunks("second", 10240, true),
                  test::stdio_diagnostics(), second_stop, rate(8000));
    runner first_run(first, first_stop);
    runner second_run(second, second_stop);
    ASSERT_TRUE(first_receiver.wait_for_count(2));
    ASSERT_TRUE(second_receiver.wait_for_count(2));
    first_stop.request_stop();
    ASSERT_TRUE(first_run.wait(5s));
    const size_t second_before = second_receiver.count();
    ASSERT_TRUE(second_receiver.wait_for_count(second_before + 3));
    EXPECT_FALSE(second_run.done());
    second_stop.request_stop();
    ASSERT_TRUE(second_run.wait(5s));
    EXPECT_EQ(first_run.error(), "");
    EXPECT_EQ(second_run.error(), "");
}

// A preload looks at the run flag as it reads: once stopped, it reads no further, so a stop
// ends even the preload of a large file at once.
TEST_F(Replay, AStopEndsAPreloadWithoutReadingFurther) {
    test::write_file(dir_.file("data"), test::pattern_payload(8 << 20));
    chunk_source source(test::stdio_diagnostics(), {dir_.file("data")}, 10240, true);
    source.attach_stop(stop());
    stop().request_stop();
    source.prepare();
    new_stop();
    source.attach_stop(stop());
    size_t emitted = 0;
    const pass_result pass = source.run_pass([&](data_t msg) {
        emitted += msg->length;
        return true;
    });
    EXPECT_FALSE(pass.stopped);
    EXPECT_EQ(emitted, 0U);
}

// An address, port or device that cannot be used is an error naming it, and nothing of the
// replay is left: no thread, no descriptor.
TEST_F(Replay, SetUpFailuresNameTheAddressAndLeaveNothingRunning) {
    const uint16_t port = test::free_port();
    replay holder(config(TCP, port), chunks("x"), test::stdio_diagnostics(), stop(),
                  {});  // listens
    const int threads = poller_threads();
    const int fds = test::count_open_fds(getpid());
    struct Case {
        replay_config config;
        std::string error;
    };
    replay_config device = config(UDP, 30001);
    device.address = "239.1.1.1:30001";
    device.device = "nosuchdev0";
    replay_config unknown = config(UDP, 30001);
    unknown.protocol = UNKNOWN;
    const Case cases[] = {
        {config(TCP, port),
         "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
        {device, "Cannot send to 239.1.1.1:30001 through device nosuchdev0: No such device"},
        {unknown, "Unknown protocol."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(test::thrown_text([&] {
                      replay r(c.config, chunks("x"), test::stdio_diagnostics(), stop(), {});
                  }),
                  c.error);
        // A joined thread may stay listed in /proc for a moment after the join.
        EXPECT_TRUE(test::wait_until([&] { return poller_threads() == threads; }))
            << poller_threads() << " poller threads";
        EXPECT_EQ(test::count_open_fds(getpid()), fds);
    }
}

// The input is checked before anything listens: a client can never connect to a run whose
// input fails.
TEST_F(Replay, InputThatCannotBeReplayedIsAnErrorBeforeAnythingListens) {
    const uint16_t port = test::free_port();
    const int threads = poller_threads();
    const std::string missing = dir_.file("missing");
    EXPECT_EQ(test::thrown_text([&] {
                  replay r(config(TCP, port),
                           std::make_unique<chunk_source>(test::stdio_diagnostics(),
                                                          std::vector<std::string>{missing}, 10240,
                                                          false),
                           test::stdio_diagnostics(), stop(), {});
              }),
              "Failed opening file " + missing + " for reading. errno: 2");
    test::write_capture(dir_.file("c.pcap"), {test::udp_frame("x")});
    test::stdout_capture err(STDERR_FILENO);
    // The reason is on standard error already: the error carries no text of its own.
    EXPECT_THROW(
        {
            replay r(config(TCP, port),
                     std::make_unique<capture_source>(test::stdio_diagnostics(),
                                                      std::vector<std::string>{dir_.file("c.pcap")},
                                                      "udp and", capture_options{}),
                     test::stdio_diagnostics(), stop(), {});
        },
        details::reported_failure);
    EXPECT_EQ(err.stop().rfind("compile fileter failed! ", 0), 0U);
    EXPECT_EQ(poller_threads(), threads);
    EXPECT_FALSE(test::connect_when_listening(port, read_mode::everything, 200ms));
}

// A pass in which no file of the input could be read ends the run with an error; the file
// is named and skipped first.
TEST_F(Replay, APassWithNothingToReplayEndsTheRun) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    replay r(config(UDP, receiver.port(), 0), chunks("some data"), test::stdio_diagnostics(),
             stop(), {});
    ASSERT_EQ(unlink(dir_.file("data").c_str()), 0);
    test::stdout_capture err(STDERR_FILENO);
    runner run(r, stop());
    ASSERT_TRUE(run.wait(10s));
    EXPECT_EQ(run.error(), "No file of the input could be replayed in pass 1");
    EXPECT_EQ(err.stop(), "Failed opening file " + dir_.file("data") +
                              " for reading. errno: 2; file skipped\n");
    EXPECT_EQ(receiver.count(), 0U);
}

}  // namespace
}  // namespace kor
