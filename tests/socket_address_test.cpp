// The address value of either family and the resolution of address texts for both
// transports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>
#include <string>

#include "net/ip_addr.h"
#include "net/tcp_address.h"
#include "net/udp_address.h"

namespace {

std::string text_of(const kor::ip_addr_t& a) {
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.ipv4.sin_addr, ip, sizeof(ip));
    return std::string(ip) + ":" + std::to_string(a.port());
}

// Copies the bytes out instead of casting the pointer, so sa must point to at least a whole
// sockaddr_in.
std::string text_of(const sockaddr* sa) {
    kor::ip_addr_t a;
    memcpy(&a.ipv4, sa, sizeof(a.ipv4));
    return text_of(a);
}

// Starts from the wildcard so that the family is set, then replaces address and port. A bad ip
// raises no error here; it becomes INADDR_NONE.
kor::ip_addr_t make(const char* ip, uint16_t port) {
    kor::ip_addr_t a = kor::ip_addr_t::any(AF_INET);
    a.set_addr(ip);
    a.set_port(port);
    return a;
}

}  // namespace

TEST(IpAddr, MulticastRangeIsClassD) {
    const struct {
        const char* ip;
        bool multicast;
    } cases[] = {{"224.0.0.0", true},        {"239.255.255.255", true}, {"239.1.1.1", true},
                 {"223.255.255.255", false}, {"240.0.0.0", false},      {"127.0.0.1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(make(c.ip, 1).is_multicast(), c.multicast);
    }
}

TEST(IpAddr, WildcardAndAccessors) {
    kor::ip_addr_t a = kor::ip_addr_t::any(AF_INET);
    EXPECT_EQ(a.family(), AF_INET);
    EXPECT_EQ(a.port(), 0);
    EXPECT_EQ(a.ipv4.sin_addr.s_addr, htonl(INADDR_ANY));
    const char zero[sizeof(a.ipv4.sin_zero)] = {};
    EXPECT_EQ(memcmp(a.ipv4.sin_zero, zero, sizeof(zero)), 0);
    EXPECT_EQ(a.sockaddr_len(), 16U);
    // as_sockaddr is a view of the same storage, not a copy, so socket calls that write through it
    // change this object.
    EXPECT_EQ(static_cast<void*>(a.as_sockaddr()), static_cast<void*>(&a.ipv4));

    a.set_port(9089);
    EXPECT_EQ(a.ipv4.sin_port, htons(9089));
    EXPECT_EQ(a.port(), 9089);
    a.set_addr("10.0.0.1");
    EXPECT_EQ(text_of(a), "10.0.0.1:9089");
    a.set_addr("not-an-ip");
    EXPECT_EQ(a.ipv4.sin_addr.s_addr, INADDR_NONE);
}

TEST(TcpAddress, ResolvesEveryPortAndAddressRule) {
    // The text splits at its last colon. The port is read as a leading number, with blanks and a
    // sign allowed and trailing characters ignored, then cut to 16 bits: 65537 becomes 1 and -1
    // becomes 65535. A result of 0 is accepted only when the port text is exactly "0", so "00",
    // "abc" and 65536 are rejected.
    const struct {
        const char* text;
        bool ok;
        const char* expect;  // address:port when ok
    } cases[] = {
        {"127.0.0.1:9089", true, "127.0.0.1:9089"},
        {"127.0.0.1", false, ""},
        {"", false, ""},
        {"a:b:9089", true, "255.255.255.255:9089"},  // "a:b" goes to inet_addr whole
        {"127.0.0.1:0", true, "127.0.0.1:0"},
        {"127.0.0.1:00", false, ""},
        {"127.0.0.1:abc", false, ""},
        {"127.0.0.1:65536", false, ""},  // low 16 bits are 0
        {"127.0.0.1:", false, ""},
        {"127.0.0.1:-1", true, "127.0.0.1:65535"},
        {"127.0.0.1:80x", true, "127.0.0.1:80"},
        {"127.0.0.1:65537", true, "127.0.0.1:1"},
        {"127.0.0.1: +42", true, "127.0.0.1:42"},
        {"*:9089", false, ""},
        {"127.0.0.1:*", false, ""},
        {"not-an-ip:80", true, "255.255.255.255:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kor::tcp_address_t address;
        std::string text = c.text;
        // Cleared so that an EINVAL seen below must come from this call and not from an earlier
        // case.
        errno = 0;
        const int32_t rc = address.resolve(text);
        EXPECT_EQ(text, c.text);  // never changed
        if (c.ok) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(address.family(), AF_INET);
            EXPECT_EQ(address.addrlen(), 16U);
            EXPECT_EQ(text_of(address.addr()), c.expect);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
        }
    }
}

TEST(TcpAddress, StartsZeroAndRejectionLeavesItUnchanged) {
    kor::tcp_address_t address;
    const char zero[16] = {};
    // All 16 bytes are compared, so even the family is zero until a resolve succeeds.
    EXPECT_EQ(memcmp(address.addr(), zero, sizeof(zero)), 0);

    std::string good = "127.0.0.1:9089";
    ASSERT_EQ(address.resolve(good), 0);
    // The same object takes each bad text in turn, so a rejection that stored part of its input
    // would show in the address.
    for (const char* bad : {"127.0.0.1:abc", "*:1", "1.2.3.4:*", "nocolon"}) {
        SCOPED_TRACE(bad);
        std::string text = bad;
        EXPECT_EQ(address.resolve(text), -1);
        EXPECT_EQ(text_of(address.addr()), "127.0.0.1:9089");
    }
}

TEST(UdpAddress, ResolvesTargetBindAndMulticastFlag) {
    // When sending, the target is the parsed address and the bound one is the wildcard with the
    // same port. When receiving, the bound address equals the target, except that a multicast
    // group binds to the wildcard. "*" stands for any address or port 0 only when receiving.
    const struct {
        const char* text;
        bool bind;
        bool ok;
        const char* target;
        const char* bound;
        bool multicast;
    } cases[] = {
        {"10.0.0.1:9089", false, true, "10.0.0.1:9089", "0.0.0.0:9089", false},
        {"10.0.0.1:9089", true, true, "10.0.0.1:9089", "10.0.0.1:9089", false},
        {"239.1.1.1:9089", false, true, "239.1.1.1:9089", "0.0.0.0:9089", true},
        {"239.1.1.1:9089", true, true, "239.1.1.1:9089", "0.0.0.0:9089", true},
        {"*:9089", true, true, "0.0.0.0:9089", "0.0.0.0:9089", false},
        {"10.0.0.1:*", true, true, "10.0.0.1:0", "10.0.0.1:0", false},
        {"*:*", true, true, "0.0.0.0:0", "0.0.0.0:0", false},
        {"10.0.0.1:*", false, false, "", "", false},
        // Sending has no wildcard address: "*" goes to inet_addr like any text.
        {"*:9089", false, true, "255.255.255.255:9089", "0.0.0.0:9089", false},
        {"224.0.0.0:1", false, true, "224.0.0.0:1", "0.0.0.0:1", true},
        {"240.0.0.0:1", true, true, "240.0.0.0:1", "240.0.0.0:1", false},
        {"127.0.0.1:0", false, true, "127.0.0.1:0", "0.0.0.0:0", false},
        {"127.0.0.1:0", true, true, "127.0.0.1:0", "127.0.0.1:0", false},
        {"127.0.0.1:00", true, false, "", "", false},
        {"127.0.0.1:65536", false, false, "", "", false},
        {"127.0.0.1:-1", false, true, "127.0.0.1:65535", "0.0.0.0:65535", false},
        {"127.0.0.1:80x", true, true, "127.0.0.1:80", "127.0.0.1:80", false},
        {"127.0.0.1:", true, false, "", "", false},
        {"127.0.0.1", false, false, "", "", false},
        {"127.0.0.1", true, false, "", "", false},
        {"a:b:9089", false, true, "255.255.255.255:9089", "0.0.0.0:9089", false},
        {"not-an-ip:80", false, true, "255.255.255.255:80", "0.0.0.0:80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.bind ? " receive" : " send"));
        kor::udp_address_t address;
        std::string text = c.text;
        errno = 0;
        const int32_t rc = address.resolve(text, c.bind);
        EXPECT_EQ(text, c.text);
        // Holds after success and rejection alike: resolve picks no interface.
        EXPECT_EQ(address.bind_if(), -1);
        if (c.ok) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(address.family(), AF_INET);
            EXPECT_EQ(text_of(*address.target_addr()), c.target);
            EXPECT_EQ(text_of(*address.bind_addr()), c.bound);
            EXPECT_EQ(address.is_mcast(), c.multicast);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
            // The object is new for each case, so a rejected text must not have set the flag on
            // its way out.
            EXPECT_FALSE(address.is_mcast());
        }
    }
}

TEST(UdpAddress, RejectionLeavesItUnchanged) {
    kor::udp_address_t address;
    std::string good = "239.1.1.1:9089";
    ASSERT_EQ(address.resolve(good, false), 0);
    for (const char* bad : {"10.0.0.1:*", "10.0.0.1:abc", "nocolon"}) {
        SCOPED_TRACE(bad);
        std::string text = bad;
        EXPECT_EQ(address.resolve(text, false), -1);
        EXPECT_EQ(text_of(*address.target_addr()), "239.1.1.1:9089");
        EXPECT_EQ(text_of(*address.bind_addr()), "0.0.0.0:9089");
        EXPECT_TRUE(address.is_mcast());
    }
}

namespace {

std::string text_of6(const sockaddr* sa) {
    kor::ip_addr_t a = kor::ip_addr_t::any(AF_INET6);
    memcpy(&a.ipv6, sa, sizeof(a.ipv6));
    return a.text();
}

}  // namespace

// IPv6 literals, bare (split at the last colon) or in brackets, with a zone that must name an
// interface; the rejection leaves the address as it was.
TEST(TcpAddress, ResolvesIPv6Literals) {
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0U);
    const struct {
        const char* text;
        bool ok;
        const char* expect;  // [address]:port when ok
        unsigned scope;
    } cases[] = {
        {"::1:9089", true, "[::1]:9089", 0},
        {"[::1]:9089", true, "[::1]:9089", 0},
        {":::9089", true, "[::]:9089", 0},
        {"[::]:0", true, "[::]:0", 0},
        {"ff05::1:3:30001", true, "[ff05::1:3]:30001", 0},
        {"fe80::1%lo:80", true, "[fe80::1%lo]:80", lo},
        {"[fe80::1%1]:80", true, "[fe80::1%lo]:80", 1},
        {"fe80::1%nosuchif0:80", false, "", 0},
        {"[fe80::1%]:80", false, "", 0},
        {"::1:*", false, "", 0},
        {"::1:abc", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kor::tcp_address_t address;
        std::string keep = "127.0.0.1:5";
        ASSERT_EQ(address.resolve(keep), 0);
        std::string text = c.text;
        errno = 0;
        const int32_t rc = address.resolve(text);
        EXPECT_EQ(text, c.text);
        if (c.ok) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(address.family(), AF_INET6);
            EXPECT_EQ(address.addrlen(), sizeof(sockaddr_in6));
            EXPECT_EQ(text_of6(address.addr()), c.expect);
            EXPECT_EQ(address.address().ipv6.sin6_scope_id, c.scope);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(address.family(), AF_INET);
            EXPECT_EQ(text_of(address.addr()), "127.0.0.1:5");
        }
    }
}

