// Cost of a multi-channel replay: the real binary replays one capture of 200-byte UDP payloads
// interleaved over 8 destinations with --destination capture, and the same capture with
// --destination fixed to one of them, in turn within each iteration. The figures are the
// binary's own: the summary's msgs_per_s, from the counters every report reads. What arrives
// is counted too (by receivers in this process, or by the sending device), so a rate bought
// with lost datagrams shows.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "bench/support/benchmark_run.h"
#include "bench/support/child_process.h"
#include "bench/support/loopback.h"
#include "support/capture_writer.h"
#include "support/netns_pair.h"
#include "support/temp_dir.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kor::bench::each_iteration;
using kor::bench::in_turn;

constexpr size_t DESTINATIONS = 8;
constexpr size_t PAYLOAD_SIZE = 200;
constexpr size_t MESSAGES = 400'000;
constexpr auto PROCESS_LIMIT = 60s;

// One UDP socket on `address` and a thread that drains it with recvmmsg.
class receiver {
public:
    explicit receiver(uint32_t address)
        : fd_(kor::bench::udp_socket(kor::bench::ipv4_of(address, 0))) {
        kor::bench::set_receive_buffer(fd_.get(), 32 << 20);
        // A read that gives up now and then, so that the thread sees the stop.
        const timeval wake{0, 20000};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wake, sizeof(wake));
        port_ = kor::bench::local_port(fd_.get());
        thread_ = std::thread([this] { run(); });
    }
    ~receiver() {
        stop_.store(true, std::memory_order_relaxed);
        thread_.join();
    }
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;

    uint16_t port() const { return port_; }
    // Datagrams received so far.
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    void run() {
        kor::bench::datagram_batch batch(64, 2048);
        uint64_t bytes = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            count_.fetch_add(batch.receive(fd_.get(), MSG_WAITFORONE, bytes),
                             std::memory_order_relaxed);
        }
    }

    kor::unique_fd fd_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
    std::thread thread_;
};

// MESSAGES destinations out of `destinations` (address and port, host order), in an irregular
// order, so that neighbours seldom share one.
std::vector<sockaddr_in> interleaved(
    const std::vector<std::pair<uint32_t, uint16_t>>& destinations) {
    std::vector<sockaddr_in> out(MESSAGES);
    uint32_t x = 12345;
    for (sockaddr_in& a : out) {
        x = x * 1103515245U + 12345U;
        const auto& [address, port] = destinations[(x >> 16) % destinations.size()];
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        a.sin_port = htons(port);
    }
    return out;
}

// A capture of one 200-byte payload to each destination of `order`, in order.
void write_capture(const std::string& path, const std::vector<sockaddr_in>& order) {
    kor::test::capture_writer writer(path);
    for (size_t m = 0; m < order.size(); ++m) {
        kor::test::frame_options o;
        o.dst_ip = ntohl(order[m].sin_addr.s_addr);
        o.dst_port = ntohs(order[m].sin_port);
        writer.add(kor::test::udp_frame(
            kor::test::pattern_payload(PAYLOAD_SIZE, static_cast<uint8_t>(m)), o));
    }
}

// Datagrams sent by `device` of namespace `ns` so far (its transmit count in /proc/net/dev,
// read by a thread in that namespace); 0 when it cannot be read.
uint64_t transmitted(const std::string& ns, const std::string& device) {
    uint64_t packets = 0;
    kor::test::netns_pair::run_in(ns, [&] {
        std::ifstream in("/proc/thread-self/net/dev");
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos ||
                line.substr(0, colon).find(device) == std::string::npos) {
                continue;
            }
            std::istringstream fields(line.substr(colon + 1));
            uint64_t value = 0;
            // Received: bytes, packets, errs, drop, fifo, frame, compressed, multicast;
            // then transmitted: bytes, packets.
            for (int i = 0; i < 10 && fields >> value; ++i) {
                packets = value;
            }
        }
    });
    return packets;
}

