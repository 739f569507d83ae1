#include "net/engine_base.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <iostream>
#include <memory>

#include "base/debug_dump.h"
#include "base/errors.h"
#include "base/run_flag.h"
#include "net/pacing.h"

namespace kor {

namespace {

constexpr int WRITABLE_SLICE_MS = 100;  // bounds how long a stop request goes unseen
constexpr uint64_t US_PER_S = 1000000;

uint64_t to_us(const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * US_PER_S + static_cast<uint64_t>(t.tv_usec);
}

// Waits until the socket can take data (or reports an error, which the send then shows).
// False when the run flag was cleared while it stayed full.
bool wait_writable(pollfd& pfd) {
    for (;;) {
        pfd.revents = 0;
        if (poll(&pfd, 1, WRITABLE_SLICE_MS) > 0) {
            return true;
        }
        if (!keep_running_.load(std::memory_order_relaxed)) {
            return false;
        }
    }
}

}  // namespace

engine_base::engine_base() : m_speed_(0), queue_view_(nullptr) {}

engine_base::~engine_base() = default;

int32_t engine_base::create_socket(int32_t domain, int32_t type, int32_t protocol) {
    return socket(domain, type, protocol);
}

int32_t engine_base::unblock_socket(fd_t s) {
    int flags = fcntl(s, F_GETFL, 0);
    if (flags == -1) {
        flags = 0;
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

int32_t engine_base::pull_msg_from_pipe(data_t& msg) {
    // acquire: pairs with the release store in create_queue
    spsc_queue<data_t>* queue = queue_view_.load(std::memory_order_acquire);
    if (queue != nullptr && queue->try_dequeue(msg)) {
        return 0;
    }
    errno = EAGAIN;
    return -1;
}

void engine_base::set_speed(uint64_t speed) {
    m_speed_ = speed;
    if (speed != 0) {
        stats.top_speed = false;
    }
}

void engine_base::calc_sleep_time(uint64_t len, timestamp_t* sent_timestamp, uint64_t start_us) {
    details::calc_sleep_time(stats, m_speed_, len, to_us(*sent_timestamp), start_us);
}

bool engine_base::tcpr_sleep(timespec* nap_this_time, timeval* now) {
    return details::pace_wait(*nap_this_time, *now, keep_running_);
}

int32_t engine_base::wait_to_send(fd_t sock_fd, const data_t& msg, ssize_t nbytes) {
    pollfd pfd{};
    pfd.fd = sock_fd;
    pfd.events = POLLOUT;
    const char* position = msg->buf + nbytes;
    size_t length = msg->length - static_cast<uint64_t>(nbytes);
    for (;;) {
        std::cout << "Using poll wait to send " << length << " bytes." << std::endl;
        if (!wait_writable(pfd)) {
            return SEND_ABANDONED;
        }
        const ssize_t n = send_data(position, length);
        if (n >= 0 && static_cast<size_t>(n) == length) {
            return 0;
        }
        if (n < 0) {
            if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
                verify_cond(length > 0);
                continue;
            }
            return -1;
        }
        position += n;
        length -= static_cast<size_t>(n);
    }
}

void engine_base::send_step(fd_t sock_fd) {
    data_t msg;
    if (pull_msg_from_pipe(msg) != 0) {
        return;
    }
    const uint64_t length = msg->length;

    timeval now{};
    if (!stats.top_speed) {
        gettimeofday(&now, nullptr);
        if (stats.start_time.tv_sec == 0 && stats.start_time.tv_usec == 0) {
            stats.start_time = now;
        }
        if (stats.skip_length > length) {
            stats.skip_length -= length;
        } else {
            gettimeofday(&now, nullptr);
            stats.skip_length = 0;
            calc_sleep_time(length, &stats.end_time, to_us(stats.start_time));
            if (!tcpr_sleep(&stats.nap, &now)) {
                return;  // stopping before the message was due: it is not sent
            }
        }
    }

    int32_t rc = 0;
    const ssize_t n = send_data(msg->buf, length);
    if (n < 0 || static_cast<uint64_t>(n) != length) {
        const int send_errno = errno;
        if ((n == -1 && (send_errno == EAGAIN || send_errno == EINTR)) || n >= 0) {
            const ssize_t sent = n < 0 ? 0 : n;
            std::cout << "Warning: unable to send all data, already send len: " << sent
                      << std::endl;
            rc = wait_to_send(sock_fd, msg, sent);
        } else {
            rc = -1;
        }
    }
    if (rc == SEND_ABANDONED) {
        return;
    }
    if (rc != 0) {
        std::cout << send_error_text() << std::endl;
        on_send_error();
        return;
    }

    if (g_debug_mode.load(std::memory_order_relaxed) != 0) {
        binary_output(msg->buf, length);
    }
    if (!stats.top_speed) {
        stats.end_time = now;
        stats.bytes_sent += length;
    }
}

bool engine_base::create_queue() {
    if (queue_ != nullptr) {
        return false;
    }
    queue_ = std::make_shared<spsc_queue<data_t>>(QUEUE_SIZE);
    verify_cond(queue_ != nullptr);
    // release: pairs with the acquire loads in push_msg_to_pipe and pull_msg_from_pipe, so
    // neither thread sees the pointer before the queue is built
    queue_view_.store(queue_.get(), std::memory_order_release);
    return true;
}

}  // namespace kor
