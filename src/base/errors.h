// The one exception type for input-dependent failures, and the fatal checks for broken
// invariants and failed system calls. Usable from any thread.
#pragma once

#include <cerrno>
#include <exception>
#include <string>

namespace kor {

// Branch hints for tests on hot paths; they return their argument unchanged.
inline bool likely(bool x) { return __builtin_expect(x, true); }
inline bool unlikely(bool x) { return __builtin_expect(x, false); }

namespace details {

// Thrown for conditions that come from input data, files or settings; what() is the message.
class kor_ex : public std::exception {
public:
    explicit kor_ex(std::string msg);
    // Appends ". errno: " and the number (not its text) to the message.
    kor_ex(const std::string& msg, int last_errno);
    ~kor_ex() override;
    // Declared because the destructor is: without them a move would silently copy.
    kor_ex(const kor_ex&) = default;
    kor_ex(kor_ex&&) noexcept = default;
    kor_ex& operator=(const kor_ex&) = default;
    kor_ex& operator=(kor_ex&&) noexcept = default;

    const char* what() const noexcept override;

private:
    std::string msg_;
};

// Thrown where the failure has already been reported on standard error: the run ends with
// status 1 and nothing more is printed.
class reported_failure : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

// The single place that prints a failed check, flushes standard error and ends the process.
[[noreturn]] [[gnu::cold]] void fail_condition(const char* condition, const char* file, int line);
[[noreturn]] [[gnu::cold]] void fail_errno(int error_number, const char* file, int line);
[[noreturn]] [[gnu::cold]] void fail_alloc(const char* file, int line);
// The same lines for checks that a user's input can reach (a port in use, a device that
// cannot be used): the process ends with status 1 instead of a core dump.
[[noreturn]] [[gnu::cold]] void fail_condition_exit(const char* condition, const char* file,
                                                    int line);
[[noreturn]] [[gnu::cold]] void fail_errno_exit(int error_number, const char* file, int line);

}  // namespace details

// The system's text for an error number, as strerror gives it, from any thread: strerror may
// keep the text in one buffer that all threads share, which another thread's call rewrites.
std::string error_text(int error_number);

[[noreturn]] void kor_throw_ex(std::string msg);
// Callers pass errno right after the call that failed.
[[noreturn]] void kor_throw_ex(const std::string& msg, int last_errno);

}  // namespace kor

// "Assertion failed: <condition as written> (<file>:<line>)" and abort.
#define verify_cond(cond)                                              \
    do {                                                               \
        if (::kor::unlikely(!(cond))) {                                \
            ::kor::details::fail_condition(#cond, __FILE__, __LINE__); \
        }                                                              \
    } while (false)

// "<error_text(errno)> (<file>:<line>)" and abort; errno is read right at the place of use.
#define verify_errno(cond)                                         \
    do {                                                           \
        if (::kor::unlikely(!(cond))) {                            \
            ::kor::details::fail_errno(errno, __FILE__, __LINE__); \
        }                                                          \
    } while (false)

// As verify_errno, with the error number the caller took right after the failed call, for
// callers that had to look at it first.
#define verify_errno_of(cond, error_number)                                 \
    do {                                                                    \
        if (::kor::unlikely(!(cond))) {                                     \
            ::kor::details::fail_errno((error_number), __FILE__, __LINE__); \
        }                                                                   \
    } while (false)

// "FATAL ERROR: OUT OF MEMORY (<file>:<line>)" and abort when ptr is null.
#define verify_alloc(ptr)                                   \
    do {                                                    \
        if (::kor::unlikely(!(ptr))) {                      \
            ::kor::details::fail_alloc(__FILE__, __LINE__); \
        }                                                   \
    } while (false)

// As verify_cond and verify_errno, for conditions a user's settings can reach: the caller
// prints a line naming what failed first; the process then ends with status 1.
#define verify_cond_exit(cond)                                              \
    do {                                                                    \
        if (::kor::unlikely(!(cond))) {                                     \
            ::kor::details::fail_condition_exit(#cond, __FILE__, __LINE__); \
        }                                                                   \
    } while (false)

#define verify_errno_exit(cond)                                         \
    do {                                                                \
        if (::kor::unlikely(!(cond))) {                                 \
            ::kor::details::fail_errno_exit(errno, __FILE__, __LINE__); \
        }                                                               \
    } while (false)
