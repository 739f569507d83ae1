// Plays the engine's part for pacer tests: asks for each message's due time, sends it then
// (or at once when late), reports the send and moves a simulated clock on. No real time
// passes, so the schedules come out exact on any machine.
#pragma once

#include <cstdint>
#include <vector>

#include "pace/pacer.h"

namespace kor::test {

struct pace_step {
    int64_t capture_ns = 0;
    uint32_t flags = 0;
    int64_t stall_ns = 0;      // lost before the message is asked for (a slow disk, an empty queue)
    int64_t send_late_ns = 0;  // lost between its due time and its send (a stalled receiver)
    uint64_t length = 0;       // the message's bytes, for the bit rate
};

class pace_driver {
public:
    // An origin far from 0 so that a schedule counting from 0 instead of its origin shows.
    static constexpr int64_t START_NS = 1000000000000;

    // Due times relative to START_NS for each step, in order; pacer::END_OF_RUN stays as it
    // is, and ends the drive unless `past_end` asks for the remaining steps too.
    std::vector<int64_t> run(pacer& p, const std::vector<pace_step>& steps, bool past_end = false) {
        std::vector<int64_t> dues;
        for (const auto& step : steps) {
            msg_.capture_ns = step.capture_ns;
            msg_.flags = step.flags;
            msg_.length = step.length;
            now_ns_ += step.stall_ns;
            const int64_t due_ns = p.due_ns(msg_, now_ns_);
            if (due_ns == pacer::END_OF_RUN) {
                dues.push_back(due_ns);
                if (!past_end) {
                    break;
                }
                continue;
            }
            dues.push_back(due_ns - START_NS);
            now_ns_ = (due_ns > now_ns_ ? due_ns : now_ns_) + step.send_late_ns;
            p.sent(msg_, now_ns_);
        }
        return dues;
    }

    int64_t now_ns() const { return now_ns_; }

private:
    pace_input msg_;
    int64_t now_ns_ = START_NS;
};

}  // namespace kor::test
