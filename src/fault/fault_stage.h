// The fault stage (--fault): between routing and pacing, it decides for every message and
// each of its destinations whether it goes, how often and when, and hands on the message
// itself when no rule touches it, or a planned_message naming each datagram when one does.
// The bytes are never changed. Main thread only; its counters are read by any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fault/fault_rule.h"
#include "queue/channel_set.h"
#include "queue/data_buffer.h"
#include "queue/planned_message.h"
#include "route/destination_map.h"

namespace kor {

struct run_counters;

class fault_stage {
public:
    // Takes one message; false when the run was stopped.
    using next_fn = std::function<bool(data_t)>;

    // `channels`: the run's outputs, each message to those of its channel; null: every
    // message to `fixed`, the one target. `marks`: planned messages say what was done, for
    // the debug dump. `channels` and `counters` must outlive the stage.
    fault_stage(std::vector<fault_rule> rules, uint64_t seed, channel_set* channels, endpoint fixed,
                run_counters& counters, bool marks);
    ~fault_stage();
    fault_stage(const fault_stage&) = delete;
    fault_stage& operator=(const fault_stage&) = delete;

    // Hands `msg` on through `next`, as it is or as the rules make it; false when `next` did.
    bool pass(data_t msg, const next_fn& next);
    // After each pass: what is still held back goes out, and the numbering of every
    // destination's messages starts again. False when `next` returned false.
    bool end_pass(const next_fn& next);

    // The delay of the one target's datagrams (delay rules that apply to it), for a run
    // without channels; 0 for none.
    int64_t fixed_delay_ns() const;
    // The rules that name a destination the run never sent to, as given.
    std::vector<std::string> unused_rules() const;
    // Any thread. "summary-fault: rule=R dropped=N ..." for each rule, each with its line end.
    std::string summary_lines() const;
    // Any thread. {"R":{"kind":"drop","hits":N},...}, keyed by the rules as given.
    std::string json() const;

private:
    struct held_copy {
        data_t msg;
        uint64_t index = 0;  // its number at the destination
        uint32_t left = 0;   // messages of the destination still to go out before it
        uint32_t copies = 1;
        bool first = false;
    };
    struct destination_state;
    struct rule_state;
    destination_state& state_for(uint32_t output);
    destination_state make_state(const endpoint& e, channel_set::output* out);
    // Adds the held copies of `d` to `plan` (all of them, or those due now), as `output`.
    static void add_held(planned_message& plan, std::vector<held_copy>& held, uint32_t output,
                         bool all, const std::string* name);

    std::vector<fault_rule> rules_;
    std::unique_ptr<rule_state[]> rule_states_;
    uint64_t seed_;
    channel_set* channels_;
    endpoint fixed_;
    run_counters& counters_;
    bool marks_;
    uint64_t pass_ = 1;
    int64_t last_capture_ns_ = 0;            // of the latest message passed
    std::vector<destination_state> states_;  // by output; one for the fixed target
};

}  // namespace kor
