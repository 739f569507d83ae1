// Another stream read ahead on a thread of its own, so that a slow one (a gzip or xz decoder)
// works while its reader does: the thread fills a small ring of blocks that the reader takes
// from. The stream's own calls are for one thread at a time, as every stream's; the inner
// stream is used by the thread alone from construction on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "input/byte_stream.h"

namespace kor {

class stop_token;

namespace details {

class threaded_stream final : public byte_stream {
public:
    // The ring: BLOCKS blocks of BLOCK bytes, allocated once; the thread runs at most that
    // far ahead of the reader, so memory stays flat whatever the input.
    static constexpr size_t BLOCK = size_t{256} * 1024;
    static constexpr size_t BLOCKS = 4;

    // Starts the thread on `inner`. `cancel` is requested when this stream goes, so that a
    // thread that waits inside `inner` (a pipe that has nothing to give) ends: every wait of
    // `inner` must end on it (fd_stream's second stop). It may be null for an inner stream
    // that never waits for long (a regular file, memory). The thread is joined before the
    // stream is gone.
    threaded_stream(std::unique_ptr<byte_stream> inner, std::unique_ptr<stop_token> cancel);
    ~threaded_stream() override;

    // byte_stream. The inner stream's source_position() as it stood after the last of its
    // steps whose bytes are all handed out here: never ahead of the reader, and behind it by
    // less than a block (a step never runs past the end of a block, so at every block's end,
    // and wherever the reader has caught up with the thread, it is exact).
    uint64_t source_position() const override;
    compression format() const override { return format_; }

private:
    // byte_stream. The inner stream's bytes in order, as the thread put them in the ring; at
    // its end, its end: a stop, or its reason at the same byte.
    size_t read_some(char* buf, size_t n) override;
    // The thread: reads `inner_` into free blocks until it ends or this stream goes.
    void run();

    // Where the inner stream stood after one of its steps: it had handed out `end` bytes
    // and taken `source` from its own source.
    struct step_mark {
        uint64_t end = 0;
        uint64_t source = 0;
    };

    // Destroyed after `inner_`, whose waits refer to it.
    std::unique_ptr<stop_token> cancel_;
    std::unique_ptr<byte_stream> inner_;
    const compression format_;
    std::unique_ptr<char[]> ring_;

    // The reader's own: source_position().
    uint64_t source_taken_ = 0;

    // Under mutex_. Byte p of the stream is ring_[p % (BLOCKS * BLOCK)]. The thread writes
    // only at [written_, the end of written_'s block), and starts a block only once the reader
    // has taken every byte that was there; the reader reads only [taken_, written_). So the
    // copies in and out run outside the lock on parts of the ring the other side leaves alone.
    std::mutex mutex_;
    std::condition_variable data_come_;   // the reader waits here for bytes or the end
    std::condition_variable room_freed_;  // the thread waits here for a free block
    uint64_t written_ = 0;
    uint64_t taken_ = 0;
    step_mark marks_[BLOCKS];     // the last step that ended in each block
    uint64_t latest_source_ = 0;  // the last step's source position
    bool reader_waits_ = false;
    bool thread_waits_ = false;
    bool inner_ended_ = false;  // written_ is the whole of it; the end below is set
    bool inner_stopped_ = false;
    bool inner_damaged_ = false;
    std::string inner_reason_;
    bool closing_ = false;  // the destructor's: the thread stops where it is

    // Last: started once everything above is in place, and joined first.
    std::thread thread_;
};

}  // namespace details
}  // namespace kor
