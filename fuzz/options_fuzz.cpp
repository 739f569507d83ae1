// Fuzz target: the command-line parser on arbitrary argument vectors, checked against its
// contract, and the settings block and address built from what it accepts. Single-threaded.
//
// Input: the arguments, argv[0] included, separated by NUL bytes (an argument can hold any
// other byte, as on a real command line). An empty input is an empty vector.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/options.h"

namespace {

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "options_fuzz: %s\n", what);
    abort();
}

void check(bool ok, const char* what) {
    if (!ok) {
        finding(what);
    }
}

// A line for standard error must stay one line whatever the arguments held.
bool one_line(const std::string& line) {
    return !line.empty() && line.find_first_of("\n\r") == std::string::npos;
}

bool any_argument_is(const std::vector<std::string>& args, const char* name) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (strcasecmp(args[i].c_str(), name) == 0) {
            return true;
        }
    }
    return false;
}

// The address an --ip text holds: IPv4, or IPv6 bare or in brackets with an optional zone.
// AF_UNSPEC when it is neither.
int family_of(const std::string& text, in6_addr& v6) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return AF_INET;
    }
    std::string bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
        bare = bare.substr(1, bare.size() - 2);
    }
    bare = bare.substr(0, bare.find('%'));
    return inet_pton(AF_INET6, bare.c_str(), &v6) == 1 ? AF_INET6 : AF_UNSPEC;
}

