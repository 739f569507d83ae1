#include "support/replay_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

namespace kor::test {

uint16_t free_port(bool udp) {
    const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("free_port: cannot bind a loopback socket");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::unique_ptr<tcp_peer> connect_when_listening(uint16_t port, read_mode mode,
                                                 std::chrono::milliseconds timeout,
                                                 int rcvbuf, size_t bytes_per_second) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        auto peer = std::make_unique<tcp_peer>(port, mode, rcvbuf, bytes_per_second);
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
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

void sender_test::start(std::vector<std::string> args, const std::string& program) {
    args.insert(args.end(), {"--port", std::to_string(port_)});
    sender_.start(args, program);
    // The settings block is printed once the options are accepted and the signals set.
    ASSERT_TRUE(sender_.wait_for_stdout("device: ")) << sender_.stderr_text();
}

std::chrono::steady_clock::duration sender_test::stop_with(int sig) {
    const auto before = std::chrono::steady_clock::now();
    sender_.send_signal(sig);
    const auto status = sender_.wait_exit(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(status) << "still running 10 s after signal " << sig;
    if (status) {
        EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
        EXPECT_EQ(status->code, 0) << sender_.stderr_text();
    }
    return took;
}

std::string sender_test::binary_for_nobody() {
    const std::string binary = dir_.file("replay_sender");
    std::filesystem::copy_file(REPLAY_SENDER_BINARY, binary,
                               std::filesystem::copy_options::overwrite_existing);
    if (chmod(dir_.path().c_str(), 0755) != 0 || chmod(binary.c_str(), 0755) != 0) {
        throw std::runtime_error("cannot open " + dir_.path() + " to nobody");
    }
    return binary;
}

}  // namespace kor::test
