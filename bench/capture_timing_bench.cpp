// How exactly the real binary keeps a capture's timing. A bursty capture is generated here
// (30,000 UDP frames over about 5 s: bursts of 5-50 frames 2-20 us apart, exponential gaps of
// mean 1 ms between bursts, a few lulls of 50-200 ms), replayed by replay_sender with
// --speed 1 to a receiver on 127.0.0.1 that takes the kernel's receive timestamps; every
// arrival's offset from the first is held against the capture's. Beside it, two floors of
// this machine: a bare loop that spins to each due time and sends, and the wake-up lateness
// of a timerfd, the poller thread's way to sleep until shortly before a due time.
//
// With --drift_passes=N (not part of the default set) the binary loops the capture N times
// with --loop-delay 0 and the error is reported per minute, to see whether it grows
// (--drift_busy_poll=1: the same with --busy-poll 1).
// REPLAY_BENCH_SENDER=path runs another build of replay_sender instead of this tree's.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bench/support/benchmark_run.h"
#include "bench/support/child_process.h"
#include "bench/support/loopback.h"
#include "support/capture_writer.h"
#include "support/stamped_receiver.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t NS_PER_US = 1000;
constexpr int64_t NS_PER_MS = 1000000;
constexpr int64_t NS_PER_S = 1000000000;
constexpr size_t FRAMES = 30000;
constexpr size_t PAYLOAD_BYTES = 64;  // a sequence number, then filler
constexpr int64_t TARGET_SPAN_NS = 5 * NS_PER_S;
constexpr int64_t FIRST_CAPTURE_NS = 1772443800 * NS_PER_S;  // 2026-03-02T09:30:00Z

// The capture's schedule: offsets of each frame from the first, in ns.
struct bursty_capture {
    std::string path;
    std::vector<int64_t> offsets_ns;
    size_t bursts = 0;
    size_t lulls = 0;
};

// Deterministic (fixed seed): every run and every machine replays the same capture.
bursty_capture make_bursty_capture(const std::string& path) {
    std::mt19937_64 rng(20260302);
    std::uniform_int_distribution<size_t> burst_size(5, 50);
    std::uniform_int_distribution<int64_t> in_burst_gap(2 * NS_PER_US, 20 * NS_PER_US);
    std::exponential_distribution<double> between_bursts(1.0 / static_cast<double>(NS_PER_MS));
    std::uniform_int_distribution<int64_t> lull(50 * NS_PER_MS, 200 * NS_PER_MS);

    bursty_capture c;
    c.path = path;
    std::vector<size_t> burst_starts;
    int64_t t = 0;
    while (c.offsets_ns.size() < FRAMES) {
        if (!c.offsets_ns.empty()) {
            t += static_cast<int64_t>(between_bursts(rng));
        }
        burst_starts.push_back(c.offsets_ns.size());
        const size_t n = std::min(burst_size(rng), FRAMES - c.offsets_ns.size());
        for (size_t k = 0; k < n; ++k) {
            if (k > 0) {
                t += in_burst_gap(rng);
            }
            c.offsets_ns.push_back(t);
        }
    }
    c.bursts = burst_starts.size();
    // Lulls before chosen bursts until the span is about 5 s; each delays everything after.
    std::vector<int64_t> extra(c.offsets_ns.size(), 0);
    int64_t span = c.offsets_ns.back();
    std::uniform_int_distribution<size_t> which(1, burst_starts.size() - 1);
    while (span < TARGET_SPAN_NS - 50 * NS_PER_MS) {
        const int64_t pause = std::min(lull(rng), std::max(TARGET_SPAN_NS - span, 50 * NS_PER_MS));
        extra[burst_starts[which(rng)]] += pause;
        span += pause;
        ++c.lulls;
    }
    int64_t shift = 0;
    for (size_t i = 0; i < c.offsets_ns.size(); ++i) {
        shift += extra[i];
        c.offsets_ns[i] += shift;
    }

    kor::test::capture_writer writer(path, DLT_EN10MB, 262144, true);
    std::string payload(PAYLOAD_BYTES, '\0');
    for (size_t i = 0; i < c.offsets_ns.size(); ++i) {
        const uint64_t seq = i;
        std::memcpy(payload.data(), &seq, sizeof(seq));
        for (size_t b = sizeof(seq); b < payload.size(); ++b) {
            payload[b] = static_cast<char>((i * 31 + b) & 0xff);
        }
        writer.add_at(kor::test::udp_frame(payload), FIRST_CAPTURE_NS + c.offsets_ns[i]);
    }
    writer.close();
    return c;
}