TEST(UdpAddress, ResolvesIPv6TargetsBindAddressesAndGroups) {
    const struct {
        const char* text;
        bool bind;
        const char* target;
        const char* bound;
        bool multicast;
    } cases[] = {
        {"::1:9089", false, "[::1]:9089", "[::]:9089", false},
        {"::1:9089", true, "[::1]:9089", "[::1]:9089", false},
        {"[ff05::1:3]:30001", false, "[ff05::1:3]:30001", "[::]:30001", true},
        {"ff02::1%lo:30001", true, "[ff02::1%lo]:30001", "[::]:30001", true},
        {"[2001:db8::1]:0", false, "[2001:db8::1]:0", "[::]:0", false},
        {"fe80::1%lo:*", true, "[fe80::1%lo]:0", "[fe80::1%lo]:0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.bind ? " receive" : " send"));
        kor::udp_address_t address;
        std::string text = c.text;
        ASSERT_EQ(address.resolve(text, c.bind), 0);
        EXPECT_EQ(address.family(), AF_INET6);
        EXPECT_EQ(address.target_addr()->text(), c.target);
        EXPECT_EQ(address.bind_addr()->text(), c.bound);
        EXPECT_EQ(address.is_mcast(), c.multicast);
        EXPECT_EQ(address.target_addr()->sockaddr_len(), sizeof(sockaddr_in6));
    }
    kor::udp_address_t address;
    std::string good = "239.1.1.1:9089";
    ASSERT_EQ(address.resolve(good, false), 0);
    std::string bad = "fe80::1%nosuchif0:9089";
    errno = 0;
    EXPECT_EQ(address.resolve(bad, false), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(text_of(*address.target_addr()), "239.1.1.1:9089");
    EXPECT_TRUE(address.is_mcast());
}

TEST(IpAddr, MulticastAndWildcardOfBothFamilies) {
    const struct {
        const char* ip;
        bool multicast;
        bool any;
    } cases[] = {{"ff00::", true, false},   {"ff05::1:3", true, false}, {"fe80::1", false, false},
                 {"::", false, true},       {"::1", false, false},      {"0.0.0.0", false, true},
                 {"239.1.1.1", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        kor::ip_addr_t a = kor::ip_addr_t::any(AF_INET);
        ASSERT_TRUE(a.set_addr(c.ip));
        EXPECT_EQ(a.is_multicast(), c.multicast);
        EXPECT_EQ(a.is_any(), c.any);
    }
}

// --source's forms: a port only after an IPv4 address or a bracketed IPv6 one.
TEST(ParseHostPort, TakesEachFormAndNothingElse) {
    const struct {
        const char* text;
        const char* expect;  // empty: refused
    } cases[] = {
        {"10.0.0.1", "10.0.0.1:0"},
        {"10.0.0.1:5000", "10.0.0.1:5000"},
        {"10.0.0.1:0", "10.0.0.1:0"},
        {"::1", "[::1]:0"},
        {"[::1]", "[::1]:0"},
        {"[::1]:5000", "[::1]:5000"},
        {"[fe80::1%lo]:7", "[fe80::1%lo]:7"},
        {"fe80::1%lo", "[fe80::1%lo]:0"},
        {"2001:db8::1:5000", "[2001:db8::1:5000]:0"},  // without brackets, all is the address
        {"10.0.0.1:", ""},
        {"10.0.0.1:65536", ""},
        {"10.0.0.1:+5", ""},
        {"10.0.0.1: 5", ""},
        {"300.0.0.1", ""},
        {"localhost", ""},
        {"[::1]:", ""},
        {"[::1]5000", ""},
        {"[::1", ""},
        {"[10.0.0.1]:5", ""},
        {"fe80::1%nosuchif0", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kor::ip_addr_t a = kor::ip_addr_t::any(AF_INET);
        a.set_addr("1.2.3.4");
        const bool ok = kor::details::parse_host_port(c.text, a);
        EXPECT_EQ(ok, *c.expect != '\0');
        EXPECT_EQ(a.text(), ok ? c.expect : "1.2.3.4:0");
    }
}
