// Faults and load met by the real binary on loopback: a slow receiver, receivers that die in
// mid-stream, signal storms, inputs that vanish between passes, damaged captures and a UDP
// target the system refuses. Every test is bounded in time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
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
    // The socket took the last bytes before the receiver could read them.
    ASSERT_TRUE(sender_.wait_for_stderr(ALL_SENT_LINE));
    stop_with(SIGINT);
    // Anything sent beyond the file would still be read before the end of the stream.
    EXPECT_TRUE(wait_until([&] { return receiver->eof(); }));
    const std::string got = receiver->bytes();
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(first_difference(got, content), std::string::npos);
    EXPECT_EQ(without_summary(sender_.stderr_text()),
              listening_line(port_) + client_line(*receiver, "connected") + ALL_SENT_LINE);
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
    std::vector<uint16_t> ports;
    std::vector<size_t> read_sizes;  // what each receiver had read when it was killed
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("receiver " + std::to_string(round));
        auto client = connect_when_listening(port_, read_mode::slowly, 10s, 16 * 1024);
        ASSERT_TRUE(client);
        ports.push_back(client->local_port());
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
        read_sizes.push_back(client->size());
        previous_last_chunk =
            static_cast<int64_t>(offset_at(client->bytes(), (client->size() - 8) / 8 * 8) / CHUNK);
        // The sender must notice and close the dead connection before the next one comes.
        ASSERT_TRUE(wait_until([&] { return count_open_fds(sender_.pid()) == baseline - 1; }))
            << count_open_fds(sender_.pid()) << " descriptors open, " << baseline - 1
            << " expected";
    }
    EXPECT_TRUE(sender_.running());
    stop_with(SIGINT);
    // Each receiver is named when it comes and when the sender finds it dead: by a read that
    // sees the reset ("gone"), or by the send that fails ("lost: " with the reason, and
    // "Socket error" on standard output).
    std::vector<std::string> lines = lines_of(without_summary(sender_.stderr_text()));
    ASSERT_EQ(lines.size(), 2 * ports.size() + 1) << without_summary(sender_.stderr_text());
    EXPECT_EQ(lines.front() + "\n", listening_line(port_));
    lines.erase(lines.begin());
    size_t failed_sends = 0;
    uint64_t unacked = 0;
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE("receiver " + std::to_string(i));
        const std::string name = "client 127.0.0.1:" + std::to_string(ports[i]);
        EXPECT_EQ(lines[2 * i], name + " connected");
        // A reset is a lost connection, whether a read or a send met it; the bytes sent that
        // the receiver never acknowledged went with it.
        std::string end = lines[2 * i + 1];
        if (const size_t tail = end.find("; the last "); tail != std::string::npos) {
            uint64_t never = 0;
            uint64_t sent = 0;
            ASSERT_EQ(std::sscanf(end.c_str() + tail,
                                  "; the last %" SCNu64 " of the %" SCNu64 " bytes", &never, &sent),
                      2)
                << end;
            EXPECT_EQ(end.substr(tail), "; the last " + std::to_string(never) + " of the " +
                                            std::to_string(sent) +
                                            " bytes sent to it were never acknowledged");
            // Most of them: it may have read what it had not acknowledged yet, up to two
            // segments (of 64 KiB at most on loopback) that a delayed acknowledgement covers.
            EXPECT_GE(sent - never + 128 * 1024, read_sizes[i]) << end;
            unacked += never;
            end.resize(tail);
        }
        if (end == name + " lost: Broken pipe") {
            ++failed_sends;
        } else {
            EXPECT_EQ(end, name + " lost: Connection reset by peer");
        }
    }
    // Every one of them lost, none closed in order.
    const auto summary = summary_of(sender_.stderr_text());
    EXPECT_EQ(summary.count("unacked_bytes") != 0 ? summary.at("unacked_bytes") : "0",
              std::to_string(unacked));
    EXPECT_EQ(summary.at("clients_lost"), std::to_string(ports.size()));
    EXPECT_EQ(summary.at("clients_closed"), "0");
    EXPECT_GE(count_of(sender_.stdout_text(), "Socket error\n"), failed_sends);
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
    EXPECT_EQ(without_summary(sender_.stderr_text()),
              listening_line(port_) + client_line(*receiver, "connected"));
}

