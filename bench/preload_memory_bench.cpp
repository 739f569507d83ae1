// Memory held by a preloaded capture. The capture replay keeps every payload in a compact
// buffer (header and bytes in one allocation of about the payload's size); these runs
// measure what that costs per message, in the real binary and in process, next to what a
// full 10240-byte buffer per message costs. Every measurement runs in a process of its own,
// so memory freed by an earlier run cannot hide a later one's growth.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "bench/support/benchmark_run.h"
#include "bench/support/child_process.h"
#include "bench/support/loopback.h"
#include "bench/support/proc_reading.h"
#include "bench/support/scratch_files.h"
#include "queue/data_buffer.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kor::bench::each_iteration;

constexpr size_t PAYLOAD_SIZE = 200;
constexpr size_t CAPTURE_MESSAGES = 200000;
// Full buffers cost 50 times as much; fewer of them give the same per-message figure
// without taking gigabytes from a shared machine.
constexpr size_t FULL_BUFFER_MESSAGES = 50000;
constexpr auto PROCESS_LIMIT = 60s;

// The captures, written once per process: the large one and a one-payload baseline whose
// process is otherwise the same.
class captures {
public:
    static const captures& get() {
        static const captures instance;
        return instance;
    }
    std::string large;
    std::string baseline;

private:
    // The paths are taken in the body: dir_, the last member, is made only after the others.
    captures() {
        large = dir_.file("preload_large.pcap");
        baseline = dir_.file("preload_one.pcap");
        kor::bench::write_pattern_capture(large, CAPTURE_MESSAGES, PAYLOAD_SIZE);
        kor::bench::write_pattern_capture(baseline, 1, PAYLOAD_SIZE);
    }
    kor::test::temp_dir dir_;
};

// A kB figure of /proc/<pid>/status, in bytes; 0 when missing.
uint64_t status_bytes(pid_t pid, const std::string& field) {
    return kor::bench::status_kib(pid, field) * 1024U;
}

struct process_memory {
    uint64_t rss = 0;  // VmRSS once the preload is done
    uint64_t hwm = 0;  // VmHWM, the peak, at the same moment
    double seconds_to_first_message = 0;
};

// Runs the binary on `capture` with --preload 1, sending UDP to a local socket. The first
// datagram shows that the preload is complete (it runs before the first pass); the memory
// is read then, and the process is ended by its pid.
process_memory measure_replay_sender(const std::string& capture) {
    const kor::unique_fd sock = kor::bench::udp_socket(kor::bench::loopback_of(false, 0));
    const std::string port = std::to_string(kor::bench::local_port(sock.get()));

    const std::vector<std::string> args = {
        "--filetype", "1",   "--filter", "udp",       "--filepath", capture,
        "--protocol", "udp", "--ip",     "127.0.0.1", "--port",     port,
        "--preload",  "1",   "--mbps",   "1",         "--loopback", "1"};
    const auto started = clock_type::now();
    kor::bench::child_process sender(REPLAY_SENDER_BINARY, args);

    process_memory result;
    bool got_message = false;
    const auto deadline = started + PROCESS_LIMIT;
    pollfd pfd{sock.get(), POLLIN, 0};
    while (!got_message && clock_type::now() < deadline) {
        if (poll(&pfd, 1, 100) > 0) {
            char byte = 0;
            got_message = recv(sock.get(), &byte, 1, 0) >= 0;
        } else if (sender.try_reap()) {
            break;  // ended early: reaped, nothing to measure
        }
    }
    if (got_message) {
        result.seconds_to_first_message =
            std::chrono::duration<double>(clock_type::now() - started).count();
        result.rss = status_bytes(sender.pid(), "VmRSS");
        result.hwm = status_bytes(sender.pid(), "VmHWM");
    }
    if (!sender.reaped()) {
        sender.signal(SIGTERM);
        if (!sender.reap_within(10s, 10ms)) {
            sender.kill_and_reap();
        }
    }
    if (!got_message || result.rss == 0) {
        throw std::runtime_error("replay_sender sent nothing from " + capture);
    }
    return result;
}

