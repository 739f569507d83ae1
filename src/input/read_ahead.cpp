#include "input/read_ahead.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace kor {
namespace details {

bool too_big_to_cache(uint64_t size) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return false;
    }
    return size > static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 2;
}

read_ahead::read_ahead(fd_t fd, uint64_t start, bool drop_behind)
    : fd_(fd), drop_behind_(drop_behind), next_(start), ahead_to_(start), dropped_to_(start) {
    // SEQUENTIAL doubles the kernel's own read-ahead window for the file.
    [[maybe_unused]] const int rc = posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void read_ahead::step(uint64_t position) {
    next_ = position + STEP;
    // Only what is not yet asked for: WILLNEED on cached pages still walks them.
    const uint64_t from = std::max(position, ahead_to_);
    const uint64_t to = position + WINDOW;
    if (to > from) {
        [[maybe_unused]] const int rc = posix_fadvise(
            fd_, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_WILLNEED);
        ahead_to_ = to;
    }
    if (drop_behind_ && position > dropped_to_) {
        // The pages the reader has taken are of no further use to it.
        [[maybe_unused]] const int rc =
            posix_fadvise(fd_, static_cast<off_t>(dropped_to_),
                          static_cast<off_t>(position - dropped_to_), POSIX_FADV_DONTNEED);
        dropped_to_ = position;
    }
}

}  // namespace details
}  // namespace kor
