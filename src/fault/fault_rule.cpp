#include "fault/fault_rule.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/errors.h"

namespace kor {

namespace {

[[noreturn]] void bad_rule(std::string_view text, const std::string& why) {
    kor_throw_ex("Bad fault rule \"" + std::string(text) + "\": " + why);
}

bool all_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A whole number from `low` to `high`; nullopt otherwise.
std::optional<uint64_t> whole(std::string_view s, uint64_t low, uint64_t high) {
    if (!all_digits(s)) {
        return std::nullopt;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size() || v < low || v > high) {
        return std::nullopt;
    }
    return v;
}

// Digits with at most one decimal point and digits on at least one side of it ("0.5", "2",
// ".5"); no sign, no exponent.
std::optional<double> plain_decimal(std::string_view s) {
    const auto point = s.find('.');
    const std::string_view whole_part = s.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : s.substr(point + 1);
    if ((whole_part.empty() && fraction.empty()) ||
        (!whole_part.empty() && !all_digits(whole_part)) ||
        (!fraction.empty() && !all_digits(fraction)) || s.size() > 30) {
        return std::nullopt;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// P: 0 to 1, or 0% to 100%. Sets the rule's threshold.
void parse_probability(std::string_view s, fault_rule& rule) {
    double scale = 1;
    if (!s.empty() && s.back() == '%') {
        s.remove_suffix(1);
        scale = 100;
    }
    const std::optional<double> v = plain_decimal(s);
    if (!v || *v / scale > 1) {
        bad_rule(rule.text, "\"" + std::string(s) + (scale == 100 ? "%" : "") +
                                "\" is not a probability (0 to 1, or 0% to 100%)");
    }
    const double p = *v / scale;
    rule.always = p >= 1;
    // 2^64 * p, below 2^64 since p < 1 here.
    rule.threshold = rule.always ? 0 : static_cast<uint64_t>(std::ldexp(p, 64));
}

// "address:port", "address" or ":port" as --map writes them, an IPv6 address in brackets
// ("[ff05::1]:5000", "[ff05::1]").
endpoint_pattern parse_destination(std::string_view part, std::string_view rule) {
    std::string why;
    std::optional<endpoint_pattern> p = parse_endpoint_pattern(part, why);
    if (!p) {
        bad_rule(rule, why);
    }
    return *p;
}

void parse_drop_at(std::string_view value, fault_rule& rule) {
    for (;;) {
        const auto comma = value.find(',');
        const std::string_view item = value.substr(0, comma);
        const auto dash = item.find('-');
        const auto first = whole(item.substr(0, dash), 1, UINT64_MAX);
        const auto last =
            dash == std::string_view::npos ? first : whole(item.substr(dash + 1), 1, UINT64_MAX);
        if (!first || !last || *last < *first) {
            bad_rule(rule.text, "\"" + std::string(item) +
                                    "\" is not a message number (from 1) or a range I-J");
        }
        rule.at.emplace_back(*first, *last);
        if (comma == std::string_view::npos) {
            return;
        }
        value = value.substr(comma + 1);
    }
}

}  // namespace

const char* kind_name(fault_kind kind) {
    switch (kind) {
        case fault_kind::drop:
            return "drop";
        case fault_kind::drop_burst:
            return "drop-burst";
        case fault_kind::drop_at:
            return "drop-at";
        case fault_kind::dup:
            return "dup";
        case fault_kind::reorder:
            return "reorder";
        case fault_kind::delay:
            return "delay";
        case fault_kind::disconnect_at:
            return "disconnect-at";
    }
    return "?";
}

fault_rule parse_fault_rule(std::string_view text) {
    fault_rule rule;
    rule.text = std::string(text);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        bad_rule(text, "expected [DEST/]KIND=VALUE");
    }
    std::string_view head = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    if (const auto slash = head.find('/'); slash != std::string_view::npos) {
        rule.destination = parse_destination(head.substr(0, slash), text);
        head = head.substr(slash + 1);
    }
    if (value.empty()) {
        bad_rule(text, "no value after \"=\"");
    }
    // Kinds in any letter case, as option names and the other options' words are taken.
    std::string kind(head);
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (kind == "drop") {
        rule.kind = fault_kind::drop;
        parse_probability(value, rule);
    } else if (kind == "drop-burst") {
        rule.kind = fault_kind::drop_burst;
        const auto at = value.find('@');
        const auto n = whole(value.substr(0, at), 1, MAX_BURST);
        if (!n || at == std::string_view::npos) {
            bad_rule(text,
                     "expected N@P with N a whole number from 1 to " + std::to_string(MAX_BURST));
        }
        rule.burst = static_cast<uint32_t>(*n);
        parse_probability(value.substr(at + 1), rule);
    } else if (kind == "drop-at") {
        rule.kind = fault_kind::drop_at;
        parse_drop_at(value, rule);
    } else if (kind == "dup") {
        rule.kind = fault_kind::dup;
        parse_probability(value, rule);
    } else if (kind == "reorder") {
        rule.kind = fault_kind::reorder;
        const auto colon = value.find(':');
        parse_probability(value.substr(0, colon), rule);
        if (colon != std::string_view::npos) {
            const auto depth = whole(value.substr(colon + 1), 1, MAX_REORDER_DEPTH);
            if (!depth) {
                bad_rule(text, "the depth \"" + std::string(value.substr(colon + 1)) +
                                   "\" is not a whole number from 1 to " +
                                   std::to_string(MAX_REORDER_DEPTH));
            }
            rule.depth = static_cast<uint32_t>(*depth);
        }
    } else if (kind == "delay") {
        rule.kind = fault_kind::delay;
        const std::optional<double> ms = plain_decimal(value);
        const double ns = ms ? std::round(*ms * 1e6) : 0;
        if (!ms || ns < 1 || ns > static_cast<double>(MAX_DELAY_NS)) {
            bad_rule(text, "\"" + std::string(value) +
                               "\" is not a delay in milliseconds (above 0, up to 60000)");
        }
        rule.delay_ns = static_cast<int64_t>(ns);
    } else if (kind == "disconnect-at") {
        rule.kind = fault_kind::disconnect_at;
        const auto bytes = whole(value, 1, UINT64_MAX);
        if (!bytes) {
            bad_rule(text, "\"" + std::string(value) + "\" is not a number of bytes (from 1)");
        }
        if (rule.destination) {
            bad_rule(text, "disconnect-at takes no destination: it applies to every client");
        }
        rule.bytes = *bytes;
    } else {
        bad_rule(text, "unknown kind \"" + std::string(head) +
                           "\" (drop, drop-burst, drop-at, dup, reorder, delay or "
                           "disconnect-at)");
    }
    return rule;
}

bool applies_to(const fault_rule& rule, const endpoint& e) {
    if (!rule.destination) {
        return true;
    }
    const endpoint_pattern& p = *rule.destination;
    return (!p.address || (p.address->family == e.family && p.address->address == e.address)) &&
           (!p.port || *p.port == e.port);
}

endpoint endpoint_of(const details::socket_address& a) {
    endpoint e;
    if (a.any.sa_family == AF_INET) {
        e.family = details::ip_family::v4;
        memcpy(e.address.data(), &a.v4.sin_addr, sizeof(a.v4.sin_addr));
        e.port = ntohs(a.v4.sin_port);
    } else if (a.any.sa_family == AF_INET6) {
        e.family = details::ip_family::v6;
        memcpy(e.address.data(), &a.v6.sin6_addr, sizeof(a.v6.sin6_addr));
        e.port = ntohs(a.v6.sin6_port);
    }
    return e;
}

}  // namespace kor
