// The thread a group of functions belongs to: the first one that calls them. Checked from any
// thread; the check is cheap, and compiled in only where REPLAY_THREAD_CHECKS is defined
// (the sanitizer flavours and builds without NDEBUG), so release builds pay nothing for it.
#pragma once

#include <atomic>
#include <thread>

#include "base/errors.h"

namespace kor {

class thread_affinity {
public:
    // Whether check() verifies anything in this build.
#if defined(REPLAY_THREAD_CHECKS) || !defined(NDEBUG)
    static constexpr bool checking = true;
#else
    static constexpr bool checking = false;
#endif

    // Any thread. The first caller becomes the owner; a call from any other thread afterwards
    // ends the process with "Assertion failed: ..." naming this check.
    void verify() {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected{};
        // acq_rel: pairs with itself on another thread; whichever comes second sees the owner.
        if (owner_.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
            return;
        }
        verify_cond(expected == self && "called on a thread other than the one it belongs to");
    }
    // verify() where thread checks are compiled in; nothing otherwise.
    void check() {
        if constexpr (checking) {
            verify();
        }
    }

private:
    std::atomic<std::thread::id> owner_{};
};

}  // namespace kor
