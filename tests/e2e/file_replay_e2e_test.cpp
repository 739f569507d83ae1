// Plain data files replayed by the real binary to loopback receivers: the bytes, their
// chunking and order, the passes, the debug dump, the errors users meet, and stopping.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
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

using FileReplayE2E = sender_test;

// The sender is not told to exit when done, so each case collects the expected bytes, stops it
// with SIGINT and compares only after end of stream. Bytes from a surplus pass that reached the
// client would therefore fail the comparison.
TEST_F(FileReplayE2E, TcpClientReceivesTheFileOncePerPass) {
    const std::string content = pattern_payload(25000);
    write_file(dir_.file("data"), content);
    struct Case {
        const char* loopback;
        const char* preload;
    };
    for (const Case& c : {Case{"1", "0"}, Case{"3", "0"}, Case{"1", "1"}, Case{"3", "1"}}) {
        SCOPED_TRACE(std::string("loopback ") + c.loopback + " preload " + c.preload);
        // A new port for each case keeps the client from meeting the previous case's sender or a
        // port still being released.
        port_ = free_port();
        start({"--filepath", dir_.file("data"), "--loopback", c.loopback, "--preload", c.preload});
        auto client = connect_when_listening(port_);
        ASSERT_TRUE(client);
        std::string expected;
        for (int i = 0; i < std::stoi(c.loopback); ++i) {
            expected += content;
        }
        ASSERT_TRUE(client->wait_for_size(expected.size()));
        stop_with(SIGINT);
        ASSERT_TRUE(client->wait_for_eof());
        // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing up to 75000
        // bytes of payload twice.
        EXPECT_TRUE(client->bytes() == expected) << "received " << client->size() << " bytes";
    }
}

// Numbers in names compare by value: plain byte order would put a10 before a9. The files are
// created in the reverse of the expected order, so creation order cannot pass by luck, and the
// content of sub/a0 must not appear, since subdirectories are not entered.
TEST_F(FileReplayE2E, DirectoryArrivesInVersionOrder) {
    write_file(dir_.file("a10"), "<a10>");
    write_file(dir_.file("a9"), "<a9>");
    write_file(dir_.file("a1"), "<a1>");
    std::filesystem::create_directory(dir_.file("sub"));
    write_file(dir_.file("sub/a0"), "<nested>");
    start({"--filepath", dir_.path(), "--loopback", "2"});
    auto client = connect_when_listening(port_);
    ASSERT_TRUE(client);
    const std::string expected = "<a1><a9><a10><a1><a9><a10>";
    ASSERT_TRUE(client->wait_for_size(expected.size()));
    stop_with(SIGTERM);
    EXPECT_EQ(client->bytes(), expected);
}

