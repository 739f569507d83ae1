// The hand-off between the thread that reads the input (the producer: the main thread) and
// the thread that sends (the consumer: the poller thread): the queue of buffers between them
// and how each side sleeps when it cannot go on and is woken by the other.
//
// Nothing here spins while there is nothing to do: the producer sleeps in poll() on its
// eventfd and the run's stop descriptor; the consumer sleeps wherever it waits for
// consumer_fd (the engine's poller), which the producer writes when it fills an empty queue
// the consumer had given up on. Busy polling spins these waits only while something is
// coming: more input, a receiver taking data; with no receiver (TCP without a client) or
// after the last input they sleep as without it. The producer spins only briefly before it
// sleeps: a queue that stays full or a drain that takes long is the pacing's doing, and
// watching it wins the reader nothing.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/fd.h"
#include "base/stop_token.h"
#include "base/thread_affinity.h"
#include "base/types.h"
#include "queue/data_buffer.h"
#include "queue/spsc_queue.h"

namespace kor {

// A buffer handle as the producer holds it: a data_t lvalue (copied) or rvalue (moved).
template <typename T>
concept data_handle = std::same_as<std::remove_cvref_t<T>, data_t>;

class handoff {
public:
    static constexpr size_t QUEUE_SIZE = 1024;
    // Buffers the consumer takes from the queue at once.
    static constexpr size_t STAGE_SIZE = 64;
    // With busy polling, how long the producer spins on a full queue (or for the drain)
    // before it sleeps until woken: at top speed a slot comes free within it, while a paced
    // run's queue stays full for as long as its next due time is away.
    static constexpr int64_t PRODUCER_SPIN_NS = 200000;

    // Makes the two eventfds; a failure ends the process.
    handoff();
    // Closes them and releases what is still queued. Runs once neither side uses it.
    ~handoff();
    handoff(const handoff&) = delete;
    handoff& operator=(const handoff&) = delete;

    // Set-up, main thread, before the consumer sees it: the run's stop, which ends every
    // wait of the producer and must outlive the hand-off (without one the producer's waits
    // end only by what they wait for); and whether waits spin.
    void attach_stop(const stop_token& stop) { stop_ = &stop; }
    void set_busy_poll(bool on) { busy_poll_ = on; }

    // Producer (main thread) only. The queue gets a copy of an lvalue or takes over an
    // rvalue. False when the queue is full; the caller's pointer is then left as it was.
    template <data_handle Msg>
    bool try_push(Msg&& msg) {
        producer_thread_.check();
        if (!queue_.enqueue(std::forward<Msg>(msg))) {
            return false;
        }
        wake_consumer();
        return true;
    }
    // Producer (main thread) only. Queues msg, sleeping while the queue is full. False when
    // the run was stopped first; msg is then left as it was.
    template <data_handle Msg>
    bool offer(Msg&& msg) {
        int64_t spin_end_ns = 0;
        for (;;) {
            // Before the push: once stopped, nothing more goes in, also while there is room.
            if (stopped()) {
                return false;
            }
            if (try_push(std::forward<Msg>(msg))) {
                return true;
            }
            if (busy_poll_ && receiving_.load(std::memory_order_relaxed) &&
                still_spinning(spin_end_ns)) {
                continue;
            }
            // acq_rel on the flag both sides change: pairs with the consumer's exchange in
            // after_dequeue. Whichever comes second sees the other: either the consumer sees
            // the flag, or this one reads the consumer's exchange and so the slot it freed.
            producer_waiting_.exchange(true, std::memory_order_acq_rel);
            if (try_push(std::forward<Msg>(msg))) {
                producer_waiting_.store(false, std::memory_order_relaxed);
                return true;
            }
            wait_main();
        }
    }
    // Producer (main thread) only. Sleeps until the consumer can take data (mark_ready).
    // False when the run was stopped first.
    bool wait_ready();
    // Producer (main thread) only: the last buffer is queued. From now on the consumer
    // sleeps once the queue is empty, busy polling or not. The consumer is woken to look, so
    // that it can tell when everything is out (mark_all_sent).
    void end_input() {
        producer_thread_.check();
        // release: what the producer counted before pairs with the acquire in input_ended
        input_ended_.store(true, std::memory_order_release);
        signal(data_fd_.get());
    }
    // Producer (main thread) only. Asks the consumer for the drain and sleeps until it says
    // everything is out (finish_drain). False when the run was stopped first.
    bool drain_and_finish();
    // Producer (main thread) only, after end_input. Sleeps until the consumer says that
    // everything queued is out (mark_all_sent), without ending anything. False when the run
    // was stopped first.
    bool wait_all_sent() { return wait_for(all_sent_); }

    // Any thread: the consumer has said it can take data.
    bool is_ready() const { return ready_.load(std::memory_order_acquire); }

