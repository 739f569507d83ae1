// Helpers for end-to-end tests of the binary: free loopback ports, connecting once the
// sender listens, and input files with recognisable bytes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace kor::test {

// A port on 127.0.0.1 that was free a moment ago (TCP or UDP), below the range the system
// hands out to outgoing connections.
uint16_t free_port(bool udp = false);

// Connects a tcp_peer to host:port as soon as the sender listens there; null at the deadline.
std::unique_ptr<tcp_peer> connect_when_listening(
    uint16_t port, read_mode mode = read_mode::everything,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), int rcvbuf = 0,
    size_t bytes_per_second = 0, const std::string& host = "127.0.0.1");

// Writes `bytes` to `path`, replacing it.
void write_file(const std::string& path, const std::string& bytes);

// How often `needle` occurs in `text` (overlapping occurrences count).
size_t count_of(const std::string& text, const std::string& needle);

// The line the sender writes on standard error when `client` (of 127.0.0.1) is "connected",
// "gone", "replaced by 127.0.0.1:N", "lost: <reason>" ...
std::string client_line(const tcp_peer& client, const std::string& event);

// The line a TCP run writes on standard error when it starts waiting for its first client
// on 127.0.0.1:`port`, with its line end.
std::string listening_line(uint16_t port);

// The line a run writes on standard error once everything is sent and it waits for the stop
// (never with --exit-when-done 1), with its line end.
inline const std::string ALL_SENT_LINE =
    "all sent; waiting for SIGINT or SIGTERM (--exit-when-done 1 ends here)\n";

// The lines of `text`, without their line ends; a last line without one counts too.
std::vector<std::string> lines_of(const std::string& text);

// Standard error of a run without its summary line (which every run that got as far as
// running ends with, before an error's text).
std::string without_summary(const std::string& err);

// The key=value pairs of the one "summary: " line in `err`; empty when there is none, and a
// second summary line fails the test.
std::map<std::string, std::string> summary_of(const std::string& err);

// A fixture running the binary under test against loopback peers, with a scratch directory.
class sender_test : public ::testing::Test {
protected:
    // Starts the sender with `args` and --port port_ (with `program` instead of the binary
    // under test when given) and waits for its settings block.
    void start(std::vector<std::string> args, const std::string& program = "");
    // Ends the run with `sig`: the sender must leave with status 0 (a hang fails at 10 s).
    // Returns how long it took, for tests that bound it.
    std::chrono::steady_clock::duration stop_with(int sig);
    // What a run to its end over UDP gave its receiver.
    struct udp_outcome {
        std::vector<std::string> datagrams;
        int status = -1;
        std::string err;
    };
    // Runs the sender over UDP with --exit-when-done 1 and `args` (standard input from
    // `stdin_path` when given) to a receiver of its own, and waits for its end and for
    // `expect` datagrams.
    udp_outcome replay_over_udp(std::vector<std::string> args, size_t expect,
                                const std::string& stdin_path = "");
    // A copy of the binary under test that the user nobody can run (the build tree may be
    // closed to nobody), in dir_, which is opened to nobody too. Run as root only.
    std::string binary_for_nobody();

    temp_dir dir_;
    uint16_t port_ = free_port();
    process_runner sender_;
};

}  // namespace kor::test
