// What a run says about how far it has come and what it waits for, as a user sees it from the
// real binary: the pass, its per cent and the passes done follow what went out (a receiver
// has it), not what the reader has read; the lines for waiting for a client and for the stop;
// clients that close in order counted apart from those lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/compressed_data.h"
#include "support/json_line.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

// The whole records of a JSON Lines file written while it is read: a last line without its
// line end is left for the next look.
std::vector<json_object> records_so_far(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<json_object> records;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        auto record = parse_json_object(text.substr(at, end - at));
        EXPECT_TRUE(record) << text.substr(at, end - at);
        if (record) {
            records.push_back(std::move(*record));
        }
    }
    return records;
}

double number_of(const json_object& record, const std::string& key) {
    const auto it = record.find(key);
    EXPECT_NE(it, record.end()) << "no key " << key;
    if (it == record.end() || it->second.kind != json_value::NUMBER) {
        return -1;
    }
    return it->second.number;
}

using ProgressE2E = sender_test;

// 100 chunks of 1000 bytes a pass, three passes at 100 a second. The reader is through all
// three at once (the queue holds 1024), so every record during the run would show it ahead.
// What the records show must instead be where sending stands: the pass and its per cent give
// the messages sent, within the one a snapshot may catch between its counters, and the
// receiver has them.
TEST_F(ProgressE2E, PassPerCentAndPassesFollowWhatTheReceiverGot) {
    constexpr size_t CHUNK = 1000;
    constexpr size_t PER_PASS = 100;
    write_file(dir_.file("data"), std::string(CHUNK * PER_PASS, 'x'));
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    port_ = receiver.port();
    const std::string stats = dir_.file("stats.jsonl");
    start({"--filepath", dir_.file("data"), "--chunk", std::to_string(CHUNK), "--protocol", "udp",
           "--pps", "100", "--loopback", "3", "--stats", "0.2", "--stats-file", stats,
           "--exit-when-done", "1"});

    size_t checked = 0;
    size_t reader_ahead = 0;
    size_t seen = 0;
    while (sender_.running()) {
        const std::vector<json_object> records = records_so_far(stats);
        for (; seen < records.size(); ++seen) {
            const json_object& r = records[seen];
            const double messages = number_of(r, "messages");
            // The receiver has what the record counts (loopback loses nothing).
            const auto counted = static_cast<size_t>(messages);
            EXPECT_TRUE(wait_until([&] { return receiver.count() >= counted; }, 5s))
                << receiver.count() << " received, record says " << messages;
            const double pass = number_of(r, "pass");
            const double pct = number_of(r, "progress_pct");
            const double passes = number_of(r, "passes");
            if (pass == 0) {
                EXPECT_EQ(messages, 0);
                continue;
            }
            const double by_progress = (pass - 1) * PER_PASS + pct * PER_PASS / 100;
            EXPECT_LE(std::fabs(by_progress - messages), 1.5)
                << "pass " << pass << " at " << pct << " %, " << messages << " sent";
            EXPECT_EQ(number_of(r, "input_bytes"), pct * CHUNK * PER_PASS / 100);
            EXPECT_EQ(number_of(r, "input_bytes_total"), CHUNK * PER_PASS);
            // Whole passes only: the one being sent is not done until it is out, and counts
            // once the next one starts going out or sending ends.
            if (pct < 100) {
                EXPECT_EQ(passes, pass - 1) << "pass " << pass << " at " << pct << " %";
            } else {
                EXPECT_TRUE(passes == pass || passes == pass - 1) << "pass " << pass;
            }
            if (number_of(r, "read_passes") > passes) {
                ++reader_ahead;
            }
            ++checked;
        }
        wait_until([&] { return records_so_far(stats).size() > seen || !sender_.running(); }, 2s);
    }
    const auto status = sender_.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0) << sender_.stderr_text();
    EXPECT_GE(checked, 5U) << "too few records during the run";
    EXPECT_GE(reader_ahead, 1U) << "the reader was never ahead: the test shows nothing";
    const std::vector<json_object> records = records_so_far(stats);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(number_of(records.back(), "passes"), 3);
    EXPECT_EQ(number_of(records.back(), "progress_pct"), 100);
    EXPECT_EQ(number_of(records.back(), "time_left_s"), 0);
    EXPECT_EQ(summary_of(sender_.stderr_text()).at("passes"), "3");
    EXPECT_EQ(receiver.count(), 3 * PER_PASS);
}

