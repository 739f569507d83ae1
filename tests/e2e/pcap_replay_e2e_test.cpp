// Capture files replayed by the real binary: the payloads chosen by the filter, per pass, from
// disk and preloaded, over UDP and TCP; the description lines; the filter and file errors, and
// files that cannot be replayed among others.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture_writer.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

class PcapReplayE2E : public sender_test {
protected:
    void SetUp() override {
        // UDP and TCP traffic mixed; a bare acknowledgement, an empty datagram and a
        // 20000-byte datagram too.
        udp_a_ = pattern_payload(300, 1);
        udp_big_ = pattern_payload(20000, 2);
        udp_b_ = pattern_payload(7, 3);
        tcp_a_ = pattern_payload(1400, 4);
        tcp_b_ = pattern_payload(90, 5);
        // One TCP stream: each segment's sequence number follows the bytes before it.
        frame_options ack;
        ack.tcp_flags = 0x10;
        ack.tcp_sequence = 1 + 1400;
        frame_options second;
        second.tcp_sequence = 1 + 1400;
        frame_options options24;
        options24.ip_header_words = 6;
        write_capture(dir_.file("mixed.pcap"),
                      {udp_frame(udp_a_), tcp_frame(tcp_a_), tcp_frame("", ack),
                       udp_frame(udp_big_, options24), tcp_frame(tcp_b_, second), udp_frame(""),
                       udp_frame(udp_b_)});
    }

    // Hides the base class's start() so that every run of this fixture reads its input as
    // captures. The arguments are taken by value because two more are appended.
    void start(std::vector<std::string> args) {
        args.insert(args.end(), {"--filetype", "1"});
        sender_test::start(args);
    }

    // These runs are started without --exit-when-done, so the test ends them itself once
    // everything expected has arrived.
    void stop() { stop_with(SIGINT); }

    std::string udp_a_, udp_big_, udp_b_, tcp_a_, tcp_b_;
};

TEST_F(PcapReplayE2E, UdpPayloadsBecomeDatagramsPerPass) {
    // The 20000-byte payload is one datagram, as it was captured. The empty one has nothing
    // to send and is counted, each time it is read.
    const std::vector<std::string> pass = {udp_a_, udp_big_, udp_b_};
    for (const char* preload : {"0", "1"}) {
        SCOPED_TRACE(std::string("preload ") + preload);
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        port_ = receiver.port();
        start({"--filepath", dir_.file("mixed.pcap"), "--filter", "udp", "--protocol", "udp",
               "--loopback", "2", "--preload", preload});
        std::vector<std::string> expected = pass;
        expected.insert(expected.end(), pass.begin(), pass.end());
        ASSERT_TRUE(receiver.wait_for_count(expected.size()));
        stop();
        EXPECT_TRUE(receiver.datagrams() == expected);
        const auto summary = summary_of(sender_.stderr_text());
        EXPECT_EQ(summary.at("messages"), std::to_string(expected.size()));
        EXPECT_EQ(summary.at("empty_datagrams"), preload[0] == '0' ? "2" : "1");
    }
}

TEST_F(PcapReplayE2E, TcpPayloadsStreamToTheClientPerPass) {
    for (const char* preload : {"0", "1"}) {
        SCOPED_TRACE(std::string("preload ") + preload);
        port_ = free_port();
        // The blanks around "tcp" are part of the test: the filter must still be recognised as
        // naming a protocol. With no --protocol given, the sender listens for a TCP client.
        start({"--filepath", dir_.file("mixed.pcap"), "--filter", "  tcp\t", "--loopback", "3",
               "--preload", preload});
        // The process needs time to start listening, so the connection is retried. The full
        // comparison below also requires that the first pass does not begin before this client is
        // there.
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client);
        const std::string pass = tcp_a_ + tcp_b_;
        // The bare acknowledgement adds nothing: 1400 + 90 = 1490 bytes a pass, 4470 for three. A
        // stream has no message boundaries, so the wait is for a size and not for a count.
        const std::string expected = pass + pass + pass;
        ASSERT_TRUE(client->wait_for_size(expected.size()));
        stop();
        EXPECT_TRUE(client->bytes() == expected) << client->size() << " bytes";
    }
}

