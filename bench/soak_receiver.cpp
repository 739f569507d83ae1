// The receiving end of scripts/soak: takes a replay of one plain file over TCP (connects) or
// UDP (binds) on 127.0.0.1 and checks every byte against the file, so that a lost, repeated
// or damaged message shows. Built by the script with g++ alone; one thread.
//
//   soak_receiver tcp|udp PORT FILE CHUNK [RCVBUF]
//
// Ends at the end of the TCP stream, or on SIGTERM (UDP: after reading what is queued), with
// one line on standard output: "received: bytes=N messages=M lost=L damaged=D".
// TCP: messages is 0 (a stream has no message boundaries); lost counts nothing either, any
// slip is damage. UDP: datagram k of a pass must be chunk k of the file; lost counts the
// chunks missing where a later one arrived, damaged the datagrams that match no chunk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_term(int) { g_stop = 1; }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "soak_receiver: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

std::vector<char> read_whole(const char* path) {
    const int fd = ::open(path, O_RDONLY);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        fail(std::string("cannot open ") + path);
    }
    std::vector<char> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n <= 0) {
            fail(std::string("cannot read ") + path);
        }
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return bytes;
}

struct totals {
    uint64_t bytes = 0;
    uint64_t messages = 0;
    uint64_t lost = 0;
    uint64_t damaged = 0;
};

void print(const totals& t) {
    std::printf(
        "received: bytes=%llu messages=%llu lost=%llu damaged=%llu\n",
        static_cast<unsigned long long>(t.bytes), static_cast<unsigned long long>(t.messages),
        static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.damaged));
    std::fflush(stdout);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// The stream must be the file repeated, from its first byte.
totals receive_tcp(uint16_t port, const std::vector<char>& file) {
    totals t;
    const sockaddr_in addr = loopback(port);
    int fd = -1;
    // The sender may still be starting: try for up to 20 s.
    for (int attempt = 0; attempt < 2000 && g_stop == 0; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            break;
        }
        ::close(fd);
        fd = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) {
        fail("cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    std::vector<char> buffer(4u << 20);
    size_t at = 0;  // position in the file of the next byte
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n == 0) {
            break;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;  // the stream ends by its EOF, not by the signal
            }
            fail("recv");
        }
        size_t done = 0;
        const auto length = static_cast<size_t>(n);
        while (done < length) {
            const size_t run = std::min(length - done, file.size() - at);
            if (std::memcmp(buffer.data() + done, file.data() + at, run) != 0) {
                ++t.damaged;
            }
            done += run;
            at = (at + run) % file.size();
        }
        t.bytes += length;
    }
    ::close(fd);
    return t;
}

// Datagram k of a pass must be chunk k of the file (the last one shorter).
totals receive_udp(uint16_t port, const std::vector<char>& file, size_t chunk, int rcvbuf) {
    totals t;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        fail("socket");
    }
    // FORCE passes the system's limit where the user may (root); plain RCVBUF otherwise.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    const sockaddr_in addr = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        fail("cannot bind 127.0.0.1:" + std::to_string(port));
    }
    const size_t chunks = (file.size() + chunk - 1) / chunk;
    std::vector<char> buffer(65536);
    size_t next = 0;  // the chunk expected next
    for (;;) {
        if (g_stop == 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) {
                continue;
            }
        }
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (g_stop != 0) {
                    break;  // stopped, and nothing is left queued
                }
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            fail("recv");
        }
        const auto length = static_cast<size_t>(n);
        ++t.messages;
        t.bytes += length;
        // Where it should be; else the first later chunk it matches, the ones between lost.
        bool found = false;
        for (size_t skip = 0; skip < chunks && !found; ++skip) {
            const size_t k = (next + skip) % chunks;
            const size_t begin = k * chunk;
            const size_t size = std::min(chunk, file.size() - begin);
            if (size == length && std::memcmp(buffer.data(), file.data() + begin, size) == 0) {
                t.lost += skip;
                next = (k + 1) % chunks;
                found = true;
            }
        }
        if (!found) {
            ++t.damaged;
        }
    }
    ::close(fd);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: soak_receiver tcp|udp PORT FILE CHUNK [RCVBUF]\n");
        return 2;
    }
    const std::string protocol = argv[1];
    const auto port = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 10));
    const std::vector<char> file = read_whole(argv[3]);
    const size_t chunk = std::strtoul(argv[4], nullptr, 10);
    const int rcvbuf = argc > 5 ? static_cast<int>(std::strtol(argv[5], nullptr, 10)) : 64 << 20;
    if (file.empty() || chunk == 0) {
        std::fprintf(stderr, "soak_receiver: an empty file or a zero chunk\n");
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    print(protocol == "tcp" ? receive_tcp(port, file) : receive_udp(port, file, chunk, rcvbuf));
    return 0;
}