// What the fault stage still holds back at the end of a pass goes out after the pass's last
// message, as messages of its own: each pass adds some. The positions must stay keyed to the
// messages the sender takes, or the pass and its per cent run ahead of what went out by all
// that was held out in the passes before.
TEST_F(ProgressE2E, MessagesHeldBackToAPassEndDoNotPushTheProgressAhead) {
    constexpr size_t CHUNK = 1000;
    constexpr size_t PER_PASS = 10;
    constexpr size_t PASSES = 100;
    constexpr double DEPTH = 4;
    write_file(dir_.file("data"), std::string(CHUNK * PER_PASS, 'x'));
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    const std::string stats = dir_.file("held.jsonl");
    const run_result r = run_binary({"--filepath",
                                     dir_.file("data"),
                                     "--chunk",
                                     std::to_string(CHUNK),
                                     "--protocol",
                                     "udp",
                                     "--port",
                                     std::to_string(receiver.port()),
                                     "--pps",
                                     "1500",
                                     "--loopback",
                                     std::to_string(PASSES),
                                     "--fault",
                                     "reorder=0.3:4",
                                     "--seed",
                                     "5",
                                     "--stats",
                                     "0.05",
                                     "--stats-file",
                                     stats,
                                     "--exit-when-done",
                                     "1"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const std::vector<json_object> records = records_so_far(stats);
    size_t checked = 0;
    for (const json_object& record : records) {
        const double pass = number_of(record, "pass");
        const double messages = number_of(record, "messages");
        if (pass == 0 || messages >= PASSES * PER_PASS) {
            continue;
        }
        const double pct = number_of(record, "progress_pct");
        const double by_progress = (pass - 1) * PER_PASS + pct * PER_PASS / 100;
        // What is held back at the moment is not sent yet, but the messages that went out
        // past it are: a few held back together put the position ahead by a few DEPTHs.
        EXPECT_LE(std::fabs(by_progress - messages), 4 * DEPTH)
            << "pass " << pass << " at " << pct << " %, " << messages << " sent";
        ++checked;
    }
    EXPECT_GE(checked, 5U) << "too few records during the run";
    EXPECT_NE(summary_of(r.err).at("fault_reordered"), "0") << r.err;
}

// An endless run with --duration has an end: the records count down to it.
TEST_F(ProgressE2E, EndlessRunWithADurationSaysTheTimeLeft) {
    write_file(dir_.file("data"), std::string(100 * 1000, 'x'));
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    const std::string stats = dir_.file("left.jsonl");
    const run_result r = run_binary({"--filepath",
                                     dir_.file("data"),
                                     "--chunk",
                                     "1000",
                                     "--protocol",
                                     "udp",
                                     "--port",
                                     std::to_string(receiver.port()),
                                     "--pps",
                                     "200",
                                     "--loopback",
                                     "0",
                                     "--duration",
                                     "1.5",
                                     "--stats",
                                     "0.25",
                                     "--stats-file",
                                     stats,
                                     "--exit-when-done",
                                     "1"});
    ASSERT_EQ(r.status.code, 0) << r.err;
    const std::vector<json_object> records = records_so_far(stats);
    ASSERT_GE(records.size(), 3U);
    size_t counted = 0;
    for (const json_object& record : records) {
        if (number_of(record, "messages") == 0) {
            continue;
        }
        const double left = number_of(record, "time_left_s");
        EXPECT_GE(left, 0);
        // What is left and what went by since the start make the duration, give or take the
        // time before the first send.
        EXPECT_LE(left + number_of(record, "t"), 1.5 + 0.5) << left;
        EXPECT_GE(left + number_of(record, "t"), 1.5 - 0.01) << left;
        ++counted;
    }
    EXPECT_GE(counted, 3U);
    // The duration runs from the first message's due time, the count from when its send
    // returned: the last record may see a few milliseconds still to go.
    EXPECT_LT(number_of(records.back(), "time_left_s"), 0.05);
}

// Messages that all go out in one batch (a few, at top speed) are sent in no time: the rates
// must not be averaged over the wait for the stop that follows, nor over the wait for the
// first client.
TEST_F(ProgressE2E, RatesOfOneBatchAreNotDilutedByTheWaitsAroundIt) {
    write_file(dir_.file("data"), std::string(10 * 100, 'x'));
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    port_ = receiver.port();
    start({"--filepath", dir_.file("data"), "--chunk", "100", "--protocol", "udp"});
    ASSERT_TRUE(sender_.wait_for_stderr("all sent"));
    const auto sent = std::chrono::steady_clock::now();
    wait_until([&] { return std::chrono::steady_clock::now() - sent > 600ms; }, 2s);
    sender_.send_signal(SIGTERM);
    const auto status = sender_.wait_exit(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    const auto summary = summary_of(sender_.stderr_text());
    EXPECT_EQ(summary.at("messages"), "10");
    EXPECT_GE(std::stod(summary.at("duration_s")), 0.6);
    EXPECT_LT(std::stod(summary.at("send_s")), 0.3) << sender_.stderr_text();
    EXPECT_GT(std::stod(summary.at("msgs_per_s")), 10 / 0.3) << sender_.stderr_text();
}

// A --duration that ends the run inside a pass: that pass is not counted, whatever the reader
// read meanwhile (it is passes ahead); the records' per cent says how far it got.
TEST_F(ProgressE2E, DurationEndingInsideAPassCountsOnlyThePassesSentWhole) {
    write_file(dir_.file("data"), std::string(100 * 1000, 'x'));
    struct cut {
        const char* duration;
        const char* passes;
    };
    for (const cut& c : {cut{"0.5", "0"}, cut{"1.5", "1"}}) {
        SCOPED_TRACE(std::string("--duration ") + c.duration);
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        const std::string stats = dir_.file("cut.jsonl");
        const run_result r = run_binary(
            {"--filepath", dir_.file("data"), "--chunk", "1000", "--protocol", "udp", "--port",
             std::to_string(receiver.port()), "--pps", "100", "--loopback", "0", "--duration",
             c.duration, "--stats-file", stats, "--exit-when-done", "1"});
        ASSERT_EQ(r.status.code, 0) << r.err;
        const auto summary = summary_of(r.err);
        EXPECT_EQ(summary.at("passes"), c.passes) << r.err;
        const std::vector<json_object> records = records_so_far(stats);
        ASSERT_FALSE(records.empty());
        const json_object& last = records.back();
        EXPECT_EQ(number_of(last, "passes"), std::stod(c.passes));
        EXPECT_EQ(number_of(last, "pass"), std::stod(c.passes) + 1);
        const double pct = number_of(last, "progress_pct");
        EXPECT_GT(pct, 0);
        EXPECT_LT(pct, 100);
        EXPECT_GT(number_of(last, "read_passes"), std::stod(c.passes));
        EXPECT_EQ(r.err.find("all sent"), std::string::npos) << r.err;
    }
}

// A compressed input's position is the compressed bytes consumed, of the file's size: it
// moves through the pass as the messages go, and ends at the size.
TEST_F(ProgressE2E, CompressedInputIsMeasuredInCompressedBytes) {
    write_file(dir_.file("data.gz"),
               compress(details::compression::gzip, capture_like_bytes(2u << 20, 3)));
    // Whole records of varied payloads, which compress about as a feed does.
    std::vector<frame_t> frames;
    for (size_t i = 0; i < 8000; ++i) {
        const std::string text = std::to_string(i * 7919 % 100003) + " px " +
                                 std::to_string(i * 31 % 997) + " qty " + std::to_string(i % 50);
        frames.push_back(udp_frame(text + std::string(i % 90, static_cast<char>('a' + i % 26))));
    }
    write_capture(dir_.file("feed.pcap"), frames);
    std::ifstream pcap(dir_.file("feed.pcap"), std::ios::binary);
    const std::string pcap_bytes((std::istreambuf_iterator<char>(pcap)),
                                 std::istreambuf_iterator<char>());
    write_file(dir_.file("feed.pcap.zst"), compress(details::compression::zstd, pcap_bytes));
    const uint64_t plain_size = std::filesystem::file_size(dir_.file("data.gz"));
    const uint64_t capture_size = std::filesystem::file_size(dir_.file("feed.pcap.zst"));
    struct input {
        const char* name;
        std::vector<std::string> args;
        uint64_t size;
        // How far the share of the file consumed may stand from the share of the messages
        // sent: gzip gives back its input as it goes; zstd takes in whole blocks, and
        // libpcap reads ahead through its own buffer.
        double tolerance;
    };
    const input inputs[] = {
        {"plain, gzip", {"--filepath", dir_.file("data.gz"), "--pps", "400"}, plain_size, 0.15},
        {"capture, zstd",
         {"--filepath", dir_.file("feed.pcap.zst"), "--filetype", "1", "--filter", "udp", "--pps",
          "20000"},
         capture_size,
         0.5},
    };
    for (const input& in : inputs) {
        SCOPED_TRACE(in.name);
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        const std::string stats = dir_.file("stats.jsonl");
        std::vector<std::string> args = in.args;
        args.insert(args.end(),
                    {"--protocol", "udp", "--port", std::to_string(receiver.port()), "--stats",
                     "0.05", "--stats-file", stats, "--exit-when-done", "1"});
        const run_result r = run_binary(args);
        ASSERT_EQ(r.status.code, 0) << r.err;
        const std::vector<json_object> records = records_so_far(stats);
        ASSERT_FALSE(records.empty());
        size_t midway = 0;
        double before = 0;
        const double all = number_of(records.back(), "messages");
        for (const json_object& record : records) {
            EXPECT_EQ(number_of(record, "input_bytes_total"), static_cast<double>(in.size));
            const double at = number_of(record, "input_bytes");
            EXPECT_GE(at, before) << "the position went back";
            before = at;
            // Evenly compressible data: the share of the file consumed follows the share of
            // the messages sent (decompressed bytes against the compressed size would not).
            EXPECT_NEAR(at / static_cast<double>(in.size), number_of(record, "messages") / all,
                        in.tolerance);
            if (at > 0 && at < static_cast<double>(in.size)) {
                ++midway;
            }
        }
        EXPECT_GE(midway, 2U) << "the position never stood inside the file";
        EXPECT_EQ(number_of(records.back(), "input_bytes"), static_cast<double>(in.size));
        EXPECT_EQ(number_of(records.back(), "progress_pct"), 100);
    }
}

// A TCP run says once that it waits for its first client, before one comes, and once that
// everything is out: only when the socket has taken the last bytes, long after the reader
// read them.
TEST_F(ProgressE2E, WaitingForAClientAndForTheStopAreSaidOnceEach) {
    // More than the socket's send buffer can take, less than the queue holds: the reader is
    // through at once, sending is not until the slow receiver has read most of it.
    const size_t size = (6u << 20) / 10240 * 10240;
    write_file(dir_.file("data"), std::string(size, 'x'));
    const std::string stats = dir_.file("stats.jsonl");
    start({"--filepath", dir_.file("data"), "--stats-file", stats, "--stats", "0.1"});
    ASSERT_TRUE(sender_.wait_for_stderr(listening_line(port_)));
    EXPECT_EQ(sender_.stderr_text(), listening_line(port_));

    auto client = connect_when_listening(port_, read_mode::at_rate, 10s, 64 * 1024, 2u << 20);
    ASSERT_TRUE(client);
    // The reader has read the whole pass while sending has not got through it.
    bool read_not_sent = false;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const json_object& r : records_so_far(stats)) {
                if (number_of(r, "read_passes") == 1 && number_of(r, "passes") == 0) {
                    read_not_sent = true;
                }
            }
            return read_not_sent || client->size() == size;
        },
        20s));
    EXPECT_TRUE(read_not_sent);
    if (client->size() < (1u << 20)) {
        // Four MiB of socket buffers at the most, and the receiver has less than a MiB of
        // six: the last bytes cannot have gone to the socket yet.
        EXPECT_EQ(sender_.stderr_text().find("all sent"), std::string::npos);
    }
    ASSERT_TRUE(client->wait_for_size(size, 30s)) << client->size();
    ASSERT_TRUE(sender_.wait_for_stderr(ALL_SENT_LINE));
    // A client after the end changes neither line.
    tcp_peer late(port_, read_mode::everything);
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(sender_.wait_for_stderr(client_line(late, "connected")));
    stop_with(SIGINT);
    const std::string err = without_summary(sender_.stderr_text());
    EXPECT_EQ(count_of(err, "listening on "), 1U) << err;
    EXPECT_EQ(count_of(err, "all sent"), 1U) << err;
    EXPECT_EQ(err.rfind(listening_line(port_) + client_line(*client, "connected"), 0), 0U) << err;
}

