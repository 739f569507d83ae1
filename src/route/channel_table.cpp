/*
 * Turns captured destinations into channel numbers, deciding on first sight and answering from a
 * hash map afterwards. channel_for finds the rule and its targets, and add_channel checks that all
 * of them fit. output_for then reuses or creates each output, so channels with a common target
 * share one.
 */
#include "route/channel_table.h"

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kor {

// rule_used_ is sized from the member map_, already initialised because it is declared earlier;
// the parameter has been moved from by then.
channel_table::channel_table(destination_map map, uint32_t max_destinations)
    : channel_set(max_destinations),
      map_(std::move(map)),
      max_(max_destinations),
      rule_used_(map_.rules().size(), false) {}

std::vector<std::string> channel_table::unused_rules() const {
    std::vector<std::string> unused;
    for (size_t i = 0; i < rule_used_.size(); ++i) {
        if (!rule_used_[i]) {
            unused.push_back(map_.rules()[i].text);
        }
    }
    return unused;
}

uint32_t channel_table::output_for(const endpoint& e) {
    const auto found = output_of_.find(e);
    if (found != output_of_.end()) {
        return found->second;
    }
    const uint32_t index = outputs_made();
    output& o = make_output(index);
    o.address = details::to_socket_address(e);
    o.name = details::to_string(e);
    output_of_.emplace(e, index);
    // Comes after the address and name are filled in, so no output is published half written.
    publish_outputs(index + 1);
    return index;
}

uint32_t channel_table::add_channel(const std::vector<endpoint>& targets) {
    if (channel_count_ == max_) {
        return OVER_LIMIT;
    }
    // A channel goes to every copy its rule names or is not made: a datagram that reached
    // only some of them would look sent.
    uint32_t fresh = 0;
    for (size_t i = 0; i < targets.size() && i < MAX_COPIES; ++i) {
        if (output_of_.count(targets[i]) == 0) {
            ++fresh;  // a target named twice counts twice: too careful, never too little
        }
    }
    // With a limit of 4 and 3 outputs made, two new targets give 2 > 1: refused before anything is
    // created.
    if (fresh > max_ - outputs_made()) {
        return OVER_LIMIT;
    }
    channel& c = make_channel(channel_count_);
    for (size_t i = 0; i < targets.size() && i < MAX_COPIES; ++i) {
        c.outputs[c.count++] = output_for(targets[i]);
    }
    return channel_count_++;
}

uint32_t channel_table::channel_for(const endpoint& captured) {
    const auto found = channel_of_.find(captured);
    if (found != channel_of_.end()) {
        return found->second;
    }
    const std::optional<size_t> rule = map_.rule_for(captured);
    if (rule) {
        rule_used_[*rule] = true;
    }
    const std::vector<endpoint> targets = map_.route(captured, rule);
    const uint32_t result = targets.empty() ? DROPPED : add_channel(targets);
    if (result == OVER_LIMIT) {
        ++overflow_;
    }
    // Refusals are remembered too, so overflow_ counts destinations, not datagrams.
    channel_of_.emplace(captured, result);
    return result;
}

}  // namespace kor
