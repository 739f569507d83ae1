// The stop signal handler: the first stop signal requests the stop and nothing else; the
// second ends the process at once with status 1 and one line on standard error. Each case
// runs in a child of its own (a death test), since the count of stop signals is the
// process's.
#include "cli/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/run_flag.h"

namespace kor {
namespace {

TEST(SignalHandlerDeath, TheFirstStopRequestsTheStopAndTheSecondExitsAtOnceWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes 3 and 4 name the step that went wrong.
    EXPECT_EXIT(
        {
            reset_run_flag();
            s_signal_handler(SIGINT);
            if (keep_running_.load()) {
                _exit(3);
            }
            s_signal_handler(SIGTERM);
            _exit(4);
        },
        ::testing::ExitedWithCode(1), "^second stop signal: exiting at once\n$");
    // One alone ends nothing: the process goes on to end as it chooses.
    EXPECT_EXIT(
        {
            reset_run_flag();
            s_signal_handler(SIGTERM);
            _exit(keep_running_.load() ? 3 : 0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kor
