// Rate accuracy and top speed of the paced send path at engine level. Each run builds a real
// engine (TCP or UDP) on a running poller with a fresh pacer and run counters attached, feeds
// it from the benchmark thread the way a preloaded replay does (the same buffers offered
// round-robin with offer(), which sleeps or spins while the queue is full), and sends to a
// receiver thread on 127.0.0.1 that timestamps every read. The achieved rate is what the
// receiver saw; what the engine sent, its lateness and its partial sends come from the run
// counters.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/stop_token.h"
#include "bench/support/benchmark_run.h"
#include "bench/support/loopback.h"
#include "bench/support/proc_reading.h"
#include "decode/pcap_reader.h"
#include "net/engine_base.h"
#include "net/tcp_engine.h"
#include "net/udp_engine.h"
#include "pace/bit_rate_pacer.h"
#include "pace/pacer.h"
#include "poll/epoll.h"
#include "queue/data_buffer.h"
#include "stats/run_counters.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kor::bench::local_port;
using kor::bench::loopback;
using kor::bench::system_error;

// Long enough for 12 messages of 10240 bytes at 1 Mbit/s (the pacing's deadlines are
// absolute, so even that few give the rate), short enough for the whole set to take about
// three minutes.
constexpr auto RUN_TIME = 1000ms;
// How long a TCP run may wait for the engine to take its client before it is reported as
// failed.
constexpr auto SETUP_LIMIT = 5s;
constexpr size_t LARGE_MESSAGE = kor::MAX_BUFFER_SIZE;
constexpr size_t SMALL_MESSAGE = 200;
// More buffers than queue slots, as a preloaded input has.
constexpr size_t POOL_SIZE = 2048;
constexpr size_t RECEIVE_BATCH = 64;
constexpr size_t TCP_READ_SIZE = 1 << 20;

enum class transport { tcp, udp };

const char* transport_name(transport t) { return t == transport::tcp ? "tcp" : "udp"; }

// Swallows what is written to it: the engine reports partial sends and send errors on the
// standard streams, and the benchmark table should not be interleaved with them (the run
// counters count them).
class null_buffer : public std::streambuf {
protected:
    std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// Swaps a stream's buffer for another for the lifetime of the object.
class stream_redirect {
public:
    stream_redirect(std::ostream& stream, std::streambuf* to)
        : stream_(stream), saved_(stream.rdbuf(to)) {}
    ~stream_redirect() { stream_.rdbuf(saved_); }
    stream_redirect(const stream_redirect&) = delete;
    stream_redirect& operator=(const stream_redirect&) = delete;

private:
    std::ostream& stream_;
    std::streambuf* saved_;
};

// Requests the stop of the run (as a stop signal does) at a deadline that may be moved, so
// a producer asleep in offer() or wait_ready() wakes and returns false.
class run_stopper {
public:
    run_stopper(clock_type::time_point deadline, kor::stop_token& stop)
        : deadline_(deadline), stop_(stop), thread_([this] { wait(); }) {}
    ~run_stopper() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    run_stopper(const run_stopper&) = delete;
    run_stopper& operator=(const run_stopper&) = delete;

    void set_deadline(clock_type::time_point deadline) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            deadline_ = deadline;
        }
        changed_.notify_one();
    }

private:
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_ && clock_type::now() < deadline_) {
            changed_.wait_until(lock, deadline_);
        }
        if (!done_) {
            stop_.request_stop();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    clock_type::time_point deadline_;
    kor::stop_token& stop_;
    bool done_ = false;
    std::thread thread_;
};

// CPU time of this process's thread named `name` (the poller's "poller_thread"), in ns from
// its schedstat; -1 when there is no such thread.
int64_t thread_cpu_ns(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string text;
        if (!std::getline(comm, text) || text != name) {
            continue;
        }
        std::ifstream schedstat(task.path() / "schedstat");
        int64_t ns = -1;
        schedstat >> ns;
        return ns;
    }
    return -1;
}

// What a receiver saw. The reference point is the end of the second read: the pacing lets
// the first message out at once but schedules the second one as if the first had taken its
// own transmission time, so the stretch before the second message is twice as long as
// every later one and is left out of the rate.
struct arrivals {
    uint64_t reads = 0;
    uint64_t messages = 0;  // datagrams (UDP); for TCP equal to bytes / message size
    uint64_t bytes = 0;
    uint64_t ref_bytes = 0;
    uint64_t ref_messages = 0;
    uint64_t drained_bytes = 0;  // read after the sender had stopped: counted, not timed
    clock_type::time_point ref_time;
    clock_type::time_point last_time;

