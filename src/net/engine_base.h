// The base of the sending engines: the hand-off from the producer (main thread) to the
// engine's queue, the rate, and the send step with its pacing and poll-and-retry, which
// run on the poller thread.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <ctime>
#include <string>
#include <type_traits>
#include <utility>

#include "base/types.h"
#include "net/replay_stats.h"
#include "poll/i_poll_events.h"
#include "queue/data_buffer.h"
#include "queue/spsc_queue.h"

namespace kor {

// A buffer handle as the producer holds it: a data_t lvalue (copied) or rvalue (moved).
template <typename T>
concept data_handle = std::same_as<std::remove_cvref_t<T>, data_t>;

class engine_base : public i_poll_events {
public:
    // wait_to_send gave the rest of the buffer up because the run is being stopped.
    static constexpr int32_t SEND_ABANDONED = 1;
    static constexpr size_t QUEUE_SIZE = 1024;

    engine_base();
    // Releases the queue with whatever is still in it.
    ~engine_base() override;
    engine_base(const engine_base&) = delete;
    engine_base& operator=(const engine_base&) = delete;

    // Main thread, once, right after construction: resolves the address text, opens and
    // registers the socket. 0 on success; -1 with errno set, and no socket left open.
    virtual int32_t set_local_address(std::string& addr) = 0;

    // socket(); a descriptor, or -1 with errno.
    int32_t create_socket(int32_t domain, int32_t type, int32_t protocol);
    // Adds O_NONBLOCK; 0, or -1 with errno.
    int32_t unblock_socket(fd_t s);
    // Close-on-exec; a failure ends the process.
    void make_socket_noninheritable(fd_t s);
    // SO_REUSEADDR; the setsockopt result.
    int32_t set_reuse_address(fd_t s, bool on_);

    // Producer thread only. The queue gets a copy of an lvalue or takes over an rvalue.
    // 0 when queued; -1 with errno EAGAIN when the queue is full or does not exist yet,
    // and the caller's pointer is then left as it was.
    template <data_handle Msg>
    int32_t sendto(Msg&& msg) {
        return push_msg_to_pipe(std::forward<Msg>(msg));
    }
    template <data_handle Msg>
    int32_t push_msg_to_pipe(Msg&& msg) {
        // acquire: pairs with the release store in create_queue
        spsc_queue<data_t>* queue = queue_view_.load(std::memory_order_acquire);
        if (queue != nullptr && queue->enqueue(std::forward<Msg>(msg))) {
            return 0;
        }
        errno = EAGAIN;
        return -1;
    }
    // Consumer (poller) thread only. 0 with the oldest buffer in msg; -1 with errno EAGAIN
    // when there is none, msg then unchanged.
    int32_t pull_msg_from_pipe(data_t& msg);

    // Main thread, before the first buffer is queued. A non-zero rate (bits per second)
    // turns pacing on for the rest of the process; 0 leaves it as it was.
    void set_speed(uint64_t speed);

    // Poller thread. The pacing calculation for a message of len bytes against the last
    // paced send *sent_timestamp: writes stats.nap or stats.skip_length. Throws kor_ex
    // "speed is zero." without a rate.
    void calc_sleep_time(uint64_t len, timestamp_t* sent_timestamp, uint64_t start_us);
    // Poller thread. Waits out *nap_this_time from *now by spinning on the clock and
    // advances *now. Returns false, without having waited it out, once the process-wide
    // run flag is cleared.
    bool tcpr_sleep(timespec* nap_this_time, timeval* now);
    // Poller thread. Sends msg from byte nbytes on, waiting for writability before each
    // attempt in slices of 100 ms. 0 when all is sent, -1 on a send error, SEND_ABANDONED
    // when the run flag was cleared while the socket stayed full.
    int32_t wait_to_send(fd_t sock_fd, const data_t& msg, ssize_t nbytes);

protected:
    // The engine's send call (send or sendto), flags 0; its result with errno.
    virtual ssize_t send_data(const char* data, size_t length) = 0;
    // The line written when a send fails.
    virtual const char* send_error_text() const = 0;
    // After a failed send: stop writing on the failed socket.
    virtual void on_send_error() = 0;

    // Poller thread, from out_event: takes one buffer, paces it and sends it on sock_fd
    // (used for the writability waits of the retry).
    void send_step(fd_t sock_fd);

    // Creates the queue once; later calls do nothing. True when this call created it.
    bool create_queue();

private:
    uint64_t m_speed_;
    // Owner of the queue; touched only by the thread that creates it and the destructor.
    queue_ptr queue_;
    // The same queue for both threads: null until create_queue publishes it.
    std::atomic<spsc_queue<data_t>*> queue_view_;
};

}  // namespace kor
