// Top speed of the real binary against the machine's own limit. Each benchmark iteration runs
// the sender (`replay_sender ... --exit-when-done 1`, no --mbps) and a minimal one-thread loop
// written here (sendto per datagram, or a blocking send of 10240-byte buffers) one after the
// other, in alternating order, into the same discarding receivers on 127.0.0.1: a UDP socket
// with a large receive buffer that counts datagrams with recvmmsg, or a TCP client that reads
// and discards. Rates are taken at the receiver from its first to its last arrival; CPU time
// is that of the sender over the same stretch (the process from /proc/<pid>/stat, the loop's
// own thread), so preloading and start-up are left out of both. Bare sendto, sendmmsg and
// UDP_SEGMENT loops show what the system calls alone allow.
//
// REPLAY_PREV_SENDER=<binary> adds an older build to the TCP run with 200-byte messages.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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
using kor::bench::each_iteration;
using kor::bench::in_turn;
using kor::bench::sender_goes_first;
using kor::bench::system_error;
using kor::bench::thread_cpu_s;

constexpr size_t CAPTURE_MESSAGES = 200000;
constexpr size_t CAPTURE_PAYLOAD = 200;
constexpr size_t FULL_CHUNK = 10240;
constexpr uint64_t BIG_FILE_BYTES = 512ULL << 20;
// Passes over each input, so that every run lasts about a second: long enough for the CPU
// times, which /proc counts in hundredths of a second, and for the rates to settle.
constexpr uint64_t CAPTURE_PASSES_UDP = 5;
constexpr uint64_t CAPTURE_PASSES_TCP = 20;
constexpr uint64_t CAPTURE_PASSES_PREV = 2;  // the older build is about 20 times slower
constexpr uint64_t BIG_FILE_PASSES = 8;
// How long one run may take before it counts as failed.
constexpr auto RUN_LIMIT = 60s;
// A UDP run without its last datagrams is over once the sender has finished and the
// receiver has had nothing for this long.
constexpr auto QUIET_END = 300ms;
constexpr unsigned RECEIVE_BATCH = 64;
constexpr size_t TCP_READ_SIZE = 1 << 20;

// What one run delivered, as its receiver saw it, and what it cost its sender.
struct run_result {
    uint64_t messages = 0;  // received (TCP: bytes / message size)
    uint64_t bytes = 0;     // received payload bytes
    uint64_t lost = 0;      // UDP: sent and never received
    double seconds = 0;     // first to last arrival
    double cpu_s = 0;       // the sender's CPU time over that stretch
    uint64_t send_errors = 0;

    double messages_per_s() const {
        return seconds > 0 ? static_cast<double>(messages) / seconds : 0;
    }
    double gbps() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e9 : 0; }
    double cpu_s_per_gb() const {
        return bytes > 0 ? cpu_s / (static_cast<double>(bytes) / 1e9) : 0;
    }
};

// Hooks a receiver calls on its own thread: at the first arrival and once everything
// expected has arrived, so the sender's CPU time is read at those moments.
struct arrival_hooks {
    std::function<void()> first;
    std::function<void()> done;
};

// Arrival bookkeeping shared by the two receivers; written by the receiving thread, read by
// the benchmark thread once it is joined (or through the atomics while it runs).
class sink_base {
public:
    virtual ~sink_base() { stop(); }
    sink_base(const sink_base&) = delete;
    sink_base& operator=(const sink_base&) = delete;

