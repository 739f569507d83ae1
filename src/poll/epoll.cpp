#include "poll/epoll.h"

#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's pthread_sigmask
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "base/errors.h"

namespace kor {

namespace {

// Each checked right after its own call, while errno is still its.
fd_t make_epoll_fd() {
    const fd_t fd = epoll_create1(EPOLL_CLOEXEC);
    verify_errno(fd != -1);
    return fd;
}

fd_t make_wake_fd() {
    const fd_t fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    verify_errno(fd != -1);
    return fd;
}

// Frees the entries linked from `entry` on; how many.
size_t free_chain(epoll_t::poll_entry_t* entry) {
    size_t freed = 0;
    while (entry != nullptr) {
        epoll_t::poll_entry_t* next = entry->next;
        delete entry;
        entry = next;
        ++freed;
    }
    return freed;
}

}  // namespace

epoll_t::epoll_t(diagnostics* fatal_out)
    : keep_running_(false),
      fatal_out_(fatal_out),
      epoll_fd_(make_epoll_fd()),
      wake_fd_(make_wake_fd()),
      registration_changes_(0) {
    // The stop wake-up carries no entry: a null pointer tells the worker to look at its flag.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    const int rc = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
    verify_errno(rc != -1);
}

epoll_t::~epoll_t() {
    stop_poller();
    // The worker is joined: no event batch can point to an entry any more.
    free_chain(live_);
    free_chain(retired_);
    if (epoll_fd_ != retired_fd) {
        ::close(epoll_fd_);
        epoll_fd_ = retired_fd;
    }
    ::close(wake_fd_);
}

handle_t epoll_t::add_fd(fd_t fd, i_poll_events* events) {
    auto* entry = new (std::nothrow) poll_entry_t;
    verify_alloc(entry);
    entry->fd.store(fd, std::memory_order_relaxed);
    entry->ev.events = 0;
    entry->ev.data.ptr = entry;
    entry->events = events;
    entry->prev = nullptr;
    {
        const std::lock_guard<std::mutex> lock(entries_mutex_);
        entry->next = live_;
        if (live_ != nullptr) {
            live_->prev = entry;
        }
        live_ = entry;
    }
    entry_count_.fetch_add(1, std::memory_order_relaxed);

    // release: pairs with the worker's acquire load after its wait
    registration_changes_.fetch_add(1, std::memory_order_release);
    const int rc = epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &entry->ev);
    verify_errno(rc != -1);
    return entry;
}

void epoll_t::rm_fd(handle_t handle) {
    auto* entry = static_cast<poll_entry_t*>(handle);
    const int rc =
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, entry->fd.load(std::memory_order_relaxed), &entry->ev);
    verify_errno(rc != -1);
    // relaxed is enough: the worker only compares it with retired_fd before each callback,
    // and the kernel no longer reports the descriptor.
    entry->fd.store(retired_fd, std::memory_order_relaxed);
    // Onto the retired list only now that the set no longer holds the descriptor: a batch
    // the worker fetches after it frees the list cannot point to the entry.
    const std::lock_guard<std::mutex> lock(entries_mutex_);
    if (entry->prev != nullptr) {
        entry->prev->next = entry->next;
    } else {
        live_ = entry->next;
    }
    if (entry->next != nullptr) {
        entry->next->prev = entry->prev;
    }
    entry->prev = nullptr;
    entry->next = retired_;
    retired_ = entry;
    has_retired_.store(true, std::memory_order_relaxed);
}

void epoll_t::free_retired() {
    poll_entry_t* chain = nullptr;
    {
        const std::lock_guard<std::mutex> lock(entries_mutex_);
        chain = retired_;
        retired_ = nullptr;
        has_retired_.store(false, std::memory_order_relaxed);
    }
    entry_count_.fetch_sub(free_chain(chain), std::memory_order_relaxed);
}

void epoll_t::modify(poll_entry_t* entry) {
    // Read before the release: once armed, the worker may retire and free the entry, and the
    // release is what orders this thread's last touch of it before that.
    const fd_t fd = entry->fd.load(std::memory_order_relaxed);
    // release: pairs with the worker's acquire load after its wait
    registration_changes_.fetch_add(1, std::memory_order_release);
    const int rc = epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &entry->ev);
    verify_errno(rc != -1);
}

