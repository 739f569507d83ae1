#include "cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/errors.h"
#include "base/run_flag.h"

namespace kor {

namespace {

// SA_SIGINFO handlers take three arguments; forward to the one-argument handler.
void on_stop_signal(int signal_value, siginfo_t* /*info*/, void* /*context*/) {
    s_signal_handler(signal_value);
}

// SIGINT and SIGTERM blocked in the thread that builds it (and so in every thread it starts
// later), and a thread that takes them with sigwaitinfo. Ended and joined when the process
// exits normally, so nothing outlives main (the thread sanitizer waits a second at exit for
// every thread still running).
class stop_signal_taker {
public:
    stop_signal_taker() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        verify_cond(pthread_sigmask(SIG_BLOCK, &signals_, nullptr) == 0);
        thread_ = std::thread([this] { run(); });
        pthread_setname_np(thread_.native_handle(), "signals");
    }
    ~stop_signal_taker() {
        quitting_.store(true, std::memory_order_relaxed);
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }
    stop_signal_taker(const stop_signal_taker&) = delete;
    stop_signal_taker& operator=(const stop_signal_taker&) = delete;

private:
    void run() {
        for (;;) {
            const int sig = sigwaitinfo(&signals_, nullptr);
            if (quitting_.load(std::memory_order_relaxed)) {
                return;
            }
            if (sig > 0) {
                s_signal_handler(sig);
            }
        }
    }

    sigset_t signals_;
    std::atomic<bool> quitting_{false};
    std::thread thread_;
};

}  // namespace

void s_signal_handler(int /*signal_value*/) { request_stop(); }

void s_catch_signals() {
    struct sigaction action {};
    action.sa_sigaction = on_stop_signal;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void install_signal_handling() {
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    s_catch_signals();
    // A stop taken synchronously by a thread that does nothing else: no handler has to run
    // in the middle of another thread's work, and no runtime that defers handlers (the
    // thread sanitizer's, which was seen to drop a SIGINT that way) can lose it. The
    // handlers stay installed for a signal sent to a thread that does not block them.
    static stop_signal_taker taker;
}

}  // namespace kor