    uint64_t all_bytes() const { return bytes + drained_bytes; }
    void record(uint64_t n_bytes, uint64_t n_messages) {
        const auto now = clock_type::now();
        bytes += n_bytes;
        messages += n_messages;
        if (++reads == 2) {
            ref_time = now;
            ref_bytes = bytes;
            ref_messages = messages;
        }
        last_time = now;
    }
    double seconds() const {
        return reads < 3 ? 0.0 : std::chrono::duration<double>(last_time - ref_time).count();
    }
    double bits_per_second() const {
        const double s = seconds();
        return s > 0 ? static_cast<double>(bytes - ref_bytes) * 8.0 / s : 0.0;
    }
    double messages_per_second(size_t message_size) const {
        const double s = seconds();
        if (s <= 0) {
            return 0.0;
        }
        // A TCP stream has no message boundaries: count whole messages' worth of bytes.
        const double counted = messages == 0 ? static_cast<double>(bytes - ref_bytes) /
                                                   static_cast<double>(message_size)
                                             : static_cast<double>(messages - ref_messages);
        return counted / s;
    }
};

// A loopback receiver on its own thread: a TCP client of the engine's listening port, or a
// UDP socket the engine sends to. Reads as fast as it can until stopped.
class receiver {
public:
    // TCP: connects to port. UDP: binds 127.0.0.1 on a port of the system's choice.
    receiver(transport t, uint16_t tcp_port) : transport_(t) {
        if (t == transport::udp) {
            fd_ = kor::bench::udp_socket(kor::bench::loopback_of(false, 0));
            // Large, so that a receiver briefly descheduled loses nothing at top speed.
            kor::bench::set_receive_buffer(fd_.get(), 32 << 20);
            port_ = local_port(fd_.get());
        } else {
            // One attempt: the engine listens already.
            fd_ = kor::bench::connect_loopback(tcp_port, false, 0s);
            port_ = tcp_port;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~receiver() { stop(); }
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    uint16_t port() const { return port_; }
    // Joins the thread; the results are stable afterwards.
    void stop() {
        stop_.store(true, std::memory_order_relaxed);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    const arrivals& seen() const { return seen_; }

private:
    void run() {
        pollfd pfd{fd_.get(), POLLIN, 0};
        std::vector<char> tcp_buffer(transport_ == transport::tcp ? TCP_READ_SIZE : 0);
        kor::bench::datagram_batch udp_batch(transport_ == transport::udp ? RECEIVE_BATCH : 0,
                                             LARGE_MESSAGE);
        // One non-blocking read; the bytes it got, 0 when there was nothing, -1 at the end
        // of the stream.
        const auto read_once = [&](uint64_t& datagrams) -> int64_t {
            datagrams = 0;
            if (transport_ == transport::tcp) {
                const ssize_t n =
                    recv(fd_.get(), tcp_buffer.data(), tcp_buffer.size(), MSG_DONTWAIT);
                return n > 0 ? n : (n == 0 ? -1 : 0);
            }
            uint64_t got = 0;
            datagrams = udp_batch.receive(fd_.get(), MSG_DONTWAIT, got);
            return static_cast<int64_t>(got);
        };
        uint64_t datagrams = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            // Bounded wait, so a stop is seen within 20 ms even when nothing arrives.
            if (poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            const int64_t n = read_once(datagrams);
            if (n < 0) {
                return;  // the engine closed the connection
            }
            if (n > 0) {
                seen_.record(static_cast<uint64_t>(n), datagrams);
            }
        }
        // The sender has stopped: what is still queued in the socket counts as received,
        // so that only datagrams really dropped count as lost.
        for (int64_t n = read_once(datagrams); n > 0; n = read_once(datagrams)) {
            seen_.drained_bytes += static_cast<uint64_t>(n);
        }
    }

    transport transport_;
    kor::unique_fd fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    arrivals seen_;
    std::thread thread_;
};

// The 10240-byte messages: full buffers with bytes that differ from message to message.
std::vector<kor::data_t> large_messages() {
    std::vector<kor::data_t> pool;
    pool.reserve(POOL_SIZE);
    for (size_t m = 0; m < POOL_SIZE; ++m) {
        kor::data_t b = kor::make_buffer();
        for (size_t i = 0; i < LARGE_MESSAGE; ++i) {
            b->buf[i] = static_cast<char>((m * 131 + i * 7) & 0xff);
        }
        b->length = LARGE_MESSAGE;
        pool.push_back(std::move(b));
    }
    return pool;
}

// The small messages come from a capture file, read back through the capture reader into
// compact buffers exactly as a preloaded capture replay holds them.
std::vector<kor::data_t> small_messages() {
    kor::test::temp_dir dir;
    const std::string path = dir.file("small.pcap");
    {
        kor::test::capture_writer writer(path);
        for (size_t m = 0; m < POOL_SIZE; ++m) {
            writer.add(kor::test::udp_frame(
                kor::test::pattern_payload(SMALL_MESSAGE, static_cast<uint8_t>(m))));
        }
    }
    std::vector<kor::data_t> pool;
    pool.reserve(POOL_SIZE);
    kor::test::buffered_diagnostics lines;  // takes the reader's description line
    kor::details::pcap_helper reader(lines);
    if (reader.open(path, "udp") != kor::details::open_result::opened) {
        throw std::runtime_error("cannot open " + path);
    }
    const char* data = nullptr;
    size_t length = 0;
    while (reader.read_view(data, length)) {
        if (length > 0) {
            pool.push_back(kor::make_compact_buffer(data, length));
        }
    }
    reader.close();
    if (pool.size() != POOL_SIZE) {
        throw std::runtime_error("capture read back " + std::to_string(pool.size()) + " payloads");
    }
    return pool;
}

const std::vector<kor::data_t>& message_pool(size_t message_size) {
    static const std::vector<kor::data_t> large = large_messages();
    static const std::vector<kor::data_t> small = small_messages();
    return message_size == LARGE_MESSAGE ? large : small;
}

struct run_config {
    transport proto;
    size_t message_size;
    double mbps;     // 0: top speed
    bool busy_poll;  // every wait spins
};

// The parts of one run, torn down in the replay's order: the poller thread joined, then the
// engine and the poller released, the receiver stopped, and the run flag set again. The
// counters and the pacer come first, so they outlive the poller thread.
struct engine_run {
    kor::stop_token stop;
    kor::run_counters counters;
    kor::pacer_ptr pace;
    std::shared_ptr<kor::epoll_t> poller;
    std::shared_ptr<kor::engine_base> engine;
    std::unique_ptr<receiver> peer;

    // The poller thread runs once this returns; throws when it cannot be started.
    explicit engine_run(uint64_t bps) : poller(std::make_shared<kor::epoll_t>()) {
        if (bps != 0) {
            pace = std::make_unique<kor::bit_rate_pacer>(bps);
        } else {
            pace = std::make_unique<kor::top_speed_pacer>();
        }
        if (poller->start_poller("poller_thread") != 0) {
            throw std::runtime_error("the poller thread did not start");
        }
    }
    ~engine_run() { finish(); }
    engine_run(const engine_run&) = delete;
    engine_run& operator=(const engine_run&) = delete;

    // After this the counters and the receiver's results may be read. Idempotent.
    void finish() {
        if (poller) {
            poller->stop_poller();
        }
        engine.reset();
        poller.reset();
        if (peer) {
            peer->stop();
        }
    }

    // A listening TCP engine with the receiver connected to it.
    void start_tcp(bool busy_poll) {
        auto tcp = std::make_shared<kor::tcp_engine>(poller);
        tcp->attach_run(counters, *pace, busy_poll);
        tcp->attach_stop(stop);
        std::string addr = "127.0.0.1:0";
        if (tcp->set_local_address(addr) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        engine = tcp;
        peer = std::make_unique<receiver>(transport::tcp, local_port(tcp->listen_fd()));
    }
    // A UDP engine sending to the receiver.
    void start_udp(bool busy_poll) {
        peer = std::make_unique<receiver>(transport::udp, 0);
        auto udp = std::make_shared<kor::udp_engine>(poller, "");
        udp->attach_run(counters, *pace, busy_poll);
        udp->attach_stop(stop);
        std::string addr = "127.0.0.1:" + std::to_string(peer->port());
        if (udp->set_local_address(addr) != 0) {
            throw std::runtime_error("cannot send to the UDP receiver");
        }
        engine = udp;
    }
};

// One run: engine, poller, pacer and counters built fresh, RUN_TIME of offering buffers,
// then a stop as a signal would request it, and everything torn down.
void BM_PacedSend(benchmark::State& state, run_config config) {
    const std::vector<kor::data_t>& pool = message_pool(config.message_size);
    const auto bps = static_cast<uint64_t>(config.mbps * 1e6);

    for (auto _ : state) {
        null_buffer sink;
        stream_redirect quiet_out(std::cout, &sink);
        stream_redirect quiet_err(std::cerr, &sink);

        double send_seconds = 0;
        uint64_t sent_messages = 0;
        double poller_cpu = 0;
        double producer_cpu = 0;
        arrivals seen;
        uint64_t engine_bytes = 0;
        uint64_t partial_sends = 0;
        uint64_t send_errors = 0;
        uint64_t late_p50 = 0;
        uint64_t late_p99 = 0;
        uint64_t late_max = 0;
        try {
            engine_run run(bps);
            if (config.proto == transport::tcp) {
                run.start_tcp(config.busy_poll);
            } else {
                run.start_udp(config.busy_poll);
            }
            kor::run_counters& counters = run.counters;
            {
                run_stopper stopper(clock_type::now() + SETUP_LIMIT, run.stop);
                // TCP takes buffers once the poller thread has accepted the receiver.
                if (!run.engine->wait_ready()) {
                    throw std::runtime_error("the engine never became ready");
                }
                const auto started = clock_type::now();
                stopper.set_deadline(started + RUN_TIME);
                const uint64_t messages_before = counters.messages.get();
                const int64_t poller_before = thread_cpu_ns("poller_thread");
                const int64_t producer_before = kor::bench::thread_cpu_ns();
                size_t next = 0;
                // Returns false once the stopper has requested the stop.
                while (run.engine->offer(pool[next])) {
                    next = next + 1 == pool.size() ? 0 : next + 1;
                }
                const auto stopped = clock_type::now();
                sent_messages = counters.messages.get() - messages_before;
                send_seconds = std::chrono::duration<double>(stopped - started).count();
                const double cpu_window_ns = send_seconds * 1e9;
                poller_cpu = static_cast<double>(thread_cpu_ns("poller_thread") - poller_before) /
                             cpu_window_ns * 100.0;
                producer_cpu = static_cast<double>(kor::bench::thread_cpu_ns() - producer_before) /
                               cpu_window_ns * 100.0;
            }
            run.finish();
            engine_bytes = counters.bytes.get();
            partial_sends = counters.partial_sends.get();
            send_errors = counters.send_errors.get();
            late_p50 = counters.lateness.percentile(0.5);
            late_p99 = counters.lateness.percentile(0.99);
            late_max = counters.lateness.max();
            seen = run.peer->seen();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }

        const double window = seen.seconds();
        if (window <= 0) {
            state.SkipWithError("the receiver saw fewer than three reads");
            break;
        }
        state.SetIterationTime(window);

        const double got_bps = seen.bits_per_second();
        state.counters["req_Mbps"] = config.mbps;
        state.counters["got_Mbps"] = got_bps / 1e6;
        if (bps != 0) {
            state.counters["err_pct"] =
                (got_bps - static_cast<double>(bps)) / static_cast<double>(bps) * 100.0;
            state.counters["late_p50_us"] = static_cast<double>(late_p50) / 1e3;
            state.counters["late_p99_us"] = static_cast<double>(late_p99) / 1e3;
            state.counters["late_max_us"] = static_cast<double>(late_max) / 1e3;
        }
        state.counters["msgs_per_s"] = seen.messages_per_second(config.message_size);
        state.counters["Gbps"] = got_bps / 1e9;
        state.counters["poller_cpu_pct"] = poller_cpu;
        state.counters["producer_cpu_pct"] = producer_cpu;
        if (config.proto == transport::udp) {
            // What the engine counted as sent against what the receiver got, drained.
            const auto sent_bytes = static_cast<double>(engine_bytes);
            const double lost =
                sent_bytes > 0
                    ? (sent_bytes - static_cast<double>(seen.all_bytes())) / sent_bytes * 100.0
                    : 0.0;
            state.counters["lost_pct"] = lost < 0 ? 0.0 : lost;
            if (bps == 0) {
                state.counters["sent_msgs_per_s"] =
                    send_seconds > 0 ? static_cast<double>(sent_messages) / send_seconds : 0.0;
            }
        }
        state.counters["partial_sends"] = static_cast<double>(partial_sends);
        state.counters["send_errors"] = static_cast<double>(send_errors);
    }
}

// The ceiling the machine sets: the same buffers written in a plain blocking loop, one send
// call per message with no poller, queue or pacing, to the same receiver. The engine's top
// speed is this loop plus one epoll wait and one dequeue per message.
void BM_BareSocketSend(benchmark::State& state, transport proto, size_t message_size) {
    const std::vector<kor::data_t>& pool = message_pool(message_size);
    for (auto _ : state) {
        uint64_t sent = 0;
        double send_seconds = 0;
        arrivals seen;
        try {
            std::unique_ptr<receiver> peer;
            kor::unique_fd out;
            sockaddr_in target{};
            if (proto == transport::tcp) {
                const kor::unique_fd listener = kor::bench::loopback_listener();
                peer = std::make_unique<receiver>(transport::tcp, local_port(listener.get()));
                out = kor::bench::accept_client(listener.get(), true);
            } else {
                peer = std::make_unique<receiver>(transport::udp, 0);
                out.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                if (!out) {
                    throw std::runtime_error(system_error("socket"));
                }
                target = loopback(peer->port());
            }
            size_t next = 0;
            const auto started = clock_type::now();
            const auto deadline = started + RUN_TIME;
            for (uint32_t turn = 0;; ++turn) {
                if ((turn & 63U) == 0 && clock_type::now() >= deadline) {
                    break;
                }
                const kor::data_t& b = pool[next];
                const ssize_t n =
                    proto == transport::tcp
                        ? ::send(out.get(), b->buf, b->length, MSG_NOSIGNAL)
                        : ::sendto(out.get(), b->buf, b->length, 0,
                                   reinterpret_cast<const sockaddr*>(&target), sizeof(target));
                if (n != static_cast<ssize_t>(b->length)) {
                    throw std::runtime_error(system_error("send"));
                }
                next = next + 1 == pool.size() ? 0 : next + 1;
                ++sent;
            }
            send_seconds = std::chrono::duration<double>(clock_type::now() - started).count();
            out.reset();
            peer->stop();
            seen = peer->seen();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        const double window = seen.seconds();
        if (window <= 0) {
            state.SkipWithError("the receiver saw fewer than three reads");
            break;
        }
        state.SetIterationTime(window);
        state.counters["msgs_per_s"] = seen.messages_per_second(message_size);
        state.counters["Gbps"] = seen.bits_per_second() / 1e9;
        if (proto == transport::udp) {
            const double sent_bytes = static_cast<double>(sent) * static_cast<double>(message_size);
            const double lost =
                (sent_bytes - static_cast<double>(seen.all_bytes())) / sent_bytes * 100.0;
            state.counters["lost_pct"] = lost < 0 ? 0.0 : lost;
            state.counters["sent_msgs_per_s"] = static_cast<double>(sent) / send_seconds;
        }
    }
}

std::string rate_name(double mbps) {
    if (mbps == 0) {
        return "top";
    }
    std::string text = std::to_string(mbps);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') {
        text.pop_back();
    }
    return text + "Mbps";
}

// Besides mean, median and spread, the extremes over the repetitions: the worst error is
// what a user may meet.
benchmark::internal::Benchmark* one_run_per_repetition(benchmark::internal::Benchmark* b) {
    kor::bench::one_timed_run(b);
    return b
        ->ComputeStatistics(
            "min",
            [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) {
            return *std::max_element(v.begin(), v.end());
        });
}

void register_paced(transport t, size_t size, double mbps, bool busy_poll) {
    const std::string name = std::string("BM_PacedSend/") + transport_name(t) + "/" +
                             std::to_string(size) + "B/" + rate_name(mbps) +
                             (busy_poll ? "/busy_poll" : "");
    one_run_per_repetition(benchmark::RegisterBenchmark(name.c_str(), BM_PacedSend,
                                                        run_config{t, size, mbps, busy_poll}));
}

void register_runs() {
    const std::vector<double> large_rates = {1, 10, 100, 1000, 10000, 0};
    const std::vector<double> small_rates = {1, 10, 100, 1000, 0};
    for (const transport t : {transport::tcp, transport::udp}) {
        for (const size_t size : {LARGE_MESSAGE, SMALL_MESSAGE}) {
            for (const double mbps : size == LARGE_MESSAGE ? large_rates : small_rates) {
                register_paced(t, size, mbps, false);
            }
            const std::string name = std::string("BM_BareSocketSend/") + transport_name(t) + "/" +
                                     std::to_string(size) + "B";
            one_run_per_repetition(
                benchmark::RegisterBenchmark(name.c_str(), BM_BareSocketSend, t, size));
        }
    }
    // The same engine with every wait spinning: small messages paced and at top speed.
    register_paced(transport::udp, SMALL_MESSAGE, 10, true);
    register_paced(transport::udp, SMALL_MESSAGE, 100, true);
    register_paced(transport::udp, SMALL_MESSAGE, 0, true);
    register_paced(transport::tcp, SMALL_MESSAGE, 0, true);
}

}  // namespace

int main(int argc, char** argv) {
    register_runs();
    return kor::bench::run_benchmarks(argc, argv);
}