TEST_F(PcapReplayE2E, DirectoryOfCapturesIsReplayedInOrderEveryPass) {
    std::filesystem::create_directory(dir_.file("d"));
    write_capture(dir_.file("d/f1"), {udp_frame("one")});
    // Two frames here against one in f1, so a wrong file order or a file cut short changes the
    // received sequence.
    write_capture(dir_.file("d/f2"), {udp_frame("two"), udp_frame("three")});
    for (const char* preload : {"0", "1"}) {
        SCOPED_TRACE(std::string("preload ") + preload);
        udp_peer receiver;
        port_ = receiver.port();
        start({"--filepath", dir_.file("d"), "--filter", "udp", "--protocol", "udp", "--loopback",
               "3", "--preload", preload});
        const std::vector<std::string> pass = {"one", "two", "three"};
        std::vector<std::string> expected;
        for (int i = 0; i < 3; ++i) {
            expected.insert(expected.end(), pass.begin(), pass.end());
        }
        ASSERT_TRUE(receiver.wait_for_count(expected.size()));
        stop();
        EXPECT_EQ(receiver.datagrams(), expected);
        if (std::string(preload) == "0") {
            // One description line per file and pass, in replay order.
            const std::string line1 =
                "reading from file: " + dir_.file("d/f1") + ", link-type EN10MB";
            const std::string line2 =
                "reading from file: " + dir_.file("d/f2") + ", link-type EN10MB";
            std::string order;
            const std::string out = sender_.stdout_text();
            // Reduces the output to one character per description line. Searching again from at +
            // 1 moves past the match just handled; without it the loop would find the same one
            // forever.
            for (size_t at = out.find("reading from file: "); at != std::string::npos;
                 at = out.find("reading from file: ", at + 1)) {
                // compare() stops at the end of the output, so a truncated last line is merely
                // unequal and becomes "?", as does a line with another path or link type.
                order += out.compare(at, line1.size(), line1) == 0   ? "1"
                         : out.compare(at, line2.size(), line2) == 0 ? "2"
                                                                     : "?";
            }
            EXPECT_EQ(order, "121212") << out;
        }
    }
}

// The input is checked with the filter before anything listens or sends: a filter that does
// not compile for any capture is an error with libpcap's message, status 1, and nothing is
// sent. Only a preload, which reads the captures, describes them.
TEST_F(PcapReplayE2E, FilterThatDoesNotCompileIsAnErrorBeforeTheRun) {
    for (const bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "from disk");
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        // The filter starts with a protocol name, unlike "port 80" further down, which is refused
        // for lacking one. What fails here is the "and" without a right-hand side, which only
        // libpcap's compiler notices.
        const run_result r =
            run_binary({"--filetype", "1", "--filepath", dir_.file("mixed.pcap"), "--filter",
                        "udp and", "--protocol", "udp", "--loopback", "2", "--preload",
                        preload ? "1" : "0", "--port", std::to_string(receiver.port())});
        // An exit code means something only if the process ended by itself and not by a signal.
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1);
        // libpcap's reason, alone.
        EXPECT_EQ(r.err.rfind("compile fileter failed! ", 0), 0u) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
        EXPECT_EQ(count_of(r.out, "reading from file: "), preload ? 1u : 0u) << r.out;
        EXPECT_EQ(receiver.count(), 0u);
    }
}

// A directory where only some files can be replayed: each of the others gets one line naming
// it and the reason, once (when the input is checked), and the run replays the rest, every
// pass.
TEST_F(PcapReplayE2E, UnusableFilesAreSkippedWithALineEach) {
    std::filesystem::create_directory(dir_.file("d"));
    // The unusable files sort first and third, so a replayable file follows each of them and shows
    // that the replay goes on.
    write_file(dir_.file("d/a-text"), "plain text, not a capture file");
    write_capture(dir_.file("d/b-capture"), {udp_frame("one"), udp_frame(udp_big_)});
    // A well-formed capture whose link type is the only obstacle. Its payload would appear among
    // the datagrams if the file were replayed after all.
    write_capture(dir_.file("d/c-private"), {udp_frame("never")}, DLT_USER0);
    layered_options cooked;
    // Another link type and IP version than b-capture in the same directory: a filter compiled for
    // Ethernet would test the wrong offsets here, so one program cannot serve both files.
    cooked.linktype = DLT_LINUX_SLL2;
    cooked.ip_version = 6;
    write_capture(dir_.file("d/d-cooked"), {layered_frame("two", cooked)}, DLT_LINUX_SLL2);
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    port_ = receiver.port();
    start(
        {"--filepath", dir_.file("d"), "--filter", "udp", "--protocol", "udp", "--loopback", "2"});
    const std::vector<std::string> pass = {"one", udp_big_, "two"};
    std::vector<std::string> expected = pass;
    expected.insert(expected.end(), pass.begin(), pass.end());
    ASSERT_TRUE(receiver.wait_for_count(expected.size()));
    stop();
    EXPECT_TRUE(receiver.datagrams() == expected);
    const std::string err = sender_.stderr_text();
    // Two passes ran, so a count of 1 also shows that the file is not reported again in each pass.
    EXPECT_EQ(count_of(err, "Open pcap file failed! Error message: "), 1u) << err;
    EXPECT_EQ(count_of(err, " (" + dir_.file("d/a-text") + ")\n"), 1u) << err;
    EXPECT_EQ(count_of(err, "Cannot replay " + dir_.file("d/c-private") + ": link-type " +
                                std::to_string(DLT_USER0) + " is not supported\n"),
              1u)
        << err;
}

