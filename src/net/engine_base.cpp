#include "net/engine_base.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/debug_dump.h"
#include "base/errors.h"

namespace kor {

namespace {

fd_t make_eventfd() {
    const fd_t fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    verify_errno(fd != -1);
    return fd;
}

fd_t make_timerfd() {
    const fd_t fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    verify_errno(fd != -1);
    return fd;
}

void drain(fd_t fd) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof(value));
}

}  // namespace

void engine_base::wakeup_handler::in_event() {
    drain(fd_);
    (owner_.*on_wake_)();
}

engine_base::engine_base(std::weak_ptr<epoll_t> poller)
    : poller_(std::move(poller)),
      queue_(QUEUE_SIZE),
      data_fd_(make_eventfd()),
      timer_fd_(make_timerfd()),
      main_fd_(make_eventfd()),
      data_handler_(*this, data_fd_, &engine_base::pump),
      timer_handler_(*this, timer_fd_, &engine_base::on_timer) {
    if (auto p = poller_.lock()) {
        data_handle_ = p->add_fd(data_fd_, &data_handler_);
        p->set_pollin(data_handle_);
        timer_handle_ = p->add_fd(timer_fd_, &timer_handler_);
        p->set_pollin(timer_handle_);
    }
}

engine_base::~engine_base() {
    if (auto p = poller_.lock()) {
        if (data_handle_ != nullptr) {
            p->rm_fd(data_handle_);
        }
        if (timer_handle_ != nullptr) {
            p->rm_fd(timer_handle_);
        }
    }
    ::close(data_fd_);
    ::close(timer_fd_);
    ::close(main_fd_);
}

void engine_base::attach_run(run_counters& counters, pacer& pace, bool busy_poll) {
    counters_ = &counters;
    pacer_ = &pace;
    busy_poll_ = busy_poll;
}

int32_t engine_base::create_socket(int32_t domain, int32_t type, int32_t protocol) {
    // Close-on-exec from the start: no program this process might start inherits it, and
    // there is no moment in which another thread's exec could.
    return socket(domain, type | SOCK_CLOEXEC, protocol);
}

int32_t engine_base::unblock_socket(fd_t s) {
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags == -1) {
        return -1;
    }
    return fcntl(s, F_SETFL, flags | O_NONBLOCK);
}

void engine_base::make_socket_noninheritable(fd_t s) {
    const int rc = fcntl(s, F_SETFD, FD_CLOEXEC);
    verify_cond(rc != -1);
}

int32_t engine_base::set_reuse_address(fd_t s, bool on_) {
    const int flag = on_ ? 1 : 0;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &flag, sizeof(flag));
}

engine_base::socket_errors engine_base::take_socket_errors(fd_t s) {
    socket_errors found;
    // Reading the pending error clears it.
    socklen_t length = sizeof(found.pending);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &found.pending, &length) != 0) {
        found.pending = 0;
    }
    // The error queue (filled only where a socket asked for it: IP_RECVERR, timestamps) keeps
    // the socket reporting an error until it is read; a handful at a time, since the event
    // comes back while more are left.
    for (; found.queue_entries < 64; ++found.queue_entries) {
        char byte = 0;
        iovec iov{&byte, sizeof(byte)};
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (::recvmsg(s, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) == -1) {
            break;  // empty (EAGAIN), or a descriptor without one
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (found.queued == 0 &&
                ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                 (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR))) {
                sock_extended_err ee{};
                memcpy(&ee, CMSG_DATA(c), sizeof(ee));
                found.queued = static_cast<int>(ee.ee_errno);
            }
        }
    }
    return found;
}

void engine_base::signal(fd_t fd) {
    const uint64_t one = 1;
    // An eventfd write fails only when the counter would overflow, which a count of wake-ups
    // never reaches; the reader only needs it readable.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
}

