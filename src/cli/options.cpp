// The option table and the checks of the values and the settings they make. One job, if a
// long one: every option's text form, its range and the refusals of the settings it takes
// part in read together; the help and the settings block live in cli/help.cpp.
#include "cli/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>

#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "decode/pcap_reader.h"
#include "input/input_files.h"
#include "net/ip_addr.h"
#include "route/destination_map.h"

namespace kor {

namespace {

// Decimal digits only, nothing around them, from min to max. No sign, no blanks and no
// base prefix: strtoul would take "-1" as its largest value and " 7" or "7 " as 7.
std::optional<uint64_t> whole_number(const char* text, uint64_t min, uint64_t max) {
    // Without this test an empty text would skip the loop and pass as 0 wherever min is 0.
    if (*text == '\0') {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so value * 10 + digit can neither wrap nor exceed max. With
        // max 65535, "65536" arrives here with value 6553 and digit 6: (65535 - 6) / 10 is 6552,
        // so it is refused, while "65535" gives 6553 and passes. The digit > max test comes first
        // because max - digit would wrap for a small max, such as digit 7 with max 1.
        if (digit > max || value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    // The lower bound can be tested only on the finished number, since a prefix such as the 1 of
    // "10" may still be below min.
    if (value < min) {
        return std::nullopt;
    }
    return value;
}

// Digits with an optional point and an optional exponent ("2", "1.5", ".5", "1e3"), read by
// strtod, which must take all of it and give a finite value. No sign, blanks, hexadecimal,
// "inf" or "nan": a rate or an interval written that way is a typo more often than not. A
// number other than 0 that is too small for a double ("1e-400") is refused too, rather than
// read as the 0 that switches the option off.
std::optional<double> decimal_number(const char* text) {
    const char* p = text;
    size_t digits = 0;
    bool nonzero = false;
    while (*p >= '0' && *p <= '9') {
        nonzero = nonzero || *p != '0';
        ++p;
        ++digits;
    }
    if (*p == '.') {
        ++p;
        while (*p >= '0' && *p <= '9') {
            nonzero = nonzero || *p != '0';
            ++p;
            ++digits;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    if (*p == 'e' || *p == 'E') {
        ++p;
        if (*p == '+' || *p == '-') {
            ++p;
        }
        if (*p < '0' || *p > '9') {
            return std::nullopt;
        }
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
    }
    if (*p != '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    const double value = strtod(text, &end);
    if (end != p || !std::isfinite(value) || (nonzero && value == 0)) {
        return std::nullopt;
    }
    return value;
}

// The longest time a seconds option takes: 100 years of 365.25 days, well inside the 292
// years that int64 nanoseconds hold, so converting it can never overflow.
constexpr double MAX_SECONDS = 3155760000.0;
// The fastest --mbps: 10 terabits per second, beyond any interface, and far below the 2^64
// bits per second the rate is held in.
constexpr double MAX_MBPS = 10000000.0;
// The options read by parse_decimal take at most this many whole units.
static_assert(decimal::MAX_WHOLE == 9999999999, "the accepted texts below name this bound");

// --mbps: the number narrowed to single precision, times 10^6 in single precision,
// truncated. The parser keeps it within MAX_MBPS, so the product fits 64 bits.
uint64_t mbps_to_bps(double mbps) {
    const auto mspeed = static_cast<float>(mbps);
    const float bps = mspeed * 1000000.0f;
    return bps > 0.0f ? static_cast<uint64_t>(bps) : 0;
}

// A parse_decimal value of at most `max_whole` units, with at most nine decimals; `positive`
// refuses 0 as well.
std::optional<decimal> bounded_decimal(const char* text, uint64_t max_whole, bool positive) {
    decimal d;
    std::string error;
    if (!parse_decimal(text, d, error) || (positive && !d.positive()) ||
        d.units > max_whole * d.scale) {
        return std::nullopt;
    }
    return d;
}

// inet_pton's IPv4 form: four decimal numbers 0-255 joined by dots, no leading zeros, or an
// IPv6 literal, bare or in brackets, whose zone (if any) names an interface of this host.
// inet_addr, which the engines use for IPv4, would take "300.1.1.1" or "localhost" as
// 255.255.255.255, where nobody can connect.
bool is_ip_literal(const char* text) {
    in_addr addr{};
    sockaddr_in6 v6{};
    return inet_pton(AF_INET, text, &addr) == 1 ||
           details::parse_ipv6(text, v6) == details::ipv6_literal::ok;
}

// Ignores letter case, so option names and word values such as "capture" may be typed in capitals.
bool is(const char* arg, const char* name) { return strcasecmp(arg, name) == 0; }

// Sets a 0|1 switch; false for any other text.
bool set_switch(bool& field, const char* value) {
    // The field is written only for an accepted value, so a refused text leaves the earlier
    // setting in place.
    const auto v = whole_number(value, 0, 1);
    if (v) {
        field = *v == 1;
    }
    return v.has_value();
}

// A valued option: its name, what it accepts (for the line naming a refused value), and
// what applies a value to the settings, false when the value is refused.
struct valued_option {
    const char* name;
    const char* accepted;
    bool (*apply)(settings& s, const char* value);
};

constexpr const char* SWITCH = "0 or 1";

// The option `arg` names, when it is one that takes a value. The table is made where it is
// looked in: a constant of this one lookup, not an object of the process.
std::optional<valued_option> find_valued_option(const char* arg) {
    const valued_option options[] = {
        {"--ip",
         "an IPv4 address, four numbers 0-255 joined by dots (such as 127.0.0.1), or an IPv6 "
         "address (such as ::1, ff05::1:3 or fe80::1%eth0, with an interface of this host)",
         [](settings& s, const char* v) {
             if (!is_ip_literal(v)) {
                 return false;
             }
             s.in_ip = v;
             return true;
         }},
        {"--port", "a whole number from 1 to 65535",
         [](settings& s, const char* v) {
             const auto n = whole_number(v, 1, 65535);
             s.in_port = n.value_or(s.in_port);
             return n.has_value();
         }},
        {"--filepath", "a file or directory path",
         [](settings& s, const char* v) {
             // An empty path is refused with the settings, as a missing one.
             s.in_file_path = v;
             return true;
         }},
        {"--filetype", "0 (plain data files) or 1 (capture files)",
         [](settings& s, const char* v) {
             const auto n = whole_number(v, 0, 1);
             s.in_type = static_cast<uint32_t>(n.value_or(s.in_type));
             return n.has_value();
         }},
        {"--loopback", "a whole number of passes from 0 (endless) to 4294967295",
         [](settings& s, const char* v) {
             const auto n = whole_number(v, 0, std::numeric_limits<uint32_t>::max());
             s.loopback = static_cast<uint32_t>(n.value_or(s.loopback));
             return n.has_value();
         }},
        {"--mbps",
         "a decimal number of megabits per second from 0.000001 to 10000000, or 0 (no limit)",
         [](settings& s, const char* v) {
             // A rate that truncates to 0 bits per second would switch the pacing off.
             const auto n = decimal_number(v);
             if (!n || *n > MAX_MBPS || (*n > 0 && mbps_to_bps(*n) == 0)) {
                 return false;
             }
             s.in_speed = mbps_to_bps(*n);
             return true;
         }},
        {"--preload", SWITCH,
         [](settings& s, const char* v) { return set_switch(s.in_preload, v); }},
        {"--filter", "a capture filter expression",
         [](settings& s, const char* v) {
             s.filter = v;
             return true;
         }},
        {"--protocol", "tcp or udp, in any letter case",
         [](settings& s, const char* v) {
             std::string lowered(v);
             if (choose_protocol(lowered) == UNKNOWN) {
                 return false;
             }
             s.protocol = v;
             return true;
         }},
        {"--device", "a network device name",
         [](settings& s, const char* v) {
             s.device = v;
             return true;
         }},
        {"--debug", SWITCH,
         [](settings& s, const char* v) {
             // Only ever switched on: --debug 1 --debug 0 leaves it on.
             bool on = false;
             const bool ok = set_switch(on, v);
             s.debug = s.debug || on;
             return ok;
         }},
        {"--busy-poll", SWITCH,
         [](settings& s, const char* v) { return set_switch(s.busy_poll, v); }},
        {"--fanout", SWITCH, [](settings& s, const char* v) { return set_switch(s.fanout, v); }},
        {"--exit-when-done", SWITCH,
         [](settings& s, const char* v) { return set_switch(s.exit_when_done, v); }},
        {"--stats", "a decimal number of seconds from 0 (off) to 3155760000 (100 years)",
         [](settings& s, const char* v) {
             const auto n = decimal_number(v);
             if (!n || *n > MAX_SECONDS) {
                 return false;
             }
             s.stats_seconds = *n;
             return true;
         }},
        {"--stats-file", "a file path",
         [](settings& s, const char* v) {
             s.stats_file = v;
             return *v != '\0';
         }},
        {"--chunk", "a whole number of bytes from 1 to 65507",
         [](settings& s, const char* v) {
             // 65507: the largest UDP payload over IPv4.
             const auto n = whole_number(v, 1, 65507);
             s.chunk_bytes = static_cast<uint32_t>(n.value_or(s.chunk_bytes));
             return n.has_value();
         }},
        {"--ttl", "a whole number from 0 to 255",
         [](settings& s, const char* v) {
             const auto n = whole_number(v, 0, 255);
             s.multicast_ttl = static_cast<uint32_t>(n.value_or(s.multicast_ttl));
             s.ttl_given = s.ttl_given || n.has_value();
             return n.has_value();
         }},
        {"--multicast-loop", SWITCH,
         [](settings& s, const char* v) { return set_switch(s.multicast_loop, v); }},
        {"--destination", "fixed or capture",
         [](settings& s, const char* v) {
             if (is(v, "fixed") || is(v, "capture")) {
                 s.destination_capture = is(v, "capture");
                 return true;
             }
             return false;
         }},
        {"--map",
         "a rule FROM=TO[,TO...], each side address:port, address or :port, an IPv6 address in "
         "brackets ([ff05::1]:5000, [ff05::1])",
         [](settings& s, const char* v) {
             try {
                 parse_map_rule(v);
             } catch (const details::kor_ex&) {
                 return false;
             }
             s.map_rules.emplace_back(v);
             return true;
         }},
        {"--map-file", "a file path",
         [](settings& s, const char* v) {
             s.map_file = v;
             return *v != '\0';
         }},
        {"--speed",
         "a decimal factor greater than 0 and up to 9999999999, at most 9 decimals, on the "
         "capture's timing (1: as captured)",
         [](settings& s, const char* v) {
             const auto d = bounded_decimal(v, decimal::MAX_WHOLE, true);
             s.speed = d ? d : s.speed;
             return d.has_value();
         }},
        {"--pps",
         "a decimal number of messages per second greater than 0 and up to 9999999999, at most 9 "
         "decimals",
         [](settings& s, const char* v) {
             const auto d = bounded_decimal(v, decimal::MAX_WHOLE, true);
             s.pps = d ? d : s.pps;
             return d.has_value();
         }},
        {"--loop-delay",
         "a decimal number of milliseconds from 0 to 9999999999, at most 9 decimals",
         [](settings& s, const char* v) {
             const auto d = bounded_decimal(v, decimal::MAX_WHOLE, false);
             s.loop_delay_ns = d ? d->times(NS_PER_MS) : s.loop_delay_ns;
             return d.has_value();
         }},
        {"--max-lateness",
         "a decimal number of milliseconds from 0 to 9999999999, at most 9 decimals",
         [](settings& s, const char* v) {
             const auto d = bounded_decimal(v, decimal::MAX_WHOLE, false);
             s.max_lateness_ns = d ? d->times(NS_PER_MS) : s.max_lateness_ns;
             return d.has_value();
         }},
        {"--from",
         "seconds from the input's first message (decimal), Unix seconds, or an ISO 8601 time "
         "with a zone such as 2026-03-02T09:30:00.250Z",
         [](settings& s, const char* v) {
             time_text t;
             std::string error;
             if (!parse_time_text(v, t, error)) {
                 return false;
             }
             s.from = t;
             s.from_text = v;
             return true;
         }},
        {"--to",
         "seconds from the input's first message (decimal), Unix seconds, or an ISO 8601 time "
         "with a zone such as 2026-03-02T10:30:00Z",
         [](settings& s, const char* v) {
             time_text t;
             std::string error;
             if (!parse_time_text(v, t, error)) {
                 return false;
             }
             s.to = t;
             s.to_text = v;
             return true;
         }},
        {"--duration",
         "a decimal number of seconds greater than 0 and up to 3155760000 (100 years), at most 9 "
         "decimals",
         [](settings& s, const char* v) {
             // Beyond the bound the nanoseconds would saturate to the value meaning no limit.
             const auto d = bounded_decimal(v, static_cast<uint64_t>(MAX_SECONDS), true);
             s.duration_ns = d ? d->times(NS_PER_S) : s.duration_ns;
             return d.has_value();
         }},
        {"--limit", "a whole number of messages from 1",
         [](settings& s, const char* v) {
             const auto n = whole_number(v, 1, std::numeric_limits<uint64_t>::max());
             s.limit = n.value_or(s.limit);
             return n.has_value();
         }},
        {"--start-at", "an absolute time: Unix seconds or ISO 8601 with a zone, not in the past",
         [](settings& s, const char* v) {
             int64_t ns = 0;
             std::string error;
             if (!parse_absolute_time(v, ns, error)) {
                 return false;
             }
             s.start_at_real_ns = ns;
             s.start_at_text = v;
             return true;
         }},
        {"--reassemble", SWITCH,
         [](settings& s, const char* v) { return set_switch(s.reassemble, v); }},
        {"--fault",
         "a rule [DEST/]KIND=VALUE with DEST address:port, address, :port, [IPv6]:port or [IPv6] "
         "and KIND=VALUE one of "
         "drop=P, drop-burst=N@P, drop-at=I[,J...] or I-J, dup=P, reorder=P[:DEPTH], delay=MS "
         "(P from 0 to 1 or a percentage), or for TCP disconnect-at=BYTES",
         [](settings& s, const char* v) {
             try {
                 s.faults.push_back(parse_fault_rule(v));
             } catch (const details::kor_ex&) {
                 return false;
             }
             return true;
         }},
        {"--seed", "a whole number from 0 to 18446744073709551615",
         [](settings& s, const char* v) {
             const auto n = whole_number(v, 0, std::numeric_limits<uint64_t>::max());
             s.seed = n ? n : s.seed;
             return n.has_value();
         }},
        {"--source",
         "a unicast address of this host, with a port if wanted: a.b.c.d, a.b.c.d:port, an IPv6 "
         "address, or [IPv6 address]:port",
         [](settings& s, const char* v) {
             ip_addr_t a{};
             if (!details::parse_host_port(v, a) || a.is_multicast() || a.is_any()) {
                 return false;
             }
             s.source = v;
             return true;
         }},
        {"--hole-wait", "a decimal number of milliseconds from 0 to 9999999999, at most 9 decimals",
         [](settings& s, const char* v) {
             const auto d = bounded_decimal(v, decimal::MAX_WHOLE, false);
             s.hole_wait_ns = d ? d->times(NS_PER_MS) : s.hole_wait_ns;
             return d.has_value();
         }},
        {"--unmapped", "send or drop",
         [](settings& s, const char* v) {
             if (is(v, "send") || is(v, "drop")) {
                 s.drop_unmapped = is(v, "drop");
                 return true;
             }
             return false;
         }},
    };
    for (const valued_option& candidate : options) {
        if (is(arg, candidate.name)) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Control bytes as \xNN, and with `quote_marks` quotes and backslashes behind a backslash: a
// text from the command line made fit for one line of standard error.
std::string escaped(std::string_view text, bool quote_marks) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (quote_marks && (byte == '"' || byte == '\\')) {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        } else {
            out += c;
        }
    }
    return out;
}

// The text in double quotes, with quotes, backslashes and control bytes escaped, so that a
// line naming it stays one line and shows blanks and empty texts.
std::string quoted(const char* text) { return "\"" + escaped(text, true) + "\""; }

// Options that mean something for capture files only and are given no line of their own
// below: with plain files they would be ignored without a word.
constexpr char CAPTURE_ONLY[][14] = {"--filter", "--reassemble", "--hole-wait"};

// Why no datagram can come from `text`, a --source already parsed: the system's reason for
// not binding a socket to it; empty when it can (the socket is closed again at once).
std::string unbindable(const std::string& text) {
    ip_addr_t a{};
    details::parse_host_port(text, a);
    const int fd = socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd == -1) {
        return error_text(errno);
    }
    const int rc = bind(fd, a.as_sockaddr(), a.sockaddr_len());
    const int error_number = errno;
    close(fd);
    if (rc == 0) {
        return {};
    }
    return error_number == EADDRNOTAVAIL ? "not an address of this host" : error_text(error_number);
}

// The address family of a --ip or --source text already checked.
int family_of(const std::string& text) {
    ip_addr_t a = ip_addr_t::any(AF_INET);
    if (!details::parse_host_port(text, a)) {
        a.set_addr(text.c_str());
    }
    return a.family();
}

// The multicast blocks 224.0.0.0/4 and ff00::/8 and the broadcast address: nothing can
// connect to a TCP listener there. The text is an address already checked.
const char* unlistenable(const std::string& ip) {
    if (family_of(ip) == AF_INET6) {
        ip_addr_t a = ip_addr_t::any(AF_INET6);
        a.set_addr(ip.c_str());
        return a.is_multicast() ? "a multicast address" : nullptr;
    }
    in_addr addr{};
    inet_pton(AF_INET, ip.c_str(), &addr);
    const uint32_t host = ntohl(addr.s_addr);
    if ((host & 0xF0000000U) == 0xE0000000U) {
        return "a multicast address";
    }
    return host == 0xFFFFFFFFU ? "the broadcast address" : nullptr;
}

// The first fault rule the protocol cannot apply: disconnect-at is for TCP, the others for
// UDP; null when there is none.
const fault_rule* misplaced_fault(const settings& s) {
    std::string protocol = s.protocol;
    const bool tcp = choose_protocol(protocol) == TCP;
    for (const fault_rule& rule : s.faults) {
        if ((rule.kind == fault_kind::disconnect_at) != tcp) {
            return &rule;
        }
    }
    return nullptr;
}

// Whether writing the statistics to `stats` would write into the input `input`: the input
// file itself, by any name or link, or a file of the input directory (one that is there,
// or one made there now, which the next run over the directory replays). The file is made
// empty when the run starts, so the recording would be lost before it is read.
bool among_input_files(const std::string& stats, const std::string& input) {
    struct stat in {};
    if (input == details::STANDARD_INPUT) {
        // Standard input redirected from a file reads that file.
        if (::fstat(STDIN_FILENO, &in) != 0 || !S_ISREG(in.st_mode)) {
            return false;
        }
    } else if (details::read_once(input) || ::stat(input.c_str(), &in) != 0) {
        return false;  // a stream, or a path the run reports as missing
    }
    struct stat st {};
    const bool exists = ::stat(stats.c_str(), &st) == 0;
    if (S_ISREG(in.st_mode)) {
        return exists && st.st_dev == in.st_dev && st.st_ino == in.st_ino;
    }
    if (!S_ISDIR(in.st_mode) || (exists && !S_ISREG(st.st_mode))) {
        return false;
    }
    // Where a link leads, when it leads somewhere: that is the file written.
    std::string path = stats;
    if (exists) {
        if (char* real = ::realpath(stats.c_str(), nullptr)) {
            path = real;
            std::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's buffer
        }
    }
    const size_t slash = path.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    struct stat dir {};
    // Hidden files are no input of a directory.
    return !name.empty() && name[0] != '.' && ::stat(parent.c_str(), &dir) == 0 &&
           dir.st_dev == in.st_dev && dir.st_ino == in.st_ino;
}

// What is wrong with a --map or --fault text its option refused, as its parser says it (the
// depth above 64, a bare IPv6 address, ...): the list of accepted forms alone leaves the
// user to guess. Empty for the other options.
std::string why_refused(const valued_option& option, const char* value) {
    try {
        if (is(option.name, "--fault")) {
            parse_fault_rule(value);
        } else if (is(option.name, "--map")) {
            parse_map_rule(value);
        }
    } catch (const details::kor_ex& e) {
        // "Bad ... rule "TEXT": WHY"
        const std::string what = e.what();
        const std::string after = "\"" + std::string(value) + "\": ";
        const size_t at = what.find(after);
        // The parser quotes pieces of the text as they are: control bytes would break the line.
        return escaped(at == std::string::npos ? what : what.substr(at + after.size()), false);
    }
    return {};
}

}  // namespace

// Cuts at the last slash of either kind, so "/opt/bin/replay" gives "replay". A name without a
// slash is returned whole, a null argv0 gives an empty string, and so does a path that ends in a
// slash.
std::string program_name(const char* argv0) {
    if (argv0 == nullptr) {
        return {};
    }
    std::string name(argv0);
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string::npos) {
        name = name.substr(slash + 1);
    }
    return name;
}

parse_result parse_command_line(int argc, const char* const* argv) {
    parse_result r;
    settings& s = r.values;
    if (argc <= 1) {
        r.outcome = parse_outcome::help;
        return r;
    }
    // Given options that would be ignored in some settings, to refuse them there.
    std::vector<std::string> capture_only;
    std::vector<std::string> given;
    bool unmapped_given = false;
    bool hole_wait_given = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (is(arg, "--help") || is(arg, "-h")) {
            s.printHelp = true;
            continue;
        }
        if (is(arg, "--version")) {
            s.printVersion = true;
            continue;
        }
        if (is(arg, "--list-destinations")) {
            s.list_destinations = true;
            continue;
        }
        const std::optional<valued_option> option = find_valued_option(arg);
        // An unknown argument, or a valued option with nothing after it, ends parsing.
        if (!option || i + 1 >= argc) {
            r.outcome = parse_outcome::param_error;
            r.bad_argument = arg;
            return r;
        }
        const char* value = argv[++i];
        if (!option->apply(s, value)) {
            r.outcome = parse_outcome::bad_value;
            const std::string why = why_refused(*option, value);
            r.message = std::string("bad value for ") + option->name + ": " + quoted(value) +
                        (why.empty() ? "" : ": " + why) + "; accepted: " + option->accepted;
            return r;
        }
        for (const char* name : CAPTURE_ONLY) {
            if (std::string_view(option->name) == name &&
                std::find(capture_only.begin(), capture_only.end(), name) == capture_only.end()) {
                capture_only.emplace_back(name);
            }
        }
        unmapped_given = unmapped_given || is(option->name, "--unmapped");
        given.emplace_back(option->name);
        hole_wait_given = hole_wait_given || is(option->name, "--hole-wait");
    }
    if (s.printHelp) {
        r.outcome = parse_outcome::help;
    } else if (s.printVersion) {
        r.outcome = parse_outcome::version;
    } else if (s.in_file_path.empty()) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --filepath is required";
    } else if (s.in_type == 1 && s.filter.empty()) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --filetype 1 needs a --filter";
    } else if (s.in_type != 1 && !capture_only.empty()) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: " + capture_only[0] +
                    (capture_only.size() == 1 ? " needs" : " and " + capture_only[1] + " need") +
                    " capture files (--filetype 1)";
    } else if (std::string listening = s.protocol; choose_protocol(listening) == TCP &&
                                                   !s.list_destinations &&
                                                   unlistenable(s.in_ip) != nullptr) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --protocol tcp cannot listen on --ip " + s.in_ip + ", " +
                    unlistenable(s.in_ip);
    } else if (std::string sending = s.protocol;
               !s.source.empty() && choose_protocol(sending) != UDP && !s.list_destinations) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --source " + s.source + " needs --protocol udp";
    } else if (!s.source.empty() && !s.destination_capture && !s.list_destinations &&
               family_of(s.source) != family_of(s.in_ip)) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --source " + s.source + " and --ip " + s.in_ip +
                    " are of different address families";
    } else if (hole_wait_given && !s.reassemble) {
        // Segments sent as captured wait for nothing.
        r.outcome = parse_outcome::refused;
        r.message = "refused: --hole-wait needs --reassemble 1";
    } else if (unmapped_given && !s.destination_capture) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --unmapped needs --destination capture";
    } else if (s.list_destinations && s.in_type != 1) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --list-destinations needs capture files (--filetype 1)";
    } else if (std::string p = s.protocol;
               s.destination_capture && (s.in_type != 1 || choose_protocol(p) != UDP)) {
        r.outcome = parse_outcome::refused;
        r.message =
            "refused: --destination capture needs capture files (--filetype 1) and --protocol udp";
    } else if (!s.destination_capture && (!s.map_rules.empty() || !s.map_file.empty())) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --map and --map-file need --destination capture";
    } else if (const fault_rule* misplaced = misplaced_fault(s)) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --fault " + misplaced->text + " needs --protocol " +
                    (misplaced->kind == fault_kind::disconnect_at ? "tcp" : "udp");
    } else if ((s.in_speed != 0) + s.pps.has_value() + s.speed.has_value() > 1) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --mbps, --pps and --speed exclude each other";
    } else if (s.max_lateness_ns != NO_LIMIT && s.in_speed == 0 && !s.pps && !s.speed) {
        // At top speed nothing is due later than now, so nothing is ever late.
        r.outcome = parse_outcome::refused;
        r.message = "refused: --max-lateness needs --mbps, --pps or --speed";
    } else if (s.loop_delay_ns != 0 && s.loopback == 1) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --loop-delay needs --loopback 0 or more than 1 pass";
    } else if (s.in_type != 1 && (s.speed || s.from || s.to)) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --speed, --from and --to need capture files (--filetype 1)";
    } else if (s.from && s.to && s.from->absolute == s.to->absolute && s.from->ns >= s.to->ns) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --from must lie before --to";
    } else if (s.start_at_real_ns && *s.start_at_real_ns <= real_ns()) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --start-at lies in the past";
    } else if (s.loopback != 1 && !s.in_preload && details::read_once(s.in_file_path)) {
        // Standard input, a pipe or a device is read once: a second pass would find nothing.
        r.outcome = parse_outcome::refused;
        r.message = "refused: --loopback other than 1 with --filepath " + s.in_file_path +
                    ", which can be read only once, needs --preload 1";
    } else if (const bool from_relative = s.from && !s.from->absolute;
               (from_relative || (s.to && !s.to->absolute)) && details::read_once(s.in_file_path)) {
        // The input's first message would have to be read before the window could apply.
        r.outcome = parse_outcome::refused;
        r.message = std::string("refused: ") + (from_relative ? "--from " : "--to ") +
                    (from_relative ? s.from_text : s.to_text) +
                    " in seconds into the input needs an input that can be read twice, not "
                    "--filepath " +
                    s.in_file_path + "; give it as Unix seconds or ISO 8601";
    } else {
        std::string protocol = s.protocol;
        // A listing sends nothing: every option of the sending is said once below.
        const bool tcp = choose_protocol(protocol) == TCP && !s.list_destinations;
        const bool udp = !tcp && !s.list_destinations;
        if (!s.device.empty() && tcp) {
            r.warnings.push_back("warning: --device " + quoted(s.device.c_str()) +
                                 " is ignored with TCP; it applies to UDP only");
        }
        const auto was_given = [&given](const char* name) {
            return std::find(given.begin(), given.end(), name) != given.end();
        };
        // Accepted but without effect in these settings: a line says so rather than the run
        // quietly doing something else than asked.
        for (const char* name : {"--ttl", "--multicast-loop"}) {
            if (tcp && was_given(name)) {
                r.warnings.push_back(std::string("warning: ") + name +
                                     " is ignored with TCP; it applies to UDP only");
            }
        }
        if (udp && !s.destination_capture) {
            // The one target is a unicast address: the multicast settings reach no datagram,
            // and over IPv4 neither does the TTL (the IPv6 hop limit is set either way).
            ip_addr_t target = ip_addr_t::any(AF_INET);
            target.set_addr(s.in_ip.c_str());
            if (!target.is_multicast() && was_given("--multicast-loop")) {
                r.warnings.push_back("warning: --multicast-loop is ignored with the unicast --ip " +
                                     s.in_ip + "; it applies to multicast only");
            }
            if (!target.is_multicast() && !target.is_v6() && was_given("--ttl")) {
                r.warnings.push_back("warning: --ttl is ignored with the IPv4 unicast --ip " +
                                     s.in_ip + "; it applies to multicast and IPv6 only");
            }
        }
        if (udp && was_given("--fanout")) {
            r.warnings.emplace_back(
                "warning: --fanout is ignored with UDP; it applies to TCP only");
        }
        if (s.in_type == 1 && was_given("--chunk")) {
            r.warnings.emplace_back(
                "warning: --chunk is ignored with capture files; each payload is one message");
        }
        // The filter's word says which payloads are taken: UDP ones have no stream to put
        // back together.
        for (const char* name : {"--reassemble", "--hole-wait"}) {
            if (s.in_type == 1 && was_given(name) &&
                details::extract_protocol_type(s.filter) == details::DataType::UDP) {
                r.warnings.push_back(std::string("warning: ") + name +
                                     " is ignored with a udp filter; it applies to captured "
                                     "TCP only");
            }
        }
        if (s.list_destinations) {
            for (const char* name :
                 {"--fault",      "--seed",           "--loopback",   "--mbps",
                  "--pps",        "--speed",          "--loop-delay", "--max-lateness",
                  "--duration",   "--limit",          "--start-at",   "--stats",
                  "--stats-file", "--exit-when-done", "--ip",         "--port",
                  "--device",     "--source",         "--ttl",        "--multicast-loop",
                  "--preload",    "--debug",          "--busy-poll",  "--fanout"}) {
                if (was_given(name)) {
                    r.warnings.push_back(std::string("warning: ") + name +
                                         " is ignored with --list-destinations, which sends "
                                         "nothing");
                }
            }
        } else if (was_given("--seed") && s.faults.empty()) {
            r.warnings.emplace_back(
                "warning: --seed is ignored without --fault; it seeds the fault rules only");
        }
        // Each datagram goes where it was captured to, or where the map sends it: an address
        // or a port given for the fixed target would otherwise be dropped without a word.
        for (const char* name : {"--ip", "--port"}) {
            if (udp && s.destination_capture && was_given(name)) {
                r.warnings.push_back(std::string("warning: ") + name +
                                     " is ignored with --destination capture; each datagram "
                                     "goes to its captured destination, or where --map sends it");
            }
        }
    }
    if (r.outcome == parse_outcome::run && !s.source.empty() && !s.list_destinations) {
        // Checked before anything starts: a source the system will not bind to would fail
        // only at the first datagram's socket, after the input was read.
        const std::string why = unbindable(s.source);
        if (!why.empty()) {
            r.outcome = parse_outcome::refused;
            r.message = "refused: --source " + s.source + ": " + why;
        }
    }
    if (r.outcome == parse_outcome::run && !s.stats_file.empty() && !s.list_destinations &&
        among_input_files(s.stats_file, s.in_file_path)) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --stats-file " + s.stats_file + " is a file of --filepath " +
                    s.in_file_path + "; the statistics would overwrite what is replayed";
    } else if (r.outcome == parse_outcome::run && !s.stats_file.empty() && !s.map_file.empty() &&
               !s.list_destinations && among_input_files(s.stats_file, s.map_file)) {
        r.outcome = parse_outcome::refused;
        r.message = "refused: --stats-file " + s.stats_file + " is the --map-file " + s.map_file +
                    "; the statistics would overwrite the map";
    }
    if (r.outcome == parse_outcome::run && !s.faults.empty() && !s.seed) {
        // A run is repeated by the seed it names, so each one gets its own.
        std::random_device entropy;
        s.seed = (uint64_t{entropy()} << 32) | entropy();
    }
    if (r.outcome == parse_outcome::run && s.destination_capture) {
        // The message names the rule, or the map file and its line.
        try {
            if (!s.map_file.empty()) {
                s.map = read_map_file(s.map_file);
            }
            for (const std::string& rule : s.map_rules) {
                s.map.push_back(parse_map_rule(rule));
            }
            const destination_map check(s.map);
        } catch (const details::kor_ex& e) {
            r.outcome = parse_outcome::refused;
            r.message = e.what();
        }
    }
    return r;
}

std::string make_address(const settings& s) {
    // An IPv6 address goes in brackets, so that its last group is not read as the port.
    const bool bracket = s.in_ip.find(':') != std::string::npos && s.in_ip.front() != '[';
    return (bracket ? "[" + s.in_ip + "]" : s.in_ip) + ":" + std::to_string(s.in_port);
}

// Lower-cases the caller's string in place as a side effect; pass a copy where the typed spelling
// matters. Any text other than the two names, the empty one included, gives UNKNOWN.
ProtocolType choose_protocol(std::string& protocol) {
    to_lower(protocol);
    if (protocol == "tcp") {
        return TCP;
    }
    return protocol == "udp" ? UDP : UNKNOWN;
}

}  // namespace kor
