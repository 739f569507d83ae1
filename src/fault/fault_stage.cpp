#include "fault/fault_stage.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/counter.h"
#include "fault/fault_decision.h"
#include "stats/run_counters.h"

namespace kor {

namespace {

// What one kind of rule counts.
const char* figure_of(fault_kind kind) {
    switch (kind) {
        case fault_kind::drop:
        case fault_kind::drop_burst:
        case fault_kind::drop_at:
            return "dropped";
        case fault_kind::dup:
            return "duplicated";
        case fault_kind::reorder:
            return "reordered";
        case fault_kind::delay:
            return "delayed";
        case fault_kind::disconnect_at:
            return "disconnects";
    }
    return "hits";
}

}  // namespace

struct fault_stage::rule_state {
    counter hits;      // messages it acted on (dropped, duplicated, reordered, delayed)
    bool met = false;  // it applies to a destination the run sent to
};

struct fault_stage::destination_state {
    // A drop rule and, for a burst, where it stands.
    struct drop_state {
        uint32_t rule = 0;
        uint32_t left = 0;  // messages of the burst still to drop
        bool rest = false;  // a burst just ended: the next message goes
    };
    bool known = false;
    bool any_rule = false;
    endpoint where;
    std::string name;
    channel_set::output* out = nullptr;  // null for the fixed target
    // The rules that apply, in the order they are applied: drop-at, drop-burst and drop
    // (a message any of them hits is dropped, counted by the first), then dup, reorder.
    std::vector<drop_state> drops;
    std::vector<uint32_t> dups;
    std::vector<uint32_t> reorders;
    std::vector<uint32_t> delays;
    int64_t delay_ns = 0;
    uint64_t index = 0;  // messages numbered in this pass
    std::vector<held_copy> held;
};

fault_stage::fault_stage(std::vector<fault_rule> rules, uint64_t seed, channel_set* channels,
                         endpoint fixed, run_counters& counters, bool marks)
    : rules_(std::move(rules)),
      rule_states_(std::make_unique<rule_state[]>(rules_.size())),
      seed_(seed),
      channels_(channels),
      fixed_(fixed),
      counters_(counters),
      marks_(marks) {
    if (channels_ == nullptr) {
        states_.push_back(make_state(fixed_, nullptr));
    }
}

fault_stage::~fault_stage() = default;

fault_stage::destination_state fault_stage::make_state(const endpoint& e,
                                                       channel_set::output* out) {
    destination_state d;
    d.known = true;
    d.where = e;
    d.name = details::to_string(e);
    d.out = out;
    // Drops in their documented order: by number, by burst, by chance.
    for (const fault_kind kind : {fault_kind::drop_at, fault_kind::drop_burst, fault_kind::drop}) {
        for (uint32_t i = 0; i < rules_.size(); ++i) {
            if (rules_[i].kind == kind && applies_to(rules_[i], e)) {
                d.drops.push_back({i, 0, false});
            }
        }
    }
    for (uint32_t i = 0; i < rules_.size(); ++i) {
        if (!applies_to(rules_[i], e)) {
            continue;
        }
        rule_states_[i].met = true;
        d.any_rule = true;
        switch (rules_[i].kind) {
            case fault_kind::dup:
                d.dups.push_back(i);
                break;
            case fault_kind::reorder:
                d.reorders.push_back(i);
                break;
            case fault_kind::delay:
                // Delays on one destination add up.
                d.delays.push_back(i);
                d.delay_ns += rules_[i].delay_ns;
                break;
            default:
                break;
        }
    }
    if (out != nullptr) {
        out->delay_ns = d.delay_ns;
    }
    return d;
}

fault_stage::destination_state& fault_stage::state_for(uint32_t output) {
    if (channels_ == nullptr) {
        return states_[0];
    }
    if (output >= states_.size()) {
        states_.resize(output + 1);
    }
    destination_state& d = states_[output];
    if (!d.known) {
        channel_set::output& o = channels_->out(output);
        d = make_state(endpoint_of(o.address), &o);
    }
    return d;
}

int64_t fault_stage::fixed_delay_ns() const {
    return channels_ == nullptr ? states_[0].delay_ns : 0;
}

void fault_stage::add_held(planned_message& plan, std::vector<held_copy>& held, uint32_t output,
                           bool all, const std::string* name) {
    // Every due copy goes, oldest first, so each lands exactly its depth late (unless more
    // fall due at once than a plan holds: the rest go with the next message); at the end of
    // a pass every one goes.
    for (auto it = held.begin(); it != held.end();) {
        if (!all && it->left != 0) {
            ++it;
            continue;
        }
        if (plan.copies.size() + it->copies > MAX_PLANNED_COPIES) {
            return;
        }
        for (uint32_t k = 0; k < it->copies; ++k) {
            plan.copies.push_back({it->msg, output, it->first && k == 0});
        }
        if (name != nullptr) {
            plan.marks.push_back("held-back message " + std::to_string(it->index) + " to " + *name +
                                 " sent");
        }
        it = held.erase(it);
    }
}

bool fault_stage::pass(data_t msg, const next_fn& next) {
    struct choice {
        uint32_t output = PLANNED_FIXED_OUTPUT;
        destination_state* d = nullptr;
        uint32_t copies = 1;  // 0: dropped
        uint32_t depth = 0;   // held back by this many messages; 0: goes now
        bool release = false;
    };
    std::array<choice, channel_set::MAX_COPIES> choices;
    uint32_t n = 1;
    if (channels_ != nullptr) {
        const channel_set::channel& c = channels_->get(msg->channel);
        n = c.count;
        uint32_t highest = 0;
        for (uint32_t i = 0; i < n; ++i) {
            choices[i].output = c.outputs[i];
            highest = std::max(highest, c.outputs[i]);
        }
        // Grown before any state is used, so the choices' pointers stay good.
        if (n > 0 && highest >= states_.size()) {
            states_.resize(highest + 1);
        }
    }
    last_capture_ns_ = msg->capture_ns;
    bool changed = false;
    std::vector<std::string> marks;
    for (uint32_t i = 0; i < n; ++i) {
        choice& ch = choices[i];
        destination_state& d = state_for(ch.output);
        ch.d = &d;
        const uint64_t index = ++d.index;
        if (!d.any_rule) {
            continue;
        }
        const uint64_t key = destination_key(d.where);
        const fault_rule* dropped_by = nullptr;
        uint32_t dropped_rule = 0;
        // Every drop rule sees every message, so what one does never depends on another.
        for (destination_state::drop_state& s : d.drops) {
            const fault_rule& r = rules_[s.rule];
            bool hit = false;
            if (r.kind == fault_kind::drop_at) {
                hit = listed(r, index);
            } else if (r.kind == fault_kind::drop) {
                hit = hits(r, fault_draw(seed_, key, pass_, index, s.rule));
            } else if (s.left > 0) {
                hit = true;
                s.rest = --s.left == 0;
            } else if (s.rest) {
                // A burst starts only at a message this rule let through: each is N long.
                s.rest = false;
            } else if (hits(r, fault_draw(seed_, key, pass_, index, s.rule))) {
                hit = true;
                s.left = r.burst - 1;
                s.rest = s.left == 0;
            }
            if (hit && dropped_by == nullptr) {
                dropped_by = &r;
                dropped_rule = s.rule;
            }
        }
        if (dropped_by != nullptr) {
            ch.copies = 0;
            changed = true;
            rule_states_[dropped_rule].hits.add();
            counters_.fault_dropped.add();
            if (d.out != nullptr) {
                d.out->fault_dropped.add();
            }
            if (marks_) {
                marks.push_back("dropped message " + std::to_string(index) + " to " + d.name +
                                " (" + dropped_by->text + ")");
            }
            continue;
        }
        for (const uint32_t r : d.dups) {
            if (hits(rules_[r], fault_draw(seed_, key, pass_, index, r))) {
                ch.copies = 2;
                changed = true;
                rule_states_[r].hits.add();
                counters_.fault_duplicated.add();
                if (d.out != nullptr) {
                    d.out->fault_duplicated.add();
                }
                if (marks_) {
                    marks.push_back("duplicated message " + std::to_string(index) + " to " +
                                    d.name + " (" + rules_[r].text + ")");
                }
                break;
            }
        }
        for (const uint32_t r : d.reorders) {
            if (hits(rules_[r], fault_draw(seed_, key, pass_, index, r))) {
                ch.depth = rules_[r].depth;
                changed = true;
                rule_states_[r].hits.add();
                counters_.fault_reordered.add();
                if (d.out != nullptr) {
                    d.out->fault_reordered.add();
                }
                if (marks_) {
                    marks.push_back("held back message " + std::to_string(index) + " to " + d.name +
                                    " by " + std::to_string(ch.depth) + " (" + rules_[r].text +
                                    ")");
                }
                break;
            }
        }
        if (d.delay_ns != 0) {
            for (const uint32_t r : d.delays) {
                rule_states_[r].hits.add();
            }
            counters_.fault_delayed.add();
            if (d.out != nullptr) {
                d.out->fault_delayed.add();
            }
        }
        if (ch.depth == 0) {
            // This one goes out now: every copy held back for the destination is one
            // message nearer.
            for (held_copy& h : d.held) {
                if (h.left > 0 && --h.left == 0) {
                    ch.release = true;
                }
            }
            // One left over from a message that released another already.
            for (const held_copy& h : d.held) {
                ch.release = ch.release || h.left == 0;
            }
            changed = changed || ch.release;
        }
    }
    if (!changed) {
        return next(std::move(msg));
    }
    auto plan = std::make_shared<planned_message>(msg.get());
    plan->marks = std::move(marks);
    bool counted = false;
    for (uint32_t i = 0; i < n; ++i) {
        const choice& ch = choices[i];
        if (ch.depth == 0) {
            for (uint32_t k = 0; k < ch.copies; ++k) {
                plan->copies.push_back({msg, ch.output, !counted});
                counted = true;
            }
            if (ch.release) {
                add_held(*plan, ch.d->held, ch.output, false, marks_ ? &ch.d->name : nullptr);
            }
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        const choice& ch = choices[i];
        if (ch.depth != 0) {
            ch.d->held.push_back({msg, ch.d->index, ch.depth, ch.copies, !counted});
            counted = true;
        }
    }
    plan->original = std::move(msg);
    return next(std::move(plan));
}

bool fault_stage::end_pass(const next_fn& next) {
    // What is held back goes after the pass's last message, in carriers of its own.
    for (uint32_t output = 0; output < states_.size(); ++output) {
        destination_state& d = states_[output];
        const uint32_t as = channels_ == nullptr ? PLANNED_FIXED_OUTPUT : output;
        while (!d.held.empty()) {
            auto carrier = std::make_shared<planned_message>(nullptr);
            // The pass's last capture time: due with its last message, never before it.
            carrier->capture_ns = last_capture_ns_;
            add_held(*carrier, d.held, as, true, marks_ ? &d.name : nullptr);
            if (!next(std::move(carrier))) {
                return false;
            }
        }
        d.index = 0;
        for (destination_state::drop_state& s : d.drops) {
            s.left = 0;
            s.rest = false;
        }
    }
    ++pass_;
    return true;
}

std::vector<std::string> fault_stage::unused_rules() const {
    std::vector<std::string> unused;
    for (uint32_t i = 0; i < rules_.size(); ++i) {
        if (rules_[i].destination && !rule_states_[i].met) {
            unused.push_back(rules_[i].text);
        }
    }
    return unused;
}

std::string fault_stage::summary_lines() const {
    std::string lines;
    for (uint32_t i = 0; i < rules_.size(); ++i) {
        lines += "summary-fault: rule=" + rules_[i].text + " " + figure_of(rules_[i].kind) + "=" +
                 std::to_string(rule_states_[i].hits.get()) + "\n";
    }
    return lines;
}

std::string fault_stage::json() const {
    // The rules' texts hold no quote or backslash: the parser takes none.
    std::string out = "{";
    for (uint32_t i = 0; i < rules_.size(); ++i) {
        if (i > 0) {
            out += ",";
        }
        out += "\"" + rules_[i].text + "\":{\"" + figure_of(rules_[i].kind) +
               "\":" + std::to_string(rule_states_[i].hits.get()) + "}";
    }
    return out + "}";
}

}  // namespace kor
