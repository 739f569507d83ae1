// Plain files over TCP as the real binary sends them from the page cache: several MiB of
// varied bytes to real clients on loopback, exact to the byte whatever the pacing, chunking
// and passes; fanout, a client that is replaced or lost, a slow client, the limits, a file
// that shrinks under the run, and a stop mid-stream.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

// Blocks of 4 KiB, each numbered in its first 8 bytes over a pattern of its own, so that a
// lost, repeated or shifted chunk shows wherever it is.
std::string varied_bytes(size_t n) {
    std::string bytes;
    bytes.reserve(n + 4096);
    for (uint64_t block = 0; bytes.size() < n; ++block) {
        std::string b = pattern_payload(4096, static_cast<uint8_t>(block % 251));
        memcpy(b.data(), &block, sizeof(block));
        bytes += b;
    }
    bytes.resize(n);
    return bytes;
}

// The smallest message boundary at or after `at` for a file of `size` bytes cut in `chunk`s,
// passes one after the other.
size_t next_boundary(size_t at, size_t size, size_t chunk) {
    const size_t pass = at / size * size;
    const size_t into = at - pass;
    const size_t rounded = (into + chunk - 1) / chunk * chunk;
    return rounded >= size ? pass + size : pass + rounded;
}

class ZeroCopyE2E : public sender_test {
protected:
    // The file of the test, `size` varied bytes.
    const std::string& input(size_t size) {
        content_ = varied_bytes(size);
        write_file(dir_.file("data"), content_);
        return content_;
    }
    // The run's exit status once it ended by itself.
    std::optional<exit_status> wait_end() { return sender_.wait_exit(20s); }

    std::string content_;
};

// The whole file, pass after pass, exact to the byte and counted as sent, at top speed and
// paced, in chunks from 1000 bytes to the largest.
TEST_F(ZeroCopyE2E, PlainFileArrivesExactUnderPacingChunkingAndPasses) {
    const std::string& content = input((6U << 20) + 1234);
    struct Case {
        std::vector<std::string> args;
        size_t chunk;
        int passes;
    };
    const Case cases[] = {
        {{}, 10240, 1},
        {{"--chunk", "4096", "--loopback", "2"}, 4096, 2},
        {{"--chunk", "65507", "--mbps", "400"}, 65507, 1},
        {{"--chunk", "1000", "--pps", "40000", "--loopback", "2"}, 1000, 2},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args) {
            name += a + " ";
        }
        SCOPED_TRACE(name);
        port_ = free_port();
        std::vector<std::string> args = {"--filepath", dir_.file("data"), "--exit-when-done", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        start(args);
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client);
        std::string expected;
        for (int p = 0; p < c.passes; ++p) {
            expected += content;
        }
        ASSERT_TRUE(client->wait_for_eof(20s)) << client->size();
        EXPECT_TRUE(client->bytes() == expected) << client->size() << " of " << expected.size();
        const auto status = wait_end();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0) << sender_.stderr_text();
        const auto summary = summary_of(sender_.stderr_text());
        EXPECT_EQ(summary.at("bytes"), std::to_string(expected.size()));
        const size_t per_pass = (content.size() + c.chunk - 1) / c.chunk;
        EXPECT_EQ(summary.at("messages"), std::to_string(per_pass * c.passes));
    }
}

// Fanout: the first client gets the whole stream, one that joins mid-stream everything from
// a message boundary on, both to the end.
TEST_F(ZeroCopyE2E, FanoutClientsGetTheStreamFromTheirJoin) {
    const std::string& content = input(6U << 20);
    start({"--filepath", dir_.file("data"), "--fanout", "1", "--mbps", "200", "--exit-when-done",
           "1"});
    auto first = connect_when_listening(port_);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->wait_for_size(1U << 20));
    auto second = connect_when_listening(port_);
    ASSERT_TRUE(second);
    ASSERT_TRUE(first->wait_for_eof(20s)) << first->size();
    ASSERT_TRUE(second->wait_for_eof(20s)) << second->size();
    EXPECT_TRUE(first->bytes() == content) << first->size();
    const size_t joined = content.size() - second->size();
    EXPECT_EQ(joined % 10240, 0U) << joined;
    EXPECT_GT(second->size(), 0U);
    EXPECT_TRUE(second->bytes() == content.substr(joined)) << joined;
    const auto status = wait_end();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << sender_.stderr_text();
}

