// Faults and load met by the real binary on loopback: a slow receiver, receivers that die in
// mid-stream, signal storms, inputs that vanish between passes, damaged captures and a UDP
// target the system refuses. Every test is bounded in time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

constexpr size_t CHUNK = 10240;

// n bytes in which every aligned 8-byte word holds its own offset (little endian), so any
// lost, repeated or misplaced byte shows, and so does where in the file a byte came from.
std::string offset_stream(size_t n) {
    std::string s(n, '\0');
    for (size_t at = 0; at < n; at += 8) {
        const uint64_t v = at;
        memcpy(s.data() + at, &v, std::min<size_t>(8, n - at));
    }
    return s;
}

// The file offset that the 8 bytes at `at` of an offset_stream say they come from.
uint64_t offset_at(const std::string& bytes, size_t at) {
    uint64_t v = 0;
    memcpy(&v, bytes.data() + at, 8);
    return v;
}

// Where `got` first differs from `content` repeated endlessly and read from offset `from`
// on; npos when it does not.
size_t first_difference(const std::string& got, const std::string& content, size_t from = 0) {
    size_t at = 0;
    size_t in_content = from % content.size();
    while (at < got.size()) {
        const size_t n = std::min(got.size() - at, content.size() - in_content);
        if (memcmp(got.data() + at, content.data() + in_content, n) != 0) {
            for (size_t i = 0; i < n; ++i) {
                if (got[at + i] != content[in_content + i]) {
                    return at + i;
                }
            }
        }
        at += n;
        in_content = 0;
    }
    return std::string::npos;
}

// The most a TCP socket's send buffer grows to (the third figure of tcp_wmem).
size_t tcp_send_buffer_limit() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t low = 0;
    size_t initial = 0;
    size_t limit = 0;
    in >> low >> initial >> limit;
    return std::max<size_t>(limit, 4u << 20);
}

using FaultE2E = sender_test;

TEST_F(FaultE2E, SlowTcpReceiverGetsEveryByteInOrder) {
    const size_t size = 20u << 20;
    const std::string content = offset_stream(size);
    write_file(dir_.file("data"), content);
    start({"--filepath", dir_.file("data")});
    // About 1 MB/s: the sender's socket stays full, and the rest of the file waits in its
    // queue and in the file for about 20 s.
    auto receiver = connect_when_listening(port_, read_mode::at_rate, 10s, 64 * 1024, 1u << 20);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->wait_for_size(size, 120s)) << "received " << receiver->size();
    stop_with(SIGINT);
    // Anything sent beyond the file would still be read before the end of the stream.
    EXPECT_TRUE(wait_until([&] { return receiver->eof(); }));
    const std::string got = receiver->bytes();
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(first_difference(got, content), std::string::npos);
    EXPECT_EQ(sender_.stderr_text(), "");
}

// Each client is reset in mid-stream, as the kernel does for a receiver that was killed; the
// next client takes the stream over from a buffer boundary, and the sender closes every dead
// connection, so its descriptor count stays where it was.
TEST_F(FaultE2E, KilledReceiversAreReplaced200TimesWithDescriptorsFlat) {
    // The bytes lost with one dead connection (its socket buffers and the buffer whose send
    // failed) must be far less than half the file, so that "later in the file" is clear.
    const size_t chunks = std::max<size_t>(1600, 4 * tcp_send_buffer_limit() / CHUNK);
    const std::string content = offset_stream(chunks * CHUNK);
    write_file(dir_.file("data"), content);
    // Preloaded and endless: no file is opened during the run, so the count is exact.
    start({"--filepath", dir_.file("data"), "--preload", "1", "--loopback", "0"});

    int baseline = -1;
    int64_t previous_last_chunk = -1;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("receiver " + std::to_string(round));
        auto client = connect_when_listening(port_, read_mode::slowly, 10s, 16 * 1024);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->wait_for_size(3 * CHUNK));
        const std::string got = client->bytes();

        // Whole buffers, each following the one before, from a buffer boundary on.
        const uint64_t first = offset_at(got, 0);
        ASSERT_EQ(first % CHUNK, 0u) << "starts inside a buffer";
        ASSERT_EQ(first_difference(got, content, first), std::string::npos);
        const auto first_chunk = static_cast<int64_t>(first / CHUNK);
        if (previous_last_chunk >= 0) {
            const int64_t ahead =
                (first_chunk - previous_last_chunk + static_cast<int64_t>(chunks)) %
                static_cast<int64_t>(chunks);
            EXPECT_GT(ahead, 0) << "repeats what the previous receiver got";
            EXPECT_LT(ahead, static_cast<int64_t>(chunks) / 2) << "not the following buffers";
        }

        if (baseline < 0) {
            baseline = count_open_fds(sender_.pid());
            ASSERT_GT(baseline, 0);
        } else {
            EXPECT_EQ(count_open_fds(sender_.pid()), baseline);
        }
        client->disconnect(true);
        previous_last_chunk =
            static_cast<int64_t>(offset_at(client->bytes(), (client->size() - 8) / 8 * 8) / CHUNK);
        // The sender must notice and close the dead connection before the next one comes.
        ASSERT_TRUE(wait_until([&] { return count_open_fds(sender_.pid()) == baseline - 1; }))
            << count_open_fds(sender_.pid()) << " descriptors open, " << baseline - 1
            << " expected";
    }
    EXPECT_TRUE(sender_.running());
    stop_with(SIGINT);
    EXPECT_EQ(sender_.stderr_text(), "");
}