TEST_F(FileReplayE2E, UdpDatagramsAreTheChunksOfEachFile) {
    // No --chunk is given, so the default of 10240 bytes applies: 20580 bytes make datagrams of
    // 10240, 10240 and 100. Each small file of 10340 makes 10240 and 100; if chunks ran across the
    // two files, their 20680 bytes would make three datagrams (10240, 10240, 200) instead of four.
    const std::string big = pattern_payload(10240 * 2 + 100, 1);
    const std::string small_a = pattern_payload(10340, 2);
    const std::string small_b = pattern_payload(10340, 3);
    write_file(dir_.file("big"), big);
    std::filesystem::create_directory(dir_.file("two"));
    write_file(dir_.file("two/f1"), small_a);
    write_file(dir_.file("two/f2"), small_b);

    struct Case {
        std::string path;
        const char* preload;
        // The datagrams of a single pass in sending order; the loop doubles them for --loopback 2.
        std::vector<std::string> pass;
    };
    const std::vector<Case> cases = {
        {dir_.file("big"),
         "0",
         {big.substr(0, 10240), big.substr(10240, 10240), big.substr(20480)}},
        {dir_.file("big"),
         "1",
         {big.substr(0, 10240), big.substr(10240, 10240), big.substr(20480)}},
        // A chunk never spans two files, also when the directory is preloaded.
        {dir_.file("two"),
         "0",
         {small_a.substr(0, 10240), small_a.substr(10240), small_b.substr(0, 10240),
          small_b.substr(10240)}},
        {dir_.file("two"),
         "1",
         {small_a.substr(0, 10240), small_a.substr(10240), small_b.substr(0, 10240),
          small_b.substr(10240)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " preload " + c.preload);
        // The receiver has to be bound before the sender starts, because UDP does not wait for a
        // peer and early datagrams would be lost. A new one for each case also keeps datagrams of
        // different cases apart.
        udp_peer receiver;
        ASSERT_TRUE(receiver.ok());
        port_ = receiver.port();
        start({"--filepath", c.path, "--protocol", "udp", "--ip", "127.0.0.1", "--loopback", "2",
               "--preload", c.preload});
        std::vector<std::string> expected = c.pass;
        expected.insert(expected.end(), c.pass.begin(), c.pass.end());
        ASSERT_TRUE(receiver.wait_for_count(expected.size()));
        stop_with(SIGINT);
        const std::vector<std::string> got = receiver.datagrams();
        // This must be an ASSERT: the loop below indexes both vectors by the size of one.
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Sizes are compared on their own so that a wrong split is reported as two numbers,
            // while the content check below does not print whole payloads.
            EXPECT_EQ(got[i].size(), expected[i].size()) << "datagram " << i;
            EXPECT_TRUE(got[i] == expected[i]) << "datagram " << i;
        }
    }
}

TEST_F(FileReplayE2E, NothingIsReadBeforeATcpClientConnects) {
    write_file(dir_.file("data"), "written before the start");
    start({"--filepath", dir_.file("data")});
    // Give a sender that would read early the time to do so, then change the file.
    std::this_thread::sleep_for(300ms);
    write_file(dir_.file("data"), "written after the start");
    auto client = connect_when_listening(port_);
    ASSERT_TRUE(client);
    // The new text is 23 bytes long and the old one 24, so a sender that had read early would also
    // get past this wait; the comparison after the stop is what tells the two apart.
    ASSERT_TRUE(client->wait_for_size(23));
    stop_with(SIGINT);
    EXPECT_EQ(client->bytes(), "written after the start");
}

// Eleven bytes show both a full dump row of eight and a short one of three. Each of the two passes
// sends them as one buffer, and seq runs on from 1 to 2 across the passes instead of starting
// again.
TEST_F(FileReplayE2E, DebugDumpsEveryBufferSent) {
    write_file(dir_.file("data"), "ABCDEFGHIJK");
    start({"--filepath", dir_.file("data"), "--debug", "1", "--loopback", "2"});
    auto client = connect_when_listening(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(22));
    const std::string separator = "=============================\n";
    // The client can have all 22 bytes before the dump text has been collected from the sender's
    // output. Stopping is held off until a separator follows "seq: 2", which means the second dump
    // is complete.
    ASSERT_TRUE(wait_until([&] {
        const std::string out = sender_.stdout_text();
        return out.find("seq: 2") != std::string::npos && out.rfind(separator) > out.find("seq: 2");
    }));
    stop_with(SIGINT);
    const std::string dump = "data length: 11\n41 42 43 44 45 46 47 48 \n49 4a 4b \n" + separator;
    const std::string out = sender_.stdout_text();
    EXPECT_NE(out.find("seq: 1\n" + dump + "seq: 2\n" + dump), std::string::npos) << out;
}

