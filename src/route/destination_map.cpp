#include "route/destination_map.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <tuple>
#include <utility>

#include "base/errors.h"

namespace kor {

namespace {

[[noreturn]] void bad_rule(std::string_view text, const std::string& why) {
    kor_throw_ex("Bad map rule \"" + std::string(text) + "\": " + why);
}

[[noreturn]] void cannot_read(const std::string& path, int error_number) {
    kor_throw_ex("Cannot read map file " + path +
                 (error_number != 0 ? ": " + error_text(error_number) : ""));
}

// A rule is a line of a few dozen characters, eight targets at most: a line this long is no
// map file (a device, a binary file given by mistake), and reading it whole would take
// memory without end.
constexpr size_t MAX_MAP_LINE = 4096;

// One line of `in`, without its end, in `line`: false at the end of the input. At most
// MAX_MAP_LINE bytes are read of it; `too_long` says it went on past them.
bool read_line(std::istream& in, std::string& line, bool& too_long) {
    line.clear();
    too_long = false;
    char c = 0;
    while (in.get(c)) {
        if (c == '\n') {
            return true;
        }
        if (line.size() == MAX_MAP_LINE) {
            too_long = true;
            return true;
        }
        line.push_back(c);
    }
    return !line.empty();
}

// The FROM side as an ordering key: rules with equal keys name the same destination.
auto from_key(const endpoint_pattern& p) {
    return std::make_tuple(p.address.has_value(),
                           p.address ? static_cast<int>(p.address->family) : 0,
                           p.address ? p.address->address : std::array<uint8_t, 16>{},
                           p.port.has_value(), p.port.value_or(0));
}

std::nullopt_t fail(std::string& why, std::string text) {
    why = std::move(text);
    return std::nullopt;
}

// The result is a view into the caller's text and lives no longer than it. "\r" is in the set
// because getline leaves it at the end of lines from CRLF files.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

endpoint_pattern parse_endpoint(std::string_view part, std::string_view rule) {
    std::string why;
    std::optional<endpoint_pattern> p = parse_endpoint_pattern(trim(part), why);
    if (!p) {
        bad_rule(rule, why);
    }
    return *p;
}

// Higher is more specific.
int specificity(const endpoint_pattern& p) { return (p.address ? 2 : 0) + (p.port ? 1 : 0); }

bool matches(const endpoint_pattern& p, const endpoint& e) {
    return (!p.address || (p.address->family == e.family && p.address->address == e.address)) &&
           (!p.port || *p.port == e.port);
}

}  // namespace

std::optional<endpoint_pattern> parse_endpoint_pattern(std::string_view part, std::string& why) {
    if (part.empty()) {
        return fail(why, "an empty destination");
    }
    endpoint_pattern p;
    std::string_view address;
    std::string_view rest;
    bool v6 = false;
    if (part.front() == '[') {
        const auto close = part.find(']');
        if (close == std::string_view::npos) {
            return fail(why, "\"" + std::string(part) + "\" has no closing bracket");
        }
        address = part.substr(1, close - 1);
        rest = part.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return fail(why, "\"" + std::string(part) + "\": expected a colon and a port after ]");
        }
        v6 = true;
    } else {
        const auto colon = part.find(':');
        address = part.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : part.substr(colon);
        if (rest.find(':', 1) != std::string_view::npos) {
            return fail(why, "\"" + std::string(part) +
                                 "\": an IPv6 address goes in brackets, such as [ff05::1]:5000");
        }
    }
    if (v6 || !address.empty()) {
        endpoint e;
        const std::string text(address);
        if (v6) {
            in6_addr a{};
            if (inet_pton(AF_INET6, text.c_str(), &a) != 1) {
                return fail(why, "\"" + text + "\" is not an IPv6 address");
            }
            e.family = details::ip_family::v6;
            memcpy(e.address.data(), &a, sizeof(a));
        } else {
            in_addr a{};
            if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
                return fail(why, "\"" + text + "\" is not an IPv4 address");
            }
            e.family = details::ip_family::v4;
            memcpy(e.address.data(), &a, sizeof(a));
        }
        p.address = e;
    }
    if (!rest.empty()) {
        const std::string_view port = rest.substr(1);
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value == 0 ||
            value > 65535) {
            return fail(why, "\"" + std::string(port) + "\" is not a port (1-65535)");
        }
        p.port = static_cast<uint16_t>(value);
    }
    return p;
}