const bursty_capture& capture() {
    static kor::test::temp_dir dir;
    static const bursty_capture c = make_bursty_capture(dir.file("bursty.pcap"));
    return c;
}

uint64_t sequence_of(const kor::test::stamped_datagram& d) {
    uint64_t seq = 0;
    std::memcpy(&seq, d.head.data(), std::min(d.head.size(), sizeof(seq)));
    return seq;
}

// The value below which the fraction q of `v` lie (nearest rank); v is sorted in place.
int64_t percentile(std::vector<int64_t>& v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// What one replay achieved, as the receiver saw it.
struct timing_result {
    size_t received = 0;
    size_t lost = 0;       // sequence numbers that never arrived
    size_t reordered = 0;  // arrivals with a lower sequence number than the one before
    int64_t p50_ns = 0;    // of |actual offset - scheduled offset|
    int64_t p99_ns = 0;
    int64_t max_ns = 0;
    int64_t signed_p50_ns = 0;  // actual - scheduled: > 0 late, < 0 early against the first
    int64_t span_error_ns = 0;  // last arrival's offset - the capture's span
    double span_error_pct = 0;
    // Burst members (frames less than 50 us after the one before) apart, being where a sender
    // that batches or sleeps too long shows first.
    int64_t burst_p99_ns = 0;
    // |error - median error|: the schedule's shape with the first arrival's own delay taken
    // out (a first send on a cold path shifts every other offset by its excess).
    int64_t centred_p99_ns = 0;
    int64_t centred_max_ns = 0;
    // With --start-at: |arrival - (the instant + scheduled offset)|, each message against
    // the wall clock rather than against the first, and how late the first one arrived.
    int64_t anchored_p50_ns = 0;
    int64_t anchored_p99_ns = 0;
    int64_t anchored_max_ns = 0;
    int64_t first_delay_ns = 0;
    double over_20us_pct = 0;  // arrivals more than 20 us from their schedule
};

// `start_real_ns`: the --start-at instant the first frame was due at, or 0.
timing_result measure(const std::vector<kor::test::stamped_datagram>& got,
                      const std::vector<int64_t>& schedule_ns, int64_t start_real_ns = 0) {
    timing_result r;
    r.received = got.size();
    if (got.empty()) {
        r.lost = schedule_ns.size();
        return r;
    }
    std::vector<bool> seen(schedule_ns.size(), false);
    std::vector<int64_t> abs_err;
    std::vector<int64_t> signed_err;
    std::vector<int64_t> burst_err;
    std::vector<int64_t> anchored_err;
    // The reference is the first arrival of the capture's own frames (a warm-up is not one).
    const auto first = std::find_if(
        got.begin(), got.end(), [&](const auto& d) { return sequence_of(d) < schedule_ns.size(); });
    if (first == got.end()) {
        r.lost = schedule_ns.size();
        return r;
    }
    const int64_t first_ns = first->real_ns;
    const int64_t first_due = schedule_ns[sequence_of(*first)];
    uint64_t previous = 0;
    int64_t last_ns = first_ns;
    for (size_t i = 0; i < got.size(); ++i) {
        const uint64_t seq = sequence_of(got[i]);
        if (seq >= schedule_ns.size()) {
            continue;
        }
        if (i > 0 && seq < previous) {
            ++r.reordered;
        }
        previous = seq;
        seen[seq] = true;
        last_ns = got[i].real_ns;
        const int64_t err = (got[i].real_ns - first_ns) - (schedule_ns[seq] - first_due);
        abs_err.push_back(std::abs(err));
        signed_err.push_back(err);
        if (start_real_ns != 0) {
            anchored_err.push_back(
                std::abs(got[i].real_ns - (start_real_ns + schedule_ns[seq] - schedule_ns[0])));
        }
        if (seq > 0 && schedule_ns[seq] - schedule_ns[seq - 1] < 50 * NS_PER_US) {
            burst_err.push_back(std::abs(err));
        }
    }
    r.lost = static_cast<size_t>(std::count(seen.begin(), seen.end(), false));
    const auto over_20us =
        std::count_if(abs_err.begin(), abs_err.end(), [](int64_t e) { return e > 20 * NS_PER_US; });
    r.over_20us_pct = 100.0 * static_cast<double>(over_20us) /
                      static_cast<double>(std::max<size_t>(abs_err.size(), 1));
    r.p50_ns = percentile(abs_err, 0.50);
    r.p99_ns = percentile(abs_err, 0.99);
    r.max_ns = abs_err.empty() ? 0 : abs_err.back();
    r.signed_p50_ns = percentile(signed_err, 0.50);
    std::vector<int64_t> centred;
    for (const int64_t e : signed_err) {
        centred.push_back(std::abs(e - r.signed_p50_ns));
    }
    r.centred_p99_ns = percentile(centred, 0.99);
    r.centred_max_ns = centred.empty() ? 0 : centred.back();
    if (start_real_ns != 0) {
        r.first_delay_ns = first_ns - (start_real_ns + first_due - schedule_ns[0]);
        r.anchored_p50_ns = percentile(anchored_err, 0.50);
        r.anchored_p99_ns = percentile(anchored_err, 0.99);
        r.anchored_max_ns = anchored_err.empty() ? 0 : anchored_err.back();
    }
    r.burst_p99_ns = percentile(burst_err, 0.99);
    const int64_t span = schedule_ns.back() - schedule_ns.front();
    r.span_error_ns = (last_ns - first_ns) - span;
    r.span_error_pct = 100.0 * static_cast<double>(r.span_error_ns) / static_cast<double>(span);
    return r;
}

// The binary under test: this build's, or REPLAY_BENCH_SENDER (another build to compare).
std::string sender_binary() {
    const char* other = std::getenv("REPLAY_BENCH_SENDER");
    return other != nullptr && *other != '\0' ? other : REPLAY_SENDER_BINARY;
}

// replay_sender as a child process, its standard output and error in files.
class sender_process {
public:
    sender_process(const std::vector<std::string>& args, const std::string& dir)
        : err_(dir + "/sender.err"),
          child_(sender_binary(), args, {.out_path = dir + "/sender.out", .err_path = err_}) {}

    // The exit status once it has ended by itself (-1 for a signal); nullopt while it runs.
    std::optional<int> poll_exit() {
        if (child_.reaped()) {
            return -1;
        }
        rusage usage{};
        const std::optional<int> raw = child_.try_reap(&usage);
        if (!raw) {
            return std::nullopt;
        }
        cpu_s_ = kor::bench::cpu_seconds(usage);
        return kor::bench::exit_code(*raw);
    }
    // CPU seconds (user and system, every thread) of a sender that has ended.
    double cpu_seconds() const { return cpu_s_; }
    // The exit status once it has ended by itself within `limit`; -1 when it was killed then.
    int wait(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const std::optional<int> status = poll_exit()) {
                return *status;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                child_.kill_and_reap();
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // The figure `key` (a number) of the summary line, NaN when absent.
    double summary_figure(const std::string& key) const {
        return kor::bench::figure_of(kor::bench::summary_figures(kor::bench::read_text(err_)), key,
                                     NAN);
    }
    pid_t pid() const { return child_.pid(); }
    std::string error_text() const { return kor::bench::read_text(err_); }

private:
    std::string err_;
    kor::bench::child_process child_;
    double cpu_s_ = 0;
};

std::vector<std::string> sender_args(uint16_t port, bool busy_poll, bool preload, uint32_t passes) {
    return {"--filetype",
            "1",
            "--filter",
            "udp",
            "--filepath",
            capture().path,
            "--protocol",
            "udp",
            "--ip",
            "127.0.0.1",
            "--port",
            std::to_string(port),
            "--speed",
            "1",
            "--busy-poll",
            busy_poll ? "1" : "0",
            "--preload",
            preload ? "1" : "0",
            "--loopback",
            std::to_string(passes),
            "--loop-delay",
            "0",
            "--exit-when-done",
            "1"};
}

void report(benchmark::State& state, const timing_result& r) {
    state.counters["p50_us"] = static_cast<double>(r.p50_ns) / 1e3;
    state.counters["p99_us"] = static_cast<double>(r.p99_ns) / 1e3;
    state.counters["max_us"] = static_cast<double>(r.max_ns) / 1e3;
    state.counters["burst_p99_us"] = static_cast<double>(r.burst_p99_ns) / 1e3;
    state.counters["median_signed_us"] = static_cast<double>(r.signed_p50_ns) / 1e3;
    state.counters["centred_p99_us"] = static_cast<double>(r.centred_p99_ns) / 1e3;
    state.counters["centred_max_us"] = static_cast<double>(r.centred_max_ns) / 1e3;
    state.counters["over_20us_pct"] = r.over_20us_pct;
    if (r.first_delay_ns != 0) {
        state.counters["first_delay_us"] = static_cast<double>(r.first_delay_ns) / 1e3;
        state.counters["anchored_p50_us"] = static_cast<double>(r.anchored_p50_ns) / 1e3;
        state.counters["anchored_p99_us"] = static_cast<double>(r.anchored_p99_ns) / 1e3;
        state.counters["anchored_max_us"] = static_cast<double>(r.anchored_max_ns) / 1e3;
    }
    state.counters["dur_err_us"] = static_cast<double>(r.span_error_ns) / 1e3;
    state.counters["dur_err_pct"] = r.span_error_pct;
    state.counters["lost"] = static_cast<double>(r.lost);
    state.counters["reordered"] = static_cast<double>(r.reordered);
}

// The real binary, --speed 1, one pass of the bursty capture. With start_at the first frame
// is due at an instant a second ahead (--start-at), so every arrival can be measured against
// the wall clock too.
void BM_CaptureTiming(benchmark::State& state) {
    const bool busy_poll = state.range(0) != 0;
    const bool preload = state.range(1) != 0;
    const bool start_at = state.range(2) != 0;
    const bursty_capture& c = capture();
    for (auto _ : state) {
        kor::test::temp_dir dir;
        kor::test::stamped_receiver receiver(sizeof(uint64_t));
        if (!receiver.ok()) {
            state.SkipWithError("the receiver could not be set up");
            return;
        }
        std::vector<std::string> args = sender_args(receiver.port(), busy_poll, preload, 1);
        const int64_t start_ns = start_at ? kor::real_ns() + NS_PER_S : 0;
        if (start_at) {
            char text[32];
            std::snprintf(text, sizeof(text), "%lld.%09lld",
                          static_cast<long long>(start_ns / NS_PER_S),
                          static_cast<long long>(start_ns % NS_PER_S));
            args.insert(args.end(), {"--start-at", text});
        }
        const auto started = std::chrono::steady_clock::now();
        sender_process sender(args, dir.path());
        const int status = sender.wait(60s);
        const auto ended = std::chrono::steady_clock::now();
        if (status != 0) {
            state.SkipWithError(("replay_sender failed: " + sender.error_text()).c_str());
            return;
        }
        receiver.settle();
        const timing_result r = measure(receiver.datagrams(), c.offsets_ns, start_ns);
        state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
        report(state, r);
        state.counters["unstamped"] = static_cast<double>(receiver.unstamped());
        state.counters["sender_late_p50_us"] = sender.summary_figure("late_p50_us");
        state.counters["sender_late_p99_us"] = sender.summary_figure("late_p99_us");
        state.counters["sender_late_max_us"] = sender.summary_figure("late_max_us");
        // Of the replay's span: what the sender costs while it sends.
        state.counters["sender_cpu_pct"] =
            100.0 * sender.cpu_seconds() / (static_cast<double>(c.offsets_ns.back()) / 1e9);
    }
    state.counters["frames"] = static_cast<double>(c.offsets_ns.size());
    state.counters["bursts"] = static_cast<double>(c.bursts);
    state.counters["lulls"] = static_cast<double>(c.lulls);
    state.counters["span_s"] = static_cast<double>(c.offsets_ns.back()) / 1e9;
}
BENCHMARK(BM_CaptureTiming)
    ->ArgNames({"busy_poll", "preload", "start_at"})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Args({0, 0, 0})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// The floor: one thread that spins on CLOCK_MONOTONIC to each frame's due time and sends it
// with one sendto, to the same receiver. What it misses is the kernel's send path and the
// measurement itself; no sleeping, no queue, no batching.
// With warm_up, one datagram the measurement leaves out goes first, so the first measured
// send does not take the cold path.
void BM_SpinLoopFloor(benchmark::State& state) {
    const bool warm_up = state.range(0) != 0;
    const bursty_capture& c = capture();
    for (auto _ : state) {
        kor::test::stamped_receiver receiver(sizeof(uint64_t));
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = kor::bench::loopback(receiver.port());
        std::string payload(PAYLOAD_BYTES, 'x');
        if (warm_up) {
            const uint64_t outside = UINT64_MAX;  // no sequence number of the capture
            std::memcpy(payload.data(), &outside, sizeof(outside));
            sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to));
        }
        const int64_t origin = kor::mono_ns() + 100 * NS_PER_US;
        for (size_t i = 0; i < c.offsets_ns.size(); ++i) {
            const int64_t due = origin + c.offsets_ns[i];
            while (kor::mono_ns() < due) {
            }
            const uint64_t seq = i;
            std::memcpy(payload.data(), &seq, sizeof(seq));
            sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof(to));
        }
        state.SetIterationTime(static_cast<double>(kor::mono_ns() - origin) / 1e9);
        close(fd);
        receiver.settle();
        report(state, measure(receiver.datagrams(), c.offsets_ns));
    }
}
BENCHMARK(BM_SpinLoopFloor)
    ->ArgName("warm_up")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// How late an absolute CLOCK_MONOTONIC timerfd wakes a thread sleeping in epoll_wait, the