    uint64_t bytes() const { return bytes_.load(); }
    bool done() const { return done_.load(); }
    int64_t last_arrival_ns() const { return last_ns_.load(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }

protected:
    sink_base() = default;

    // The first arrival starts the clock; the counts and the time of the latest one follow.
    void arrived(uint64_t n_bytes, uint64_t n_messages) {
        const int64_t now = kor::mono_ns();
        if (first_ns_ == 0) {
            first_ns_ = now;
            first_bytes_ = n_bytes;
            first_messages_ = n_messages;
            if (hooks_.first) {
                hooks_.first();
            }
        }
        messages_ += n_messages;
        bytes_.store(bytes_.load() + n_bytes);
        last_ns_.store(now);
    }
    void finished() {
        if (!done_.load() && hooks_.done) {
            hooks_.done();
        }
        done_.store(true);
    }
    // Counts after the first arrival over the time since it, so the rate is not inflated by
    // what came with the first read.
    run_result result(uint64_t message_size) const {
        run_result r;
        r.bytes = bytes_.load() - first_bytes_;
        r.messages = message_size > 0 ? r.bytes / message_size : messages_ - first_messages_;
        r.seconds = static_cast<double>(last_ns_.load() - first_ns_) / 1e9;
        return r;
    }

    arrival_hooks hooks_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<int64_t> last_ns_{0};
    uint64_t messages_ = 0;
    int64_t first_ns_ = 0;
    uint64_t first_bytes_ = 0;
    uint64_t first_messages_ = 0;
    std::thread thread_;
};

// Counts datagrams on 127.0.0.1 with recvmmsg into a large receive buffer (forced past the
// system limit where the benchmark may) and throws them away.
class udp_sink final : public sink_base {
public:
    // On ::1 with v6.
    explicit udp_sink(bool v6 = false)
        : fd_(kor::bench::udp_socket(kor::bench::loopback_of(v6, 0))) {
        if (!kor::bench::set_receive_buffer(fd_.get(), 64 << 20)) {
            throw std::runtime_error(system_error("udp receiver"));
        }
        port_ = kor::bench::local_port(fd_.get());
    }
    ~udp_sink() override { stop(); }

    uint16_t port() const { return port_; }
    // Starts counting; `expected` datagrams make the run complete.
    void start(uint64_t expected, arrival_hooks hooks) {
        expected_ = expected;
        hooks_ = std::move(hooks);
        thread_ = std::thread([this] { run(); });
    }
    uint64_t received() const { return received_.load(); }
    // Waits until every datagram arrived or, once `sender_finished` says so, nothing came
    // for a while; joins the thread. Throws when nothing arrived at all.
    run_result wait(const std::function<bool()>& sender_finished) {
        const auto deadline = clock_type::now() + RUN_LIMIT;
        while (!done() && clock_type::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            const auto quiet = std::chrono::nanoseconds(kor::mono_ns() - last_arrival_ns());
            if (sender_finished() && quiet > QUIET_END) {
                break;
            }
        }
        stop();
        if (received() == 0) {
            throw std::runtime_error("the UDP receiver got nothing");
        }
        run_result r = result(0);
        r.lost = expected_ - std::min(expected_, received());
        return r;
    }

private:
    void run() {
        kor::bench::datagram_batch batch(RECEIVE_BATCH, 65536);
        pollfd pfd{fd_.get(), POLLIN, 0};
        while (!stop_.load(std::memory_order_relaxed)) {
            if (poll(&pfd, 1, 10) <= 0) {
                continue;
            }
            uint64_t got = 0;
            const unsigned n = batch.receive(fd_.get(), MSG_DONTWAIT, got);
            if (n == 0) {
                continue;
            }
            arrived(got, static_cast<uint64_t>(n));
            received_.store(received_.load() + static_cast<uint64_t>(n));
            if (received_.load() >= expected_) {
                finished();
                return;
            }
        }
    }

    kor::unique_fd fd_;
    uint16_t port_ = 0;
    uint64_t expected_ = 0;
    std::atomic<uint64_t> received_{0};
};

// A TCP client of 127.0.0.1:port that reads everything into one buffer and discards it.
class tcp_sink final : public sink_base {
public:
    // Connects as soon as the port listens (a preloading sender listens only afterwards).
    // To ::1 with v6.
    tcp_sink(uint16_t port, uint64_t expected_bytes, arrival_hooks hooks, bool v6 = false)
        : fd_(kor::bench::connect_loopback(port, v6, RUN_LIMIT)), expected_(expected_bytes) {
        hooks_ = std::move(hooks);
        thread_ = std::thread([this] { run(); });
    }
    ~tcp_sink() override { stop(); }