// The receivers and captures, made once per process. Three layouts of the 8 destinations:
// - sockets: 127.0.0.1 with 8 ports, a receiving socket (and thread) each;
// - shared: 127.0.0.1 to 127.0.0.8 with one port, all received by one socket bound to the
//   port on every address;
// - groups: 8 multicast groups sent through one end of a veth pair into a namespace where
//   nobody has joined them (the sender in a namespace of its own; needs root).
// On loopback the sender's own system calls deliver each datagram to its receiving socket and
// wake its reader, so 8 sockets cost the sender more than one whatever it does itself; the
// shared layout gives both modes the same receiving side and leaves the difference to the
// sender, and the groups layout is what a feed to a lab's groups does, each datagram put on
// a link.
class setup {
public:
    static setup& get() {
        static setup instance;
        return instance;
    }
    struct layout {
        std::string capture;
        std::vector<sockaddr_in> order;        // the capture's destinations, message by message
        std::vector<receiver*> receivers;      // the first one takes --destination fixed
        kor::test::netns_pair* net = nullptr;  // groups: the sender runs in net->ns_a()
        // What has arrived so far: at the receivers, or put on the link by the device.
        uint64_t received() const {
            if (net != nullptr) {
                return transmitted(net->ns_a(), net->dev_a());
            }
            uint64_t n = 0;
            for (const receiver* r : receivers) {
                n += r->count();
            }
            return n;
        }
    };
    layout sockets;
    layout shared;
    layout groups;  // no capture when the namespaces cannot be made
    const std::string& dir() const { return dir_.path(); }

private:
    setup() {
        std::vector<std::pair<uint32_t, uint16_t>> destinations;
        for (size_t i = 0; i < DESTINATIONS; ++i) {
            owned_.push_back(std::make_unique<receiver>(INADDR_LOOPBACK));
            sockets.receivers.push_back(owned_.back().get());
            destinations.emplace_back(INADDR_LOOPBACK, owned_.back()->port());
        }
        sockets.capture = dir_.file("sockets.pcap");
        sockets.order = interleaved(destinations);
        write_capture(sockets.capture, sockets.order);

        owned_.push_back(std::make_unique<receiver>(INADDR_ANY));
        shared.receivers.push_back(owned_.back().get());
        destinations.clear();
        for (uint32_t i = 0; i < DESTINATIONS; ++i) {
            destinations.emplace_back(INADDR_LOOPBACK + i, owned_.back()->port());
        }
        shared.capture = dir_.file("shared.pcap");
        shared.order = interleaved(destinations);
        write_capture(shared.capture, shared.order);

        net_ = std::make_unique<kor::test::netns_pair>();
        if (net_->ok()) {
            destinations.clear();
            for (uint32_t i = 0; i < DESTINATIONS; ++i) {
                destinations.emplace_back(0xEFFF0001U + i, 30001);  // 239.255.0.1 on
            }
            groups.net = net_.get();
            groups.capture = dir_.file("groups.pcap");
            groups.order = interleaved(destinations);
            write_capture(groups.capture, groups.order);
        }
    }
    kor::test::temp_dir dir_;
    std::vector<std::unique_ptr<receiver>> owned_;
    std::unique_ptr<kor::test::netns_pair> net_;
};

struct run_figures {
    double msgs_per_s = 0;   // the summary's
    double send_errors = 0;  // the summary's
    double lost_pct = 0;     // sent by the binary and never received
};

// Runs the binary over the layout's capture to its end (--exit-when-done 1) and reads its
// summary.
run_figures replay(const setup::layout& l, bool capture_mode, bool preload) {
    const uint64_t received_before = l.received();
    // Fixed: to the first destination of the layout.
    char first[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &l.order[0].sin_addr, first, sizeof(first));
    const uint16_t first_port =
        l.net != nullptr ? ntohs(l.order[0].sin_port) : l.receivers[0]->port();
    std::vector<std::string> args = {"--filetype",
                                     "1",
                                     "--filter",
                                     "udp",
                                     "--filepath",
                                     l.capture,
                                     "--protocol",
                                     "udp",
                                     "--ip",
                                     l.net != nullptr ? std::string(first) : "127.0.0.1",
                                     "--port",
                                     std::to_string(first_port),
                                     "--preload",
                                     preload ? "1" : "0",
                                     "--exit-when-done",
                                     "1",
                                     "--destination",
                                     capture_mode ? "capture" : "fixed"};
    if (l.net != nullptr) {
        args.insert(args.end(), {"--device", l.net->dev_a()});
    }
    const std::string err_path = setup::get().dir() + "/stderr";
    // Started from a thread in the sending namespace, the child stays there.
    kor::bench::child_process sender(REPLAY_SENDER_BINARY, args, {.err_path = err_path},
                                     l.net != nullptr ? l.net->ns_a() : std::string());
    const std::optional<int> status = sender.reap_within(PROCESS_LIMIT, 5ms);
    if (!status) {
        sender.kill_and_reap();
        throw std::runtime_error("replay_sender did not end in time");
    }
    const std::string err = kor::bench::read_text(err_path);
    if (kor::bench::exit_code(*status) != 0) {
        throw std::runtime_error("replay_sender failed: " + err);
    }
    const std::map<std::string, double> summary = kor::bench::summary_figures(err);
    run_figures f;
    f.msgs_per_s = kor::bench::figure_of(summary, "msgs_per_s", -1);
    f.send_errors = kor::bench::figure_of(summary, "send_errors", -1);
    const double sent = kor::bench::figure_of(summary, "messages", -1);
    if (f.msgs_per_s < 0 || sent != static_cast<double>(MESSAGES)) {
        throw std::runtime_error("no complete summary: " + err);
    }
    // What is still on its way has arrived once the counts stand still for a moment.
    uint64_t got = l.received() - received_before;
    for (auto settle = clock_type::now() + 2s; got < MESSAGES && clock_type::now() < settle;) {
        std::this_thread::sleep_for(20ms);
        const uint64_t now = l.received() - received_before;
        if (now == got) {
            break;
        }
        got = now;
    }
    f.lost_pct = 100.0 * (sent - static_cast<double>(got)) / sent;
    return f;
}

