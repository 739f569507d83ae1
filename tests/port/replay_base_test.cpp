/*
 * Runs replay objects over real loopback sockets and checks when they count as connected and who
 * owns a buffer after it is offered. A UDP replay takes buffers straight after construction, while
 * a TCP replay refuses them until a first client has been accepted and the wake-up handled.
 * Buffers enter through replay_internal either as an lvalue or as a moved handle, and the tests
 * inspect the caller's handle afterwards. The run flag and the statistics are process-wide, so the
 * fixture resets both before each test.
 */
#include "replay/replay_base.h"

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/run_flag.h"
#include "net/replay_stats.h"
#include "support/loopback_peer.h"
#include "support/replay_fixture.h"
#include "support/wait.h"

namespace kor {
namespace {

using namespace std::chrono_literals;
using test::read_mode;
using test::tcp_peer;
using test::udp_peer;

// Exposes the base's state to the tests.
class probe_replay : public replay_base {
public:
    using replay_base::replay_base;
    using replay_base::handle_;
    using replay_base::is_connected_;
    using replay_base::wakeup_fd_;
    // Tests poll this while another thread sets the flag, so the load has to be atomic.
    bool connected() const { return is_connected_.load(std::memory_order_acquire); }
};

class ReplayBase : public ::testing::Test {
protected:
    void SetUp() override {
        keep_running_ = true;
        stats = replay_stats{};
    }
    void TearDown() override { keep_running_ = true; }
};

TEST_F(ReplayBase, UdpIsConnectedAtOnceWithoutAWakeupDescriptor) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    probe_replay replay("127.0.0.1:" + std::to_string(receiver.port()), 0, UDP, "");
    EXPECT_TRUE(replay.connected());
    EXPECT_EQ(replay.wakeup_fd_, retired_fd);
    EXPECT_EQ(replay.handle_, nullptr);

    data_t kept = make_buffer();
    kept->length = 3;
    memcpy(kept->buf, "abc", 3);
    ASSERT_TRUE(replay.replay_internal(kept));
    EXPECT_TRUE(kept);  // kept by the caller, shared with the queue
    ASSERT_TRUE(receiver.wait_for_count(1));
    EXPECT_EQ(receiver.datagrams()[0], "abc");
}

TEST_F(ReplayBase, TcpConnectsWithTheFirstClientAndStaysConnected) {
    const uint16_t port = test::free_port();
    probe_replay replay("127.0.0.1:" + std::to_string(port), 0, TCP, "");
    EXPECT_NE(replay.wakeup_fd_, retired_fd);
    EXPECT_FALSE(replay.connected());

    // No queue before a client: the offer fails and leaves the buffer with the caller.
    data_t fresh = make_buffer();
    // A refused move must leave the handle intact, because this same buffer is filled and sent
    // once the client is there.
    EXPECT_FALSE(replay.replay_internal(std::move(fresh)));
    EXPECT_TRUE(fresh);
    data_t kept = make_buffer();
    EXPECT_FALSE(replay.replay_internal(kept));
    // A count of 1 shows that the refused offer left no second reference behind.
    EXPECT_EQ(kept.use_count(), 1);

    {
        auto client = test::connect_when_listening(port);
        ASSERT_TRUE(client);
        // The client's connect can finish before the replay has handled the wake-up, and an offer
        // made in that gap could still be refused.
        ASSERT_TRUE(test::wait_until([&] { return replay.connected(); }));
        fresh->length = 5;
        memcpy(fresh->buf, "hello", 5);
        ASSERT_TRUE(replay.replay_internal(std::move(fresh)));
        EXPECT_FALSE(fresh);  // moved into the queue
        ASSERT_TRUE(client->wait_for_size(5));
        EXPECT_EQ(client->bytes(), "hello");
    }
    // The client has gone; the replay still counts as connected.
    EXPECT_TRUE(replay.connected());
}

TEST_F(ReplayBase, ReadinessWithNothingToReadChangesNothing) {
    probe_replay replay("127.0.0.1:" + std::to_string(test::free_port()), 0, TCP, "");
    replay.in_event();  // the eventfd holds 0: the read fails with EAGAIN
    EXPECT_FALSE(replay.connected());
}

TEST_F(ReplayBase, TcpReplayWithoutClientIsDestroyedPromptly) {
    const auto before = std::chrono::steady_clock::now();
    {
        // The destructor runs at the closing brace, so the measured time covers both construction
        // and teardown.
        probe_replay replay("127.0.0.1:" + std::to_string(test::free_port()), 0, TCP, "");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, test::scaled(2s));
}

TEST_F(ReplayBase, UnknownProtocolThrows) {
    try {
        probe_replay replay("127.0.0.1:9", 0, UNKNOWN, "");
        FAIL() << "no exception";
    } catch (const details::kor_ex& e) {
        EXPECT_STREQ(e.what(), "Unknown protocol.");
    }
}

}  // namespace
}  // namespace kor
