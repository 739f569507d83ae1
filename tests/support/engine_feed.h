// Feeding an engine in the tests as the replay does from the main thread: every producer call
// from one thread of its own, so that the test's thread stays free to watch with deadlines.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>

#include "net/engine_base.h"
#include "queue/data_buffer.h"
#include "support/task_thread.h"
#include "support/wait.h"

namespace kor::test {

// A buffer of `n` bytes running through the alphabet from `first`, so a lost, repeated or
// reordered buffer shows in what arrives.
inline data_t filled(size_t n, char first = 'A') {
    data_t b = make_buffer();
    for (size_t i = 0; i < n; ++i) {
        b->buf[i] = static_cast<char>(first + static_cast<char>(i % 26));
    }
    b->length = n;
    return b;
}

// Offers `b` (shared with the queue) on `producer` and waits for the engine to take it;
// false when the deadline (scaled) comes first. The offer then goes on waiting until the
// test's stop ends it, so the engine must outlive the producer thread.
inline bool offer_on(task_thread& producer, engine_base& engine, const data_t& b,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto taken = producer.run([&engine, b] { return engine.offer(b); });
    return taken.wait_for(scaled(timeout)) == std::future_status::ready && taken.get();
}

}  // namespace kor::test