// The rules that refuse settings, as the help and the README state them.
bool cannot_run(const kor::settings& s) {
    std::string protocol = s.protocol;
    const bool udp = kor::choose_protocol(protocol) == kor::UDP;
    const int timing_modes = (s.in_speed != 0) + s.pps.has_value() + s.speed.has_value();
    in_addr ip{};
    in6_addr ip6{};
    const bool listenable = inet_pton(AF_INET, s.in_ip.c_str(), &ip) == 1
                                ? (ntohl(ip.s_addr) >> 28) != 0xe && ntohl(ip.s_addr) != 0xffffffffU
                                : family_of(s.in_ip, ip6) != AF_INET6 || ip6.s6_addr[0] != 0xff;
    return s.in_file_path.empty() || (s.in_type == 1 && s.filter.empty()) ||
           (s.in_type != 1 && !s.filter.empty()) || (!udp && !listenable) ||
           (s.max_lateness_ns != kor::NO_LIMIT && timing_modes == 0) ||
           (s.loop_delay_ns != 0 && s.loopback == 1) || (s.list_destinations && s.in_type != 1) ||
           (s.destination_capture && (s.in_type != 1 || !udp)) ||
           (!s.destination_capture && (!s.map_rules.empty() || !s.map_file.empty())) ||
           timing_modes > 1 || (s.in_type != 1 && (s.speed || s.from || s.to)) ||
           (s.from && s.to && s.from->absolute == s.to->absolute && s.from->ns >= s.to->ns);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The settings block and the help would cost a write per input.
    std::cout.setstate(std::ios::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args;
    if (size > 0) {
        const std::string all(reinterpret_cast<const char*>(data), size);
        size_t start = 0;
        for (;;) {
            const size_t end = all.find('\0', start);
            args.push_back(all.substr(start, end - start));
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
    }
    // A null entry behind the last argument, as the kernel lays argv out; the parser must
    // stop before it.
    std::vector<const char*> argv;
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    const std::string name = kor::program_name(argv[0]);
    check(name.find_first_of("/\\") == std::string::npos, "a separator left in the name");

    kor::parse_result r = kor::parse_command_line(argc, argv.data());
    const kor::settings& s = r.values;
    switch (r.outcome) {
        case kor::parse_outcome::help:
            check(argc <= 1 || s.printHelp, "help without --help");
            kor::outputHelpInfo(name);
            break;
        case kor::parse_outcome::version:
            check(s.printVersion && !s.printHelp, "the version without --version, or over --help");
            check(kor::version_line().rfind("replay_sender ", 0) == 0, "the version line");
            break;
        case kor::parse_outcome::param_error: {
            bool found = false;
            for (int i = 1; i < argc && !found; ++i) {
                found = r.bad_argument == args[static_cast<size_t>(i)];
            }
            check(found, "a param error naming no argument");
            break;
        }
        case kor::parse_outcome::bad_value: {
            check(one_line(r.message), "a refused value's line is not one line");
            check(r.message.rfind("bad value for --", 0) == 0, "a refused value's line");
            const size_t colon = r.message.find(": \"");
            check(colon != std::string::npos && r.message.find("; accepted: ") != std::string::npos,
                  "a refused value's line without the text or what is accepted");
            const std::string option = r.message.substr(14, colon - 14);
            check(any_argument_is(args, option.c_str()), "a refused value of an option not given");
            break;
        }
        case kor::parse_outcome::refused: {
            check(!s.printHelp && !s.printVersion,
                  "refused although help or version was asked for");
            // A map that cannot be read or parsed is named by its own line (file, line, rule).
            check(one_line(r.message) &&
                      (r.message.rfind("refused: ", 0) == 0 || s.destination_capture),
                  "a refusal's line");
            // Whether --start-at lies in the past depends on the clock, and a map file on the
            // file system: those may refuse what the rules alone would let run; so may the
            // input being one that can be read only once (standard input, a pipe) with more
            // than one pass or a time counted into the input. --reassemble,
            // --hole-wait and --unmapped are refused where they would be ignored, which the
            // settings do not show once parsed, and so is a --filter (even an empty one) with
            // plain files.
            const bool read_once_refusable = (s.loopback != 1 && !s.in_preload) ||
                                             (s.from && !s.from->absolute) ||
                                             (s.to && !s.to->absolute);
            check(cannot_run(s) || s.start_at_real_ns.has_value() || s.destination_capture ||
                      read_once_refusable || any_argument_is(args, "--reassemble") ||
                      any_argument_is(args, "--hole-wait") || any_argument_is(args, "--unmapped") ||
                      any_argument_is(args, "--source") || any_argument_is(args, "--fault") ||
                      (s.in_type != 1 && any_argument_is(args, "--filter")),
                  "refused settings that can run");
            break;
        }
        case kor::parse_outcome::run: {
            check(!s.printHelp && !s.printVersion, "a run although help or version was asked for");
            check(s.in_type <= 1 && !cannot_run(s), "a run with settings that cannot run");
            in6_addr ip6{};
            check(family_of(s.in_ip, ip6) != AF_UNSPEC, "a run with no IP address");
            check(s.in_port >= 1 && s.in_port <= 65535, "a run with a port out of range");
            check(std::isfinite(s.stats_seconds) && s.stats_seconds >= 0, "a run with bad --stats");
            check(s.chunk_bytes >= 1 && s.chunk_bytes <= 65507, "a run with a chunk out of range");
            check(s.multicast_ttl <= 255, "a run with a TTL out of range");
            const std::string address = kor::make_address(s);
            const bool bracketed = s.in_ip.find(':') != std::string::npos && s.in_ip[0] != '[';
            check(address ==
                      (bracketed ? "[" + s.in_ip + "]" : s.in_ip) + ":" + std::to_string(s.in_port),
                  "the address text");
            kor::print_settings(s, address);
            std::string protocol = s.protocol;
            const kor::ProtocolType chosen = kor::choose_protocol(protocol);
            check(protocol.size() == s.protocol.size(), "lower-casing changed the length");
            check(chosen == kor::TCP || chosen == kor::UDP, "a run with no transport");
            check((chosen == kor::TCP) == (protocol == "tcp"), "the transport chosen");
            // Warnings name an option given that these settings ignore.
            size_t device_warnings = 0;
            for (const std::string& warning : r.warnings) {
                check(one_line(warning), "a warning is not one line");
                if (warning.rfind("warning: --device ", 0) == 0) {
                    ++device_warnings;
                    continue;
                }
                // "warning: --NAME is ignored ...": an option that was given.
                const size_t name_end = warning.find(' ', 9);
                check(warning.rfind("warning: --", 0) == 0 && name_end != std::string::npos &&
                          warning.compare(name_end, 12, " is ignored ") == 0 &&
                          any_argument_is(args, warning.substr(9, name_end - 9).c_str()),
                      "a warning for an option not given");
            }
            check(device_warnings == (chosen == kor::TCP && !s.device.empty() ? 1u : 0u),
                  "the --device warning");
            break;
        }
    }
    return 0;
}
