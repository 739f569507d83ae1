#include "cli/run_setup.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/stop_token.h"
#include "base/terminal_lines.h"
#include "cli/list_destinations.h"
#include "cli/signals.h"
#include "cli/terminal_diagnostics.h"
#include "decode/frame_decoder.h"
#include "input/input_files.h"
#include "pace/due_wait.h"
#include "pace/make_pacer.h"
#include "pace/time_text.h"
#include "route/destination_map.h"
#include "source/capture_source.h"
#include "source/chunk_source.h"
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
    config.debug = s.debug;
    config.multicast_ttl = static_cast<int>(s.multicast_ttl);
    config.multicast_loop = s.multicast_loop;
    config.unicast_hops = s.ttl_given ? static_cast<int>(s.multicast_ttl) : -1;
    config.source = s.source;
    config.limit = s.limit;
    if (s.destination_capture) {
        config.destinations.emplace(s.map, s.drop_unmapped);
    }
    config.faults = s.faults;
    config.fault_seed = s.seed.value_or(0);
    return config;
}

std::optional<int64_t> parse_spin_margin_floor(std::string_view text) {
    constexpr int64_t MAX_US = due_wait::MAX_SPIN_MARGIN_NS / NS_PER_US;
    if (text.empty()) {
        return std::nullopt;
    }
    int64_t us = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        us = us * 10 + (c - '0');
        if (us > MAX_US) {
            return std::nullopt;
        }
    }
    return us * NS_PER_US;
}

std::unique_ptr<message_source> make_source(const settings& s, diagnostics& out) {
    details::input_list input = details::list_input(s.in_file_path, s.in_type == 0);
    if (s.in_type != 0) {
        capture_options options;
        options.preload = s.in_preload;
        options.reassemble = s.reassemble;
        options.hole_wait_ns = s.hole_wait_ns;
        options.window.from = s.from;
        options.window.to = s.to;
        return std::make_unique<capture_source>(out, std::move(input.files), s.filter, options);
    }
    return std::make_unique<chunk_source>(out, std::move(input.files), s.chunk_bytes, s.in_preload);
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
    return [p, speed = s.speed.has_value()](schedule_events& events,
                                            std::optional<int64_t> window_start_ns) mutable {
        // The window's start is the capture-time schedule's origin, so senders given the same
        // --from and --start-at keep their captured offsets (the source resolves a --from
        // relative to the input's first message).
        if (speed && window_start_ns) {
            p.capture_origin_ns = *window_start_ns;
        }
        return make_pacer(p, &events);
    };
}

int run_exit_status(uint64_t damaged_inputs, uint64_t messages, bool ended_by_itself) {
    if (damaged_inputs != 0) {
        return 1;
    }
    return ended_by_itself && messages == 0 ? 1 : 0;
}

