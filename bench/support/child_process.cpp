/*
 * Starts a program with its standard streams redirected, waits for it in several ways, and turns
 * what it leaves behind into numbers. The constructor spawns the child and keeps its pid;
 * signalling, reaping and the destructor all go through that pid, which becomes -1 as soon as the
 * child is reaped, so later calls do nothing. The free functions work on the results: a wait
 * status, a resource usage, or the text of an output file, whose summary line is parsed into a
 * map.
 */
#include "bench/support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "support/netns_pair.h"

extern char** environ;

namespace kor::bench {

child_process::child_process(const std::string& binary, const std::vector<std::string>& args,
                             const child_streams& streams, const std::string& netns) {
    // argv points into these strings, so they must stay alive and unchanged until the spawn has
    // returned.
    std::vector<std::string> all = {binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(all.size() + 1);
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    // posix_spawn finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.in_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, streams.in_fd, STDIN_FILENO);
    } else if (!streams.in_path.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, streams.in_path.c_str(), O_RDONLY,
                                         0);
    }
    // The opens run in the child, before the program starts; one that fails there makes the start
    // fail.
    const auto output = [&actions](int fd, const std::string& path) {
        if (path.empty()) {
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_addopen(&actions, fd, path.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
    };
    output(STDOUT_FILENO, streams.out_path);
    output(STDERR_FILENO, streams.err_path);
    int rc = 0;
    const auto spawn = [&] {
        // posix_spawn does no PATH search, so `binary` must be a path. The child gets this
        // process's environment.
        rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    };
    bool entered = true;
    if (netns.empty()) {
        spawn();
    } else {
        entered = kor::test::netns_pair::run_in(netns, spawn);
    }
    // Released before either throw below, so no path out leaks it.
    posix_spawn_file_actions_destroy(&actions);
    // Looked at before rc, which is still 0 when the spawn never ran.
    if (!entered) {
        throw std::runtime_error("cannot start " + binary + " in the namespace " + netns);
    }
    if (rc != 0) {
        // After a failed spawn the value of the pid is unspecified.
        pid_ = -1;
        throw std::runtime_error("cannot start " + binary + ": " + kor::error_text(rc));
    }
}

child_process::~child_process() { kill_and_reap(); }

void child_process::signal(int sig) const {
    // kill() with -1 would signal every process it may reach, so a reaped child must not get that
    // far.
    if (pid_ > 0) {
        kill(pid_, sig);
    }
}

std::optional<int> child_process::try_reap(rusage* usage) {
    int status = 0;
    rusage ignored{};
    // With WNOHANG, wait4 returns 0 while the child runs, which differs from pid_ and gives
    // nullopt.
    if (pid_ <= 0 || wait4(pid_, &status, WNOHANG, usage != nullptr ? usage : &ignored) != pid_) {
        return std::nullopt;
    }
    // The system may give the number to another process from here on.
    pid_ = -1;
    return status;
}

std::optional<int> child_process::reap_within(std::chrono::steady_clock::duration limit,
                                              std::chrono::steady_clock::duration step,
                                              rusage* usage) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const std::optional<int> status = try_reap(usage)) {
            return status;
        }
        // Checked after the look above, so even a limit of zero looks once. An already reaped
        // child returns at once instead of waiting out the limit.
        if (pid_ <= 0 || std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(step);
    }
}

int child_process::reap(rusage* usage) {
    int status = 0;
    rusage ignored{};
    if (pid_ > 0) {
        wait4(pid_, &status, 0, usage != nullptr ? usage : &ignored);
        pid_ = -1;
    }
    // Still 0 when the child had been reaped before, which reads like a clean exit.
    return status;
}

void child_process::kill_and_reap() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

int exit_code(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::map<std::string, double> summary_figures(const std::string& text) {
    std::map<std::string, double> figures;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // rfind from position 0 tests only the start of the line, a prefix of the 8 characters
        // dropped below.
        if (line.rfind("summary:", 0) != 0) {
            continue;
        }
        std::istringstream words(line.substr(8));
        for (std::string word; words >> word;) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) {
                continue;
            }
            char* end = nullptr;
            const double v = std::strtod(word.c_str() + eq + 1, &end);
            // strtod leaves `end` at its start when it read no number: "rate=fast" is left out,
            // while "time=12.5ms" gives 12.5. A key seen again replaces the earlier value.
            if (end != word.c_str() + eq + 1) {
                figures[word.substr(0, eq)] = v;
            }
        }
    }
    return figures;
}

double figure_of(const std::map<std::string, double>& figures, const std::string& key,
                 double missing) {
    const auto it = figures.find(key);
    return it == figures.end() ? missing : it->second;
}

}  // namespace kor::bench
