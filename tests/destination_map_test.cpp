// The rule parser, the matcher's precedence, duplication, unmapped destinations and map files.
#include "route/destination_map.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/thrown_text.h"

namespace {

using kor::endpoint;
using kor::test::thrown_text;

// a is "a.b.c.d" or "[v6]".
endpoint ep(const char* a, uint16_t port) {
    const kor::map_rule r = kor::parse_map_rule(std::string(a) + ":1=" + a + ":1");
    endpoint e = *r.from.address;
    e.port = port;
    return e;
}

std::vector<std::string> routed(const kor::destination_map& map, const endpoint& e) {
    std::vector<std::string> out;
    for (const endpoint& d : map.route(e)) {
        out.push_back(kor::details::to_string(d));
    }
    return out;
}

TEST(DestinationMap, MostSpecificRuleWinsAndMissingPartsKeepTheCapturedOnes) {
    const kor::destination_map map({
        kor::parse_map_rule(":30001=:40001"),                       // any address, that port
        kor::parse_map_rule("239.1.1.1=239.9.9.9"),                 // that address, any port
        kor::parse_map_rule("239.1.1.1:30001=10.0.0.1:5000"),       // both
        kor::parse_map_rule("239.2.2.2=239.8.8.1,239.8.8.2:7000"),  // A/B plus a fixed port
    });
    struct row {
        endpoint in;
        std::vector<std::string> out;
    };
    const row rows[] = {
        {ep("239.1.1.1", 30001), {"10.0.0.1:5000"}},
        {ep("239.1.1.1", 30002), {"239.9.9.9:30002"}},
        {ep("239.5.5.5", 30001), {"239.5.5.5:40001"}},
        {ep("239.2.2.2", 30001), {"239.8.8.1:30001", "239.8.8.2:7000"}},
        {ep("239.5.5.5", 30002), {"239.5.5.5:30002"}},  // unmapped: sent as captured
    };
    for (const row& r : rows) {
        SCOPED_TRACE(kor::details::to_string(r.in));
        EXPECT_EQ(routed(map, r.in), r.out);
    }
}

TEST(DestinationMap, RuleMayNameEightDestinations) {
    // Eight is the largest accepted count; the table of bad rules below holds the case with nine.
    const kor::destination_map map({kor::parse_map_rule(":1=:1,:2,:3,:4,:5,:6,:7,:8")});
    EXPECT_EQ(map.route(ep("239.1.1.1", 1)).size(), 8u);
}

TEST(DestinationMap, UnmappedDestinationsCanBeDropped) {
    // The second argument turns on dropping: an endpoint no rule matches then gets an empty route
    // instead of being sent on as captured.
    const kor::destination_map map({kor::parse_map_rule("239.1.1.1=239.9.9.9")}, true);
    EXPECT_EQ(routed(map, ep("239.1.1.1", 1)), std::vector<std::string>{"239.9.9.9:1"});
    EXPECT_TRUE(map.route(ep("239.1.1.2", 1)).empty());
}

TEST(DestinationMap, BadRulesAreRefusedWithTheirText) {
    struct row {
        const char* rule;
        const char* why;
    };
    const row rows[] = {
        {"239.1.1.1", "expected FROM=TO[,TO...]"},
        {"=239.1.1.1", "an empty destination"},
        {"239.1.1.1=", "an empty destination"},
        {"239.1.1.1=a,", "\"a\" is not an IPv4 address"},
        {"239.1.1.1=239.1.1.2,", "an empty destination"},
        {"300.1.1.1=239.1.1.1", "\"300.1.1.1\" is not an IPv4 address"},
        {"localhost=239.1.1.1", "\"localhost\" is not an IPv4 address"},
        {":0=:1", "\"0\" is not a port (1-65535)"},
        {":70000=:1", "\"70000\" is not a port (1-65535)"},
        {":12x=:1", "\"12x\" is not a port (1-65535)"},
        {"239.1.1.1:=:1", "\"\" is not a port (1-65535)"},
        // IPv6 goes in brackets: bare, its last group could not be told from a port.
        {"ff05::1=239.1.1.1",
         "\"ff05::1\": an IPv6 address goes in brackets, such as [ff05::1]:5000"},
        {"239.1.1.1:5000:1=:1",
         "\"239.1.1.1:5000:1\": an IPv6 address goes in brackets, such as [ff05::1]:5000"},
        {"[ff05::1=:1", "\"[ff05::1\" has no closing bracket"},
        {"[ff05::1]5000=:1", "\"[ff05::1]5000\": expected a colon and a port after ]"},
        {"[ff05::x]=:1", "\"ff05::x\" is not an IPv6 address"},
        {"[239.1.1.1]=:1", "\"239.1.1.1\" is not an IPv6 address"},
        {"[]=:1", "\"\" is not an IPv6 address"},
        {"[ff05::1]:0=:1", "\"0\" is not a port (1-65535)"},
        {"[ff05::1]:=:1", "\"\" is not a port (1-65535)"},
        // Eight copies is what the sender can batch; a ninth would be silently lost.
        {":1=:1,:2,:3,:4,:5,:6,:7,:8,:9", "more than 8 destinations"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rule);
        EXPECT_EQ(thrown_text([&] { kor::parse_map_rule(r.rule); }),
                  std::string("Bad map rule \"") + r.rule + "\": " + r.why);
    }
    EXPECT_EQ(
        thrown_text([] {
            kor::destination_map({kor::parse_map_rule(":1=:2"), kor::parse_map_rule(":1=:3")});
        }),
        "Map rules \":1=:2\" and \":1=:3\" both name the same destination");
}

// Rules of either family, and across families: an IPv6 FROM never matches an IPv4 destination
// with the same bytes, and a TO of the other family keeps the captured port.
TEST(DestinationMap, IPv6RulesMatchTheirFamilyAndMayMapAcrossFamilies) {
    const kor::destination_map map({
        kor::parse_map_rule("[ff05::1]:5000=[ff05::2]:6000"),
        kor::parse_map_rule("[ff05::1]=239.1.1.1"),
        kor::parse_map_rule("239.2.2.2=[ff05::9],[ff05::a]:7000"),
        kor::parse_map_rule("[::]:30001=[2001:db8::1]"),
        kor::parse_map_rule(":40000=:40001"),
    });
    struct row {
        endpoint in;
        std::vector<std::string> out;
    };
    const row rows[] = {
        {ep("[ff05::1]", 5000), {"[ff05::2]:6000"}},
        {ep("[ff05::1]", 5001), {"239.1.1.1:5001"}},
        {ep("239.2.2.2", 30001), {"[ff05::9]:30001", "[ff05::a]:7000"}},
        {ep("[::]", 30001), {"[2001:db8::1]:30001"}},
        {ep("0.0.0.0", 30001), {"0.0.0.0:30001"}},      // :: is not 0.0.0.0
        {ep("[ff05::3]", 40000), {"[ff05::3]:40001"}},  // a port rule takes both families
        {ep("[ff05::3]", 5000), {"[ff05::3]:5000"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(kor::details::to_string(r.in));
        EXPECT_EQ(routed(map, r.in), r.out);
    }
    // The same bytes in the other family are another destination, not a duplicate rule.
    EXPECT_NO_THROW(
        kor::destination_map({kor::parse_map_rule("[::]=:1"), kor::parse_map_rule("0.0.0.0=:2")}));
    EXPECT_EQ(thrown_text([] {
                  kor::destination_map(
                      {kor::parse_map_rule("[ff05::1]=:2"), kor::parse_map_rule("[ff05:0::1]=:3")});
              }),
              "Map rules \"[ff05::1]=:2\" and \"[ff05:0::1]=:3\" both name the same destination");
}

TEST(DestinationMap, MapFileSkipsCommentsAndNamesTheLineOfABadRule) {
    kor::test::temp_dir dir;
    const std::string path = dir.file("map");
    {
        std::ofstream out(path);
        out << "# lab groups\n\n239.1.1.1=239.9.9.1  # A line\n  :30002=:40002\n";
    }
    const auto rules = kor::read_map_file(path);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].text, "239.1.1.1=239.9.9.1");
    EXPECT_EQ(rules[1].text, ":30002=:40002");

    {
        std::ofstream out(path);
        out << "239.1.1.1=239.9.9.1\n239.1.1.2=nowhere\n";
    }
    EXPECT_EQ(thrown_text([&] { kor::read_map_file(path); }),
              path + ":2: Bad map rule \"239.1.1.2=nowhere\": \"nowhere\" is not an IPv4 address");
    EXPECT_EQ(thrown_text([&] { kor::read_map_file(dir.file("missing")); }),
              "Cannot read map file " + dir.file("missing") + ": No such file or directory");
    // A directory opens as a file would; it must not pass for an empty map.
    EXPECT_EQ(thrown_text([&] { kor::read_map_file(dir.path()); }),
              "Cannot read map file " + dir.path() + ": Is a directory");
    // A device or a binary file given by mistake: one line without end is refused at its
    // start, not read into memory whole.
    EXPECT_EQ(thrown_text([] { kor::read_map_file("/dev/zero"); }),
              "/dev/zero:1: a line longer than 4096 bytes; a map file holds a rule a line");
    // The last line may go without its line end.
    {
        std::ofstream out(path);
        out << ":1=:2\n:3=:4";
    }
    ASSERT_EQ(kor::read_map_file(path).size(), 2u);
}

// A lab's map of many thousand rules is checked at once, and of several clashes the one
// written first is named.
TEST(DestinationMap, ManyRulesAreCheckedForClashesAtOnce) {
    std::vector<kor::map_rule> rules;
    for (uint32_t i = 0; i < 100000; ++i) {
        rules.push_back(kor::parse_map_rule("10." + std::to_string(i >> 16) + "." +
                                            std::to_string((i >> 8) & 255) + "." +
                                            std::to_string(i & 255) + "=:1"));
    }
    EXPECT_NO_THROW(kor::destination_map(rules, false));
    rules.push_back(kor::parse_map_rule("10.0.0.9=:2"));
    rules.insert(rules.begin() + 5, kor::parse_map_rule("10.1.0.0=:3"));
    EXPECT_EQ(thrown_text([&] { kor::destination_map(rules, false); }),
              "Map rules \"10.1.0.0=:3\" and \"10.1.0.0=:1\" both name the same destination");
}

}  // namespace