// Both modes over the same capture in turn, which one first alternating between iterations,
// so that a slower stretch of a shared machine falls on both.
void BM_CaptureOverFixed(benchmark::State& state) {
    const bool preload = state.range(0) != 0;
    const setup::layout& l = state.range(1) == 0   ? setup::get().groups
                             : state.range(1) == 1 ? setup::get().shared
                                                   : setup::get().sockets;
    if (l.capture.empty()) {
        state.SkipWithError("cannot create network namespaces here");
        return;
    }
    bool capture_first = false;
    each_iteration(state, [&] {
        run_figures fixed;
        run_figures captured;
        in_turn(
            capture_first, [&] { captured = replay(l, true, preload); },
            [&] { fixed = replay(l, false, preload); });
        capture_first = !capture_first;
        state.SetIterationTime(static_cast<double>(MESSAGES) / captured.msgs_per_s);
        state.counters["fixed_msgs_per_s"] = fixed.msgs_per_s;
        state.counters["capture_msgs_per_s"] = captured.msgs_per_s;
        state.counters["ratio"] = captured.msgs_per_s / fixed.msgs_per_s;
        // Groups: sent by the binary and not put on the link.
        state.counters["fixed_lost_pct"] = fixed.lost_pct;
        state.counters["capture_lost_pct"] = captured.lost_pct;
        state.counters["send_errors"] = fixed.send_errors + captured.send_errors;
    });
}
// receivers: 0 the groups layout, 1 the shared one, 8 the sockets one.
BENCHMARK(BM_CaptureOverFixed)
    ->ArgNames({"preload", "receivers"})
    ->ArgsProduct({{0, 1}, {0, 1, 8}})
    ->Apply(kor::bench::one_timed_run);

// What the same datagrams cost without replay_sender: a plain loop of blocking sendmmsg calls
// of 64 datagrams from one unconnected socket, to the capture's destinations in its order or
// all to the first receiver, in turn. It shows what the receiving side on loopback charges
// the sender for 8 sockets instead of one.
double bare_loop(const setup::layout& l, bool spread) {
    const uint64_t received_before = l.received();
    kor::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw std::runtime_error(kor::bench::system_error("socket"));
    }
    const std::string payload = kor::test::pattern_payload(PAYLOAD_SIZE);
    constexpr size_t BATCH = 64;
    std::array<iovec, BATCH> iov{};
    std::array<mmsghdr, BATCH> headers{};
    const auto started = clock_type::now();
    for (size_t at = 0; at < l.order.size(); at += BATCH) {
        const size_t n = std::min(BATCH, l.order.size() - at);
        for (size_t i = 0; i < n; ++i) {
            iov[i] = {const_cast<char*>(payload.data()), payload.size()};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_name =
                const_cast<sockaddr_in*>(spread ? &l.order[at + i] : &l.order[0]);
            headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        for (size_t done = 0; done < n;) {
            const int sent =
                sendmmsg(fd.get(), headers.data() + done, static_cast<unsigned>(n - done), 0);
            if (sent < 0 && errno != EINTR) {
                throw std::runtime_error(kor::bench::system_error("sendmmsg"));
            }
            done += sent > 0 ? static_cast<size_t>(sent) : 0;
        }
    }
    const double seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    for (auto settle = clock_type::now() + 2s;
         l.received() - received_before < l.order.size() && clock_type::now() < settle;) {
        std::this_thread::sleep_for(5ms);
    }
    return static_cast<double>(l.order.size()) / seconds;
}

void BM_BareSendmmsg(benchmark::State& state) {
    const setup::layout& l = state.range(0) == 1 ? setup::get().shared : setup::get().sockets;
    bool spread_first = false;
    each_iteration(state, [&] {
        double one = 0;
        double spread = 0;
        in_turn(
            spread_first, [&] { spread = bare_loop(l, true); }, [&] { one = bare_loop(l, false); });
        spread_first = !spread_first;
        state.SetIterationTime(static_cast<double>(MESSAGES) / spread);
        state.counters["one_msgs_per_s"] = one;
        state.counters["spread_msgs_per_s"] = spread;
        state.counters["ratio"] = spread / one;
    });
}
BENCHMARK(BM_BareSendmmsg)->ArgName("receivers")->Arg(1)->Arg(8)->Apply(kor::bench::one_timed_run);

}  // namespace

BENCHMARK_MAIN();
