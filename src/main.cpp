// The entry point: read the options, install the signal handling, report the settings and
// run the replay on the main thread until it is done or stopped.
#include <exception>
#include <iostream>
#include <memory>

#include "base/errors.h"
#include "cli/help.h"
#include "cli/options.h"
#include "cli/run_setup.h"
#include "cli/signals.h"

int main(int argc, char** argv) {
    using namespace kor;
    const std::string progName = program_name(argc > 0 ? argv[0] : nullptr);
    parse_result parsed = parse_command_line(argc, argv);
    switch (parsed.outcome) {
        case parse_outcome::help:
            outputHelpInfo(progName);
            return 0;
        case parse_outcome::version:
            std::cout << version_line() << std::endl;
            return 0;
        case parse_outcome::param_error:
            std::cout << "param error: " << parsed.bad_argument << std::endl;
            outputHelpInfo(progName);
            return EXIT_PARAMETER_ERROR;
        case parse_outcome::bad_value:
        case parse_outcome::refused:
            // The reason last, where it stays in sight below the help on a terminal.
            outputHelpInfo(progName);
            std::cerr << parsed.message << std::endl;
            return EXIT_PARAMETER_ERROR;
        case parse_outcome::run:
            break;
    }
    for (const std::string& warning : parsed.warnings) {
        std::cerr << warning << std::endl;
    }
    const settings& s = parsed.values;

    const signal_handling signals;
    const std::string address = make_address(s);
    // A listing is read by scripts: only the destinations.
    if (!s.list_destinations) {
        print_settings(s, address);
    }

    // Nothing else handles a kor_ex: report its text alone and fail. The replay is released
    // on the way out, which stops and joins the poller thread.
    try {
        return run_and_report(s, address);
    } catch (const details::reported_failure&) {
        return 1;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        return 1;
    }
}
