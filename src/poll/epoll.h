// The event loop: one epoll set and one worker thread that calls the registered handlers.
// Registration calls come from the controlling thread during set-up and from callbacks on
// the worker; changes to one registration must not come from two threads at once.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/diagnostics.h"
#include "base/types.h"
#include "poll/i_poll_events.h"

namespace kor {

inline constexpr int MAX_IO_EVENTS = 256;

class epoll_t {
public:
    struct poll_entry_t {
        // Written by rm_fd on any thread, read by the worker while it dispatches.
        std::atomic<fd_t> fd;
        epoll_event ev;
        i_poll_events* events;
        // The list the entry is on: the live registrations (both links) or the retired ones
        // waiting to be freed (next only). Changed under entries_mutex_.
        poll_entry_t* prev;
        poll_entry_t* next;
    };

    // Creates the epoll set; a failure ends the process. An exception escaping a handler on
    // the worker ends the process too, its text said through `fatal_out` (the run's lines,
    // which the caller keeps for the poller's life) or, without one, on standard error.
    explicit epoll_t(diagnostics* fatal_out = nullptr);
    // Stops and joins the worker, then frees every entry and closes the epoll set.
    ~epoll_t();
    epoll_t(const epoll_t&) = delete;
    epoll_t& operator=(const epoll_t&) = delete;
    epoll_t(epoll_t&&) = delete;
    epoll_t& operator=(epoll_t&&) = delete;

    // Registers fd with an empty interest mask: nothing is delivered until it is armed.
    // The handler must outlive the registration. Returns the registration handle.
    handle_t add_fd(fd_t fd, i_poll_events* events);
    // Takes the descriptor out of the set and marks the entry retired; no callback runs
    // for it afterwards. The caller closes the descriptor afterwards, never before. The
    // entry is freed once no event batch can point to it any more: by the worker after its
    // current batch, or by the destructor.
    void rm_fd(handle_t handle);
    void set_pollin(handle_t handle);
    void reset_pollin(handle_t handle);
    void set_pollout(handle_t handle);
    void reset_pollout(handle_t handle);

    // Starts the worker thread under `name`. Returns non-zero, starting nothing, when a
    // worker already runs.
    int start_poller(const char* name);
    // Clears the run flag, wakes the worker and joins it.
    // Never call it from the worker itself.
    void stop_poller();

    // Any thread: the entries allocated and not yet freed, live and retired.
    size_t entry_count() const { return entry_count_.load(std::memory_order_relaxed); }

private:
    void modify(poll_entry_t* entry);
    // Worker, between two batches: frees the entries retired so far.
    void free_retired();
    void loop();
    // The worker's body: an exception escaping a handler ends the process with its text.
    void run_worker();

    std::atomic<bool> keep_running_;
    diagnostics* const fatal_out_;
    epoll_fd_t epoll_fd_;
    fd_t wake_fd_;  // written by stop_poller
    std::thread worker_thread_;
    // Registrations come and go on both threads: every reconnecting client adds one and
    // retires one, so retired entries are freed as they go instead of living as long as the
    // poller. Taken by add_fd, rm_fd and free_retired, never while a handler runs.
    std::mutex entries_mutex_;
    poll_entry_t* live_ = nullptr;     // under entries_mutex_
    poll_entry_t* retired_ = nullptr;  // under entries_mutex_
    // Set by rm_fd and cleared by free_retired, both under the mutex; read by the worker
    // after each batch so that a batch without retirements takes no lock. Relaxed: the
    // mutex orders the lists, and a retirement the worker misses waits for the next batch.
    std::atomic<bool> has_retired_{false};
    std::atomic<size_t> entry_count_{0};
    // Bumped with release by every registration call and read with acquire by the worker
    // after each wait, so what a thread wrote before arming a registration is visible to the
    // callbacks the arming enables. The kernel orders this as well, but the C++ memory model
    // and the thread sanitizer do not see through epoll_ctl and epoll_wait.
    std::atomic<uint32_t> registration_changes_;
};

}  // namespace kor
