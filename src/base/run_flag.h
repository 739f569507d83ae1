// The process-wide run flag and its stop descriptor: cleared and signalled by the stop
// signals, read by the replay loops and the engines on any thread. These are the only
// process-wide run state, because a signal handler must reach them.
#pragma once

#include <atomic>

#include "base/types.h"

namespace kor {

// True while the run should go on. Lock-free so a signal handler may clear it; relaxed
// accesses suffice because nothing else is published through it.
extern std::atomic<bool> keep_running_;
static_assert(std::atomic<bool>::is_always_lock_free);

// An eventfd that becomes readable when a stop is requested and stays readable (nobody
// reads it) until reset_run_flag, so every blocking wait can include it and wake at once.
fd_t stop_event_fd();

// The longest a wait that includes stop_event_fd() sleeps before it looks at keep_running_
// again. The descriptor ends every wait at once; this only bounds a stop whose handler ran
// late, as a runtime that defers signal handlers (the thread sanitizer's) can make it, after
// the waiting thread had already gone to sleep.
inline constexpr int STOP_RECHECK_MS = 500;

// Clears keep_running_ and makes stop_event_fd() readable. Async-signal-safe.
void request_stop();

// Sets keep_running_ and drains the stop descriptor: a new run (tests) starts unstopped.
void reset_run_flag();

}  // namespace kor