// poller thread's sleep before a due time: 2,000 sleeps of 0.2 to 2 ms.
void BM_TimerWakeup(benchmark::State& state) {
    for (auto _ : state) {
        const int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        const int ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        epoll_ctl(ep, EPOLL_CTL_ADD, timer, &ev);
        std::mt19937_64 rng(7);
        std::uniform_int_distribution<int64_t> sleep_ns(200 * NS_PER_US, 2 * NS_PER_MS);
        std::vector<int64_t> late;
        const int64_t start = kor::mono_ns();
        for (int i = 0; i < 2000; ++i) {
            const int64_t at = kor::mono_ns() + sleep_ns(rng);
            itimerspec spec{};
            spec.it_value.tv_sec = static_cast<time_t>(at / NS_PER_S);
            spec.it_value.tv_nsec = static_cast<long>(at % NS_PER_S);
            timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
            epoll_event out{};
            while (epoll_wait(ep, &out, 1, -1) != 1) {
            }
            late.push_back(kor::mono_ns() - at);
            uint64_t expirations = 0;
            [[maybe_unused]] const ssize_t n = read(timer, &expirations, sizeof(expirations));
        }
        state.SetIterationTime(static_cast<double>(kor::mono_ns() - start) / 1e9);
        close(ep);
        close(timer);
        const double over_margin =
            100.0 *
            static_cast<double>(std::count_if(late.begin(), late.end(),
                                              [](int64_t v) { return v > 50 * NS_PER_US; })) /
            static_cast<double>(late.size());
        state.counters["late_p50_us"] = static_cast<double>(percentile(late, 0.50)) / 1e3;
        state.counters["late_p99_us"] = static_cast<double>(percentile(late, 0.99)) / 1e3;
        state.counters["late_max_us"] = static_cast<double>(late.back()) / 1e3;
        state.counters["over_50us_pct"] = over_margin;
    }
}
BENCHMARK(BM_TimerWakeup)->Apply(kor::bench::one_timed_run);

