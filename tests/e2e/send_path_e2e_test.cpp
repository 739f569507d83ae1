// The real binary while it waits and while clients come and go: the processor time it takes
// in each waiting state, descriptors after many idle reconnects, and a client that stops
// reading in the middle of a buffer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/cpu_use.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

using SendPathE2E = sender_test;

// Long enough that a clock tick (10 ms) is a small part of the limit.
constexpr auto WINDOW = 2500ms;
// Of one processor, in every state where the sender has nothing to do.
constexpr double IDLE_LIMIT = 0.02;

// Nothing to do is no work: waiting for a client, for a due time 80 s away, and after the
// last pass (with a TCP client connected, and over UDP), the sender sleeps.
TEST_F(SendPathE2E, EveryWaitingStateTakesUnder2PercentOfACore) {
    const std::string content = pattern_payload(30000);
    write_file(dir_.file("data"), content);
    std::ostringstream shares;
    auto measure = [&](const std::string& state) {
        const double share = cpu_share([this] { return process_cpu_ticks(sender_.pid()); }, WINDOW);
        shares << state << ": " << std::fixed << std::setprecision(1) << share * 100 << " %\n";
        EXPECT_GE(share, 0.0) << state << ": /proc/" << sender_.pid() << "/stat unreadable";
        EXPECT_LT(share, IDLE_LIMIT) << state;
    };
    {
        start({"--filepath", dir_.file("data")});
        measure("waiting for a TCP client");
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client) << sender_.stderr_text();
        ASSERT_TRUE(client->wait_for_size(content.size()));
        measure("a TCP client connected, after the last pass");
        stop_with(SIGINT);
    }
    {
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        port_ = receiver.port();
        start({"--filepath", dir_.file("data"), "--protocol", "udp"});
        ASSERT_TRUE(receiver.wait_for_count(3));
        measure("UDP, after the last pass");
        stop_with(SIGINT);
    }
    {
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        port_ = receiver.port();
        // 0.001 Mbit/s: the first chunk goes at once, the second is due 80 s later.
        start({"--filepath", dir_.file("data"), "--protocol", "udp", "--mbps", "0.001"});
        ASSERT_TRUE(receiver.wait_for_count(1));
        measure("UDP, waiting for a due time");
        EXPECT_EQ(receiver.count(), 1u);
        stop_with(SIGINT);
    }
    std::cout << shares.str();
}

// With --busy-poll 1 the waits spin only while something is coming. Waiting for a due time
// they do; waiting for a first client, with the client gone mid-run, and after the last pass
// (with a TCP client connected, and over UDP) the sender sleeps as without it.
TEST_F(SendPathE2E, BusyPollSpinsOnlyWhileSomethingIsComing) {
    // Generous: spinning threads take a whole core each.
    constexpr double BUSY_IDLE_LIMIT = 0.10;
    const std::string content = pattern_payload(30000);
    write_file(dir_.file("data"), content);
    std::ostringstream shares;
    auto measure = [&](const std::string& state) {
        const double share = cpu_share([this] { return process_cpu_ticks(sender_.pid()); }, WINDOW);
        shares << state << ": " << std::fixed << std::setprecision(1) << share * 100 << " %\n";
        EXPECT_GE(share, 0.0) << state << ": /proc/" << sender_.pid() << "/stat unreadable";
        return share;
    };
    const std::vector<std::string> busy = {"--filepath", dir_.file("data"), "--busy-poll", "1"};
    const auto with = [&busy](std::vector<std::string> more) {
        more.insert(more.begin(), busy.begin(), busy.end());
        return more;
    };
    {
        start(busy);
        EXPECT_LT(measure("waiting for a TCP client"), BUSY_IDLE_LIMIT);
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client) << sender_.stderr_text();
        ASSERT_TRUE(client->wait_for_size(content.size()));
        EXPECT_LT(measure("a TCP client connected, after the last pass"), BUSY_IDLE_LIMIT);
        stop_with(SIGINT);
    }
    {
        start(with({"--loopback", "0"}));
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client) << sender_.stderr_text();
        ASSERT_TRUE(client->wait_for_size(content.size()));
        client->disconnect(true);
        const std::string line = client_line(*client, "");
        const std::string name = line.substr(0, line.size() - 1);  // "client 127.0.0.1:N "
        ASSERT_TRUE(wait_until([&] {
            const std::string err = sender_.stderr_text();
            return err.find(name + "gone\n") != std::string::npos ||
                   err.find(name + "lost: ") != std::string::npos;
        })) << sender_.stderr_text();
        EXPECT_LT(measure("the TCP client gone, mid-run"), BUSY_IDLE_LIMIT);
        stop_with(SIGINT);
    }
    {
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        port_ = receiver.port();
        start(with({"--protocol", "udp"}));
        ASSERT_TRUE(receiver.wait_for_count(3));
        EXPECT_LT(measure("UDP, after the last pass"), BUSY_IDLE_LIMIT);
        stop_with(SIGINT);
    }
    {
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        port_ = receiver.port();
        // The second chunk is due 8 s after the first: a due time coming, so the sender
        // spins. A spinning thread gets this much of a core even on a loaded machine, a
        // sleeping one next to nothing. The reader, with more chunks than the queue holds
        // waiting behind that one, has nothing to win by watching it, and sleeps.
        write_file(dir_.file("long"), pattern_payload(3000 * 1000));
        start({"--filepath", dir_.file("long"), "--busy-poll", "1", "--chunk", "1000", "--protocol",
               "udp", "--mbps", "0.001"});
        ASSERT_TRUE(receiver.wait_for_count(1));
        EXPECT_GT(measure("UDP, waiting for a due time"), 0.05);
        const double reader =
            cpu_share([this] { return main_thread_cpu_ticks(sender_.pid()); }, WINDOW);
        shares << "the reader, its queue full: " << std::fixed << std::setprecision(1)
               << reader * 100 << " %\n";
        EXPECT_GE(reader, 0.0);
        EXPECT_LT(reader, BUSY_IDLE_LIMIT);
        stop_with(SIGINT);
    }
    std::cout << shares.str();
}

