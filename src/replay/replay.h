// One replay: a message source, an engine for the chosen transport, a pacer and the run's
// counters, built from plain values. Constructed, run and destroyed on the main thread; the
// engine's callbacks run on the poller thread it owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/debug_dump.h"
#include "base/diagnostics.h"
#include "base/stop_token.h"
#include "base/types.h"
#include "fault/fault_rule.h"
#include "fault/fault_stage.h"
#include "net/engine_base.h"
#include "pace/due_wait.h"
#include "pace/pacer.h"
#include "poll/epoll.h"
#include "replay/counted_schedule_events.h"
#include "route/channel_table.h"
#include "route/router.h"
#include "source/message_source.h"
#include "stats/run_counters.h"

namespace kor {

struct replay_config {
    addrname_t address;  // "IP:port"
    ProtocolType protocol = TCP;
    devname_t device;             // UDP: the device to send through; empty for none
    uint32_t loopback = 1;        // passes; 0 for endless
    bool busy_poll = false;       // every wait spins
    bool fanout = false;          // TCP: every client gets the stream
    bool exit_when_done = false;  // end after the last pass once everything is out
    bool debug = false;           // dump every message sent on standard output
    int multicast_ttl = 1;
    bool multicast_loop = false;
    int unicast_hops = -1;  // UDP over IPv6: the unicast hop limit; -1 for the system's
    std::string source;     // UDP: the local address (and port) to send from; empty for any
    uint64_t limit = 0;     // messages to queue in all; 0 for no limit
    // The floor of the pacing wait's spin margin, 0 to due_wait::MAX_SPIN_MARGIN_NS.
    int64_t spin_margin_floor_ns = due_wait::SPIN_MARGIN_NS;
    // UDP from captures: each message to its captured destination through this map.
    std::optional<destination_map> destinations;
    // UDP: the fault rules (--fault), applied between routing and pacing, and the seed of
    // their draws; no rules, no fault stage.
    std::vector<fault_rule> faults;
    uint64_t fault_seed = 0;
};

// Whether a run of `loopback` passes (0: endless) is over once `passes_made` are done. The
// passes are counted up in 64 bits, so an endless run never comes to an end of its count.
constexpr bool last_pass_made(uint32_t loopback, uint64_t passes_made) {
    return loopback != 0 && passes_made >= loopback;
}

// Makes the run's pacer once the input is prepared, given what its schedule reports to (the
// run's counters, which outlive the pacer) and where the input's window starts (ns since the
// epoch) when it has one; null for top speed.
using pacer_factory =
    std::function<pacer_ptr(schedule_events&, std::optional<int64_t> window_start_ns)>;

class replay {
public:
    // Prepares the source (checks and preloads the input), then starts the poller thread and
    // sets up the engine (listening for TCP, ready to send for UDP). Throws kor_ex for an
    // input that cannot be replayed and for an address, port or device that cannot be used,
    // naming it; nothing is left running then. The run's lines go to `out`; `stop` ends it
    // (every wait of the source, the engine and the run observes it). Both must outlive it.
    replay(replay_config config, std::unique_ptr<message_source> source, diagnostics& out,
           const stop_token& stop, const pacer_factory& make_pace = {});
    // Stops and joins the poller thread before anything it may touch is released.
    ~replay();
    replay(const replay&) = delete;
    replay& operator=(const replay&) = delete;

    // Runs the passes on the calling thread once the engine can take data. Returns when the
    // run is stopped, or with exit_when_done after the last pass once everything is out.
    // Throws kor_ex when a whole pass could replay no file.
    void run();

    // Stops and joins the poller thread: the counters hold still afterwards. Idempotent; the
    // destructor calls it.
    void stop();
    bool paced() const { return pacer_->paced(); }

    run_counters& counters() { return counters_; }
    // The outputs of a multi-channel run; null otherwise.
    const channel_table* channels() const { return channels_.get(); }
    // The fault stage of a run with fault rules; null otherwise.
    const fault_stage* faults() const { return faults_.get(); }
    engine_base& engine() { return *engine_; }
    message_source& source() { return *source_; }

private:
    // Sleeps until the stop is requested.
    void wait_for_stop() const;
    // Gives the engine just made the run's counters, pacer, stop, lines and dump.
    void attach_engine();

    replay_config config_;
    diagnostics& out_;
    const stop_token& stop_;
    // Declared before the poller: they outlive its thread.
    run_counters counters_;
    counted_schedule_events schedule_events_{counters_};
    std::unique_ptr<channel_table> channels_;
    std::unique_ptr<router> router_;
    std::unique_ptr<fault_stage> faults_;
    pacer_ptr pacer_;
    std::unique_ptr<debug_dump> dump_;  // with debug only
    std::unique_ptr<message_source> source_;
    std::shared_ptr<epoll_t> poller_;
    std::shared_ptr<engine_base> engine_;
};

}  // namespace kor
