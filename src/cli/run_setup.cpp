#include "cli/run_setup.h"

#include <utility>

#include "pace/bit_rate_pacer.h"
#include "replay/input_files.h"

namespace kor {

replay_config make_replay_config(const settings& s, const std::string& address) {
    replay_config config;
    config.address = address;
    std::string protocol = s.protocol;
    config.protocol = choose_protocol(protocol);
    config.device = s.device;
    config.loopback = s.loopback;
    config.busy_poll = s.busy_poll;
    config.fanout = s.fanout;
    config.exit_when_done = s.exit_when_done;
    config.multicast_ttl = static_cast<int>(s.multicast_ttl);
    config.multicast_loop = s.multicast_loop;
    return config;
}

std::unique_ptr<message_source> make_source(const settings& s) {
    details::input_list input = details::list_input(s.in_file_path, s.in_type == 0);
    if (s.in_type != 0) {
        return std::make_unique<capture_source>(std::move(input.files), s.filter, s.in_preload,
                                                nullptr);
    }
    return std::make_unique<chunk_source>(std::move(input.files), s.chunk_bytes, s.in_preload);
}

pacer_ptr make_run_pacer(const settings& s) {
    if (s.in_speed != 0) {
        return std::make_unique<bit_rate_pacer>(s.in_speed);
    }
    return nullptr;
}

}  // namespace kor