// The real binary: memory of a 200,000-payload preload over that of a one-payload preload.
// Everything the preload keeps is in it: buffers, allocator overhead and the message list.
void BM_PreloadReplaySender(benchmark::State& state) {
    const captures& files = captures::get();
    each_iteration(state, [&] {
        const process_memory base = measure_replay_sender(files.baseline);
        const process_memory full = measure_replay_sender(files.large);
        const auto messages = static_cast<double>(CAPTURE_MESSAGES - 1);
        const double rss_growth = static_cast<double>(full.rss) - static_cast<double>(base.rss);
        const double hwm_growth = static_cast<double>(full.hwm) - static_cast<double>(base.hwm);
        state.SetIterationTime(full.seconds_to_first_message);
        state.counters["messages"] = static_cast<double>(CAPTURE_MESSAGES);
        state.counters["rss_MiB"] = static_cast<double>(full.rss) / (1 << 20);
        state.counters["base_rss_MiB"] = static_cast<double>(base.rss) / (1 << 20);
        state.counters["bytes_per_msg"] = rss_growth / messages;
        state.counters["peak_bytes_per_msg"] = hwm_growth / messages;
        state.counters["ratio_to_payload"] = rss_growth / messages / PAYLOAD_SIZE;
    });
}
BENCHMARK(BM_PreloadReplaySender)->Apply(kor::bench::one_timed_run);

uint64_t resident_bytes() {
    std::ifstream in("/proc/self/statm");
    uint64_t size = 0;
    uint64_t resident = 0;
    in >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

uint64_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

struct buffer_memory {
    uint64_t rss_growth = 0;
    uint64_t heap_growth = 0;
    double seconds = 0;
};

// In a child process: `messages` buffers holding a 200-byte payload each, made the compact
// way or as full buffers; the growth of resident memory and of the allocator's bytes in use.
// The list that holds them is reserved first and not counted.
buffer_memory measure_buffers(bool compact, size_t messages) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    kor::unique_fd read_end(pipe_fds[0]);
    kor::unique_fd write_end(pipe_fds[1]);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + strerror(errno));
    }
    if (pid == 0) {
        const std::string payload = kor::test::pattern_payload(PAYLOAD_SIZE);
        std::vector<kor::data_t> held;
        held.reserve(messages);
        const uint64_t rss_before = resident_bytes();
        const uint64_t heap_before = heap_in_use();
        const auto started = clock_type::now();
        for (size_t m = 0; m < messages; ++m) {
            if (compact) {
                held.push_back(kor::make_compact_buffer(payload.data(), payload.size()));
            } else {
                kor::data_t b = kor::make_buffer();
                memcpy(b->buf, payload.data(), payload.size());
                b->length = payload.size();
                held.push_back(std::move(b));
            }
        }
        buffer_memory out;
        out.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
        out.rss_growth = resident_bytes() - rss_before;
        out.heap_growth = heap_in_use() - heap_before;
        const bool written = write(write_end.get(), &out, sizeof(out)) == sizeof(out);
        _exit(written ? 0 : 1);
    }
    write_end.reset();
    buffer_memory result;
    const bool complete = read(read_end.get(), &result, sizeof(result)) == sizeof(result);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("the measuring child failed");
    }
    return result;
}

void report_buffers(benchmark::State& state, bool compact, size_t messages) {
    each_iteration(state, [&] {
        const buffer_memory m = measure_buffers(compact, messages);
        const auto n = static_cast<double>(messages);
        state.SetIterationTime(m.seconds);
        state.counters["messages"] = n;
        state.counters["bytes_per_msg"] = static_cast<double>(m.rss_growth) / n;
        state.counters["heap_bytes_per_msg"] = static_cast<double>(m.heap_growth) / n;
        state.counters["ratio_to_payload"] = static_cast<double>(m.rss_growth) / n / PAYLOAD_SIZE;
        state.counters["MiB_for_200k"] =
            static_cast<double>(m.rss_growth) / n * CAPTURE_MESSAGES / (1 << 20);
    });
}

// What the preload keeps: one compact buffer per payload.
void BM_CompactBuffers(benchmark::State& state) { report_buffers(state, true, CAPTURE_MESSAGES); }
BENCHMARK(BM_CompactBuffers)->Apply(kor::bench::one_timed_run);

// The alternative: a fresh full buffer per payload, as a replay from disk fills them.
void BM_FullBuffers(benchmark::State& state) { report_buffers(state, false, FULL_BUFFER_MESSAGES); }
BENCHMARK(BM_FullBuffers)->Apply(kor::bench::one_timed_run);

}  // namespace

BENCHMARK_MAIN();
