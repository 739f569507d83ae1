// The base of the sending engines: the hand-off from the producer (main thread) to the
// engine's queue with its blocking waits, and the send loop on the poller thread that takes
// buffers from the queue, waits for their due time and hands them to the derived engine.
//
// Nothing here spins while there is nothing to do: the producer sleeps in poll() on the
// engine's main-thread eventfd and the stop descriptor; the poller thread sleeps in
// epoll_wait, woken by the data eventfd (the producer writes it when it fills an empty queue
// the consumer had given up on), by the pacing timerfd, or by the engine's sockets. Busy
// polling spins these waits only while something is coming: more input, a due time, a
// receiver taking data; with no receiver (TCP without a client) or after the last input
// they sleep as without it.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/stop_token.h"
#include "base/types.h"
#include "pace/pacer.h"
#include "pace/wake_margin.h"
#include "poll/epoll.h"
#include "poll/i_poll_events.h"
#include "queue/data_buffer.h"
#include "queue/spsc_queue.h"
#include "stats/run_counters.h"

namespace kor {

class debug_dump;

// A buffer handle as the producer holds it: a data_t lvalue (copied) or rvalue (moved).
template <typename T>
concept data_handle = std::same_as<std::remove_cvref_t<T>, data_t>;

class engine_base : public i_poll_events {
public:
    static constexpr size_t QUEUE_SIZE = 1024;
    // A pacing wait sleeps on the timer until a margin before the due time and spins the
    // rest: timer wake-ups arrive tens of microseconds late, by how much depends on the
    // machine. The margin follows this run's own wake-ups (wake_margin), never below
    // SPIN_MARGIN_NS, which a machine with precise timers needs, nor above
    // MAX_SPIN_MARGIN_NS, past which spinning would cost more than the lateness it hides.
    static constexpr int64_t SPIN_MARGIN_NS = 50 * NS_PER_US;
    static constexpr int64_t MAX_SPIN_MARGIN_NS = 250 * NS_PER_US;
    // The run's first message, which may wait long (a start instant) and is followed by a
    // warm-up: the first wake-up after a long sleep is the latest, and the warm-up is given
    // the time it needs when there is at least WARM_UP_NS left.
    static constexpr int64_t FIRST_SPIN_MARGIN_NS = 500 * NS_PER_US;
    static constexpr int64_t WARM_UP_NS = 50 * NS_PER_US;
    // Messages (and bytes) sent per wake-up before other events get their turn.
    static constexpr uint32_t SEND_BUDGET = 64;
    static constexpr uint64_t SEND_BUDGET_BYTES = 1ULL << 20;
    // Buffers taken from the queue at once.
    static constexpr size_t STAGE_SIZE = 64;

    // Registers the data and timer descriptors with the poller; a failure ends the process.
    explicit engine_base(std::weak_ptr<epoll_t> poller);
    // Deregisters and closes them and releases the queue. Runs after the poller thread has
    // been joined.
    ~engine_base() override;
    engine_base(const engine_base&) = delete;
    engine_base& operator=(const engine_base&) = delete;

    // Main thread, before set_local_address: the run's counters and pacer, which must outlive
    // the poller thread, and whether waits spin. Without it the engine counts into its own
    // counters and sends at top speed.
    void attach_run(run_counters& counters, pacer& pace, bool busy_poll);
    // Main thread, before anything waits: the run's stop, which ends every wait of the
    // producer; it must outlive the engine. Without it the producer's waits end only by
    // what they wait for.
    void attach_stop(const stop_token& stop) { stop_ = &stop; }
    // Main thread, before set_local_address: the run's debug dump (--debug 1), which gets
    // every message sent and every datagram received; it must outlive the poller thread.
    // Without it nothing is dumped.
    void attach_dump(debug_dump& dump) { dump_ = &dump; }

    // Main thread, once, right after construction: resolves the address text, opens and
    // registers the socket. 0 on success; -1 with errno set, and no socket left open.
    virtual int32_t set_local_address(std::string& addr) = 0;

    // socket(), close-on-exec (type may add SOCK_NONBLOCK); a descriptor, or -1 with errno.
    int32_t create_socket(int32_t domain, int32_t type, int32_t protocol);
    // Adds O_NONBLOCK; 0, or -1 with errno.
    int32_t unblock_socket(fd_t s);
    // Close-on-exec, for a descriptor made elsewhere; a failure ends the process.
    void make_socket_noninheritable(fd_t s);
    // SO_REUSEADDR; the setsockopt result.
    int32_t set_reuse_address(fd_t s, bool on_);

