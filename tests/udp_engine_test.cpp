// The UDP engine on real sockets and a real poller: datagrams to a loopback receiver,
// devices, datagrams the system refuses (counted, reported at most once a second, and the
// output goes on), stopping at a low rate, multicast between two network namespaces joined
// by a veth pair, and its callbacks on the poller thread only.
#include "net/udp_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_dump.h"
#include "base/stop_token.h"
#include "base/thread_affinity.h"
#include "pace/bit_rate_pacer.h"
#include "poll/epoll.h"
#include "stats/run_counters.h"
#include "support/cpu_use.h"
#include "support/engine_feed.h"
#include "support/loopback_peer.h"
#include "support/netns_pair.h"
#include "support/process_runner.h"
#include "support/stdout_capture.h"
#include "support/test_diagnostics.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using kor::test::netns_pair;
using kor::test::udp_peer;
using kor::test::udp_peer_options;

kor::data_t datagram(uint64_t seq, size_t size) {
    kor::data_t b = kor::make_buffer();
    for (size_t i = 0; i < size; ++i) {
        b->buf[i] = static_cast<char>((seq * 131 + i * 7) & 0xff);
    }
    b->length = size;
    return b;
}

std::string bytes_of(const kor::data_t& b) { return std::string(b->buf, b->length); }

int int_option(int fd, int level, int name) {
    int value = -1;
    socklen_t len = sizeof(value);
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

std::string bound_device(int fd) {
    char name[IFNAMSIZ + 1] = {};
    socklen_t len = IFNAMSIZ;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len) != 0) {
        return "?";
    }
    return std::string(name, strnlen(name, len));
}

sockaddr_in local_address(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return addr;
}

class UdpEngine : public ::testing::Test {
protected:
    void SetUp() override {
        poller_ = std::make_shared<kor::epoll_t>();
        ASSERT_EQ(poller_->start_poller("poller_thread"), 0);
    }

    void TearDown() override {
        stop_.request_stop();  // a producer a failed test left waiting comes back
        producer_.reset();
        poller_->stop_poller();  // no callback may run while the engines go
        engine_.reset();
        poller_.reset();
    }

    // A sender to the receiver on 127.0.0.1.
    void send_to(const udp_peer& receiver) {
        engine_ = make_sender();
        std::string addr = "127.0.0.1:" + std::to_string(receiver.port());
        ASSERT_EQ(engine_->set_local_address(addr), 0);
    }

    std::shared_ptr<kor::udp_engine> make_sender(const std::string& device = "") {
        auto engine =
            std::make_shared<kor::udp_engine>(std::weak_ptr<kor::epoll_t>(poller_), device);
        engine->attach_stop(stop_);
        engine->attach_diagnostics(kor::test::stdio_diagnostics());
        return engine;
    }
    // Offers b on the producer thread until the engine takes it (bounded, unlike
    // engine_base::offer).
    bool offer(const kor::data_t& b, std::chrono::milliseconds timeout = 10s) {
        return kor::test::offer_on(*producer_, *engine_, b, timeout);
    }

    kor::stop_token stop_;

    std::shared_ptr<kor::epoll_t> poller_;
    std::shared_ptr<kor::udp_engine> engine_;
    // Every producer call of the engine comes from this one thread, as from the main thread
    // in a run.
    std::unique_ptr<kor::test::task_thread> producer_ = std::make_unique<kor::test::task_thread>();
};

TEST_F(UdpEngine, SendsOneDatagramPerBufferWithTheExactBytes) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    engine_ = make_sender();
    std::string addr = "127.0.0.1:" + std::to_string(receiver.port());
    ASSERT_EQ(engine_->set_local_address(addr), 0);

    const int fd = engine_->sock_fd();
    ASSERT_NE(fd, kor::retired_fd);
    EXPECT_EQ(local_address(fd).sin_port, 0);  // not bound before the first send
    EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
    EXPECT_EQ(bound_device(fd), "");
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    std::vector<std::string> expected;
    for (uint64_t i = 0; i < 200; ++i) {
        kor::data_t b = datagram(i, 1 + (i * 1231) % kor::MAX_BUFFER_SIZE);
        expected.push_back(bytes_of(b));
        ASSERT_TRUE(offer(b)) << i;
    }
    ASSERT_TRUE(receiver.wait_for_count(expected.size()));
    EXPECT_TRUE(receiver.datagrams() == expected);
}

