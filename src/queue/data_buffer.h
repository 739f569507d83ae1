// One message buffer and its shared handle. Filled by one thread before it is queued and
// never written afterwards, so any number of threads may read it then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/message_flags.h"

namespace kor {

inline constexpr size_t MAX_BUFFER_SIZE = 10240;

// A header in front of its own bytes, both in one allocation with the reference count.
// Readers and writers use `length` and `buf`; `capacity` is how many bytes `buf` holds:
// MAX_BUFFER_SIZE for a fresh buffer, the payload size for a compact (preloaded) one.
// `capture_ns` (the frame's capture time, nanoseconds since the epoch; 0 for plain files) and
// `flags` (MSG_PASS_START, MSG_FILE_START) travel with the bytes so the poller thread can
// schedule the message.
struct dataBuffer {
    uint64_t length;
    char* const buf;
    const uint64_t capacity;
    int64_t capture_ns = 0;
    uint32_t flags = 0;
    uint32_t channel = 0;  // multi-channel replay: where it goes (a channel_table index)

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

}  // namespace kor