    // Producer thread only. The queue gets a copy of an lvalue or takes over an rvalue.
    // 0 when queued; -1 with errno EAGAIN when the queue is full, and the caller's pointer
    // is then left as it was.
    template <data_handle Msg>
    int32_t sendto(Msg&& msg) {
        return push_msg_to_pipe(std::forward<Msg>(msg));
    }
    template <data_handle Msg>
    int32_t push_msg_to_pipe(Msg&& msg) {
        if (!queue_.enqueue(std::forward<Msg>(msg))) {
            errno = EAGAIN;
            return -1;
        }
        wake_consumer();
        return 0;
    }
    // Producer thread only. Queues msg, sleeping while the queue is full. False when the run
    // was stopped first; msg is then left as it was.
    template <data_handle Msg>
    bool offer(Msg&& msg) {
        for (;;) {
            // Before the push: once stopped, nothing more goes in, also while there is room.
            if (stopped()) {
                return false;
            }
            if (push_msg_to_pipe(std::forward<Msg>(msg)) == 0) {
                return true;
            }
            if (busy_poll_ && receiving_.load(std::memory_order_relaxed)) {
                continue;
            }
            // acq_rel on the flag both sides change: pairs with the consumer's exchange in
            // after_dequeue. Whichever comes second sees the other: either the consumer sees
            // the flag, or this one reads the consumer's exchange and so the slot it freed.
            producer_waiting_.exchange(true, std::memory_order_acq_rel);
            if (push_msg_to_pipe(std::forward<Msg>(msg)) == 0) {
                producer_waiting_.store(false, std::memory_order_relaxed);
                return true;
            }
            wait_main();
        }
    }

    // Main thread. Sleeps until the engine can take data (UDP: at once; TCP: once the first
    // client is connected). False when the run was stopped first.
    bool wait_ready();
    // Main thread: the last buffer is queued. From now on the poller thread sleeps once the
    // queue is empty, busy polling or not.
    void end_input() { input_ended_.store(true, std::memory_order_relaxed); }
    // Main thread. Sleeps until every queued buffer is out (TCP: written to the clients,
    // which then get the end of the stream). False when the run was stopped first.
    bool drain_and_finish();
    // Any thread: the engine has taken its first client (TCP) or can send (UDP).
    bool is_ready() const { return ready_.load(std::memory_order_acquire); }
    // Any thread: the pacer ended the schedule (a duration passed); nothing more is sent.
    bool schedule_over() const { return schedule_over_flag_.load(std::memory_order_relaxed); }

    // Consumer (poller) thread only. 0 with the oldest buffer in msg; -1 with errno EAGAIN
    // when there is none, msg then unchanged.
    int32_t pull_msg_from_pipe(data_t& msg);

    run_counters& counters() { return *counters_; }

protected:
    // Poller thread. Whether one more message may be handed over now (UDP: the batch has
    // room and the socket is not full; TCP: a client is ready for more). When false, the
    // derived engine calls pump once that changes.
    virtual bool can_deliver() = 0;
    // Poller thread. Takes msg into the engine's output: the next datagram of the batch, or
    // every connection's backlog. Nothing is written yet.
    virtual void deliver(const data_t& msg) = 0;
    // Poller thread. Writes what deliver took, as far as the sockets take it; when one is
    // full the derived engine arms its writability and calls pump again from there.
    virtual void flush_output() = 0;
    // Poller thread. True when nothing delivered is still waiting in the engine's own
    // buffers.
    virtual bool output_idle() const = 0;
    // Poller thread, once: the producer has finished and everything is out.
    virtual void on_drained() {}
    // Poller thread: runs the system's send path through once, where that can be done
    // without a receiver seeing it, so that the run's first message is not also the slowest
    // to go out. Called before the first paced message is given its due time and, when that
    // message has to wait, once more just before its final spin.
    virtual void warm_up() {}

    // What makes a socket report an error, as take_socket_errors found it.
    struct socket_errors {
        int pending = 0;        // the socket's own error (SO_ERROR); 0 for none
        int queued = 0;         // the first error number in its error queue; 0 for none
        int queue_entries = 0;  // entries taken from the error queue
        // False: there was nothing to take, so what was reported is a hang-up, which stays.
        bool any() const { return pending != 0 || queue_entries != 0; }
        int first() const { return pending != 0 ? pending : queued; }
    };
    // Poller thread, for the derived engines' error_event: takes (and so clears) socket s's
    // pending error and what its error queue holds.
    static socket_errors take_socket_errors(fd_t s);

    // Poller thread, for the derived engines: msg is out (or handed to the connections):
    // counted unless `count` is false (an engine that counts what its sockets take), and
    // dumped in debug mode, in send order.
    void account_sent(const dataBuffer& msg, bool count = true);
    // Poller thread: the run's debug dump, null when nothing is dumped.
    debug_dump* dump() const { return dump_; }

