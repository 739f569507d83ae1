// What /proc and the clocks tell about a process and its threads: CPU time, memory. Any
// thread; a process that is gone reads as "nothing".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kor::bench {

// CPU time of the calling thread.
int64_t thread_cpu_ns();
double thread_cpu_s();

// The command name and the user plus system clock ticks of a /proc/<pid>/stat or
// /proc/<pid>/task/<tid>/stat file; nullopt when it cannot be read.
struct task_stat {
    std::string comm;
    uint64_t ticks = 0;
};
std::optional<task_stat> read_task_stat(const std::string& path);

// User plus system time of a process (alive or not yet reaped); negative when it cannot be
// read.
double process_cpu_s(pid_t pid);
// User plus system time of each thread of a process, by thread name (threads of one name
// together); empty once it is gone.
std::map<std::string, double> thread_cpu_by_name(pid_t pid);

// A kB figure of /proc/<pid>/status ("VmRSS:     1234 kB" for "VmRSS"), in KiB; 0 when it is
// missing.
uint64_t status_kib(pid_t pid, const std::string& field);

// VmRSS samples taken every 100 ms, less the first ten (start-up is not the run); throws when
// the run was too short to tell (fewer than twelve).
std::vector<uint64_t> rss_after_first_second(std::vector<uint64_t> samples);

}  // namespace kor::bench
