#include "base/run_flag.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace kor {

namespace {

// Created during static initialisation, before main can install a handler that writes it.
const fd_t g_stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

}  // namespace

std::atomic<bool> keep_running_{true};

fd_t stop_event_fd() { return g_stop_fd; }

void request_stop() {
    keep_running_.store(false, std::memory_order_relaxed);
    const uint64_t one = 1;
    // Nothing to do about a failure inside a signal handler; the flag is cleared anyway.
    [[maybe_unused]] const ssize_t n = write(g_stop_fd, &one, sizeof(one));
}

void reset_run_flag() {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = read(g_stop_fd, &value, sizeof(value));
    keep_running_.store(true, std::memory_order_relaxed);
}

}  // namespace kor