TEST_F(FaultE2E, SignalStormDoesNotDisturbTheRun) {
    const std::string content = offset_stream(1u << 20);
    write_file(dir_.file("data"), content);
    start({"--filepath", dir_.file("data"), "--loopback", "0"});
    // A reader slower than the sender keeps its socket full, so the signals also meet it
    // while it waits for room.
    auto receiver = connect_when_listening(port_, read_mode::at_rate, 10s, 64 * 1024, 4u << 20);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->wait_for_size(256 * 1024, 20s));
    for (int i = 0; i < 25; ++i) {
        sender_.send_signal(SIGHUP);
        sender_.send_signal(SIGPIPE);
    }
    ASSERT_TRUE(sender_.running()) << "ended by SIGHUP or SIGPIPE";
    // Still streaming: another 1.5 MB, which takes the stream across a pass boundary.
    const size_t after_storm = receiver->size();
    ASSERT_TRUE(receiver->wait_for_size(after_storm + (3u << 19), 20s));
    stop_with(SIGINT);
    const std::string got = receiver->bytes();
    EXPECT_EQ(first_difference(got, content), std::string::npos);
    EXPECT_EQ(sender_.stderr_text(), "");
}

// A client that is there before the replay is built (here during a preload): the poller
// thread accepts it and reports it while the main thread is still constructing the replay.
// Under ThreadSanitizer this once showed the wake-up dispatched through the replay's own
// virtual table while the derived constructor was still writing it.
TEST_F(FaultE2E, ClientConnectedDuringConstructionGetsEverything) {
    const std::string content = offset_stream(32u << 20);
    write_file(dir_.file("data"), content);
    start({"--filepath", dir_.file("data"), "--preload", "1"});
    auto client = connect_when_listening(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(content.size(), 30s)) << client->size();
    stop_with(SIGINT);
    EXPECT_EQ(first_difference(client->bytes(), content), std::string::npos);
    EXPECT_EQ(sender_.stderr_text(), "");
}

// A file that goes away between passes ends the run with the reader's error, soon.
TEST_F(FaultE2E, InputDeletedBetweenPassesEndsWithTheOpenError) {
    write_file(dir_.file("single"), offset_stream(30000));
    std::filesystem::create_directory(dir_.file("dir"));
    write_file(dir_.file("dir/a"), offset_stream(20000));
    write_file(dir_.file("dir/b"), offset_stream(10000));
    struct Case {
        std::string path;    // given to the sender
        std::string doomed;  // removed after two passes
        size_t pass_size;
    };
    for (const Case& c : {Case{dir_.file("single"), dir_.file("single"), 30000},
                          Case{dir_.file("dir"), dir_.file("dir/b"), 30000}}) {
        SCOPED_TRACE(c.path);
        port_ = free_port();
        start({"--filepath", c.path, "--loopback", "0"});
        // Fast enough that the sender keeps opening its files, slow enough that the bytes
        // it sends until it ends stay few.
        auto client = connect_when_listening(port_, read_mode::at_rate, 10s, 0, 20u << 20);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->wait_for_size(2 * c.pass_size, 10s));
        ASSERT_EQ(unlink(c.doomed.c_str()), 0);
        const auto status = sender_.wait_exit(10s);
        ASSERT_TRUE(status) << "still running with its input gone";
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 1);
        EXPECT_EQ(sender_.stderr_text(),
                  "Failed opening file " + c.doomed + " for reading. errno: 2\n");
    }
}

TEST_F(FaultE2E, InputMadeUnreadableBetweenPassesEndsWithTheOpenError) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the sender as another user";
    }
    // The sender runs as nobody, for whom a file without permissions is unreadable.
    const std::string binary = binary_for_nobody();
    write_file(dir_.file("data"), offset_stream(30000));
    ASSERT_EQ(chmod(dir_.file("data").c_str(), 0644), 0);
    sender_.run_as(65534, 65534);
    start({"--filepath", dir_.file("data"), "--loopback", "0"}, binary);
    auto client = connect_when_listening(port_, read_mode::at_rate, 10s, 0, 20u << 20);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(60000, 10s));
    ASSERT_EQ(chmod(dir_.file("data").c_str(), 0), 0);
    const auto status = sender_.wait_exit(10s);
    ASSERT_TRUE(status) << "still running with its input unreadable";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(sender_.stderr_text(),
              "Failed opening file " + dir_.file("data") + " for reading. errno: 13\n");
}

