#include "cli/signals.h"

#include <signal.h>

#include "base/run_flag.h"

namespace kor {

namespace {

// SA_SIGINFO handlers take three arguments; forward to the one-argument handler.
void on_stop_signal(int signal_value, siginfo_t* /*info*/, void* /*context*/) {
    s_signal_handler(signal_value);
}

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
}

}  // namespace kor