TEST_F(UdpEngine, IsReadyAsSoonAsSetUpReturns) {
    // A poller that never runs, and none at all: no writability event ever comes.
    auto idle = std::make_shared<kor::epoll_t>();
    for (const bool with_poller : {true, false}) {
        SCOPED_TRACE(with_poller ? "idle poller" : "no poller");
        auto engine = std::make_shared<kor::udp_engine>(
            with_poller ? std::weak_ptr<kor::epoll_t>(idle) : std::weak_ptr<kor::epoll_t>(), "");
        EXPECT_FALSE(engine->is_ready());
        std::string addr = "127.0.0.1:9";
        ASSERT_EQ(engine->set_local_address(addr), 0);
        EXPECT_TRUE(engine->is_ready());
        EXPECT_TRUE(engine->wait_ready());
        EXPECT_TRUE(engine->offer(datagram(1, 10)));
    }
}

TEST_F(UdpEngine, SendsThroughANamedDevice) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    engine_ = make_sender("lo");
    std::string addr = "127.0.0.1:" + std::to_string(receiver.port());
    ASSERT_EQ(engine_->set_local_address(addr), 0);
    EXPECT_EQ(bound_device(engine_->sock_fd()), "lo");
    kor::data_t b = datagram(7, 3000);
    ASSERT_TRUE(offer(b));
    ASSERT_TRUE(receiver.wait_for_count(1));
    EXPECT_TRUE(receiver.datagrams().front() == bytes_of(b));
}

TEST_F(UdpEngine, FailedSetUpLeavesNoSocketAndAMeaningfulErrno) {
    const struct {
        const char* name;
        const char* device;
        const char* text;
        int error;
    } cases[] = {
        {"a device that does not exist", "nosuchdev0", "127.0.0.1:9", ENODEV},
        {"a wildcard port for sending", "", "127.0.0.1:*", EINVAL},
        {"no port", "", "127.0.0.1", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto engine =
            std::make_shared<kor::udp_engine>(std::weak_ptr<kor::epoll_t>(poller_), c.device);
        const int fds_before = kor::test::count_open_fds(getpid());
        std::string text = c.text;
        errno = 0;
        EXPECT_EQ(engine->set_local_address(text), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(engine->sock_fd(), kor::retired_fd);
        EXPECT_FALSE(engine->is_ready());
        EXPECT_EQ(kor::test::count_open_fds(getpid()), fds_before);
    }
}

// Large datagrams go offloaded only as far as the route carries them unfragmented.
TEST_F(UdpEngine, RouteLimitIsTheTargetRoutesMtuLessTheHeaders) {
    kor::ip_addr_t loopback = kor::ip_addr_t::any(AF_INET);
    loopback.set_addr("127.0.0.1");
    loopback.set_port(9);
    // lo's MTU (65536) is above what one datagram can carry.
    EXPECT_EQ(kor::udp_engine::route_payload_limit(loopback, ""), kor::udp_engine::MAX_UDP_PAYLOAD);
    EXPECT_EQ(kor::udp_engine::route_payload_limit(loopback, "no-such-dev0"), 0U);
}

// A datagram the system refuses (here one too long for UDP) is lost, counted and reported;
// the ones after it go out. "socket error" comes at most once a second on standard output,
// with a line on standard error that counts what was lost since the last report.
TEST_F(UdpEngine, ARefusedDatagramIsCountedAndTheOnesAfterItGoOut) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    kor::test::stdout_capture out;
    kor::test::stdout_capture err(STDERR_FILENO);
    send_to(receiver);
    const std::string target = "127.0.0.1:" + std::to_string(receiver.port());
    kor::data_t too_long = kor::make_buffer(70000);
    too_long->length = 70000;
    // Queued together, so they leave in one batch: good, refused, good, good.
    const std::vector<kor::data_t> batch = {datagram(0, 100), too_long, datagram(1, 200),
                                            datagram(2, 300)};
    for (const kor::data_t& b : batch) {
        ASSERT_TRUE(offer(b));
    }
    std::vector<std::string> expected = {bytes_of(batch[0]), bytes_of(batch[2]),
                                         bytes_of(batch[3])};
    ASSERT_TRUE(receiver.wait_for_count(3));
    EXPECT_TRUE(receiver.datagrams() == expected);
    // The capture threads may lag behind what was printed: wait for both lines.
    ASSERT_TRUE(err.wait_for("\n"));
    ASSERT_TRUE(out.wait_for("socket error\n"));
    const std::string first_report =
        "socket error: 1 datagram not sent to " + target + ": Message too long\n";
    EXPECT_EQ(err.text(), first_report);
    EXPECT_EQ(out.text(), "socket error\n");

    // More refusals within the second are counted, not reported; the next report, a second
    // or more after the first, gives their number.
    uint64_t refused = 1;
    uint64_t seq = 3;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.count("socket error\n") < 2) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        ASSERT_TRUE(offer(too_long));
        ++refused;
        const kor::data_t good = datagram(seq++, 50);
        expected.push_back(bytes_of(good));
        ASSERT_TRUE(offer(good));
        ASSERT_TRUE(receiver.wait_for_count(expected.size()));
        out.wait_for("socket error\n", 2, 50ms);
    }
    ASSERT_GE(refused, 2U);
    ASSERT_TRUE(err.wait_for("\n", 2));
    EXPECT_EQ(err.stop(), first_report + "socket error: " + std::to_string(refused - 1) +
                              (refused == 2 ? " datagram" : " datagrams") + " not sent to " +
                              target + ": Message too long\n");
    EXPECT_EQ(out.stop(), "socket error\nsocket error\n");
    EXPECT_TRUE(receiver.datagrams() == expected);
    EXPECT_EQ(engine_->counters().send_errors.get(), refused);
    // Counted once the call that sent it has returned, which may be after its arrival.
    EXPECT_TRUE(kor::test::wait_until([&] {
        return engine_->counters().messages.get() == expected.size();
    })) << engine_->counters().messages.get();
}

