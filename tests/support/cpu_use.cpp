/*
 * Turns the kernel's accounting of processes and threads under /proc into counts of clock ticks.
 * The readers of process and thread ticks share one parser of stat files, which gives -1 for a
 * file it cannot open or that is too short. The nanosecond figure needs no file: it comes from the
 * calling thread's own clock.
 */
#include "support/cpu_use.h"

#include <time.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kor::test {

namespace {

// utime + stime of a /proc .../stat file: the 14th and 15th fields, counted after the name
// in parentheses (which may hold blanks).
int64_t stat_ticks(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last parenthesis ends the name, since the name may itself hold one. An unreadable file
    // leaves the text empty and ends here too.
    const size_t name_end = text.rfind(')');
    if (name_end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(name_end + 1));
    std::vector<std::string> after_name;
    std::string field;
    while (fields >> field) {
        after_name.push_back(field);
    }
    if (after_name.size() < 13) {
        return -1;
    }
    // after_name[0] is the third field (the state).
    return std::stoll(after_name[11]) + std::stoll(after_name[12]);
}

}  // namespace

int64_t ticks_per_second() { return sysconf(_SC_CLK_TCK); }

int64_t process_cpu_ticks(pid_t pid) {
    return stat_ticks("/proc/" + std::to_string(pid) + "/stat");
}

int64_t main_thread_cpu_ticks(pid_t pid) {
    const std::string id = std::to_string(pid);
    // The main thread's id equals the process id, hence the same number twice.
    return stat_ticks("/proc/" + id + "/task/" + id + "/stat");
}

int64_t thread_cpu_ticks(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return -1;
    }
    // Stays -1 until a thread matches; matches with 3 and 5 ticks give 8.
    int64_t total = -1;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string thread_name;
        std::getline(comm, thread_name);
        // The kernel keeps at most 15 characters of a thread's name, so a longer `name` matches
        // nothing.
        if (thread_name != name) {
            continue;
        }
        const int64_t ticks = stat_ticks(task + "/stat");
        if (ticks >= 0) {
            total = (total < 0 ? 0 : total) + ticks;
        }
    }
    closedir(dir);
    return total;
}

int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace kor::test
