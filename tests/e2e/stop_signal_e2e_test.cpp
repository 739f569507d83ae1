// The stop signals on the real binary: one stop signal ends the run with status 0 and its
// summary; a second one ends the process at once with status 1 and one line saying so,
// whatever the run was doing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

class StopSignalE2E : public sender_test {
protected:
    // Stops the whole process (every thread, as the parent is told once the stop is
    // complete), sends `signals` while nothing in it can take them, and lets it go on: the
    // first of them cannot have ended the run before the next one came, however loaded
    // the machine.
    void signal_while_stopped(const std::vector<int>& signals) {
        ASSERT_EQ(::kill(sender_.pid(), SIGSTOP), 0);
        int raw = 0;
        ASSERT_TRUE(wait_until([&] {
            return ::waitpid(sender_.pid(), &raw, WNOHANG | WUNTRACED) == sender_.pid() &&
                   WIFSTOPPED(raw);
        })) << "not stopped";
        for (const int sig : signals) {
            ASSERT_EQ(::kill(sender_.pid(), sig), 0);
        }
        ASSERT_EQ(::kill(sender_.pid(), SIGCONT), 0);
    }
};

TEST_F(StopSignalE2E, ASecondStopSignalEndsTheProcessAtOnceWithStatusOne) {
    write_file(dir_.file("data"), "0123456789");
    struct Case {
        const char* name;
        std::vector<int> signals;
        int status;
    };
    const std::vector<Case> cases = {
        {"SIGINT", {SIGINT}, 0},
        {"SIGTERM", {SIGTERM}, 0},
        {"SIGINT, then SIGTERM", {SIGINT, SIGTERM}, 1},
        {"SIGTERM, then SIGINT", {SIGTERM, SIGINT}, 1},
    };
    const std::string line = "second stop signal: exiting at once\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Waiting for a TCP client that never comes.
        start({"--filepath", dir_.file("data")});
        signal_while_stopped(c.signals);
        const auto status = sender_.wait_exit(10s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_TRUE(status->exited) << "ended by signal " << status->code;
        EXPECT_EQ(status->code, c.status) << sender_.stderr_text();
        const std::string err = sender_.stderr_text();
        const std::vector<std::string> lines = lines_of(err);
        if (c.status == 0) {
            EXPECT_EQ(count_of(err, line), 0U) << err;
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("summary: ", 0), 0U) << err;
        } else {
            // A line of its own, once.
            EXPECT_EQ(count_of("\n" + err, "\n" + line), 1U) << err;
        }
    }
}

}  // namespace
}  // namespace kor::test
