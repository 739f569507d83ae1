/*
 * Turns endpoints into text, hash values and socket addresses. The address bytes stay in network
 * order throughout and are copied as they are, while the port is kept in host order and swapped
 * only for a socket address.
 */
#include "base/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

namespace kor {
namespace details {

std::string to_string(const ip_endpoint& e) {
    char text[INET6_ADDRSTRLEN] = {};
    if (e.family == ip_family::v6) {
        inet_ntop(AF_INET6, e.address.data(), text, sizeof(text));
        return std::string("[") + text + "]:" + std::to_string(e.port);
    }
    inet_ntop(AF_INET, e.address.data(), text, sizeof(text));
    return std::string(text) + ":" + std::to_string(e.port);
}

ip_endpoint v4_endpoint(uint32_t address, uint16_t port) {
    ip_endpoint e;
    e.family = ip_family::v4;
    // Highest byte first: 0x0A000001 becomes 10, 0, 0, 1.
    e.address[0] = static_cast<uint8_t>(address >> 24);
    e.address[1] = static_cast<uint8_t>(address >> 16);
    e.address[2] = static_cast<uint8_t>(address >> 8);
    e.address[3] = static_cast<uint8_t>(address);
    e.port = port;
    return e;
}

size_t ip_endpoint_hash::operator()(const ip_endpoint& e) const {
    // FNV-1a over the bytes that tell endpoints apart.
    uint64_t h = 14695981039346656037ULL;
    const auto mix = [&h](uint8_t byte) {
        h ^= byte;
        h *= 1099511628211ULL;
    };
    // Covers the same fields as operator==, so equal endpoints hash alike; a field added to one
    // belongs in the other.
    mix(static_cast<uint8_t>(e.family));
    for (const uint8_t b : e.address) {
        mix(b);
    }
    mix(static_cast<uint8_t>(e.port >> 8));
    mix(static_cast<uint8_t>(e.port));
    return static_cast<size_t>(h);
}

socket_address to_socket_address(const ip_endpoint& e) {
    socket_address a{};
    if (e.family == ip_family::v6) {
        a.v6.sin6_family = AF_INET6;
        a.v6.sin6_port = htons(e.port);
        memcpy(&a.v6.sin6_addr, e.address.data(), sizeof(a.v6.sin6_addr));
    } else if (e.family == ip_family::v4) {
        a.v4.sin_family = AF_INET;
        a.v4.sin_port = htons(e.port);
        memcpy(&a.v4.sin_addr, e.address.data(), sizeof(a.v4.sin_addr));
    } else {
        a.any.sa_family = AF_UNSPEC;
    }
    return a;
}

socklen_t socket_address_length(const socket_address& a) {
    // An AF_UNSPEC address also gets the IPv4 length.
    return static_cast<socklen_t>(a.any.sa_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                              : sizeof(sockaddr_in));
}

}  // namespace details
}  // namespace kor
