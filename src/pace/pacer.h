// When each message is due. A pacer is owned by one run and used on the poller thread only:
// the engine asks for a message's due time once, when the message becomes the next to send,
// and reports when it went out. Policies are pure arithmetic over those numbers.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "base/message_flags.h"

namespace kor {

// What a pacer needs to know of a message: the engine copies it out of the message buffer, so
// the pacers know nothing of how messages are held.
struct pace_input {
    int64_t capture_ns = 0;  // the frame's capture time, ns since the epoch; 0 for plain files
    uint32_t flags = 0;      // MSG_PASS_START, MSG_FILE_START
    uint64_t length = 0;     // the message's bytes
};

class pacer {
public:
    // due_ns result: the schedule has ended (a duration passed); the message is not sent.
    static constexpr int64_t END_OF_RUN = std::numeric_limits<int64_t>::max();

    virtual ~pacer() = default;

    // Poller thread. The monotonic time (CLOCK_MONOTONIC ns) at which `msg` is due, given
    // the current time `now_ns`; a time at or before now means at once. Called once per
    // message, in send order.
    virtual int64_t due_ns(const pace_input& msg, int64_t now_ns) = 0;
    // Poller thread. `msg` went out (or started to) at `sent_ns`.
    virtual void sent(const pace_input& msg, int64_t sent_ns) = 0;
    // False for top speed: nothing waits and no lateness is measured.
    virtual bool paced() const = 0;
};

using pacer_ptr = std::unique_ptr<pacer>;

// No pacing: every message is due at once.
class top_speed_pacer final : public pacer {
public:
    int64_t due_ns(const pace_input& /*msg*/, int64_t now_ns) override { return now_ns; }
    void sent(const pace_input& /*msg*/, int64_t /*sent_ns*/) override {}
    bool paced() const override { return false; }
};

}  // namespace kor
