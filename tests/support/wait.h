// Polls a condition under a deadline; tests never sleep blindly.
#pragma once

#include <chrono>
#include <thread>

namespace kor::test {

// True as soon as pred() holds; false when the deadline passes first.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kor::test
