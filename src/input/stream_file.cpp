#include "input/stream_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace kor {
namespace details {

namespace {

// What the FILE holds besides glibc's own state; deleted by the FILE's close.
struct stream_cookie {
    byte_stream* stream;
    std::unique_ptr<char[]> buffer;
    std::string first;  // handed out ahead of the stream
    size_t first_at = 0;
};

ssize_t cookie_read(void* cookie, char* buf, size_t size) {
    auto& c = *static_cast<stream_cookie*>(cookie);
    if (c.first_at < c.first.size()) {
        const size_t n = std::min(size, c.first.size() - c.first_at);
        std::copy_n(c.first.data() + c.first_at, n, buf);
        c.first_at += n;
        return static_cast<ssize_t>(n);  // a short read: stdio asks again for the rest
    }
    byte_stream& stream = *c.stream;
    // What the stream has, not a full buffer: stdio asks for a whole block even for a record
    // header, and a live capture on a pipe (tcpdump -U -w -) must not wait for 256 KiB of
    // records before the first of them can go out. fread itself reads on until it has what
    // its caller asked for.
    const size_t got = stream.read_available(buf, size);
    // The bytes before a damage go out first; the call after them reports it, so that no
    // byte is lost to the error.
    if (got == 0 && !stream.damage().empty()) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(got);
}

int cookie_close(void* cookie) {
    delete static_cast<stream_cookie*>(cookie);
    return 0;
}

}  // namespace

FILE* open_stream_file(byte_stream& stream, std::string_view first) {
    auto cookie = std::make_unique<stream_cookie>();
    cookie->stream = &stream;
    cookie->first.assign(first);
    cookie->buffer.reset(new char[STREAM_FILE_BUFFER]);
    char* buffer = cookie->buffer.get();
    const cookie_io_functions_t io{cookie_read, nullptr, nullptr, cookie_close};
    FILE* file = fopencookie(cookie.get(), "r", io);
    if (file == nullptr) {
        return nullptr;
    }
    static_cast<void>(cookie.release());  // the FILE's close deletes it from here on
    // Full buffering over the cookie's own block: glibc's default for a cookie is 8 KiB,
    // which would cost a decoder step for every few packets.
    setvbuf(file, buffer, _IOFBF, STREAM_FILE_BUFFER);
    return file;
}

peeked_file open_peeked_stream_file(byte_stream& stream, size_t peek) {
    peeked_file peeked;
    peeked.first.resize(peek);
    peeked.first.resize(stream.read(peeked.first.data(), peek));
    peeked.file = open_stream_file(stream, peeked.first);
    return peeked;
}

}  // namespace details
}  // namespace kor
