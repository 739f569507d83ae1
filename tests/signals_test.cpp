// The stop signal handler: the first stop signal requests the stop of the run it targets and
// nothing else; the second ends the process at once with status 1 and one line on standard
// error. Each case runs in a child of its own (a death test), since the count of stop
// signals is the process's.
#include "cli/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/stop_token.h"

namespace kor {
namespace {

TEST(SignalHandlerDeath, TheFirstStopRequestsTheStopAndTheSecondExitsAtOnceWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes 3 and 4 name the step that went wrong.
    EXPECT_EXIT(
        {
            stop_token run;
            set_stop_target(&run);
            s_signal_handler(SIGINT);
            if (!run.stop_requested()) {
                _exit(3);
            }
            s_signal_handler(SIGTERM);
            _exit(4);
        },
        ::testing::ExitedWithCode(1), "^second stop signal: exiting at once\n$");
    // One alone ends nothing: the process goes on to end as it chooses.
    EXPECT_EXIT(
        {
            stop_token run;
            set_stop_target(&run);
            s_signal_handler(SIGTERM);
            _exit(run.stop_requested() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "^$");
    // A signal before the run exists stops the run as soon as it is set; another run, never
    // targeted, is not stopped.
    EXPECT_EXIT(
        {
            stop_token other;
            s_signal_handler(SIGINT);
            stop_token run;
            set_stop_target(&run);
            _exit(run.stop_requested() && !other.stop_requested() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kor