// What the machine did to the sender meanwhile, sampled while a drift run goes: the steal
// time of the whole machine (the host running something else on its virtual CPUs) and the
// sender's involuntary context switches (another task of this machine taking its core).
struct machine_sample {
    int64_t real_ns = 0;
    uint64_t steal = 0;  // jiffies, every CPU
    uint64_t total = 0;
    uint64_t involuntary = 0;  // every thread of the sender
    bool sender_seen = false;  // the sender's threads were read
};

machine_sample sample_machine(pid_t sender) {
    machine_sample s;
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    s.real_ns = static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
    std::ifstream stat("/proc/stat");
    std::string cpu;
    stat >> cpu;
    for (int field = 0; field < 8; ++field) {
        uint64_t v = 0;
        stat >> v;
        s.total += v;
        if (field == 7) {
            s.steal = v;
        }
    }
    if (sender > 0) {
        const std::string tasks = "/proc/" + std::to_string(sender) + "/task";
        if (DIR* d = opendir(tasks.c_str())) {
            while (const dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') {
                    continue;
                }
                std::ifstream status(tasks + "/" + e->d_name + "/status");
                for (std::string line; std::getline(status, line);) {
                    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                        s.involuntary += std::stoull(line.substr(27));
                    }
                }
            }
            closedir(d);
            s.sender_seen = true;
        }
    }
    return s;
}