    bool eof() const { return eof_.load(); }
    // Waits until every byte arrived (and, with want_eof, the end of the stream); joins the
    // thread. Throws when the run is incomplete.
    run_result wait(uint64_t message_size, bool want_eof) {
        const auto deadline = clock_type::now() + RUN_LIMIT;
        while (!(done() && (!want_eof || eof())) && !(eof() && !done()) &&
               clock_type::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        stop();
        if (!done()) {
            throw std::runtime_error("the TCP receiver got " + std::to_string(bytes()) + " of " +
                                     std::to_string(expected_) + " bytes");
        }
        return result(message_size);
    }

private:
    void run() {
        std::vector<char> buffer(TCP_READ_SIZE);
        pollfd pfd{fd_.get(), POLLIN, 0};
        while (!stop_.load(std::memory_order_relaxed)) {
            if (poll(&pfd, 1, 10) <= 0) {
                continue;
            }
            const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n == 0) {
                eof_.store(true);
                return;
            }
            if (n < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                eof_.store(true);
                return;
            }
            arrived(static_cast<uint64_t>(n), 0);
            if (bytes() >= expected_) {
                finished();
            }
        }
    }

    kor::unique_fd fd_;
    uint64_t expected_;
    std::atomic<bool> eof_{false};
};

// One sender process with its output thrown away; killed and reaped if still there at the
// end.
class sender_process {
public:
    sender_process(const std::string& binary, const std::vector<std::string>& args)
        : child_(binary, args) {}

    // Any thread.
    double cpu_s() const { return kor::bench::process_cpu_s(child_.pid()); }
    // True once the process has ended; it stays unreaped, so its CPU time can still be read.
    bool ended() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
                   0 &&
               info.si_pid == child_.pid();
    }
    void signal(int sig) const { child_.signal(sig); }
    // Waits for the end and reaps; throws when the process had to be killed or failed.
    void reap(std::chrono::milliseconds timeout = 30s) {
        const std::optional<int> status = child_.reap_within(timeout, 5ms);
        if (!status) {
            child_.kill_and_reap();
            throw std::runtime_error("the sender did not end");
        }
        if (kor::bench::exit_code(*status) != 0) {
            throw std::runtime_error("the sender failed");
        }
    }

private:
    kor::bench::child_process child_;
};

// The inputs, written once per process into a temporary directory.
class inputs {
public:
    static const inputs& get() {
        static const inputs instance;
        return instance;
    }
    std::string capture;   // 200,000 UDP frames with 200-byte payloads
    std::string payloads;  // the same payloads back to back
    std::string big_file;  // 512 MiB, also held here for the loop
    std::string big_bytes;
    std::string chunk_file;  // 20 MiB plain file for the fixed-size UDP runs
    std::string chunk_bytes;

private:
    inputs()
        : capture(dir_.file("small.pcap")),
          big_file(dir_.file("big.bin")),
          chunk_file(dir_.file("chunks.bin")) {
        kor::bench::write_pattern_capture(capture, CAPTURE_MESSAGES, CAPTURE_PAYLOAD);
        payloads.reserve(CAPTURE_MESSAGES * CAPTURE_PAYLOAD);
        for (size_t m = 0; m < CAPTURE_MESSAGES; ++m) {
            payloads += kor::test::pattern_payload(CAPTURE_PAYLOAD, static_cast<uint8_t>(m));
        }
        big_bytes = pattern_file(big_file, BIG_FILE_BYTES);
        chunk_bytes = pattern_file(chunk_file, 20ULL << 20);
    }
    // Writes `size` varied bytes to `path` and returns them; the file stays in the page
    // cache for the run from disk.
    static std::string pattern_file(const std::string& path, uint64_t size) {
        const std::string block = kor::test::pattern_payload(1 << 20);
        std::string bytes;
        bytes.reserve(size);
        for (uint64_t i = 0; bytes.size() < size; ++i) {
            bytes += block;
            bytes[bytes.size() - block.size()] = static_cast<char>(i);
        }
        bytes.resize(size);
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + path);
        }
        return bytes;
    }
    kor::test::temp_dir dir_;
};

// How a bare UDP loop hands its datagrams to the system.
enum class udp_call {
    sendto,    // one datagram per call: the comparison for the sender
    sendmmsg,  // 64 per call, as the sender batches them
    segment,   // UDP_SEGMENT: up to 64 equal datagrams in one buffer, one call
};

constexpr size_t UDP_BATCH = 64;
constexpr size_t MAX_UDP_PAYLOAD = 65507;

