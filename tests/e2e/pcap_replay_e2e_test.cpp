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

TEST_F(PcapReplayE2E, FilterThatDoesNotCompileSkipsTheFileAndKeepsRunning) {
    port_ = free_port(true);
    start({"--filepath", dir_.file("mixed.pcap"), "--filter", "udp and", "--protocol", "udp",
           "--loopback", "2"});
    ASSERT_TRUE(sender_.wait_for_stderr("compile fileter failed! "));
    ASSERT_TRUE(wait_until([&] { return count_of(sender_.stderr_text(), "compile fileter failed! ") == 2; }));
    EXPECT_TRUE(sender_.running());
    stop();
}

TEST_F(PcapReplayE2E, ErrorsEndWithTheirTextAndStatusOne) {
    write_file(dir_.file("not-a-capture"), "plain text, not a capture file");
    {
        capture_writer w(dir_.file("bad-length.pcap"));
        w.add(udp_frame("x"), 262145);
    }
    struct Case {
        std::vector<std::string> args;
        std::string err_prefix;
    };
    const std::vector<Case> cases = {
        {{"--filepath", dir_.file("missing"), "--filter", "udp"},
         "Cannot find file " + dir_.file("missing") + "\n"},
        {{"--filepath", dir_.file("mixed.pcap"), "--filter", "   "},
         "Please specify the protocol type: tcp or udp!\n"},
        {{"--filepath", dir_.file("mixed.pcap"), "--filter", "port 80", "--preload", "1"},
         "Please specify the protocol type: tcp or udp!\n"},
        {{"--filepath", dir_.file("not-a-capture"), "--filter", "udp"},
         "Open pcap file failed! Error message: "},
        {{"--filepath", dir_.file("bad-length.pcap"), "--filter", "udp"},
         "safe_pcap_next ERROR: Invalid packet length.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--filetype", "1", "--protocol", "udp", "--port",
                                 std::to_string(free_port(true))});
        const run_result r = run_binary(args);
        EXPECT_TRUE(r.status.exited);
        EXPECT_EQ(r.status.code, 1);
        EXPECT_EQ(r.err.substr(0, c.err_prefix.size()), c.err_prefix) << r.err;
        EXPECT_EQ(count_of(r.err, "\n"), 1u) << r.err;
    }
}

}  // namespace
}  // namespace kor::test