// A client that connects the moment the port opens, after a long preload: the poller thread
// accepts it while the main thread is still finishing the replay's set-up. Under
// ThreadSanitizer this once showed the wake-up dispatched through the replay's own virtual
// table while its constructor was still writing it.
TEST_F(FaultE2E, ClientConnectedDuringConstructionGetsEverything) {
    const std::string content = offset_stream(32u << 20);
    write_file(dir_.file("data"), content);
    start({"--filepath", dir_.file("data"), "--preload", "1"});
    auto client = connect_when_listening(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(content.size(), 30s)) << client->size();
    ASSERT_TRUE(sender_.wait_for_stderr(ALL_SENT_LINE));
    stop_with(SIGINT);
    EXPECT_EQ(first_difference(client->bytes(), content), std::string::npos);
    // The client may connect before the run starts waiting for one: then it never waits.
    const std::string err = without_summary(sender_.stderr_text());
    const std::string rest = client_line(*client, "connected") + ALL_SENT_LINE;
    EXPECT_TRUE(err == rest || err == listening_line(port_) + rest) << err;
}

// How a run whose only input file became unreadable ends: the client's line, the file named
// and skipped, and the pass that had nothing to replay, status 1. Two passes went out whole
// before, and every byte sent was the file's.
void expect_ended_without_input(process_runner& sender, const tcp_peer& client,
                                const std::string& path, int error_number,
                                const std::string& content) {
    const auto status = sender.wait_exit(10s);
    ASSERT_TRUE(status) << "still running with its input gone";
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    std::vector<std::string> lines = lines_of(without_summary(sender.stderr_text()));
    ASSERT_EQ(lines.size(), 4u) << without_summary(sender.stderr_text());
    EXPECT_EQ(lines[0].rfind("listening on 127.0.0.1:", 0), 0u) << lines[0];
    lines.erase(lines.begin());
    EXPECT_EQ(lines[0] + "\n", client_line(client, "connected"));
    EXPECT_EQ(lines[1], "Failed opening file " + path + " for reading. errno: " +
                            std::to_string(error_number) + "; file skipped");
    const std::string pass = "No file of the input could be replayed in pass ";
    ASSERT_EQ(lines[2].rfind(pass, 0), 0u) << lines[2];
    EXPECT_GE(std::stoul(lines[2].substr(pass.size())), 3u) << lines[2];
    EXPECT_EQ(first_difference(client.bytes(), content), std::string::npos);
}

// Whole copies of the files `a` and `b` (which differ in their first byte) in `got`, with
// perhaps the start of one more at the end: how many copies of `a` follow the last `b`, or
// npos when `got` is not made of them.
size_t copies_after_last(const std::string& got, const std::string& a, const std::string& b) {
    size_t after_b = 0;
    for (size_t at = 0; at < got.size();) {
        const std::string& file = got[at] == b[0] ? b : a;
        const size_t n = std::min(file.size(), got.size() - at);
        if (got.compare(at, n, file, 0, n) != 0) {
            return std::string::npos;
        }
        if (n == file.size()) {
            after_b = &file == &b ? 0 : after_b + 1;
        }
        at += n;
    }
    return after_b;
}

