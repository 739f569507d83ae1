// The process-wide run flag: cleared by the stop signals, read by the replay loops and the
// engines' waits on any thread.
#pragma once

#include <atomic>

namespace kor {

// True while the run should go on. Lock-free so a signal handler may clear it; relaxed
// accesses suffice because nothing else is published through it.
extern std::atomic<bool> keep_running_;
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace kor