// A target the system refuses every datagram to (the broadcast address without
// SO_BROADCAST): the queue keeps moving, so the producer never waits on it, every datagram
// is counted, and the reports stay at one a second.
TEST_F(UdpEngine, ATargetThatRefusesEverythingKeepsTheQueueMoving) {
    kor::test::stdout_capture out;
    kor::test::stdout_capture err(STDERR_FILENO);
    engine_ = make_sender();
    std::string addr = "255.255.255.255:9";
    ASSERT_EQ(engine_->set_local_address(addr), 0);
    const auto began = std::chrono::steady_clock::now();
    const kor::data_t b = datagram(1, 100);
    const uint64_t n = 3 * kor::engine_base::QUEUE_SIZE;
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(offer(b)) << i;
    }
    ASSERT_TRUE(kor::test::wait_until([&] { return engine_->counters().send_errors.get() == n; }));
    const auto lasted = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(engine_->counters().messages.get(), 0U);
    ASSERT_TRUE(out.wait_for("socket error\n"));
    ASSERT_TRUE(err.wait_for("\n"));
    const size_t reports = out.count("socket error\n");
    EXPECT_GE(reports, 1U);
    EXPECT_LE(reports, static_cast<size_t>(lasted / 1s) + 1);
    EXPECT_EQ(err.text().rfind(
                  "socket error: 1 datagram not sent to 255.255.255.255:9: Permission denied\n", 0),
              0U)
        << err.text();
}

TEST_F(UdpEngine, StopsPromptlyAtAVeryLowRate) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    engine_ = make_sender();
    kor::run_counters counters;
    kor::bit_rate_pacer pace(1000);  // 0.001 Mbit/s: the second buffer is due after 160 s
    engine_->attach_run(counters, pace, false);
    std::string addr = "127.0.0.1:" + std::to_string(receiver.port());
    ASSERT_EQ(engine_->set_local_address(addr), 0);
    ASSERT_TRUE(offer(datagram(0, kor::MAX_BUFFER_SIZE)));
    ASSERT_TRUE(receiver.wait_for_count(1));  // the first paced message goes at once
    ASSERT_TRUE(offer(datagram(1, kor::MAX_BUFFER_SIZE)));
    ASSERT_TRUE(offer(datagram(2, kor::MAX_BUFFER_SIZE)));

    stop_.request_stop();
    const auto began = std::chrono::steady_clock::now();
    poller_->stop_poller();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kor::test::scaled(5s));
    EXPECT_EQ(receiver.count(), 1U);
    EXPECT_EQ(pace.bytes_sent(), kor::MAX_BUFFER_SIZE);
    EXPECT_EQ(counters.messages.get(), 1U);
}

