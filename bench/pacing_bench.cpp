// Rate accuracy and top speed of the paced send path. Each run builds a real engine (TCP or
// UDP) on a running poller, feeds it through its queue from the benchmark thread the way a
// preloaded replay does (the same buffers offered round-robin, a refused offer repeated at
// once), and sends to a receiver thread on 127.0.0.1 that timestamps every read. The achieved
// rate is what the receiver saw; the pacing state is reset before every run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/debug_dump.h"
#include "base/fd.h"
#include "base/run_flag.h"
#include "net/engine_base.h"
#include "net/replay_stats.h"
#include "net/tcp_engine.h"
#include "net/udp_engine.h"
#include "poll/epoll.h"
#include "queue/data_buffer.h"
#include "replay/pcap_reader.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for 18 messages of 10240 bytes at 1 Mbit/s, short enough to rerun often.
constexpr auto RUN_TIME = 1500ms;
// How long a run may take to get its first buffer accepted, or to drain its queue at top
// speed, before it is reported as failed.
constexpr auto SETUP_LIMIT = 5s;
constexpr size_t LARGE_MESSAGE = kor::MAX_BUFFER_SIZE;
constexpr size_t SMALL_MESSAGE = 200;
// More buffers than queue slots, as a preloaded input has.
constexpr size_t POOL_SIZE = 2048;
constexpr int RECEIVE_BATCH = 64;
constexpr size_t TCP_READ_SIZE = 1 << 20;

enum class transport { tcp, udp };

const char* transport_name(transport t) { return t == transport::tcp ? "tcp" : "udp"; }

// Stands in for standard output while a run goes on: the engine reports partial sends and
// send errors there, and the benchmark table should not be interleaved with them. Only the
// poller thread writes to it during a run.
class send_report_counter : public std::streambuf {
public:
    std::atomic<uint64_t> partial_sends{0};
    std::atomic<uint64_t> send_errors{0};

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::string_view text(s, static_cast<size_t>(n));
        if (text.starts_with("Warning: unable to send all data")) {
            partial_sends.fetch_add(1, std::memory_order_relaxed);
        } else if (text == "Socket error" || text == "socket error") {
            send_errors.fetch_add(1, std::memory_order_relaxed);
        }
        return n;
    }
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

// Swaps std::cout's buffer for the counter for the lifetime of the object.
class cout_redirect {
public:
    explicit cout_redirect(std::streambuf* to) : saved_(std::cout.rdbuf(to)) {}
    ~cout_redirect() { std::cout.rdbuf(saved_); }
    cout_redirect(const cout_redirect&) = delete;
    cout_redirect& operator=(const cout_redirect&) = delete;

private:
    std::streambuf* saved_;
};

uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("getsockname: ") + strerror(errno));
    }
    return ntohs(addr.sin_port);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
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
    clock_type::time_point ref_time;
    clock_type::time_point last_time;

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
        fd_.reset(
            socket(AF_INET, (t == transport::tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0));
        if (!fd_) {
            throw std::runtime_error(std::string("socket: ") + strerror(errno));
        }
        if (t == transport::udp) {
            // Large, so that a receiver briefly descheduled loses nothing at top speed;
            // the forced variant passes rmem_max when the benchmark runs as root.
            const int rcvbuf = 32 << 20;
            if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0) {
                setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
            }
            const sockaddr_in addr = loopback(0);
            if (bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
                throw std::runtime_error(std::string("bind: ") + strerror(errno));
            }
            port_ = local_port(fd_.get());
        } else {
            const sockaddr_in addr = loopback(tcp_port);
            if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
                throw std::runtime_error(std::string("connect: ") + strerror(errno));
            }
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
        std::vector<char> udp_buffers(
            transport_ == transport::udp ? static_cast<size_t>(RECEIVE_BATCH) * LARGE_MESSAGE : 0);
        std::vector<iovec> iov(RECEIVE_BATCH);
        std::vector<mmsghdr> headers(RECEIVE_BATCH);
        for (size_t i = 0; i < iov.size(); ++i) {
            iov[i] = iovec{udp_buffers.data() + i * LARGE_MESSAGE, LARGE_MESSAGE};
        }
        while (!stop_.load(std::memory_order_relaxed)) {
            // Bounded wait, so a stop is seen within 20 ms even when nothing arrives.
            if (poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            if (transport_ == transport::tcp) {
                const ssize_t n = recv(fd_.get(), tcp_buffer.data(), tcp_buffer.size(), 0);
                if (n <= 0) {
                    return;  // the engine closed the connection
                }
                seen_.record(static_cast<uint64_t>(n), 0);
            } else {
                for (size_t i = 0; i < headers.size(); ++i) {
                    headers[i] = mmsghdr{};
                    headers[i].msg_hdr.msg_iov = &iov[i];
                    headers[i].msg_hdr.msg_iovlen = 1;
                }
                const int n =
                    recvmmsg(fd_.get(), headers.data(), RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
                if (n <= 0) {
                    continue;
                }
                uint64_t got = 0;
                for (int i = 0; i < n; ++i) {
                    got += headers[static_cast<size_t>(i)].msg_len;
                }
                seen_.record(got, static_cast<uint64_t>(n));
            }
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
    send_report_counter sink;  // swallows the reader's description line
    cout_redirect quiet(&sink);
    kor::details::pcap_helper reader;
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
    double mbps;  // 0: top speed
};

// The parts of one run, torn down in the replay's order: the run flag cleared (so a pacing
// wait or a send retry gives up), the poller thread joined, then the engine, the poller and
// the wake-up descriptor released, and the receiver stopped last.
struct engine_run {
    std::shared_ptr<kor::epoll_t> poller;
    kor::unique_fd wakeup;
    std::shared_ptr<kor::engine_base> engine;
    std::unique_ptr<receiver> peer;

    // The poller thread runs once this returns; throws when it cannot be started.
    engine_run() : poller(std::make_shared<kor::epoll_t>()) {
        if (poller->start_poller("poller_thread") != 0) {
            throw std::runtime_error("the poller thread did not start");
        }
    }
    ~engine_run() { finish(); }
    engine_run(const engine_run&) = delete;
    engine_run& operator=(const engine_run&) = delete;

    // After this the pacing state and the receiver's results may be read. Idempotent.
    void finish() {
        kor::keep_running_ = false;
        if (poller) {
            poller->stop_poller();
        }
        engine.reset();
        poller.reset();
        wakeup.reset();
        if (peer) {
            peer->stop();
        }
        kor::keep_running_ = true;
    }

    // A listening TCP engine with the receiver connected to it.
    void start_tcp(uint64_t bps) {
        wakeup.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        auto tcp = std::make_shared<kor::tcp_engine>(poller, wakeup.get());
        std::string addr = "127.0.0.1:0";
        if (tcp->set_local_address(addr) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        tcp->set_speed(bps);
        engine = tcp;
        peer = std::make_unique<receiver>(transport::tcp, local_port(tcp->listen_fd()));
    }
    // A UDP engine sending to the receiver.
    void start_udp(uint64_t bps) {
        peer = std::make_unique<receiver>(transport::udp, 0);
        auto udp = std::make_shared<kor::udp_engine>(poller, "");
        std::string addr = "127.0.0.1:" + std::to_string(peer->port());
        if (udp->set_local_address(addr) != 0) {
            throw std::runtime_error("cannot send to the UDP receiver");
        }
        udp->set_speed(bps);
        engine = udp;
    }
};

bool buffers_in_flight(const std::vector<kor::data_t>& pool) {
    for (const kor::data_t& b : pool) {
        if (b.use_count() > 1) {
            return true;
        }
    }
    return false;
}

// One run: engine and poller built fresh, pacing state reset, RUN_TIME of offering buffers,
// then everything torn down.
void BM_PacedSend(benchmark::State& state, run_config config) {
    const std::vector<kor::data_t>& pool = message_pool(config.message_size);
    const auto bps = static_cast<uint64_t>(config.mbps * 1e6);

    for (auto _ : state) {
        kor::stats = kor::replay_stats{};
        kor::keep_running_ = true;
        kor::g_debug_mode = 0;
        send_report_counter reports;
        cout_redirect quiet(&reports);

        uint64_t accepted = 0;
        uint64_t paced_bytes = 0;
        clock_type::time_point started;
        clock_type::time_point sent_until;
        arrivals seen;
        try {
            engine_run run;
            if (config.proto == transport::tcp) {
                run.start_tcp(bps);
            } else {
                run.start_udp(bps);
            }

            // TCP takes buffers once the poller thread has accepted the receiver.
            const auto setup_deadline = clock_type::now() + SETUP_LIMIT;
            while (run.engine->sendto(pool[0]) != 0) {
                if (clock_type::now() > setup_deadline) {
                    throw std::runtime_error("the engine never took a buffer");
                }
            }
            started = clock_type::now();
            accepted = 1;
            size_t next = 1;
            const auto deadline = started + RUN_TIME;
            for (uint32_t turn = 0;; ++turn) {
                // The clock is read once per 64 offers, so the producer stays as lean as
                // the replay loop it stands for.
                if ((turn & 63U) == 0 && clock_type::now() >= deadline) {
                    break;
                }
                if (run.engine->sendto(pool[next]) == 0) {
                    next = next + 1 == pool.size() ? 0 : next + 1;
                    ++accepted;
                }
            }

            // At top speed the queue empties in moments: wait for it, so that every
            // accepted buffer counts as sent. A paced run is cut at once instead; its queue
            // would take minutes at the lowest rates.
            sent_until = clock_type::now();
            if (bps == 0) {
                const auto drain_deadline = sent_until + SETUP_LIMIT;
                while (buffers_in_flight(pool) && clock_type::now() < drain_deadline) {
                    std::this_thread::yield();
                }
                sent_until = clock_type::now();
            }
            run.finish();
            paced_bytes = kor::stats.bytes_sent;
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
        }
        state.counters["msgs_per_s"] = seen.messages_per_second(config.message_size);
        state.counters["Gbps"] = got_bps / 1e9;
        if (config.proto == transport::udp) {
            // Paced: the engine's own count of bytes sent. Top speed: every accepted
            // buffer, since the queue was drained.
            const double sent_bytes =
                bps != 0 ? static_cast<double>(paced_bytes)
                         : static_cast<double>(accepted) * static_cast<double>(config.message_size);
            const double lost =
                sent_bytes > 0 ? (sent_bytes - static_cast<double>(seen.bytes)) / sent_bytes * 100.0
                               : 0.0;
            state.counters["lost_pct"] = lost < 0 ? 0.0 : lost;
            if (bps == 0) {
                state.counters["sent_msgs_per_s"] =
                    static_cast<double>(accepted) /
                    std::chrono::duration<double>(sent_until - started).count();
            }
        }
        state.counters["partial_sends"] =
            static_cast<double>(reports.partial_sends.load(std::memory_order_relaxed));
        state.counters["send_errors"] =
            static_cast<double>(reports.send_errors.load(std::memory_order_relaxed));
    }
    kor::stats = kor::replay_stats{};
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
                kor::unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                const sockaddr_in any_port = loopback(0);
                if (!listener ||
                    bind(listener.get(), reinterpret_cast<const sockaddr*>(&any_port),
                         sizeof(any_port)) != 0 ||
                    listen(listener.get(), 1) != 0) {
                    throw std::runtime_error(std::string("listen: ") + strerror(errno));
                }
                peer = std::make_unique<receiver>(transport::tcp, local_port(listener.get()));
                out.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                const int one = 1;
                if (!out ||
                    setsockopt(out.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
                    throw std::runtime_error(std::string("accept: ") + strerror(errno));
                }
            } else {
                peer = std::make_unique<receiver>(transport::udp, 0);
                out.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                if (!out) {
                    throw std::runtime_error(std::string("socket: ") + strerror(errno));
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
                    throw std::runtime_error(std::string("send: ") + strerror(errno));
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
            const double lost = (sent_bytes - static_cast<double>(seen.bytes)) / sent_bytes * 100.0;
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
    return b->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics(
            "min",
            [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->ComputeStatistics("max", [](const std::vector<double>& v) {
            return *std::max_element(v.begin(), v.end());
        });
}

void register_runs() {
    const std::vector<double> large_rates = {1, 10, 100, 1000, 10000, 0};
    const std::vector<double> small_rates = {1, 10, 100, 1000, 0};
    for (const transport t : {transport::tcp, transport::udp}) {
        for (const size_t size : {LARGE_MESSAGE, SMALL_MESSAGE}) {
            for (const double mbps : size == LARGE_MESSAGE ? large_rates : small_rates) {
                const std::string name = std::string("BM_PacedSend/") + transport_name(t) + "/" +
                                         std::to_string(size) + "B/" + rate_name(mbps);
                one_run_per_repetition(benchmark::RegisterBenchmark(name.c_str(), BM_PacedSend,
                                                                    run_config{t, size, mbps}));
            }
            const std::string name = std::string("BM_BareSocketSend/") + transport_name(t) + "/" +
                                     std::to_string(size) + "B";
            one_run_per_repetition(
                benchmark::RegisterBenchmark(name.c_str(), BM_BareSocketSend, t, size));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_runs();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