    // Poller thread: sends what is queued and due, up to SEND_BUDGET messages, then returns
    // to the event loop; it arranges its own next call (timer, data wake-up, writability).
    void pump();
    // Poller thread: the engine can take data from now on; wakes the producer.
    void mark_ready();
    // Poller thread: wakes the main thread to look at its conditions again.
    void wake_main();
    // Poller thread, or before it sees the engine: whether anything can go out at all (TCP:
    // a client is connected; true until said otherwise). Without a receiver busy polling
    // sleeps: spinning would wait for nothing.
    void set_receiving(bool on) { receiving_.store(on, std::memory_order_relaxed); }

    std::weak_ptr<epoll_t> poller_;

private:
    // A registration handler that drains its eventfd or timerfd and calls back into the
    // engine.
    class wakeup_handler final : public i_poll_events {
    public:
        using callback = void (engine_base::*)();
        wakeup_handler(engine_base& owner, fd_t fd, callback on_wake)
            : owner_(owner), fd_(fd), on_wake_(on_wake) {}
        void in_event() override;
        void out_event() override {}
        // An eventfd or a timerfd reports neither; reading it takes whatever it could be.
        void error_event() override { in_event(); }

    private:
        engine_base& owner_;
        fd_t fd_;
        callback on_wake_;
    };

    // Producer side of the idle protocol: wakes the consumer when it gave up on an empty
    // queue.
    void wake_consumer() {
        // acq_rel on the flag both sides change: pairs with the consumer's exchange in
        // go_idle. Whichever comes second sees the other: either this exchange finds the
        // consumer idle, or the consumer's reads this one and so the new element.
        if (consumer_idle_.exchange(false, std::memory_order_acq_rel)) {
            signal(data_fd_);
        }
    }
    // Main thread: sleeps on the main eventfd and the stop descriptor, then drains the former.
    void wait_main();
    // Main thread: sleeps until the poller thread sets `flag`; false when stopped first.
    bool wait_for(const std::atomic<bool>& flag);
    static void signal(fd_t fd);
    // Poller thread: true when the queue turned out not to be empty after all.
    bool go_idle();
    // Poller thread: wakes the producer once the queue has room for half of it again.
    void after_dequeue();
    // Poller thread: waits for due_ns_ from now_ns; true when it is due now, false when a
    // timer (or, spinning, a data wake-up) will call pump again.
    bool wait_until_due(int64_t& now_ns);
    void arm_timer(int64_t at_ns);
    // Poller thread: the pacing timer fired; learns how late, then pumps.
    void on_timer();
    void drop_current();
    bool stopped() const { return stop_ != nullptr && stop_->stop_requested(); }
    // Poller thread: the next buffer into current_, with its due time; false when none.
    bool take_next();
    // Poller thread: the drain the producer asked for is complete once nothing is left.
    void check_drained();

    spsc_queue<data_t> queue_;
    run_counters own_counters_;
    top_speed_pacer own_pacer_;
    run_counters* counters_ = &own_counters_;
    pacer* pacer_ = &own_pacer_;
    const stop_token* stop_ = nullptr;
    debug_dump* dump_ = nullptr;
    bool busy_poll_ = false;

    fd_t data_fd_;   // eventfd, poller thread sleeps on it: more data
    fd_t timer_fd_;  // timerfd, poller thread sleeps on it: a due time
    fd_t main_fd_;   // eventfd, main thread sleeps on it: ready, room, drained
    wakeup_handler data_handler_;
    wakeup_handler timer_handler_;
    handle_t data_handle_ = nullptr;
    handle_t timer_handle_ = nullptr;

    // Poller thread only: buffers taken from the queue and not yet sent, in order; the
    // message to send next and its due time.
    std::array<data_t, STAGE_SIZE> staged_;
    size_t staged_head_ = 0;
    size_t staged_count_ = 0;
    data_t current_;
    int64_t due_ns_ = 0;
    // Poller thread only: the time the pacing timer is set for (0: not set) and the margin
    // its wake-ups have shown to need.
    int64_t timer_set_ns_ = 0;
    wake_margin wake_margin_{SPIN_MARGIN_NS, MAX_SPIN_MARGIN_NS};
    bool schedule_over_ = false;
    bool warmed_up_ = false;      // warm_up ran before the first due time was asked for
    bool first_waiting_ = false;  // the run's first paced message is current and unsent

    // The poller thread starts asleep: the first buffer must wake it.
    std::atomic<bool> consumer_idle_{true};
    std::atomic<bool> producer_waiting_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> drain_requested_{false};
    std::atomic<bool> drained_{false};
    std::atomic<bool> schedule_over_flag_{false};
    // Whether busy polling may spin; relaxed, since they only choose between spinning and
    // the blocking waits, whose own protocol wakes whoever sleeps.
    std::atomic<bool> receiving_{true};     // written by the poller thread
    std::atomic<bool> input_ended_{false};  // written by the main thread
};

}  // namespace kor