// An error the system reports after the send (a port unreachable, on a socket that asked
// for such reports) is taken and named, so the poller sleeps after it instead of waking for
// it without end, and the datagrams after it go out.
TEST_F(UdpEngine, AnErrorReportedAfterTheSendIsTakenAndNamed) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    // A port nobody listens on any more.
    uint16_t closed = 0;
    {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
        closed = ntohs(local_address(s).sin_port);
        close(s);
    }
    engine_ = make_sender();
    std::string addr = "127.0.0.1:" + std::to_string(closed);
    ASSERT_EQ(engine_->set_local_address(addr), 0);
    const int on = 1;
    ASSERT_EQ(setsockopt(engine_->sock_fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);

    kor::test::stdout_capture err(STDERR_FILENO);
    ASSERT_TRUE(offer(datagram(1, 100)));
    ASSERT_TRUE(
        err.wait_for("socket error: the system reported 1 error for datagrams already "
                     "sent: Connection refused\n"))
        << err.text();
    const double busy =
        kor::test::cpu_share([] { return kor::test::thread_cpu_ticks("poller_thread"); }, 500ms);
    EXPECT_LT(busy, 0.5);
    EXPECT_EQ(engine_->counters().messages.get(), 1U);
    EXPECT_EQ(engine_->counters().send_errors.get(), 0U);
}

TEST_F(UdpEngine, DestructionClosesTheSocket) {
    engine_ = make_sender();
    std::string addr = "127.0.0.1:9";
    ASSERT_EQ(engine_->set_local_address(addr), 0);
    poller_->stop_poller();
    const int fds_before = kor::test::count_open_fds(getpid());
    engine_.reset();
    // The socket, the unused warm-up sink, and the send loop's two eventfds and timer.
    EXPECT_EQ(kor::test::count_open_fds(getpid()), fds_before - 5);
}

// Before its first paced message the engine sends a datagram to a socket of its own; the
// receiver gets the messages and nothing else.
TEST_F(UdpEngine, PacedRunWarmsUpOnItsOwnSocketOnly) {
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    engine_ = make_sender();
    kor::run_counters counters;
    kor::bit_rate_pacer pace(1000000000);
    engine_->attach_run(counters, pace, false);
    std::string addr = "127.0.0.1:" + std::to_string(receiver.port());
    ASSERT_EQ(engine_->set_local_address(addr), 0);
    const std::vector<kor::data_t> msgs = {datagram(0, 100), datagram(1, 200), datagram(2, 64)};
    for (const kor::data_t& m : msgs) {
        ASSERT_TRUE(offer(m));
    }
    ASSERT_TRUE(receiver.wait_for_count(msgs.size()));
    EXPECT_TRUE(
        receiver.datagrams() ==
        (std::vector<std::string>{bytes_of(msgs[0]), bytes_of(msgs[1]), bytes_of(msgs[2])}));
    EXPECT_TRUE(kor::test::wait_until([&] { return counters.messages.get() == msgs.size(); }));
    EXPECT_EQ(counters.bytes.get(), 364U);
    EXPECT_EQ(counters.send_errors.get(), 0U);
}

