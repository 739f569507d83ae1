// Sockets on the loopback interface for the benchmarks' receivers, clients and bare loops.
// Each socket belongs to the thread that uses it; the functions may be called from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"

namespace kor::bench {

// `what` and the text of the current errno, for an exception's message.
std::string system_error(const std::string& what);

// 127.0.0.1:port.
sockaddr_in loopback(uint16_t port);

// An IPv4 or IPv6 socket address with its length.
struct socket_address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

// 127.0.0.1:port, or [::1]:port with v6.
socket_address loopback_of(bool v6, uint16_t port);
// address:port, the address in host byte order (INADDR_ANY for every address).
socket_address ipv4_of(uint32_t address, uint16_t port);
// "127.0.0.1" or "::1", as the sender's --ip takes it.
const char* loopback_text(bool v6);

// The port a socket of either family is bound to; throws when it cannot be read.
uint16_t local_port(int fd);
// A port on 127.0.0.1 (::1 with v6) that was free a moment ago, for a sender to listen on.
uint16_t free_port(bool v6 = false);

// Asks for a receive buffer of `bytes`: past the system's limit (SO_RCVBUFFORCE) where the
// benchmark may, the plain request up to the limit otherwise. False when both fail.
bool set_receive_buffer(int fd, int bytes);

// A UDP socket bound to `at` (port 0: one of the system's choice); throws when it cannot be
// made.
kor::unique_fd udp_socket(const socket_address& at);
// A TCP socket listening on 127.0.0.1 on a port of the system's choice, for one client;
// throws when it cannot be made.
kor::unique_fd loopback_listener();
// The next client of `listener`, with TCP_NODELAY where asked (as the sender sets it); throws
// when there is none.
kor::unique_fd accept_client(int listener, bool nodelay);
// A TCP client of 127.0.0.1:port (::1 with v6), trying every 5 ms while nothing listens yet (a
// sender that preloads listens only afterwards); throws once `limit` has passed.
kor::unique_fd connect_loopback(uint16_t port, bool v6, std::chrono::steady_clock::duration limit);

// Buffers and headers for taking up to `count` datagrams of up to `size` bytes with one
// recvmmsg. One thread.
class datagram_batch {
public:
    datagram_batch(size_t count, size_t size);

    // One recvmmsg with `flags`: the datagrams it took (0 when none, or on an error) and, in
    // `bytes`, their length together.
    unsigned receive(int fd, int flags, uint64_t& bytes);

private:
    std::vector<char> storage_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> headers_;
};

}  // namespace kor::bench
