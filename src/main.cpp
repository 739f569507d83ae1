// The entry point: read the options, install the signal handling, report the settings and
// run the replay on the main thread until a stop signal.
#include <exception>
#include <iostream>
#include <memory>

#include "base/debug_dump.h"
#include "base/errors.h"
#include "cli/options.h"
#include "cli/signals.h"
#include "replay/file_replay.h"
#include "replay/pcap_replay.h"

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
    const ProtocolType prototype = choose_protocol(s.protocol);

    // Nothing else handles a kor_ex: report its text alone and fail. The replay is released
    // on the way out, which stops and joins the poller thread.
    try {
        if (s.in_type != 0) {
            auto replay = std::make_shared<pcapreplay>(address, s.in_file_path, prototype,
                                                       s.loopback, s.in_preload, s.in_speed,
                                                       s.device);
            replay->start_replay(s.filter);
        } else {
            auto replay = std::make_shared<filereplay>(address, s.in_file_path, prototype,
                                                       s.loopback, s.in_preload, s.in_speed,
                                                       s.device);
            replay->start_replay();
        }
    } catch (const details::reported_failure&) {
        return 1;
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
