// The fault rules' parser: every kind with and without a destination, the edges of each
// value, and the refusals, each naming the rule and what is wrong with it.
#include "fault/fault_rule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fault/fault_decision.h"
#include "support/thrown_text.h"

namespace kor {
namespace {

using test::thrown_text;

// The chance a parsed rule's threshold stands for.
double chance_of(const fault_rule& r) {
    // A threshold counts in steps of 2^-64, so 2^63 stands for 0.5. A chance of 1 would need 2^64,
    // one more than 64 bits can hold, which is why certainty is read from the flag instead.
    return r.always ? 1.0 : std::ldexp(static_cast<double>(r.threshold), -64);
}

TEST(FaultRule, ParsesEveryKind) {
    struct accepted {
        const char* text;
        fault_kind kind;
        double chance;
        uint32_t burst;
        uint32_t depth;
        // Rules give milliseconds, the parsed rule holds nanoseconds: delay=0.5 becomes 500000.
        int64_t delay_ns;
        // Ranges include both ends, and a lone number is a range of one: 1,4-6 gives {1, 1} and
        // {4, 6}.
        std::vector<std::pair<uint64_t, uint64_t>> at;
    };
    const std::vector<accepted> cases = {
        {"drop=0.001", fault_kind::drop, 0.001, 0, 1, 0, {}},
        {"drop=0.1%", fault_kind::drop, 0.001, 0, 1, 0, {}},
        {"drop=1", fault_kind::drop, 1.0, 0, 1, 0, {}},
        {"drop=100%", fault_kind::drop, 1.0, 0, 1, 0, {}},
        {"drop=0", fault_kind::drop, 0.0, 0, 1, 0, {}},
        {"drop=.5", fault_kind::drop, 0.5, 0, 1, 0, {}},
        {"drop-burst=20@0.01", fault_kind::drop_burst, 0.01, 20, 1, 0, {}},
        {"drop-at=3", fault_kind::drop_at, 0, 0, 1, 0, {{3, 3}}},
        {"drop-at=3,5,9", fault_kind::drop_at, 0, 0, 1, 0, {{3, 3}, {5, 5}, {9, 9}}},
        {"drop-at=10-20", fault_kind::drop_at, 0, 0, 1, 0, {{10, 20}}},
        {"drop-at=1,4-6", fault_kind::drop_at, 0, 0, 1, 0, {{1, 1}, {4, 6}}},
        {"dup=0.25", fault_kind::dup, 0.25, 0, 1, 0, {}},
        {"reorder=0.5", fault_kind::reorder, 0.5, 0, 1, 0, {}},
        {"reorder=0.5:3", fault_kind::reorder, 0.5, 0, 3, 0, {}},
        {"reorder=1:64", fault_kind::reorder, 1.0, 0, 64, 0, {}},
        {"delay=2", fault_kind::delay, 0, 0, 1, 2000000, {}},
        {"delay=0.5", fault_kind::delay, 0, 0, 1, 500000, {}},
        {"delay=60000", fault_kind::delay, 0, 0, 1, 60000000000, {}},
        {"disconnect-at=25500", fault_kind::disconnect_at, 0, 0, 1, 0, {}},
        // Kinds in any letter case, as the options' other words.
        {"DUP=0.25", fault_kind::dup, 0.25, 0, 1, 0, {}},
        {"Drop-Burst=20@0.01", fault_kind::drop_burst, 0.01, 20, 1, 0, {}},
    };
    for (const accepted& c : cases) {
        SCOPED_TRACE(c.text);
        const fault_rule r = parse_fault_rule(c.text);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_FALSE(r.destination);
        // The text is kept as it was written, letter case included, though DUP and dup give the
        // same kind.
        EXPECT_EQ(r.text, c.text);
        // The table has no column for bytes; 25500 is the value of its one disconnect-at case, so
        // a second such case would need a column.
        if (c.kind == fault_kind::disconnect_at) {
            EXPECT_EQ(r.bytes, 25500U);
        } else if (c.kind != fault_kind::drop_at && c.kind != fault_kind::delay) {
            // A near match, because turning a decimal chance into a threshold and back can round;
            // 0.1% and 0.001 need not agree to the last bit.
            EXPECT_NEAR(chance_of(r), c.chance, 1e-12);
        }
        // Compared for every kind, so a rule must leave the fields it does not use at their
        // defaults: burst 0, depth 1, no delay and no ranges.
        EXPECT_EQ(r.burst, c.burst);
        EXPECT_EQ(r.depth, c.depth);
        EXPECT_EQ(r.delay_ns, c.delay_ns);
        EXPECT_EQ(r.at, c.at);
    }
}

// An IPv6 endpoint from its text.
endpoint v6(const char* text, uint16_t port) {
    endpoint e;
    e.family = details::ip_family::v6;
    in6_addr a{};
    EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
    // The address keeps the network byte order inet_pton wrote, while the port is stored as the
    // plain number given.
    memcpy(e.address.data(), &a, sizeof(a));
    e.port = port;
    return e;
}

TEST(FaultRule, DestinationsAreWrittenAsInTheMap) {
    // The addresses are numbers with the first octet on top, 0xEF being 239. a and b share a port,
    // a and c share an address, and d has a's port in the other family, so a rule that ignored one
    // part would match the wrong set.
    const endpoint a = details::v4_endpoint(0xEF010101U, 5000);  // 239.1.1.1:5000
    const endpoint b = details::v4_endpoint(0xEF010102U, 5000);  // 239.1.1.2:5000
    const endpoint c = details::v4_endpoint(0xEF010101U, 6000);  // 239.1.1.1:6000
    const endpoint d = v6("ff05::1", 5000);
    struct expect {
        const char* text;
        bool on_a, on_b, on_c, on_d;
    };
    for (const expect& e : std::vector<expect>{
             {"drop=0.1", true, true, true, true},
             {"239.1.1.1:5000/drop=0.1", true, false, false, false},
             {"239.1.1.1/drop=0.1", true, false, true, false},
             {":5000/drop=0.1", true, true, false, true},
             {"239.1.1.2:5000/delay=2", false, true, false, false},
             {"[ff05::1]:5000/drop=0.1", false, false, false, true},
             {"[ff05::1]/drop=0.1", false, false, false, true},
             {"[ff05::2]/drop=0.1", false, false, false, false},
         }) {
        SCOPED_TRACE(e.text);
        const fault_rule r = parse_fault_rule(e.text);
        EXPECT_EQ(applies_to(r, a), e.on_a);
        EXPECT_EQ(applies_to(r, b), e.on_b);
        EXPECT_EQ(applies_to(r, c), e.on_c);
        EXPECT_EQ(applies_to(r, d), e.on_d);
    }
}

// A socket address of either family names the endpoint a rule is matched against, and the
// families' draws never share a destination's key.
TEST(FaultRule, SocketAddressesOfBothFamilies) {
    const endpoint a = details::v4_endpoint(0xEF010101U, 5000);
    const endpoint d = v6("ff05::1", 5000);
    EXPECT_EQ(endpoint_of(details::to_socket_address(a)), a);
    EXPECT_EQ(endpoint_of(details::to_socket_address(d)), d);
    // An IPv4 key is the address above 16 bits of port, here 0xEF0101011388, which takes 48 bits
    // and leaves the top bit clear.
    EXPECT_EQ(destination_key(a), (uint64_t{0xEF010101U} << 16) | 5000);
    // An IPv6 address and port take 144 bits, so a 64-bit key cannot hold them whole; these two
    // checks show that both parts still reach it.
    EXPECT_NE(destination_key(d), destination_key(v6("ff05::2", 5000)));
    EXPECT_NE(destination_key(d), destination_key(v6("ff05::1", 5001)));
    // The top bit is set in this IPv6 key, which no IPv4 key of 48 bits can match.
    EXPECT_GE(destination_key(d), 1ULL << 63);
}

TEST(FaultRule, RefusalsNameTheRuleAndTheFault) {
    struct refused {
        const char* text;
        // A piece of the message, not all of it: the depth's full range is spelled out in one case
        // and the others stop after the quoted value.
        const char* why;
    };
    const std::vector<refused> cases = {
        {"", "expected [DEST/]KIND=VALUE"},
        {"drop", "expected [DEST/]KIND=VALUE"},
        {"drop=", "no value after \"=\""},
        {"lose=0.1", "unknown kind \"lose\""},
        {"drop=1.5", "\"1.5\" is not a probability"},
        {"drop=101%", "\"101%\" is not a probability"},
        {"drop=-0.1", "\"-0.1\" is not a probability"},
        {"drop=0.1x", "\"0.1x\" is not a probability"},
        {"drop=1e-3", "\"1e-3\" is not a probability"},
        {"drop=.", "\".\" is not a probability"},
        {"drop-burst=20", "expected N@P"},
        {"drop-burst=0@0.1", "expected N@P"},
        {"drop-burst=20@2", "\"2\" is not a probability"},
        {"drop-burst=1000001@0.1", "expected N@P"},
        {"drop-at=0", "\"0\" is not a message number"},
        {"drop-at=5-3", "\"5-3\" is not a message number"},
        {"drop-at=1,,2", "\"\" is not a message number"},
        {"drop-at=a", "\"a\" is not a message number"},
        {"reorder=0.1:0", "the depth \"0\" is not a whole number from 1 to 64"},
        {"reorder=0.1:65", "the depth \"65\""},
        {"reorder=0.1:", "the depth \"\""},
        {"delay=0", "\"0\" is not a delay in milliseconds"},
        {"delay=60001", "\"60001\" is not a delay"},
        {"delay=-1", "\"-1\" is not a delay"},
        {"1.2.3/drop=0.1", "\"1.2.3\" is not an IPv4 address"},
        {"1.2.3.4:0/drop=0.1", "\"0\" is not a port"},
        {"1.2.3.4:70000/drop=0.1", "\"70000\" is not a port"},
        {"/drop=0.1", "an empty destination"},
        {"ff05::1/drop=0.1", "an IPv6 address goes in brackets"},
        {"[ff05::1/drop=0.1", "\"[ff05::1\" has no closing bracket"},
        {"[ff05::1]5000/drop=0.1", "\"[ff05::1]5000\": expected a colon and a port after ]"},
        {"[1.2.3.4]/drop=0.1", "\"1.2.3.4\" is not an IPv6 address"},
        {"[ff05::1]:0/drop=0.1", "\"0\" is not a port"},
        {"disconnect-at=0", "\"0\" is not a number of bytes"},
        {"disconnect-at=1k", "\"1k\" is not a number of bytes"},
        {"1.2.3.4/disconnect-at=100", "disconnect-at takes no destination"},
    };
    for (const refused& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = thrown_text([&] { parse_fault_rule(c.text); });
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test; the rule must be quoted whole, even an empty one.
        EXPECT_EQ(text.rfind("Bad fault rule \"" + std::string(c.text) + "\": ", 0), 0U) << text;
        EXPECT_NE(text.find(c.why), std::string::npos) << text;
    }
}

// The draws are a function of their arguments alone, and each argument matters.
TEST(FaultDecision, DrawsDependOnEveryArgumentAndNothingElse) {
    // The five numbers differ from each other and from the 9 that replaces them one at a time, so
    // each inequality with a 9 tests a single argument.
    const uint64_t base = fault_draw(1, 2, 3, 4, 5);
    EXPECT_EQ(fault_draw(1, 2, 3, 4, 5), base);
    EXPECT_NE(fault_draw(9, 2, 3, 4, 5), base);
    EXPECT_NE(fault_draw(1, 9, 3, 4, 5), base);
    EXPECT_NE(fault_draw(1, 2, 9, 4, 5), base);
    EXPECT_NE(fault_draw(1, 2, 3, 9, 5), base);
    EXPECT_NE(fault_draw(1, 2, 3, 4, 9), base);
    // Arguments do not stand in for each other.
    EXPECT_NE(fault_draw(1, 2, 3, 5, 4), base);
}

}  // namespace
}  // namespace kor
