// Capture files replayed by the real binary: the payloads chosen by the filter, per pass, from
// disk and preloaded, over UDP and TCP; the description lines; the filter and file errors.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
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
        // UDP and TCP traffic mixed; a bare acknowledgement and a 20000-byte datagram too.
        udp_a_ = pattern_payload(300, 1);
        udp_big_ = pattern_payload(20000, 2);
        udp_b_ = pattern_payload(7, 3);
        tcp_a_ = pattern_payload(1400, 4);
        tcp_b_ = pattern_payload(90, 5);
        frame_options ack;
        ack.tcp_flags = 0x10;
        frame_options options24;
        options24.ip_header_words = 6;
        write_capture(dir_.file("mixed.pcap"),
                      {udp_frame(udp_a_), tcp_frame(tcp_a_), tcp_frame("", ack),
                       udp_frame(udp_big_, options24), tcp_frame(tcp_b_), udp_frame(udp_b_)});
    }

    void start(std::vector<std::string> args) {
        args.insert(args.end(), {"--filetype", "1"});
        sender_test::start(args);
    }

    void stop() { stop_with(SIGINT); }

    std::string udp_a_, udp_big_, udp_b_, tcp_a_, tcp_b_;
};

TEST_F(PcapReplayE2E, UdpPayloadsBecomeDatagramsPerPass) {
    const std::vector<std::string> pass = {udp_a_, udp_big_.substr(0, 10240),
                                           udp_big_.substr(10240), udp_b_};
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
    }
}

TEST_F(PcapReplayE2E, TcpPayloadsStreamToTheClientPerPass) {
    for (const char* preload : {"0", "1"}) {
        SCOPED_TRACE(std::string("preload ") + preload);
        port_ = free_port();
        start({"--filepath", dir_.file("mixed.pcap"), "--filter", "  tcp\t", "--loopback", "3",
               "--preload", preload});
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client);
        const std::string pass = tcp_a_ + tcp_b_;
        const std::string expected = pass + pass + pass;
        ASSERT_TRUE(client->wait_for_size(expected.size()));
        stop();
        EXPECT_TRUE(client->bytes() == expected) << client->size() << " bytes";
    }
}

TEST_F(PcapReplayE2E, DirectoryOfCapturesIsReplayedInOrderEveryPass) {
    std::filesystem::create_directory(dir_.file("d"));
    write_capture(dir_.file("d/f1"), {udp_frame("one")});
    write_capture(dir_.file("d/f2"), {udp_frame("two"), udp_frame("three")});
    for (const char* preload : {"0", "1"}) {
        SCOPED_TRACE(std::string("preload ") + preload);
        udp_peer receiver;
        port_ = receiver.port();
        start({"--filepath", dir_.file("d"), "--filter", "udp", "--protocol", "udp",
               "--loopback", "3", "--preload", preload});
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
            const std::string line1 = "reading from file: " + dir_.file("d/f1") + ", link-type EN10MB";
            const std::string line2 = "reading from file: " + dir_.file("d/f2") + ", link-type EN10MB";
            std::string order;
            const std::string out = sender_.stdout_text();
            for (size_t at = out.find("reading from file: "); at != std::string::npos;
                 at = out.find("reading from file: ", at + 1)) {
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
        const run_result r =
            run_binary({"--filetype", "1", "--filepath", dir_.file("mixed.pcap"), "--filter",
                        "udp and", "--protocol", "udp", "--loopback", "2", "--preload",
                        preload ? "1" : "0", "--port", std::to_string(receiver.port())});
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1);
        const std::string compile = "compile fileter failed! ";
        const std::string none =
            "\nNo capture of the input can be replayed with the filter \"udp and\"\n";
        EXPECT_EQ(r.err.rfind(compile, 0), 0u) << r.err;
        ASSERT_GT(r.err.size(), compile.size() + none.size());
        EXPECT_EQ(r.err.compare(r.err.size() - none.size(), none.size(), none), 0) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 2u) << r.err;
        EXPECT_EQ(count_of(r.out, "reading from file: "), preload ? 1u : 0u) << r.out;
        EXPECT_EQ(receiver.count(), 0u);
    }
}