TEST_F(UdpEngine, MulticastGoesOutThroughTheDeviceAndNeverLoopsBack) {
    netns_pair net;
    if (!net.ok()) {
        GTEST_SKIP() << "cannot create network namespaces here";
    }
    const std::string group = "239.1.2.3";
    std::unique_ptr<udp_peer> far;   // in the other namespace, across the veth pair
    std::unique_ptr<udp_peer> near;  // on the sending host itself, same group and port
    ASSERT_TRUE(netns_pair::run_in(net.ns_b(), [&] {
        far = std::make_unique<udp_peer>(udp_peer_options{"0.0.0.0", 0, group, netns_pair::ADDR_B});
    }));
    ASSERT_TRUE(far->ok());
    ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] {
        near = std::make_unique<udp_peer>(
            udp_peer_options{"0.0.0.0", far->port(), group, netns_pair::ADDR_A});
    }));
    ASSERT_TRUE(near->ok());

    // The sending namespace has no route to the group: only the device gets it out. The
    // name is 15 characters and a tail that must be cut off.
    engine_ = make_sender(net.dev_a() + "-not-part-of-it");
    std::string addr = group + ":" + std::to_string(far->port());
    int32_t rc = -1;
    ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] { rc = engine_->set_local_address(addr); }));
    ASSERT_EQ(rc, 0) << strerror(errno);
    const int fd = engine_->sock_fd();
    EXPECT_EQ(bound_device(fd), net.dev_a());
    EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP), 0);
    EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_MULTICAST_TTL), 1);
    in_addr iface{};
    socklen_t len = sizeof(iface);
    ASSERT_EQ(getsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, &len), 0);
    EXPECT_EQ(iface.s_addr, htonl(INADDR_ANY));  // no outgoing interface chosen

    std::vector<std::string> expected;
    for (uint64_t i = 0; i < 50; ++i) {
        kor::data_t b = datagram(i, 1 + (i * 211) % 1400);
        expected.push_back(bytes_of(b));
        ASSERT_TRUE(offer(b));
    }
    ASSERT_TRUE(far->wait_for_count(expected.size()));
    EXPECT_TRUE(far->datagrams() == expected);

    // A sender with loop-back on reaches the near receiver, so it would have seen the
    // engine's datagrams had any come back; the first thing it gets is this one.
    bool sent = false;
    ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] {
        sent = kor::test::send_datagram(group, far->port(), "control", net.dev_a(), 1);
    }));
    ASSERT_TRUE(sent);
    ASSERT_TRUE(near->wait_for_count(1));
    EXPECT_EQ(near->datagrams(), std::vector<std::string>{"control"});

    poller_->stop_poller();
    engine_.reset();  // its socket lives in the namespace about to go
}

std::vector<std::string> payloads(const std::vector<kor::test::received_datagram>& got) {
    std::vector<std::string> out;
    for (const auto& d : got) {
        out.push_back(d.payload);
    }
    return out;
}

// Over IPv6 the send path is the same: every datagram exact and in order (runs of equal ones
// offloaded, larger ones alone), with the hop limit asked for and from the source address and
// port the socket was bound to.
TEST_F(UdpEngine, SendsOverIPv6FromTheSourceWithTheHopLimitAskedFor) {
    if (!kor::test::ipv6_loopback_available()) {
        GTEST_SKIP() << "this host cannot bind ::1 (IPv6 off on loopback)";
    }
    udp_peer receiver(udp_peer_options{"::1", 0, "", ""});
    ASSERT_TRUE(receiver.ok());
    engine_ = make_sender();
    engine_->set_unicast_hops(7);
    kor::ip_addr_t source{};
    ASSERT_TRUE(kor::details::parse_host_port("[::1]:0", source));
    engine_->set_source(source);
    std::string addr = "[::1]:" + std::to_string(receiver.port());
    ASSERT_EQ(engine_->set_local_address(addr), 0) << strerror(errno);
    const int fd = engine_->sock_fd();
    ASSERT_NE(fd, kor::retired_fd);
    EXPECT_EQ(engine_->sock_fd(AF_INET), kor::retired_fd);  // no second family without channels
    EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
    EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS), 7);
    sockaddr_in6 local{};
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    ASSERT_NE(local.sin6_port, 0);  // bound at set-up, before the first datagram
    const std::string from = "[::1]:" + std::to_string(ntohs(local.sin6_port));

    std::vector<std::string> expected;
    for (uint64_t i = 0; i < 300; ++i) {
        // Runs of 40 equal sizes between single large and small ones.
        const size_t size = i % 50 < 40 ? 200 : 1 + (i * 1231) % kor::MAX_BUFFER_SIZE;
        kor::data_t b = datagram(i, size);
        expected.push_back(bytes_of(b));
        ASSERT_TRUE(offer(b)) << i;
    }
    ASSERT_TRUE(receiver.wait_for_count(expected.size()));
    const auto got = receiver.received();
    EXPECT_TRUE(payloads(got) == expected);
    for (const auto& d : got) {
        ASSERT_EQ(d.from, from);
        ASSERT_EQ(d.hop_limit, 7);
    }
}

