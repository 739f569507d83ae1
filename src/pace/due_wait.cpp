#include "pace/due_wait.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include "base/errors.h"

namespace kor {

namespace {

fd_t make_timerfd() {
    const fd_t fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    verify_errno(fd != -1);
    return fd;
}

}  // namespace

due_wait::due_wait() : timer_fd_(make_timerfd()) {}

void due_wait::configure(bool busy_poll, int64_t margin_floor_ns) {
    verify_cond(margin_floor_ns >= 0 && margin_floor_ns <= MAX_SPIN_MARGIN_NS);
    busy_poll_ = busy_poll;
    wake_margin_ = wake_margin{margin_floor_ns, MAX_SPIN_MARGIN_NS};
}

void due_wait::arm_timer(int64_t at_ns) {
    itimerspec spec{};
    spec.it_value = to_timespec(at_ns);
    const int rc = timerfd_settime(timer_fd_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
    verify_errno(rc != -1);
    timer_set_ns_ = at_ns;
}

void due_wait::timer_fired() {
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = ::read(timer_fd_.get(), &expirations, sizeof(expirations));
    if (timer_set_ns_ != 0) {
        wake_margin_.record(mono_ns() - timer_set_ns_);
        timer_set_ns_ = 0;
    }
}

}  // namespace kor
