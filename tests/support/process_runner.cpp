/*
 * Starts a child process with its output redirected to files in a private temporary directory, and
 * lets a test signal it, wait for it and read what it printed. start() prepares arguments and
 * environment, forks and executes; afterwards running() is where an ended child is reaped and its
 * status stored, and the waiting and signalling calls go through it. The text waits read the
 * capture files afresh on each check. The run_binary functions wrap one such life cycle into a
 * single call.
 */
#include "support/process_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/wait.h"

namespace kor::test {

namespace {

// A file that cannot be opened gives an empty string, so a check made too early simply finds no
// text.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Exit code 3 gives exited = true and code 3; death by SIGKILL gives exited = false and code 9.
exit_status decode(int raw) {
    exit_status s;
    if (WIFEXITED(raw)) {
        s.exited = true;
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.code = WTERMSIG(raw);
    }
    return s;
}

// The name of an environment entry "NAME=value".
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// Each name is held once, so the last value set wins. The settings stay for all later starts of
// this runner.
void process_runner::set_environment(const std::string& name, std::optional<std::string> value) {
    for (auto& [n, v] : environment_) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    environment_.emplace_back(name, std::move(value));
}

process_runner::process_runner() {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char tmpl[] = "/tmp/replay_e2e_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    dir_ = dir;
    out_path_ = dir_ + "/stdout";
    err_path_ = dir_ + "/stderr";
}

process_runner::~process_runner() {
    // Only a child not yet reaped is killed: once reaped, its pid may belong to an unrelated
    // process.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    if (!dir_.empty()) {
        ::unlink(out_path_.c_str());
        ::unlink(err_path_.c_str());
        ::rmdir(dir_.c_str());
    }
}

void process_runner::start(const std::vector<std::string>& args, const std::string& program,
                           std::optional<std::string> argv0) {
    // A child that a failed stop left running is ended first: none outlives its runner.
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    const std::string path = program.empty() ? std::string(REPLAY_SENDER_BINARY) : program;
    // argv holds pointers into these strings, so argv_s must not change between here and execve.
    // env_s and envp below are tied in the same way.
    std::vector<std::string> argv_s;
    argv_s.push_back(argv0 ? *argv0 : path);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    // The child's environment, built before the fork: this process's, in the C locale, with
    // the test's own settings over it.
    std::vector<std::pair<std::string, std::optional<std::string>>> wanted = {
        {"LC_ALL", "C"},
        {"LANG", std::nullopt},
        {"LC_MESSAGES", std::nullopt},
        {"LANGUAGE", std::nullopt}};
    // A setting of the test replaces the default of the same name, so LC_ALL set to another locale
    // wins over C; other names are appended.
    for (const auto& [name, value] : environment_) {
        bool replaced = false;
        for (auto& [n, v] : wanted) {
            if (n == name) {
                v = value;
                replaced = true;
            }
        }
        if (!replaced) {
            wanted.emplace_back(name, value);
        }
    }
    std::vector<std::string> env_s;
    // Inherited entries named in wanted are left out here and added below only if they have a
    // value. LANG, with nullopt, is thus dropped by the first loop and not restored by the second,
    // which unsets it.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool overridden = false;
        for (const auto& w : wanted) {
            overridden = overridden || w.first == name_of(entry);
        }
        if (!overridden) {
            env_s.push_back(entry);
        }
    }
    for (const auto& [name, value] : wanted) {
        if (value) {
            env_s.push_back(name + "=" + *value);
        }
    }
    std::vector<char*> envp;
    for (auto& e : env_s) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // Truncated before the fork, so no wait can see an earlier child's output.
    for (const std::string& file : {out_path_, err_path_}) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Forgets the previous child's status; otherwise running() would report the new child as
    // ended.
    status_.reset();
    pid_ = ::fork();
    if (pid_ == 0) {
        const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A named pipe blocks here until its writer opens it, as it would for any reader.
        const int in = ::open(stdin_path_.empty() ? "/dev/null" : stdin_path_.c_str(), O_RDONLY);
        // _exit rather than exit, so that the child neither runs the test process's exit handlers
        // nor flushes its copied stdio buffers. A failed execve ends with the same 127.
        if (out < 0 || err < 0 || in < 0) {
            _exit(127);
        }
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Start from default dispositions and an empty mask, as a shell would.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            ::signal(sig, SIG_DFL);
        }
        // The order matters: after setuid the process no longer has the right to change its
        // groups. The capture files are opened earlier, while the child still has the rights of
        // the user who owns them.
        if (uid_ && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(*uid_) != 0)) {
            _exit(126);
        }
        ::execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ASSERT_GT(pid_, 0) << "fork failed";
}

bool process_runner::running() {
    if (pid_ <= 0 || status_) {
        return false;
    }
    // WNOHANG makes this a check without waiting. A child can be reaped only once, so its status
    // is kept and later calls return before reaching waitpid.
    int raw = 0;
    const pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        status_ = decode(raw);
        return false;
    }
    return true;
}

void process_runner::send_signal(int sig) {
    // Until it is reaped, an ended child keeps its pid, so the number cannot pass to another
    // process between this check and the kill.
    if (running()) {
        ::kill(pid_, sig);
    }
}

std::optional<exit_status> process_runner::wait_exit(std::chrono::milliseconds timeout) {
    // The result of the wait is not needed: running() fills status_ when the child ends, and at
    // the deadline it is still empty.
    wait_until([this] { return !running(); }, timeout);
    return status_;
}

bool process_runner::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
    // Looks only at the text, so a child that ended without printing it does not cut the wait
    // short.
    return wait_until([&] { return stdout_text().find(text) != std::string::npos; }, timeout);
}

bool process_runner::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, timeout);
}

std::string process_runner::stdout_text() const { return read_file(out_path_); }
std::string process_runner::stderr_text() const { return read_file(err_path_); }

run_result run_binary(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                      std::optional<std::string> argv0) {
    process_runner p;
    p.start(args, "", std::move(argv0));
    run_result r;
    auto st = p.wait_exit(timeout);
    // On a timeout the status keeps its defaults, exited = false and code = -1, and the output so
    // far is still returned. The runner's destructor then kills the child.
    if (!st) {
        ADD_FAILURE() << "replay_sender did not end within " << scaled(timeout).count() << " ms";
    } else {
        r.status = *st;
    }
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

run_result run_binary_with_environment(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& environment) {
    process_runner p;
    for (const auto& [name, value] : environment) {
        p.set_environment(name, value);
    }
    p.start(args);
    run_result r;
    auto st = p.wait_exit(std::chrono::seconds(20));
    if (!st) {
        ADD_FAILURE() << "replay_sender did not end within 20 s";
    } else {
        r.status = *st;
    }
    // Read before p goes out of scope, as its destructor deletes the capture files.
    r.out = p.stdout_text();
    r.err = p.stderr_text();
    return r;
}

int count_open_fds(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(path.c_str());
    // Returns -1 when the directory cannot be opened, for instance because the process is gone, so
    // that this differs from a count of 0.
    if (d == nullptr) {
        return -1;
    }
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        // Skips the entries . and .. of the directory. For the calling process itself, the count
        // includes the descriptor opendir holds.
        if (e->d_name[0] != '.') {
            ++n;
        }
    }
    ::closedir(d);
    return n;
}

}  // namespace kor::test