TEST_F(PcapReplayE2E, NoReplayableFileEndsWithStatusOneAndTheirLines) {
    std::filesystem::create_directory(dir_.file("d"));
    write_file(dir_.file("d/a-text"), "plain text, not a capture file");
    write_capture(dir_.file("d/b-private"), {udp_frame("never")}, DLT_USER0);
    for (const char* preload : {"0", "1"}) {
        SCOPED_TRACE(std::string("preload ") + preload);
        // --loopback 0 asks for endless passes, so the run can only end because the input has
        // nothing to replay.
        const run_result r =
            run_binary({"--filetype", "1", "--filepath", dir_.file("d"), "--filter", "udp",
                        "--protocol", "udp", "--loopback", "0", "--preload", preload, "--port",
                        std::to_string(free_port(true))});
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(count_of(r.err, "\n"), 2u) << r.err;
        EXPECT_EQ(r.err.rfind("Open pcap file failed! Error message: ", 0), 0u) << r.err;
        // The leading newline ties this text to the start of the second line, after the one for
        // a-text.
        EXPECT_NE(r.err.find("\nCannot replay " + dir_.file("d/b-private") + ": link-type "),
                  std::string::npos)
            << r.err;
    }
}

// A stop ends every state of a capture replay promptly with status 0, however long the state
// would last: reading through millions of frames that the filter rejects or that --from
// passes over (from disk, preloading, looking for the first message of a relative window),
// and compiling a filter that libpcap takes minutes to optimise.
TEST_F(PcapReplayE2E, StopSignalsEndEveryCaptureState) {
    const std::string rejected = dir_.file("rejected.pcap");
    {
        // Four million 14-byte frames of another protocol (ARP): nothing passes "udp".
        capture_writer w(rejected);
        const frame_t arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0x06};
        for (int64_t i = 0; i < 4'000'000; ++i) {
            w.add_at(arp, 1'700'000'000'000'000'000 + i * 1000);
        }
    }
    std::string ports = "udp and (port 1";
    for (int port = 2; port <= 1500; ++port) {
        ports += " or port " + std::to_string(port);
    }
    ports += ")";
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"frames the filter rejects", {"--filter", "udp", "--loopback", "0"}},
        {"preloading them", {"--filter", "udp", "--preload", "1"}},
        {"frames before --from",
         {"--filter", "arp or udp", "--from", "1800000000", "--loopback", "0"}},
        {"looking for the first message", {"--filter", "udp", "--from", "10"}},
        {"compiling a filter", {"--filter", ports}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port_ = free_port(true);
        std::vector<std::string> args = {"--filetype", "1",          "--filepath",
                                         rejected,     "--protocol", "udp"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        start(args);
        // Into the state: a pass over the file takes about 150 ms here, the compilation
        // minutes.
        std::this_thread::sleep_for(50ms);
        // Tens of milliseconds at most; the bound leaves room for a loaded 2-core machine.
        EXPECT_LT(stop_with(SIGINT), scaled(1s)) << sender_.stderr_text();
    }
}

// A run that sends nothing says why and, ending by itself, fails: a VLAN-tagged capture under
// a filter that does not look behind the tags, and a window that misses the capture (a time
// zone slip of an hour).
TEST_F(PcapReplayE2E, EmptyRunSaysWhyAndEndsWithStatusOne) {
    layered_options vlan;
    vlan.vlan_tpids = {0x8100};
    const std::string tagged = dir_.file("vlan.pcap");
    write_capture(tagged, {layered_frame("a", vlan), layered_frame("b", vlan)});
    // Stamped 1 ms apart from 1700000000 s on: 2023-11-14T22:13:20Z.
    const std::string span = "the capture spans 2023-11-14T22:13:20Z to 2023-11-14T22:13:20.001Z";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {"vlan",
         {"--filter", "udp"},
         tagged +
             ": no frame of its 2 frames passed the filter \"udp\"; frames carry VLAN "
             "tags, which the filter does not look behind: try \"vlan and udp\"; " +
             span},
        {"window an hour off",
         {"--filter", "vlan and udp", "--from", "2023-11-14T23:13:20Z"},
         tagged + ": none of its 2 frames lies in the window 2023-11-14T23:13:20Z to (end); " +
             span},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {
            "--filetype",       "1",   "--filepath", tagged,
            "--protocol",       "udp", "--port",     std::to_string(free_port(true)),
            "--exit-when-done", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const run_result r = run_binary(args);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(without_summary(r.err),
                  c.line + "\nNo message was sent: the input gave none to send\n");
    }
    // With the filter that looks behind the tags the same capture replays both messages.
    const run_result whole = run_binary({"--filetype", "1", "--filepath", tagged, "--protocol",
                                         "udp", "--port", std::to_string(free_port(true)),
                                         "--exit-when-done", "1", "--filter", "vlan and udp"});
    EXPECT_EQ(whole.status.code, 0) << whole.err;
    EXPECT_EQ(without_summary(whole.err), "");
}

