#include "queue/handoff.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/errors.h"

namespace kor {

namespace {

fd_t make_eventfd() {
    const fd_t fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    verify_errno(fd != -1);
    return fd;
}

void drain(fd_t fd) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &value, sizeof(value));
}

}  // namespace

handoff::handoff() : queue_(QUEUE_SIZE), data_fd_(make_eventfd()), main_fd_(make_eventfd()) {}

handoff::~handoff() = default;

void handoff::signal(fd_t fd) {
    const uint64_t one = 1;
    // An eventfd write fails only when the counter would overflow, which a count of wake-ups
    // never reaches; the reader only needs it readable.
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
}

void handoff::wait_main() {
    pollfd fds[2] = {{main_fd_.get(), POLLIN, 0},
                     {stop_ != nullptr ? stop_->event_fd() : -1, POLLIN, 0}};
    // EINTR (a stop signal on this thread) only means: look at the conditions again. A
    // negative descriptor is one poll passes over.
    [[maybe_unused]] const int n = poll(fds, 2, STOP_RECHECK_MS);
    drain(main_fd_.get());
}

bool handoff::wait_for(const std::atomic<bool>& flag) {
    int64_t spin_end_ns = 0;
    for (;;) {
        // acquire: pairs with the consumer's release store of the flag
        if (flag.load(std::memory_order_acquire)) {
            return true;
        }
        if (stopped()) {
            return false;
        }
        if (!busy_poll_ || !receiving_.load(std::memory_order_relaxed) ||
            !still_spinning(spin_end_ns)) {
            wait_main();
        }
    }
}

bool handoff::wait_ready() {
    producer_thread_.check();
    return wait_for(ready_);
}

bool handoff::drain_and_finish() {
    producer_thread_.check();
    // release: pairs with the consumer's acquire load in drain_pending
    drain_requested_.store(true, std::memory_order_release);
    signal(data_fd_.get());
    return wait_for(drained_);
}

void handoff::mark_ready() {
    // release: pairs with the acquire in wait_ready
    ready_.store(true, std::memory_order_release);
    wake_producer();
}

void handoff::wake_producer() { signal(main_fd_.get()); }

void handoff::clear_consumer_wake() { drain(data_fd_.get()); }

void handoff::wake_consumer_later() { signal(data_fd_.get()); }

void handoff::finish_drain() {
    // release: pairs with the acquire in drain_and_finish
    drained_.store(true, std::memory_order_release);
    wake_producer();
}

void handoff::after_dequeue() {
    // acq_rel: pairs with the producer's exchange in offer; either this sees that it waits,
    // or its exchange reads this one and its retry finds the slots just freed.
    if (producer_waiting_.exchange(false, std::memory_order_acq_rel)) {
        if (queue_.sizeGuess() <= QUEUE_SIZE / 2) {
            wake_producer();
        } else {
            // Woken only once half the queue is free, so it refills in one go; until then
            // it stays marked waiting.
            producer_waiting_.store(true, std::memory_order_relaxed);
        }
    }
}

bool handoff::refill() {
    staged_head_ = 0;
    staged_count_ = queue_.try_dequeue_bulk(staged_.data(), STAGE_SIZE);
    if (staged_count_ == 0) {
        return false;
    }
    after_dequeue();
    return true;
}

void handoff::discard_all() {
    for (; staged_head_ < staged_count_; ++staged_head_) {
        staged_[staged_head_].reset();
    }
    data_t rest;
    while (queue_.try_dequeue(rest)) {
        after_dequeue();
    }
}

bool handoff::go_idle() {
    if (busy_poll_ && receiving_.load(std::memory_order_relaxed) &&
        !input_ended_.load(std::memory_order_relaxed)) {
        // Spinning by request while more is coming: come straight back through the event
        // loop.
        signal(data_fd_.get());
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

}  // namespace kor
