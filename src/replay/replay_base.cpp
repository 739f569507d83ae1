#include "replay/replay_base.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "base/errors.h"
#include "net/tcp_engine.h"
#include "net/udp_engine.h"

namespace kor {

namespace {

// One clear line naming what could not be used, ahead of the check that ends the process.
void report_setup_failure(const char* what, const addrname_t& address, const devname_t& device,
                          int error_number) {
    std::cout.flush();
    std::cerr << what << address;
    if (!device.empty()) {
        std::cerr << " through device " << device;
    }
    std::cerr << ": " << strerror(error_number) << std::endl;
}

}  // namespace

replay_base::replay_base(addrname_t address, uint64_t speed, PROTOTYPE prototype,
                         devname_t devname)
    : wakeup_fd_(retired_fd),
      in_address_(std::move(address)),
      handle_(nullptr),
      is_connected_(false),
      protocol_(prototype),
      devname_(std::move(devname)),
      wakeup_events_(*this) {
    poller_ = std::make_shared<epoll_t>();
    verify_alloc(poller_);
    const int started = poller_->start_poller("poller_thread");
    verify_errno(started == 0);

    if (protocol_ == TCP) {
        wakeup_fd_ = create_eventfd();
        verify_cond(wakeup_fd_ != retired_fd);
        handle_ = poller_->add_fd(wakeup_fd_, &wakeup_events_);
        poller_->set_pollin(handle_);
        engine_ = std::make_shared<tcp_engine>(std::weak_ptr<epoll_t>(poller_), wakeup_fd_);
        verify_alloc(engine_);
        const int32_t rc = engine_->set_local_address(in_address_);
        if (rc == retired_fd) {
            report_setup_failure("Cannot listen on ", in_address_, {}, errno);
        }
        verify_cond_exit(rc != retired_fd);
    } else if (protocol_ == UDP) {
        engine_ = std::make_shared<udp_engine>(std::weak_ptr<epoll_t>(poller_), devname_);
        const int32_t rc = engine_->set_local_address(in_address_);
        if (rc == -1) {
            const int error_number = errno;
            report_setup_failure("Cannot send to ", in_address_, devname_, error_number);
            errno = error_number;
        }
        verify_errno_exit(rc != -1);
        is_connected_.store(true, std::memory_order_release);
    } else {
        // The members release the poller, which joins its thread.
        kor_throw_ex("Unknown protocol.");
    }
    engine_->set_speed(speed);
}

replay_base::~replay_base() {
    // Joined here: no callback of this object or of the engine runs after this line, so
    // the descriptors and the engine below can go.
    poller_->stop_poller();
    process_term();
}

void replay_base::in_event() {
    verify_cond(wakeup_fd_ != retired_fd);
    uint64_t value = 0;
    const ssize_t n = ::read(wakeup_fd_, &value, sizeof(value));
    if (n == static_cast<ssize_t>(sizeof(value))) {
        // release: pairs with the main thread's acquire load in wait_until_connected
        is_connected_.store(true, std::memory_order_release);
        poller_->reset_pollin(handle_);
    }
}

bool replay_base::wait_until_connected() const {
    while (keep_running_.load(std::memory_order_relaxed)) {
        // acquire: pairs with the release store in in_event
        if (is_connected_.load(std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

void replay_base::wait_for_stop() {
    while (keep_running_.load(std::memory_order_relaxed)) {
    }
}

void replay_base::process_term() {
    if (poller_ && handle_ != nullptr) {
        poller_->rm_fd(handle_);
        handle_ = nullptr;
    }
    if (wakeup_fd_ != retired_fd) {
        ::close(wakeup_fd_);
        wakeup_fd_ = retired_fd;
    }
}

fd_t replay_base::create_eventfd() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

}  // namespace kor
