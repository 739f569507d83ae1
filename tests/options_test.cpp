/*
 * Checks how a command line becomes settings, warnings or a single line of refusal. Most tests are
 * tables: parse() turns a row into an argument array and calls the parser, and the outcome, the
 * message or warnings and sometimes the resulting setting are compared with the row. Texts are
 * compared word for word nearly everywhere, so rewording a message in the parser means changing it
 * here too. The tables also fix an order of checks: a value is judged while the arguments are
 * read, and combinations of options only once the whole line is known. The statistics-file test
 * alone creates files and moves the process to another working directory, which it has to undo.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/loopback_peer.h"
#include "support/temp_dir.h"

namespace kor {
namespace {

// Runs the parser as main would: a program name goes in front as argv[0], and args is taken by
// value so that the insertion leaves the caller's list, often a table row, as it was. The count is
// exact, but no null pointer follows the last entry as one does in main's argv, so the parser has
// to stop at argc. Strings whose c_str() is passed in must outlive the call.
parse_result parse(std::vector<const char*> args) {
    args.insert(args.begin(), "replay_sender");
    return parse_command_line(static_cast<int>(args.size()), args.data());
}

// The overloads give each kind of setting one text form. A narrower or signed integer would
// convert equally well to uint64_t, bool and double, and the call would not compile; that is why
// setting_of wraps or casts such fields to uint64_t first.
std::string text_of(uint64_t v) { return std::to_string(v); }
std::string text_of(bool v) { return v ? "1" : "0"; }
std::string text_of(double v) {
    std::ostringstream out;
    // Seventeen significant digits tell any two doubles apart, so a slightly wrong value cannot
    // pass as the right one. The default format drops trailing zeros: 0.5 prints as "0.5", while
    // 1e-12, which no double holds exactly, prints as 9.9999999999999998e-13.
    out << std::setprecision(17) << v;
    return out.str();
}
// Exactly, as typed without trailing zeros ("2.5", "0.000000001"); empty when not given.
std::string text_of(const std::optional<decimal>& d) {
    // An option that was not given differs from one given as 0, which would print as "0".
    if (!d) {
        return "";
    }
    // The whole part by integer division: 2.5 is held as 25 over 10 and gives "2" here.
    std::string text = std::to_string(d->units / d->scale);
    if (d->scale > 1) {
        // Adding the scale puts a 1 before the remainder, which keeps its leading zeros until
        // substr(1) takes the 1 off: 1 over 1000000000 becomes 1000000001, then "000000001".
        // Without it the text would read "0.1". This needs a scale that is a power of ten. No
        // zeros are stripped here, so the row where "2.50" gives "2.5" shows that the parser hands
        // over 25 over 10, not 250 over 100.
        std::string fraction = std::to_string(d->scale + d->units % d->scale).substr(1);
        text += "." + fraction;
    }
    return text;
}

// The setting an option sets, as text, so that one table covers every option.
std::string setting_of(const settings& s, const std::string& option) {
    // The values appear in the unit the settings hold, not the one typed: bits per second for
    // --mbps, nanoseconds for the delays and the duration. The whole map is built anew on each
    // call, which is cheap enough for a test and keeps one line per option.
    const std::map<std::string, std::string> by_option = {
        {"--ip", s.in_ip},
        {"--source", s.source},
        {"--port", text_of(s.in_port)},
        {"--filepath", s.in_file_path},
        {"--filetype", text_of(uint64_t{s.in_type})},
        {"--loopback", text_of(uint64_t{s.loopback})},
        {"--mbps", text_of(s.in_speed)},
        {"--preload", text_of(s.in_preload)},
        {"--filter", s.filter},
        {"--protocol", s.protocol},
        {"--device", s.device},
        {"--debug", text_of(s.debug)},
        {"--busy-poll", text_of(s.busy_poll)},
        {"--fanout", text_of(s.fanout)},
        {"--exit-when-done", text_of(s.exit_when_done)},
        {"--stats", text_of(s.stats_seconds)},
        {"--stats-file", s.stats_file},
        {"--chunk", text_of(uint64_t{s.chunk_bytes})},
        {"--ttl", text_of(uint64_t{s.multicast_ttl})},
        {"--multicast-loop", text_of(s.multicast_loop)},
        {"--speed", text_of(s.speed)},
        {"--pps", text_of(s.pps)},
        {"--loop-delay", text_of(static_cast<uint64_t>(s.loop_delay_ns))},
        {"--max-lateness", text_of(static_cast<uint64_t>(s.max_lateness_ns))},
        {"--duration", text_of(static_cast<uint64_t>(s.duration_ns))},
        {"--hole-wait", text_of(static_cast<uint64_t>(s.hole_wait_ns))},
    };
    // at() throws for an option without an entry, such as --seed, and so fails the test. A new
    // option needs its line above before it can have a row in the table of accepted values.
    return by_option.at(option);
}

// Pins what a run does when only the input is named. Changing a default changes what existing
// command lines do, so it should show up here first.
TEST(ParseCommandLine, DefaultsWithOnlyAFilePath) {
    const parse_result r = parse({"--filepath", "data.bin"});
    // Stops at once when the line does not parse, since the settings checked below would then say
    // nothing about the defaults.
    ASSERT_EQ(r.outcome, parse_outcome::run);
    const settings& s = r.values;
    EXPECT_EQ(s.in_ip, "127.0.0.1");
    EXPECT_EQ(s.in_port, 9089u);
    EXPECT_EQ(s.in_file_path, "data.bin");
    EXPECT_EQ(s.in_type, 0u);
    // One pass over the input; 0 would repeat it endlessly.
    EXPECT_EQ(s.loopback, 1u);
    // No limit on the rate, the same value that --mbps 0 gives.
    EXPECT_EQ(s.in_speed, 0u);
    EXPECT_FALSE(s.in_preload);
    EXPECT_EQ(s.filter, "");
    EXPECT_EQ(s.protocol, "tcp");
    EXPECT_EQ(s.device, "");
    EXPECT_FALSE(s.debug);
    EXPECT_FALSE(s.busy_poll);
    EXPECT_FALSE(s.fanout);
    EXPECT_FALSE(s.exit_when_done);
    EXPECT_EQ(s.stats_seconds, 0.0);
    EXPECT_EQ(s.stats_file, "");
    EXPECT_EQ(s.chunk_bytes, 10240u);
    EXPECT_EQ(s.multicast_ttl, 1u);
    EXPECT_FALSE(s.multicast_loop);
    // Three seconds in nanoseconds. The option itself is typed in milliseconds: --hole-wait 250 is
    // stored as 250000000.
    EXPECT_EQ(s.hole_wait_ns, 3'000'000'000);
    // The defaults include settings that matter to UDP only, such as the hop limit of 1, while the
    // protocol is TCP. They raise no warning, because nobody asked for them.
    EXPECT_TRUE(r.warnings.empty());
    EXPECT_EQ(make_address(s), "127.0.0.1:9089");
    EXPECT_EQ(s.source, "");
    // The hop limit is 1 whether it is the default or was typed; only this flag tells the two
    // apart.
    EXPECT_FALSE(s.ttl_given);
}

// An IPv6 address goes to the engines in brackets, given with them or not, so that its last
// group is never taken for the port; --ttl given is remembered for the unicast hop limit.
TEST(ParseCommandLine, AddressTextBracketsIPv6AndTtlGivenIsRemembered) {
    const struct {
        const char* ip;
        const char* address;
    } cases[] = {{"::1", "[::1]:9089"},
                 {"[::1]", "[::1]:9089"},
                 {"fe80::1%lo", "[fe80::1%lo]:9089"},
                 {"10.0.0.1", "10.0.0.1:9089"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ip);
        const parse_result r = parse({"--filepath", "f", "--protocol", "udp", "--ip", c.ip});
        // The message is streamed so that a refusal, for instance on a host without an interface
        // named lo, says its reason in the test's output.
        ASSERT_EQ(r.outcome, parse_outcome::run) << r.message;
        EXPECT_EQ(make_address(r.values), c.address);
    }
    // Giving the default value still counts as giving the option. The protocol here is TCP, which
    // ignores the hop limit with a warning, yet the flag is kept.
    EXPECT_TRUE(parse({"--filepath", "f", "--ttl", "1"}).values.ttl_given);
    // A refused value must not set the flag: "x" ends the parsing before --ttl counts as given.
    EXPECT_FALSE(parse({"--filepath", "f", "--ttl", "x"}).values.ttl_given);
}

// Each row gives an option a text and names the setting it must lead to, so the table covers
// conversion as well as acceptance. Both ends of the ranges are included, as the largest values
// are where a conversion would overflow: 3155760000 seconds become 3155760000000000000
// nanoseconds, still below the signed 64-bit limit of about 9.22e18.
TEST(ParseCommandLine, AcceptsEveryValueFormInRange) {
    struct Case {
        const char* option;
        const char* text;
        std::string setting;
    };
    // The rates show the effect of single precision. 10000000 megabits are 10^13 bits per second,
    // but floats of that size are multiples of 1048576, and the nearest one is 9999999827968.
    // Delays are typed in milliseconds and multiplied by 1000000, so 1.5 becomes 1500000; a pause
    // of 0.000000001 ms is a millionth of a nanosecond and becomes 0, while the same text for
    // --duration is in seconds and gives exactly 1.
    const std::vector<Case> cases = {
        {"--ip", "127.0.0.1", "127.0.0.1"},
        {"--ip", "0.0.0.0", "0.0.0.0"},
        {"--ip", "255.255.255.255", "255.255.255.255"},
        {"--ip", "239.1.1.1", "239.1.1.1"},
        // IPv6, kept as given: bare or in brackets, a zone naming an interface by name or index.
        {"--ip", "::1", "::1"},
        {"--ip", "[::1]", "[::1]"},
        {"--ip", "::", "::"},
        {"--ip", "ff05::1:3", "ff05::1:3"},
        {"--ip", "FF05:0:0::1:3", "FF05:0:0::1:3"},
        {"--ip", "fe80::1%lo", "fe80::1%lo"},
        {"--ip", "fe80::1%1", "fe80::1%1"},
        {"--ip", "::ffff:127.0.0.1", "::ffff:127.0.0.1"},
        {"--source", "127.0.0.1", "127.0.0.1"},
        {"--source", "127.0.0.1:0", "127.0.0.1:0"},
        {"--port", "1", "1"},
        {"--port", "65535", "65535"},
        {"--port", "080", "80"},  // decimal, not octal
        {"--filetype", "0", "0"},
        {"--filetype", "1", "1"},
        {"--loopback", "0", "0"},
        {"--loopback", "4294967295", "4294967295"},
        {"--loopback", "007", "7"},
        {"--mbps", "0", "0"},
        {"--mbps", "1.5", "1500000"},
        {"--mbps", "0.001", "1000"},
        {"--mbps", ".5", "500000"},
        {"--mbps", "2.", "2000000"},
        {"--mbps", "1e3", "1000000000"},
        {"--mbps", "1E-3", "1000"},
        {"--mbps", "0.511", "510999"},  // single precision, as the rate has always been
        {"--mbps", "0.000001", "1"},    // the slowest: one bit per second
        {"--mbps", "1e-6", "1"},
        {"--mbps", "10000000", "9999999827968"},  // the fastest, in single precision
        {"--mbps", "1e7", "9999999827968"},
        {"--preload", "0", "0"},
        {"--preload", "1", "1"},
        {"--debug", "1", "1"},
        {"--debug", "0", "0"},
        {"--protocol", "tcp", "tcp"},
        {"--protocol", "TCP", "TCP"},  // shown as typed
        {"--protocol", "udp", "udp"},
        {"--protocol", "Udp", "Udp"},
        {"--filepath", "-h", "-h"},  // a value is taken whatever it looks like
        {"--filter", "--port", "--port"},
        {"--device", "", ""},
        {"--busy-poll", "1", "1"},
        {"--busy-poll", "0", "0"},
        {"--fanout", "1", "1"},
        {"--exit-when-done", "1", "1"},
        {"--multicast-loop", "1", "1"},
        {"--stats", "0", "0"},
        {"--stats", "0.5", "0.5"},
        {"--stats", "2", "2"},
        {"--stats", "1e-3", "0.001"},
        {"--stats", "1e-12", "9.9999999999999998e-13"},  // raised to the shortest interval
        {"--stats", "3155760000", "3155760000"},         // 100 years
        {"--stats", "3.15576e9", "3155760000"},
        {"--speed", "1", "1"},
        {"--speed", "0.000000001", "0.000000001"},
        {"--speed", "9999999999", "9999999999"},
        {"--speed", "2.50", "2.5"},
        {"--pps", "0.000000001", "0.000000001"},
        {"--pps", "9999999999", "9999999999"},
        {"--pps", "1000.5", "1000.5"},
        {"--loop-delay", "0", "0"},
        {"--loop-delay", "1.5", "1500000"},
        {"--loop-delay", "9999999999", "9999999999000000"},
        {"--loop-delay", "0.000000001", "0"},  // below a nanosecond: floored
        {"--max-lateness", "0", "0"},
        {"--max-lateness", "9999999999", "9999999999000000"},
        {"--duration", "0.000000001", "1"},
        {"--duration", "1.5", "1500000000"},
        {"--duration", "3155760000", "3155760000000000000"},  // 100 years
        {"--stats-file", "run.jsonl", "run.jsonl"},
        {"--chunk", "1", "1"},
        {"--chunk", "1472", "1472"},
        {"--chunk", "65507", "65507"},
        {"--ttl", "0", "0"},
        {"--ttl", "255", "255"},
        {"--hole-wait", "0", "0"},
        {"--hole-wait", "250", "250000000"},
        {"--hole-wait", "0.5", "500000"},
        {"--hole-wait", "9999999999", "9999999999000000"},
    };
    // Every row must parse as a complete command line, so the loop first adds whatever other
    // options the one under test cannot do without.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " \"" + c.text + "\"");
        // Capture files for the options that need them.
        const std::string option = c.option;
        // The path is required in every run. No test here creates a file named f, so the outcome
        // does not rest on one being there.
        std::vector<const char*> args = {"--filepath", "f"};
        // Without these, the rows would be refused for the missing capture files rather than
        // judged by their value. --filetype needs them only for the value 1, which demands a
        // filter. A udp filter makes --hole-wait useless, but that is only a warning: the value is
        // still stored, which is what the row checks.
        if (option == "--filter" || option == "--speed" || option == "--hole-wait" ||
            (option == "--filetype" && std::string(c.text) == "1")) {
            args.insert(args.end(), {"--filetype", "1", "--filter", "udp"});
        }
        // Every address is one to send to; TCP cannot listen on some (below).
        if (option == "--ip" || option == "--source") {
            args.insert(args.end(), {"--protocol", "udp"});
        }
        // A pause needs passes to pause between, a catch-up limit a schedule to hold.
        if (option == "--loop-delay") {
            args.insert(args.end(), {"--loopback", "2"});
        }
        if (option == "--max-lateness") {
            args.insert(args.end(), {"--pps", "1"});
        }
        // The tested pair goes last because a later value replaces an earlier one. The row that
        // sets --filter to "--port" thus overrides the udp filter added above; in the other order
        // the helper's value would be the one compared.
        args.insert(args.end(), {c.option, c.text});
        const parse_result r = parse(args);
        // ASSERT leaves the whole test, not just this row, so the rows after the first refused one
        // are not tried in that run.
        ASSERT_EQ(r.outcome, parse_outcome::run) << r.message;
        EXPECT_EQ(setting_of(r.values, c.option), c.setting);
    }
}

// The counterpart of the table of accepted values: near misses on either side of each range, and
// texts that begin well but do not end there.
TEST(ParseCommandLine, RefusesEveryOtherValueWithALineNamingItAndWhatIsAccepted) {
    // The end of the message for each option, written out rather than taken from the parser, so
    // that a change in the parser's wording or stated range is noticed. An option used in the
    // table below needs an entry here, or at() throws.
    const std::map<std::string, std::string> accepted = {
        {"--ip",
         "an IPv4 address, four numbers 0-255 joined by dots (such as 127.0.0.1), or an IPv6 "
         "address (such as ::1, ff05::1:3 or fe80::1%eth0, with an interface of this host)"},
        {"--source",
         "a unicast address of this host, with a port if wanted: a.b.c.d, a.b.c.d:port, an IPv6 "
         "address, or [IPv6 address]:port"},
        {"--port", "a whole number from 1 to 65535"},
        {"--filetype", "0 (plain data files) or 1 (capture files)"},
        {"--loopback", "a whole number of passes from 0 (endless) to 4294967295"},
        {"--mbps",
         "a decimal number of megabits per second from 0.000001 to 10000000, or 0 (no limit)"},
        {"--protocol", "tcp or udp, in any letter case"},
        {"--stats", "a decimal number of seconds from 0 (off) to 3155760000 (100 years)"},
        {"--speed",
         "a decimal factor greater than 0 and up to 9999999999, at most 9 decimals, on the "
         "capture's timing (1: as captured)"},
        {"--pps",
         "a decimal number of messages per second greater than 0 and up to 9999999999, at "
         "most 9 decimals"},
        {"--loop-delay",
         "a decimal number of milliseconds from 0 to 9999999999, at most 9 decimals"},
        {"--max-lateness",
         "a decimal number of milliseconds from 0 to 9999999999, at most 9 decimals"},
        {"--duration",
         "a decimal number of seconds greater than 0 and up to 3155760000 (100 years), at most "
         "9 decimals"},
        {"--stats-file", "a file path"},
        {"--chunk", "a whole number of bytes from 1 to 65507"},
        {"--ttl", "a whole number from 0 to 255"},
        {"--hole-wait",
         "a decimal number of milliseconds from 0 to 9999999999, at most 9 decimals"},
    };
    struct Case {
        const char* option;
        const char* text;
    };
    // Many rows sit one step outside a limit, such as 65536 for a port, 65508 for a chunk or 256
    // for a hop limit. Others would slip through a careless conversion: 1e-400 is too small for a
    // double and becomes 0, which --mbps and --stats accept when it is typed as 0, so the text has
    // to be refused although its converted value looks valid. For --duration, 9999999999 seconds
    // are about 1e19 nanoseconds, more than a signed 64-bit count can hold.
    const std::vector<Case> cases = {
        // inet_addr would have made these 255.255.255.255, or an address nobody meant.
        {"--ip", "300.1.1.1"},
        {"--ip", "localhost"},
        {"--ip", "not-an-ip"},
        {"--ip", ""},
        {"--ip", "1.2.3"},
        {"--ip", "127.1"},
        {"--ip", "1.2.3.4.5"},
        {"--ip", "01.2.3.4"},
        {"--ip", "0x7f.0.0.1"},
        {"--ip", " 1.2.3.4"},
        {"--ip", "1.2.3.4 "},
        {"--ip", "1.2.3.4:80"},
        {"--ip", "1::2::3"},
        {"--ip", "::1 "},
        {"--ip", "[::1"},
        {"--ip", "[::1]:80"},
        {"--ip", "::1:80:"},
        {"--ip", "fe80::1%"},
        {"--ip", "fe80::1%nosuchif0"},  // a zone names an interface that exists
        {"--ip", "fe80::1%99999"},
        {"--ip", "[1.2.3.4]"},
        {"--source", "239.1.1.1"},  // a datagram never comes from a group
        {"--source", "ff05::1"},
        {"--source", "0.0.0.0"},
        {"--source", "::"},
        {"--source", "localhost"},
        {"--source", "1.2.3.4:"},
        {"--source", "1.2.3.4:65536"},
        {"--source", "1.2.3.4:-1"},
        {"--source", "[::1]:"},
        {"--source", "[::1]x"},
        {"--source", "[1.2.3.4]:80"},
        {"--source", "fe80::1%nosuchif0"},
        {"--source", ""},
        // atoi would have made these 4464, 0, 80, 17, 65535 or something else.
        {"--port", "70000"},
        {"--port", "abc"},
        {"--port", "0"},
        {"--port", "-1"},
        {"--port", ""},
        {"--port", "80x"},
        {"--port", "+80"},
        {"--port", " 80"},
        {"--port", "80 "},
        {"--port", "8.0"},
        {"--port", "65536"},
        {"--port", "18446744073709551616"},
        {"--port", "99999999999999999999999999"},
        {"--filetype", "2"},
        {"--filetype", "-1"},
        {"--filetype", "1x"},
        {"--filetype", ""},
        {"--loopback", "abc"},  // atoi: 0, endless
        {"--loopback", "-1"},
        {"--loopback", "4294967296"},
        {"--loopback", "1.5"},
        {"--loopback", ""},
        {"--mbps", "fast"},  // atof: 0, top speed
        {"--mbps", "-3"},
        {"--mbps", "-0"},
        {"--mbps", "+1"},
        {"--mbps", ""},
        {"--mbps", "."},
        {"--mbps", "1e"},
        {"--mbps", "e3"},
        {"--mbps", "1e400"},
        {"--mbps", "nan"},
        {"--mbps", "inf"},
        {"--mbps", "0x10"},
        {"--mbps", " 1"},
        {"--mbps", "1 "},
        {"--mbps", "1.5x"},
        {"--mbps", "1,5"},
        // Out of range: once clamped to 2^64 - 1 bits per second, or 0 (no pacing at all).
        {"--mbps", "1e30"},
        {"--mbps", "10000000.1"},
        {"--mbps", "18446744073709"},
        {"--mbps", "0.0000009"},
        {"--mbps", "1e-7"},
        {"--mbps", "1e-310"},
        {"--mbps", "1e-400"},
        {"--protocol", "tpc"},  // once silently UDP
        {"--protocol", "upd"},
        {"--protocol", ""},
        {"--protocol", "tcp "},
        {"--protocol", "udp6"},
        {"--stats", "-1"},
        {"--stats", "abc"},
        {"--stats", "inf"},
        {"--stats", "1e999"},
        {"--stats", "0x1p3"},
        // Once a negative interval through an overflowing conversion, or 0: no lines at all.
        {"--stats", "1e30"},
        {"--stats", "3155760000.5"},
        {"--stats", "9223372037"},
        {"--stats", "1e-400"},
        {"--speed", "0"},
        {"--speed", "0.000"},
        {"--speed", "10000000000"},
        {"--speed", "9999999999.5"},
        {"--speed", "0.0000000001"},  // ten decimals
        {"--speed", "1e3"},
        {"--speed", "-1"},
        {"--speed", ""},
        {"--pps", "0"},
        {"--pps", "10000000000"},
        {"--pps", "9999999999.000000001"},
        {"--pps", "1.5x"},
        {"--loop-delay", "10000000000"},
        {"--loop-delay", "9999999999.1"},
        {"--loop-delay", "-1"},
        {"--loop-delay", "1e3"},
        {"--max-lateness", "10000000000"},
        {"--max-lateness", ""},
        // Once saturated to the largest nanosecond count, which means no limit.
        {"--duration", "9999999999"},
        {"--duration", "3155760000.000000001"},
        {"--duration", "0"},
        {"--duration", "inf"},
        {"--stats-file", ""},
        {"--chunk", "0"},
        {"--chunk", "65508"},
        {"--chunk", "10k"},
        {"--chunk", "-1"},
        {"--ttl", "256"},
        {"--ttl", "-1"},
        {"--ttl", ""},
        {"--hole-wait", "-1"},
        {"--hole-wait", "10000000000"},
        {"--hole-wait", "3s"},
        {"--hole-wait", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + " \"" + c.text + "\"");
        // Only the path accompanies the bad value, although --speed, --source and others need
        // further options to run. The outcome must still be bad_value, not refused: a wrong value
        // is reported before the parser looks at how the options fit together.
        const parse_result r = parse({"--filepath", "f", c.option, c.text});
        EXPECT_EQ(r.outcome, parse_outcome::bad_value);
        // The option and the text are quoted as given, followed by what would have been accepted,
        // so that the line alone is enough to correct the command.
        EXPECT_EQ(r.message, "bad value for " + std::string(c.option) + ": \"" + c.text +
                                 "\"; accepted: " + accepted.at(c.option));
    }
    // Every 0|1 switch takes exactly those two.
    for (const char* option : {"--preload", "--debug", "--busy-poll", "--fanout",
                               "--exit-when-done", "--multicast-loop"}) {
        // "10" and "01x" begin with a valid digit, and " 1" ends with one, so only a comparison of
        // the whole text refuses them all.
        for (const char* text : {"2", "-1", "01x", "yes", "", " 1", "10"}) {
            SCOPED_TRACE(std::string(option) + " \"" + text + "\"");
            const parse_result r = parse({"--filepath", "f", option, text});
            EXPECT_EQ(r.outcome, parse_outcome::bad_value);
            EXPECT_EQ(r.message, "bad value for " + std::string(option) + ": \"" + text +
                                     "\"; accepted: 0 or 1");
        }
    }
}

// A refused value is repeated in the message, so bytes that would break the line or act on a
// terminal have to be made visible. The tests cover the three places where such text is repeated:
// a bad value, a warning, and the explanation a rule's parser gives.
TEST(ParseCommandLine, TheLineNamingARefusedValueStaysOneLine) {
    struct Case {
        const char* text;
        const char* shown;
    };
    // Control bytes, 0x7f included, become \x and two hex digits, and quotes and backslashes get a
    // backslash so that the end of the quoted text stays clear. In the second row only the escape
    // byte is replaced; the "[2J" after it is printable and stays, but no longer forms the
    // sequence that clears a terminal. The last row holds bytes above 0x7f, which must not be
    // mistaken for control bytes.
    const std::vector<Case> cases = {
        {"80\n", "\"80\\x0a\""},
        {"\t\x7f\x1b[2J", "\"\\x09\\x7f\\x1b[2J\""},
        {"say \"80\"", "\"say \\\"80\\\"\""},
        {"C:\\80", "\"C:\\\\80\""},
        {"\xe5\x85\xab\xe5\x8d\x81", "\"\xe5\x85\xab\xe5\x8d\x81\""},  // UTF-8 as is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        const parse_result r = parse({"--filepath", "f", "--port", c.text});
        EXPECT_EQ(r.outcome, parse_outcome::bad_value);
        EXPECT_EQ(r.message, std::string("bad value for --port: ") + c.shown +
                                 "; accepted: a whole number from 1 to 65535");
    }
    // Here the text is valid and the run goes on; the warning has to escape the device name in the
    // same way as a refusal does.
    const parse_result r = parse({"--filepath", "f", "--device", "a\nb"});
    EXPECT_EQ(r.warnings, std::vector<std::string>{"warning: --device \"a\\x0ab\" is ignored "
                                                   "with TCP; it applies to UDP only"});
    // What a rule's parser says is wrong quotes pieces of the text too.
    for (const char* option : {"--fault", "--map"}) {
        SCOPED_TRACE(option);
        // Both rules are malformed, so the value is refused before the parser asks whether the run
        // uses UDP or captured destinations, which these options otherwise need.
        const parse_result refused = parse({"--filepath", "f", option, "x\n=1"});
        EXPECT_EQ(refused.outcome, parse_outcome::bad_value);
        // Only the absence of a raw line break and the presence of the escaped piece are checked,
        // because the exact wording belongs to the rule parsers and differs between the two
        // options.
        EXPECT_EQ(refused.message.find('\n'), std::string::npos) << refused.message;
        EXPECT_NE(refused.message.find("x\\x0a"), std::string::npos) << refused.message;
    }
}

TEST(ParseCommandLine, NamesAreCaseInsensitive) {
    // Upper and mixed case apply to the option names only; the values are kept as typed. --TTL and
    // --Multicast-Loop have no effect with the default TCP, but that costs a warning, not the
    // outcome.
    const parse_result r =
        parse({"--FILEPATH", "f", "--Port", "7", "--BUSY-POLL", "1", "--Exit-When-Done", "1",
               "--STATS-FILE", "s", "--Multicast-Loop", "1", "--TTL", "9", "--Chunk", "1472"});
    ASSERT_EQ(r.outcome, parse_outcome::run) << r.message;
    EXPECT_EQ(r.values.in_file_path, "f");
    EXPECT_EQ(r.values.in_port, 7u);
    EXPECT_TRUE(r.values.busy_poll);
    EXPECT_TRUE(r.values.exit_when_done);
    EXPECT_EQ(r.values.stats_file, "s");
    EXPECT_TRUE(r.values.multicast_loop);
    EXPECT_EQ(r.values.multicast_ttl, 9u);
    EXPECT_EQ(r.values.chunk_bytes, 1472u);
    // Asking for the version needs no input path, just as asking for help does not.
    EXPECT_EQ(parse({"--VERSION"}).outcome, parse_outcome::version);
}

TEST(ParseCommandLine, LaterValueWinsExceptThatDebugCanOnlyBeSwitchedOn) {
    // Repeating an option is no error. The table of accepted values relies on this when it puts
    // the tested value after a preset one.
    EXPECT_EQ(parse({"--filepath", "f", "--port", "1", "--port", "2"}).values.in_port, 2u);
    EXPECT_FALSE(parse({"--filepath", "f", "--preload", "1", "--preload", "0"}).values.in_preload);
    // A later 0 leaves debugging on once any 1 has been seen.
    EXPECT_TRUE(parse({"--filepath", "f", "--debug", "1", "--debug", "0"}).values.debug);
    // The mere presence of the option does not switch debugging on; its value still counts.
    EXPECT_FALSE(parse({"--filepath", "f", "--debug", "0"}).values.debug);
}

// Shows which result wins when a line gives reason for several. The first unknown argument,
// missing value or bad value ends the parsing, even after --help. If there is none, help wins over
// version, and both win over the refusals for a missing path or filter, which are decided last.
TEST(ParseCommandLine, Outcomes) {
    struct Case {
        std::vector<const char*> args;
        parse_outcome outcome;
        // Filled only for param_error: the unknown argument, or the option whose value is missing.
        // A bad value or a refusal is explained in message instead, and the other field stays
        // empty.
        std::string bad;
        std::string message;
    };
    const std::string no_path = "refused: --filepath is required";
    const std::string no_filter = "refused: --filetype 1 needs a --filter";
    const std::string bad_port =
        "bad value for --port: \"abc\"; accepted: a whole number from 1 to 65535";
    // An empty list stands for a program started without arguments and gives help. An empty path
    // or filter counts as missing. The pairs in both orders matter: "--port abc foo" reports the
    // port and "foo --port abc" reports foo, while "--help foo" still fails, because help does not
    // stop the reading of what follows.
    const std::vector<Case> cases = {
        {{}, parse_outcome::help, "", ""},
        {{"-H"}, parse_outcome::help, "", ""},
        {{"--filepath", "f", "--HELP", "--port", "1"}, parse_outcome::help, "", ""},
        {{"--help"}, parse_outcome::help, "", ""},  // help is not refused for lack of a path
        {{"--version"}, parse_outcome::version, "", ""},
        {{"--filepath", "f", "--version", "--port", "1"}, parse_outcome::version, "", ""},
        {{"--version", "-h"}, parse_outcome::help, "", ""},
        {{"--filepath", "f", "foo", "--help"}, parse_outcome::param_error, "foo", ""},
        {{"--help", "foo"}, parse_outcome::param_error, "foo", ""},
        {{"--ip=1.2.3.4"}, parse_outcome::param_error, "--ip=1.2.3.4", ""},
        {{"--filepath", "f", "--port"}, parse_outcome::param_error, "--port", ""},
        {{"--filepath"}, parse_outcome::param_error, "--filepath", ""},
        {{"--filepath", "f", "--chunk"}, parse_outcome::param_error, "--chunk", ""},
        {{"-v"}, parse_outcome::param_error, "-v", ""},
        // A refused value ends the parsing as an unknown argument does.
        {{"--port", "abc", "--help"}, parse_outcome::bad_value, "", bad_port},
        {{"--help", "--port", "abc"}, parse_outcome::bad_value, "", bad_port},
        {{"--port", "abc", "foo"}, parse_outcome::bad_value, "", bad_port},
        {{"foo", "--port", "abc"}, parse_outcome::param_error, "foo", ""},
        {{"--port", "1"}, parse_outcome::refused, "", no_path},
        {{"--filepath", "", "--filetype", "0"}, parse_outcome::refused, "", no_path},
        {{"--filepath", "f", "--filetype", "1"}, parse_outcome::refused, "", no_filter},
        {{"--filepath", "f", "--filetype", "1", "--filter", ""},
         parse_outcome::refused,
         "",
         no_filter},
        {{"--filepath", "f", "--filetype", "1", "--filter", "tcp"}, parse_outcome::run, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const parse_result r = parse(c.args);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.bad_argument, c.bad);
        EXPECT_EQ(r.message, c.message);
    }
}

// Settings in which an option would be ignored, or a run could never serve anyone, are
// refused with one line naming the options and the values at fault.
TEST(ParseCommandLine, RefusesOptionsTheSettingsWouldIgnoreAndAddressesTcpCannotListenOn) {
    // In most of these rows each value is valid by itself and only the combination is at fault, so
    // the expected outcome is refused rather than bad_value. Rows with an empty text are the
    // nearest combinations that must keep working.
    struct Case {
        std::vector<const char*> args;  // after --filepath f
        std::string refused;            // the line; empty when the run goes on
    };
    const std::string filter = "refused: --filter needs capture files (--filetype 1)";
    const std::string reassemble = "refused: --reassemble needs capture files (--filetype 1)";
    const std::string unmapped = "refused: --unmapped needs --destination capture";
    const std::string multicast = "refused: --protocol tcp cannot listen on --ip ";
    std::vector<Case> cases = {
        // Once the capture file was sent as plain bytes, the filter ignored.
        {{"--filter", "udp"}, filter},
        {{"--filetype", "0", "--filter", "udp"}, filter},
        {{"--filter", ""}, filter},
        {{"--filter", "udp", "--filter", "tcp"}, filter},
        {{"--reassemble", "0"}, reassemble},
        {{"--reassemble", "1"}, reassemble},
        {{"--reassemble", "0", "--filter", "tcp"},
         "refused: --reassemble and --filter need capture files (--filetype 1)"},
        {{"--filter", "udp", "--filetype", "1"}, ""},
        {{"--filetype", "1", "--filter", "tcp", "--reassemble", "0"}, ""},
        // How long held TCP data waits: only where TCP is reassembled.
        {{"--hole-wait", "100"}, "refused: --hole-wait needs capture files (--filetype 1)"},
        {{"--filetype", "1", "--filter", "tcp", "--reassemble", "0", "--hole-wait", "100"},
         "refused: --hole-wait needs --reassemble 1"},
        {{"--filetype", "1", "--filter", "tcp", "--hole-wait", "100", "--reassemble", "1"}, ""},
        // The other capture-only options keep the lines they had.
        {{"--speed", "1"}, "refused: --speed, --from and --to need capture files (--filetype 1)"},
        {{"--from", "1"}, "refused: --speed, --from and --to need capture files (--filetype 1)"},
        {{"--list-destinations"},
         "refused: --list-destinations needs capture files (--filetype 1)"},
        {{"--destination", "capture", "--protocol", "udp"},
         "refused: --destination capture needs capture files (--filetype 1) and --protocol udp"},
        {{"--map", "239.1.1.1=239.2.2.2"},
         "refused: --map and --map-file need --destination capture"},
        {{"--unmapped", "drop"}, unmapped},
        {{"--filetype", "1", "--filter", "udp", "--protocol", "udp", "--unmapped", "send"},
         unmapped},
        {{"--filetype", "1", "--filter", "udp", "--protocol", "udp", "--destination", "capture",
          "--unmapped", "drop"},
         ""},
        // Once a listener on a group or the broadcast address, waiting for a client that can
        // never come.
        {{"--ip", "239.1.1.1"}, multicast + "239.1.1.1, a multicast address"},
        {{"--ip", "224.0.0.0"}, multicast + "224.0.0.0, a multicast address"},
        {{"--ip", "239.255.255.255"}, multicast + "239.255.255.255, a multicast address"},
        {{"--protocol", "TCP", "--ip", "230.0.0.1"}, multicast + "230.0.0.1, a multicast address"},
        {{"--ip", "255.255.255.255"}, multicast + "255.255.255.255, the broadcast address"},
        {{"--ip", "223.255.255.255"}, ""},
        {{"--ip", "240.0.0.0"}, ""},  // not this host's: the listen fails, naming it
        {{"--ip", "0.0.0.0"}, ""},    // every interface
        {{"--ip", "127.0.0.1"}, ""},
        {{"--protocol", "udp", "--ip", "239.1.1.1"}, ""},
        {{"--protocol", "udp", "--ip", "255.255.255.255"}, ""},
        // A listing listens on nothing.
        {{"--filetype", "1", "--filter", "udp", "--list-destinations", "--ip", "239.1.1.1"}, ""},
        // IPv6 the same way: no listener on a group; :: is every address of both families.
        {{"--ip", "ff05::1"}, multicast + "ff05::1, a multicast address"},
        {{"--ip", "[ff02::1]"}, multicast + "[ff02::1], a multicast address"},
        {{"--ip", "::"}, ""},
        {{"--ip", "::1"}, ""},
        {{"--protocol", "udp", "--ip", "ff05::1"}, ""},
        // A source is where UDP datagrams come from, of the fixed target's family, and an
        // address this host has.
        {{"--source", "127.0.0.1"}, "refused: --source 127.0.0.1 needs --protocol udp"},
        {{"--protocol", "udp", "--source", "::1"},
         "refused: --source ::1 and --ip 127.0.0.1 are of different address families"},
        {{"--protocol", "udp", "--ip", "::1", "--source", "127.0.0.1:5000"},
         "refused: --source 127.0.0.1:5000 and --ip ::1 are of different address families"},
        {{"--protocol", "udp", "--source", "192.0.2.1"},
         "refused: --source 192.0.2.1: not an address of this host"},
        {{"--protocol", "udp", "--source", "127.0.0.1"}, ""},
    };
    // An IPv6 source is checked by binding to it: only where this host has IPv6.
    if (test::ipv6_loopback_available()) {
        // The target is an IPv6 group so that the families agree and only the source can be at
        // fault. 2001:db8:: is the IPv6 prefix reserved for documentation, which no host should
        // have.
        cases.push_back({{"--protocol", "udp", "--ip", "ff05::1", "--source", "[2001:db8::1]:7000"},
                         "refused: --source [2001:db8::1]:7000: not an address of this host"});
        // Port 0 leaves the choice of the source port to the system, so binding to it cannot clash
        // with a port already in use.
        cases.push_back({{"--protocol", "udp", "--ip", "ff05::1", "--source", "[::1]:0"}, ""});
        // Captured destinations are of both families: a source binds the socket of its own.
        cases.push_back({{"--filetype", "1", "--filter", "udp", "--protocol", "udp",
                          "--destination", "capture", "--source", "::1"},
                         ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The path comes first in every row, so that its absence is never the reason for a
        // refusal.
        std::vector<const char*> args = {"--filepath", "f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const parse_result r = parse(args);
        EXPECT_EQ(r.outcome, c.refused.empty() ? parse_outcome::run : parse_outcome::refused);
        // Also checked for rows that run: their message must be empty.
        EXPECT_EQ(r.message, c.refused);
    }
}

TEST(ParseCommandLine, DeviceWithTcpIsAWarningAndTheRunGoesOn) {
    struct Case {
        const char* protocol;
        const char* device;
        std::vector<std::string> warnings;
    };
    // The protocol is matched in any letter case, and an empty device name counts as none given,
    // so it raises no warning even with TCP.
    const std::vector<Case> cases = {
        {"tcp", "eth1", {"warning: --device \"eth1\" is ignored with TCP; it applies to UDP only"}},
        {"TCP", "lo", {"warning: --device \"lo\" is ignored with TCP; it applies to UDP only"}},
        {"tcp", "", {}},
        {"udp", "eth1", {}},
        {"UDP", "eth1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + c.device);
        // The device stands before the protocol on the line. The warning can therefore be decided
        // only after all arguments are read; judged at --device, the UDP rows would be warned of
        // under the default TCP.
        const parse_result r =
            parse({"--filepath", "f", "--device", c.device, "--protocol", c.protocol});
        EXPECT_EQ(r.outcome, parse_outcome::run);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

// Covers options that are valid and harmless but do nothing in the given settings. Whole lists are
// compared, so an extra warning, a missing one or another order fails the row.
TEST(ParseCommandLine, OptionsWithoutEffectInTheSettingsAreWarnedOf) {
    struct Case {
        std::vector<const char*> args;
        std::vector<std::string> warnings;
    };
    const std::string tcp_only = " is ignored with TCP; it applies to UDP only";
    // The order of the warnings is not that of the command line. With TCP, "--multicast-loop 1
    // --ttl 2" names --ttl first, and with a unicast UDP target "--ttl 4 --multicast-loop 1" names
    // --multicast-loop first. Rows with an empty list are the settings in which the same options
    // do have an effect. The long listing row leaves the protocol at TCP, which would otherwise
    // refuse the group address given to --ip.
    const std::vector<Case> cases = {
        {{"--ttl", "4"}, {"warning: --ttl" + tcp_only}},
        {{"--multicast-loop", "1", "--ttl", "2"},
         {"warning: --ttl" + tcp_only, "warning: --multicast-loop" + tcp_only}},
        {{"--protocol", "udp", "--ip", "239.1.1.1", "--ttl", "4", "--multicast-loop", "1"}, {}},
        {{"--protocol", "udp", "--ip", "ff05::1:3", "--ttl", "4", "--multicast-loop", "1"}, {}},
        // A unicast target: no multicast to loop back, and over IPv4 no hop limit to set.
        {{"--protocol", "udp", "--ttl", "4", "--multicast-loop", "1"},
         {"warning: --multicast-loop is ignored with the unicast --ip 127.0.0.1; it applies to "
          "multicast only",
          "warning: --ttl is ignored with the IPv4 unicast --ip 127.0.0.1; it applies to "
          "multicast and IPv6 only"}},
        {{"--protocol", "udp", "--ip", "::1", "--ttl", "4", "--multicast-loop", "0"},
         {"warning: --multicast-loop is ignored with the unicast --ip ::1; it applies to "
          "multicast only"}},
        {{"--protocol", "udp", "--ip", "::1", "--ttl", "4"}, {}},
        // Captured destinations may be groups.
        {{"--filetype", "1", "--filter", "udp", "--protocol", "udp", "--destination", "capture",
          "--ttl", "4", "--multicast-loop", "1"},
         {}},
        {{"--protocol", "udp", "--fanout", "1"},
         {"warning: --fanout is ignored with UDP; it applies to TCP only"}},
        {{"--fanout", "1"}, {}},
        {{"--filetype", "1", "--filter", "udp", "--chunk", "100"},
         {"warning: --chunk is ignored with capture files; each payload is one message"}},
        {{"--chunk", "100"}, {}},
        {{"--filetype", "1", "--filter", "udp port 5000", "--hole-wait", "10"},
         {"warning: --hole-wait is ignored with a udp filter; it applies to captured TCP only"}},
        {{"--filetype", "1", "--filter", "UDP", "--reassemble", "1", "--hole-wait", "10"},
         {"warning: --reassemble is ignored with a udp filter; it applies to captured TCP only",
          "warning: --hole-wait is ignored with a udp filter; it applies to captured TCP only"}},
        {{"--filetype", "1", "--filter", "tcp", "--hole-wait", "10", "--reassemble", "1"}, {}},
        {{"--filetype", "1", "--filter", "udp"}, {}},
        {{"--protocol", "udp", "--seed", "7"},
         {"warning: --seed is ignored without --fault; it seeds the fault rules only"}},
        {{"--protocol", "udp", "--seed", "7", "--fault", "drop=0.1"}, {}},
        {{"--filetype", "1", "--filter", "udp", "--list-destinations", "--protocol", "udp",
          "--fault", "drop=0.1", "--seed", "3"},
         {"warning: --fault is ignored with --list-destinations, which sends nothing",
          "warning: --seed is ignored with --list-destinations, which sends nothing"}},
        {{"--filetype", "1", "--filter", "udp", "--list-destinations", "--seed", "3"},
         {"warning: --seed is ignored with --list-destinations, which sends nothing"}},
        // A fixed target's port, which no datagram of a captured-destination run goes to.
        {{"--filetype", "1", "--filter", "udp", "--protocol", "udp", "--destination", "capture",
          "--port", "30001"},
         {"warning: --port is ignored with --destination capture; each datagram goes to its "
          "captured destination, or where --map sends it"}},
        {{"--filetype", "1", "--filter", "udp", "--protocol", "udp", "--destination", "capture",
          "--ip", "239.1.1.1", "--port", "30001"},
         {"warning: --ip is ignored with --destination capture; each datagram goes to its "
          "captured destination, or where --map sends it",
          "warning: --port is ignored with --destination capture; each datagram goes to its "
          "captured destination, or where --map sends it"}},
        {{"--filetype", "1", "--filter", "udp", "--protocol", "udp", "--destination", "capture"},
         {}},
        {{"--filetype", "1", "--filter", "udp", "--protocol", "udp", "--ip", "239.1.1.1"}, {}},
        {{"--filetype", "1", "--filter", "udp", "--protocol", "udp", "--port", "30001"}, {}},
        {{"--filetype", "1", "--filter", "udp", "--list-destinations", "--speed", "2", "--limit",
          "5", "--stats-file", "s.jsonl"},
         {"warning: --speed is ignored with --list-destinations, which sends nothing",
          "warning: --limit is ignored with --list-destinations, which sends nothing",
          "warning: --stats-file is ignored with --list-destinations, which sends nothing"}},
        // Where and how the sending would go, said once each: not as ignored with TCP or
        // with --destination capture, which the listing does not send with either.
        {{"--filetype",
          "1",
          "--filter",
          "udp",
          "--list-destinations",
          "--ip",
          "239.1.1.1",
          "--port",
          "30001",
          "--device",
          "lo",
          "--ttl",
          "4",
          "--multicast-loop",
          "1",
          "--preload",
          "1",
          "--debug",
          "1",
          "--busy-poll",
          "1",
          "--fanout",
          "1"},
         {"warning: --ip is ignored with --list-destinations, which sends nothing",
          "warning: --port is ignored with --list-destinations, which sends nothing",
          "warning: --device is ignored with --list-destinations, which sends nothing",
          "warning: --ttl is ignored with --list-destinations, which sends nothing",
          "warning: --multicast-loop is ignored with --list-destinations, which sends nothing",
          "warning: --preload is ignored with --list-destinations, which sends nothing",
          "warning: --debug is ignored with --list-destinations, which sends nothing",
          "warning: --busy-poll is ignored with --list-destinations, which sends nothing",
          "warning: --fanout is ignored with --list-destinations, which sends nothing"}},
        {{"--filetype", "1", "--filter", "udp", "--list-destinations", "--protocol", "udp",
          "--destination", "capture", "--port", "30001", "--source", "127.0.0.1"},
         {"warning: --port is ignored with --list-destinations, which sends nothing",
          "warning: --source is ignored with --list-destinations, which sends nothing"}},
        {{"--filetype", "1", "--filter", "udp", "--list-destinations", "--protocol", "udp",
          "--destination", "capture", "--map", "10.0.0.2:30001=127.0.0.1:31001"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<const char*> args = {"--filepath", "f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const parse_result r = parse(args);
        // However many warnings a row collects, the run goes ahead.
        EXPECT_EQ(r.outcome, parse_outcome::run);
        EXPECT_EQ(r.warnings, c.warnings);
    }
}

// The statistics file is made empty when the run starts: one that is a file of the input, by
// whatever name or link, would wipe the recording before it is read (a capture named by
// mistake lost every record), and one made in the input directory is replayed by the next
// run over it; the map file likewise. Refused; a file elsewhere, a hidden one in the
// directory, and one beside a stream are not.
TEST(ParseCommandLine, AStatsFileAmongTheInputFilesIsRefused) {
    // Real files are needed because the check has to see through links and different spellings of
    // one path, which comparing the texts could not do.
    const test::temp_dir dir;
    std::filesystem::create_directory(dir.file("feed"));
    std::filesystem::create_directory(dir.file("feed/sub"));
    for (const char* name : {"feed/a.pcap", "single.pcap"}) {
        std::ofstream(dir.file(name)) << "recorded bytes";
    }
    // Each link lies outside feed, and one points to a file inside it. Writing to into_feed would
    // thus overwrite an input file, although its own path does not lead into the input directory.
    std::filesystem::create_symlink(dir.file("single.pcap"), dir.file("link.pcap"));
    std::filesystem::create_symlink(dir.file("feed/a.pcap"), dir.file("into_feed"));
    // The working directory belongs to the whole process, so it is noted here and restored at the
    // end; otherwise the tests that follow would run inside the temporary directory. Keep to
    // EXPECT in between: a failed ASSERT would return before the restoring line.
    const std::string cwd = std::filesystem::current_path().string();
    // Lets the rows use relative paths and mix them with absolute ones from dir.file(), which must
    // stay valid after this change of directory.
    std::filesystem::current_path(dir.path());
    struct Case {
        std::string input;
        std::string stats;
        bool refused;
    };
    // For a single file, the question is whether both paths lead to the same file. For a directory
    // it is whether the statistics file lies, or would be created, directly in it: feed/new.jsonl
    // does not exist and is refused all the same, while feed/sub/stats.jsonl is one level too deep
    // to matter. "./feed/../single.pcap" and "feed//a.pcap" check that spelling makes no
    // difference.
    const std::vector<Case> cases = {
        {"single.pcap", "single.pcap", true},
        {"single.pcap", dir.file("single.pcap"), true},
        {"single.pcap", "./feed/../single.pcap", true},
        {"single.pcap", "link.pcap", true},
        {"link.pcap", "single.pcap", true},
        {"single.pcap", "stats.jsonl", false},
        {"single.pcap", "feed/a.pcap.jsonl", false},
        {"feed", "feed/a.pcap", true},
        {"feed/", "feed//a.pcap", true},
        {"feed", "feed/new.jsonl", true},
        {"feed", "into_feed", true},
        {dir.file("feed"), "feed/new.jsonl", true},
        {"feed", "feed/.stats.jsonl", false},
        {"feed", "feed/sub/stats.jsonl", false},
        {"feed", "stats.jsonl", false},
        {"-", "single.pcap", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.stats);
        const parse_result r =
            parse({"--filepath", c.input.c_str(), "--stats-file", c.stats.c_str()});
        EXPECT_EQ(r.outcome, c.refused ? parse_outcome::refused : parse_outcome::run);
        // Both paths are shown as typed, not as resolved, so that the reader finds them again on
        // the command line even where a link is involved.
        EXPECT_EQ(r.message, c.refused ? "refused: --stats-file " + c.stats +
                                             " is a file of --filepath " + c.input +
                                             "; the statistics would overwrite what is replayed"
                                       : "");
        // Listing sends nothing and writes no statistics.
        EXPECT_EQ(parse({"--filepath", c.input.c_str(), "--filetype", "1", "--filter", "udp",
                         "--list-destinations", "--stats-file", c.stats.c_str()})
                      .outcome,
                  parse_outcome::run);
    }
    // The map file is read before the run starts, and would be lost for the next one.
    std::ofstream(dir.file("lab.map")) << "10.0.0.2:30001=127.0.0.1:31001\n";
    // The map file is spelled in two ways to show that files are compared, not texts. All the
    // options a map needs are present, so that no other refusal comes first.
    const parse_result on_map = parse({"--filepath", "single.pcap", "--filetype", "1", "--filter",
                                       "udp", "--protocol", "udp", "--destination", "capture",
                                       "--map-file", "lab.map", "--stats-file", "./lab.map"});
    EXPECT_EQ(on_map.outcome, parse_outcome::refused);
    EXPECT_EQ(on_map.message,
              "refused: --stats-file ./lab.map is the --map-file lab.map; the statistics would "
              "overwrite the map");
    // Restored before the last check, which reads through dir.file() and does not depend on the
    // working directory.
    std::filesystem::current_path(cwd);
    // Parsing alone must leave the input intact. That includes the accepted rows: with the input
    // "-", single.pcap is a permitted statistics file, and still it may be emptied only when a run
    // starts, not while its options are read.
    std::ifstream in(dir.file("single.pcap"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "recorded bytes");
}

// The name is what follows the last slash or backslash, whichever platform the test runs on. A
// path that ends in a separator leaves nothing, and a null pointer, which argv[0] may be when a
// program is started with no arguments at all, gives an empty name instead of being read.
TEST(ProgramName, HonoursBothSeparators) {
    EXPECT_EQ(program_name("/opt/x/bin/sender"), "sender");
    EXPECT_EQ(program_name("C:\\tools\\sender"), "sender");
    EXPECT_EQ(program_name("sender"), "sender");
    EXPECT_EQ(program_name("dir/"), "");
    EXPECT_EQ(program_name(nullptr), "");
}

// The function also changes its argument: the text is lowered in place, even when it names no
// protocol, as "TPC" becoming "tpc" shows. Spaces are not trimmed, so "tcp " stays unknown.
TEST(ChooseProtocol, TcpOrUdpInAnyCaseAndNothingElse) {
    struct Case {
        const char* text;
        ProtocolType chosen;
        const char* lowered;
    };
    const std::vector<Case> cases = {
        {"tcp", TCP, "tcp"},       {"TCP", TCP, "tcp"},     {"Tcp", TCP, "tcp"},
        {"udp", UDP, "udp"},       {"UDP", UDP, "udp"},     {"uDp", UDP, "udp"},
        {"upd", UNKNOWN, "upd"},   {"TPC", UNKNOWN, "tpc"}, {"", UNKNOWN, ""},
        {"tcp ", UNKNOWN, "tcp "},
    };
    for (const Case& c : cases) {
        // A copy the function can write to. Its content is compared only after the call, since
        // lowering the text is part of what is tested; settings, by contrast, keep the protocol as
        // typed.
        std::string p = c.text;
        EXPECT_EQ(choose_protocol(p), c.chosen) << c.text;
        EXPECT_EQ(p, c.lowered);
    }
}

}  // namespace
}  // namespace kor
