// A run's stop: requested by the signals thread (or by a test, or by the run itself), and
// observed by every wait of the run on any thread, through a flag and a descriptor that
// becomes readable. Each run has its own, so two runs in one process stop independently.
#pragma once

#include <atomic>

#include "base/fd.h"
#include "base/types.h"

namespace kor {

// The longest a wait that includes the stop descriptor sleeps before it looks at the flag
// again. The descriptor ends every wait at once; this only bounds a stop whose request came
// while the waiting thread was between the two.
inline constexpr int STOP_RECHECK_MS = 500;

class stop_token {
public:
    stop_token();
    stop_token(const stop_token&) = delete;
    stop_token& operator=(const stop_token&) = delete;

    // Any thread, and a signal handler: async-signal-safe. Idempotent.
    void request_stop() noexcept;
    // Any thread.
    bool stop_requested() const noexcept { return !running_.load(std::memory_order_relaxed); }
    // True until a stop is requested; for readers that look at a flag between steps.
    // Relaxed accesses suffice: nothing else is published through it.
    const std::atomic<bool>& running_flag() const noexcept { return running_; }
    // Readable once a stop is requested, and stays readable (nobody reads it), so every
    // blocking wait can include it and wake at once.
    fd_t event_fd() const noexcept { return fd_.get(); }

private:
    static_assert(std::atomic<bool>::is_always_lock_free);
    std::atomic<bool> running_{true};
    unique_fd fd_;
};

}  // namespace kor
