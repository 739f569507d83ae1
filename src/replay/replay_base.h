// The common base of both replays: owns the poller with its worker thread, the sending engine
// and, for TCP, the wake-up descriptor through which the engine reports its first client.
// Constructed, driven and destroyed on the main thread; in_event runs on the poller thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/run_flag.h"
#include "base/types.h"
#include "net/engine_base.h"
#include "poll/epoll.h"
#include "poll/i_poll_events.h"
#include "queue/data_buffer.h"

namespace kor {

class replay_base : public i_poll_events {
public:
    // Starts the poller thread, then sets up the engine for `prototype` on `address`
    // (listening for TCP, ready to send for UDP) at `speed` bits per second (0: no pacing).
    // An address, port or device that cannot be used ends the process with status 1 after
    // a line naming it; an unknown protocol throws kor_ex "Unknown protocol.".
    replay_base(addrname_t address, uint64_t speed, PROTOTYPE prototype, devname_t devname);
    // Stops and joins the poller thread before anything it may touch is released.
    ~replay_base() override;
    replay_base(const replay_base&) = delete;
    replay_base& operator=(const replay_base&) = delete;

    // Main thread only. Offers one buffer to the engine, once: a `data_t&` is shared (the
    // queue takes one more reference), a temporary is moved in. False when the engine has
    // no queue yet or it is full; the caller's buffer is then untouched.
    template <typename T>
    bool replay_internal(T&& data) {
        return engine_->sendto(std::forward<T>(data)) == 0;
    }

    // i_poll_events: the wake-up descriptor is readable (the first TCP client arrived).
    void in_event() override;
    void out_event() override {}

protected:
    // Repeats the offer at once while the run flag is set. False when the run was stopped
    // first; the buffer is then dropped by the caller.
    template <typename T>
    bool offer_until_accepted(T&& data) {
        while (keep_running_.load(std::memory_order_relaxed)) {
            // Forwarding again after a refusal is safe: a refused offer leaves it untouched.
            if (replay_internal(std::forward<T>(data))) {
                return true;
            }
        }
        return false;
    }
    // Spins until the engine can take data. False when the run was stopped first.
    bool wait_until_connected() const;
    // Spins until the run flag is cleared.
    static void wait_for_stop();

    // The replay loop of both replays: once the engine can take data, runs `one_pass`
    // (which returns false when the run was stopped meanwhile) until `loopback` passes are
    // done, then waits for the stop. The count is unsigned: 0 wraps to 4294967295 after the
    // first pass, in practice endless.
    template <typename Pass>
    void run_passes(uint32_t& loopback, Pass&& one_pass) {
        while (wait_until_connected()) {
            if (!one_pass() || --loopback == 0) {
                break;
            }
        }
        wait_for_stop();
    }

    // One pass over kept buffers, each shared with the queue. False when stopped meanwhile.
    bool offer_all(std::vector<data_t>& buffers) {
        for (data_t& buffer : buffers) {
            if (!offer_until_accepted(buffer)) {
                return false;
            }
        }
        return true;
    }

    fd_t wakeup_fd_;
    addrname_t in_address_;
    std::shared_ptr<epoll_t> poller_;
    std::shared_ptr<engine_base> engine_;
    handle_t handle_;
    // release (poller thread) / acquire (main thread): the engine's queue, created before
    // the wake-up, is visible once this reads true.
    std::atomic<bool> is_connected_;
    ProtocolType protocol_;
    devname_t devname_;

private:
    // The handler registered for the wake-up descriptor. The poller thread calls it, and not
    // the replay itself, because the replay's virtual dispatch changes under it while a derived
    // class is constructed or destroyed on the main thread; this one is complete before it is
    // registered and outlives the poller thread.
    class wakeup_events final : public i_poll_events {
    public:
        explicit wakeup_events(replay_base& owner) : owner_(owner) {}
        void in_event() override { owner_.replay_base::in_event(); }
        void out_event() override {}

    private:
        replay_base& owner_;
    };

    void process_term();
    fd_t create_eventfd();

    wakeup_events wakeup_events_;
};

}  // namespace kor
