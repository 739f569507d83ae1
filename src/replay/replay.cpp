#include "replay/replay.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "net/ip_addr.h"
#include "net/tcp_engine.h"
#include "net/udp_engine.h"

namespace kor {

namespace {

std::string setup_failure(const char* what, const addrname_t& address, const devname_t& device,
                          int error_number) {
    std::string text = what + address;
    if (!device.empty()) {
        text += " through device " + device;
    }
    return text + ": " + error_text(error_number);
}

// The one target of a run without channels, as fault rules name destinations; family none
// for a text that is no address.
endpoint fixed_target(const std::string& address) {
    ip_addr_t a{};
    if (!details::parse_host_port(address, a)) {
        return {};
    }
    details::socket_address s{};
    memcpy(&s, a.as_sockaddr(), a.sockaddr_len());
    return endpoint_of(s);
}

}  // namespace

replay::replay(replay_config config, std::unique_ptr<message_source> source, diagnostics& out,
               const stop_token& stop, const pacer_factory& make_pace)
    : config_(std::move(config)), out_(out), stop_(stop), source_(std::move(source)) {
    if (config_.destinations) {
        channels_ = std::make_unique<channel_table>(std::move(*config_.destinations));
        router_ = std::make_unique<router>(*channels_, counters_, out_);
        if (ip_addr_t local{};
            !config_.source.empty() && details::parse_host_port(config_.source, local)) {
            router_->set_source(config_.source, local.family());
        }
        const bool routed = source_->attach_router(
            [r = router_.get()](dataBuffer& msg, const details::ip_endpoint& captured) {
                return r->route(msg, captured);
            });
        if (config_.protocol != UDP || !routed) {
            kor_throw_ex("Captured destinations need capture files and UDP output.");
        }
    }
    // disconnect-at is the TCP engine's to apply; every other rule is the fault stage's.
    std::vector<fault_rule> stage_rules;
    uint64_t disconnect_at = 0;
    for (const fault_rule& rule : config_.faults) {
        if (rule.kind != fault_kind::disconnect_at) {
            stage_rules.push_back(rule);
        } else if (disconnect_at == 0 || rule.bytes < disconnect_at) {
            disconnect_at = rule.bytes;
        }
    }
    if ((!stage_rules.empty() && config_.protocol != UDP) ||
        (disconnect_at != 0 && config_.protocol != TCP)) {
        kor_throw_ex("Fault rules other than disconnect-at need UDP output, disconnect-at TCP.");
    }
    if (!stage_rules.empty()) {
        faults_ = std::make_unique<fault_stage>(std::move(stage_rules), config_.fault_seed,
                                                channels_.get(), fixed_target(config_.address),
                                                counters_, config_.debug);
    }
    // Before anything listens: a client must never connect to a run whose input fails.
    source_->attach_counters(counters_);
    source_->attach_stop(stop_);
    // TCP sends references to a file's bytes straight from the page cache; UDP and the debug
    // dump need the bytes in hand.
    if (config_.protocol == TCP && !config_.debug) {
        source_->allow_file_messages();
    }
    source_->prepare();
    // After the input is prepared: a window relative to its first message is resolved then.
    if (make_pace) {
        pacer_ = make_pace(schedule_events_, source_->window_start_ns());
    }
    if (!pacer_) {
        pacer_ = std::make_unique<top_speed_pacer>();
    }

    if (config_.debug) {
        dump_ = std::make_unique<debug_dump>(&out_);
    }

    poller_ = std::make_shared<epoll_t>(&out_);
    const int started = poller_->start_poller("poller_thread");
    verify_errno(started == 0);

    std::string address = config_.address;
    int32_t rc = 0;
    if (config_.protocol == TCP) {
        auto tcp = std::make_shared<tcp_engine>(std::weak_ptr<epoll_t>(poller_), config_.fanout);
        tcp->set_disconnect_at(disconnect_at);
        engine_ = tcp;
        attach_engine();
        rc = engine_->set_local_address(address);
        if (rc != 0) {
            const int error_number = errno;
            poller_->stop_poller();
            kor_throw_ex(setup_failure("Cannot listen on ", config_.address, {}, error_number));
        }
    } else if (config_.protocol == UDP) {
        auto udp = std::make_shared<udp_engine>(std::weak_ptr<epoll_t>(poller_), config_.device);
        udp->set_multicast_options(config_.multicast_ttl, config_.multicast_loop);
        udp->set_unicast_hops(config_.unicast_hops);
        if (ip_addr_t local{}; !config_.source.empty()) {
            if (!details::parse_host_port(config_.source, local)) {
                poller_->stop_poller();
                kor_throw_ex("Cannot send from " + config_.source + ": not a local address");
            }
            udp->set_source(local);
        }
        udp->set_channels(channels_.get());
        if (faults_) {
            const bool any_delay =
                std::any_of(config_.faults.begin(), config_.faults.end(),
                            [](const fault_rule& r) { return r.kind == fault_kind::delay; });
            udp->set_delays(faults_->fixed_delay_ns(), channels_ && any_delay);
        }
        engine_ = udp;
        attach_engine();
        rc = engine_->set_local_address(address);
        if (rc != 0) {
            const int error_number = errno;
            poller_->stop_poller();
            // With captured destinations --ip and --port are not where anything goes.
            kor_throw_ex(
                setup_failure("Cannot send to ",
                              (channels_ ? "the captured destinations" : config_.address) +
                                  (config_.source.empty() ? "" : " from " + config_.source),
                              config_.device, error_number));
        }
    } else {
        poller_->stop_poller();
        kor_throw_ex("Unknown protocol.");
    }
}

void replay::attach_engine() {
    engine_->attach_run(counters_, *pacer_, config_.busy_poll, config_.spin_margin_floor_ns);
    engine_->attach_stop(stop_);
    engine_->attach_diagnostics(out_);
    if (dump_) {
        engine_->attach_dump(*dump_);
    }
}

replay::~replay() {
    // Joined here: no callback of the engine runs after this line, so it can go.
    stop();
    engine_.reset();
    poller_.reset();
}

void replay::stop() {
    poller_->stop_poller();
    if (engine_) {
        engine_->after_stop();
    }
}

void replay::wait_for_stop() const {
    // Sleeps even with busy polling: after the last pass nothing is coming that a spin could
    // meet sooner.
    while (!stop_.stop_requested()) {
        pollfd fd{stop_.event_fd(), POLLIN, 0};
        [[maybe_unused]] const int n = poll(&fd, 1, STOP_RECHECK_MS);
    }
}

void replay::run() {
    // The run flag is not set here: a stop requested while the replay was being built
    // (during a long preload, say) must still end the run.
    if (!engine_->wait_ready()) {
        return;
    }
    // The input ends early when the limit is reached or the pacer's schedule is over (a
    // duration): the run then ends as after its last pass.
    bool input_over = false;
    // Messages offered to the engine, in its order: the key of each one's position. Not
    // `queued`, which leaves out what the fault stage still held at the end of a pass.
    uint64_t offered = 0;
    const auto note_position = [this, &offered] {
        const uint64_t total = counters_.pass_bytes_total.get();
        uint64_t at = counters_.pass_bytes_done.get();
        if (total != 0 && at > total) {
            at = total;
        }
        counters_.positions.note(offered + 1,
                                 {counters_.pass.get(), at, counters_.pass_files_done.get()});
    };
    const auto input_ends = [this, &input_over] {
        if (engine_->schedule_over() ||
            (config_.limit != 0 && counters_.queued.get() >= config_.limit)) {
            input_over = true;
        }
        return input_over;
    };
    const emit_fn emit = [this, &input_ends, &offered, &note_position](data_t msg) {
        if (input_ends()) {
            return false;
        }
        // Where the message ends in the pass's input, for the sender to report once it is
        // out: the source has counted what it read before it emits (a file that grew while
        // it is read is held at the size the pass started with).
        note_position();
        if (!engine_->offer(std::move(msg))) {
            return false;
        }
        ++offered;
        counters_.queued.add();
        return true;
    };
    // The fault stage, when there is one, stands between the source and the engine; what
    // it still holds back at the end of a pass goes out after it, outside the limit. It
    // hands on one message for each it takes, so the limit is asked before it: a message
    // past the limit is neither counted as faulted nor held back.
    const emit_fn faulted = [this, &emit, &input_ends](data_t msg) {
        return !input_ends() && faults_->pass(std::move(msg), emit);
    };
    const emit_fn held_out = [this, &offered, &note_position](data_t msg) {
        note_position();
        if (!engine_->offer(std::move(msg))) {
            return false;
        }
        ++offered;
        return true;
    };
    const emit_fn& first_stage = faults_ ? faulted : emit;
    for (;;) {
        counters_.pass.set(counters_.passes.get() + 1);
        counters_.pass_bytes_total.set(source_->pass_bytes());
        counters_.pass_bytes_done.set(0);
        counters_.pass_files_done.set(0);
        const uint64_t queued_before = counters_.queued.get();
        const pass_result result = source_->run_pass(first_stage);
        // A pass the limit or the schedule ended still sends what it held back.
        if (faults_ && (!result.stopped || input_over) && !faults_->end_pass(held_out)) {
            return;
        }
        if (input_over) {
            break;
        }
        if (result.stopped) {
            return;
        }
        counters_.passes.add();
        if (result.files_replayed == 0) {
            kor_throw_ex("No file of the input could be replayed in pass " +
                         std::to_string(counters_.passes.get()));
        }
        if (last_pass_made(config_.loopback, counters_.passes.get())) {
            break;
        }
        if (counters_.queued.get() == queued_before) {
            // Another pass over the same input would give nothing either, and passes that
            // give nothing follow each other as fast as the input can be read.
            out_.warn("Pass " + std::to_string(counters_.passes.get()) +
                      " gave no message to send; no further pass is made");
            break;
        }
    }
    engine_->end_input();
    if (config_.exit_when_done) {
        engine_->drain_and_finish();
        return;
    }
    // Said once everything is out, not when the reader is done: that is when nothing more
    // happens until the stop.
    if (engine_->wait_all_sent()) {
        out_.warn("all sent; waiting for SIGINT or SIGTERM (--exit-when-done 1 ends here)");
    }
    wait_for_stop();
}

}  // namespace kor
