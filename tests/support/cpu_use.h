// Processor time used by a process or by the threads of this one, read from /proc, for tests
// that show a wait sleeps. Figures are in clock ticks (ticks_per_second() of them a second).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace kor::test {

int64_t ticks_per_second();

// User and system time of process `pid` so far; -1 when it cannot be read.
int64_t process_cpu_ticks(pid_t pid);
// The same for its main thread alone (the binary's reader).
int64_t main_thread_cpu_ticks(pid_t pid);

// The same summed over the threads of this process named `name`; -1 when there is none.
int64_t thread_cpu_ticks(const std::string& name);
// Processor time the calling thread has used so far, in nanoseconds (CLOCK_THREAD_CPUTIME_ID).
int64_t thread_cpu_ns();

// The share of one processor (0.0 .. 1.0 and more) that `read_ticks` grew by over `window`,
// measured from now: the caller's state must hold for the whole window. -1 when unreadable.
template <typename Read>
double cpu_share(Read read_ticks, std::chrono::milliseconds window) {
    const auto began = std::chrono::steady_clock::now();
    const int64_t before = read_ticks();
    // A measurement window, not a wait for a condition: the time is what is measured.
    std::this_thread::sleep_for(window);
    const int64_t after = read_ticks();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (before < 0 || after < 0) {
        return -1.0;
    }
    return static_cast<double>(after - before) / static_cast<double>(ticks_per_second()) / seconds;
}

}  // namespace kor::test
