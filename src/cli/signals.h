// The stop signals: SIGINT and SIGTERM stop the run that is set as their target, on whichever
// thread they arrive, and a second one ends the process at once; SIGHUP and SIGPIPE are
// ignored.
#pragma once

#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's sigset_t, siginfo_t

#include <thread>

namespace kor {

class stop_token;

// The line a second stop signal writes on standard error before the process ends.
inline constexpr char SECOND_STOP_LINE[] = "second stop signal: exiting at once\n";

// The first call requests the target run's stop (or, before there is one, leaves it for
// set_stop_target), nothing else. A
// second one writes SECOND_STOP_LINE on standard error (after clearing the status line when
// standard error is a terminal) and ends the process with status 1 through _exit, whatever
// the other threads are doing: for a run whose stop hangs, or a user who will not wait.
// Async-signal-safe.
void s_signal_handler(int signal_value);

// Main thread: the run the stop signals stop from here on; null for none (before the run is
// released). Returns once no handler uses the previous target any more, so the caller may
// release it. A stop signal taken before is passed on to the new one at once.
void set_stop_target(stop_token* target);

// Installs s_signal_handler for SIGINT and then SIGTERM: empty mask, SA_SIGINFO only (no
// SA_RESTART, so blocking calls see EINTR; no SA_RESETHAND, so it stays installed).
void s_catch_signals();

// The process's signal handling for as long as it lives: SIGHUP and SIGPIPE ignored (a send
// to a closed peer fails with EPIPE instead), then s_catch_signals; then SIGINT and SIGTERM
// are blocked in the calling thread, and so in every thread it starts afterwards, and taken
// by a thread of their own that waits for them with sigwaitinfo and calls s_signal_handler.
// Made on the main thread before any other thread starts, and kept until main returns: the
// destructor ends and joins that thread, so nothing outlives main (the thread sanitizer
// waits a second at exit for every thread still running).
class signal_handling {
public:
    signal_handling();
    ~signal_handling();
    signal_handling(const signal_handling&) = delete;
    signal_handling& operator=(const signal_handling&) = delete;

private:
    void run();
    static bool is_wake_up(const siginfo_t& info);

    sigset_t signals_;
    std::thread thread_;
};

}  // namespace kor
