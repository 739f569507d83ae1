// A benchmark's child process (the sender, most often) and what it leaves behind: its exit
// status, its CPU time and the figures of its summary line. One owner thread; pid() may be
// read from any thread while the owner waits.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kor::bench {

// Where a child's standard streams go.
struct child_streams {
    int in_fd = -1;          // standard input: this descriptor when set,
    std::string in_path{};   // else this file when set, else this process's own
    std::string out_path{};  // created or truncated; /dev/null when empty
    std::string err_path{};  // likewise
};

class child_process {
public:
    // Starts `binary` with `args`; from a thread inside the network namespace `netns` when it
    // is not empty, so the child lives there. Throws when it cannot be started.
    child_process(const std::string& binary, const std::vector<std::string>& args,
                  const child_streams& streams = {}, const std::string& netns = {});
    // A child still there is killed and reaped, so no benchmark leaves one behind.
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // -1 once reaped.
    pid_t pid() const { return pid_; }
    bool reaped() const { return pid_ < 0; }
    void signal(int sig) const;

    // Without blocking: the wait status once the child has ended (it is reaped then, its CPU
    // time in `usage`), nullopt while it runs or once it has been reaped before.
    std::optional<int> try_reap(rusage* usage = nullptr);
    // Looks every `step` until the child ends or `limit` has passed: its wait status, or
    // nullopt when it still runs then.
    std::optional<int> reap_within(std::chrono::steady_clock::duration limit,
                                   std::chrono::steady_clock::duration step,
                                   rusage* usage = nullptr);
    // Blocks until the child ends: its wait status.
    int reap(rusage* usage = nullptr);
    // SIGKILL, then reaps. Nothing happens once it has been reaped.
    void kill_and_reap();

private:
    pid_t pid_ = -1;
};

// The exit code of a wait status; -1 when the child ended by a signal.
int exit_code(int wait_status);
// User and system time together.
double cpu_seconds(const rusage& usage);

// The whole text of a file; empty when it cannot be read.
std::string read_text(const std::string& path);
// The numbers of the summary line ("summary: key=value ...") in `text` by key; empty when
// there is no summary line. Values that are not numbers are left out.
std::map<std::string, double> summary_figures(const std::string& text);
// The figure `key` of summary_figures' result; `missing` when it is not there.
double figure_of(const std::map<std::string, double>& figures, const std::string& key,
                 double missing);

}  // namespace kor::bench
