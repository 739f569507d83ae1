// Plain files over TCP as the real binary sends them, against the machine's own limit. One
// generated file of REPLAY_DISK_BENCH_GIB GiB (2 by default; the run refuses when the disk
// has less than twice that free) in a temporary directory, deleted at the end. Each
// iteration runs the sender and a one-thread loop on the same file, in alternating order,
// into the same discarding client on 127.0.0.1 (1 MiB reads); rates are taken at the client
// from its first to its last arrival. REPLAY_DISK_BENCH_PREV=<binary> adds an older build of
// the sender to every round of BM_TcpFromDisk (prev_GBps, prev_ratio against the same loop).
//   BM_TcpFromDisk     the sender without --preload (page cache to socket) against
//                      sendfile() of 1 MiB at a time
//   BM_TcpFromDisk/cold:1  the same with the file dropped from the page cache before each
//                      run, so both read it from the disk
//   BM_TcpPreloaded    the sender with --preload 1 against send() of 1 MiB at a time from
//                      the file's bytes in memory
//   BM_RssWithoutPreload  the sender's VmRSS, sampled every 100 ms over passes of the file
//                      to a client that takes everything: first, highest and last sample
//   BM_RssReadPath     the same for the path that reads the file into the process (UDP
//                      datagrams of 10240 bytes to a socket on 127.0.0.1 nobody reads)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "bench/support/benchmark_run.h"
#include "bench/support/child_process.h"
#include "bench/support/loopback.h"
#include "bench/support/proc_reading.h"
#include "bench/support/scratch_files.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using kor::bench::child_process;
using kor::bench::each_iteration;
using kor::bench::free_port;
using kor::bench::in_turn;
using kor::bench::sender_goes_first;
using kor::bench::system_error;
using kor::bench::thread_cpu_s;

constexpr size_t STEP = 1 << 20;  // the loops' calls and the client's reads
constexpr auto RUN_LIMIT = 120s;

uint64_t file_bytes() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread starts
    const char* gib = std::getenv("REPLAY_DISK_BENCH_GIB");
    const uint64_t n = gib != nullptr ? std::strtoull(gib, nullptr, 10) : 2;
    return std::max<uint64_t>(n, 1) << 30;
}

// The generated file: 1 MiB blocks of a pattern, each numbered, so nothing repeats.
class input {
public:
    static const input& get() {
        static const input instance;
        return instance;
    }
    // First: the others are made in it.
    kor::test::temp_dir dir;
    std::string path;
    uint64_t size;

private:
    input() : path(dir.file("big.bin")), size(file_bytes()) {
        if (kor::bench::free_bytes(dir.path()) < 2 * size) {
            throw std::runtime_error("less than twice " + std::to_string(size >> 30) +
                                     " GiB free in " + dir.path());
        }
        std::string block = kor::test::pattern_payload(STEP);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (uint64_t i = 0; i < size / STEP; ++i) {
            memcpy(block.data(), &i, sizeof(i));
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + path);
        }
    }
};

// A client of 127.0.0.1:port that reads everything 1 MiB at a time and discards it.
class tcp_sink {
public:
    explicit tcp_sink(uint16_t port) : fd_(kor::bench::connect_loopback(port, false, RUN_LIMIT)) {
        thread_ = std::thread([this] { run(); });
    }
    ~tcp_sink() { join(); }
    tcp_sink(const tcp_sink&) = delete;
    tcp_sink& operator=(const tcp_sink&) = delete;

    uint64_t bytes() const { return bytes_.load(); }
    // Waits for the end of the stream; its rate in bytes per second from the first arrival.
    double wait(uint64_t expected) {
        join();
        if (bytes_.load() != expected) {
            throw std::runtime_error("the client got " + std::to_string(bytes_.load()) + " of " +
                                     std::to_string(expected) + " bytes");
        }
        const double s = static_cast<double>(last_ns_ - first_ns_) / 1e9;
        return s > 0 ? static_cast<double>(bytes_.load() - first_bytes_) / s : 0;
    }

private:
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void run() {
        std::vector<char> buffer(STEP);
        const auto deadline = clock_type::now() + RUN_LIMIT;
        while (clock_type::now() < deadline) {
            const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            const int64_t now = kor::mono_ns();
            if (first_ns_ == 0) {
                first_ns_ = now;
                first_bytes_ = static_cast<uint64_t>(n);
            }
            last_ns_ = now;
            bytes_.fetch_add(static_cast<uint64_t>(n));
        }
    }

    kor::unique_fd fd_;
    std::thread thread_;
    std::atomic<uint64_t> bytes_{0};
    int64_t first_ns_ = 0;
    int64_t last_ns_ = 0;
    uint64_t first_bytes_ = 0;
};

