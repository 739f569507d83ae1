// What the scheduling pacers share: one origin per pass, passes that restart after the
// previous one, the catch-up limit and the run's duration. Pure arithmetic over monotonic
// nanoseconds; each object belongs to one pacer and is used on the poller thread only.
#pragma once

#include <cstdint>
#include <limits>

#include "pace/pacer.h"

namespace kor {

class schedule_events;

// A limit that is not set (no catch-up limit, no duration).
inline constexpr int64_t NO_LIMIT = std::numeric_limits<int64_t>::max();
// The latest due time a schedule hands out: anything later is clamped here, so that a due
// time never reads as pacer::END_OF_RUN.
inline constexpr int64_t LAST_DUE_NS = pacer::END_OF_RUN - 1;

namespace details {

__extension__ using i128 = __int128;

// `v` clamped to the due times a schedule may hand out.
inline int64_t clamp_due(i128 v) {
    if (v > LAST_DUE_NS) {
        return LAST_DUE_NS;
    }
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    return v < lowest ? lowest : static_cast<int64_t>(v);
}

}  // namespace details

struct schedule_limits {
    int64_t loop_delay_ns = 0;           // pause between the end of a pass and the next one
    int64_t max_lateness_ns = NO_LIMIT;  // lateness beyond which the schedule moves instead
    int64_t duration_ns = NO_LIMIT;      // how long the run lasts
};

// The run's duration. A run of S ns sends at most S of its schedule, counted from the first
// message's due time with catch-up shifts left out, and stops at the latest S after its
// first message went out: with --pps 10 a 1 s run sends exactly 10 messages, and a run that
// waited a minute for its first receiver still lasts S once it has started.
class run_span {
public:
    // duration_ns > 0, or NO_LIMIT.
    explicit run_span(int64_t duration_ns) : duration_ns_(duration_ns) {}

    // The run's first message is due at `due_ns`.
    void begin(int64_t due_ns);
    // A message went out at `sent_ns`; the first report after begin() starts the wall-clock
    // span (until then it runs from the first due time).
    void sent(int64_t sent_ns);
    // Whether a message is past the end of the schedule: `schedule_ns` is its due time with
    // the catch-up shifts taken out.
    bool past_schedule(int64_t schedule_ns) const;
    // Whether a message due at `due_ns`, asked for at `now_ns`, would go out past the end of
    // the time since the first send.
    bool past_clock(int64_t due_ns, int64_t now_ns) const;

private:
    int64_t duration_ns_;
    int64_t first_due_ns_ = 0;
    int64_t first_sent_ns_ = 0;
    bool begun_ = false;
    bool sent_seen_ = false;
};

// Due times as offsets from a pass origin. The first pass starts at the time the first
// message is asked for; each later pass at the end of the previous one plus the loop delay.
// The end of a pass is the later of its last due time and its last send, plus the spacing
// the policy keeps after a last message: a pass that finished late does not start the next
// one in arrears (which would send its first messages in a burst to make up for a delay
// nobody asked for), and the loop delay is quiet time a receiver sees between the passes.
class schedule {
public:
    // `events` may be null; otherwise it must outlive the schedule.
    schedule(const schedule_limits& limits, schedule_events* events);

    // True for a message that starts a pass: the run's first, or one flagged MSG_PASS_START.
    bool opens_pass(const pace_input& msg) const;
    // Starts a pass asked for at `now_ns`. `tail_ns` is the spacing the policy keeps after
    // the previous pass's last message (0 for capture time, one interval for a packet rate).
    void open_pass(int64_t now_ns, int64_t tail_ns);
    // The due time of the message `offset_ns` (>= 0) after the pass's origin, asked for at
    // `now_ns`. A message that would be more than the catch-up limit late moves the origin
    // just enough to bring it to the limit, so the messages after it keep their spacing;
    // the move is reported. END_OF_RUN past the duration, and from then on.
    int64_t due_at(int64_t offset_ns, int64_t now_ns);
    // The same for a message the input held back (MSG_HELD), whose lateness is the input's
    // doing, not the sender's: it never moves the origin, asked for or sent late, so the
    // messages after it keep their places. END_OF_RUN past the duration.
    int64_t due_held(int64_t offset_ns, int64_t now_ns);
    // The message last handed out went out at `sent_ns`. One that was on time when asked
    // for but went out more than the catch-up limit late moves the origin like a message
    // asked for late, so the next keeps its spacing from this send (unless it was held).
    void sent(int64_t sent_ns);

    int64_t origin_ns() const { return origin_ns_; }
    // The catch-up shifts so far, added up.
    int64_t shifted_ns() const { return shifted_ns_; }

private:
    // Moves the origin later by `shift_ns` (> 0) and reports it.
    // The first due time begins the span; true (and the schedule ended) once `due_ns` lies
    // past its end in the schedule or on the clock.
    bool past_the_end(int64_t due_ns, int64_t now_ns);
    void move_origin(int64_t shift_ns);

    schedule_limits limits_;
    schedule_events* events_;
    run_span span_;
    int64_t origin_ns_ = 0;
    int64_t shifted_ns_ = 0;
    int64_t last_due_ns_ = 0;
    int64_t last_sent_ns_ = std::numeric_limits<int64_t>::min();
    bool opened_ = false;  // a pass has been opened
    bool begun_ = false;   // a due time has been handed out
    bool ended_ = false;
    bool shifted_when_asked_ = false;  // the message last handed out moved the origin
};

}  // namespace kor
