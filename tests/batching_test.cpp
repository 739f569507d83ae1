// Batched output on real sockets: a running poller, a real tcp_engine or udp_engine fed
// through offer() from the test thread, and a loopback receiver. Every byte and datagram
// arrives once and in order whatever the mix of sizes, a slow reader cuts the vectored writes
// at many offsets without a byte going astray, and paced runs keep their due times.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "net/engine_base.h"
#include "net/tcp_engine.h"
#include "net/udp_engine.h"
#include "pace/bit_rate_pacer.h"
#include "poll/epoll.h"
#include "queue/data_buffer.h"
#include "stats/run_counters.h"
#include "support/loopback_peer.h"
#include "support/stdout_capture.h"
#include "support/test_diagnostics.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t MAX_DATAGRAM = 65507;

// Sizes from 1 to the largest UDP payload: the extremes and the sizes around a full chunk
// first, then about half small messages, a third up to a chunk and the rest above it.
std::vector<size_t> mixed_sizes(size_t n, uint32_t seed) {
    std::vector<size_t> sizes = {1, MAX_DATAGRAM, 2, 10240, 10241, 1400, MAX_DATAGRAM - 1, 3};
    std::mt19937 gen(seed);  // 32-bit results
    while (sizes.size() < n) {
        const auto kind = static_cast<uint32_t>(gen() % 10);
        if (kind < 5) {
            sizes.push_back(1 + gen() % 300);
        } else if (kind < 8) {
            sizes.push_back(301 + gen() % (10240 - 300));
        } else {
            sizes.push_back(10241 + gen() % (MAX_DATAGRAM - 10240));
        }
    }
    sizes.resize(n);
    return sizes;
}

// Message `seq` of `size` bytes: the sequence number in its first bytes (as far as they go)
// and a pattern that differs between neighbouring messages and positions, so a byte that is
// lost, doubled or moved shows.
kor::data_t message(uint64_t seq, size_t size) {
    kor::data_t b = kor::make_buffer(size);
    for (size_t i = 0; i < size; ++i) {
        b->buf[i] = static_cast<char>((seq * 131 + i * 7 + (i >> 8)) & 0xff);
    }
    memcpy(b->buf, &seq, std::min(size, sizeof(seq)));
    b->length = size;
    return b;
}

std::vector<kor::data_t> messages_of(const std::vector<size_t>& sizes) {
    std::vector<kor::data_t> out;
    out.reserve(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        out.push_back(message(i, sizes[i]));
    }
    return out;
}

std::string stream_of(const std::vector<kor::data_t>& msgs) {
    std::string s;
    for (const auto& m : msgs) {
        s.append(m->buf, m->length);
    }
    return s;
}

uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The first position where two byte strings differ, for a readable failure.
size_t first_difference(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return i;
        }
    }
    return n;
}

