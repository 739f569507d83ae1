// Fuzz target: tcp_address_t::resolve, udp_address_t::resolve (sending and receiving) and
// the --source parser details::parse_host_port on arbitrary text, checked against their
// contract: IPv6 literals (bare, in brackets, with a zone) give IPv6 addresses, a zone that
// names no interface is refused, any other address text goes to inet_addr. Single-threaded.
//
// Input: the address text itself (any bytes, NUL included).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/ip_addr.h"
#include "net/tcp_address.h"
#include "net/udp_address.h"

namespace {

// Abort raises SIGABRT, which libFuzzer reports as a crash, keeping the input that caused it. The
// message gives just the size, because the text may hold NULs or unprintable bytes.
[[noreturn]] void finding(const char* what, const std::string& text) {
    fprintf(stderr, "address_fuzz: %s for a text of %zu bytes\n", what, text.size());
    abort();
}

// Unlike assert, this stays active when NDEBUG is defined.
void check(bool ok, const char* what, const std::string& text) {
    if (!ok) {
        finding(what, text);
    }
}

bool same(const kor::ip_addr_t& a, const kor::ip_addr_t& b) {
    if (a.family() != b.family() || a.port() != b.port()) {
        return false;
    }
    if (a.is_v6()) {
        return memcmp(&a.ipv6.sin6_addr, &b.ipv6.sin6_addr, sizeof(in6_addr)) == 0 &&
               a.ipv6.sin6_scope_id == b.ipv6.sin6_scope_id;
    }
    return a.ipv4.sin_addr.s_addr == b.ipv4.sin_addr.s_addr;
}

// What an address text resolves to: an IPv6 literal's address (ok), a refusal (bad_scope),
// or inet_addr's reading of it (no). The text is a C string to the resolvers, as to
// inet_addr: it ends at its first NUL byte.
kor::details::ipv6_literal expected_address(const std::string& address_text, sockaddr_in6& v6) {
    return kor::details::parse_ipv6(std::string(address_text.c_str()), v6);
}

// The resolved address against what its text says.
bool address_as_text_says(const kor::ip_addr_t& got, const std::string& address_text) {
    sockaddr_in6 v6{};
    if (expected_address(address_text, v6) == kor::details::ipv6_literal::ok) {
        return got.family() == AF_INET6 &&
               memcmp(&got.ipv6.sin6_addr, &v6.sin6_addr, sizeof(in6_addr)) == 0 &&
               got.ipv6.sin6_scope_id == v6.sin6_scope_id;
    }
    return got.family() == AF_INET && got.ipv4.sin_addr.s_addr == inet_addr(address_text.c_str());
}

// The port the text names, or nothing: "0" is 0, "*" is 0 where a wildcard is allowed, any
// other text keeps the low 16 bits of its decimal value and must not come to 0.
bool expected_port(const std::string& port_text, bool wildcard, uint16_t& port) {
    // Exact match on purpose: "00" falls through to strtol, comes to 0 and is refused.
    if (port_text == "0" || (wildcard && port_text == "*")) {
        port = 0;
        return true;
    }
    if (port_text == "*") {
        return false;
    }
    // The cast wraps: "65536" becomes 0 and is refused, "-1" becomes 65535, and "80x" stops at the
    // x and gives 80. A value too large for long saturates at LONG_MAX, whose low 16 bits are
    // 65535.
    port = static_cast<uint16_t>(strtol(port_text.c_str(), nullptr, 10));
    return port != 0;
}

void fuzz_tcp(const std::string& text) {
    std::string arg = text;
    kor::tcp_address_t address;
    const kor::tcp_address_t before = address;
    errno = 0;
    const int32_t rc = address.resolve(arg);
    const int error_number = errno;  // the checks below call strtol, which may set errno
    check(arg == text, "tcp: the argument changed", text);
    check(rc == 0 || rc == -1, "tcp: a result other than 0 or -1", text);

    std::string address_text;
    std::string port_text;
    uint16_t port = 0;
    sockaddr_in6 v6{};
    const bool acceptable =
        kor::details::split_address(text, address_text, port_text) && address_text != "*" &&
        expected_port(port_text, false, port) &&
        expected_address(address_text, v6) != kor::details::ipv6_literal::bad_scope;
    check((rc == 0) == acceptable, "tcp: accepted or refused against the rules", text);
    if (rc != 0) {
        check(error_number == EINVAL, "tcp: refused without EINVAL", text);
        check(same(address.address(), before.address()), "tcp: a refused text changed the address",
              text);
        return;
    }
    check(address.addrlen() ==
              (address.family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)),
          "tcp: length", text);
    check(address.address().port() == port, "tcp: port", text);
    check(address_as_text_says(address.address(), address_text), "tcp: address", text);
}