// Where the lines do not belong: no "all sent" when the run ends by itself there
// (--exit-when-done 1) or never gets there (endless); no "listening" line for UDP.
TEST_F(ProgressE2E, WaitingLinesOnlyWhereTheRunWaits) {
    write_file(dir_.file("data"), std::string(30000, 'x'));
    {
        SCOPED_TRACE("TCP, --exit-when-done 1");
        start({"--filepath", dir_.file("data"), "--exit-when-done", "1"});
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->wait_for_eof());
        const auto status = sender_.wait_exit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, 0);
        EXPECT_EQ(without_summary(sender_.stderr_text()),
                  listening_line(port_) + client_line(*client, "connected"));
    }
    {
        SCOPED_TRACE("TCP, endless");
        port_ = free_port();
        start({"--filepath", dir_.file("data"), "--loopback", "0"});
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->wait_for_size(5 * 30000));
        stop_with(SIGINT);
        EXPECT_EQ(without_summary(sender_.stderr_text()),
                  listening_line(port_) + client_line(*client, "connected"));
    }
    {
        SCOPED_TRACE("UDP, one pass, waiting for the stop");
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        port_ = receiver.port();
        start({"--filepath", dir_.file("data"), "--protocol", "udp"});
        ASSERT_TRUE(receiver.wait_for_count(3));
        ASSERT_TRUE(sender_.wait_for_stderr(ALL_SENT_LINE));
        stop_with(SIGTERM);
        EXPECT_EQ(without_summary(sender_.stderr_text()), ALL_SENT_LINE);
    }
}

