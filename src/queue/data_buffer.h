// One message buffer and its shared handle. Filled by one thread before it is queued and
// never written afterwards, so any number of threads may read it then.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/message_flags.h"

namespace kor {

inline constexpr size_t MAX_BUFFER_SIZE = 10240;

// An open regular file whose messages refer to their bytes by offset instead of holding them,
// so that TCP sends them from the page cache (sendfile) without copying them through this
// process. Shared by the reader and every message of the file; the descriptor is closed when
// the last of them goes. Any thread may read it; the atomics are its only changing parts.
struct input_file {
    // Pages behind what was sent are advised away in steps of this many bytes.
    static constexpr uint64_t DROP_STEP = 8ULL << 20;

    unique_fd fd;
    std::string name;
    uint64_t size_at_open = 0;
    // A file too big to stay cached: what every reference to it has sent is dropped from
    // the page cache (the message's release advises it away).
    bool drop_behind = false;
    // Set by the first sender that found the file shorter than its messages, so that the
    // damage is reported once.
    std::atomic<bool> damaged{false};
    // Everything before this offset was advised away. Advice only: a race between two
    // releases costs at most one call too many.
    std::atomic<uint64_t> dropped_to{0};

    // A message over [.., end) was released: the pages before end go once a step is full.
    void released_to(uint64_t end);
};

// A header in front of its own bytes, both in one allocation with the reference count.
// Readers and writers use `length` and `buf`; `capacity` is how many bytes `buf` holds:
// MAX_BUFFER_SIZE for a fresh buffer, the payload size for a compact (preloaded) one.
// `capture_ns` (the frame's capture time, nanoseconds since the epoch; 0 for plain files) and
// `flags` (MSG_PASS_START, MSG_FILE_START) travel with the bytes so the poller thread can
// schedule the message. A file reference (`file` set, made by make_file_buffer) holds no
// bytes: `buf` is null and its `length` bytes are the file's from `file_offset` on; only the
// TCP engine is handed such messages.
struct dataBuffer {
    uint64_t length;
    char* const buf;
    const uint64_t capacity;
    int64_t capture_ns = 0;
    uint32_t flags = 0;
    uint32_t channel = 0;  // multi-channel replay: where it goes (a channel_table index)
    input_file* file = nullptr;
    uint64_t file_offset = 0;

    dataBuffer(char* storage, uint64_t storage_size)
        : length(0), buf(storage), capacity(storage_size) {}
    dataBuffer(const dataBuffer&) = delete;
    dataBuffer& operator=(const dataBuffer&) = delete;
};

using data_t = std::shared_ptr<dataBuffer>;

// A fresh buffer: length 0 and MAX_BUFFER_SIZE (or `capacity`) zero bytes.
data_t make_buffer();
data_t make_buffer(size_t capacity);
// Views of `chunk` bytes each (the last one shorter) over bytes[0, size), sharing one
// ownership of the region and of their headers: a region kept for the whole run costs its own
// size plus a small header per chunk. The views' bytes must not be written afterwards.
std::vector<data_t> split_region(std::shared_ptr<char[]> bytes, size_t size, size_t chunk);
// A buffer holding exactly bytes[0, n): about n bytes plus a small fixed overhead, for
// messages that are kept in memory for the whole run.
data_t make_compact_buffer(const char* bytes, size_t n);
// A reference to file's bytes [offset, offset + length), keeping the file open while it lives.
data_t make_file_buffer(std::shared_ptr<input_file> file, uint64_t offset, uint64_t length);

}  // namespace kor
