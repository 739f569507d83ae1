// An IP address and port as a frame carries them, for either family: what the decoder reads
// from a frame, what routing looks at and, as a socket address, where a datagram goes. Plain
// values; any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kor {
namespace details {

enum class ip_family : uint8_t { none = 0, v4 = 4, v6 = 6 };

struct ip_endpoint {
    ip_family family = ip_family::none;
    std::array<uint8_t, 16> address{};  // IPv4 in the first 4 bytes, the rest zero
    uint16_t port = 0;                  // 0 where no transport header was read (fragments)

    friend bool operator==(const ip_endpoint&, const ip_endpoint&) = default;
};

// "a.b.c.d:port", or "[v6]:port".
std::string to_string(const ip_endpoint& e);

// An IPv4 endpoint from the address and port in host byte order.
ip_endpoint v4_endpoint(uint32_t address, uint16_t port);

struct ip_endpoint_hash {
    size_t operator()(const ip_endpoint& e) const;
};

// A socket address of either family, as sendmsg takes it. The family field lies at the same
// place in every member.
union socket_address {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// The socket address of `e` (family none gives an AF_UNSPEC address), and its length.
socket_address to_socket_address(const ip_endpoint& e);
socklen_t socket_address_length(const socket_address& a);

}  // namespace details
}  // namespace kor
