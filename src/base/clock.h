// The clocks of a run: monotonic nanoseconds for every schedule, the wall clock only where a
// user names an absolute instant. Safe from any thread.
#pragma once

#include <cstdint>
#include <ctime>

namespace kor {

inline constexpr int64_t NS_PER_US = 1000;
inline constexpr int64_t NS_PER_MS = 1000000;
inline constexpr int64_t NS_PER_S = 1000000000;

inline int64_t to_ns(const timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * NS_PER_S + static_cast<int64_t>(t.tv_nsec);
}

inline timespec to_timespec(int64_t ns) {
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / NS_PER_S);
    t.tv_nsec = static_cast<long>(ns % NS_PER_S);
    return t;
}

// CLOCK_MONOTONIC: never steps, so due times computed once stay valid.
inline int64_t mono_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return to_ns(t);
}

// CLOCK_REALTIME, nanoseconds since the epoch.
inline int64_t real_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return to_ns(t);
}

}  // namespace kor