void fuzz_udp(const std::string& text, bool bind) {
    std::string arg = text;
    kor::udp_address_t address;
    errno = 0;
    const int32_t rc = address.resolve(arg, bind);
    const int error_number = errno;  // the checks below call strtol, which may set errno
    check(arg == text, "udp: the argument changed", text);
    check(rc == 0 || rc == -1, "udp: a result other than 0 or -1", text);
    check(address.bind_if() == -1, "udp: bind interface changed", text);

    std::string address_text;
    std::string port_text;
    uint16_t port = 0;
    sockaddr_in6 v6{};
    const bool acceptable =
        kor::details::split_address(text, address_text, port_text) &&
        expected_port(port_text, bind, port) &&
        ((bind && address_text == "*") ||
         expected_address(address_text, v6) != kor::details::ipv6_literal::bad_scope);
    check((rc == 0) == acceptable, "udp: accepted or refused against the rules", text);
    if (rc != 0) {
        const kor::udp_address_t fresh;
        check(error_number == EINVAL, "udp: refused without EINVAL", text);
        check(same(*address.bind_addr(), *fresh.bind_addr()) &&
                  same(*address.target_addr(), *fresh.target_addr()) &&
                  address.is_mcast() == fresh.is_mcast(),
              "udp: a refused text changed the address", text);
        return;
    }
    const kor::ip_addr_t& target = *address.target_addr();
    const kor::ip_addr_t& local = *address.bind_addr();
    if (bind && address_text == "*") {
        check(target.family() == AF_INET && target.is_any(), "udp: wildcard target", text);
    } else {
        check(address_as_text_says(target, address_text), "udp: target address", text);
    }
    check(local.family() == target.family(), "udp: family", text);
    check(target.port() == port && local.port() == port, "udp: port", text);
    check(address.is_mcast() == target.is_multicast(), "udp: multicast flag", text);
    if (address.is_mcast() || !bind) {
        check(local.is_any(), "udp: bind not the wildcard", text);
    } else {
        check(same(local, target), "udp: unicast receiver not bound to its address", text);
    }
}

// --source: accepted texts read back as the same address and port; a refused one changes
// nothing.
void fuzz_host_port(const std::string& text) {
    kor::ip_addr_t a = kor::ip_addr_t::any(AF_INET);
    a.set_addr("192.0.2.1");
    const kor::ip_addr_t before = a;
    if (!kor::details::parse_host_port(text, a)) {
        check(same(a, before), "host_port: a refused text changed the address", text);
        return;
    }
    check(a.family() == AF_INET || a.family() == AF_INET6, "host_port: family", text);
    check(text.find('\0') == std::string::npos, "host_port: accepted a NUL byte", text);
    // The port, when one was given, is the digits after the last colon.
    const bool bracketed = !text.empty() && text.front() == '[';
    const size_t close = text.find(']');
    const bool v4_with_port =
        !bracketed && a.family() == AF_INET && text.find(':') != std::string::npos;
    const bool v6_with_port = bracketed && close != std::string::npos && close + 1 < text.size();
    if (v4_with_port || v6_with_port) {
        check(a.port() ==
                  static_cast<uint16_t>(strtoul(text.c_str() + text.rfind(':') + 1, nullptr, 10)),
              "host_port: port", text);
    } else {
        check(a.port() == 0, "host_port: a port from nowhere", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz_tcp(text);
    fuzz_udp(text, false);
    fuzz_udp(text, true);
    fuzz_host_port(text);
    return 0;
}