// `messages` datagrams of `size` bytes on a blocking socket, taken from `bytes` one after the
// other and from its start again at its end.
run_result udp_loop(std::string_view bytes, size_t size, uint64_t messages,
                    udp_call call = udp_call::sendto) {
    udp_sink sink;
    kor::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw std::runtime_error(system_error("socket"));
    }
    sockaddr_in to = kor::bench::loopback(sink.port());
    const int segment = static_cast<int>(size);
    if (call == udp_call::segment &&
        setsockopt(fd.get(), IPPROTO_UDP, UDP_SEGMENT, &segment, sizeof(segment)) != 0) {
        throw std::runtime_error(system_error("UDP_SEGMENT"));
    }
    const auto* target = reinterpret_cast<const sockaddr*>(&to);
    std::atomic<bool> finished{false};
    sink.start(messages, {});
    const double cpu_start = thread_cpu_s();
    uint64_t errors = 0;
    const size_t slots = bytes.size() / size;
    std::array<mmsghdr, UDP_BATCH> headers{};
    std::array<iovec, UDP_BATCH> iov{};
    for (uint64_t i = 0; i < messages;) {
        const size_t slot = i % slots;
        const char* p = bytes.data() + slot * size;
        switch (call) {
            case udp_call::sendto:
                if (::sendto(fd.get(), p, size, 0, target, sizeof(to)) !=
                    static_cast<ssize_t>(size)) {
                    ++errors;
                }
                ++i;
                break;
            case udp_call::sendmmsg: {
                const auto n = static_cast<unsigned>(std::min<uint64_t>(UDP_BATCH, messages - i));
                for (unsigned k = 0; k < n; ++k) {
                    iov[k] = iovec{const_cast<char*>(bytes.data() + (i + k) % slots * size), size};
                    headers[k] = mmsghdr{};
                    headers[k].msg_hdr.msg_name = &to;
                    headers[k].msg_hdr.msg_namelen = sizeof(to);
                    headers[k].msg_hdr.msg_iov = &iov[k];
                    headers[k].msg_hdr.msg_iovlen = 1;
                }
                for (unsigned done = 0; done < n;) {
                    const int sent = ::sendmmsg(fd.get(), headers.data() + done, n - done, 0);
                    if (sent <= 0) {
                        errors += n - done;
                        break;
                    }
                    done += static_cast<unsigned>(sent);
                }
                i += n;
                break;
            }
            case udp_call::segment: {
                // Contiguous datagrams only: a run ends at the end of `bytes`.
                const uint64_t n = std::min<uint64_t>(
                    {UDP_BATCH, MAX_UDP_PAYLOAD / size, messages - i, slots - slot});
                const auto length = static_cast<size_t>(n) * size;
                if (::sendto(fd.get(), p, length, 0, target, sizeof(to)) !=
                    static_cast<ssize_t>(length)) {
                    errors += n;
                }
                i += n;
                break;
            }
        }
    }
    const double cpu_end = thread_cpu_s();
    finished.store(true);
    run_result r = sink.wait([&] { return finished.load(); });
    r.cpu_s = cpu_end - cpu_start;
    r.send_errors = errors;
    return r;
}

// Blocking sends of `chunk` bytes (the last one shorter) over all of `bytes`, `passes` times,
// to one client.
run_result tcp_loop(std::string_view bytes, size_t chunk, uint64_t passes) {
    const kor::unique_fd listener = kor::bench::loopback_listener();
    tcp_sink sink(kor::bench::local_port(listener.get()), bytes.size() * passes, {});
    const kor::unique_fd conn = kor::bench::accept_client(listener.get(), true);
    const double cpu_start = thread_cpu_s();
    for (uint64_t pass = 0; pass < passes; ++pass) {
        for (size_t at = 0; at < bytes.size();) {
            const size_t n = std::min(chunk, bytes.size() - at);
            for (size_t done = 0; done < n;) {
                const ssize_t sent =
                    ::send(conn.get(), bytes.data() + at + done, n - done, MSG_NOSIGNAL);
                if (sent <= 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    throw std::runtime_error(system_error("send"));
                }
                done += static_cast<size_t>(sent);
            }
            at += n;
        }
    }
    const double cpu_end = thread_cpu_s();
    shutdown(conn.get(), SHUT_WR);
    run_result r = sink.wait(chunk, true);
    r.cpu_s = cpu_end - cpu_start;
    return r;
}

