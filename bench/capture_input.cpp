// Captures as users keep them, replayed by the real binary as UDP to 127.0.0.1: a generated
// capture of market-data-like datagrams of 200 bytes (5 messages of 40 bytes: sequence
// numbers, prices and sizes that move by small steps, order ids as noise), 1 to 7 µs apart
// (some 64 MB of capture a second), written in a temporary directory with its .zst, .gz and
// .xz (the zstd, gzip and xz tools at their default levels) and removed at the end. Three
// measures:
//   throughput  top speed (--exit-when-done 1, nobody reads the socket), the capture by
//               name plain, .zst, .gz and .xz, and plain and .zst on standard input through
//               a pipe (cat | replay_sender --filepath -); with --prev, plain, .gz and .xz
//               by name through an older build too. The cases alternate within each round. Rates
//               from the summary line (msgs_per_s over send_s), each against plain by name of
//               the same build in the same round; the CPU of the reader thread (main), of
//               the decoder's thread (gzip and xz) and of the poller, per thread from
//               /proc/PID/task.
//   timing      --speed 1 of the plain capture from the page cache (warm: read through
//               once before) and from the disk (cold: posix_fadvise DONTNEED on the file
//               before the run), alternating; the summary's late_p50/p99/max_us, and the
//               kernel's receive timestamps of every datagram (SO_TIMESTAMPNS) against the
//               capture's times: the p99 distance from their median, and datagrams lost.
//   memory      VmRSS every 100 ms over --passes passes (--loopback) of the plain, the .zst
//               and the .gz capture without a preload, from the first second on: first,
//               highest and last.
//   capture_input [--gigabytes=2] [--rounds=3] [--passes=10] [--dir=/tmp]
//                 [--only=throughput|gzip|timing|memory] [--prev=OLDER_BUILD/replay_sender]
//   --only=gzip is the throughput of plain and .gz by name alone (and through --prev).
// Not a Google Benchmark binary: each run takes seconds to minutes and its figures come from
// the binary's own summary.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "bench/support/child_process.h"
#include "bench/support/loopback.h"
#include "bench/support/proc_reading.h"
#include "bench/support/scratch_files.h"
#include "bench/support/spread.h"
#include "support/capture_writer.h"
#include "support/stamped_receiver.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using kor::bench::system_error;

constexpr int64_t START_NS = int64_t{1'700'000'000} * 1'000'000'000;
constexpr size_t MESSAGES = 5;
constexpr size_t MESSAGE_BYTES = 40;

class xorshift {
public:
    explicit xorshift(uint64_t seed) : state_(seed) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<uint32_t>(state_ >> 32);
    }

private:
    uint64_t state_;
};

void put_be(std::string& out, uint64_t v, size_t bytes) {
    for (size_t i = bytes; i-- > 0;) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
}

struct capture_file {
    std::string path;
    uint64_t bytes = 0;
    uint64_t frames = 0;
    int64_t span_ns = 0;
    std::vector<int64_t> offsets_ns;  // each frame's time from the first
};

// Records until `bytes` are written.
capture_file write_capture(const std::string& path, uint64_t bytes) {
    capture_file c{path, 24, 0, 0, {}};
    xorshift rng(0x9e3779b97f4a7c15);
    uint64_t sequence = 1'000'000;
    uint32_t price[16] = {};
    for (uint32_t& p : price) {
        p = 100'000 + rng.next() % 50'000;
    }
    kor::test::capture_writer w(path);
    int64_t at = START_NS;
    std::string payload;
    while (c.bytes < bytes) {
        payload.clear();
        for (size_t m = 0; m < MESSAGES; ++m) {
            const uint32_t instrument = rng.next() % 16;
            price[instrument] += rng.next() % 21 - 10;
            put_be(payload, sequence++, 8);
            put_be(payload, static_cast<uint64_t>(at), 8);
            put_be(payload, 4711 + instrument, 4);
            put_be(payload, price[instrument], 4);
            put_be(payload, (rng.next() % 50 + 1) * 100, 4);
            put_be(payload, rng.next(), 4);  // an order id: noise
            payload.push_back("BSAX"[rng.next() % 4]);
            payload.append(MESSAGE_BYTES - 33, '\0');
        }
        const kor::test::frame_t frame = kor::test::udp_frame(payload);
        w.add_at(frame, at);
        c.bytes += 16 + frame.size();
        ++c.frames;
        c.span_ns = at - START_NS;
        c.offsets_ns.push_back(c.span_ns);
        at += 1'000 + static_cast<int64_t>(rng.next() % 6'001);
    }
    w.close();
    return c;
}

