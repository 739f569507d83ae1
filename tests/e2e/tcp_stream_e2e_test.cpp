// Captured TCP replayed by the real binary as the stream its sender wrote: retransmissions,
// reordering, overlaps and a hole in a capture written here, the client's bytes compared with
// the stream (and with tshark's own reassembly where tshark is installed).
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_writer.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"

namespace kor::test {
namespace {

constexpr uint32_t ISN = 0xFFFFF000U;  // the stream wraps the 32-bit sequence space

frame_t segment(const std::string& stream, size_t from, size_t to, uint8_t flags = 0x18) {
    frame_options o;
    o.tcp_sequence = ISN + 1 + static_cast<uint32_t>(from);
    o.tcp_flags = flags;
    return tcp_frame(std::string_view(stream).substr(from, to - from), o);
}

frame_t bare(uint32_t sequence, uint8_t flags) {
    frame_options o;
    o.tcp_sequence = sequence;
    o.tcp_flags = flags;
    return tcp_frame("", o);
}

// What a busy feed's capture holds: the handshake, segments in order, a retransmission, two
// segments swapped, one that overlaps its neighbours, a late duplicate, and the FIN.
std::vector<frame_t> messy_capture(const std::string& s) {
    return {
        bare(ISN, 0x02),  // SYN
        segment(s, 0, 700),
        segment(s, 700, 1400),
        segment(s, 700, 1400),   // retransmission
        segment(s, 2100, 2800),  // arrives before the one it follows
        segment(s, 1400, 2100),
        segment(s, 2500, 3300),  // overlaps the bytes before it
        segment(s, 3300, 4096),
        segment(s, 0, 700),          // a late duplicate
        bare(ISN + 1 + 4096, 0x11),  // FIN|ACK
    };
}

class TcpStreamE2E : public sender_test {
protected:
    // Replays `path` to one client with --exit-when-done and returns what it received.
    std::string replay(const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--filepath", path,  "--filetype",       "1",
                                         "--filter",   "tcp", "--exit-when-done", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        start(args);
        auto client = connect_when_listening(port_);
        EXPECT_TRUE(client);
        if (!client) {
            return {};
        }
        EXPECT_TRUE(client->wait_for_eof());
        const auto status = sender_.wait_exit(std::chrono::seconds(20));
        EXPECT_TRUE(status && status->exited && status->code == 0);
        return client->bytes();
    }
};

TEST_F(TcpStreamE2E, MessyCaptureReplaysAsTheStreamThatWasSent) {
    const std::string stream = pattern_payload(4096, 7);
    write_capture(dir_.file("messy.pcap"), messy_capture(stream));
    const std::string got = replay(dir_.file("messy.pcap"));
    EXPECT_EQ(got.size(), stream.size());
    EXPECT_TRUE(got == stream);
    const std::string err = sender_.stderr_text();
    EXPECT_NE(err.find(" tcp_directions=1 "), std::string::npos) << err;
    EXPECT_NE(err.find(" tcp_holes=0 "), std::string::npos) << err;
    EXPECT_NE(err.find(" tcp_out_of_order=1 "), std::string::npos) << err;
}

TEST_F(TcpStreamE2E, WithoutReassemblyEverySegmentGoesAsCaptured) {
    const std::string stream = pattern_payload(4096, 7);
    const std::vector<frame_t> frames = messy_capture(stream);
    write_capture(dir_.file("messy.pcap"), frames);
    std::string wire;
    for (const auto& [from, to] : std::vector<std::pair<size_t, size_t>>{{0, 700},
                                                                         {700, 1400},
                                                                         {700, 1400},
                                                                         {2100, 2800},
                                                                         {1400, 2100},
                                                                         {2500, 3300},
                                                                         {3300, 4096},
                                                                         {0, 700}}) {
        wire += stream.substr(from, to - from);
    }
    EXPECT_TRUE(replay(dir_.file("messy.pcap"), {"--reassemble", "0"}) == wire);
}

TEST_F(TcpStreamE2E, AHoleTheCaptureMissedIsReportedAndSkipped) {
    const std::string stream = pattern_payload(3000, 9);
    write_capture(dir_.file("hole.pcap"),
                  {bare(ISN, 0x02), segment(stream, 0, 1000), segment(stream, 2000, 3000),
                   bare(ISN + 1 + 3000, 0x11)});
    const std::string got = replay(dir_.file("hole.pcap"));
    EXPECT_TRUE(got == stream.substr(0, 1000) + stream.substr(2000)) << got.size();
    const std::string err = sender_.stderr_text();
    EXPECT_NE(err.find("TCP stream 10.0.0.1:40000 > 10.0.0.2:5000: 1000 bytes missing from the "
                       "capture ("),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" tcp_missing_bytes=1000"), std::string::npos) << err;
}

TEST_F(TcpStreamE2E, TwoDirectionsAreNamedWithAHintToNarrowTheFilter) {
    // The capture writer's frames all run 10.0.0.1 -> 10.0.0.2; the ports tell the two apart.
    const std::string a = pattern_payload(500, 1);
    frame_options reply;
    reply.src_port = 5000;
    reply.dst_port = 40000;
    reply.tcp_sequence = 77;
    write_capture(dir_.file("both.pcap"),
                  {segment(a, 0, 500), tcp_frame("reply from the server", reply)});
    replay(dir_.file("both.pcap"));
    const std::string err = sender_.stderr_text();
    EXPECT_NE(err.find(" holds 2 TCP directions with payload, replayed interleaved: "
                       "10.0.0.1:40000 > 10.0.0.2:5000 (500 bytes) 10.0.0.1:5000 > "
                       "10.0.0.2:40000 (21 bytes); narrow the filter to one, e.g. the biggest: "
                       "\"tcp and src port 40000\""),
              std::string::npos)
        << err;
}

// A client's short request first, then the server's feed of `feed` in segments of 1500
// bytes, the second of them retransmitted when asked.
void write_session(const std::string& path, const std::string& feed, bool retransmit = false) {
    frame_options request;  // 10.0.0.1:40000 -> 10.0.0.2:5000
    request.tcp_sequence = 500;
    frame_options server;
    server.src_ip = ipv4("10.0.0.2");
    server.dst_ip = ipv4("10.0.0.1");
    server.src_port = 5000;
    server.dst_port = 40000;
    std::vector<frame_t> frames = {tcp_frame("LOGIN", request)};
    for (size_t at = 0; at < feed.size(); at += 1500) {
        server.tcp_sequence = 9000 + static_cast<uint32_t>(at);
        frames.push_back(tcp_frame(std::string_view(feed).substr(at, 1500), server));
        if (retransmit && at == 1500) {
            frames.push_back(frames.back());
        }
    }
    write_capture(path, frames);
}

const char* const PROPOSED_FOR_SESSION = "tcp and src port 5000";

// The client's request comes first, the feed after it: the line names the feed first and
// proposes a filter for it.
TEST_F(TcpStreamE2E, TheHintProposesTheBiggestDirection) {
    const std::string feed = pattern_payload(6000, 3);
    write_session(dir_.file("session.pcap"), feed);
    EXPECT_TRUE(replay(dir_.file("session.pcap")) == "LOGIN" + feed);
    const std::string err = sender_.stderr_text();
    EXPECT_NE(err.find(" holds 2 TCP directions with payload, replayed interleaved: "
                       "10.0.0.2:5000 > 10.0.0.1:40000 (6000 bytes) 10.0.0.1:40000 > "
                       "10.0.0.2:5000 (5 bytes); narrow the filter to one, e.g. the biggest: \"" +
                       std::string(PROPOSED_FOR_SESSION) + "\""),
              std::string::npos)
        << err;
}

// The proposed filter, given back, replays the feed alone, and nothing is said about
// directions any more.
TEST_F(TcpStreamE2E, TheProposedFilterSelectsTheFeedAlone) {
    const std::string feed = pattern_payload(6000, 3);
    write_session(dir_.file("session.pcap"), feed);
    EXPECT_TRUE(replay(dir_.file("session.pcap"), {"--filter", PROPOSED_FOR_SESSION}) == feed);
    EXPECT_EQ(sender_.stderr_text().find("TCP directions"), std::string::npos)
        << sender_.stderr_text();
}

// The listing of a TCP capture names each direction with its reassembled stream bytes (a
// retransmission counts as a segment, not twice in the bytes), the biggest first; with
// --reassemble 0 each destination with the segments' payloads, as a run would send them.
TEST_F(TcpStreamE2E, ListDestinationsShowsEachDirectionsStreamBytes) {
    const std::string feed = pattern_payload(6000, 3);
    write_session(dir_.file("session.pcap"), feed, true);
    const std::vector<std::string> listing = {
        "--filepath", dir_.file("session.pcap"), "--filetype", "1", "--filter",
        "tcp",        "--list-destinations"};
    const run_result r = run_binary(listing);
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.err;
    EXPECT_EQ(r.out,
              "10.0.0.2:5000 > 10.0.0.1:40000 segments=5 bytes=6000\n"
              "10.0.0.1:40000 > 10.0.0.2:5000 segments=1 bytes=5\n"
              "total directions=2 segments=6 bytes=6005\n");
    EXPECT_NE(r.err.find("e.g. the biggest: \"tcp and src port 5000\""), std::string::npos)
        << r.err;

    std::vector<std::string> wire = listing;
    wire.insert(wire.end(), {"--reassemble", "0"});
    const run_result w = run_binary(wire);
    EXPECT_TRUE(w.status.exited && w.status.code == 0) << w.err;
    EXPECT_EQ(w.out,
              "10.0.0.1:40000 messages=5 bytes=7500\n"
              "10.0.0.2:5000 messages=1 bytes=5\n"
              "total destinations=2 messages=6 bytes=7505\n");

    // What a run of the feed's direction alone delivers is what the listing counted.
    EXPECT_EQ(replay(dir_.file("session.pcap"), {"--filter", PROPOSED_FOR_SESSION}).size(), 6000U);
}

// A feed with a hole, interleaved with a second direction's heartbeats every 100 ms of
// capture time up to 4 s: the feed's A0 at 0 ms, A1 (never captured) at 100 ms, then A2, A3
// and A4 at 200, 300 and 400 ms, which wait behind the hole.
void write_feed_with_hole(const std::string& path) {
    constexpr int64_t T0 = 1700000000LL * 1000000000LL;
    constexpr int64_t MS = 1000000;
    capture_writer w(path);
    frame_options feed;  // 10.0.0.1:40000 -> 10.0.0.2:5000
    frame_options beat;
    beat.src_port = 6000;
    beat.dst_port = 5001;
    beat.tcp_sequence = 1;
    for (int64_t t = 0; t <= 4000; t += 50) {
        if (t % 100 == 50) {
            const std::string text = "B" + std::to_string(t);
            w.add_at(tcp_frame(text, beat), T0 + t * MS);
            beat.tcp_sequence += static_cast<uint32_t>(text.size());
        } else if (t <= 400 && t != 100) {
            feed.tcp_sequence = 1 + static_cast<uint32_t>(t / 100) * 2;
            w.add_at(tcp_frame("A" + std::to_string(t / 100), feed), T0 + t * MS);
        }
    }
}

// Where `datagram` is among `all`, or all.size().
size_t place_of(const std::vector<std::string>& all, const std::string& datagram) {
    return static_cast<size_t>(std::find(all.begin(), all.end(), datagram) - all.begin());
}

// The summary's late_max_us, in microseconds; -1 when it is missing.
double late_max_us(const std::string& err) {
    const std::string key = " late_max_us=";
    const size_t at = err.find(key);
    return at == std::string::npos ? -1 : std::stod(err.substr(at + key.size()));
}

// The hole wait is capture time the bytes behind a hole wait for its retransmission: the
// heartbeats go on meanwhile, so with the default 3 s the held bytes go out after the
// heartbeat of 3150 ms and late by some 3 s of capture time, which the lateness figures show;
// with 100 ms they go out after the heartbeat of 250 ms.
TEST_F(TcpStreamE2E, HoleWaitSetsHowLongTheBytesBehindAHoleWait) {
    const std::string path = dir_.file("hole.pcap");
    write_feed_with_hole(path);
    struct row {
        std::vector<std::string> wait;
        std::string after;   // the heartbeat the held bytes follow
        std::string before;  // and the one they come before
        std::string setting;
    };
    const std::vector<row> rows = {
        {{}, "B3150", "B3250", "3000"},
        {{"--hole-wait", "3000"}, "B3150", "B3250", "3000"},
        {{"--hole-wait", "100"}, "B250", "B350", "100"},
    };
    constexpr int SPEED = 4;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.wait));
        udp_peer peer;
        ASSERT_TRUE(peer.ok());
        std::vector<std::string> args = {"--filepath",       path,
                                         "--filetype",       "1",
                                         "--filter",         "tcp",
                                         "--protocol",       "udp",
                                         "--port",           std::to_string(peer.port()),
                                         "--speed",          std::to_string(SPEED),
                                         "--exit-when-done", "1"};
        args.insert(args.end(), r.wait.begin(), r.wait.end());
        const run_result run = run_binary(args);
        EXPECT_TRUE(run.status.exited && run.status.code == 0) << run.err;
        EXPECT_NE(run.out.find("\nhole_wait_ms: " + r.setting + "\n"), std::string::npos)
            << run.out;
        ASSERT_TRUE(peer.wait_for_count(44)) << peer.count();
        const std::vector<std::string> got = peer.datagrams();
        const size_t a2 = place_of(got, "A2");
        ASSERT_LT(a2, got.size());
        EXPECT_EQ(got[a2 - 1], r.after);
        EXPECT_EQ(got[a2 + 1], "A3");
        EXPECT_EQ(place_of(got, r.before), a2 + (r.before == "B350" ? 2 : 3));
        EXPECT_NE(run.err.find("TCP stream 10.0.0.1:40000 > 10.0.0.2:5000: 2 bytes missing from "
                               "the capture (capture time bound); skipped"),
                  std::string::npos)
            << run.err;
        if (r.after == "B3150") {
            // A2, captured at 200 ms, went out after the heartbeat due at 3150 ms.
            EXPECT_GE(late_max_us(run.err), (3150 - 200) * 1000.0 / SPEED) << run.err;
        }
    }
}

