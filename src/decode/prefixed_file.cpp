#include "decode/prefixed_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace kor {
namespace details {

namespace {

// The FILE's own buffer; as large as the streams' own.
constexpr size_t PREFIXED_FILE_BUFFER = size_t{256} * 1024;

struct prefixed_cookie {
    FILE* inner;
    std::string taken;
    size_t at = 0;
    std::unique_ptr<char[]> buffer;
};

// The bytes `file` has read from below and not yet handed out. glibc keeps them between
// _IO_read_ptr and _IO_read_end (gnulib's freadahead reads the same fields); the inner FILE
// is only ever read with fread, so it holds no pushed-back bytes besides.
size_t buffered_bytes(const FILE* file) {
    return static_cast<size_t>(file->_IO_read_end - file->_IO_read_ptr);
}

ssize_t prefixed_read(void* cookie, char* buf, size_t size) {
    auto& c = *static_cast<prefixed_cookie*>(cookie);
    const size_t first = std::min(size, c.taken.size() - c.at);
    std::copy_n(c.taken.data() + c.at, first, buf);
    c.at += first;
    if (first != 0) {
        return static_cast<ssize_t>(first);  // a short read: stdio asks again for the rest
    }
    // One byte waits for the inner FILE's next read; the rest is what that read brought in.
    // A whole block asked of it would wait until the block is full, and a capture written
    // live to a pipe (tcpdump -U -w -) would then hold its records back by up to 256 KiB.
    size_t got = std::fread(buf, 1, 1, c.inner);
    if (got == 1 && size > 1) {
        got += std::fread(buf + 1, 1, std::min(size - 1, buffered_bytes(c.inner)), c.inner);
    }
    if (got == 0 && std::ferror(c.inner) != 0) {
        return -1;  // errno as the inner FILE's read left it
    }
    return static_cast<ssize_t>(got);
}

int prefixed_close(void* cookie) {
    auto* c = static_cast<prefixed_cookie*>(cookie);
    std::fclose(c->inner);
    delete c;
    return 0;
}

}  // namespace

FILE* prefixed_file(FILE* inner, std::string_view taken) {
    auto cookie = std::make_unique<prefixed_cookie>();
    cookie->inner = inner;
    cookie->taken.assign(taken);
    cookie->buffer.reset(new char[PREFIXED_FILE_BUFFER]);
    char* buffer = cookie->buffer.get();
    const cookie_io_functions_t io{prefixed_read, nullptr, nullptr, prefixed_close};
    FILE* file = fopencookie(cookie.get(), "r", io);
    if (file == nullptr) {
        const int error_number = errno;
        std::fclose(inner);
        errno = error_number;
        return nullptr;
    }
    static_cast<void>(cookie.release());  // the FILE's close deletes it from here on
    setvbuf(file, buffer, _IOFBF, PREFIXED_FILE_BUFFER);
    return file;
}

}  // namespace details
}  // namespace kor
