// The destination map of a multi-channel replay: rules that send the datagrams captured for
// one destination to other destinations (a lab's groups, A and B lines, a monitoring copy).
// Pure values, built on the main thread before the run and read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/endpoint.h"

namespace kor {

// A destination of either family.
using endpoint = details::ip_endpoint;

// One side of a rule: "address:port", "address" (any port) or ":port" (any address), an IPv6
// address in brackets ("[ff05::1]:5000", "[ff05::1]").
struct endpoint_pattern {
    std::optional<endpoint> address;  // its family and address; its port is not looked at
    std::optional<uint16_t> port;
};

// The most TOs one rule may have: the sender keeps room for that many copies of every
// message in its batch.
inline constexpr size_t MAX_MAP_TARGETS = 8;

struct map_rule {
    endpoint_pattern from;
    std::vector<endpoint_pattern> to;  // a missing part keeps the captured one
    std::string text;                  // as given, for messages
};

// One side as written: "[v6]", "[v6]:port", "v4", "v4:port" or ":port"; an address without
// brackets is IPv4, since a port after a bare IPv6 address could not be told from its last
// group. Nothing, with `why` saying what is wrong, when the text is none of them. Also what
// --fault rules name their destination with.
std::optional<endpoint_pattern> parse_endpoint_pattern(std::string_view part, std::string& why);

// Parses "FROM=TO[,TO...]" with at most MAX_MAP_TARGETS TOs. Throws kor_ex naming the rule
// and what is wrong with it.
map_rule parse_map_rule(std::string_view text);

// The rules of a map file, one a line; blank lines and "#" comments are skipped. Throws
// kor_ex naming the file (and the line) when it cannot be read or a rule cannot be parsed.
std::vector<map_rule> read_map_file(const std::string& path);

class destination_map {
public:
    // Throws kor_ex when two rules have the same FROM (which one should win is unclear).
    explicit destination_map(std::vector<map_rule> rules, bool drop_unmapped = false);

    // Where a datagram captured for `captured` goes: the TOs of the most specific rule that
    // matches (address and port before address before port), the captured destination
    // itself when none does, or nothing when unmapped destinations are dropped.
    // A TO may be of the other family than the captured destination.
    std::vector<endpoint> route(const endpoint& captured) const;
    // The index of the rule route() applies to `captured`; nothing when none matches.
    std::optional<size_t> rule_for(const endpoint& captured) const;
    // route() with the rule rule_for(captured) found.
    std::vector<endpoint> route(const endpoint& captured, std::optional<size_t> rule) const;

    bool empty() const { return rules_.empty(); }
    const std::vector<map_rule>& rules() const { return rules_; }

private:
    std::vector<map_rule> rules_;
    bool drop_unmapped_;
};

}  // namespace kor
