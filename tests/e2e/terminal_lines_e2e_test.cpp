// Standard error on a terminal, as a user watching a run with --stats sees it: the status
// line is drawn in place, and a client event clears it first, stands on a line of its own
// and has the status line drawn again below it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/loopback_peer.h"
#include "support/replay_fixture.h"
#include "support/wait.h"

namespace kor::test {
namespace {

using namespace std::chrono_literals;

// The binary with standard error on a pseudo-terminal (standard output and input on
// /dev/null), what the terminal shows read as it comes. Killed by its pid if still running
// at the end.
class terminal_run {
public:
    explicit terminal_run(const std::vector<std::string>& args) {
        int master = -1;
        int slave = -1;
        winsize ws{};
        ws.ws_col = 200;
        ws.ws_row = 24;
        if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
            ADD_FAILURE() << "openpty: " << strerror(errno);
            return;
        }
        master_.reset(master);
        std::vector<std::string> argv_s{REPLAY_SENDER_BINARY};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null_fd = ::open("/dev/null", O_RDWR);
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(slave, 2);
            ::close(master);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(slave);
        EXPECT_GT(pid_, 0) << "fork failed";
    }
    ~terminal_run() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int raw = 0;
            ::waitpid(pid_, &raw, 0);
        }
    }
    terminal_run(const terminal_run&) = delete;
    terminal_run& operator=(const terminal_run&) = delete;

    // Reads what the terminal shows until `done` holds of it; false at the deadline.
    template <typename Pred>
    bool read_until(Pred done, std::chrono::milliseconds timeout = 10s) {
        return wait_until(
            [&] {
                read_available();
                return done(seen_);
            },
            timeout);
    }
    // Signals the run and reads to the end; its exit status (-1 when it did not end).
    int stop_with(int sig) {
        ::kill(pid_, sig);
        int raw = 0;
        const bool ended = wait_until([&] {
            read_available();
            return ::waitpid(pid_, &raw, WNOHANG) == pid_;
        });
        if (!ended) {
            return -1;
        }
        status_ = raw;
        read_available();
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    const std::string& seen() const { return seen_; }

private:
    void read_available() {
        char buffer[4096];
        pollfd p{master_.get(), POLLIN, 0};
        while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
            const ssize_t n = ::read(master_.get(), buffer, sizeof(buffer));
            if (n <= 0) {
                return;  // EIO once the child's side is closed
            }
            seen_.append(buffer, static_cast<size_t>(n));
        }
    }

    unique_fd master_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string seen_;
};

// The status line stood on the terminal before `line` (a client event): the bytes before
// it clear it, and the terminal's line end is followed by the status line drawn again.
void expect_cleared_and_drawn_again(const std::string& seen, const std::string& line) {
    const size_t at = seen.find(line);
    ASSERT_NE(at, std::string::npos) << seen;
    ASSERT_GE(at, 4U);
    EXPECT_EQ(seen.substr(at - 4, 4), "\r\x1b[K") << "not cleared before " << line;
    const std::string redrawn = "\r\n\rstats: ";
    EXPECT_EQ(seen.compare(at + line.size(), redrawn.size(), redrawn), 0)
        << "not drawn again after " << line;
}

class TerminalLinesE2E : public ::testing::Test {
protected:
    temp_dir dir_;
    uint16_t port_ = free_port();
};

TEST_F(TerminalLinesE2E, ClientEventsClearTheStatusLineWhichIsDrawnAgainBelowThem) {
    write_file(dir_.file("data"), "0123456789");
    terminal_run run(
        {"--filepath", dir_.file("data"), "--port", std::to_string(port_), "--stats", "0.05"});
    // The status line stands while the run waits for its first client.
    ASSERT_TRUE(run.read_until([](const std::string& s) { return s.find("\rstats: ") != s.npos; }))
        << run.seen();
    auto first = connect_when_listening(port_);
    ASSERT_TRUE(first);
    const std::string connected =
        "client 127.0.0.1:" + std::to_string(first->local_port()) + " connected";
    ASSERT_TRUE(first->wait_for_size(10));
    // A second client takes the stream over: two events, each on a line of its own.
    tcp_peer second(port_, read_mode::everything);
    ASSERT_TRUE(second.connected());
    const std::string replaced = "client 127.0.0.1:" + std::to_string(first->local_port()) +
                                 " replaced by 127.0.0.1:" + std::to_string(second.local_port());
    const std::string second_connected =
        "client 127.0.0.1:" + std::to_string(second.local_port()) + " connected";
    // Ten bytes are soon out: the run says so and waits for the stop.
    const std::string all_sent = ALL_SENT_LINE.substr(0, ALL_SENT_LINE.size() - 1);
    const std::vector<const std::string*> events = {&connected, &replaced, &second_connected,
                                                    &all_sent};
    ASSERT_TRUE(run.read_until([&](const std::string& s) {
        for (const std::string* line : events) {
            const size_t at = s.find(*line);
            if (at == s.npos || s.find("\x1b[K", at) == s.npos) {
                return false;
            }
        }
        return true;
    })) << run.seen();
    EXPECT_EQ(run.stop_with(SIGINT), 0) << run.seen();
    const std::string& seen = run.seen();
    for (const std::string* line : events) {
        SCOPED_TRACE(*line);
        expect_cleared_and_drawn_again(seen, *line);
    }
    // The run's first line, written before any status line stood.
    EXPECT_EQ(seen.find(listening_line(port_).substr(0, listening_line(port_).size() - 1)), 0U)
        << seen;
    // Every line end belongs to an event, the waiting lines or the summary: no status line
    // was cut by one.
    EXPECT_EQ(count_of(seen, "\n"), 6U) << seen;
    EXPECT_EQ(count_of(seen, "\r\n"), 6U) << seen;
    EXPECT_NE(seen.find("\r\x1b[Ksummary: "), std::string::npos) << seen;
}

}  // namespace
}  // namespace kor::test
