#include "base/errors.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kor {

namespace {

// strerror_r comes in two kinds: GNU's returns the text (in the buffer or a constant one),
// POSIX's returns 0 and writes the text into the buffer. Whichever the C library declares
// picks its overload; the other one goes unused.
[[maybe_unused]] const char* strerror_r_text(const char* text, const char* /*buffer*/) {
    return text;
}
[[maybe_unused]] const char* strerror_r_text(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}

// The text on the caller's stack: the fatal checks must not allocate on their way out.
using error_text_buffer = std::array<char, 256>;

const char* error_text_into(int error_number, error_text_buffer& buffer) {
    return strerror_r_text(strerror_r(error_number, buffer.data(), buffer.size()), buffer.data());
}

}  // namespace

namespace details {

kor_ex::kor_ex(std::string msg) : msg_(std::move(msg)) {}

kor_ex::kor_ex(const std::string& msg, int last_errno)
    : msg_(msg + ". errno: " + std::to_string(last_errno)) {}

kor_ex::~kor_ex() = default;

const char* kor_ex::what() const noexcept { return msg_.c_str(); }

// Each failure writes its whole line with one call, so it cannot interleave with other
// C library output, and flushes before the process ends.
void fail_condition(const char* condition, const char* file, int line) {
    fprintf(stderr, "Assertion failed: %s (%s:%d)\n", condition, file, line);
    fflush(stderr);
    abort();
}

void fail_errno(int error_number, const char* file, int line) {
    error_text_buffer buffer;
    fprintf(stderr, "%s (%s:%d)\n", error_text_into(error_number, buffer), file, line);
    fflush(stderr);
    abort();
}

void fail_alloc(const char* file, int line) {
    fprintf(stderr, "FATAL ERROR: OUT OF MEMORY (%s:%d)\n", file, line);
    fflush(stderr);
    abort();
}

// Other threads may still run: flush every stream and end without running static
// destructors under them.
void fail_condition_exit(const char* condition, const char* file, int line) {
    fflush(stdout);
    fprintf(stderr, "Assertion failed: %s (%s:%d)\n", condition, file, line);
    fflush(nullptr);
    _exit(1);
}

void fail_errno_exit(int error_number, const char* file, int line) {
    error_text_buffer buffer;
    fflush(stdout);
    fprintf(stderr, "%s (%s:%d)\n", error_text_into(error_number, buffer), file, line);
    fflush(nullptr);
    _exit(1);
}

}  // namespace details

std::string error_text(int error_number) {
    error_text_buffer buffer;
    return error_text_into(error_number, buffer);
}

void kor_throw_ex(std::string msg) { throw details::kor_ex(std::move(msg)); }

void kor_throw_ex(const std::string& msg, int last_errno) {
    throw details::kor_ex(msg, last_errno);
}

}  // namespace kor