void engine_base::wait_main() {
    pollfd fds[2] = {{main_fd_, POLLIN, 0}, {stop_ != nullptr ? stop_->event_fd() : -1, POLLIN, 0}};
    // EINTR (a stop signal on this thread) only means: look at the conditions again. A
    // negative descriptor is one poll passes over.
    [[maybe_unused]] const int n = poll(fds, 2, STOP_RECHECK_MS);
    drain(main_fd_);
}

bool engine_base::wait_for(const std::atomic<bool>& flag) {
    for (;;) {
        // acquire: pairs with the poller thread's release store of the flag
        if (flag.load(std::memory_order_acquire)) {
            return true;
        }
        if (stopped()) {
            return false;
        }
        if (!busy_poll_ || !receiving_.load(std::memory_order_relaxed)) {
            wait_main();
        }
    }
}

bool engine_base::wait_ready() { return wait_for(ready_); }

bool engine_base::drain_and_finish() {
    // release: pairs with the poller's acquire load in check_drained
    drain_requested_.store(true, std::memory_order_release);
    signal(data_fd_);
    return wait_for(drained_);
}

void engine_base::mark_ready() {
    // release: pairs with the acquire in wait_ready
    ready_.store(true, std::memory_order_release);
    wake_main();
}

void engine_base::wake_main() { signal(main_fd_); }

