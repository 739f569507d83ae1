#include "net/engine_base.h"

#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/debug_dump.h"
#include "base/errors.h"

namespace kor {

void engine_base::wakeup_handler::in_event() {
    owner_.check_poller_thread();
    (owner_.*on_wake_)();
}

engine_base::engine_base(std::weak_ptr<epoll_t> poller)
    : poller_(std::move(poller)),
      data_handler_(*this, &engine_base::on_data),
      timer_handler_(*this, &engine_base::on_timer) {
    if (auto p = poller_.lock()) {
        data_handle_ = p->add_fd(input_.consumer_fd(), &data_handler_);
        p->set_pollin(data_handle_);
        timer_handle_ = p->add_fd(due_.timer_fd(), &timer_handler_);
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
}

void engine_base::attach_run(run_counters& counters, pacer& pace, bool busy_poll,
                             int64_t spin_margin_floor_ns) {
    counters_ = &counters;
    pacer_ = &pace;
    input_.set_busy_poll(busy_poll);
    due_.configure(busy_poll, spin_margin_floor_ns);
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

void engine_base::on_data() {
    input_.clear_consumer_wake();
    pump();
}

void engine_base::on_timer() {
    due_.timer_fired();
    pump();
}

bool engine_base::take_next() {
    for (;;) {
        if (!input_.take(current_)) {
            return false;
        }
        // relaxed: a reference to a file found cut short is of no use, whenever that was seen
        if (current_->file == nullptr || !current_->file->damaged.load(std::memory_order_relaxed)) {
            break;
        }
        current_.reset();
    }
    ++taken_seq_;
    if (pacer_->paced()) {
        if (due_.begin_first()) {
            warm_up();
        }
        due_ns_ =
            pacer_->due_ns({current_->capture_ns, current_->flags, current_->length}, mono_ns());
        if (due_ns_ == pacer::END_OF_RUN) {
            schedule_over_ = true;
            schedule_over_flag_.store(true, std::memory_order_relaxed);
            input_.wake_producer();
        }
    }
    return true;
}

void engine_base::publish_progress() {
    const input_positions::position at = counters_->positions.at(delivered_seq_);
    if (at.pass == 0) {
        return;  // queued without a position (an engine fed directly)
    }
    counters_->sent_pass.set(at.pass);
    counters_->sent_pass_bytes.set(at.bytes);
    counters_->sent_pass_files.set(at.files);
    // The passes before this message's are out whole: the queue keeps their order.
    counters_->passes_sent.set(at.pass - 1);
}

void engine_base::check_all_sent() {
    if (all_sent_ || !input_.input_ended() || current_ || !input_.empty() || !output_idle()) {
        return;
    }
    all_sent_ = true;
    // The producer counted the passes it read to their end before it ended the input. They
    // are all out, unless the end of the schedule dropped messages: then only the passes
    // before the first one dropped.
    const uint64_t read = counters_->passes.get();
    if (dropped_) {
        counters_->passes_sent.set(dropped_pass_ > 0 ? std::min(read, dropped_pass_ - 1) : read);
    } else {
        counters_->passes_sent.set(read);
        if (read != 0 && read == counters_->sent_pass.get()) {
            // The last pass is out to its end, including what its reader passed over after
            // the last message (frames filtered out, an empty file).
            counters_->sent_pass_bytes.set(counters_->pass_bytes_done.get());
            counters_->sent_pass_files.set(counters_->pass_files_done.get());
        }
    }
    input_.mark_all_sent();
}

void engine_base::check_drained() {
    check_all_sent();
    if (input_.drain_pending() && !current_ && input_.empty() && output_idle()) {
        on_drained();
        input_.finish_drain();
    }
}

bool engine_base::go_idle() {
    check_drained();
    return input_.go_idle();
}

bool engine_base::wait_until_due(int64_t& now_ns) {
    switch (due_.wait(due_ns_, now_ns, [this] { warm_up(); })) {
        case due_wait::outcome::due:
            return true;
        case due_wait::outcome::spin_around:
            input_.wake_consumer_later();
            return false;
        case due_wait::outcome::timer_set:
            break;
    }
    return false;
}

void engine_base::drop_current() {
    // The schedule has ended: nothing more goes out, and the producer must not block on a
    // queue nobody empties.
    if (!dropped_ && current_) {
        dropped_ = true;
        dropped_pass_ = counters_->positions.at(taken_seq_).pass;
    }
    current_.reset();
    input_.discard_all();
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
    check_poller_thread();
    // A few rounds of take-deliver-flush; a flush may make room for more at once.
    for (int round = 0; round < 4; ++round) {
        enum class stop { none, empty, blocked, waiting, flush_first } why = stop::none;
        uint32_t taken = 0;
        uint64_t bytes = 0;
        int64_t first_deliver_ns = 0;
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
            due_.message_sent();
            if (taken == 0 && first_deliver_ns == 0 && counters_->first_send_ns.get() == 0) {
                // Sending starts before the first batch is handed over: a run whose every
                // message goes in that batch still has a time it was sending in.
                first_deliver_ns = mono_ns();
            }
            deliver(current_);
            delivered_seq_ = taken_seq_;
            ++taken;
            bytes += current_->length;
            current_.reset();
        }
        flush_output();
        if (taken > 0) {
            publish_progress();
            const int64_t t = mono_ns();
            if (counters_->first_send_ns.get() == 0) {
                counters_->first_send_ns.set(
                    static_cast<uint64_t>(first_deliver_ns != 0 ? first_deliver_ns : t));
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
                // Every message queued before the one that waits has been handed over; with
                // the output flushed, the passes before its own are out whole now, not only
                // once it goes: a stop while it waits (a --loop-delay) counted one too few.
                if (const uint64_t pass = counters_->positions.at(taken_seq_).pass;
                    pass > 1 && output_idle()) {
                    counters_->passes_sent.set(pass - 1);
                }
                return;  // the timer calls again
            case stop::none:
            case stop::flush_first:
                break;  // budget spent, or the next one waits in the next round
        }
    }
    // Let the other registrations have their turn, then go on.
    input_.wake_consumer_later();
}

}  // namespace kor