// A TCP client with a small receive buffer that reads in small steps of changing size, so the
// sender's socket is full most of the time and every writable event takes a different amount.
class stepping_reader {
public:
    explicit stepping_reader(uint16_t port) {
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int rcvbuf = 4096;
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (connected_) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~stepping_reader() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    stepping_reader(const stepping_reader&) = delete;
    stepping_reader& operator=(const stepping_reader&) = delete;

    bool connected() const { return connected_; }
    size_t size() const { return size_.load(); }
    bool eof() const { return eof_.load(); }
    // Only once eof() or after the sender stopped: the thread no longer writes it then.
    const std::string& bytes() const { return data_; }

private:
    void run() {
        static constexpr size_t STEPS[] = {1, 3, 17, 190, 511, 1024, 2999, 7, 4096, 64};
        char buffer[4096];
        for (size_t round = 0; !stop_.load(); ++round) {
            pollfd pfd{fd_.get(), POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            const size_t step = STEPS[round % std::size(STEPS)];
            const ssize_t n = recv(fd_.get(), buffer, step, 0);
            if (n == 0) {
                eof_.store(true);
                return;
            }
            if (n > 0) {
                data_.append(buffer, static_cast<size_t>(n));
                size_.store(data_.size());
            }
        }
    }

    kor::unique_fd fd_;
    bool connected_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> eof_{false};
    std::atomic<size_t> size_{0};
    std::string data_;
    std::thread thread_;
};

// A UDP receiver that notes when each datagram arrived, by the sequence number in its first
// bytes: monotonic time right after the receive call that got it (so never before it really
// arrived), and the kernel's receive timestamp (CLOCK_REALTIME), which on loopback is taken
// in the sender's own system call and so does not wait for this thread to be scheduled.
class stamping_receiver {
public:
    struct arrival {
        uint64_t seq;
        int64_t at_ns;
        int64_t kernel_real_ns;
    };

    explicit stamping_receiver(size_t expected) {
        arrivals_.reserve(expected);
        fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int rcvbuf = 32 << 20;
        if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0) {
            setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int on = 1;
        ok_ = setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) == 0 &&
              bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        port_ = bound_port(fd_.get());
        if (ok_) {
            thread_ = std::thread([this] { run(); });
        }
    }
    ~stamping_receiver() { stop(); }
    stamping_receiver(const stamping_receiver&) = delete;
    stamping_receiver& operator=(const stamping_receiver&) = delete;

    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    size_t count() const { return count_.load(); }
    // Joins the reader; arrivals() is stable afterwards.
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    const std::vector<arrival>& arrivals() const { return arrivals_; }

private:
    void run() {
        constexpr unsigned BATCH = 64;
        std::vector<char> storage(BATCH * 2048);
        mmsghdr headers[BATCH];
        iovec iov[BATCH];
        alignas(cmsghdr) char control[BATCH][CMSG_SPACE(sizeof(timespec))];
        while (!stop_.load()) {
            pollfd pfd{fd_.get(), POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            for (unsigned i = 0; i < BATCH; ++i) {
                iov[i] = iovec{storage.data() + i * 2048, 2048};
                headers[i] = mmsghdr{};
                headers[i].msg_hdr.msg_iov = &iov[i];
                headers[i].msg_hdr.msg_iovlen = 1;
                headers[i].msg_hdr.msg_control = control[i];
                headers[i].msg_hdr.msg_controllen = sizeof(control[i]);
            }
            const int n = recvmmsg(fd_.get(), headers, BATCH, MSG_DONTWAIT, nullptr);
            const int64_t now = kor::mono_ns();
            for (int i = 0; i < n; ++i) {
                uint64_t seq = 0;
                memcpy(&seq, iov[i].iov_base, std::min<size_t>(headers[i].msg_len, sizeof(seq)));
                int64_t kernel_ns = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&headers[i].msg_hdr); c != nullptr;
                     c = CMSG_NXTHDR(&headers[i].msg_hdr, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec t{};
                        memcpy(&t, CMSG_DATA(c), sizeof(t));
                        kernel_ns = static_cast<int64_t>(t.tv_sec) * kor::NS_PER_S + t.tv_nsec;
                    }
                }
                arrivals_.push_back({seq, now, kernel_ns});
            }
            if (n > 0) {
                count_.store(arrivals_.size());
            }
        }
    }

    kor::unique_fd fd_;
    bool ok_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> count_{0};
    std::vector<arrival> arrivals_;
    std::thread thread_;
};

// The bit-rate policy, with every due time it gave and every send time it was told, in
// order. Poller thread only while the run goes; read once the poller thread is joined.
class recording_pacer final : public kor::pacer {
public:
    recording_pacer(uint64_t bps, size_t expected) : inner_(bps) {
        due_.reserve(expected);
        sent_.reserve(expected);
    }
    int64_t due_ns(const kor::pace_input& msg, int64_t now_ns) override {
        const int64_t due = inner_.due_ns(msg, now_ns);
        due_.push_back(due);
        return due;
    }
    void sent(const kor::pace_input& msg, int64_t sent_ns) override {
        sent_.push_back(sent_ns);
        inner_.sent(msg, sent_ns);
    }
    bool paced() const override { return true; }

    const std::vector<int64_t>& dues() const { return due_; }
    const std::vector<int64_t>& sends() const { return sent_; }

private:
    kor::bit_rate_pacer inner_;
    std::vector<int64_t> due_;
    std::vector<int64_t> sent_;
};

class Batching : public ::testing::Test {
protected:
    void SetUp() override {
        poller_ = std::make_shared<kor::epoll_t>();
        ASSERT_EQ(poller_->start_poller("poller_thread"), 0);
    }

    void TearDown() override {
        stop_poller();
        tcp_.reset();
        udp_.reset();
        poller_.reset();
    }