// A client that closes its end in order and one whose connection is reset (SO_LINGER 0) are
// counted apart, in the summary and the last record.
TEST_F(ProgressE2E, ClientsClosedInOrderAreNotCountedAsLost) {
    write_file(dir_.file("data"), std::string(30000, 'x'));
    const std::string stats = dir_.file("stats.jsonl");
    start(
        {"--filepath", dir_.file("data"), "--loopback", "0", "--mbps", "5", "--stats-file", stats});
    auto orderly = connect_when_listening(port_);
    ASSERT_TRUE(orderly);
    ASSERT_TRUE(orderly->wait_for_size(1));
    orderly->disconnect(false);
    ASSERT_TRUE(sender_.wait_for_stderr(client_line(*orderly, "gone")));
    tcp_peer reset(port_, read_mode::everything);
    ASSERT_TRUE(reset.connected());
    ASSERT_TRUE(reset.wait_for_size(1));
    const std::string lost = "client 127.0.0.1:" + std::to_string(reset.local_port()) + " lost: ";
    reset.disconnect(true);
    ASSERT_TRUE(sender_.wait_for_stderr(lost));
    stop_with(SIGINT);
    const auto summary = summary_of(sender_.stderr_text());
    EXPECT_EQ(summary.at("clients"), "2");
    EXPECT_EQ(summary.at("clients_closed"), "1");
    EXPECT_EQ(summary.at("clients_lost"), "1");
    EXPECT_EQ(summary.at("clients_replaced"), "0");
    const std::vector<json_object> records = records_so_far(stats);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(number_of(records.back(), "clients_closed"), 1);
    EXPECT_EQ(number_of(records.back(), "clients_lost"), 1);
}

}  // namespace
}  // namespace kor::test
