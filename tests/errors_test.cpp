/*
 * Pins down the exact text and effect of the error helpers: the exception with and without an
 * errno, the checks that abort, the system's text for an error number and the branch hints.
 * Exceptions are caught in the test process and their text compared. Each aborting check sits in a
 * one-line wrapper that a death test runs in a child process, expecting SIGABRT and error output
 * that ends in the message for that wrapper's line.
 */
#include "base/errors.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace {

using kor::details::kor_ex;

// The check macros name the line where they are written; each stands on the line right
// after the constant that records it, and the death tests rebuild the exact message.
constexpr int COND_LINE = __LINE__ + 1;
// The parameter names are part of the expected message, since the macro prints its condition as
// written; renaming one here means changing the death test's text too.
void fail_cond(int wakeup_fd_, int retired_fd) { verify_cond(wakeup_fd_ != retired_fd); }

constexpr int ERRNO_LINE = __LINE__ + 1;
void fail_errno_after(int rc) { verify_errno(rc != -1); }

constexpr int ALLOC_LINE = __LINE__ + 1;
void fail_alloc(const void* ptr) { verify_alloc(ptr); }

// Rebuilds the tail of a fatal message, a file name and line in brackets. The newline counts,
// because EndsWith compares up to the last character of the output.
std::string at(int line) {
    return std::string(" (") + __FILE__ + ":" + std::to_string(line) + ")\n";
}

class FatalChecks : public ::testing::Test {
protected:
    // The threadsafe style starts the test binary afresh for each death test, so whatever stands
    // before the EXPECT_EXIT runs again in the child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(KorEx, MessageTexts) {
    struct text_case {
        std::string msg;
        bool with_errno;
        int last_errno;
        std::string expected;
    };
    const text_case cases[] = {
        {"Unknown protocol.", false, 0, "Unknown protocol."},
        {"", false, 0, ""},
        {"Failed to bind", true, 13, "Failed to bind. errno: 13"},
        {"Failed opening file /tmp/x for reading", true, 2,
         "Failed opening file /tmp/x for reading. errno: 2"},
        {"m", true, 0, "m. errno: 0"},
        {"m", true, -1, "m. errno: -1"},
        {"m", true, -2147483647 - 1, "m. errno: -2147483648"},
        {"m", true, 2147483647, "m. errno: 2147483647"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // The flag picks the constructor, not the number: an errno of 0 is still appended, as in
        // "m. errno: 0".
        const kor_ex e = c.with_errno ? kor_ex(c.msg, c.last_errno) : kor_ex(c.msg);
        EXPECT_EQ(e.what(), c.expected);
    }
}

static_assert(std::is_nothrow_move_constructible_v<kor_ex>);
static_assert(std::is_copy_constructible_v<kor_ex>);

TEST(KorEx, CopiesKeepTheTextAndCatchAsStdException) {
    const kor_ex original("Unknown protocol.");
    const kor_ex copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    // Built in place from an lvalue, so this is a second copy; the move constructor runs at the
    // throw below.
    kor_ex moved = kor_ex(copy);
    EXPECT_STREQ(copy.what(), "Unknown protocol.");
    EXPECT_STREQ(moved.what(), "Unknown protocol.");
    try {
        throw std::move(moved);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Unknown protocol.");
    }
}

TEST(KorThrowEx, ThrowsTheMessage) {
    try {
        kor::kor_throw_ex("Unknown protocol.");
        FAIL() << "kor_throw_ex returned";
    } catch (const kor_ex& e) {
        EXPECT_STREQ(e.what(), "Unknown protocol.");
    }
}

TEST(KorThrowEx, ThrowsTheMessageWithErrno) {
    try {
        kor::kor_throw_ex("Failed to listen", 98);
        FAIL() << "kor_throw_ex returned";
    } catch (const kor_ex& e) {
        EXPECT_STREQ(e.what(), "Failed to listen. errno: 98");
    }
    EXPECT_THROW(kor::kor_throw_ex("x", -5), kor_ex);
}

TEST_F(FatalChecks, HoldingChecksDoNothing) {
    verify_cond(1 + 1 == 2);
    verify_errno(0 != -1);
    int value = 0;
    verify_alloc(&value);
    // A check that misfired would abort the test process, so getting here is the proof.
    SUCCEED();
}

TEST_F(FatalChecks, VerifyCondPrintsTheConditionAsWrittenAndAborts) {
    EXPECT_EXIT(fail_cond(-1, -1), ::testing::KilledBySignal(SIGABRT),
                ::testing::EndsWith("Assertion failed: wakeup_fd_ != retired_fd" + at(COND_LINE)));
}

TEST_F(FatalChecks, VerifyErrnoPrintsTheSystemTextOfTheFailedCall) {
    struct errno_case {
        const char* what;
        int (*call)();
        int expected_errno;
    };
    const errno_case cases[] = {
        {"close of no descriptor", [] { return ::close(-1); }, EBADF},
        {"open of a missing file",
         [] { return ::open("/nonexistent-replay-dir/missing", O_RDONLY | O_CLOEXEC); }, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string expected = std::string(strerror(c.expected_errno)) + at(ERRNO_LINE);
        // The failing call is evaluated inside the child, as the wrapper's argument, so the errno
        // that verify_errno reads is the one it has just left.
        EXPECT_EXIT(fail_errno_after(c.call()), ::testing::KilledBySignal(SIGABRT),
                    ::testing::EndsWith(expected));
    }
}

TEST_F(FatalChecks, VerifyAllocPrintsOutOfMemoryAndAborts) {
    EXPECT_EXIT(fail_alloc(nullptr), ::testing::KilledBySignal(SIGABRT),
                ::testing::EndsWith("FATAL ERROR: OUT OF MEMORY" + at(ALLOC_LINE)));
}

// strerror_r's two kinds hand the text back differently; either way it is strerror's text,
// for numbers the system knows and for those it does not.
TEST(ErrorText, IsTheSystemsTextForTheNumber) {
    for (const int error_number : {0, EBADF, ENOENT, ECONNRESET, EADDRINUSE, 4711, -3}) {
        SCOPED_TRACE(error_number);
        EXPECT_EQ(kor::error_text(error_number), std::string(strerror(error_number)));
    }
}

TEST(BranchHints, ReturnTheirArgument) {
    // Each hint is tried with both values, since one that returned a constant would still pass
    // half of these.
    EXPECT_TRUE(kor::likely(true));
    EXPECT_FALSE(kor::likely(false));
    EXPECT_TRUE(kor::unlikely(true));
    EXPECT_FALSE(kor::unlikely(false));
}

}  // namespace