// A dump to a standard output that cannot take it (a full disk) is said once on standard
// error, and the run sends everything as without it.
TEST_F(FileReplayE2E, DebugDumpThatCannotBeWrittenIsSaidOnce) {
    write_file(dir_.file("data"), pattern_payload(5000));
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    process_runner sender;
    // The shell takes the binary as $0 and the remaining arguments as "$@". With exec the sender
    // replaces the shell, so the exit status read below is the sender's own; every write to
    // /dev/full fails with ENOSPC.
    sender.start({"-c", "exec \"$0\" \"$@\" >/dev/full", REPLAY_SENDER_BINARY, "--filepath",
                  dir_.file("data"), "--chunk", "100", "--debug", "1", "--protocol", "udp",
                  "--port", std::to_string(receiver.port()), "--exit-when-done", "1"},
                 "/bin/sh");
    const auto status = sender.wait_exit(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    // The 5000 bytes in chunks of 100 make 50 messages, each with a dump to write, yet the whole
    // of standard error apart from the summary must be this one line.
    EXPECT_EQ(without_summary(sender.stderr_text()),
              "Cannot write the --debug dump to standard output: No space left on device; no "
              "more of it is written\n");
    ASSERT_TRUE(receiver.wait_for_count(50));
}

TEST_F(FileReplayE2E, InputErrorsEndWithTheirMessageAndStatusOne) {
    std::filesystem::create_directory(dir_.file("empty"));
    std::filesystem::create_directory(dir_.file("empty/sub"));
    // A socket is neither a file, a directory nor a stream to read (pipes and character
    // devices are read as streams).
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Zeroed first, because the path is copied in without its terminator; the strict length check
    // below leaves at least one zero byte after it.
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    const std::string socket_path = dir_.file("socket");
    ASSERT_LT(socket_path.size(), sizeof(where.sun_path));
    std::copy(socket_path.begin(), socket_path.end(), where.sun_path);
    // It is bind that creates the socket's entry in the directory; nothing has to listen on it.
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&where), sizeof(where)), 0);
    struct Case {
        std::string path;
        std::string err;
    };
    const std::vector<Case> cases = {
        {dir_.file("missing"), "Cannot find file " + dir_.file("missing") + ". errno: 2\n"},
        {dir_.file("empty"), "No files in dir " + dir_.file("empty") + "/\n"},
        {socket_path, "Not support file type.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // No client connects in the tcp runs, so they end only because the path is checked before
        // the wait for a client. The file's content, by contrast, is read after that wait, as
        // NothingIsReadBeforeATcpClientConnects shows.
        for (const char* protocol : {"tcp", "udp"}) {
            const run_result r = run_binary({"--filepath", c.path, "--protocol", protocol, "--port",
                                             std::to_string(free_port())});
            EXPECT_TRUE(r.status.exited);
            EXPECT_EQ(r.status.code, 1);
            EXPECT_EQ(r.err, c.err);
        }
    }
    close(listener);
}

TEST_F(FileReplayE2E, UnreadableFileIsReportedWithItsErrno) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the sender as another user";
    }
    // The sender runs as nobody, for whom the file is unreadable (root reads anything).
    const std::string binary = binary_for_nobody();
    write_file(dir_.file("locked"), "secret");
    ASSERT_EQ(chmod(dir_.file("locked").c_str(), 0), 0);
    for (const char* preload : {"0", "1"}) {
        SCOPED_TRACE(std::string("preload ") + preload);
        process_runner p;
        p.run_as(65534, 65534);
        // UDP needs no client, so the sender gets to opening the file by itself with either
        // preload setting. The expected errno 13 is EACCES.
        p.start({"--filepath", dir_.file("locked"), "--protocol", "udp", "--port",
                 std::to_string(free_port(true)), "--preload", preload},
                binary);
        const auto status = p.wait_exit(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 1);
        EXPECT_EQ(p.stderr_text(),
                  "Failed opening file " + dir_.file("locked") + " for reading. errno: 13\n");
    }
}

// A set-up failure is an error of the run: one line that names the address (and device) with
// the system's reason, status 1, and nothing left running.
TEST_F(FileReplayE2E, PortInUseIsNamedInOneLine) {
    write_file(dir_.file("data"), "x");
    process_runner first;
    first.start({"--filepath", dir_.file("data"), "--port", std::to_string(port_)});
    // Connecting proves that the first sender already listens; without this the second could take
    // the port first and the test would fail by a race.
    ASSERT_TRUE(connect_when_listening(port_));
    const run_result r =
        run_binary({"--filepath", dir_.file("data"), "--port", std::to_string(port_)});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err,
              "Cannot listen on 127.0.0.1:" + std::to_string(port_) + ": Address already in use\n");
}

