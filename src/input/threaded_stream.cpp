#include "input/threaded_stream.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "base/signals_blocked.h"
#include "base/stop_token.h"

namespace kor {
namespace details {

namespace {

constexpr uint64_t RING_BYTES = uint64_t{threaded_stream::BLOCKS} * threaded_stream::BLOCK;

size_t slot_of(uint64_t offset) {
    return static_cast<size_t>(offset / threaded_stream::BLOCK % threaded_stream::BLOCKS);
}

}  // namespace

threaded_stream::threaded_stream(std::unique_ptr<byte_stream> inner,
                                 std::unique_ptr<stop_token> cancel)
    : cancel_(std::move(cancel)),
      inner_(std::move(inner)),
      format_(inner_ != nullptr ? inner_->format() : compression::none),
      ring_(new char[RING_BYTES]) {
    verify_cond(inner_ != nullptr);
    source_taken_ = inner_->source_position();
    latest_source_ = source_taken_;
    {
        const signals_blocked blocked;
        thread_ = std::thread(&threaded_stream::run, this);
    }
    pthread_setname_np(thread_.native_handle(), "decompress");
}

threaded_stream::~threaded_stream() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    // A thread waiting for room wakes on the notice, one waiting inside the inner stream on
    // the cancel; one that is decoding sees closing_ after its step.
    room_freed_.notify_one();
    if (cancel_ != nullptr) {
        cancel_->request_stop();
    }
    // Joined before the ring and the inner stream it uses go.
    thread_.join();
}

uint64_t threaded_stream::source_position() const { return source_taken_; }

void threaded_stream::run() {
    // Room for the block that written_ is in: once the reader has taken every byte that the
    // ring held there, i.e. the block ends no more than the ring beyond taken_.
    const auto has_room = [this] { return (written_ / BLOCK + 1) * BLOCK - taken_ <= RING_BYTES; };
    for (;;) {
        size_t at = 0;
        size_t room = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!closing_ && !has_room()) {
                thread_waits_ = true;
                room_freed_.wait(lock, [&] { return closing_ || has_room(); });
                thread_waits_ = false;
            }
            if (closing_) {
                return;
            }
            at = static_cast<size_t>(written_ % RING_BYTES);
            room = BLOCK - static_cast<size_t>(written_ % BLOCK);
        }
        // What the inner stream has at hand: bytes that come live (a capture written to a
        // pipe as it is taken) go on to the reader as they come, not once a block is full.
        const size_t got = inner_->read_available(ring_.get() + at, room);
        const uint64_t source = inner_->source_position();
        bool wake = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            written_ += got;
            latest_source_ = source;
            if (got != 0) {
                marks_[slot_of(written_ - 1)] = {written_, source};
            } else {
                inner_ended_ = true;
                inner_stopped_ = inner_->stopped();
                inner_damaged_ = !inner_->damage().empty();
                inner_reason_ = inner_->reason();
            }
            wake = reader_waits_;
        }
        if (wake) {
            data_come_.notify_one();
        }
        if (got == 0) {
            return;
        }
    }
}

size_t threaded_stream::read_some(char* buf, size_t n) {
    uint64_t from = 0;
    uint64_t available = 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (written_ == taken_ && !inner_ended_) {
            reader_waits_ = true;
            data_come_.wait(lock, [this] { return written_ != taken_ || inner_ended_; });
            reader_waits_ = false;
        }
        from = taken_;
        available = written_ - taken_;
        if (available == 0) {
            // Every byte before the end is handed out, so the position is the inner
            // stream's at its end, and the damage names the same byte.
            source_taken_ = latest_source_;
            if (inner_stopped_) {
                mark_stopped();
            } else if (inner_damaged_) {
                fail(inner_reason_);
            }
            return 0;
        }
    }
    const auto step = static_cast<size_t>(std::min<uint64_t>(n, available));
    // In at most two pieces: the bytes may run on from the ring's end to its start.
    const auto at = static_cast<size_t>(from % RING_BYTES);
    const size_t first = std::min<size_t>(step, static_cast<size_t>(RING_BYTES) - at);
    std::memcpy(buf, ring_.get() + at, first);
    std::memcpy(buf + first, ring_.get(), step - first);
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t block_before = taken_ / BLOCK;
        taken_ += step;
        if (taken_ == written_) {
            source_taken_ = latest_source_;
        } else if (const step_mark& mark = marks_[slot_of(taken_ - 1)]; mark.end == taken_) {
            source_taken_ = mark.source;
        } else if (taken_ / BLOCK != block_before) {
            // The last step of a block ends at the block's end, which this read has passed;
            // that block is not reused before this lock is let go.
            source_taken_ = marks_[slot_of(taken_ / BLOCK * BLOCK - 1)].source;
        }
        // A block was freed: the thread may go on if it waits for one.
        wake = thread_waits_ && taken_ / BLOCK != block_before;
    }
    if (wake) {
        room_freed_.notify_one();
    }
    return step;
}

}  // namespace details
}  // namespace kor
