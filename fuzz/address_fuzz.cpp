// Fuzz target: tcp_address_t::resolve and udp_address_t::resolve (sending and receiving) on
// arbitrary text, checked against their contract. Single-threaded.
//
// Input: the address text itself (any bytes, NUL included).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// Compares field by field, so the padding in sockaddr_in plays no part. Port and address stay in
// network byte order on both sides, which is enough for equality.
bool same(const kor::ip_addr_t& a, const kor::ip_addr_t& b) {
    return a.ipv4.sin_family == b.ipv4.sin_family && a.ipv4.sin_port == b.ipv4.sin_port &&
           a.ipv4.sin_addr.s_addr == b.ipv4.sin_addr.s_addr;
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
    // Copied before resolve runs, as the reference for a refused text.
    const kor::tcp_address_t before = address;
    errno = 0;
    const int32_t rc = address.resolve(arg);
    const int error_number = errno;  // the checks below call strtol, which may set errno
    check(arg == text, "tcp: the argument changed", text);
    check(rc == 0 || rc == -1, "tcp: a result other than 0 or -1", text);

    std::string address_text;
    std::string port_text;
    uint16_t port = 0;
    // The order matters: split_address fills both strings before the later operands read them. The
    // port is used further down only when rc is 0, which the next check ties to all three
    // conditions holding.
    const bool acceptable = kor::details::split_address(text, address_text, port_text) &&
                            address_text != "*" && expected_port(port_text, false, port);
    check((rc == 0) == acceptable, "tcp: accepted or refused against the rules", text);
    const auto* got = reinterpret_cast<const sockaddr_in*>(address.addr());
    if (rc != 0) {
        // errno was cleared before the call, so a stale EINVAL from an earlier run can't satisfy
        // this.
        check(error_number == EINVAL, "tcp: refused without EINVAL", text);
        const auto* was = reinterpret_cast<const sockaddr_in*>(before.addr());
        check(got->sin_family == was->sin_family && got->sin_port == was->sin_port &&
                  got->sin_addr.s_addr == was->sin_addr.s_addr,
              "tcp: a refused text changed the address", text);
        return;
    }
    check(address.family() == AF_INET, "tcp: family", text);
    check(address.addrlen() == sizeof(sockaddr_in), "tcp: length", text);
    check(ntohs(got->sin_port) == port, "tcp: port", text);
    check(got->sin_addr.s_addr == inet_addr(address_text.c_str()), "tcp: address", text);
}

// With bind set the text is resolved for receiving, where "*" may stand for the address and the
// port; without it, for sending.
void fuzz_udp(const std::string& text, bool bind) {
    std::string arg = text;
    kor::udp_address_t address;
    errno = 0;
    const int32_t rc = address.resolve(arg, bind);
    const int error_number = errno;  // the checks below call strtol, which may set errno
    check(arg == text, "udp: the argument changed", text);
    check(rc == 0 || rc == -1, "udp: a result other than 0 or -1", text);
    // Placed before the split on rc, so it holds for accepted and refused texts alike.
    check(address.bind_if() == -1, "udp: bind interface changed", text);

    std::string address_text;
    std::string port_text;
    uint16_t port = 0;
    const bool acceptable = kor::details::split_address(text, address_text, port_text) &&
                            expected_port(port_text, bind, port);
    check((rc == 0) == acceptable, "udp: accepted or refused against the rules", text);
    if (rc != 0) {
        // A default-constructed object shows the state before resolve, since address started out
        // the same way.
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
    const in_addr_t expected_target =
        bind && address_text == "*" ? htonl(INADDR_ANY) : inet_addr(address_text.c_str());
    check(target.family() == AF_INET && local.family() == AF_INET, "udp: family", text);
    check(target.ipv4.sin_addr.s_addr == expected_target, "udp: target address", text);
    check(target.port() == port && local.port() == port, "udp: port", text);
    check(address.is_mcast() == target.is_multicast(), "udp: multicast flag", text);
    if (address.is_mcast() || !bind) {
        check(local.ipv4.sin_addr.s_addr == htonl(INADDR_ANY), "udp: bind not the wildcard", text);
    } else {
        check(same(local, target), "udp: unicast receiver not bound to its address", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built from pointer and size, so a NUL inside the input doesn't end the text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz_tcp(text);
    fuzz_udp(text, false);
    fuzz_udp(text, true);
    return 0;
}
