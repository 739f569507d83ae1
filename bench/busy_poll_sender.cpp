// replay_sender with every wait spinning, for bench/scripts/send_path.py: the binary's own
// command line and replay, with `--busy-poll 0|1` taken out of the arguments and passed to
// the replay. It stands in for `replay_sender --busy-poll` until the binary hands that option
// to the replay itself; keep it to what src/main.cpp does.
#include <strings.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include "base/debug_dump.h"
#include "cli/options.h"
#include "cli/signals.h"
#include "pace/bit_rate_pacer.h"
#include "replay/input_files.h"
#include "replay/message_source.h"
#include "replay/replay.h"

int main(int argc, char** argv) {
    using namespace kor;
    bool busy_poll = true;
    std::vector<const char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && i + 1 < argc && strcasecmp(argv[i], "--busy-poll") == 0) {
            busy_poll = std::atoi(argv[++i]) != 0;
            continue;
        }
        rest.push_back(argv[i]);
    }
    const parse_result parsed = parse_command_line(static_cast<int>(rest.size()), rest.data());
    if (parsed.outcome != parse_outcome::run) {
        std::cerr << "busy_poll_sender: the arguments do not make a run" << std::endl;
        return 2;
    }
    settings s = parsed.values;
    if (s.debug) {
        g_debug_mode = 1;
    }
    install_signal_handling();
    const std::string address = make_address(s);
    print_settings(s, address);
    std::cout << "busy_poll: " << int{busy_poll} << std::endl;
    const ProtocolType prototype = choose_protocol(s.protocol);
    try {
        replay_config config;
        config.address = address;
        config.protocol = prototype;
        config.device = s.device;
        config.loopback = s.loopback;
        config.busy_poll = busy_poll;
        details::input_list input = details::list_input(s.in_file_path, s.in_type == 0);
        std::unique_ptr<message_source> source;
        if (s.in_type != 0) {
            source = std::make_unique<capture_source>(std::move(input.files), s.filter,
                                                      s.in_preload, nullptr);
        } else {
            source = std::make_unique<chunk_source>(std::move(input.files), MAX_BUFFER_SIZE,
                                                    s.in_preload);
        }
        pacer_ptr pace;
        if (s.in_speed != 0) {
            pace = std::make_unique<bit_rate_pacer>(s.in_speed);
        }
        replay run(std::move(config), std::move(source), std::move(pace));
        run.run();
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << e.what() << std::endl;
        return 1;
    }
    return 0;
}