// A file that goes away between passes is named and skipped in every pass from then on. The
// run goes on with the rest of its input; when nothing is left, it ends with status 1.
TEST_F(FaultE2E, InputDeletedBetweenPassesIsNamedAndSkipped) {
    {
        SCOPED_TRACE("the only file");
        const std::string content = offset_stream(30000);
        write_file(dir_.file("single"), content);
        start({"--filepath", dir_.file("single"), "--loopback", "0"});
        // Fast enough that the sender keeps opening its files, slow enough that the bytes
        // it sends until it ends stay few.
        auto client = connect_when_listening(port_, read_mode::at_rate, 10s, 0, 20u << 20);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->wait_for_size(2 * content.size(), 10s));
        ASSERT_EQ(unlink(dir_.file("single").c_str()), 0);
        expect_ended_without_input(sender_, *client, dir_.file("single"), ENOENT, content);
    }
    {
        SCOPED_TRACE("one file of a directory");
        // Small files: the queue then holds few bytes, and the passes without the file soon
        // reach the client.
        const std::string a = offset_stream(2000);
        const std::string b(1000, 'b');
        std::filesystem::create_directory(dir_.file("dir"));
        write_file(dir_.file("dir/a"), a);
        write_file(dir_.file("dir/b"), b);
        port_ = free_port();
        start({"--filepath", dir_.file("dir"), "--loopback", "0"});
        auto client = connect_when_listening(port_, read_mode::at_rate, 10s, 0, 20u << 20);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->wait_for_size(2 * (a.size() + b.size()), 10s));
        ASSERT_EQ(unlink(dir_.file("dir/b").c_str()), 0);
        // The rest of the input goes on: copy after copy of a alone.
        EXPECT_TRUE(wait_until(
            [&] {
                const size_t n = copies_after_last(client->bytes(), a, b);
                return n != std::string::npos && n >= 3;
            },
            20s))
            << copies_after_last(client->bytes(), a, b);
        EXPECT_TRUE(sender_.running());
        stop_with(SIGINT);
        EXPECT_NE(copies_after_last(client->bytes(), a, b), std::string::npos);
        const std::string skipped =
            "Failed opening file " + dir_.file("dir/b") + " for reading. errno: 2; file skipped";
        const std::vector<std::string> lines = lines_of(without_summary(sender_.stderr_text()));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0] + "\n", listening_line(port_));
        EXPECT_EQ(lines[1] + "\n", client_line(*client, "connected"));
        for (size_t i = 2; i < lines.size(); ++i) {
            ASSERT_EQ(lines[i], skipped) << "line " << i;
        }
    }
}

TEST_F(FaultE2E, InputMadeUnreadableBetweenPassesIsNamedAndEndsTheRun) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the sender as another user";
    }
    // The sender runs as nobody, for whom a file without permissions is unreadable.
    const std::string binary = binary_for_nobody();
    const std::string content = offset_stream(30000);
    write_file(dir_.file("data"), content);
    ASSERT_EQ(chmod(dir_.file("data").c_str(), 0644), 0);
    sender_.run_as(65534, 65534);
    start({"--filepath", dir_.file("data"), "--loopback", "0"}, binary);
    auto client = connect_when_listening(port_, read_mode::at_rate, 10s, 0, 20u << 20);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(2 * content.size(), 10s));
    ASSERT_EQ(chmod(dir_.file("data").c_str(), 0), 0);
    expect_ended_without_input(sender_, *client, dir_.file("data"), EACCES, content);
}

// `line` equals `pattern`, in which "{file}" stands for `file` and one "*" for any text
// (libpcap's own messages).
bool matches(const std::string& line, std::string pattern, const std::string& file) {
    if (const size_t at = pattern.find("{file}"); at != std::string::npos) {
        pattern.replace(at, 6, file);
    }
    const size_t star = pattern.find('*');
    if (star == std::string::npos) {
        return line == pattern;
    }
    const size_t tail = pattern.size() - star - 1;
    return line.size() >= pattern.size() - 1 && line.compare(0, star, pattern, 0, star) == 0 &&
           line.compare(line.size() - tail, tail, pattern, star + 1, tail) == 0;
}