    // Joins the poller thread: no callback runs afterwards, and everything it wrote is seen.
    void stop_poller() {
        if (poller_) {
            poller_->stop_poller();
        }
    }

    void start_tcp(kor::pacer& pace, int sndbuf = 0) {
        tcp_ = std::make_shared<kor::tcp_engine>(std::weak_ptr<kor::epoll_t>(poller_));
        tcp_->attach_run(counters_, pace, false);
        tcp_->attach_diagnostics(kor::test::stdio_diagnostics());
        std::string addr = "127.0.0.1:0";
        ASSERT_EQ(tcp_->set_local_address(addr), 0) << strerror(errno);
        if (sndbuf > 0) {
            // Accepted connections inherit it: a small send buffer fills after a few writes.
            setsockopt(tcp_->listen_fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        }
        tcp_port_ = bound_port(tcp_->listen_fd());
    }

    void start_udp(kor::pacer& pace, uint16_t port) {
        udp_ = std::make_shared<kor::udp_engine>(std::weak_ptr<kor::epoll_t>(poller_), "");
        udp_->attach_run(counters_, pace, false);
        udp_->attach_diagnostics(kor::test::stdio_diagnostics());
        std::string addr = "127.0.0.1:" + std::to_string(port);
        ASSERT_EQ(udp_->set_local_address(addr), 0) << strerror(errno);
    }

    // Offers every message, sleeping while the queue is full, as the replay does.
    static void offer_all(kor::engine_base& engine, const std::vector<kor::data_t>& msgs,
                          size_t from = 0, size_t to = SIZE_MAX) {
        to = std::min(to, msgs.size());
        for (size_t i = from; i < to; ++i) {
            ASSERT_TRUE(engine.offer(msgs[i])) << "offer " << i;
        }
    }

    std::shared_ptr<kor::epoll_t> poller_;
    kor::run_counters counters_;
    kor::top_speed_pacer top_speed_;
    std::shared_ptr<kor::tcp_engine> tcp_;
    std::shared_ptr<kor::udp_engine> udp_;
    uint16_t tcp_port_ = 0;
};

TEST_F(Batching, TcpStreamCarriesMixedSizesOnceAndInOrderAtTopSpeed) {
    const std::vector<kor::data_t> msgs = messages_of(mixed_sizes(3000, 14));
    const std::string expected = stream_of(msgs);
    kor::test::stdout_capture out;  // the partial-send lines
    start_tcp(top_speed_);
    kor::test::tcp_peer client(tcp_port_, kor::test::read_mode::everything);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(tcp_->wait_ready());

    offer_all(*tcp_, msgs);
    ASSERT_TRUE(tcp_->drain_and_finish());
    // The end of the stream follows the last byte: nothing after it, nothing missing.
    ASSERT_TRUE(client.wait_for_eof(30s)) << "got " << client.size() << " of " << expected.size();
    const std::string got = client.bytes();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at byte " << first_difference(got, expected);
    EXPECT_EQ(counters_.messages.get(), msgs.size());
    EXPECT_EQ(counters_.bytes.get(), expected.size());
    EXPECT_EQ(counters_.send_errors.get(), 0U);
}

TEST_F(Batching, SlowTcpReaderCutsTheWritesAtManyOffsetsAndGetsExactBytes) {
    const std::vector<kor::data_t> msgs = messages_of(mixed_sizes(800, 9));
    const std::string expected = stream_of(msgs);
    kor::test::stdout_capture out;
    start_tcp(top_speed_, 8192);
    stepping_reader client(tcp_port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(tcp_->wait_ready());

    offer_all(*tcp_, msgs);
    ASSERT_TRUE(tcp_->drain_and_finish());
    ASSERT_TRUE(kor::test::wait_until([&] { return client.eof(); }, 60s))
        << "got " << client.size() << " of " << expected.size();
    stop_poller();
    const std::string text = out.stop();

    const std::string& got = client.bytes();
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at byte " << first_difference(got, expected);

    // Each cut buffer is reported once, with how much of it had gone; the offsets must be many
    // and varied, or the test did not exercise what it is for.
    const std::string prefix = "Warning: unable to send all data, already send len: ";
    std::set<uint64_t> offsets;
    size_t reports = 0;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        offsets.insert(std::stoull(text.substr(at + prefix.size())));
        ++reports;
    }
    EXPECT_EQ(reports, counters_.partial_sends.get());
    EXPECT_GE(reports, 100U);
    EXPECT_GE(offsets.size(), 50U) << reports << " partial sends";
}

TEST_F(Batching, UdpDatagramsOfMixedSizesArriveOnceAndInOrderAtTopSpeed) {
    const std::vector<kor::data_t> msgs = messages_of(mixed_sizes(1500, 5));
    kor::test::udp_peer_options options;
    options.rcvbuf = 32 << 20;
    kor::test::udp_peer receiver(options);
    ASSERT_TRUE(receiver.ok());
    start_udp(top_speed_, receiver.port());
    ASSERT_TRUE(udp_->wait_ready());

    // Datagrams have no flow control: the engine gets them in rounds that fit the receive
    // buffer the system may have granted (each round at top speed, in batches), so a
    // receiver thread that is held up for a moment does not lose any.
    constexpr size_t ROUND_BYTES = 2 << 20;
    for (size_t from = 0; from < msgs.size();) {
        size_t to = from;
        for (size_t bytes = 0; to < msgs.size() && bytes < ROUND_BYTES; ++to) {
            bytes += msgs[to]->length;
        }
        offer_all(*udp_, msgs, from, to);
        ASSERT_TRUE(receiver.wait_for_count(to, 30s))
            << "got " << receiver.count() << " of " << to << " (send errors "
            << counters_.send_errors.get() << ")";
        from = to;
    }
    ASSERT_TRUE(udp_->drain_and_finish());

    const std::vector<std::string> got = receiver.datagrams();
    ASSERT_EQ(got.size(), msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
        ASSERT_EQ(got[i].size(), msgs[i]->length) << "datagram " << i;
        ASSERT_TRUE(got[i] == std::string(msgs[i]->buf, msgs[i]->length)) << "datagram " << i;
    }
    EXPECT_EQ(counters_.messages.get(), msgs.size());
    EXPECT_EQ(counters_.send_errors.get(), 0U);
}

// Runs of one length go out as segmentation-offload sends; the receiver must still see each
// message as its own datagram, whatever the runs' lengths and where they end.
TEST_F(Batching, UdpRunsOfEqualDatagramsStayOneDatagramEach) {
    std::vector<size_t> sizes;
    const std::pair<size_t, size_t> runs[] = {
        {150, 200},
        {1, 57},
        {70, 1472},
        {3, 1473},
        {100, 1},
        {65, 300},
        {1, 299},
        {129, 64},
        // Above one Ethernet payload: offloaded too where the route carries it (loopback).
        {23, 10240},
        {1, 10239},
        {4, 30000},
        {2, MAX_DATAGRAM},
        {9, 8972},
    };
    for (const auto& [count, size] : runs) {
        sizes.insert(sizes.end(), count, size);
    }
    const std::vector<kor::data_t> msgs = messages_of(sizes);
    kor::test::udp_peer_options options;
    options.rcvbuf = 32 << 20;
    kor::test::udp_peer receiver(options);
    ASSERT_TRUE(receiver.ok());
    start_udp(top_speed_, receiver.port());
    ASSERT_TRUE(udp_->wait_ready());
    offer_all(*udp_, msgs);
    ASSERT_TRUE(udp_->drain_and_finish());
    ASSERT_TRUE(receiver.wait_for_count(msgs.size(), 30s)) << "got " << receiver.count();

    const std::vector<std::string> got = receiver.datagrams();
    ASSERT_EQ(got.size(), msgs.size());
    for (size_t i = 0; i < msgs.size(); ++i) {
        ASSERT_TRUE(got[i] == std::string(msgs[i]->buf, msgs[i]->length)) << "datagram " << i;
    }
    EXPECT_EQ(counters_.messages.get(), msgs.size());
    EXPECT_EQ(counters_.send_errors.get(), 0U);
}

struct pace_case {
    const char* name;
    uint64_t bps;
    size_t messages;
};

class PacedBatching : public Batching, public ::testing::WithParamInterface<pace_case> {};

// At a bit rate, no message leaves before its due time, and batching holds none back: the
// time from the pacer's send decision to the datagram's arrival stays that of one send, also
// when the messages are due closer together than the pacing wait spins.
TEST_P(PacedBatching, UdpKeepsEveryDueTimeAndTheRate) {
    const pace_case& c = GetParam();
    constexpr size_t SIZE = 200;
    std::vector<kor::data_t> msgs;
    msgs.reserve(c.messages);
    for (size_t i = 0; i < c.messages; ++i) {
        msgs.push_back(message(i, SIZE));
    }
    recording_pacer pace(c.bps, c.messages);
    stamping_receiver receiver(c.messages);
    ASSERT_TRUE(receiver.ok());
    start_udp(pace, receiver.port());
    ASSERT_TRUE(udp_->wait_ready());
    offer_all(*udp_, msgs);
    ASSERT_TRUE(udp_->drain_and_finish());
    ASSERT_TRUE(kor::test::wait_until([&] { return receiver.count() >= c.messages; }, 10s))
        << "got " << receiver.count();
    receiver.stop();
    stop_poller();
    const int64_t real_minus_mono = kor::real_ns() - kor::mono_ns();

    const auto& arrivals = receiver.arrivals();
    const auto& dues = pace.dues();
    const auto& sends = pace.sends();
    ASSERT_EQ(arrivals.size(), c.messages);
    ASSERT_EQ(dues.size(), c.messages);
    ASSERT_EQ(sends.size(), c.messages);

    std::vector<int64_t> held;  // from the send decision to the kernel's receive stamp
    held.reserve(c.messages);
    size_t early = 0;
    size_t early_decisions = 0;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        ASSERT_EQ(arrivals[i].seq, i) << "arrival " << i;
        ASSERT_NE(arrivals[i].kernel_real_ns, 0) << "arrival " << i << " has no kernel stamp";
        early += arrivals[i].at_ns < dues[i] ? 1 : 0;
        early_decisions += sends[i] < dues[i] ? 1 : 0;
        held.push_back(arrivals[i].kernel_real_ns - real_minus_mono - sends[i]);
    }
    EXPECT_EQ(early, 0U) << "messages that arrived before their due time";
    EXPECT_EQ(early_decisions, 0U) << "messages sent before their due time";
    std::sort(held.begin(), held.end());
    // Stamped after the decision, but for the few microseconds the two clocks are read apart.
    EXPECT_GT(held.front(), -100 * kor::NS_PER_US) << "earliest time from decision to arrival";
    // Loose: one send takes microseconds to tens of them; a batch held back until 64 messages
    // were due would hold the median message for over a millisecond at 36 Mbit/s. Measured
    // at the kernel's stamp, so a receiver thread held up on a loaded machine does not count.
    EXPECT_LT(held[held.size() / 2], 700 * kor::NS_PER_US)
        << "median time from the send decision to the arrival";

