// Runs the real binary as a child process with its standard output and error captured to
// files, for end-to-end tests. One test thread uses a runner; the child is always ended.
// Every timeout here is multiplied by the tests' time scale (TEST_TIME_SCALE, support/wait.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kor::test {

struct exit_status {
    bool exited = false;  // ended through exit; otherwise by a signal
    int code = -1;        // exit code, or the signal number
};

class process_runner {
public:
    process_runner();
    // Kills a child still running (SIGKILL) and reaps it; removes the capture files.
    ~process_runner();
    process_runner(const process_runner&) = delete;
    process_runner& operator=(const process_runner&) = delete;

    // Starts `program` (default: the replay_sender under test) with args; argv[0] is the
    // program path unless argv0 is given.
    void start(const std::vector<std::string>& args, const std::string& program = "",
               std::optional<std::string> argv0 = std::nullopt);
    pid_t pid() const { return pid_; }
    // The next start runs the child under this user and group (needs root), for tests of
    // files that root could read anyway.
    void run_as(uid_t uid, gid_t gid) {
        uid_ = uid;
        gid_ = gid;
    }
    // The next start reads its standard input from `path` (a file or a named pipe) instead
    // of /dev/null.
    void set_stdin(std::string path) { stdin_path_ = std::move(path); }
    // The next starts set `name` to `value` in the child's environment (nullopt: unset it).
    // Children start in the C locale (LC_ALL=C, no LANG, LC_MESSAGES or LANGUAGE), so what
    // they print does not follow the locale of whoever runs the tests; this overrides that.
    void set_environment(const std::string& name, std::optional<std::string> value);
    bool running();

    void send_signal(int sig);
    // Waits for the child to end; nullopt when it is still running at the deadline.
    std::optional<exit_status> wait_exit(std::chrono::milliseconds timeout);
    // Waits until the captured standard output contains `text`.
    bool wait_for_stdout(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_stderr(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

    std::string stdout_text() const;
    std::string stderr_text() const;

private:
    pid_t pid_ = -1;
    std::optional<uid_t> uid_;
    gid_t gid_ = 0;
    std::optional<exit_status> status_;
    std::string dir_;
    std::string out_path_;
    std::string err_path_;
    std::string stdin_path_;
    std::vector<std::pair<std::string, std::optional<std::string>>> environment_;
};

struct run_result {
    exit_status status;
    std::string out;
    std::string err;
};

// Runs the binary to completion (killed at the deadline, which fails the calling test).
run_result run_binary(const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20),
                      std::optional<std::string> argv0 = std::nullopt);

// run_binary with these variables set in its environment (nullopt: unset).
run_result run_binary_with_environment(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& environment);

// The number of open descriptors of a process (from /proc/<pid>/fd).
int count_open_fds(pid_t pid);

}  // namespace kor::test