void run_tool(const std::string& command) {
    // NOLINTNEXTLINE(cert-env33-c, concurrency-mt-unsafe): the compressors, once, one thread
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("failed: " + command);
    }
}

// A UDP socket on 127.0.0.1 that nobody reads: the kernel drops what does not fit.
class udp_sink {
public:
    udp_sink() : fd_(kor::bench::udp_socket(kor::bench::loopback_of(false, 0))) {}
    uint16_t port() const { return kor::bench::local_port(fd_.get()); }

private:
    kor::unique_fd fd_;
};

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line + "\n";
}

uint64_t disk_read_bytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("read_bytes:", 0) == 0) {
            return std::strtoull(line.c_str() + 11, nullptr, 10);
        }
    }
    return 0;
}

struct run_result {
    std::map<std::string, double> summary;  // the summary line's numbers
    std::map<std::string, double> cpu;      // per thread name, the last sample
    std::vector<uint64_t> rss_kib;          // every 100 ms
    uint64_t disk_read_bytes = 0;           // read_bytes of /proc/PID/io: from the disk
    double figure(const std::string& key) const { return kor::bench::figure_of(summary, key, NAN); }
};

// The binary with `args`, its standard input the file `stdin_path` through a pipe (cat)
// when not empty, sampled every 100 ms until it ends; throws unless it ends with 0.
run_result run_sender(const std::string& dir, const std::vector<std::string>& args,
                      const std::string& stdin_path = {},
                      const std::function<void()>& each_sample = {},
                      const std::string& binary = REPLAY_SENDER_BINARY) {
    const std::string err = dir + "/sender.err";
    kor::unique_fd pipe_in;
    kor::unique_fd pipe_out;
    pid_t cat = -1;
    if (!stdin_path.empty()) {
        int pipe_fds[2] = {-1, -1};
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(system_error("pipe"));
        }
        pipe_in.reset(pipe_fds[0]);
        pipe_out.reset(pipe_fds[1]);
        posix_spawn_file_actions_t cat_actions;
        posix_spawn_file_actions_init(&cat_actions);
        posix_spawn_file_actions_adddup2(&cat_actions, pipe_out.get(), STDOUT_FILENO);
        std::string cat_path = "/bin/cat";
        std::string file = stdin_path;
        char* cat_argv[] = {cat_path.data(), file.data(), nullptr};
        const int rc = ::posix_spawn(&cat, cat_argv[0], &cat_actions, nullptr, cat_argv, environ);
        posix_spawn_file_actions_destroy(&cat_actions);
        if (rc != 0) {
            throw std::runtime_error("cannot start cat");
        }
    }
    kor::bench::child_process sender(binary, args, {.in_fd = pipe_in.get(), .err_path = err});
    // The pipe is cat's and the sender's now; the sender sees its end once cat has gone.
    pipe_in.reset();
    pipe_out.reset();
    run_result r;
    int status = -1;
    const auto deadline = clock_type::now() + 15min;
    for (;;) {
        // The highest of each thread's samples: a thread that ends before the process (the
        // poller at the end) is still counted.
        for (const auto& [name, seconds] : kor::bench::thread_cpu_by_name(sender.pid())) {
            r.cpu[name] = std::max(r.cpu[name], seconds);
        }
        if (each_sample) {
            each_sample();
        }
        if (const uint64_t kib = kor::bench::status_kib(sender.pid(), "VmRSS"); kib != 0) {
            r.rss_kib.push_back(kib);
        }
        r.disk_read_bytes = std::max(r.disk_read_bytes, disk_read_bytes(sender.pid()));
        if (const std::optional<int> raw = sender.try_reap()) {
            status = kor::bench::exit_code(*raw);
            break;
        }
        if (clock_type::now() > deadline) {
            sender.kill_and_reap();
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    if (cat > 0) {
        ::kill(cat, SIGKILL);
        ::waitpid(cat, nullptr, 0);
    }
    const std::string text = kor::bench::read_text(err);
    r.summary = kor::bench::summary_figures(text);
    if (status != 0 || r.summary.empty()) {
        throw std::runtime_error("the sender failed (" + std::to_string(status) + "):\n" + text);
    }
    return r;
}

std::vector<std::string> udp_args(const std::string& filepath, uint16_t port) {
    return {"--filetype",       "1",   "--filter", "udp",       "--filepath", filepath,
            "--protocol",       "udp", "--ip",     "127.0.0.1", "--port",     std::to_string(port),
            "--exit-when-done", "1"};
}

std::string cell(const std::vector<double>& v, const char* format) {
    const kor::bench::spread s = kor::bench::spread_of(v);
    char a[32];
    char b[32];
    char c[32];
    std::snprintf(a, sizeof(a), format, s.median);
    std::snprintf(b, sizeof(b), format, s.low);
    std::snprintf(c, sizeof(c), format, s.high);
    return std::string(a) + " (" + b + " .. " + c + ")";
}

struct input_case {
    std::string label;
    std::string path;
    bool piped = false;
    std::string binary = REPLAY_SENDER_BINARY;
    std::string baseline = "plain, by name";  // the case its ratio is taken against
};

void throughput(const std::string& dir, const std::vector<input_case>& cases, int rounds) {
    std::map<std::string, std::vector<double>> rate, ratio, reader_cpu, decoder_cpu, poller_cpu;
    for (const input_case& c : cases) {
        kor::bench::warm_up(c.path);
    }
    for (int r = 0; r < rounds; ++r) {
        std::map<std::string, double> this_round;
        // Alternating order: forwards in even rounds, backwards in odd ones.
        for (size_t k = 0; k < cases.size(); ++k) {
            const input_case& c = cases[r % 2 == 0 ? k : cases.size() - 1 - k];
            const udp_sink sink;
            const run_result res = run_sender(dir, udp_args(c.piped ? "-" : c.path, sink.port()),
                                              c.piped ? c.path : std::string(), {}, c.binary);
            const double send_s = res.figure("send_s");
            this_round[c.label] = res.figure("msgs_per_s");
            rate[c.label].push_back(res.figure("msgs_per_s") / 1e6);
            const auto cpu = [&](const char* name) {
                const auto it = res.cpu.find(name);
                return it == res.cpu.end() ? NAN : 100.0 * it->second / send_s;
            };
            reader_cpu[c.label].push_back(cpu("replay_sender"));
            if (res.cpu.count("decompress") != 0) {
                decoder_cpu[c.label].push_back(cpu("decompress"));
            }
            poller_cpu[c.label].push_back(cpu("poller_thread"));
        }
        for (const input_case& c : cases) {
            ratio[c.label].push_back(this_round[c.label] / this_round[c.baseline]);
        }
        std::fprintf(stderr, "capture_input: throughput round %d of %d done\n", r + 1, rounds);
    }
    std::printf(
        "| input | M msg/s | against plain by name | reader CPU %% | decoder CPU %% | poller CPU "
        "%% |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const input_case& c : cases) {
        const auto decoder = decoder_cpu.find(c.label);
        std::printf("| %s | %s | %s | %s | %s | %s |\n", c.label.c_str(),
                    cell(rate[c.label], "%.2f").c_str(), cell(ratio[c.label], "%.2f").c_str(),
                    cell(reader_cpu[c.label], "%.0f").c_str(),
                    decoder == decoder_cpu.end() ? "-" : cell(decoder->second, "%.0f").c_str(),
                    cell(poller_cpu[c.label], "%.0f").c_str());
    }
    std::fflush(stdout);
}

int64_t percentile(std::vector<int64_t>& v, double p) {
    if (v.empty()) {
        return 0;
    }
    const auto at = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
    return v[at];
}

// Each datagram's kernel arrival time against its frame's time in the capture, both from the
// first arrival: the error's distance from its median (what the receiver sees late or early,
// the constant delay of the path taken out). The first 8 bytes of a datagram are the sequence
// number of its first message, 5 per frame.
class arrival_errors {
public:
    explicit arrival_errors(const std::vector<int64_t>& offsets_ns) : offsets_(offsets_ns) {}
    void add(const std::vector<kor::test::stamped_datagram>& got) {
        for (const kor::test::stamped_datagram& d : got) {
            uint64_t seq = 0;
            for (size_t i = 0; i < 8 && i < d.head.size(); ++i) {
                seq = seq << 8 | static_cast<uint8_t>(d.head[i]);
            }
            const uint64_t frame = (seq - 1'000'000) / MESSAGES;
            if (seq < 1'000'000 || frame >= offsets_.size()) {
                continue;
            }
            if (errors_.empty()) {
                first_ns_ = d.real_ns - offsets_[frame];
            }
            errors_.push_back(d.real_ns - first_ns_ - offsets_[frame]);
        }
    }
    size_t count() const { return errors_.size(); }
    // The p99 of the distance from the median, in µs.
    double centred_p99_us() {
        const int64_t median = percentile(errors_, 0.5);
        for (int64_t& e : errors_) {
            e = std::abs(e - median);
        }
        return static_cast<double>(percentile(errors_, 0.99)) / 1e3;
    }

private:
    const std::vector<int64_t>& offsets_;
    std::vector<int64_t> errors_;
    int64_t first_ns_ = 0;
};

void timing(const std::string& dir, const capture_file& capture, int rounds) {
    const std::string& path = capture.path;
    std::map<bool, std::map<std::string, std::vector<double>>> figures;
    for (int r = 0; r < rounds; ++r) {
        for (const bool cold : {r % 2 == 0, r % 2 != 0}) {
            if (cold) {
                kor::bench::drop_from_cache(path);
            } else {
                kor::bench::warm_up(path);
            }
            kor::test::stamped_receiver receiver(8);
            if (!receiver.ok()) {
                throw std::runtime_error("the receiver could not be set up");
            }
            arrival_errors errors(capture.offsets_ns);
            std::vector<std::string> args = udp_args(path, receiver.port());
            args.insert(args.end(), {"--speed", "1"});
            const run_result res = run_sender(dir, args, {}, [&] { errors.add(receiver.take()); });
            receiver.settle();
            errors.add(receiver.take());
            figures[cold]["lost"].push_back(static_cast<double>(capture.frames - errors.count()));
            figures[cold]["disk_gb"].push_back(static_cast<double>(res.disk_read_bytes) / 1e9);
            figures[cold]["receiver_p99_us"].push_back(errors.centred_p99_us());
            // Every run on its own, to tell a slow disk from a busy machine.
            std::fprintf(stderr,
                         "capture_input: %s late_p99_us=%.1f late_max_us=%.0f receiver_p99_us=%.1f "
                         "from_disk_GB=%.2f load=%s",
                         cold ? "cold" : "warm", res.figure("late_p99_us"),
                         res.figure("late_max_us"), figures[cold]["receiver_p99_us"].back(),
                         static_cast<double>(res.disk_read_bytes) / 1e9, load_average().c_str());
            for (const char* key : {"late_p50_us", "late_p99_us", "late_max_us", "send_s"}) {
                figures[cold][key].push_back(res.figure(key));
            }
            const auto it = res.cpu.find("replay_sender");
            figures[cold]["reader_cpu"].push_back(
                it == res.cpu.end() ? NAN : 100.0 * it->second / res.figure("send_s"));
        }
        std::fprintf(stderr, "capture_input: timing round %d of %d done\n", r + 1, rounds);
    }
    std::printf(
        "| --speed 1 | late p50 µs | late p99 µs | late max µs | receiver p99 µs | lost "
        "| read from disk GB | reader CPU %% |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const bool cold : {false, true}) {
        auto& f = figures[cold];
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", cold ? "cold" : "warm",
                    cell(f["late_p50_us"], "%.1f").c_str(), cell(f["late_p99_us"], "%.1f").c_str(),
                    cell(f["late_max_us"], "%.0f").c_str(),
                    cell(f["receiver_p99_us"], "%.1f").c_str(), cell(f["lost"], "%.0f").c_str(),
                    cell(f["disk_gb"], "%.2f").c_str(), cell(f["reader_cpu"], "%.0f").c_str());
    }
    std::fflush(stdout);
}

