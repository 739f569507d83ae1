// The base of the sending engines: what the TCP and UDP engines' sockets have in common, and
// the send loop on the poller thread that takes buffers from the hand-off (queue/handoff.h),
// waits for their due time (pace/due_wait.h) and hands them to the derived engine. Set up on
// the main thread, which then feeds the hand-off; the loop and every callback run on the
// poller thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/diagnostics.h"
#include "base/stop_token.h"
#include "base/thread_affinity.h"
#include "base/types.h"
#include "pace/due_wait.h"
#include "pace/pacer.h"
#include "poll/epoll.h"
#include "poll/i_poll_events.h"
#include "queue/data_buffer.h"
#include "queue/handoff.h"
#include "stats/run_counters.h"

namespace kor {

class debug_dump;

class engine_base : public i_poll_events {
public:
    static constexpr size_t QUEUE_SIZE = handoff::QUEUE_SIZE;
    // Messages (and bytes) sent per wake-up before other events get their turn.
    static constexpr uint32_t SEND_BUDGET = 64;
    static constexpr uint64_t SEND_BUDGET_BYTES = 1ULL << 20;

    // Registers the hand-off's and the due-time wait's descriptors with the poller; a failure
    // ends the process.
    explicit engine_base(std::weak_ptr<epoll_t> poller);
    // Deregisters them; the hand-off then closes its own and releases what is queued. Runs
    // after the poller thread has been joined.
    ~engine_base() override;
    engine_base(const engine_base&) = delete;
    engine_base& operator=(const engine_base&) = delete;

    // Main thread, before set_local_address: the run's counters and pacer, which must outlive
    // the poller thread, whether waits spin, and the floor of the pacing wait's spin margin
    // (0 to due_wait::MAX_SPIN_MARGIN_NS). Without it the engine counts into its own
    // counters and sends at top speed.
    void attach_run(run_counters& counters, pacer& pace, bool busy_poll,
                    int64_t spin_margin_floor_ns = due_wait::SPIN_MARGIN_NS);
    // Main thread, before anything waits: the run's stop, which ends every wait of the
    // producer; it must outlive the engine. Without it the producer's waits end only by
    // what they wait for.
    void attach_stop(const stop_token& stop) { input_.attach_stop(stop); }
    // Main thread, before set_local_address: the run's debug dump (--debug 1), which gets
    // every message sent; it must outlive the poller thread. Without it nothing is dumped.
    void attach_dump(debug_dump& dump) { dump_ = &dump; }
    // Main thread, before set_local_address: where the engine's lines go (what it does as
    // information, what fails as warnings), from the poller thread; it must outlive that
    // thread. Without it the lines go nowhere.
    void attach_diagnostics(diagnostics& out) { out_ = &out; }
    // Main thread, once the poller thread has been joined: settles what only the end of the
    // run tells. Idempotent.
    virtual void after_stop() {}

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

    // The producer's end of the hand-off, main thread only (handoff says what each does).
    // offer queues a buffer, sleeping while the queue is full; wait_ready sleeps until the
    // engine can take data (UDP: at once; TCP: once the first client is connected);
    // end_input says the last buffer is queued; drain_and_finish sleeps until every queued
    // buffer is out (TCP: written to the clients, which then get the end of the stream).
    template <data_handle Msg>
    bool offer(Msg&& msg) {
        return input_.offer(std::forward<Msg>(msg));
    }
    bool wait_ready() { return input_.wait_ready(); }
    void end_input() { input_.end_input(); }
    bool drain_and_finish() { return input_.drain_and_finish(); }
    // After end_input: sleeps until everything queued is out (TCP: written to the clients,
    // which stay connected); false when the run was stopped first.
    bool wait_all_sent() { return input_.wait_all_sent(); }
    // Any thread: the engine has taken its first client (TCP) or can send (UDP).
    bool is_ready() const { return input_.is_ready(); }
    // Any thread: the pacer ended the schedule (a duration passed); nothing more is sent.
    bool schedule_over() const { return schedule_over_flag_.load(std::memory_order_relaxed); }

