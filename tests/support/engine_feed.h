// Feeding an engine from a test thread, as the replay does from the main thread.
#pragma once

#include <chrono>
#include <thread>

#include "net/engine_base.h"
#include "queue/data_buffer.h"
#include "support/wait.h"

namespace kor::test {

// Offers `b` (shared with the queue) until the engine takes it; false at the deadline.
inline bool offer_until_taken(engine_base& engine, const data_t& b,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (engine.sendto(b) != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace kor::test
