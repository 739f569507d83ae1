#include "input/fd_stream.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "base/stop_token.h"

namespace kor {
namespace details {

fd_stream::fd_stream(fd_t fd, fd_ownership ownership, const stop_token* stop)
    : fd_(fd), ownership_(ownership), stop_(stop) {
    struct stat st {};
    regular_ = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    waits_ = stop_ != nullptr && !regular_;
    if (regular_) {
        const off_t at = lseek(fd_, 0, SEEK_CUR);
        size_at_open_ = static_cast<uint64_t>(st.st_size);
        start_offset_ = at > 0 ? static_cast<uint64_t>(at) : 0;
        ahead_ = read_ahead(fd_, start_offset_, too_big_to_cache(size_at_open_));
    }
}

fd_stream::~fd_stream() {
    if (ownership_ == fd_ownership::owned && fd_ != retired_fd) {
        ::close(fd_);
    }
}

void fd_stream::also_stop_on(const stop_token* cancel) {
    cancel_ = cancel;
    waits_ = (stop_ != nullptr || cancel_ != nullptr) && !regular_;
}

bool fd_stream::wait_readable() {
    pollfd fds[3] = {{fd_, POLLIN, 0},
                     {stop_ != nullptr ? stop_->event_fd() : -1, POLLIN, 0},
                     {cancel_ != nullptr ? cancel_->event_fd() : -1, POLLIN, 0}};
    for (;;) {
        if ((stop_ != nullptr && stop_->stop_requested()) ||
            (cancel_ != nullptr && cancel_->stop_requested())) {
            return false;
        }
        // The stop descriptors end the wait at once; the recheck only bounds a stop requested
        // between the look at a flag and the poll.
        const int rc = poll(fds, 3, STOP_RECHECK_MS);
        if (rc < 0) {
            verify_errno(errno == EINTR);
            continue;
        }
        // A hang-up or an error is readable too: the read that follows tells which.
        if (fds[0].revents != 0) {
            return true;
        }
    }
}

size_t fd_stream::read_some(char* buf, size_t n) {
    for (;;) {
        if (waits_ && !wait_readable()) {
            mark_stopped();
            return 0;
        }
        const ssize_t got = ::read(fd_, buf, n);
        if (got > 0) {
            ahead_.advance(start_offset_ + position() + static_cast<uint64_t>(got));
            return static_cast<size_t>(got);
        }
        if (got == 0) {
            if (start_offset_ + position() < size_at_open_) {
                fail("the file ends there, but held " + std::to_string(size_at_open_) +
                     " bytes when it was opened (it shrank while it was read)");
            }
            return 0;
        }
        const int error_number = errno;
        if (error_number == EINTR) {
            continue;
        }
        // A descriptor someone made non-blocking (standard input shared with a shell): wait
        // for it instead of failing.
        if (error_number == EAGAIN || error_number == EWOULDBLOCK) {
            if (!waits_) {
                pollfd one{fd_, POLLIN, 0};
                while (poll(&one, 1, -1) < 0 && errno == EINTR) {
                }
            }
            continue;
        }
        fail(error_text(error_number));
        return 0;
    }
}

}  // namespace details
}  // namespace kor
