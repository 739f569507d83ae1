/*
 * Socket helpers for benchmarks that receive over the loopback: addresses for both families, bound
 * or connected sockets, and a batch reader for datagrams. Sockets come back as owning descriptors,
 * and a set-up step that fails throws with the text of errno. Binding to port 0 lets the kernel
 * pick a free port, which local_port then reads back for the other side to use.
 */
#include "bench/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "base/errors.h"

namespace kor::bench {

// Through error_text: strerror may keep its text in a buffer that another thread rewrites,
// and the receivers run on threads of their own.
std::string system_error(const std::string& what) { return what + ": " + kor::error_text(errno); }

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

socket_address loopback_of(bool v6, uint16_t port) {
    if (!v6) {
        return ipv4_of(INADDR_LOOPBACK, port);
    }
    socket_address a;
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
    // The length tells bind and connect how much of the storage is the address; it differs between
    // the families.
    a.length = sizeof(sockaddr_in6);
    return a;
}

// `address` is in host byte order: 0x7f000001 is stored as the bytes 127, 0, 0, 1.
socket_address ipv4_of(uint32_t address, uint16_t port) {
    socket_address a;
    auto& in = reinterpret_cast<sockaddr_in&>(a.storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(address);
    a.length = sizeof(sockaddr_in);
    return a;
}

const char* loopback_text(bool v6) { return v6 ? "::1" : "127.0.0.1"; }

uint16_t local_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(system_error("getsockname"));
    }
    // The port lies at the same place in both families' addresses.
    return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// The number was free for TCP in this family at the time of the probe; it is not reserved for the
// caller.
uint16_t free_port(bool v6) {
    kor::unique_fd probe(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const socket_address addr = loopback_of(v6, 0);
    if (!probe || bind(probe.get(), addr.get(), addr.length) != 0) {
        throw std::runtime_error(system_error("port probe"));
    }
    return local_port(probe.get());
}

bool set_receive_buffer(int fd, int bytes) {
    // The forced size may exceed the system's limit but needs the privilege. The plain option is
    // capped at that limit without an error, so true does not promise the full size.
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0 ||
           setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0;
}

// Bound on return, so datagrams sent from then on queue in the socket even before the first read.
kor::unique_fd udp_socket(const socket_address& at) {
    kor::unique_fd fd(socket(at.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd || bind(fd.get(), at.get(), at.length) != 0) {
        throw std::runtime_error(system_error("receiver socket"));
    }
    return fd;
}

kor::unique_fd loopback_listener() {
    kor::unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = loopback(0);
    // Once listening, the kernel completes a connection by itself, so a client may connect before
    // accept_client is called.
    if (!listener ||
        bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener.get(), 1) != 0) {
        throw std::runtime_error(system_error("tcp listener"));
    }
    return listener;
}

kor::unique_fd accept_client(int listener, bool nodelay) {
    kor::unique_fd conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    const int one = 1;
    // TCP_NODELAY turns off Nagle's algorithm, so small writes are not held back for an
    // acknowledgement.
    if (!conn ||
        (nodelay && setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)) {
        throw std::runtime_error(system_error("accept"));
    }
    return conn;
}

kor::unique_fd connect_loopback(uint16_t port, bool v6, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const socket_address addr = loopback_of(v6, port);
    for (;;) {
        // A new socket for each attempt, because the state of one whose connect failed is
        // unspecified.
        kor::unique_fd fd(socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(fd.get(), addr.get(), addr.length) == 0) {
            return fd;
        }
        // Checked after the attempt, so there is at least one even with a limit of zero.
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(system_error("connect to " + std::to_string(port)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

datagram_batch::datagram_batch(size_t count, size_t size)
    : storage_(count * size), iov_(count), headers_(count) {
    for (size_t i = 0; i < count; ++i) {
        // Each datagram gets its own slot of one block: with a size of 100, slot 2 starts at byte
        // 200. The pointers hold only as long as storage_ is not resized.
        iov_[i] = iovec{storage_.data() + i * size, size};
    }
}

// Fills the slots from the first one again, overwriting the previous batch. Returns the number of
// datagrams and sets `bytes` to their total, not adding to it: datagrams of 100 and 40 bytes give
// 2 and 140.
unsigned datagram_batch::receive(int fd, int flags, uint64_t& bytes) {
    // recvmmsg writes into the headers; each call starts from clean ones.
    for (size_t i = 0; i < headers_.size(); ++i) {
        headers_[i] = mmsghdr{};
        headers_[i].msg_hdr.msg_iov = &iov_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
    const int n =
        recvmmsg(fd, headers_.data(), static_cast<unsigned>(headers_.size()), flags, nullptr);
    bytes = 0;
    for (int i = 0; i < n; ++i) {
        bytes += headers_[static_cast<size_t>(i)].msg_len;
    }
    // An error gives 0 datagrams and 0 bytes, as the loop above does not run for -1; the reason is
    // in errno.
    return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace kor::bench