// The newest client takes the stream over from the message after the last one the replaced
// client got a part of; a client that is lost mid-stream leaves the stream to the next one,
// which gets it from a message boundary on to the end, over two passes.
TEST_F(ZeroCopyE2E, ReplacedAndLostClientsHandTheStreamOn) {
    const std::string& content = input((3U << 20) + 777);
    const std::string stream = content + content;
    start({"--filepath", dir_.file("data"), "--mbps", "100", "--loopback", "2", "--exit-when-done",
           "1"});
    auto replaced = connect_when_listening(port_);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(replaced->wait_for_size(1U << 20));
    auto lost = connect_when_listening(port_);
    ASSERT_TRUE(lost);
    ASSERT_TRUE(replaced->wait_for_eof());
    const size_t handed_at = next_boundary(replaced->size(), content.size(), 10240);
    EXPECT_TRUE(replaced->bytes() == stream.substr(0, replaced->size()));
    ASSERT_TRUE(lost->wait_for_size(1U << 20));
    lost->disconnect(true);
    const std::string lost_bytes = lost->bytes();
    EXPECT_TRUE(lost_bytes == stream.substr(handed_at, lost_bytes.size())) << handed_at;
    ASSERT_TRUE(sender_.wait_for_stderr(" gone") || sender_.wait_for_stderr(" lost: "));
    auto last = connect_when_listening(port_);
    ASSERT_TRUE(last);
    ASSERT_TRUE(last->wait_for_eof(20s)) << last->size();
    const size_t from = stream.size() - last->size();
    EXPECT_GE(from, handed_at + lost_bytes.size());
    EXPECT_EQ(next_boundary(from, content.size(), 10240), from);
    EXPECT_TRUE(last->bytes() == stream.substr(from)) << from;
    const auto status = wait_end();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << sender_.stderr_text();
    const auto summary = summary_of(sender_.stderr_text());
    EXPECT_EQ(summary.at("clients_replaced"), "1");
    EXPECT_EQ(summary.at("clients_lost"), "1");
}

// A client that reads slower than the sender sends, into a small buffer: once the socket's
// buffers are full it takes parts of messages, which are reported and resumed exactly.
TEST_F(ZeroCopyE2E, SlowClientGetsEveryByteThroughPartialSends) {
    const std::string& content = input(6U << 20);
    start({"--filepath", dir_.file("data"), "--exit-when-done", "1"});
    auto client = connect_when_listening(port_, read_mode::at_rate, 10s, 4096, 8U << 20);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_eof(20s)) << client->size();
    EXPECT_TRUE(client->bytes() == content) << client->size();
    const auto status = wait_end();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    EXPECT_NE(summary_of(sender_.stderr_text()).at("partial_sends"), "0");
}

// --limit and --duration end the stream where they say, on a message boundary, with exactly
// the bytes before it.
TEST_F(ZeroCopyE2E, LimitAndDurationEndTheStreamOnAMessage) {
    const std::string& content = input(4U << 20);
    struct Case {
        std::vector<std::string> args;
        size_t exact;  // the bytes the client gets; 0: some prefix
    };
    const Case cases[] = {
        {{"--chunk", "1000", "--limit", "100"}, 100000},
        {{"--duration", "0.3", "--mbps", "40"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        port_ = free_port();
        std::vector<std::string> args = {"--filepath", dir_.file("data"), "--exit-when-done", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        start(args);
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->wait_for_eof(20s)) << client->size();
        if (c.exact != 0) {
            EXPECT_EQ(client->size(), c.exact);
        } else {
            EXPECT_GT(client->size(), 0U);
            EXPECT_LT(client->size(), content.size());
            EXPECT_EQ(client->size() % 10240, 0U);
        }
        EXPECT_TRUE(client->bytes() == content.substr(0, client->size()));
        const auto status = wait_end();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0) << sender_.stderr_text();
        EXPECT_EQ(summary_of(sender_.stderr_text()).at("bytes"), std::to_string(client->size()));
    }
}

// A file cut short while its messages wait to go: the client gets the bytes it still has,
// the sender names where it ended, and the run ends with status 1 as for any damaged input.
TEST_F(ZeroCopyE2E, FileThatShrinksUnderTheRunIsReportedAndEndsWithStatusOne) {
    const std::string& content = input(4U << 20);
    start({"--filepath", dir_.file("data"), "--mbps", "8", "--exit-when-done", "1"});
    auto client = connect_when_listening(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(10240));
    ASSERT_EQ(truncate(dir_.file("data").c_str(), 1U << 20), 0);
    ASSERT_TRUE(client->wait_for_eof(20s)) << client->size();
    EXPECT_TRUE(client->bytes() == content.substr(0, 1U << 20)) << client->size();
    const auto status = wait_end();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(sender_.stderr_text().find(dir_.file("data") +
                                         ": cannot read at byte 1048576: the file ends there, "
                                         "but held 4194304 bytes when it was opened (it shrank "
                                         "while it was read); the rest of the file is skipped\n"),
              std::string::npos)
        << sender_.stderr_text();
}

// SIGINT mid-stream, with messages queued and a pacing wait pending: the run ends at once
// with status 0, and the client has an exact prefix of the stream and then its end.
TEST_F(ZeroCopyE2E, SigintMidStreamEndsPromptlyWithAnExactPrefix) {
    const std::string& content = input(6U << 20);
    start({"--filepath", dir_.file("data"), "--mbps", "40", "--loopback", "0"});
    auto client = connect_when_listening(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(512U << 10));
    EXPECT_LT(stop_with(SIGINT), scaled(5s));
    ASSERT_TRUE(client->wait_for_eof());
    EXPECT_LT(client->size(), content.size());
    EXPECT_TRUE(client->bytes() == content.substr(0, client->size())) << client->size();
}

}  // namespace
}  // namespace kor::test