int run_and_report(const settings& s, const std::string& address) {
    // Standard error as the run's lines: its stages' warnings from any thread, its status
    // line and its summary go through this one writer. It outlives every thread of the run.
    terminal_lines lines(STDERR_FILENO);
    terminal_diagnostics terminal(lines);
    // The run's stop, which the stop signals reach from here until it is released.
    stop_token stop;
    set_stop_target(&stop);
    struct untarget {
        ~untarget() { set_stop_target(nullptr); }
    } untarget_on_return;
    if (s.list_destinations) {
        capture_options options;
        options.window.from = s.from;
        options.window.to = s.to;
        options.reassemble = s.reassemble;
        options.hole_wait_ns = s.hole_wait_ns;
        details::input_list input = details::list_input(s.in_file_path, false);
        std::optional<destination_map> destinations;
        if (s.destination_capture) {
            destinations.emplace(s.map, s.drop_unmapped);
        }
        list_destinations(std::move(input.files), s.filter, options, destinations, terminal, stop,
                          std::cout);
        return 0;
    }
    replay_config config = make_replay_config(s, address);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process sets the environment
    if (const char* floor = std::getenv(SPIN_MARGIN_FLOOR_VARIABLE)) {
        const std::optional<int64_t> floor_ns = parse_spin_margin_floor(floor);
        if (!floor_ns) {
            terminal.warn(std::string("bad value for ") + SPIN_MARGIN_FLOOR_VARIABLE + ": \"" +
                          floor + "\"; accepted: whole microseconds from 0 to 250");
            return EXIT_PARAMETER_ERROR;
        }
        config.spin_margin_floor_ns = *floor_ns;
    }
    // The source's lines come again with every pass over the same files: each is said once.
    distinct_warnings source_lines(terminal);
    replay run(std::move(config), make_source(s, source_lines), terminal, stop, make_run_pacer(s));

    reporter_options options;
    // The parser bounds the seconds, so the product fits; an interval below a nanosecond is
    // still an interval (the reporter raises it to its shortest), never the 0 of no lines.
    options.stats_interval_ns =
        s.stats_seconds > 0 ? std::max<int64_t>(1, static_cast<int64_t>(s.stats_seconds * 1e9)) : 0;
    options.stats_file = s.stats_file;
    options.lines = &lines;
    options.paced = run.paced();
    options.passes_planned = s.loopback;
    options.duration_ns = s.duration_ns != NO_LIMIT ? s.duration_ns : 0;
    options.skip_reason_name = [](size_t reason) {
        return details::skip_reason_name(static_cast<details::skip_reason>(reason));
    };
    const fault_stage* faults = run.faults();
    if (const channel_table* channels = run.channels()) {
        options.destinations = [channels, faulted = faults != nullptr] {
            std::vector<destination_figures> out;
            const uint32_t n = channels->output_count();
            for (uint32_t i = 0; i < n; ++i) {
                const channel_table::output& o = channels->out(i);
                out.push_back({o.name, o.messages.get(), o.bytes.get(), o.send_errors.get(),
                               faulted, o.fault_dropped.get(), o.fault_duplicated.get(),
                               o.fault_reordered.get(), o.fault_delayed.get()});
            }
            return out;
        };
    }
    if (!s.faults.empty()) {
        // The stage's rules (UDP) or disconnect-at (TCP, counted by the engine): never both.
        std::vector<std::string> disconnects;
        for (const fault_rule& rule : s.faults) {
            if (rule.kind == fault_kind::disconnect_at) {
                disconnects.push_back(rule.text);
            }
        }
        const run_counters& counters = run.counters();
        options.faults = fault_report{
            s.seed.value_or(0),
            [faults, disconnects, &counters] {
                std::string text = faults != nullptr ? faults->summary_lines() : "";
                for (const std::string& rule : disconnects) {
                    text += "summary-fault: rule=" + rule +
                            " disconnects=" + std::to_string(counters.fault_disconnects.get()) +
                            "\n";
                }
                return text;
            },
            [faults, disconnects, &counters] {
                if (faults != nullptr) {
                    return faults->json();
                }
                std::string json;
                for (const std::string& rule : disconnects) {
                    json += (json.empty() ? "{\"" : ",\"") + rule + R"(":{"disconnects":)" +
                            std::to_string(counters.fault_disconnects.get()) + "}";
                }
                return json.empty() ? std::string("{}") : json + "}";
            }};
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
    // A stop signal is the only thing that requests the run's stop.
    const bool ended_by_itself = !stop.stop_requested();
    // The counters hold still once the poller thread is joined: the summary is final.
    run.stop();
    report.stop_and_report_final();
    if (faults != nullptr) {
        for (const std::string& rule : faults->unused_rules()) {
            terminal.warn("warning: --fault " + rule +
                          ": the run sent nothing to the destination it names");
        }
    }
    if (const channel_table* channels = run.channels()) {
        // A rule whose FROM no captured destination matched: most often a typo, and the
        // datagrams it was meant for went where they were captured to.
        for (const std::string& rule : channels->unused_rules()) {
            terminal.warn("warning: map rule " + rule +
                          ": it applied to no captured destination of the run");
        }
    }
    const uint64_t messages = run.counters().messages.get();
    if (ended_by_itself && messages == 0) {
        const run_counters& c = run.counters();
        const uint64_t given = c.queued.get();
        const uint64_t failed = c.send_errors.get();
        // Messages the run itself chose not to send: the input did give them.
        std::string dropped;
        for (const auto& [name, n] :
             {std::pair{"fault_dropped", c.fault_dropped.get()},
              std::pair{"unmapped_dropped", c.unmapped_dropped.get()},
              std::pair{"destination_limit_dropped", c.destination_limit_dropped.get()}}) {
            if (n != 0) {
                dropped +=
                    (dropped.empty() ? "" : " ") + std::string(name) + "=" + std::to_string(n);
            }
        }
        if (given != 0 && failed != 0) {
            terminal.warn("No message was sent: the input gave " + std::to_string(given) +
                          " and every send failed (send_errors=" + std::to_string(failed) + ")");
        } else if (!dropped.empty()) {
            terminal.warn("No message was sent: every message of the input was dropped (" +
                          dropped + ")");
        } else {
            terminal.warn("No message was sent: the input gave none to send");
        }
    }
    return run_exit_status(run.counters().damaged_inputs.get(), messages, ended_by_itself);
}

}  // namespace kor