TEST_F(TcpStreamE2E, HoleWaitOutOfRangeIsRefused) {
    const std::string path = dir_.file("hole.pcap");
    write_feed_with_hole(path);
    struct row {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string accepted =
        "; accepted: a decimal number of milliseconds from 0 to 9999999999, at most 9 decimals\n";
    const std::vector<row> rows = {
        {{"--hole-wait", "-1"}, "bad value for --hole-wait: \"-1\"" + accepted},
        {{"--hole-wait", "10000000000"}, "bad value for --hole-wait: \"10000000000\"" + accepted},
        {{"--hole-wait", "1s"}, "bad value for --hole-wait: \"1s\"" + accepted},
        {{"--hole-wait", "100", "--reassemble", "0"},
         "refused: --hole-wait needs --reassemble 1\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.err);
        std::vector<std::string> args = {"--filepath", path, "--filetype", "1", "--filter", "tcp"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const run_result run = run_binary(args);
        EXPECT_TRUE(run.status.exited);
        EXPECT_EQ(run.status.code, 2);
        EXPECT_EQ(run.err, r.err);
    }
}

// tshark's own reassembly of the same capture is the oracle, where tshark is installed.
TEST_F(TcpStreamE2E, BytesEqualTsharksFollowedStream) {
    if (system("command -v tshark >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::string stream = pattern_payload(4096, 7);
    write_capture(dir_.file("messy.pcap"), messy_capture(stream));
    const std::string command =
        "tshark -r " + dir_.file("messy.pcap") + " -q -z follow,tcp,raw,0 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // The raw follow output: one hex line per piece, the other direction indented by a tab,
    // between "====" rulers and a header.
    std::string followed;
    char line[65536];
    bool in_body = false;
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) {
            l.pop_back();
        }
        if (l.rfind("====", 0) == 0) {
            in_body = !in_body && followed.empty();
            continue;
        }
        if (!in_body || l.empty() || l[0] == '\t' || l.find(':') != std::string::npos) {
            continue;
        }
        for (size_t i = 0; i + 1 < l.size(); i += 2) {
            followed += static_cast<char>(std::stoi(l.substr(i, 2), nullptr, 16));
        }
    }
    pclose(pipe);
    ASSERT_FALSE(followed.empty()) << "tshark printed no stream";
    EXPECT_TRUE(replay(dir_.file("messy.pcap")) == followed) << followed.size();
}

}  // namespace
}  // namespace kor::test
