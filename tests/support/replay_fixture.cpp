/*
 * Gives end-to-end tests of the sender their common steps: choosing a port, connecting a client,
 * starting and stopping the child, and taking its printed text apart. The sender_test methods
 * drive the sender_ runner and share port_ with the test, so the port must be settled before
 * start() passes it on. The text helpers work on plain strings and keep no state.
 */
#include "support/replay_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

namespace kor::test {

namespace {

// The lowest port the system hands out to outgoing connections and port-0 binds.
uint16_t ephemeral_low() {
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    // Stays in force when the file cannot be opened, because a stream that has already failed
    // leaves the variable untouched.
    unsigned low = 32768;
    in >> low;
    // The lower bound keeps the range from 1024 up to this value from being empty, and the upper
    // one makes the value fit in 16 bits.
    return static_cast<uint16_t>(std::clamp(low, 2048u, 65535u));
}

// TCP and UDP ports are separate spaces, so the test has to use the protocol the port is meant
// for. The socket is closed again, which means the port is found free, not reserved.
bool bindable(uint16_t port, bool udp) {
    const int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

uint16_t free_port(bool udp) {
    // Below the ephemeral range: the many short connections of tests running beside this
    // one take their ports from that range, and would otherwise take this one between the
    // check here and the sender's bind.
    const uint16_t high = ephemeral_low();
    // Seeded per process, so that tests running side by side try different ports. The generator is
    // shared without a lock, so calls must not overlap between threads.
    static std::mt19937 random(std::random_device{}());
    // Both ends are included: with an ephemeral range from 32768, the picks run from 1024 to
    // 32767.
    std::uniform_int_distribution<unsigned> pick(1024, high - 1u);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(random));
        if (bindable(port, udp)) {
            return port;
        }
    }
    throw std::runtime_error("free_port: no free loopback port below the ephemeral range");
}

std::unique_ptr<tcp_peer> connect_when_listening(uint16_t port, read_mode mode,
                                                 std::chrono::milliseconds timeout, int rcvbuf,
                                                 size_t bytes_per_second, const std::string& host) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        // Every attempt uses a new peer; one that failed to connect is destroyed at the end of the
        // round. With a timeout of zero no attempt is made and the result is null.
        auto peer = std::make_unique<tcp_peer>(port, mode, rcvbuf, bytes_per_second, host);
        if (peer->connected()) {
            return peer;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing pushes the buffered bytes out now, so a full disk shows up here and not unnoticed
    // in the destructor.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

std::string client_line(const tcp_peer& client, const std::string& event) {
    return "client 127.0.0.1:" + std::to_string(client.local_port()) + " " + event + "\n";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives only "a": a final newline does not add an
    // empty line.
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string listening_line(uint16_t port) {
    return "listening on 127.0.0.1:" + std::to_string(port) + ", waiting for a client\n";
}

std::string without_summary(const std::string& err) {
    std::string out;
    for (const std::string& line : lines_of(err)) {
        // Searching backwards from position 0 can match only at the start of the line, so the word
        // further along does not remove it. Each kept line gets a newline, even a last one that
        // had none.
        if (line.rfind("summary: ", 0) != 0) {
            out += line + "\n";
        }
    }
    return out;
}

void sender_test::start(std::vector<std::string> args, const std::string& program) {
    // Appended last, after the test's own arguments. A failed ASSERT below leaves only this
    // function, so the calling test goes on unless it checks for the failure.
    args.insert(args.end(), {"--port", std::to_string(port_)});
    sender_.start(args, program);
    // The settings block is printed once the options are accepted and the signals set.
    ASSERT_TRUE(sender_.wait_for_stdout("device: ")) << sender_.stderr_text();
}

std::chrono::steady_clock::duration sender_test::stop_with(int sig) {
    // Taken before the signal is sent, so the result covers the whole shutdown as the test sees
    // it.
    const auto before = std::chrono::steady_clock::now();
    sender_.send_signal(sig);
    const auto status = sender_.wait_exit(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(status) << "still running 10 s after signal " << sig;
    if (status) {
        // The sender has to handle the signal and exit with 0; being ended by the signal itself
        // fails here.
        EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
        EXPECT_EQ(status->code, 0) << sender_.stderr_text();
    }
    return took;
}

sender_test::udp_outcome sender_test::replay_over_udp(std::vector<std::string> args, size_t expect,
                                                      const std::string& stdin_path) {
    // Bound before the sender starts, since datagrams sent to a port without a receiver are lost.
    // Its port replaces port_.
    udp_peer receiver;
    EXPECT_TRUE(receiver.ok());
    port_ = receiver.port();
    args.insert(args.end(),
                {"--protocol", "udp", "--exit-when-done", "1", "--port", std::to_string(port_)});
    if (!stdin_path.empty()) {
        sender_.set_stdin(stdin_path);
    }
    sender_.start(args);
    udp_outcome o;
    const auto status = sender_.wait_exit(std::chrono::seconds(20));
    EXPECT_TRUE(status) << "still running";
    if (status) {
        o.status = status->code;
    }
    // The sender's exit does not mean that the receiver has taken in all datagrams yet, so the
    // count is awaited separately.
    EXPECT_TRUE(receiver.wait_for_count(expect)) << sender_.stderr_text();
    o.datagrams = receiver.datagrams();
    o.err = sender_.stderr_text();
    return o;
}

std::string sender_test::binary_for_nobody() {
    const std::string binary = dir_.file("replay_sender");
    std::filesystem::copy_file(REPLAY_SENDER_BINARY, binary,
                               std::filesystem::copy_options::overwrite_existing);
    // Another user needs search permission on the directory as well as read and execute permission
    // on the file. Working on a copy leaves the mode of the built binary alone.
    if (chmod(dir_.path().c_str(), 0755) != 0 || chmod(binary.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot open " + dir_.path() + " to nobody");
    }
    return binary;
}

std::map<std::string, std::string> summary_of(const std::string& err) {
    std::map<std::string, std::string> pairs;
    std::istringstream lines(err);
    std::string line;
    size_t found = 0;
    while (std::getline(lines, line)) {
        // A terminal may put the line after the codes that cleared the status line.
        const size_t at = line.find("summary: ");
        if (at == std::string::npos) {
            continue;
        }
        ++found;
        // Skips the 9 characters of "summary: ". From "summary: sent=10 mode=a=b" come sent with
        // 10 and mode with a=b, as only the first equals sign splits; a repeated key keeps its
        // last value.
        std::istringstream words(line.substr(at + 9));
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            EXPECT_NE(eq, std::string::npos) << word;
            if (eq != std::string::npos) {
                pairs[word.substr(0, eq)] = word.substr(eq + 1);
            }
        }
    }
    // No summary line is accepted and gives an empty map; more than one fails the test.
    EXPECT_LE(found, 1u) << err;
    return pairs;
}

}  // namespace kor::test
