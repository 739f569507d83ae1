#include "cli/signals.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's sigaction, sigwaitinfo
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/errors.h"
#include "base/stop_token.h"

namespace kor {

namespace {

// What the stop signals' handler reaches: the one object of this process outside any run,
// because a handler has no other way to find a run. Lock-free atomics only, for the same
// reason.
struct signal_state {
    // The stop signals taken so far, by the handler or the signals thread.
    std::atomic<int> stop_signals{0};
    // Whether standard error is a terminal, where a status line may stand in place; settled
    // before a handler is installed.
    std::atomic<bool> stderr_tty{false};
    // The run the first stop signal stops; null while none is set (a signal then waits for
    // it).
    std::atomic<stop_token*> target{nullptr};
    // Handlers between their load of the target and the end of their request: a target is
    // let go only once none is, so no handler writes to a run's stop after the run has
    // released it.
    std::atomic<int> target_users{0};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<stop_token*>::is_always_lock_free);

signal_state g_signals;

[[noreturn]] void exit_at_once() {
    static constexpr char CLEAR[] = "\r\x1b[K";
    if (g_signals.stderr_tty.load(std::memory_order_relaxed)) {
        [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, CLEAR, sizeof(CLEAR) - 1);
    }
    [[maybe_unused]] const ssize_t n =
        write(STDERR_FILENO, SECOND_STOP_LINE, sizeof(SECOND_STOP_LINE) - 1);
    _exit(1);
}

// SA_SIGINFO handlers take three arguments; forward to the one-argument handler.
void on_stop_signal(int signal_value, siginfo_t* /*info*/, void* /*context*/) {
    s_signal_handler(signal_value);
}

}  // namespace

void s_signal_handler(int /*signal_value*/) {
    if (g_signals.stop_signals.fetch_add(1, std::memory_order_relaxed) == 0) {
        g_signals.target_users.fetch_add(1, std::memory_order_seq_cst);
        // seq_cst with the store in set_stop_target: either this load sees the new target or
        // set_stop_target sees this handler among the users and waits for it.
        if (stop_token* target = g_signals.target.load(std::memory_order_seq_cst)) {
            target->request_stop();
        }
        // release: pairs with set_stop_target's acquire load of the count
        g_signals.target_users.fetch_sub(1, std::memory_order_release);
        return;
    }
    exit_at_once();
}

void set_stop_target(stop_token* target) {
    g_signals.target.store(target, std::memory_order_seq_cst);
    // A handler that took the old target is done with it before the caller may release it:
    // its critical section is a store and one write, so this wait is a few microseconds at
    // most.
    while (g_signals.target_users.load(std::memory_order_acquire) != 0) {
        sched_yield();
    }
    // A stop signal that came before the run existed stops it as soon as it does.
    if (target != nullptr && g_signals.stop_signals.load(std::memory_order_relaxed) > 0) {
        target->request_stop();
    }
}

void s_catch_signals() {
    struct sigaction action {};
    action.sa_sigaction = on_stop_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

signal_handling::signal_handling() {
    g_signals.stderr_tty.store(isatty(STDERR_FILENO) == 1, std::memory_order_relaxed);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    s_catch_signals();
    // A stop taken synchronously by a thread that does nothing else: no handler has to run
    // in the middle of another thread's work, and no runtime that defers handlers (the
    // thread sanitizer's, which was seen to drop a SIGINT that way) can lose it. The
    // handlers stay installed for a signal sent to a thread that does not block them.
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    verify_cond(pthread_sigmask(SIG_BLOCK, &signals_, nullptr) == 0);
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "signals");
}

signal_handling::~signal_handling() {
    // Sent to the thread itself, which tells it from a user's SIGTERM by its sender. Every
    // thread blocks SIGTERM and this one takes it with sigwaitinfo, so it wakes the thread
    // and cannot end the process.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
}

void signal_handling::run() {
    for (;;) {
        siginfo_t info{};
        const int sig = sigwaitinfo(&signals_, &info);
        if (sig <= 0) {
            continue;
        }
        if (is_wake_up(info)) {
            // A stop signal pending behind the wake-up still counts: a second one that came
            // while the process was ending ends it with its own status.
            const timespec now{};
            for (int more; (more = sigtimedwait(&signals_, &info, &now)) > 0;) {
                if (!is_wake_up(info)) {
                    s_signal_handler(more);
                }
            }
            return;
        }
        s_signal_handler(sig);
    }
}

bool signal_handling::is_wake_up(const siginfo_t& info) {
    // The destructor's signal: the only one this process sends itself. A user's comes from
    // another process, one from the terminal from the kernel (no sender at all); kernels
    // differ in whether pthread_kill's is marked SI_TKILL or SI_USER.
    return (info.si_code == SI_TKILL || info.si_code == SI_USER) && info.si_pid == getpid();
}

}  // namespace kor
