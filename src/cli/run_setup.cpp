#include "cli/run_setup.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>
#include "base/terminal_lines.h"

#include "decode/frame_decoder.h"
#include "pace/clock.h"
#include "pace/make_pacer.h"
#include "pace/time_text.h"
#include "replay/input_files.h"
#include "route/destination_map.h"
#include "stats/reporter.h"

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
    config.limit = s.limit;
    if (s.destination_capture) {
        config.destinations.emplace(s.map, s.drop_unmapped);
    }
    return config;
}

std::unique_ptr<message_source> make_source(const settings& s) {
    details::input_list input = details::list_input(s.in_file_path, s.in_type == 0);
    if (s.in_type != 0) {
        capture_options options;
        options.preload = s.in_preload;
        options.reassemble = s.reassemble;
        options.window.from = s.from;
        options.window.to = s.to;
        return std::make_unique<capture_source>(std::move(input.files), s.filter,
                                                std::move(options));
    }
    return std::make_unique<chunk_source>(std::move(input.files), s.chunk_bytes, s.in_preload);
}

pacer_factory make_run_pacer(const settings& s) {
    pace_settings p;
    if (s.in_speed != 0) {
        p.mode = pace_mode::bit_rate;
        p.bps = s.in_speed;
    } else if (s.pps) {
        p.mode = pace_mode::packet_rate;
        p.pps = *s.pps;
    } else if (s.speed) {
        p.mode = pace_mode::capture_time;
        p.speed = *s.speed;
    }
    p.loop_delay_ns = s.loop_delay_ns;
    p.max_lateness_ns = s.max_lateness_ns;
    p.duration_ns = s.duration_ns;
    if (s.start_at_real_ns) {
        // The wall clock is read once; the schedule runs on the monotonic clock from here.
        p.start_ns = mono_from_real(*s.start_at_real_ns, real_ns(), mono_ns());
    }
    return [p](run_counters& counters) { return make_pacer(p, &counters); };
}

void run_and_report(const settings& s, const std::string& address) {
    if (s.list_destinations) {
        capture_options options;
        options.window.from = s.from;
        options.window.to = s.to;
        details::input_list input = details::list_input(s.in_file_path, false);
        capture_source(std::move(input.files), s.filter, std::move(options))
            .list_destinations(std::cout);
        return;
    }
    replay_config config = make_replay_config(s, address);
    replay run(std::move(config), make_source(s), make_run_pacer(s));

    reporter_options options;
    // The parser bounds the seconds, so the product fits; an interval below a nanosecond is
    // still an interval (the reporter raises it to its shortest), never the 0 of no lines.
    options.stats_interval_ns =
        s.stats_seconds > 0 ? std::max<int64_t>(1, static_cast<int64_t>(s.stats_seconds * 1e9)) : 0;
    options.stats_file = s.stats_file;
    options.lines = &standard_error();
    options.paced = run.paced();
    options.passes_planned = s.loopback;
    options.skip_reason_name = [](size_t reason) {
        return details::skip_reason_name(static_cast<details::skip_reason>(reason));
    };
    if (const channel_table* channels = run.channels()) {
        options.destinations = [channels] {
            std::vector<destination_figures> out;
            const uint32_t n = channels->output_count();
            for (uint32_t i = 0; i < n; ++i) {
                const channel_table::output& o = channels->out(i);
                out.push_back({o.name, o.messages.get(), o.bytes.get(), o.send_errors.get()});
            }
            return out;
        };
    }
    reporter report(run.counters(), options);
    report.start();
    try {
        run.run();
    } catch (...) {
        run.stop();
        report.stop_and_report_final();
        throw;
    }
    // The counters hold still once the poller thread is joined: the summary is final.
    run.stop();
    report.stop_and_report_final();
}

}  // namespace kor