// A capture damaged in the middle: what stands before the damage is sent; the damage either
// ends the capture (a cut record) or ends the run with the reader's error.
TEST_F(FaultE2E, DamagedCaptureSendsWhatPrecedesTheDamage) {
    const std::vector<std::string> payloads = {"first", pattern_payload(300, 1), "third",
                                               pattern_payload(1000, 2)};
    std::vector<frame_t> frames;
    for (const std::string& p : payloads) {
        frames.push_back(udp_frame(p));
    }
    const std::string whole_path = dir_.file("whole.pcap");
    write_capture(whole_path, frames);
    std::ifstream in(whole_path, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Where the records start: a 24-byte file header, then 16 bytes and a frame per record.
    std::vector<size_t> record_at;
    size_t at = 24;
    for (const frame_t& f : frames) {
        record_at.push_back(at);
        at += 16 + f.size();
    }

    std::string cut = whole.substr(0, record_at[3] + 16 + 40);
    std::string zero_length = whole;
    memset(zero_length.data() + record_at[2] + 12, 0, 4);  // the third record's wire length
    std::string bad_magic = whole;
    bad_magic[0] = 'X';
    struct Case {
        std::string name;
        std::string bytes;
        size_t delivered;  // payloads sent before the damage
        std::string err;   // empty: the run goes on until stopped
    };
    const std::vector<Case> cases = {
        {"cut", cut, 3, ""},
        {"zero_length", zero_length, 2, "safe_pcap_next ERROR: Invalid packet length.\n"},
        {"bad_magic", bad_magic, 0, "Open pcap file failed! Error message: "},
    };
    for (const Case& c : cases) {
        for (const char* preload : {"0", "1"}) {
            SCOPED_TRACE(c.name + " preload " + preload);
            write_file(dir_.file(c.name), c.bytes);
            udp_peer receiver;
            ASSERT_TRUE(receiver.ok());
            port_ = receiver.port();
            start({"--filetype", "1", "--filter", "udp", "--filepath", dir_.file(c.name),
                   "--protocol", "udp", "--preload", preload});
            if (c.err.empty()) {
                ASSERT_TRUE(receiver.wait_for_count(c.delivered));
                EXPECT_TRUE(sender_.running());
                stop_with(SIGINT);
                EXPECT_EQ(sender_.stderr_text(), "");
            } else {
                const auto status = sender_.wait_exit(10s);
                ASSERT_TRUE(status) << "still running after a damaged capture";
                EXPECT_TRUE(status->exited);
                EXPECT_EQ(status->code, 1);
                EXPECT_EQ(sender_.stderr_text().rfind(c.err, 0), 0u) << sender_.stderr_text();
                if (c.delivered > 0 && std::string(preload) == "0") {
                    // Whatever was sent before the damage may still be on its way to the
                    // receiver's thread (or was still queued when the process ended).
                    receiver.wait_for_count(c.delivered, 300ms);
                }
            }
            const std::vector<std::string> got = receiver.datagrams();
            // A preloading sender meets the damage before it sends anything.
            const size_t expected = c.err.empty() || std::string(preload) == "0" ? c.delivered : 0;
            ASSERT_LE(got.size(), expected);
            if (c.err.empty()) {
                ASSERT_EQ(got.size(), expected);
            }
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_TRUE(got[i] == payloads[i]) << "datagram " << i;
            }
        }
    }
}

// The broadcast address, which the system refuses to send to without SO_BROADCAST: one
// "socket error", then the process stays up, sending nothing more, until it is stopped.
TEST_F(FaultE2E, RefusedUdpTargetIsReportedOnceAndTheRunStaysUp) {
    write_file(dir_.file("data"), offset_stream(100000));
    start({"--filepath", dir_.file("data"), "--protocol", "udp", "--ip", "255.255.255.255",
           "--loopback", "0"});
    ASSERT_TRUE(sender_.wait_for_stdout("socket error\n")) << sender_.stdout_text();
    EXPECT_FALSE(wait_until(
        [&] { return count_of(sender_.stdout_text(), "socket error") > 1 || !sender_.running(); },
        500ms))
        << sender_.stdout_text();
    EXPECT_EQ(sender_.stdout_text().find("address: 255.255.255.255:"), 0u);
    stop_with(SIGINT);
    EXPECT_EQ(count_of(sender_.stdout_text(), "socket error"), 1u);
    EXPECT_EQ(sender_.stderr_text(), "");
}

}  // namespace
}  // namespace kor::test