// Errors of the input end the run with status 1 and their text alone; a file that cannot be
// replayed is named and skipped first, and the input with nothing else to replay ends it.
TEST_F(PcapReplayE2E, ErrorsEndWithTheirTextAndStatusOne) {
    write_file(dir_.file("not-a-capture"), "plain text, not a capture file");
    {
        capture_writer w(dir_.file("bad-length.pcap"));
        w.add(udp_frame("x"), 262145);
    }
    write_capture(dir_.file("private.pcap"), {udp_frame("x")}, DLT_USER0);
    struct Case {
        std::vector<std::string> args;
        std::string err_prefix;
        std::string err_suffix;  // with the prefix, the whole text
    };
    const std::vector<Case> cases = {
        {{"--filepath", dir_.file("missing"), "--filter", "udp"},
         "Cannot find file " + dir_.file("missing") + "\n",
         ""},
        {{"--filepath", dir_.file("mixed.pcap"), "--filter", "   "},
         "Please specify the protocol type: tcp or udp!\n",
         ""},
        {{"--filepath", dir_.file("mixed.pcap"), "--filter", "port 80", "--preload", "1"},
         "Please specify the protocol type: tcp or udp!\n",
         ""},
        {{"--filepath", dir_.file("not-a-capture"), "--filter", "udp"},
         "Open pcap file failed! Error message: ",
         " (" + dir_.file("not-a-capture") + ")\n"},
        {{"--filepath", dir_.file("not-a-capture"), "--filter", "udp", "--preload", "1"},
         "Open pcap file failed! Error message: ",
         " (" + dir_.file("not-a-capture") + ")\n"},
        // Damaged at its first record: the capture opens, but has nothing to replay.
        {{"--filepath", dir_.file("bad-length.pcap"), "--filter", "udp", "--exit-when-done", "1"},
         dir_.file("bad-length.pcap") +
             ": cannot read record 1: safe_pcap_next ERROR: Invalid packet length.; the rest of "
             "the file is skipped\nNo message was sent: the input gave none to send\n",
         ""},
        {{"--filepath", dir_.file("bad-length.pcap"), "--filter", "udp", "--preload", "1",
          "--exit-when-done", "1"},
         dir_.file("bad-length.pcap") +
             ": cannot read record 1: safe_pcap_next ERROR: Invalid packet length.; the rest of "
             "the file is skipped\nNo message was sent: the input gave none to send\n",
         ""},
        {{"--filepath", dir_.file("private.pcap"), "--filter", "udp"},
         "Cannot replay " + dir_.file("private.pcap") + ": link-type " + std::to_string(DLT_USER0) +
             " is not supported\n",
         ""},
        {{"--filepath", dir_.file("private.pcap"), "--filter", "udp", "--preload", "1"},
         "Cannot replay " + dir_.file("private.pcap") + ": link-type " + std::to_string(DLT_USER0) +
             " is not supported\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--filetype", "1", "--protocol", "udp", "--port",
                                 std::to_string(free_port(true))});
        const run_result r = run_binary(args);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1);
        const std::string err = without_summary(r.err);
        if (c.err_suffix.empty()) {
            EXPECT_EQ(err, c.err_prefix);
        } else {
            EXPECT_EQ(err.rfind(c.err_prefix, 0), 0u) << err;
            ASSERT_GT(err.size(), c.err_prefix.size() + c.err_suffix.size()) << err;
            EXPECT_EQ(
                err.compare(err.size() - c.err_suffix.size(), c.err_suffix.size(), c.err_suffix), 0)
                << err;
            EXPECT_EQ(count_of(err, "\n"), count_of(c.err_suffix, "\n")) << err;
        }
    }
}

}  // namespace
}  // namespace kor::test