map_rule parse_map_rule(std::string_view text) {
    map_rule rule;
    rule.text = std::string(trim(text));
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        bad_rule(text, "expected FROM=TO[,TO...]");
    }
    rule.from = parse_endpoint(text.substr(0, equals), text);
    std::string_view rest = text.substr(equals + 1);
    for (;;) {
        const auto comma = rest.find(',');
        // An empty piece, as after a trailing comma, makes parse_endpoint throw, so "to" has at
        // least one entry when the loop ends.
        rule.to.push_back(parse_endpoint(rest.substr(0, comma), text));
        if (comma == std::string_view::npos) {
            break;
        }
        rest = rest.substr(comma + 1);
    }
    if (rule.to.size() > MAX_MAP_TARGETS) {
        bad_rule(text, "more than " + std::to_string(MAX_MAP_TARGETS) + " destinations");
    }
    return rule;
}

std::vector<map_rule> read_map_file(const std::string& path) {
    errno = 0;
    std::ifstream in(path);
    if (!in) {
        cannot_read(path, errno);
    }
    std::vector<map_rule> rules;
    std::string line;
    bool too_long = false;
    for (int number = 1; read_line(in, line, too_long); ++number) {
        if (too_long) {
            kor_throw_ex(path + ":" + std::to_string(number) + ": a line longer than " +
                         std::to_string(MAX_MAP_LINE) + " bytes; a map file holds a rule a line");
        }
        std::string_view content = line;
        content = trim(content.substr(0, content.find('#')));
        if (content.empty()) {
            continue;
        }
        try {
            rules.push_back(parse_map_rule(content));
        } catch (const details::kor_ex& e) {
            kor_throw_ex(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    // A directory opens like a file and fails on the first read: without this check it
    // would pass for an empty map and every datagram would go out unmapped.
    if (in.bad()) {
        cannot_read(path, errno);
    }
    return rules;
}

destination_map::destination_map(std::vector<map_rule> rules, bool drop_unmapped)
    : rules_(std::move(rules)), drop_unmapped_(drop_unmapped) {
    // Sorted by what they name, in their given order among equals, so that a lab's map of
    // many thousand rules is checked at once and the first two clashing rules are named in
    // the order they were written.
    std::vector<size_t> order(rules_.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
        return from_key(rules_[a].from) < from_key(rules_[b].from);
    });
    size_t first = rules_.size();  // the clash written first: its two rules
    size_t second = 0;
    for (size_t k = 1; k < order.size(); ++k) {
        if (from_key(rules_[order[k - 1]].from) == from_key(rules_[order[k]].from) &&
            order[k - 1] < first) {
            first = order[k - 1];
            second = order[k];
        }
    }
    if (first != rules_.size()) {
        kor_throw_ex("Map rules \"" + rules_[first].text + "\" and \"" + rules_[second].text +
                     "\" both name the same destination");
    }
}

std::optional<size_t> destination_map::rule_for(const endpoint& captured) const {
    std::optional<size_t> best;
    for (size_t i = 0; i < rules_.size(); ++i) {
        if (matches(rules_[i].from, captured) &&
            (!best || specificity(rules_[i].from) > specificity(rules_[*best].from))) {
            best = i;
        }
    }
    return best;
}

std::vector<endpoint> destination_map::route(const endpoint& captured) const {
    return route(captured, rule_for(captured));
}

std::vector<endpoint> destination_map::route(const endpoint& captured,
                                             std::optional<size_t> rule) const {
    const map_rule* best = rule ? &rules_[*rule] : nullptr;
    if (best == nullptr) {
        if (drop_unmapped_) {
            return {};
        }
        return {captured};
    }
    std::vector<endpoint> out;
    out.reserve(best->to.size());
    for (const endpoint_pattern& to : best->to) {
        endpoint e = to.address.value_or(captured);
        e.port = to.port.value_or(captured.port);
        out.push_back(e);
    }
    return out;
}

}  // namespace kor
