// Blocks the asynchronous signals in the calling thread while it lives, so that a thread
// started meanwhile is born with them blocked (a thread takes its creator's mask) and a stop
// signal goes to the thread that waits for it.
#pragma once

#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's pthread_sigmask

#include "base/errors.h"

namespace kor {

class signals_blocked {
public:
    signals_blocked() {
        sigset_t all;
        sigfillset(&all);
        // Faults are delivered to the thread that caused them; blocking them helps nobody.
        for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
            sigdelset(&all, sig);
        }
        verify_cond(pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    signals_blocked(const signals_blocked&) = delete;
    signals_blocked& operator=(const signals_blocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace kor