// Clients that connect and close again without reading, a thousand times, cost the sender
// no descriptor and no processor time afterwards, and the next client still connects: after
// the last pass it is taken (there is nothing left to send), and while the sender streams
// it gets the stream. With nothing left to send, a client that closed stays until the next
// one replaces it: only bytes sent to it could tell its close from the end of its sending
// side alone, after which it may read on.
TEST_F(SendPathE2E, AThousandIdleReconnectsLeaveDescriptorsFlat) {
    write_file(dir_.file("data"), pattern_payload(30000, 9));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool streaming;
    };
    const Case cases[] = {
        {"after the last pass", {"--filepath", dir_.file("data")}, false},
        // Preloaded: no file is opened during the run, so the count is exact.
        {"streaming at 1 Mbit/s",
         {"--filepath", dir_.file("data"), "--preload", "1", "--loopback", "0", "--mbps", "1"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        port_ = free_port();
        start(c.args);
        // The count to keep: once a first client has come and gone, the sender holds all
        // it holds for the run and no connection.
        auto first = connect_when_listening(port_);
        ASSERT_TRUE(first) << sender_.stderr_text();
        ASSERT_TRUE(first->wait_for_size(c.streaming ? 10240 : 30000));
        first->disconnect(false);
        const std::string name = client_line(*first, "");
        const std::string prefix = name.substr(0, name.size() - 1);  // "client 127.0.0.1:N "
        ASSERT_TRUE(!c.streaming || wait_until([&] {
            const std::string err = sender_.stderr_text();
            return err.find(prefix + "gone\n") != std::string::npos ||
                   err.find(prefix + "lost: ") != std::string::npos;
        })) << sender_.stderr_text();
        const int baseline = count_open_fds(sender_.pid());
        ASSERT_GT(baseline, 0);
        int most = baseline;
        for (int i = 0; i < 1000; ++i) {
            tcp_peer idle(port_, read_mode::never);
            ASSERT_TRUE(idle.connected()) << "reconnect " << i;
            idle.disconnect(false);
            if (i % 50 == 0) {
                most = std::max(most, count_open_fds(sender_.pid()));
            }
        }
        EXPECT_LE(most, baseline + 3) << "descriptors pile up";
        ASSERT_TRUE(wait_until([&] { return count_open_fds(sender_.pid()) == baseline; }))
            << count_open_fds(sender_.pid()) << " descriptors, " << baseline << " before";
        if (!c.streaming) {
            const double share =
                cpu_share([this] { return process_cpu_ticks(sender_.pid()); }, WINDOW);
            EXPECT_LT(share, IDLE_LIMIT) << "after the reconnects";
        }

        tcp_peer next(port_, read_mode::everything);
        ASSERT_TRUE(next.connected());
        ASSERT_TRUE(sender_.wait_for_stderr(client_line(next, "connected")));
        if (c.streaming) {
            EXPECT_TRUE(next.wait_for_size(10240)) << next.size();
        }
        EXPECT_TRUE(sender_.running());
        stop_with(SIGINT);
        EXPECT_EQ(count_of(sender_.stderr_text(), " connected\n"), 1002u);
    }
}

// A client that stops reading in the middle of a buffer holds up nothing: the next client
// takes the stream over at once, and a stop ends the run at once.
TEST_F(SendPathE2E, AClientThatStopsReadingDelaysNeitherTakeoverNorStop) {
    write_file(dir_.file("data"), pattern_payload(1 << 20, 4));
    start({"--filepath", dir_.file("data"), "--loopback", "0"});
    auto stuck = connect_when_listening(port_, read_mode::never, 10s, 4096);
    ASSERT_TRUE(stuck) << sender_.stderr_text();
    ASSERT_TRUE(sender_.wait_for_stdout("Using poll wait to send ")) << "never cut";

    tcp_peer next(port_, read_mode::everything);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(sender_.wait_for_stderr(
        client_line(*stuck, "replaced by 127.0.0.1:" + std::to_string(next.local_port()))));
    // Whole passes of the file go to the new client.
    ASSERT_TRUE(next.wait_for_size(4u << 20, 20s)) << next.size();

    tcp_peer third(port_, read_mode::never, 4096);
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(sender_.wait_for_stderr(
        client_line(next, "replaced by 127.0.0.1:" + std::to_string(third.local_port()))));
    EXPECT_LT(stop_with(SIGINT), scaled(5s));
}

}  // namespace
}  // namespace kor::test