void epoll_t::set_pollin(handle_t handle) {
    auto* entry = static_cast<poll_entry_t*>(handle);
    entry->ev.events |= EPOLLIN;
    modify(entry);
}

void epoll_t::reset_pollin(handle_t handle) {
    auto* entry = static_cast<poll_entry_t*>(handle);
    entry->ev.events &= ~static_cast<uint32_t>(EPOLLIN);
    modify(entry);
}

void epoll_t::set_pollout(handle_t handle) {
    auto* entry = static_cast<poll_entry_t*>(handle);
    entry->ev.events |= EPOLLOUT;
    modify(entry);
}

void epoll_t::reset_pollout(handle_t handle) {
    auto* entry = static_cast<poll_entry_t*>(handle);
    entry->ev.events &= ~static_cast<uint32_t>(EPOLLOUT);
    modify(entry);
}

int epoll_t::start_poller(const char* name) {
    if (worker_thread_.joinable()) {
        return -1;
    }
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = read(wake_fd_, &value, sizeof(value));
    keep_running_.store(true, std::memory_order_relaxed);
    // The worker never takes the stop signals: it is born with them blocked (a thread takes
    // its creator's mask), so they reach the thread that waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    worker_thread_ = std::thread(&epoll_t::run_worker, this);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_setname_np(worker_thread_.native_handle(), name);
    return 0;
}

void epoll_t::stop_poller() {
    keep_running_.store(false, std::memory_order_relaxed);
    // The worker sleeps in epoll_wait without a timeout; this wakes it to see the flag. The
    // descriptor is never read, so a worker started later would stop at once: start_poller
    // drains it.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_fd_, &one, sizeof(one));
    if (worker_thread_.joinable()) {
        worker_thread_.join();
    }
}

void epoll_t::run_worker() {
    try {
        loop();
    } catch (const std::exception& e) {
        // Nothing on this thread could handle it: end the process as main does for an
        // escaping exception, with its text alone on standard error. Through the run's lines
        // when it has them, so a status line is cleared first.
        if (fatal_out_ != nullptr) {
            fatal_out_->warn(e.what());
        } else {
            std::string line = e.what();
            line += '\n';
            [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        }
        fflush(nullptr);
        _exit(1);
    }
}

void epoll_t::loop() {
    epoll_event ev_buf[MAX_IO_EVENTS];
    while (keep_running_.load(std::memory_order_relaxed)) {
        // No timeout: the worker sleeps until a registration is ready or stop_poller wakes it.
        const int n = epoll_wait(epoll_fd_, ev_buf, MAX_IO_EVENTS, -1);
        if (n == -1) {
            const int error_number = errno;
            if (error_number == EINTR) {
                continue;
            }
            verify_errno_of(false, error_number);
        }
        if (n > 0) {
            // acquire: pairs with the release in add_fd and modify, before any callback
            registration_changes_.load(std::memory_order_acquire);
        }
        for (int i = 0; i < n; ++i) {
            auto* entry = static_cast<poll_entry_t*>(ev_buf[i].data.ptr);
            if (entry == nullptr) {
                continue;  // the stop wake-up; the loop condition reads the flag
            }
            if (entry->fd.load(std::memory_order_relaxed) == retired_fd) {
                continue;
            }
            const uint32_t bits = ev_buf[i].events;
            if ((bits & (EPOLLIN | EPOLLOUT)) == 0) {
                // An error or a hang-up alone (the system reports them unasked): dropped, it
                // would come back with every wait. Where it comes with input or output, the
                // read or write that follows meets it.
                entry->events->error_event();
                continue;
            }
            // Output before input; a callback may retire its own registration.
            if ((bits & EPOLLOUT) != 0) {
                entry->events->out_event();
                if (entry->fd.load(std::memory_order_relaxed) == retired_fd) {
                    continue;
                }
            }
            if ((bits & EPOLLIN) != 0) {
                entry->events->in_event();
            }
        }
        // The batch is done: nothing points to what was retired before this line.
        if (has_retired_.load(std::memory_order_relaxed)) {
            free_retired();
        }
    }
}

}  // namespace kor