// Damaged input: what stands before the damage is sent, the file is named with the record or
// byte where its reading ended and why, the rest of a directory is replayed, the summary
// counts the file, and the run ends with status 1 once everything readable was sent.
TEST_F(FaultE2E, DamagedInputIsNamedCountedAndFailsTheRun) {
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
    std::string zero_length = whole;
    memset(zero_length.data() + record_at[2] + 12, 0, 4);  // the third record's wire length
    std::string zero_first = whole;
    memset(zero_first.data() + record_at[0] + 12, 0, 4);
    // A file after the damaged one in a directory: it is replayed whole.
    const std::vector<std::string> after = {"after one", "after two"};
    write_capture(dir_.file("after.pcap"), {udp_frame(after[0]), udp_frame(after[1])});
    const std::string plain_after = "plain bytes after the damaged file";
    write_file(dir_.file("plain_after"), plain_after);

    struct Case {
        std::string name;
        bool capture;
        std::string bytes;  // empty: a link to /proc/self/mem, whose first byte gives EIO
        size_t delivered;   // payloads sent before the damage
        std::string line;   // after "<file>: "
    };
    const std::vector<Case> cases = {
        {"cut_data", true, whole.substr(0, record_at[3] + 16 + 40), 3,
         "cannot read record 4: truncated dump file; tried to read 1042 captured bytes, only "
         "got 40"},
        {"cut_header", true, whole.substr(0, record_at[3] + 5), 3,
         "cannot read record 4: truncated dump file; tried to read 16 header bytes, only got 5"},
        {"invalid_length", true, zero_length, 2,
         "cannot read record 3: safe_pcap_next ERROR: Invalid packet length."},
        {"invalid_first", true, zero_first, 0,
         "cannot read record 1: safe_pcap_next ERROR: Invalid packet length."},
        {"read_error", false, "", 0, "cannot read at byte 0: Input/output error"},
    };
    const std::string tail = "; the rest of the file is skipped";
    for (const Case& c : cases) {
        for (const bool preload : {false, true}) {
            for (const bool in_directory : {false, true}) {
                SCOPED_TRACE(c.name + (preload ? " preloaded" : " from disk") +
                             (in_directory ? " in a directory" : ""));
                const std::string dir =
                    dir_.file(c.name + (preload ? "_p" : "_d") + (in_directory ? "_dir" : ""));
                std::filesystem::create_directory(dir);
                // "a" sorts before "b": the damaged file is read first.
                const std::string damaged = dir + "/a";
                if (c.bytes.empty()) {
                    std::filesystem::create_symlink("/proc/self/mem", damaged);
                } else {
                    write_file(damaged, c.bytes);
                }
                if (in_directory) {
                    std::filesystem::copy_file(
                        c.capture ? dir_.file("after.pcap") : dir_.file("plain_after"), dir + "/b");
                }
                udp_peer receiver;
                ASSERT_TRUE(receiver.ok());
                port_ = receiver.port();
                std::vector<std::string> args = {
                    "--filepath", in_directory ? dir : damaged, "--protocol",       "udp",
                    "--preload",  preload ? "1" : "0",          "--exit-when-done", "1"};
                if (c.capture) {
                    args.insert(args.end(), {"--filetype", "1", "--filter", "udp"});
                }
                start(args);
                const auto status = sender_.wait_exit(10s);
                ASSERT_TRUE(status) << "still running";
                EXPECT_TRUE(status->exited);
                EXPECT_EQ(status->code, 1);

                std::vector<std::string> expected(
                    payloads.begin(), payloads.begin() + static_cast<std::ptrdiff_t>(c.delivered));
                if (!c.capture) {
                    expected.clear();
                }
                if (in_directory) {
                    if (c.capture) {
                        expected.insert(expected.end(), after.begin(), after.end());
                    } else {
                        expected.push_back(plain_after);
                    }
                }
                ASSERT_TRUE(receiver.wait_for_count(expected.size()));
                EXPECT_EQ(receiver.datagrams(), expected);
                const std::string err = sender_.stderr_text();
                std::vector<std::string> lines = {damaged + ": " + c.line + tail};
                if (expected.empty()) {
                    lines.push_back("No message was sent: the input gave none to send");
                }
                EXPECT_EQ(lines_of(without_summary(err)), lines) << err;
                EXPECT_EQ(summary_of(err)["damaged_inputs"], "1") << err;
            }
        }
    }
}

