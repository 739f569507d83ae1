// One IPv4 or IPv6 socket address, and the parsing of "address:port" texts shared by the
// address types. Plain values: no shared state, safe on any thread.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kor {

namespace details {

enum class ipv6_literal { no, ok, bad_scope };

// An IPv6 literal, bare or in brackets, with an optional zone after '%': an interface name
// or index ("fe80::1%eth0", "[fe80::1%2]"). bad_scope for an address whose zone names no
// interface of this host; no for any text that is not an IPv6 address.
inline ipv6_literal parse_ipv6(std::string text, sockaddr_in6& out) {
    if (text.find('\0') != std::string::npos) {
        return ipv6_literal::no;  // the system's parsers would stop at it
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    std::string zone;
    const size_t percent = text.find('%');
    if (percent != std::string::npos) {
        zone = text.substr(percent + 1);
        text.resize(percent);
    }
    in6_addr address{};
    if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        return ipv6_literal::no;
    }
    uint32_t scope = 0;
    if (percent != std::string::npos) {
        scope = zone.empty() ? 0 : if_nametoindex(zone.c_str());
        if (scope == 0 && !zone.empty() &&
            zone.find_first_not_of("0123456789") == std::string::npos && zone.size() < 10) {
            // A numeric zone is an interface index, which must exist too.
            char name[IF_NAMESIZE] = {};
            const auto index = static_cast<uint32_t>(std::strtoul(zone.c_str(), nullptr, 10));
            scope = if_indextoname(index, name) != nullptr ? index : 0;
        }
        if (scope == 0) {
            return ipv6_literal::bad_scope;
        }
    }
    out.sin6_family = AF_INET6;
    out.sin6_addr = address;
    out.sin6_scope_id = scope;
    out.sin6_flowinfo = 0;
    return ipv6_literal::ok;
}

}  // namespace details

struct ip_addr_t {
    // The family field and the port lie at the same place in both, so either member reads
    // them whatever the family.
    union {
        sockaddr_in ipv4;
        sockaddr_in6 ipv6;
    };

    int family() const { return ipv4.sin_family; }
    bool is_v6() const { return family() == AF_INET6; }
    // 224.0.0.0 to 239.255.255.255, or ff00::/8.
    bool is_multicast() const {
        if (is_v6()) {
            return ipv6.sin6_addr.s6_addr[0] == 0xff;
        }
        return (ntohl(ipv4.sin_addr.s_addr) & 0xF0000000U) == 0xE0000000U;
    }
    // 0.0.0.0 or ::.
    bool is_any() const {
        if (is_v6()) {
            return IN6_IS_ADDR_UNSPECIFIED(&ipv6.sin6_addr) != 0;
        }
        return ipv4.sin_addr.s_addr == htonl(INADDR_ANY);
    }
    uint16_t port() const { return ntohs(ipv4.sin_port); }
    // Valid for as long as this value lives.
    sockaddr* as_sockaddr() { return reinterpret_cast<sockaddr*>(&ipv4); }
    const sockaddr* as_sockaddr() const { return reinterpret_cast<const sockaddr*>(&ipv4); }
    socklen_t sockaddr_len() const {
        return static_cast<socklen_t>(is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    }
    void set_port(uint16_t port) { ipv4.sin_port = htons(port); }
    // An IPv6 literal (details::parse_ipv6) gives an IPv6 address with the port kept. Any
    // other text goes to inet_addr, and one it does not take gives 255.255.255.255; that shows
    // only when the address is used. False, changing nothing, for an IPv6 address whose zone
    // names no interface.
    bool set_addr(const char* address) {
        sockaddr_in6 v6{};
        switch (details::parse_ipv6(address, v6)) {
            case details::ipv6_literal::ok:
                v6.sin6_port = ipv4.sin_port;
                ipv6 = v6;
                return true;
            case details::ipv6_literal::bad_scope:
                return false;
            case details::ipv6_literal::no:
                break;
        }
        const in_port_t port = ipv4.sin_port;
        memset(&ipv6, 0, sizeof(ipv6));
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = port;
        ipv4.sin_addr.s_addr = inet_addr(address);
        return true;
    }
    // The wildcard address of AF_INET or AF_INET6 with port 0.
    static ip_addr_t any(int family) {
        ip_addr_t a;
        memset(&a, 0, sizeof(a));
        a.ipv4.sin_family = static_cast<sa_family_t>(family);
        return a;
    }
    // The address as text: "a.b.c.d" or the IPv6 form, with "%zone" when it has one.
    std::string address_text() const {
        char text[INET6_ADDRSTRLEN] = {};
        if (!is_v6()) {
            inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof(text));
            return text;
        }
        inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof(text));
        std::string out = text;
        if (ipv6.sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            out += '%';
            out += if_indextoname(ipv6.sin6_scope_id, name) != nullptr
                       ? std::string(name)
                       : std::to_string(ipv6.sin6_scope_id);
        }
        return out;
    }
    // "a.b.c.d:port" or "[v6]:port".
    std::string text() const {
        return is_v6() ? "[" + address_text() + "]:" + std::to_string(port())
                       : address_text() + ":" + std::to_string(port());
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

// A local address as the command line gives it: "a.b.c.d", "a.b.c.d:port", an IPv6 literal
// bare ("::1", "fe80::1%eth0") or in brackets with or without a port ("[::1]", "[::1]:5000").
// The port is 0 to 65535 in decimal digits, 0 when absent. False for anything else, or for
// an IPv6 zone that names no interface; `out` is then unchanged.
inline bool parse_host_port(const std::string& text, ip_addr_t& out) {
    if (text.find('\0') != std::string::npos) {
        return false;
    }
    std::string address = text;
    std::string port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos) {
            return false;
        }
        address = text.substr(0, close + 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || rest.size() == 1) {
                return false;
            }
            port = rest.substr(1);
        }
    } else if (const size_t colon = text.find(':');
               colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
        address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) {
            return false;
        }
    }
    unsigned long number = 0;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        number = std::strtoul(port.c_str(), nullptr, 10);
        if (number > 65535) {
            return false;
        }
    }
    ip_addr_t a = ip_addr_t::any(AF_INET);
    sockaddr_in6 v6{};
    if (details::parse_ipv6(address, v6) == ipv6_literal::ok) {
        a.ipv6 = v6;
    } else if (address.find_first_of("[]") != std::string::npos ||
               inet_pton(AF_INET, address.c_str(), &a.ipv4.sin_addr) != 1) {
        return false;
    }
    a.set_port(static_cast<uint16_t>(number));
    out = a;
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