// Waits for the end of the sender; its CPU time (user and system) over its whole life.
double reap_cpu_s(child_process& sender) {
    rusage usage{};
    if (kor::bench::exit_code(sender.reap(&usage)) != 0) {
        throw std::runtime_error("the sender failed");
    }
    return kor::bench::cpu_seconds(usage);
}

// What one run did: bytes per second at the client, and the sender's CPU seconds per GB
// sent (the whole process, start-up included; the loop's own thread).
struct figures {
    double rate = 0;
    double cpu_s_per_gb = 0;
};

// The sender over `passes` of the file.
figures sender_rate(const std::vector<std::string>& extra, uint64_t passes,
                    const std::function<void(pid_t)>& watch = {},
                    const std::string& binary = REPLAY_SENDER_BINARY) {
    const input& in = input::get();
    const uint16_t port = free_port();
    std::vector<std::string> args = {
        "--filepath",       in.path, "--port",     std::to_string(port),
        "--exit-when-done", "1",     "--loopback", std::to_string(passes)};
    args.insert(args.end(), extra.begin(), extra.end());
    child_process sender(binary, args);
    tcp_sink sink(port);
    if (watch) {
        watch(sender.pid());
    }
    figures f;
    f.rate = sink.wait(in.size * passes);
    f.cpu_s_per_gb = reap_cpu_s(sender) / (static_cast<double>(in.size * passes) / 1e9);
    return f;
}

// A listener on 127.0.0.1, its client, and the accepted connection for a loop to write.
struct loop_connection {
    loop_connection() {
        const kor::unique_fd listener = kor::bench::loopback_listener();
        sink = std::make_unique<tcp_sink>(kor::bench::local_port(listener.get()));
        out = kor::bench::accept_client(listener.get(), false);
    }
    std::unique_ptr<tcp_sink> sink;
    kor::unique_fd out;
};

// sendfile() of 1 MiB at a time over the whole file, once.
figures sendfile_rate() {
    const input& in = input::get();
    loop_connection c;
    kor::unique_fd file(open(in.path.c_str(), O_RDONLY | O_CLOEXEC));
    const double cpu_start = thread_cpu_s();
    off_t offset = 0;
    while (static_cast<uint64_t>(offset) < in.size) {
        const ssize_t n = sendfile(c.out.get(), file.get(), &offset, STEP);
        if (n <= 0) {
            throw std::runtime_error(system_error("sendfile"));
        }
    }
    figures f;
    f.cpu_s_per_gb = (thread_cpu_s() - cpu_start) / (static_cast<double>(in.size) / 1e9);
    c.out.reset();
    f.rate = c.sink->wait(in.size);
    return f;
}

// send() of 1 MiB at a time from the file's bytes in memory, once.
figures send_rate(const std::string& bytes) {
    loop_connection c;
    const double cpu_start = thread_cpu_s();
    for (size_t at = 0; at < bytes.size();) {
        const ssize_t n =
            send(c.out.get(), bytes.data() + at, std::min(STEP, bytes.size() - at), MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error(system_error("send"));
        }
        at += static_cast<size_t>(n);
    }
    figures f;
    f.cpu_s_per_gb = (thread_cpu_s() - cpu_start) / (static_cast<double>(bytes.size()) / 1e9);
    c.out.reset();
    f.rate = c.sink->wait(bytes.size());
    return f;
}

void report(benchmark::State& state, const std::string& loop_name, const figures& sender,
            const figures& loop) {
    state.counters["sender_GBps"] = sender.rate / 1e9;
    state.counters["sender_cpu_s_per_GB"] = sender.cpu_s_per_gb;
    state.counters[loop_name + "_GBps"] = loop.rate / 1e9;
    state.counters[loop_name + "_cpu_s_per_GB"] = loop.cpu_s_per_gb;
    state.counters["ratio"] = loop.rate > 0 ? sender.rate / loop.rate : 0;
    state.SetIterationTime(static_cast<double>(input::get().size) / sender.rate);
}

void BM_TcpFromDisk(benchmark::State& state) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process sets the environment
    const char* prev = std::getenv("REPLAY_DISK_BENCH_PREV");
    const bool cold = state.range(0) != 0;
    const std::string& path = input::get().path;
    auto run = [&](const std::function<figures()>& one) {
        if (cold) {
            kor::bench::drop_from_cache(path);
        }
        return one();
    };
    each_iteration(state, [&] {
        figures sender;
        figures loop;
        figures before;
        const bool first = sender_goes_first();
        if (first) {
            sender = run([] { return sender_rate({}, 1); });
        }
        loop = run(sendfile_rate);
        if (prev != nullptr) {
            before = run([prev] { return sender_rate({}, 1, {}, prev); });
        }
        if (!first) {
            sender = run([] { return sender_rate({}, 1); });
        }
        report(state, "sendfile", sender, loop);
        if (prev != nullptr) {
            state.counters["prev_GBps"] = before.rate / 1e9;
            state.counters["prev_cpu_s_per_GB"] = before.cpu_s_per_gb;
            state.counters["prev_ratio"] = before.rate / loop.rate;
        }
    });
}
BENCHMARK(BM_TcpFromDisk)->ArgName("cold")->Arg(0)->Arg(1)->Apply(kor::bench::one_timed_run);