// A run that passes over a damaged file again and again says so once and counts it every
// pass: a small file looped over would otherwise fill the terminal with the same line.
TEST_F(FaultE2E, ALoopOverADamagedFileSaysItOnceAndCountsEveryPass) {
    const std::string whole_path = dir_.file("whole.pcap");
    write_capture(whole_path, {udp_frame("one"), udp_frame("two"), udp_frame("three")});
    std::ifstream in(whole_path, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cut = dir_.file("cut.pcap");
    write_file(cut, whole.substr(0, whole.size() - 2));  // the third record cut short
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    port_ = receiver.port();
    start({"--filepath", cut, "--filetype", "1", "--filter", "udp", "--protocol", "udp",
           "--loopback", "200", "--exit-when-done", "1"});
    const auto status = sender_.wait_exit(20s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(status->code, 1);
    const std::string err = sender_.stderr_text();
    EXPECT_EQ(
        lines_of(without_summary(err)),
        std::vector<std::string>{cut + ": cannot read record 3: truncated dump file; tried to "
                                       "read 47 captured bytes, only got 45; the rest of the "
                                       "file is skipped"})
        << err;
    const auto summary = summary_of(err);
    EXPECT_EQ(summary.at("damaged_inputs"), "200");
    EXPECT_EQ(summary.at("messages"), "400");
}

// A capture libpcap cannot open at all is named; with nothing else to replay the run ends
// with status 1.
TEST_F(FaultE2E, UnopenableCaptureEndsTheRun) {
    std::string bad_magic(100, 'X');
    write_file(dir_.file("bad_magic"), bad_magic);
    for (const bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "from disk");
        start({"--filetype", "1", "--filter", "udp", "--filepath", dir_.file("bad_magic"),
               "--protocol", "udp", "--preload", preload ? "1" : "0"});
        const auto status = sender_.wait_exit(10s);
        ASSERT_TRUE(status) << "still running without anything to replay";
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 1);
        const std::vector<std::string> lines = lines_of(without_summary(sender_.stderr_text()));
        ASSERT_EQ(lines.size(), 1u) << sender_.stderr_text();
        EXPECT_TRUE(matches(lines[0], "Open pcap file failed! Error message: * ({file})",
                            dir_.file("bad_magic")))
            << lines[0];
    }
}

// The broadcast address, which the system refuses to send to without SO_BROADCAST: every
// datagram fails, and the run stays up. "socket error" comes at most once a second on
// standard output, each time with a line on standard error that gives the count since the
// last one and the system's reason; what came after the last one is said at the stop.
TEST_F(FaultE2E, RefusedUdpTargetIsReportedAtMostOnceASecondAndTheRunStaysUp) {
    write_file(dir_.file("data"), offset_stream(100000));
    const auto began = std::chrono::steady_clock::now();
    start({"--filepath", dir_.file("data"), "--protocol", "udp", "--ip", "255.255.255.255",
           "--loopback", "0"});
    EXPECT_EQ(sender_.stdout_text().find("address: 255.255.255.255:"), 0u);
    // A second report a second after the first: the sending went on.
    ASSERT_TRUE(wait_until([&] { return count_of(sender_.stdout_text(), "socket error\n") >= 2; }))
        << sender_.stdout_text();
    EXPECT_TRUE(sender_.running());
    stop_with(SIGINT);
    const auto lasted = std::chrono::steady_clock::now() - began;

    // One a second at most, and one more at the stop.
    const size_t reports = count_of(sender_.stdout_text(), "socket error\n");
    EXPECT_LE(reports, static_cast<size_t>(lasted / 1s) + 2);
    const std::vector<std::string> lines = lines_of(without_summary(sender_.stderr_text()));
    ASSERT_EQ(lines.size(), reports) << without_summary(sender_.stderr_text());
    const std::string target =
        " not sent to 255.255.255.255:" + std::to_string(port_) + ": Permission denied";
    EXPECT_EQ(lines[0], "socket error: 1 datagram" + target);
    uint64_t said = 1;
    for (size_t i = 1; i < lines.size(); ++i) {
        // Everything the file holds fails over and over: many datagrams each second. The last
        // line, at the stop, says what came after the last report, however few.
        const bool last = i + 1 == lines.size();
        const std::string prefix = "socket error: ";
        if (last && lines[i] == prefix + "1 datagram" + target) {
            ++said;
            continue;
        }
        const std::string suffix = " datagrams" + target;
        ASSERT_TRUE(lines[i].size() > prefix.size() + suffix.size() &&
                    lines[i].rfind(prefix, 0) == 0 &&
                    lines[i].compare(lines[i].size() - suffix.size(), suffix.size(), suffix) == 0)
            << lines[i];
        const std::string count =
            lines[i].substr(prefix.size(), lines[i].size() - prefix.size() - suffix.size());
        EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << lines[i];
        EXPECT_GT(std::stoull(count), 1u) << lines[i];
        said += std::stoull(count);
    }
    // Every refusal is said: the lines add up to the summary's count.
    EXPECT_EQ(std::to_string(said), summary_of(sender_.stderr_text()).at("send_errors"));
}

}  // namespace
}  // namespace kor::test
