#include "decode/prefixed_file.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

namespace kor {
namespace details {

namespace {

// Reads go to the inner FILE in blocks this large; as large as the streams' own buffer, so
// that glibc passes them straight through to it.
constexpr size_t PREFIXED_FILE_BUFFER = size_t{256} * 1024;

struct prefixed_cookie {
    FILE* inner;
    std::string taken;
    size_t at = 0;
    std::unique_ptr<char[]> buffer;
};

ssize_t prefixed_read(void* cookie, char* buf, size_t size) {
    auto& c = *static_cast<prefixed_cookie*>(cookie);
    const size_t first = std::min(size, c.taken.size() - c.at);
    std::copy_n(c.taken.data() + c.at, first, buf);
    c.at += first;
    if (first == size) {
        return static_cast<ssize_t>(first);
    }
    const size_t got = std::fread(buf + first, 1, size - first, c.inner);
    // The taken bytes go out first; a failure after them is reported by the next call.
    if (first + got == 0 && std::ferror(c.inner) != 0) {
        return -1;  // errno as the inner FILE's read left it
    }
    return static_cast<ssize_t>(first + got);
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