// The sender sending UDP to a counting receiver (on ::1 with v6); args without --ip/--port.
run_result udp_sender(const std::string& binary, std::vector<std::string> args, uint64_t messages,
                      bool v6 = false) {
    udp_sink sink(v6);
    args.insert(args.end(), {"--protocol", "udp", "--ip", kor::bench::loopback_text(v6), "--port",
                             std::to_string(sink.port()), "--exit-when-done", "1"});
    sender_process sender(binary, args);
    std::atomic<double> cpu_start{0};
    std::atomic<double> cpu_end{-1};
    sink.start(messages,
               {[&] { cpu_start.store(sender.cpu_s()); }, [&] { cpu_end.store(sender.cpu_s()); }});
    run_result r = sink.wait([&] { return sender.ended(); });
    if (cpu_end.load() < 0) {
        // Datagrams were lost: the process has ended, unreaped; its CPU time is complete.
        while (!sender.ended()) {
            std::this_thread::sleep_for(5ms);
        }
        cpu_end.store(sender.cpu_s());
    }
    r.cpu_s = cpu_end.load() - cpu_start.load();
    sender.reap();
    return r;
}

// The sender streaming over TCP to one client; args without --port. With exit_when_done the
// run ends with the end of the stream, else it is stopped with SIGINT once every byte is in.
run_result tcp_sender(const std::string& binary, std::vector<std::string> args, uint64_t bytes,
                      size_t message_size, bool exit_when_done, bool v6 = false) {
    const uint16_t port = kor::bench::free_port(v6);
    args.insert(args.end(),
                {"--ip", kor::bench::loopback_text(v6), "--port", std::to_string(port)});
    if (exit_when_done) {
        args.insert(args.end(), {"--exit-when-done", "1"});
    }
    sender_process sender(binary, args);
    std::atomic<double> cpu_start{0};
    std::atomic<double> cpu_end{0};
    tcp_sink sink(
        port, bytes,
        {[&] { cpu_start.store(sender.cpu_s()); }, [&] { cpu_end.store(sender.cpu_s()); }}, v6);
    run_result r = sink.wait(message_size, exit_when_done);
    r.cpu_s = cpu_end.load() - cpu_start.load();
    if (!exit_when_done) {
        sender.signal(SIGINT);
    }
    sender.reap();
    return r;
}

void report(benchmark::State& state, const char* a_name, const run_result& a, const char* b_name,
            const run_result& b) {
    auto put = [&state](const std::string& name, const run_result& r) {
        state.counters[name + "_msgs_per_s"] = r.messages_per_s();
        state.counters[name + "_Gbps"] = r.gbps();
        state.counters[name + "_cpu_s_per_GB"] = r.cpu_s_per_gb();
    };
    put(a_name, a);
    put(b_name, b);
    state.counters["ratio"] = b.messages_per_s() > 0 ? a.messages_per_s() / b.messages_per_s() : 0;
    state.SetIterationTime(a.seconds);
}

void report_loss(benchmark::State& state, const run_result& sender, const run_result& loop) {
    state.counters["sender_lost"] = static_cast<double>(sender.lost);
    state.counters["loop_lost"] = static_cast<double>(loop.lost);
    state.counters["loop_send_errors"] = static_cast<double>(loop.send_errors);
}

// UDP, a preloaded capture of 200,000 payloads of 200 bytes (in passes), against sendto per
// datagram of the same payloads.
void BM_UdpCapture200B(benchmark::State& state) {
    const inputs& in = inputs::get();
    const std::vector<std::string> args = {
        "--filetype", "1",         "--filter", "udp",        "--filepath",
        in.capture,   "--preload", "1",        "--loopback", std::to_string(CAPTURE_PASSES_UDP)};
    const uint64_t messages = CAPTURE_MESSAGES * CAPTURE_PASSES_UDP;
    each_iteration(state, [&] {
        run_result sender;
        run_result loop;
        in_turn(
            sender_goes_first(), [&] { sender = udp_sender(REPLAY_SENDER_BINARY, args, messages); },
            [&] { loop = udp_loop(in.payloads, CAPTURE_PAYLOAD, messages); });
        report(state, "sender", sender, "loop", loop);
        report_loss(state, sender, loop);
    });
}
BENCHMARK(BM_UdpCapture200B)->Apply(kor::bench::one_timed_run);

