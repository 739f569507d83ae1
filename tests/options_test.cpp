#include "cli/options.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace kor {
namespace {

parse_result parse(std::initializer_list<const char*> args) {
    std::vector<const char*> argv{"replay_sender"};
    argv.insert(argv.end(), args);
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseCommandLine, DefaultsWithOnlyAFilePath) {
    const parse_result r = parse({"--filepath", "data.bin"});
    ASSERT_EQ(r.outcome, parse_outcome::run);
    const settings& s = r.values;
    EXPECT_EQ(s.in_ip, "127.0.0.1");
    EXPECT_EQ(s.in_port, 9089u);
    EXPECT_EQ(s.in_file_path, "data.bin");
    EXPECT_EQ(s.in_type, 0u);
    EXPECT_EQ(s.loopback, 1u);
    EXPECT_EQ(s.in_speed, 0u);
    EXPECT_FALSE(s.in_preload);
    EXPECT_EQ(s.filter, "");
    EXPECT_EQ(s.protocol, "tcp");
    EXPECT_EQ(s.device, "");
    EXPECT_FALSE(s.debug);
    EXPECT_EQ(make_address(s), "127.0.0.1:9089");
}

TEST(ParseCommandLine, ConvertsValuesAsTheCLibraryDoes) {
    struct Case {
        std::vector<const char*> args;
        uint64_t port;
        uint32_t type, loopback;
        uint64_t speed;
        bool preload;
    };
    const std::vector<Case> cases = {
        {{"--port", "80x"}, 80, 0, 1, 0, false},
        {{"--port", "  +17"}, 17, 0, 1, 0, false},
        {{"--port", "-1"}, 18446744073709551615ull, 0, 1, 0, false},
        {{"--port", "abc"}, 0, 0, 1, 0, false},
        {{"--loopback", "0"}, 9089, 0, 0, 0, false},
        {{"--loopback", "-1"}, 9089, 0, 4294967295u, 0, false},
        {{"--mbps", "1.5"}, 9089, 0, 1, 1500000, false},
        {{"--mbps", "0x10"}, 9089, 0, 1, 16000000, false},
        {{"--mbps", "fast"}, 9089, 0, 1, 0, false},
        {{"--mbps", "-3"}, 9089, 0, 1, 0, false},
        {{"--mbps", "1e30"}, 9089, 0, 1, 18446744073709551615ull, false},
        {{"--mbps", "0.001"}, 9089, 0, 1, 1000, false},
        {{"--preload", "1"}, 9089, 0, 1, 0, true},
        {{"--preload", "2"}, 9089, 0, 1, 0, false},
        {{"--preload", "1", "--preload", "0"}, 9089, 0, 1, 0, false},
        {{"--filetype", "1", "--filter", "udp"}, 9089, 1, 1, 0, false},
        {{"--port", "1", "--port", "2"}, 2, 0, 1, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"replay_sender", "--filepath", "f"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(std::string(c.args[0]) + " " + c.args[1]);
        const parse_result r = parse_command_line(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(r.outcome, parse_outcome::run);
        EXPECT_EQ(r.values.in_port, c.port);
        EXPECT_EQ(r.values.in_type, c.type);
        EXPECT_EQ(r.values.loopback, c.loopback);
        EXPECT_EQ(r.values.in_speed, c.speed);
        EXPECT_EQ(r.values.in_preload, c.preload);
    }
}

TEST(ParseCommandLine, NamesAreCaseInsensitiveAndValuesAreTakenWhateverTheyLookLike) {
    const parse_result r = parse({"--IP", "--port", "--Port", "7", "--FILEPATH", "-h"});
    ASSERT_EQ(r.outcome, parse_outcome::run);
    EXPECT_EQ(r.values.in_ip, "--port");
    EXPECT_EQ(r.values.in_port, 7u);
    EXPECT_EQ(r.values.in_file_path, "-h");
}

TEST(ParseCommandLine, DebugCanOnlyBeSwitchedOn) {
    EXPECT_TRUE(parse({"--filepath", "f", "--debug", "1", "--debug", "0"}).values.debug);
    EXPECT_FALSE(parse({"--filepath", "f", "--debug", "0"}).values.debug);
    EXPECT_TRUE(parse({"--filepath", "f", "--debug", "7"}).values.debug);
}

TEST(ParseCommandLine, Outcomes) {
    struct Case {
        std::vector<const char*> args;
        parse_outcome outcome;
        std::string bad;
    };
    const std::vector<Case> cases = {
        {{}, parse_outcome::help, ""},
        {{"-H"}, parse_outcome::help, ""},
        {{"--filepath", "f", "--HELP", "--port", "1"}, parse_outcome::help, ""},
        {{"--filepath", "f", "foo", "--help"}, parse_outcome::param_error, "foo"},
        {{"--ip=1.2.3.4"}, parse_outcome::param_error, "--ip=1.2.3.4"},
        {{"--filepath", "f", "--port"}, parse_outcome::param_error, "--port"},
        {{"--filepath"}, parse_outcome::param_error, "--filepath"},
        {{"--port", "1"}, parse_outcome::refused, ""},
        {{"--filepath", "f", "--filetype", "2"}, parse_outcome::refused, ""},
        {{"--filepath", "f", "--filetype", "-1"}, parse_outcome::refused, ""},
        {{"--filepath", "f", "--filetype", "1"}, parse_outcome::refused, ""},
        {{"--filepath", "", "--filetype", "0"}, parse_outcome::refused, ""},
        {{"--filepath", "f", "--filetype", "1", "--filter", "tcp"}, parse_outcome::run, ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"replay_sender"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        const parse_result r = parse_command_line(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.bad_argument, c.bad);
    }
}

TEST(ProgramName, HonoursBothSeparators) {
    EXPECT_EQ(program_name("/opt/x/bin/sender"), "sender");
    EXPECT_EQ(program_name("C:\\tools\\sender"), "sender");
    EXPECT_EQ(program_name("sender"), "sender");
    EXPECT_EQ(program_name("dir/"), "");
    EXPECT_EQ(program_name(nullptr), "");
}

TEST(ChooseProtocol, OnlyTcpSelectsTcp) {
    for (const char* text : {"tcp", "TCP", "Tcp"}) {
        std::string p = text;
        EXPECT_EQ(choose_protocol(p), TCP) << text;
        EXPECT_EQ(p, "tcp");
    }
    for (const char* text : {"udp", "Udp", "upd", "", "tcp "}) {
        std::string p = text;
        EXPECT_EQ(choose_protocol(p), UDP) << text;
    }
}

}  // namespace
}  // namespace kor
