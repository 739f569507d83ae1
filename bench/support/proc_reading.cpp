#include "bench/support/proc_reading.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "base/clock.h"

namespace kor::bench {

int64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return kor::to_ns(t);
}

double thread_cpu_s() { return static_cast<double>(thread_cpu_ns()) / 1e9; }

std::optional<task_stat> read_task_stat(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name stands in brackets and may hold spaces and brackets itself.
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) {
        return std::nullopt;
    }
    // After the name: field 3 (state) onwards; utime and stime are fields 14 and 15.
    task_stat s;
    s.comm = text.substr(open + 1, close - open - 1);
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) {
            s.ticks += std::stoull(field);
        }
    }
    return s;
}

double process_cpu_s(pid_t pid) {
    const std::optional<task_stat> s = read_task_stat("/proc/" + std::to_string(pid) + "/stat");
    if (!s) {
        return -1;
    }
    return static_cast<double>(s->ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::map<std::string, double> thread_cpu_by_name(pid_t pid) {
    std::map<std::string, double> cpu;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        if (const std::optional<task_stat> s = read_task_stat(task.path() / "stat")) {
            cpu[s->comm] +=
                static_cast<double>(s->ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    return cpu;
}

uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

std::vector<uint64_t> rss_after_first_second(std::vector<uint64_t> samples) {
    if (samples.size() < 12) {
        throw std::runtime_error("the run was too short to sample");
    }
    samples.erase(samples.begin(), samples.begin() + 10);
    return samples;
}

}  // namespace kor::bench