void BM_TcpPreloaded(benchmark::State& state) {
    const input& in = input::get();
    std::string bytes;
    {
        std::ifstream file(in.path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    each_iteration(state, [&] {
        figures sender;
        figures loop;
        in_turn(
            sender_goes_first(),
            [&] {
                sender = sender_rate({"--preload", "1"}, 1);
            },
            [&] { loop = send_rate(bytes); });
        report(state, "send", sender, loop);
    });
}
BENCHMARK(BM_TcpPreloaded)->Apply(kor::bench::one_timed_run);

// Samples pid's VmRSS every 100 ms until it ends or `done`.
std::vector<uint64_t> sample_rss(pid_t pid, const std::atomic<bool>& done) {
    std::vector<uint64_t> samples;
    while (!done.load()) {
        const uint64_t kib = kor::bench::status_kib(pid, "VmRSS");
        if (kib == 0) {
            break;
        }
        samples.push_back(kib);
        std::this_thread::sleep_for(100ms);
    }
    return samples;
}

// The samples from the sender's first second on: first, highest and last.
void report_rss(benchmark::State& state, const std::vector<uint64_t>& all_samples, uint64_t bytes,
                double seconds) {
    const std::vector<uint64_t> samples = kor::bench::rss_after_first_second(all_samples);
    state.counters["rss_first_MiB"] = static_cast<double>(samples.front()) / 1024;
    state.counters["rss_max_MiB"] =
        static_cast<double>(*std::max_element(samples.begin(), samples.end())) / 1024;
    state.counters["rss_last_MiB"] = static_cast<double>(samples.back()) / 1024;
    state.counters["sent_GiB"] = static_cast<double>(bytes) / (1 << 30);
    state.counters["sender_GBps"] = static_cast<double>(bytes) / seconds / 1e9;
    state.SetIterationTime(seconds);
}

// Without a preload, over passes (the argument) of the file: the sender's memory stays at
// what it had after its first second, whatever it has sent.
void BM_RssWithoutPreload(benchmark::State& state) {
    const auto passes = static_cast<uint64_t>(state.range(0));
    each_iteration(state, [&] {
        std::vector<uint64_t> samples;
        std::atomic<bool> done{false};
        std::thread sampler;
        auto end_sampling = [&] {
            done.store(true);
            if (sampler.joinable()) {
                sampler.join();
            }
        };
        double rate = 0;
        try {
            rate = sender_rate({}, passes, [&](pid_t pid) {
                       sampler =
                           std::thread([&samples, &done, pid] { samples = sample_rss(pid, done); });
                   }).rate;
        } catch (...) {
            end_sampling();  // a thread still joinable would end the process
            throw;
        }
        end_sampling();
        const uint64_t bytes = input::get().size * passes;
        report_rss(state, samples, bytes, static_cast<double>(bytes) / rate);
    });
}
BENCHMARK(BM_RssWithoutPreload)->ArgName("passes")->Arg(8)->Apply(kor::bench::one_timed_run);

void BM_RssReadPath(benchmark::State& state) {
    const auto passes = static_cast<uint64_t>(state.range(0));
    const input& in = input::get();
    each_iteration(state, [&] {
        const kor::unique_fd sink = kor::bench::udp_socket(kor::bench::loopback_of(false, 0));
        const auto start = clock_type::now();
        child_process sender(REPLAY_SENDER_BINARY,
                             {"--filepath", in.path, "--protocol", "udp", "--port",
                              std::to_string(kor::bench::local_port(sink.get())),
                              "--exit-when-done", "1", "--loopback", std::to_string(passes)});
        std::atomic<bool> done{false};
        std::vector<uint64_t> samples;
        const pid_t pid = sender.pid();
        std::thread sampler([&samples, &done, pid] { samples = sample_rss(pid, done); });
        static_cast<void>(reap_cpu_s(sender));
        done.store(true);
        sampler.join();
        const std::chrono::duration<double> took = clock_type::now() - start;
        report_rss(state, samples, in.size * passes, took.count());
    });
}
BENCHMARK(BM_RssReadPath)->ArgName("passes")->Arg(8)->Apply(kor::bench::one_timed_run);

}  // namespace

BENCHMARK_MAIN();
