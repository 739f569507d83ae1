// The command line: parsing and checking the options into settings. Main thread only, before
// any other thread exists. The parser prints nothing and touches no global state: main prints
// what it returns (the help, the version and the settings block are in cli/help.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"
#include "decode/tcp_reassembly.h"
#include "fault/fault_rule.h"
#include "pace/decimal.h"
#include "pace/schedule.h"
#include "pace/time_text.h"
#include "route/destination_map.h"

namespace kor {

// The exit status of a parameter error, a refused value or refused settings.
inline constexpr int EXIT_PARAMETER_ERROR = 2;

struct settings {
    std::string in_ip = "127.0.0.1";  // an IPv4 dotted quad or an IPv6 literal, as given
    uint64_t in_port = 9089;          // 1 to 65535
    std::string in_file_path;
    uint32_t in_type = 0;   // 0 plain data file, 1 capture file
    uint32_t loopback = 1;  // passes; 0 for endless
    uint64_t in_speed = 0;  // bits per second; 0 for no pacing
    bool in_preload = false;
    std::string filter;
    std::string protocol = "tcp";  // as typed: "tcp" or "udp" in any letter case
    std::string device;
    bool printHelp = false;
    bool printVersion = false;
    bool debug = false;  // --debug 1; never switched back off

    bool busy_poll = false;        // every wait spins instead of sleeping
    bool fanout = false;           // every TCP client gets the stream from when it joined
    bool exit_when_done = false;   // end the run once the last pass is sent
    double stats_seconds = 0;      // a status line every so many seconds; 0 for none
    std::string stats_file;        // JSON Lines statistics; empty for none
    uint32_t chunk_bytes = 10240;  // plain files are sent in chunks of this size, 1 to 65507
    uint32_t multicast_ttl = 1;    // 0 to 255
    bool ttl_given = false;        // --ttl given: it sets the IPv6 unicast hop limit too
    std::string source;            // --source as given: UDP's local address; empty for none
    bool multicast_loop = false;   // multicast datagrams also looped back to this host

    bool destination_capture = false;    // each datagram to its frame's destination
    std::vector<std::string> map_rules;  // --map, in order; checked when parsed
    std::string map_file;                // --map-file
    // The map file's rules, then the --map rules: read and checked once the settings are
    // accepted, so a map that cannot be used is refused like any other setting.
    std::vector<map_rule> map;
    bool drop_unmapped = false;      // --unmapped drop
    bool list_destinations = false;  // print the capture's destinations and exit

    std::optional<decimal> speed;             // --speed: capture timing times this factor
    std::optional<decimal> pps;               // --pps: messages per second
    int64_t loop_delay_ns = 0;                // --loop-delay: pause between passes
    int64_t max_lateness_ns = NO_LIMIT;       // --max-lateness: catch-up limit
    std::optional<time_text> from;            // --from: first capture time replayed
    std::optional<time_text> to;              // --to: capture times from here on are not
    int64_t duration_ns = NO_LIMIT;           // --duration: the run's length once sending
    uint64_t limit = 0;                       // --limit: messages to send; 0 for no limit
    std::optional<int64_t> start_at_real_ns;  // --start-at: wall-clock instant of the first send
    std::string from_text, to_text, start_at_text;  // the three as given, for the settings
    bool reassemble = true;  // captured TCP replayed as the streams that were sent
    // --hole-wait: capture time held TCP data waits for a missing segment's retransmission
    int64_t hole_wait_ns = TCP_DEFAULT_HOLE_WAIT_NS;
    std::vector<fault_rule> faults;  // --fault, in order
    // --seed; with fault rules and no --seed, a random one, chosen when the settings are
    // accepted so the settings block and the summary can name it.
    std::optional<uint64_t> seed;
};

enum class parse_outcome {
    run,          // settings accepted
    help,         // --help given, or no arguments
    version,      // --version given (and no --help)
    param_error,  // an unknown argument, or an option missing its value
    bad_value,    // a value outside what its option accepts
    refused,      // settings that cannot run (no file path, a capture without a filter, a map
                  // file that cannot be read or parsed)
};

struct parse_result {
    parse_outcome outcome = parse_outcome::run;
    std::string bad_argument;           // param_error: the argument
    std::string message;                // bad_value, refused: the line for standard error
    std::vector<std::string> warnings;  // run: lines for standard error; the run goes on
    settings values;
};

// The name shown in the help: argv[0] after its last '/' or '\'; empty when absent.
std::string program_name(const char* argv0);

// Reads the options (names case-insensitive; a valued option takes the next argument,
// whatever it is) and checks each value and then the settings. The first unknown argument,
// missing value or refused value ends the parsing. Never reads past argv[argc - 1]. With
// --destination capture it reads the --map-file, the one file it opens.
parse_result parse_command_line(int argc, const char* const* argv);

// "IP:port" with the port as an unsigned decimal, an IPv6 address in brackets ("[::1]:9089");
// the engines parse it.
std::string make_address(const settings& s);

// Lower-cases protocol in place: "tcp" selects TCP, "udp" UDP, any other text UNKNOWN.
ProtocolType choose_protocol(std::string& protocol);

}  // namespace kor