void memory(const std::string& dir, const std::vector<input_case>& cases, int passes) {
    std::printf("| input | sent | M msg/s | VmRSS after 1 s | highest | last |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const input_case& c : cases) {
        const udp_sink sink;
        std::vector<std::string> args = udp_args(c.path, sink.port());
        args.insert(args.end(), {"--loopback", std::to_string(passes)});
        const run_result res = run_sender(dir, args);
        const std::vector<uint64_t> s = kor::bench::rss_after_first_second(res.rss_kib);
        std::printf("| %s | %.1f GB | %.2f | %.1f MiB | %.1f MiB | %.1f MiB |\n", c.label.c_str(),
                    res.figure("bytes") / 1e9, res.figure("msgs_per_s") / 1e6,
                    static_cast<double>(s.front()) / 1024,
                    static_cast<double>(*std::max_element(s.begin(), s.end())) / 1024,
                    static_cast<double>(s.back()) / 1024);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    kor::bench::capture_tool_options options{.gigabytes = 2, .rounds = 3};
    int passes = 10;
    std::string only;
    std::string prev;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options.take(a)) {
            continue;
        }
        if (a.rfind("--passes=", 0) == 0) {
            passes = std::max(1, std::stoi(a.substr(9)));
        } else if (a.rfind("--only=", 0) == 0) {
            only = a.substr(7);
        } else if (a.rfind("--prev=", 0) == 0) {
            prev = a.substr(7);
        } else {
            std::fprintf(stderr,
                         "usage: capture_input [--gigabytes=2] [--rounds=3] [--passes=10] "
                         "[--dir=D] [--only=throughput|gzip|timing|memory] [--prev=BINARY]\n");
            return 2;
        }
    }
    const double gigabytes = options.gigabytes;
    const int rounds = options.rounds;
    int status = 0;
    try {
        const kor::bench::scratch_dir scratch(options.dir, "capture_input");
        const std::string& work = scratch.path();
        const uint64_t free_bytes = kor::bench::free_bytes(work);
        const auto want = static_cast<uint64_t>(gigabytes * 1e9);
        // The capture, its two compressed forms (well under half its size) and 4 GiB to spare.
        if (free_bytes < 2 * want + (uint64_t{4} << 30)) {
            throw std::runtime_error("too little free disk in " + work + " for " +
                                     std::to_string(gigabytes) + " GB");
        }
        const std::string path = work + "/capture.pcap";
        const auto generating = clock_type::now();
        const capture_file c = write_capture(path, want);
        const bool compressed = only != "timing";
        if (compressed) {
            run_tool("zstd -q -T8 '" + path + "' -o '" + path + ".zst'");
            run_tool("gzip -c '" + path + "' > '" + path + ".gz'");
            run_tool("xz -q -T8 -k '" + path + "'");
        }
        std::printf(
            "capture_input: %.2f GB capture, %.2f M frames of %zu-byte UDP payloads over "
            "%.1f s, written and compressed in %.0f s",
            static_cast<double>(c.bytes) / 1e9, static_cast<double>(c.frames) / 1e6,
            MESSAGES * MESSAGE_BYTES, static_cast<double>(c.span_ns) / 1e9,
            std::chrono::duration<double>(clock_type::now() - generating).count());
        if (compressed) {
            std::printf("; .zst %.0f MB, .gz %.0f MB, .xz %.0f MB",
                        static_cast<double>(std::filesystem::file_size(path + ".zst")) / 1e6,
                        static_cast<double>(std::filesystem::file_size(path + ".gz")) / 1e6,
                        static_cast<double>(std::filesystem::file_size(path + ".xz")) / 1e6);
        }
        std::printf("\n");
        std::fflush(stdout);
        if (only.empty() || only == "throughput") {
            std::vector<input_case> cases = {
                {"plain, by name", path},       {".zst, by name", path + ".zst"},
                {".gz, by name", path + ".gz"}, {".xz, by name", path + ".xz"},
                {"plain, pipe", path, true},    {".zst, pipe", path + ".zst", true}};
            if (!prev.empty()) {
                // The older build beside this one in every round, each against its own plain.
                cases.push_back(
                    {"plain, by name, --prev", path, false, prev, "plain, by name, --prev"});
                cases.push_back(
                    {".gz, by name, --prev", path + ".gz", false, prev, "plain, by name, --prev"});
                cases.push_back(
                    {".xz, by name, --prev", path + ".xz", false, prev, "plain, by name, --prev"});
            }
            throughput(work, cases, rounds);
        }
        if (only == "gzip") {
            // Plain and .gz alone, each run short, so that many rounds fit in a few minutes.
            std::vector<input_case> cases = {{"plain, by name", path},
                                             {".gz, by name", path + ".gz"}};
            if (!prev.empty()) {
                cases.push_back(
                    {"plain, by name, --prev", path, false, prev, "plain, by name, --prev"});
                cases.push_back(
                    {".gz, by name, --prev", path + ".gz", false, prev, "plain, by name, --prev"});
            }
            throughput(work, cases, rounds);
        }
        if (only.empty() || only == "timing") {
            timing(work, c, rounds);
        }
        if (only.empty() || only == "memory") {
            memory(work,
                   {{"plain, by name", path},
                    {".zst, by name", path + ".zst"},
                    {".gz, by name", path + ".gz"}},
                   passes);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture_input: %s\n", e.what());
        status = 1;
    }
    return status;
}