// UDP, fixed-size messages: a preloaded plain file cut into chunks of the size, replayed in
// passes, against sendto per datagram of the same bytes.
void BM_UdpChunks(benchmark::State& state) {
    const inputs& in = inputs::get();
    const auto size = static_cast<size_t>(state.range(0));
    const auto passes = static_cast<uint64_t>(state.range(1));
    const uint64_t per_pass = in.chunk_bytes.size() / size + (in.chunk_bytes.size() % size != 0);
    const std::vector<std::string> args = {"--filepath",         in.chunk_file,         "--chunk",
                                           std::to_string(size), "--preload",           "1",
                                           "--loopback",         std::to_string(passes)};
    // The loop sends whole chunks only; the file's short last chunk is left out of its count.
    const uint64_t loop_messages = (in.chunk_bytes.size() / size) * passes;
    each_iteration(state, [&] {
        run_result sender;
        run_result loop;
        in_turn(
            sender_goes_first(),
            [&] { sender = udp_sender(REPLAY_SENDER_BINARY, args, per_pass * passes); },
            [&] { loop = udp_loop(in.chunk_bytes, size, loop_messages); });
        report(state, "sender", sender, "loop", loop);
        report_loss(state, sender, loop);
    });
}
BENCHMARK(BM_UdpChunks)
    ->ArgNames({"bytes", "passes"})
    ->Args({1400, 40})
    ->Args({10240, 200})
    ->Apply(kor::bench::one_timed_run);

// What the system call alone gives: bare loops of sendto, sendmmsg of 64 and UDP_SEGMENT
// runs of 64 with the same bytes into the same receiver, without the sender. `sendmmsg` and
// `segment` are their rates over the sendto loop's, as the receiver saw them (UDP_SEGMENT can
// outrun the receiver, whose losses are then counted).
void BM_UdpBareCalls(benchmark::State& state) {
    const inputs& in = inputs::get();
    const auto size = static_cast<size_t>(state.range(0));
    const uint64_t messages = size == CAPTURE_PAYLOAD ? CAPTURE_MESSAGES * CAPTURE_PASSES_UDP
                                                      : (in.chunk_bytes.size() / size) * 40;
    const std::string_view bytes = size == CAPTURE_PAYLOAD ? in.payloads : in.chunk_bytes;
    each_iteration(state, [&] {
        const run_result one = udp_loop(bytes, size, messages, udp_call::sendto);
        const run_result batched = udp_loop(bytes, size, messages, udp_call::sendmmsg);
        const run_result segmented = udp_loop(bytes, size, messages, udp_call::segment);
        state.counters["sendto_msgs_per_s"] = one.messages_per_s();
        state.counters["sendmmsg_msgs_per_s"] = batched.messages_per_s();
        state.counters["segment_msgs_per_s"] = segmented.messages_per_s();
        state.counters["sendmmsg"] = batched.messages_per_s() / one.messages_per_s();
        state.counters["segment"] = segmented.messages_per_s() / one.messages_per_s();
        state.counters["sendto_lost"] = static_cast<double>(one.lost);
        state.counters["sendmmsg_lost"] = static_cast<double>(batched.lost);
        state.counters["segment_lost"] = static_cast<double>(segmented.lost);
        state.SetIterationTime(one.seconds);
    });
}
BENCHMARK(BM_UdpBareCalls)->ArgName("bytes")->Arg(200)->Arg(1400)->Apply(kor::bench::one_timed_run);

// TCP, the 512 MiB file to one client (in passes), preloaded (1) or read from the page cache
// (0), against blocking sends of 10240 bytes from memory.
void BM_TcpFile512MiB(benchmark::State& state) {
    const inputs& in = inputs::get();
    const bool preload = state.range(0) != 0;
    const std::vector<std::string> args = {"--filepath", in.big_file,
                                           "--preload",  preload ? "1" : "0",
                                           "--loopback", std::to_string(BIG_FILE_PASSES)};
    const uint64_t bytes = BIG_FILE_BYTES * BIG_FILE_PASSES;
    each_iteration(state, [&] {
        run_result sender;
        run_result loop;
        in_turn(
            sender_goes_first(),
            [&] { sender = tcp_sender(REPLAY_SENDER_BINARY, args, bytes, FULL_CHUNK, true); },
            [&] { loop = tcp_loop(in.big_bytes, FULL_CHUNK, BIG_FILE_PASSES); });
        report(state, "sender", sender, "loop", loop);
    });
}
BENCHMARK(BM_TcpFile512MiB)->ArgName("preload")->Arg(1)->Arg(0)->Apply(kor::bench::one_timed_run);

