// The bytes of a file descriptor as read(2) hands them out: a regular file, a pipe, a
// character device, standard input. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/types.h"
#include "input/byte_stream.h"
#include "input/read_ahead.h"

namespace kor {

class stop_token;

namespace details {

// Whether a stream closes its descriptor when it goes.
enum class fd_ownership { owned, borrowed };

class fd_stream final : public byte_stream {
public:
    // Reads `fd` from where it stands. A borrowed descriptor (standard input) is left open.
    // With `stop`, which must outlive the stream, a read that waits for a pipe or a device
    // ends, stopped, once a stop is requested; a regular file is read without that wait.
    // A regular file is read with read_ahead's advice (dropping what was read when it is too
    // big to stay cached). A regular file that ends before the size it had here ends the
    // stream as damaged, as file_helper says it: "the file ends there, but held N bytes when
    // it was opened (it shrank while it was read)".
    fd_stream(fd_t fd, fd_ownership ownership, const stop_token* stop = nullptr);
    ~fd_stream() override;

    fd_t fd() const { return fd_; }
    // A second stop that ends a wait as the first does, and must outlive the stream too: the
    // one a threaded_stream requests when it goes, so that its thread, waiting here for a
    // pipe, ends. Before the stream is handed to another thread.
    void also_stop_on(const stop_token* cancel);

private:
    // byte_stream. A read error ends the stream with the system's text as its reason.
    size_t read_some(char* buf, size_t n) override;
    // Blocks until `fd_` is readable or the stop is requested; false for the stop.
    bool wait_readable();

    fd_t fd_;
    fd_ownership ownership_;
    const stop_token* stop_;
    const stop_token* cancel_ = nullptr;
    bool regular_ = false;
    // Regular files are always readable: no wait before their reads.
    bool waits_ = false;
    // A regular file's size and the offset the reading began at; 0 and 0 for other files.
    uint64_t size_at_open_ = 0;
    uint64_t start_offset_ = 0;
    read_ahead ahead_;
};

}  // namespace details
}  // namespace kor
