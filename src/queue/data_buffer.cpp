#include "queue/data_buffer.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

namespace kor {

namespace {

// One make-shared allocation of zeroed 8-byte words holds the reference count, the header
// and the bytes; the header's alignment is that of the words.
data_t allocate(size_t capacity) {
    static_assert(alignof(dataBuffer) <= alignof(uint64_t));
    const size_t bytes = sizeof(dataBuffer) + capacity;
    const size_t words = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    std::shared_ptr<uint64_t[]> block = std::make_shared<uint64_t[]>(words);
    auto* raw = reinterpret_cast<char*>(block.get());
    auto* header = new (raw) dataBuffer(raw + sizeof(dataBuffer), capacity);
    // The header is trivially destructible; releasing the block releases everything.
    return {std::move(block), header};
}

}  // namespace

data_t make_buffer() { return allocate(MAX_BUFFER_SIZE); }

data_t make_buffer(size_t capacity) { return allocate(capacity); }

namespace {

// The region and the headers that point into it; a deque never moves what it holds.
struct region {
    std::shared_ptr<char[]> bytes;
    std::deque<dataBuffer> headers;
};

}  // namespace

std::vector<data_t> split_region(std::shared_ptr<char[]> bytes, size_t size, size_t chunk) {
    auto owner = std::make_shared<region>();
    owner->bytes = std::move(bytes);
    std::vector<data_t> views;
    views.reserve(chunk == 0 ? 0 : (size + chunk - 1) / chunk);
    for (size_t offset = 0; chunk > 0 && offset < size; offset += chunk) {
        const size_t n = std::min(chunk, size - offset);
        dataBuffer& header = owner->headers.emplace_back(owner->bytes.get() + offset, n);
        header.length = n;
        // Aliasing: every view keeps the whole region alive.
        views.emplace_back(owner, &header);
    }
    return views;
}

data_t make_compact_buffer(const char* bytes, size_t n) {
    data_t b = allocate(n);
    if (n > 0) {
        memcpy(b->buf, bytes, n);
    }
    b->length = n;
    return b;
}

void input_file::released_to(uint64_t end) {
    uint64_t from = dropped_to.load(std::memory_order_relaxed);
    if (end < from + DROP_STEP) {
        return;
    }
    // relaxed: the offset only chooses which pages to advise away; nothing is published
    if (dropped_to.compare_exchange_strong(from, end, std::memory_order_relaxed)) {
        [[maybe_unused]] const int rc =
            posix_fadvise(fd.get(), static_cast<off_t>(from), static_cast<off_t>(end - from),
                          POSIX_FADV_DONTNEED);
    }
}

namespace {

// The header of a file reference and the file it keeps open, in one allocation.
struct file_message {
    dataBuffer header{nullptr, 0};
    std::shared_ptr<input_file> file;

    file_message() = default;
    file_message(const file_message&) = delete;
    file_message& operator=(const file_message&) = delete;
    ~file_message() {
        if (file->drop_behind) {
            file->released_to(header.file_offset + header.length);
        }
    }
};

}  // namespace

data_t make_file_buffer(std::shared_ptr<input_file> file, uint64_t offset, uint64_t length) {
    auto owner = std::make_shared<file_message>();
    owner->header.length = length;
    owner->header.file = file.get();
    owner->header.file_offset = offset;
    owner->file = std::move(file);
    // Aliasing: the header lives as long as the holder, and with it the open file.
    return {owner, &owner->header};
}

}  // namespace kor
