#include "base/stop_token.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/errors.h"

namespace kor {

stop_token::stop_token() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { verify_errno(fd_); }

void stop_token::request_stop() noexcept {
    running_.store(false, std::memory_order_relaxed);
    const uint64_t one = 1;
    // Nothing to do about a failure inside a signal handler; the flag is cleared anyway. The
    // counter stays non-zero, so the descriptor stays readable however often this runs.
    [[maybe_unused]] const ssize_t n = write(fd_.get(), &one, sizeof(one));
}

}  // namespace kor