TEST_F(FileReplayE2E, BadUdpDeviceIsNamedInOneLine) {
    write_file(dir_.file("data"), "x");
    const run_result r =
        run_binary({"--filepath", dir_.file("data"), "--protocol", "udp", "--device", "nosuchdev0",
                    "--ip", "239.1.1.1", "--port", "30001"});
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, "Cannot send to 239.1.1.1:30001 through device nosuchdev0: No such device\n");
}

// Every state the run can be in ends promptly with status 0 on SIGINT and SIGTERM.
TEST_F(FileReplayE2E, StopSignalsEndEveryState) {
    write_file(dir_.file("small"), pattern_payload(30000));
    { std::ofstream big(dir_.file("big"), std::ios::binary); }
    // Sparse, so it costs no disk; preloading it takes long enough to be interrupted.
    std::filesystem::resize_file(dir_.file("big"), 512ull << 20);

    // Typically tens of milliseconds; the bound leaves room for a loaded 2-core machine,
    // while the waits that ignored a stop would take over a minute here.
    const auto stop_promptly = [this](int signal_number) {
        // The time stop_with() gives back is held against a bound that scaled() adapts to the
        // machine.
        EXPECT_LT(stop_with(signal_number), scaled(5s));
    };
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        {
            SCOPED_TRACE("waiting for a client");
            port_ = free_port();
            start({"--filepath", dir_.file("small")});
            stop_promptly(sig);
        }
        {
            SCOPED_TRACE("mid-pass with a client that never reads");
            port_ = free_port();
            // The client never reads, so the socket buffers fill long before 512 MiB have gone and
            // the sender is stuck in the middle of its pass. The 200 ms pause below gives it time
            // to get there before the signal.
            start({"--filepath", dir_.file("big"), "--loopback", "0"});
            auto client = connect_when_listening(port_, read_mode::never, 10s, 4096);
            ASSERT_TRUE(client);
            std::this_thread::sleep_for(200ms);
            stop_promptly(sig);
        }
        {
            SCOPED_TRACE("after the last pass");
            port_ = free_port();
            start({"--filepath", dir_.file("small")});
            auto client = connect_when_listening(port_);
            ASSERT_TRUE(client);
            // Having all 30000 bytes means the single pass is over, so the signal meets a sender
            // that has nothing left to send and only stays up.
            ASSERT_TRUE(client->wait_for_size(30000));
            stop_promptly(sig);
        }
        {
            SCOPED_TRACE("during a preload");
            port_ = free_port();
            start({"--filepath", dir_.file("big"), "--preload", "1"});
            stop_promptly(sig);
        }
        {
            SCOPED_TRACE("at 0.001 Mbit/s");
            port_ = free_port();
            // 0.001 Mbit/s is 1000 bits or 125 bytes a second, so a chunk of 10240 bytes takes
            // 10240 / 125 = 81.92 s.
            start({"--filepath", dir_.file("small"), "--mbps", "0.001"});
            auto client = connect_when_listening(port_);
            ASSERT_TRUE(client);
            // The first chunk goes at once; the next is due in about 80 s.
            ASSERT_TRUE(client->wait_for_size(10240));
            stop_promptly(sig);
            // The stop ends the pacing wait without sending what is left: the other 19760 bytes of
            // the file must not arrive.
            EXPECT_EQ(client->size(), 10240u);
        }
    }
}

// Both signals end a process by default, so the sender has to ignore or handle them.
TEST_F(FileReplayE2E, HangupAndBrokenPipeDoNotEndTheRun) {
    write_file(dir_.file("data"), pattern_payload(1000));
    start({"--filepath", dir_.file("data")});
    auto client = connect_when_listening(port_);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->wait_for_size(1000));
    for (int i = 0; i < 5; ++i) {
        sender_.send_signal(SIGHUP);
        sender_.send_signal(SIGPIPE);
    }
    // An empty result means the sender was still running when the 300 ms ran out. The SIGINT that
    // follows checks that it can still be stopped in the usual way.
    EXPECT_FALSE(sender_.wait_exit(300ms)) << "ended by SIGHUP or SIGPIPE";
    stop_with(SIGINT);
}

}  // namespace
}  // namespace kor::test