// --drift_passes=N: the capture N times back to back; the error per minute of the run, each
// pass measured from its own first arrival (a pass starts where the one before ended).
int run_drift(uint32_t passes, bool busy_poll) {
    const bursty_capture& c = capture();
    kor::test::temp_dir dir;
    kor::test::stamped_receiver receiver(sizeof(uint64_t));
    if (!receiver.ok()) {
        std::cerr << "the receiver could not be set up" << std::endl;
        return 1;
    }
    std::cout << "drift: " << passes << " passes of " << c.offsets_ns.size() << " frames over "
              << static_cast<double>(c.offsets_ns.back()) / 1e9 << " s, --busy-poll " << busy_poll
              << std::endl;
    // The sender's own view per minute too: its statistics file has the lateness of each.
    std::vector<std::string> args = sender_args(receiver.port(), busy_poll, true, passes);
    const std::string stats_path = dir.file("stats.jsonl");
    args.insert(args.end(), {"--stats", "60", "--stats-file", stats_path});
    sender_process sender(args, dir.path());

    std::vector<std::vector<int64_t>> per_minute;  // |error| of the arrivals in each minute
    std::vector<machine_sample> samples;
    std::vector<int64_t> pass_span_error;  // last arrival - first, less the span
    int64_t run_first_ns = 0;
    int64_t pass_first_ns = 0;
    int64_t last_ns = 0;
    uint64_t previous = 0;
    size_t received = 0;
    size_t in_pass = 0;
    const auto reduce = [&](const std::vector<kor::test::stamped_datagram>& batch) {
        for (const kor::test::stamped_datagram& d : batch) {
            const uint64_t seq = sequence_of(d);
            if (seq >= c.offsets_ns.size()) {
                continue;
            }
            if (received == 0) {
                run_first_ns = d.real_ns;
            }
            if (received == 0 || seq < previous) {
                if (received != 0) {
                    pass_span_error.push_back(last_ns - pass_first_ns - c.offsets_ns.back());
                }
                pass_first_ns = d.real_ns - c.offsets_ns[seq];
                in_pass = 0;
            }
            const int64_t err = (d.real_ns - pass_first_ns) - c.offsets_ns[seq];
            const auto minute = static_cast<size_t>((d.real_ns - run_first_ns) / (60 * NS_PER_S));
            if (per_minute.size() <= minute) {
                per_minute.resize(minute + 1);
            }
            per_minute[minute].push_back(std::abs(err));
            previous = seq;
            last_ns = d.real_ns;
            ++received;
            ++in_pass;
        }
    };
    // Ends by itself after the last pass (--exit-when-done 1); killed if far behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60 + passes * 10);
    std::optional<int> ended;
    while (!(ended = sender.poll_exit())) {
        if (std::chrono::steady_clock::now() > deadline) {
            ended = sender.wait(0s);
            break;
        }
        std::this_thread::sleep_for(200ms);
        samples.push_back(sample_machine(sender.pid()));
        reduce(receiver.take());
    }
    const int status = *ended;
    receiver.settle();
    reduce(receiver.take());
    if (in_pass > 0) {
        pass_span_error.push_back(last_ns - pass_first_ns - c.offsets_ns.back());
    }
    const size_t expected = passes * c.offsets_ns.size();
    std::printf("received %zu of %zu datagrams; sender exit %d, %.1f CPU seconds\n", received,
                expected, status, sender.cpu_seconds());
    std::printf("sender's own lateness: p50 %.3f us, p99 %.3f us, max %.3f us\n",
                sender.summary_figure("late_p50_us"), sender.summary_figure("late_p99_us"),
                sender.summary_figure("late_max_us"));
    std::printf(
        "| minute | arrivals | p50 us | p90 us | p99 us | max us | steal %% | sender's "
        "involuntary switches |\n"
        "|---|---|---|---|---|---|---|---|\n");
    for (size_t m = 0; m < per_minute.size(); ++m) {
        std::vector<int64_t>& v = per_minute[m];
        const int64_t p50 = percentile(v, 0.50);
        const int64_t p90 = percentile(v, 0.90);
        const int64_t p99 = percentile(v, 0.99);
        // The samples that bound the minute (every 200 ms, so within a fraction of a second).
        const int64_t from_ns = run_first_ns + static_cast<int64_t>(m) * 60 * NS_PER_S;
        const int64_t to_ns = from_ns + 60 * NS_PER_S;
        const machine_sample* first = nullptr;
        const machine_sample* last = nullptr;
        const machine_sample* first_seen = nullptr;
        const machine_sample* last_seen = nullptr;
        for (const machine_sample& s : samples) {
            if (s.real_ns >= from_ns && s.real_ns < to_ns) {
                first = first != nullptr ? first : &s;
                last = &s;
                if (s.sender_seen) {
                    first_seen = first_seen != nullptr ? first_seen : &s;
                    last_seen = &s;
                }
            }
        }
        double steal_pct = NAN;
        double involuntary = NAN;
        if (first != nullptr && last->total > first->total) {
            steal_pct = 100.0 * static_cast<double>(last->steal - first->steal) /
                        static_cast<double>(last->total - first->total);
        }
        if (first_seen != nullptr && last_seen->involuntary >= first_seen->involuntary) {
            involuntary = static_cast<double>(last_seen->involuntary - first_seen->involuntary);
        }
        std::printf("| %zu | %zu | %.1f | %.1f | %.1f | %.1f | %.2f | %.0f |\n", m + 1, v.size(),
                    static_cast<double>(p50) / 1e3, static_cast<double>(p90) / 1e3,
                    static_cast<double>(p99) / 1e3,
                    v.empty() ? 0.0 : static_cast<double>(v.back()) / 1e3, steal_pct, involuntary);
    }
    std::vector<int64_t> spans = pass_span_error;
    std::vector<int64_t> abs_spans;
    for (const int64_t s : spans) {
        abs_spans.push_back(std::abs(s));
    }
    const int64_t median_span_error = percentile(abs_spans, 0.5);  // sorts abs_spans
    std::printf(
        "per-pass duration error: median |error| %.1f us, max |error| %.1f us over %zu "
        "passes (a pass is %.3f s)\n",
        static_cast<double>(median_span_error) / 1e3,
        abs_spans.empty() ? 0.0 : static_cast<double>(abs_spans.back()) / 1e3, spans.size(),
        static_cast<double>(c.offsets_ns.back()) / 1e9);
    std::printf("the sender's statistics file, one line a minute:\n");
    std::ifstream stats(stats_path);
    for (std::string line; std::getline(stats, line);) {
        std::printf("%s\n", line.c_str());
    }
    const int64_t run_span = last_ns - run_first_ns;
    const int64_t ideal = static_cast<int64_t>(passes) * c.offsets_ns.back();
    std::printf(
        "whole run: %.6f s from the first arrival to the last, %.6f s of capture time "
        "(%+.4f %%)\n",
        static_cast<double>(run_span) / 1e9, static_cast<double>(ideal) / 1e9,
        100.0 * static_cast<double>(run_span - ideal) / static_cast<double>(ideal));
    return status == 0 && received == expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Own flags first; the rest is Google Benchmark's.
    uint32_t drift_passes = 0;
    bool drift_busy_poll = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--drift_passes=", 0) == 0) {
            drift_passes = static_cast<uint32_t>(std::stoul(a.substr(15)));
        } else if (a == "--drift_busy_poll=1") {
            drift_busy_poll = true;
        } else {
            rest.push_back(argv[i]);
        }
    }
    if (drift_passes > 0) {
        return run_drift(drift_passes, drift_busy_poll);
    }
    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