int32_t engine_base::pull_msg_from_pipe(data_t& msg) {
    if (queue_.try_dequeue(msg)) {
        after_dequeue();
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

void engine_base::after_dequeue() {
    // acq_rel: pairs with the producer's exchange in offer; either this sees that it waits,
    // or its exchange reads this one and its retry finds the slots just freed.
    if (producer_waiting_.exchange(false, std::memory_order_acq_rel)) {
        if (queue_.sizeGuess() <= QUEUE_SIZE / 2) {
            wake_main();
        } else {
            // Woken only once half the queue is free, so it refills in one go; until then
            // it stays marked waiting.
            producer_waiting_.store(true, std::memory_order_relaxed);
        }
    }
}

bool engine_base::take_next() {
    if (staged_head_ == staged_count_) {
        staged_head_ = 0;
        staged_count_ = queue_.try_dequeue_bulk(staged_.data(), STAGE_SIZE);
        if (staged_count_ == 0) {
            return false;
        }
        after_dequeue();
    }
    current_ = std::move(staged_[staged_head_++]);
    if (pacer_->paced()) {
        if (!warmed_up_) {
            warmed_up_ = true;
            first_waiting_ = true;
            warm_up();
        }
        due_ns_ =
            pacer_->due_ns({current_->capture_ns, current_->flags, current_->length}, mono_ns());
        if (due_ns_ == pacer::END_OF_RUN) {
            schedule_over_ = true;
            schedule_over_flag_.store(true, std::memory_order_relaxed);
            wake_main();
        }
    }
    return true;
}

void engine_base::check_drained() {
    // acquire: pairs with the release in drain_and_finish; the producer has queued its last
    // buffer before it asked
    if (drain_requested_.load(std::memory_order_acquire) && !current_ &&
        staged_head_ == staged_count_ && queue_.isEmpty() && output_idle() &&
        !drained_.load(std::memory_order_relaxed)) {
        on_drained();
        // release: pairs with the acquire in drain_and_finish
        drained_.store(true, std::memory_order_release);
        wake_main();
    }
}

bool engine_base::go_idle() {
    check_drained();
    if (busy_poll_ && receiving_.load(std::memory_order_relaxed) &&
        !input_ended_.load(std::memory_order_relaxed)) {
        // Spinning by request while more is coming: come straight back through the event
        // loop.
        signal(data_fd_);
        return false;
    }
    // acq_rel: pairs with the producer's exchange in wake_consumer
    consumer_idle_.exchange(true, std::memory_order_acq_rel);
    if (!queue_.isEmpty()) {
        consumer_idle_.store(false, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void engine_base::arm_timer(int64_t at_ns) {
    itimerspec spec{};
    spec.it_value = to_timespec(at_ns);
    const int rc = timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    verify_errno(rc != -1);
    timer_set_ns_ = at_ns;
}

void engine_base::on_timer() {
    if (timer_set_ns_ != 0) {
        wake_margin_.record(mono_ns() - timer_set_ns_);
        timer_set_ns_ = 0;
    }
    pump();
}

bool engine_base::wait_until_due(int64_t& now_ns) {
    const int64_t remaining = due_ns_ - now_ns;
    const int64_t margin = first_waiting_ ? std::max(FIRST_SPIN_MARGIN_NS, wake_margin_.margin_ns())
                                          : wake_margin_.margin_ns();
    if (remaining > margin) {
        if (busy_poll_) {
            signal(data_fd_);
        } else {
            arm_timer(due_ns_ - margin);
        }
        return false;
    }
    if (first_waiting_) {
        // A wait (a start instant, say) cools what the first warm-up warmed.
        first_waiting_ = false;
        if (remaining >= WARM_UP_NS) {
            warm_up();
            now_ns = mono_ns();
        }
    }
    while (now_ns < due_ns_) {
        now_ns = mono_ns();
    }
    return true;
}

void engine_base::drop_current() {
    // The schedule has ended: nothing more goes out, and the producer must not block on a
    // queue nobody empties.
    current_.reset();
    for (; staged_head_ < staged_count_; ++staged_head_) {
        staged_[staged_head_].reset();
    }
    data_t rest;
    while (pull_msg_from_pipe(rest) == 0) {
    }
}

void engine_base::account_sent(const dataBuffer& msg, bool count) {
    if (count) {
        counters_->messages.add();
        counters_->bytes.add(msg.length);
    }
    if (dump_ != nullptr) {
        dump_->binary_output(msg.buf, msg.length);
    }
}

void engine_base::pump() {
    // A few rounds of take-deliver-flush; a flush may make room for more at once.
    for (int round = 0; round < 4; ++round) {
        enum class stop { none, empty, blocked, waiting, flush_first } why = stop::none;
        uint32_t taken = 0;
        uint64_t bytes = 0;
        while (taken < SEND_BUDGET && bytes < SEND_BUDGET_BYTES) {
            if (!current_ && !take_next()) {
                why = stop::empty;
                break;
            }
            if (schedule_over_) {
                drop_current();
                continue;
            }
            if (!can_deliver()) {
                why = stop::blocked;
                break;
            }
            if (pacer_->paced()) {
                int64_t now_ns = mono_ns();
                if (now_ns < due_ns_ && taken > 0) {
                    // What is delivered goes out first: it would otherwise wait with this one.
                    why = stop::flush_first;
                    break;
                }
                if (now_ns < due_ns_ && !wait_until_due(now_ns)) {
                    why = stop::waiting;
                    break;
                }
                counters_->lateness.record(now_ns - due_ns_);
                pacer_->sent({current_->capture_ns, current_->flags, current_->length}, now_ns);
            }
            first_waiting_ = false;
            deliver(current_);
            ++taken;
            bytes += current_->length;
            current_.reset();
        }
        flush_output();
        if (taken > 0) {
            const int64_t t = mono_ns();
            if (counters_->first_send_ns.get() == 0) {
                counters_->first_send_ns.set(static_cast<uint64_t>(t));
            }
            counters_->last_send_ns.set(static_cast<uint64_t>(t));
        }
        switch (why) {
            case stop::empty:
                if (!go_idle()) {
                    return;
                }
                break;  // more arrived meanwhile
            case stop::blocked:
                if (!can_deliver()) {
                    return;  // the derived engine calls again when it can take more
                }
                break;
            case stop::waiting:
                return;  // the timer calls again
            case stop::none:
            case stop::flush_first:
                break;  // budget spent, or the next one waits in the next round
        }
    }
    // Let the other registrations have their turn, then go on.
    signal(data_fd_);
}

}  // namespace kor