    // The counts per interval follow the rate (loose: a loaded machine stalls the sender now
    // and then, and the pacing makes the time good afterwards).
    const double per_ns = static_cast<double>(c.bps) / 8.0 / SIZE / 1e9;
    const int64_t first = arrivals.front().at_ns;
    const int64_t span = arrivals.back().at_ns - first;
    ASSERT_GT(span, 0);
    const double overall = static_cast<double>(c.messages - 1) / static_cast<double>(span);
    EXPECT_NEAR(overall / per_ns, 1.0, 0.1) << "messages over " << span / 1000 << " us";
    constexpr int64_t WINDOW = 200 * kor::NS_PER_MS;
    std::vector<size_t> windows(static_cast<size_t>(span / WINDOW) + 1);
    for (const auto& a : arrivals) {
        ++windows[static_cast<size_t>((a.at_ns - first) / WINDOW)];
    }
    const double expected = per_ns * static_cast<double>(WINDOW);
    for (size_t w = 0; w + 1 < windows.size(); ++w) {  // the last window is partial
        EXPECT_GT(static_cast<double>(windows[w]), 0.5 * expected) << "window " << w;
        EXPECT_LT(static_cast<double>(windows[w]), 1.5 * expected) << "window " << w;
    }
}

// 200-byte messages 160 us apart (the poller sleeps on its timer between them) and 44 us
// apart (below the spin margin: the poller spins from one to the next); about a second each.
INSTANTIATE_TEST_SUITE_P(BitRate, PacedBatching,
                         ::testing::Values(pace_case{"Mbps10", 10000000, 6250},
                                           pace_case{"Mbps36", 36000000, 22500}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
