// The thread a group of functions belongs to: the first caller's, kept; a call from another
// thread ends the process, naming the check. verify() always checks, check() only where
// thread checks are compiled in.
#include "base/thread_affinity.h"

#include <gtest/gtest.h>

#include <thread>

namespace kor {
namespace {

TEST(ThreadAffinity, TheFirstCallerKeepsIt) {
    thread_affinity owner;
    std::thread first([&owner] {
        owner.verify();
        owner.verify();
        owner.check();
    });
    first.join();
    // Nothing bound yet: whichever thread comes first owns it.
    thread_affinity fresh;
    fresh.verify();
    fresh.check();
}

TEST(ThreadAffinityDeathTest, ACallFromAnotherThreadIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            thread_affinity owner;
            owner.verify();
            std::thread other([&owner] { owner.verify(); });
            other.join();
        },
        "^Assertion failed: expected == self && \"called on a thread other than the one it "
        "belongs to\" \\(.*thread_affinity\\.h:[0-9]+\\)");
}

// check() is verify() where thread checks are compiled in, and nothing elsewhere.
TEST(ThreadAffinityDeathTest, CheckIsActiveExactlyWhereChecksAreCompiledIn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto call_from_two_threads = [] {
        thread_affinity owner;
        owner.check();
        std::thread other([&owner] { owner.check(); });
        other.join();
    };
    if (thread_affinity::checking) {
        EXPECT_DEATH(call_from_two_threads(),
                     "called on a thread other than the one it belongs to");
    } else {
        call_from_two_threads();
    }
}

}  // namespace
}  // namespace kor