    // Consumer (poller thread) only, from here on.
    // Readable when the consumer should look at the queue again: the poller waits for it.
    fd_t consumer_fd() const { return data_fd_.get(); }
    // Takes what made consumer_fd readable.
    void clear_consumer_wake();
    // Makes consumer_fd readable, so the consumer comes back through its event loop.
    void wake_consumer_later();
    // The oldest buffer into msg; false when none is queued, msg then unchanged. Inline: it
    // runs for every buffer, and only every STAGE_SIZE-th one goes to the queue.
    bool take(data_t& msg) {
        if (staged_head_ == staged_count_ && !refill()) {
            return false;
        }
        msg = std::move(staged_[staged_head_++]);
        return true;
    }
    // Nothing is left to take.
    bool empty() const { return staged_head_ == staged_count_ && queue_.isEmpty(); }
    // Drops everything queued, so the producer never blocks on a queue nobody empties.
    void discard_all();
    // The queue ran empty: marks the consumer idle, so that the producer's next buffer makes
    // consumer_fd readable (false), unless that buffer has come meanwhile (true: take again).
    // Busy polling while more is coming, it returns false with consumer_fd readable again.
    bool go_idle();
    // The consumer can take data from now on; wakes the producer.
    void mark_ready();
    // Wakes the producer to look at its conditions again.
    void wake_producer();
    // The producer asked for the drain and has not been told it is done.
    bool drain_pending() const {
        // acquire: pairs with the release in drain_and_finish; the producer has queued its
        // last buffer before it asked
        return drain_requested_.load(std::memory_order_acquire) &&
               !drained_.load(std::memory_order_relaxed);
    }
    // Everything is out: ends the producer's drain_and_finish.
    void finish_drain();
    // The producer has queued its last buffer (end_input), and what it did before is seen.
    bool input_ended() const { return input_ended_.load(std::memory_order_acquire); }
    // Everything the producer queued is out: ends its wait_all_sent.
    void mark_all_sent() {
        // release: pairs with the acquire in wait_all_sent
        all_sent_.store(true, std::memory_order_release);
        wake_producer();
    }
    // Consumer, or before it sees the hand-off: whether anything can go out at all (TCP: a
    // client is connected; true until said otherwise). Without a receiver busy polling
    // sleeps: spinning would wait for nothing.
    void set_receiving(bool on) { receiving_.store(on, std::memory_order_relaxed); }

private:
    // Producer side of the idle protocol: wakes the consumer when it gave up on an empty
    // queue.
    void wake_consumer() {
        // acq_rel on the flag both sides change: pairs with the consumer's exchange in
        // go_idle. Whichever comes second sees the other: either this exchange finds the
        // consumer idle, or the consumer's reads this one and so the new element.
        if (consumer_idle_.exchange(false, std::memory_order_acq_rel)) {
            signal(data_fd_.get());
        }
    }
    // Producer: sleeps on the main eventfd and the stop descriptor, then drains the former.
    void wait_main();
    // Producer: sleeps until the consumer sets `flag`; false when stopped first.
    bool wait_for(const std::atomic<bool>& flag);
    bool stopped() const { return stop_ != nullptr && stop_->stop_requested(); }
    static void signal(fd_t fd);
    // Consumer: the next buffers from the queue into the emptied stage; false when none.
    bool refill();
    // Consumer: wakes the producer once the queue has room for half of it again.
    void after_dequeue();
    // Producer, busy polling: true while a spin started at the first call (spin_end_ns 0,
    // set here) is within PRODUCER_SPIN_NS.
    static bool still_spinning(int64_t& spin_end_ns) {
        const int64_t now = mono_ns();
        if (spin_end_ns == 0) {
            spin_end_ns = now + PRODUCER_SPIN_NS;
        }
        return now < spin_end_ns;
    }

    // The cache line the fields below are laid out by.
    static constexpr size_t CACHE_LINE = 64;

    spsc_queue<data_t> queue_;
    const stop_token* stop_ = nullptr;
    bool busy_poll_ = false;
    unique_fd data_fd_;  // eventfd, the consumer sleeps on it: more data
    unique_fd main_fd_;  // eventfd, the producer sleeps on it: ready, room, drained
    thread_affinity producer_thread_;

    // Consumer only: buffers taken from the queue and not yet handed out, in order. Apart
    // from the flags below, which the producer changes with every buffer it queues: on their
    // cache line, the stage's indexes (moved with every buffer taken) would go back and forth
    // between the two threads' processors for each buffer.
    alignas(CACHE_LINE) std::array<data_t, STAGE_SIZE> staged_;
    size_t staged_head_ = 0;
    size_t staged_count_ = 0;

    // Changed by both threads, on a cache line of their own. The consumer starts asleep: the
    // first buffer must wake it.
    alignas(CACHE_LINE) std::atomic<bool> consumer_idle_{true};
    std::atomic<bool> producer_waiting_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> drain_requested_{false};
    std::atomic<bool> drained_{false};
    std::atomic<bool> all_sent_{false};
    // Whether busy polling may spin; relaxed, since they only choose between spinning and
    // the blocking waits, whose own protocol wakes whoever sleeps. input_ended_ also tells
    // the consumer that it can look for the end (input_ended, release and acquire).
    std::atomic<bool> receiving_{true};     // written by the consumer
    std::atomic<bool> input_ended_{false};  // written by the producer
};

}  // namespace kor