// IPv6 multicast across a veth pair: through the device (by index and bound to it), with the
// hop limit of --ttl on every datagram, to exactly the receivers joined to the group, and
// looped back to the sending host only when asked.
TEST_F(UdpEngine, IPv6MulticastTakesTheDeviceHopLimitAndLoopSetting) {
    netns_pair net;
    if (!net.ok6()) {
        GTEST_SKIP() << "cannot create network namespaces with IPv6 addresses here";
    }
    const std::string group = "ff05::1:3";
    const std::string other_group = "ff05::1:4";
    for (const bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop on" : "loop off");
        const int hops = loop ? 5 : 3;
        std::unique_ptr<udp_peer> far;    // across the veth pair, joined to the group
        std::unique_ptr<udp_peer> other;  // there too, same port, another group
        std::unique_ptr<udp_peer> near;   // on the sending host, joined to the group
        ASSERT_TRUE(netns_pair::run_in(net.ns_b(), [&] {
            far = std::make_unique<udp_peer>(udp_peer_options{"::", 0, group, net.dev_b()});
            if (far->ok()) {
                other = std::make_unique<udp_peer>(
                    udp_peer_options{"::", far->port(), other_group, net.dev_b()});
            }
        }));
        ASSERT_TRUE(far->ok());
        ASSERT_TRUE(other && other->ok());
        ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] {
            near =
                std::make_unique<udp_peer>(udp_peer_options{"::", far->port(), group, net.dev_a()});
        }));
        ASSERT_TRUE(near->ok());

        engine_ = make_sender(net.dev_a());
        engine_->set_multicast_options(hops, loop);
        std::string addr = "[" + group + "]:" + std::to_string(far->port());
        int32_t rc = -1;
        unsigned index = 0;
        ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] {
            rc = engine_->set_local_address(addr);
            index = if_nametoindex(net.dev_a().c_str());
        }));
        ASSERT_EQ(rc, 0) << strerror(errno);
        const int fd = engine_->sock_fd();
        EXPECT_EQ(bound_device(fd), net.dev_a());
        EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF), static_cast<int>(index));
        EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS), hops);
        EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP), loop ? 1 : 0);

        std::vector<std::string> expected;
        for (uint64_t i = 0; i < 40; ++i) {
            kor::data_t b = datagram(i, i < 20 ? 300 : 1 + (i * 211) % 1400);
            expected.push_back(bytes_of(b));
            ASSERT_TRUE(offer(b));
        }
        ASSERT_TRUE(far->wait_for_count(expected.size()));
        // One datagram more to each group, after the engine's: what came before it is all
        // that came.
        bool sent = false;
        ASSERT_TRUE(netns_pair::run_in(net.ns_a(), [&] {
            sent = kor::test::send_datagram(group, far->port(), "control", net.dev_a(), 1) &&
                   kor::test::send_datagram(other_group, far->port(), "control", net.dev_a(), 1);
        }));
        ASSERT_TRUE(sent);
        ASSERT_TRUE(far->wait_for_count(expected.size() + 1));
        ASSERT_TRUE(other->wait_for_count(1));
        ASSERT_TRUE(near->wait_for_count(loop ? expected.size() + 1 : 1));
        std::vector<std::string> with_control = expected;
        with_control.push_back("control");
        const auto got = far->received();
        EXPECT_TRUE(payloads(got) == with_control);
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(got[i].hop_limit, hops) << i;
            // From the sending side's address on the veth pair.
            ASSERT_EQ(got[i].from.rfind(std::string("[") + netns_pair::ADDR6_A + "]:", 0), 0U)
                << got[i].from;
        }
        EXPECT_EQ(other->count(), 1U);
        EXPECT_TRUE(other->datagrams() == std::vector<std::string>{"control"});
        EXPECT_TRUE(near->datagrams() ==
                    (loop ? with_control : std::vector<std::string>{"control"}));
        if (loop) {
            for (size_t i = 0; i < expected.size(); ++i) {
                ASSERT_EQ(near->received()[i].hop_limit, hops) << i;
            }
        }
        poller_->stop_poller();
        engine_.reset();  // its socket lives in the namespace about to go
        ASSERT_EQ(poller_->start_poller("poller_thread"), 0);
    }
}

// The engine's callbacks belong to the poller thread: once one has run there, a call from
// another thread ends the process where thread checks are compiled in.
TEST_F(UdpEngine, ACallbackOnAnotherThreadIsFatal) {
    if (!kor::thread_affinity::checking) {
        GTEST_SKIP() << "thread checks are not compiled into this build";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    udp_peer receiver;
    ASSERT_TRUE(receiver.ok());
    send_to(receiver);
    ASSERT_TRUE(offer(datagram(1, 100)));
    ASSERT_TRUE(receiver.wait_for_count(1));
    EXPECT_DEATH(engine_->out_event(),
                 "^Assertion failed: .*called on a thread other than the one it belongs to");
}

}  // namespace