// Errors of the input end the run with status 1 and their text alone; a file that cannot be
// replayed is named and skipped first, and the input with nothing else to replay ends it.
TEST_F(PcapReplayE2E, ErrorsEndWithTheirTextAndStatusOne) {
    write_file(dir_.file("not-a-capture"), "plain text, not a capture file");
    {
        capture_writer w(dir_.file("bad-length.pcap"));
        w.add(udp_frame("x"), 262145);
    }
    struct Case {
        std::vector<std::string> args;
        std::string err_prefix;
        std::string err_suffix;  // with the prefix, the whole text
    };
    const std::string none = "No capture of the input can be replayed with the filter \"udp\"\n";
    const std::vector<Case> cases = {
        {{"--filepath", dir_.file("missing"), "--filter", "udp"},
         "Cannot find file " + dir_.file("missing") + "\n", ""},
        {{"--filepath", dir_.file("mixed.pcap"), "--filter", "   "},
         "Please specify the protocol type: tcp or udp!\n", ""},
        {{"--filepath", dir_.file("mixed.pcap"), "--filter", "port 80", "--preload", "1"},
         "Please specify the protocol type: tcp or udp!\n", ""},
        {{"--filepath", dir_.file("not-a-capture"), "--filter", "udp"},
         dir_.file("not-a-capture") + ": Open pcap file failed! Error message: ",
         "; file skipped\n" + none},
        {{"--filepath", dir_.file("not-a-capture"), "--filter", "udp", "--preload", "1"},
         dir_.file("not-a-capture") + ": Open pcap file failed! Error message: ",
         "; file skipped\n" + none},
        // Damaged at its first record: the capture opens, but has nothing to replay.
        {{"--filepath", dir_.file("bad-length.pcap"), "--filter", "udp"},
         dir_.file("bad-length.pcap") +
             ": safe_pcap_next ERROR: Invalid packet length.; file skipped\n"
             "No file of the input could be replayed in pass 1\n",
         ""},
        {{"--filepath", dir_.file("bad-length.pcap"), "--filter", "udp", "--preload", "1"},
         dir_.file("bad-length.pcap") +
             ": safe_pcap_next ERROR: Invalid packet length.; file skipped\n" + none,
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
        if (c.err_suffix.empty()) {
            EXPECT_EQ(r.err, c.err_prefix);
        } else {
            EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
            ASSERT_GT(r.err.size(), c.err_prefix.size() + c.err_suffix.size()) << r.err;
            EXPECT_EQ(r.err.compare(r.err.size() - c.err_suffix.size(), c.err_suffix.size(),
                                    c.err_suffix),
                      0)
                << r.err;
            EXPECT_EQ(count_of(r.err, "\n"), count_of(c.err_suffix, "\n")) << r.err;
        }
    }
}

// A directory in which some files are no captures: they are named and skipped, in the check
// before the run and in every pass, and the captures are replayed.
TEST_F(PcapReplayE2E, FilesThatAreNoCapturesAreNamedAndSkipped) {
    std::filesystem::create_directory(dir_.file("d"));
    write_capture(dir_.file("d/f1"), {udp_frame("one")});
    write_file(dir_.file("d/f2"), "notes, not a capture");
    for (const bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "preloaded" : "from disk");
        udp_peer receiver;
        port_ = receiver.port();
        start({"--filepath", dir_.file("d"), "--filter", "udp", "--protocol", "udp",
               "--loopback", "2", "--preload", preload ? "1" : "0"});
        ASSERT_TRUE(receiver.wait_for_count(2));
        // Once in the check or the preload, then once per pass from disk.
        const size_t times = preload ? 1 : 3;
        ASSERT_TRUE(wait_until([&] {
            return count_of(sender_.stderr_text(), "\n") >= times;
        })) << sender_.stderr_text();
        stop();
        EXPECT_EQ(receiver.datagrams(), (std::vector<std::string>{"one", "one"}));
        const std::vector<std::string> lines = lines_of(sender_.stderr_text());
        ASSERT_EQ(lines.size(), times) << sender_.stderr_text();
        const std::string prefix = dir_.file("d/f2") + ": Open pcap file failed! Error message: ";
        const std::string suffix = "; file skipped";
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.size() > prefix.size() + suffix.size() &&
                        line.rfind(prefix, 0) == 0 &&
                        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
                << line;
        }
    }
}

}  // namespace
}  // namespace kor::test
