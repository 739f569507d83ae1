// Advice to the page cache for a regular file read once from its start to its end: the
// kernel reads ahead of the reader (SEQUENTIAL, and WILLNEED for a window ahead), and a file
// too big to stay cached has what is behind the reader dropped (DONTNEED), so that a long run
// over a big file neither waits for the disk nor fills the page cache with what it is done
// with. One thread at a time; advice only, so a failed call changes nothing but the speed.
#pragma once

#include <cstdint>

#include "base/types.h"

namespace kor {
namespace details {

// Whether a file of `size` bytes is too big to stay cached: more than half the memory. Such a
// file is read from the disk every pass anyway; smaller ones stay cached for the next pass.
bool too_big_to_cache(uint64_t size);

class read_ahead {
public:
    // Advice is given every STEP bytes the reader moves; WILLNEED covers WINDOW bytes ahead
    // of it. Several steps ahead, so the disk works while the reader takes what is cached.
    static constexpr uint64_t STEP = 4ULL << 20;
    static constexpr uint64_t WINDOW = 32ULL << 20;

    read_ahead() = default;
    // For `fd`, read from `start` on; with drop_behind, what the reader has passed is dropped.
    read_ahead(fd_t fd, uint64_t start, bool drop_behind);

    // The reader has come to `position` (an offset of the file).
    void advance(uint64_t position) {
        if (fd_ != retired_fd && position >= next_) {
            step(position);
        }
    }

private:
    void step(uint64_t position);

    fd_t fd_ = retired_fd;
    bool drop_behind_ = false;
    uint64_t next_ = 0;      // the position of the next advice
    uint64_t ahead_to_ = 0;  // WILLNEED was given up to here
    uint64_t dropped_to_ = 0;
};

}  // namespace details
}  // namespace kor
