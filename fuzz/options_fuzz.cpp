// Fuzz target: the command-line parser on arbitrary argument vectors, checked against its
// contract, and the settings block and address built from what it accepts. Single-threaded.
//
// Input: the arguments, argv[0] included, separated by NUL bytes (an argument can hold any
// other byte, as on a real command line). An empty input is an empty vector.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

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
        case kor::parse_outcome::param_error: {
            bool found = false;
            for (int i = 1; i < argc && !found; ++i) {
                found = r.bad_argument == args[static_cast<size_t>(i)];
            }
            check(found, "a param error naming no argument");
            break;
        }
        case kor::parse_outcome::refused:
            check(!s.printHelp, "refused although help was asked for");
            check(s.in_file_path.empty() || s.in_type > 1 || (s.in_type == 1 && s.filter.empty()),
                  "refused settings that can run");
            break;
        case kor::parse_outcome::run: {
            check(!s.printHelp, "a run although help was asked for");
            check(
                !s.in_file_path.empty() && s.in_type <= 1 && (s.in_type == 0 || !s.filter.empty()),
                "a run with settings that cannot run");
            const std::string address = kor::make_address(s);
            check(address == s.in_ip + ":" + std::to_string(s.in_port), "the address text");
            kor::print_settings(s, address);
            std::string protocol = s.protocol;
            const kor::ProtocolType chosen = kor::choose_protocol(protocol);
            check(protocol.size() == s.protocol.size(), "lower-casing changed the length");
            check((chosen == kor::TCP) == (protocol == "tcp"), "the transport chosen");
            break;
        }
    }
    return 0;
}