    run_counters& counters() { return *counters_; }

protected:
    // A line of the engine's: what it does, or what went wrong (client events, send errors).
    void info(const std::string& line) const {
        if (out_ != nullptr) {
            out_->info(line);
        }
    }
    void warn(const std::string& line) const {
        if (out_ != nullptr) {
            out_->warn(line);
        }
    }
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
    void mark_ready() { input_.mark_ready(); }
    // Poller thread, or before it sees the engine: whether anything can go out at all (TCP:
    // a client is connected; true until said otherwise). Without a receiver busy polling
    // sleeps: spinning would wait for nothing.
    void set_receiving(bool on) { input_.set_receiving(on); }
    // Every poller callback of the engine and its registrations, first thing: they run on
    // the poller thread only (checked where thread checks are compiled in).
    void check_poller_thread() { poller_thread_.check(); }

    // NOLINTNEXTLINE(misc-non-private-member-variables-in-classes): the engines register on it
    std::weak_ptr<epoll_t> poller_;

private:
    // A registration handler that calls back into the engine when its descriptor (an
    // eventfd or a timerfd) is readable; the callback takes what made it readable.
    class wakeup_handler final : public i_poll_events {
    public:
        using callback = void (engine_base::*)();
        wakeup_handler(engine_base& owner, callback on_wake) : owner_(owner), on_wake_(on_wake) {}
        void in_event() override;
        void out_event() override {}
        // An eventfd or a timerfd reports neither; reading it takes whatever it could be.
        void error_event() override { in_event(); }

    private:
        engine_base& owner_;
        callback on_wake_;
    };

    // Poller thread: the producer queued more (or asked for the drain), or the loop asked
    // to come back; pumps.
    void on_data();
    // Poller thread: the pacing timer fired; learns how late, then pumps.
    void on_timer();
    // Poller thread: waits for due_ns_ from now_ns; true when it is due now, false when a
    // timer (or, spinning, a data wake-up) will call pump again.
    bool wait_until_due(int64_t& now_ns);
    void drop_current();
    // Poller thread: the next buffer into current_, with its due time; false when none.
    bool take_next();
    // Poller thread: the drain the producer asked for is complete once nothing is left.
    void check_drained();
    // Poller thread: true when the queue turned out not to be empty after all.
    bool go_idle();
    // Poller thread: how far sending has come, from the position of the latest message
    // handed over (delivered_seq_), into the run's counters.
    void publish_progress();
    // Poller thread: once the input has ended and everything is out, the passes sent are
    // final; tells the producer.
    void check_all_sent();

    handoff input_;
    due_wait due_;
    run_counters own_counters_;
    top_speed_pacer own_pacer_;
    run_counters* counters_ = &own_counters_;
    pacer* pacer_ = &own_pacer_;
    debug_dump* dump_ = nullptr;
    diagnostics* out_ = nullptr;
    thread_affinity poller_thread_;

    wakeup_handler data_handler_;
    wakeup_handler timer_handler_;
    handle_t data_handle_ = nullptr;
    handle_t timer_handle_ = nullptr;

    // Poller thread only: the message to send next and its due time.
    data_t current_;
    int64_t due_ns_ = 0;
    bool schedule_over_ = false;
    // Poller thread only: the sequence numbers (from 1, in queue order) of the latest message
    // taken from the queue and of the latest handed over; the pass of the first message the
    // end of the schedule dropped (0: none dropped); whether all_sent was told.
    uint64_t taken_seq_ = 0;
    uint64_t delivered_seq_ = 0;
    uint64_t dropped_pass_ = 0;
    bool dropped_ = false;
    bool all_sent_ = false;
    // Read by the producer for every buffer it offers: on a cache line of its own, away from
    // the message the poller thread changes with every one it sends.
    alignas(64) std::atomic<bool> schedule_over_flag_{false};
};

}  // namespace kor
