// Polls a condition under a deadline; tests never sleep blindly. Also the time scale that
// stretches every stop and timing bound of the tests on slow builds and loaded machines.
#pragma once

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kor::test {

// The time scale a TEST_TIME_SCALE text gives: a decimal number of at least 1; anything
// else (absent, empty, not a number, below 1, absurdly large) counts as 1, so a bound is
// never tightened.
inline double parse_time_scale(const char* text) {
    if (text == nullptr) {
        return 1.0;
    }
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= 1.0 && value <= 1000.0 ? value : 1.0;
}

// TEST_TIME_SCALE from the environment (default 1): the factor by which a test's stop and
// timing bounds are multiplied. The sanitizer runs of scripts/test raise it, since ASan and
// TSan slow every step several times and a 2-core machine shares its cores with them.
inline double time_scale() {
    static const double scale = parse_time_scale(std::getenv("TEST_TIME_SCALE"));
    return scale;
}

// `bound` times the time scale, for an upper bound on how long something may take.
// wait_until and the support helpers built on it scale their timeouts themselves.
template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
    const auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(bound);
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(ms.count() * time_scale()));
}

// True as soon as pred() holds; false when the deadline (timeout, scaled) passes first.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return pred();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kor::test
