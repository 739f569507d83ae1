// The entry point: read the options, install the signal handling, report the settings and
// run the replay on the main thread until a stop signal.
#include <iostream>

#include "base/debug_dump.h"
#include "cli/options.h"
#include "cli/signals.h"

int main(int argc, char** argv) {
    using namespace kor;
    const std::string progName = program_name(argc > 0 ? argv[0] : nullptr);
    parse_result parsed = parse_command_line(argc, argv);
    switch (parsed.outcome) {
        case parse_outcome::param_error:
            std::cout << "param error: " << parsed.bad_argument << std::endl;
            outputHelpInfo(progName);
            return 0;
        case parse_outcome::help:
        case parse_outcome::refused:
            outputHelpInfo(progName);
            return 0;
        case parse_outcome::run:
            break;
    }
    settings& s = parsed.values;
    if (s.debug) {
        g_debug_mode = 1;
    }

    install_signal_handling();
    const std::string address = make_address(s);
    print_settings(s, address);
    [[maybe_unused]] const ProtocolType prototype = choose_protocol(s.protocol);
    return 0;
}
