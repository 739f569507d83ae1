// The command line: parsing, the help text and the settings block. Main thread only, before
// any other thread exists. The parser itself prints nothing and touches no global state.
#pragma once

#include <cstdint>
#include <string>

#include "base/types.h"

namespace kor {

struct settings {
    std::string in_ip = "127.0.0.1";
    uint64_t in_port = 9089;
    std::string in_file_path;
    uint32_t in_type = 0;    // 0 plain data file, 1 capture file
    uint32_t loopback = 1;   // passes; 0 for endless
    uint64_t in_speed = 0;   // bits per second; 0 for no pacing
    bool in_preload = false;
    std::string filter;
    std::string protocol = "tcp";
    std::string device;
    bool printHelp = false;
    bool debug = false;      // --debug with a non-zero value; never switched back off
};

enum class parse_outcome {
    run,          // settings accepted
    help,         // --help given, or no arguments
    param_error,  // an unknown argument, or an option missing its value
    refused,      // settings that cannot run (no file path, bad file type, no filter)
};

struct parse_result {
    parse_outcome outcome = parse_outcome::run;
    std::string bad_argument;  // for param_error
    settings values;
};

// The name shown in the help: argv[0] after its last '/' or '\'; empty when absent.
std::string program_name(const char* argv0);

// Reads the options (names case-insensitive; a valued option takes the next argument,
// whatever it is) and checks the settings. Never reads past argv[argc - 1].
parse_result parse_command_line(int argc, const char* const* argv);

// Writes the help text to standard output, each line flushed.
void outputHelpInfo(std::string progName);

// "IP:port" with the port as an unsigned decimal; the engines parse it.
std::string make_address(const settings& s);

// Writes the settings block to standard output, each line flushed.
void print_settings(const settings& s, const std::string& address);

// Lower-cases protocol in place: "tcp" selects TCP, any other text UDP.
ProtocolType choose_protocol(std::string& protocol);

}  // namespace kor