// TCP, the preloaded capture of 200-byte payloads to one client: this build against the
// one named by REPLAY_PREV_SENDER (stopped with SIGINT once everything is in, as a build
// without --exit-when-done must be); this build alone without it.
void BM_TcpCapture200B(benchmark::State& state) {
    const inputs& in = inputs::get();
    const char* prev = std::getenv("REPLAY_PREV_SENDER");
    auto args = [&in](uint64_t passes) {
        return std::vector<std::string>{
            "--filetype", "1",         "--filter", "udp",        "--filepath",
            in.capture,   "--preload", "1",        "--loopback", std::to_string(passes)};
    };
    const uint64_t bytes = CAPTURE_MESSAGES * CAPTURE_PAYLOAD;
    auto current = [&] {
        return tcp_sender(REPLAY_SENDER_BINARY, args(CAPTURE_PASSES_TCP),
                          bytes * CAPTURE_PASSES_TCP, CAPTURE_PAYLOAD, true);
    };
    each_iteration(state, [&] {
        run_result sender;
        std::optional<run_result> before;
        const bool first = sender_goes_first();
        if (first) {
            sender = current();
        }
        if (prev != nullptr) {
            before = tcp_sender(prev, args(CAPTURE_PASSES_PREV), bytes * CAPTURE_PASSES_PREV,
                                CAPTURE_PAYLOAD, false);
        }
        if (!first) {
            sender = current();
        }
        if (before) {
            report(state, "sender", sender, "prev", *before);
        } else {
            report(state, "sender", sender, "sender", sender);
            state.counters.erase("ratio");
        }
    });
}
BENCHMARK(BM_TcpCapture200B)->Apply(kor::bench::one_timed_run);

// Top speed over ::1 beside 127.0.0.1, the same binary and input, in alternating order:
// UDP (one datagram per message: the send path of either family, batches and segmentation
// offload included) and TCP, for fixed-size messages from a preloaded plain file. `sender` is
// IPv6, `ipv4` the same run over IPv4; the ratio is IPv6 over IPv4.
void BM_Ipv6BesideIpv4(benchmark::State& state) {
    const inputs& in = inputs::get();
    const bool tcp = state.range(0) == 1;
    const auto size = static_cast<size_t>(state.range(1));
    const auto passes = static_cast<uint64_t>(state.range(2));
    const uint64_t per_pass = in.chunk_bytes.size() / size + (in.chunk_bytes.size() % size != 0);
    const std::vector<std::string> args = {"--filepath",         in.chunk_file,         "--chunk",
                                           std::to_string(size), "--preload",           "1",
                                           "--loopback",         std::to_string(passes)};
    auto run = [&](bool v6) {
        if (tcp) {
            return tcp_sender(REPLAY_SENDER_BINARY, args, in.chunk_bytes.size() * passes, size,
                              true, v6);
        }
        return udp_sender(REPLAY_SENDER_BINARY, args, per_pass * passes, v6);
    };
    each_iteration(state, [&] {
        run_result v6;
        run_result v4;
        in_turn(
            sender_goes_first(), [&] { v6 = run(true); }, [&] { v4 = run(false); });
        report(state, "sender", v6, "ipv4", v4);
        state.counters["sender_lost"] = static_cast<double>(v6.lost);
        state.counters["ipv4_lost"] = static_cast<double>(v4.lost);
    });
}
BENCHMARK(BM_Ipv6BesideIpv4)
    ->ArgNames({"tcp", "bytes", "passes"})
    ->Args({0, 200, 6})
    ->Args({0, 1400, 40})
    ->Args({1, 200, 20})
    ->Args({1, 1400, 40})
    ->Apply(kor::bench::one_timed_run);

}  // namespace

BENCHMARK_MAIN();
