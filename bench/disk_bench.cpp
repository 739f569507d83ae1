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
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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
#include "support/capture_writer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr size_t STEP = 1 << 20;  // the loops' calls and the client's reads
constexpr auto RUN_LIMIT = 120s;

std::string system_error(const std::string& what) { return what + ": " + strerror(errno); }

uint64_t file_bytes() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, before any thread starts
    const char* gib = std::getenv("REPLAY_DISK_BENCH_GIB");
    const uint64_t n = gib != nullptr ? std::strtoull(gib, nullptr, 10) : 2;
    return std::max<uint64_t>(n, 1) << 30;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(system_error("getsockname"));
    }
    return ntohs(addr.sin_port);
}

uint16_t free_port() {
    kor::unique_fd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in addr = loopback(0);
    if (!probe || bind(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        throw std::runtime_error(system_error("port probe"));
    }
    return local_port(probe.get());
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
        struct statvfs fs {};
        if (statvfs(dir.path().c_str(), &fs) != 0 ||
            static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < 2 * size) {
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
    explicit tcp_sink(uint16_t port) {
        const auto deadline = clock_type::now() + RUN_LIMIT;
        const sockaddr_in addr = loopback(port);
        for (;;) {
            fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
                break;
            }
            if (clock_type::now() > deadline) {
                throw std::runtime_error(system_error("connect"));
            }
            std::this_thread::sleep_for(5ms);
        }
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

// The sender as a process, its output thrown away; killed if still there at the end.
class sender_process {
public:
    explicit sender_process(std::vector<std::string> args,
                            const std::string& binary = REPLAY_SENDER_BINARY) {
        args.insert(args.begin(), binary);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw std::runtime_error(std::string("cannot start the sender: ") + strerror(rc));
        }
    }
    ~sender_process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    sender_process(const sender_process&) = delete;
    sender_process& operator=(const sender_process&) = delete;

    pid_t pid() const { return pid_; }
    // Waits for the end; the process's CPU time (user and system) over its whole life.
    double reap() {
        int status = 0;
        rusage usage{};
        wait4(pid_, &status, 0, &usage);
        pid_ = -1;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            throw std::runtime_error("the sender failed");
        }
        auto seconds = [](const timeval& t) {
            return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
        };
        return seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }

private:
    pid_t pid_ = -1;
};

// What one run did: bytes per second at the client, and the sender's CPU seconds per GB
// sent (the whole process, start-up included; the loop's own thread).
struct figures {
    double rate = 0;
    double cpu_s_per_gb = 0;
};

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(kor::to_ns(t)) / 1e9;
}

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
    sender_process sender(args, binary);
    tcp_sink sink(port);
    if (watch) {
        watch(sender.pid());
    }
    figures f;
    f.rate = sink.wait(in.size * passes);
    f.cpu_s_per_gb = sender.reap() / (static_cast<double>(in.size * passes) / 1e9);
    return f;
}

// A listener on 127.0.0.1, its client, and the accepted connection for a loop to write.
struct loop_connection {
    loop_connection() {
        kor::unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in addr = loopback(0);
        if (!listener ||
            bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listener.get(), 1) != 0) {
            throw std::runtime_error(system_error("loop listener"));
        }
        sink = std::make_unique<tcp_sink>(local_port(listener.get()));
        out.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!out) {
            throw std::runtime_error(system_error("accept"));
        }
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

bool sender_goes_first() {
    static int round = 0;
    return (round++ % 2) == 1;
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

// Drops the file's pages from the page cache (it was written out, so they are clean).
void evict(const std::string& path) {
    kor::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || fdatasync(fd.get()) != 0 ||
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED) != 0) {
        throw std::runtime_error(system_error("evict " + path));
    }
}

void BM_TcpFromDisk(benchmark::State& state) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in this process sets the environment
    const char* prev = std::getenv("REPLAY_DISK_BENCH_PREV");
    const bool cold = state.range(0) != 0;
    const std::string& path = input::get().path;
    auto run = [&](const std::function<figures()>& one) {
        if (cold) {
            evict(path);
        }
        return one();
    };
    for (auto _ : state) {
        try {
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
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}
BENCHMARK(BM_TcpFromDisk)
    ->ArgName("cold")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_TcpPreloaded(benchmark::State& state) {
    const input& in = input::get();
    std::string bytes;
    {
        std::ifstream file(in.path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    for (auto _ : state) {
        try {
            figures sender;
            figures loop;
            if (sender_goes_first()) {
                sender = sender_rate({"--preload", "1"}, 1);
                loop = send_rate(bytes);
            } else {
                loop = send_rate(bytes);
                sender = sender_rate({"--preload", "1"}, 1);
            }
            report(state, "send", sender, loop);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}
BENCHMARK(BM_TcpPreloaded)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// VmRSS of process pid in KiB; 0 once it cannot be read.
uint64_t rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

// Samples pid's VmRSS every 100 ms until it ends or `done`; the samples from its first
// second on (start-up is not the run), empty for a run too short to tell.
std::vector<uint64_t> sample_rss(pid_t pid, const std::atomic<bool>& done) {
    std::vector<uint64_t> samples;
    while (!done.load()) {
        const uint64_t kib = rss_kib(pid);
        if (kib == 0) {
            break;
        }
        samples.push_back(kib);
        std::this_thread::sleep_for(100ms);
    }
    if (samples.size() < 12) {
        return {};
    }
    samples.erase(samples.begin(), samples.begin() + 10);
    return samples;
}

void report_rss(benchmark::State& state, const std::vector<uint64_t>& samples, uint64_t bytes,
                double seconds) {
    if (samples.empty()) {
        throw std::runtime_error("the run was too short to sample");
    }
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
    for (auto _ : state) {
        try {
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
                           sampler = std::thread(
                               [&samples, &done, pid] { samples = sample_rss(pid, done); });
                       }).rate;
            } catch (...) {
                end_sampling();  // a thread still joinable would end the process
                throw;
            }
            end_sampling();
            const uint64_t bytes = input::get().size * passes;
            report_rss(state, samples, bytes, static_cast<double>(bytes) / rate);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}
BENCHMARK(BM_RssWithoutPreload)
    ->ArgName("passes")
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RssReadPath(benchmark::State& state) {
    const auto passes = static_cast<uint64_t>(state.range(0));
    const input& in = input::get();
    for (auto _ : state) {
        try {
            kor::unique_fd sink(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_in addr = loopback(0);
            if (!sink ||
                bind(sink.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
                throw std::runtime_error(system_error("udp sink"));
            }
            const auto start = clock_type::now();
            sender_process sender({"--filepath", in.path, "--protocol", "udp", "--port",
                                   std::to_string(local_port(sink.get())), "--exit-when-done", "1",
                                   "--loopback", std::to_string(passes)});
            std::atomic<bool> done{false};
            std::vector<uint64_t> samples;
            const pid_t pid = sender.pid();
            std::thread sampler([&samples, &done, pid] { samples = sample_rss(pid, done); });
            static_cast<void>(sender.reap());
            done.store(true);
            sampler.join();
            const std::chrono::duration<double> took = clock_type::now() - start;
            report_rss(state, samples, in.size * passes, took.count());
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}
BENCHMARK(BM_RssReadPath)
    ->ArgName("passes")
    ->Arg(8)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
