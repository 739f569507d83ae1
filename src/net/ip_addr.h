// One IPv4 socket address, and the parsing of "address:port" texts shared by the address
// types. Plain values: no shared state, safe on any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kor {

struct ip_addr_t {
    sockaddr_in ipv4;

    int family() const { return ipv4.sin_family; }
    // 224.0.0.0 to 239.255.255.255.
    bool is_multicast() const { return (ntohl(ipv4.sin_addr.s_addr) & 0xF0000000U) == 0xE0000000U; }
    uint16_t port() const { return ntohs(ipv4.sin_port); }
    // Valid for as long as this value lives.
    sockaddr* as_sockaddr() { return reinterpret_cast<sockaddr*>(&ipv4); }
    const sockaddr* as_sockaddr() const { return reinterpret_cast<const sockaddr*>(&ipv4); }
    socklen_t sockaddr_len() const { return static_cast<socklen_t>(sizeof(sockaddr_in)); }
    void set_port(uint16_t port) { ipv4.sin_port = htons(port); }
    // A text inet_addr does not take gives 255.255.255.255; that shows only when the
    // address is used.
    void set_addr(const char* address) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_addr.s_addr = inet_addr(address);
    }
    // The wildcard address with port 0; only AF_INET exists.
    static ip_addr_t any(int family) {
        ip_addr_t a;
        memset(&a, 0, sizeof(a));
        a.ipv4.sin_family = static_cast<sa_family_t>(family);
        return a;
    }
};

namespace details {

// Splits at the last colon, so the address part may hold colons of its own. False when
// there is no colon at all.
inline bool split_address(const std::string& text, std::string& address, std::string& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    return true;
}

// "0" is port 0; anything else goes through atoi and keeps its low 16 bits, where 0 means
// the text was no port (abc, 65536, the empty text, 00). False for those.
inline bool parse_port(const std::string& text, uint16_t& port) {
    if (text == "0") {
        port = 0;
        return true;
    }
    // As atoi reads it: the leading digits, 0 for none.
    port = static_cast<uint16_t>(std::strtol(text.c_str(), nullptr, 10));
    return port != 0;
}

}  // namespace details
}  // namespace kor
