// The TCP engine on real loopback sockets: listening, the first-client wake-up, the stream
// to the newest client, partial sends, failed clients, descriptor use and stopping.
#include "net/tcp_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_dump.h"
#include "base/run_flag.h"
#include "net/replay_stats.h"
#include "poll/epoll.h"
#include "support/engine_feed.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/stdout_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using kor::test::read_mode;
using kor::test::tcp_peer;

// A record starts with its 8-byte sequence number; the rest follows from it.
kor::data_t record(uint64_t seq, size_t size) {
    // The fill depends on seq and size alone, so a test can rebuild any record later and compare
    // it with what arrived. For seq 1 the byte at offset 8 is 31 + 8 = 39. Records shorter than 8
    // bytes carry the pattern without the number. The caller must keep size within the buffer's
    // capacity.
    kor::data_t b = kor::make_buffer();
    for (size_t i = 0; i < size; ++i) {
        b->buf[i] = static_cast<char>((seq * 31 + i) & 0xff);
    }
    if (size >= sizeof(seq)) {
        memcpy(b->buf, &seq, sizeof(seq));
    }
    b->length = size;
    return b;
}

std::string bytes_of(const kor::data_t& b) { return std::string(b->buf, b->length); }

uint16_t local_port(int fd) {
    // If getsockname fails, the zeroed address makes this return 0, which listen() rejects with
    // its assertion.
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The server side of the client whose own port is client_port.
int find_server_side(uint16_t server_port, uint16_t client_port) {
    // Both ends of a loopback connection live in this process, so the descriptor table holds two
    // sockets with the same pair of ports. Only the accepted one has the server port as its local
    // port; the client's own socket has them the other way round. The listener drops out because
    // getpeername fails on it. The scan starts at 3 to skip the standard streams.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET) {
            continue;
        }
        // The length is both input and output, so it is set again before the second call.
        len = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
            continue;
        }
        if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) {
            return fd;
        }
    }
    return -1;
}

// Owns the poller, the wake-up eventfd and the engine. The engine receives a weak pointer to the
// poller and a bare descriptor number, so the order in TearDown decides how long each of them is
// usable.
class TcpEngine : public ::testing::Test {
protected:
    void SetUp() override {
        kor::stats = kor::replay_stats{};
        kor::keep_running_ = true;
        kor::g_debug_mode = 0;
        poller_ = std::make_shared<kor::epoll_t>();
        ASSERT_EQ(poller_->start_poller("poller_thread"), 0);
        // The counter adds up writes, so two wake-ups before a read would show as 2; this is why
        // the tests compare with exactly 1. Without EFD_NONBLOCK, a read at zero would block the
        // test.
        wakeup_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(wakeup_fd_, 0);
        engine_ = make_engine();
    }

    void TearDown() override {
        poller_->stop_poller();  // no callback may run while the engine goes
        engine_.reset();
        // The engine does not close this descriptor, so the fixture does, after the engine that
        // uses it has gone.
        close(wakeup_fd_);
        poller_.reset();
        kor::keep_running_ = true;
        kor::stats = kor::replay_stats{};
    }

    std::shared_ptr<kor::tcp_engine> make_engine() {
        return std::make_shared<kor::tcp_engine>(std::weak_ptr<kor::epoll_t>(poller_), wakeup_fd_);
    }

    // Listens on an ephemeral port; sndbuf > 0 makes every connection's send buffer small.
    void listen(int sndbuf = 0) {
        std::string addr = "127.0.0.1:0";
        ASSERT_EQ(engine_->set_local_address(addr), 0);
        ASSERT_NE(engine_->listen_fd(), kor::retired_fd);
        if (sndbuf > 0) {
            // Accepted connections inherit the listener's buffer size.
            ASSERT_EQ(
                setsockopt(engine_->listen_fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)),
                0);
        }
        // The address asked for port 0, so the kernel chose the number and it has to be read back
        // before a client can connect.
        port_ = local_port(engine_->listen_fd());
        ASSERT_NE(port_, 0);
    }

    // The counter of the wake-up descriptor once it is non-zero, or 0 at the deadline.
    uint64_t wait_wakeup(std::chrono::milliseconds timeout = 10s) {
        pollfd pfd{wakeup_fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(kor::test::scaled(timeout).count())) <= 0) {
            return 0;
        }
        // Reading an eventfd returns the whole counter and sets it back to 0. A later
        // wait_wakeup(0ms) that returns 0 therefore means that no further wake-up has arrived
        // since this read.
        uint64_t value = 0;
        return read(wakeup_fd_, &value, sizeof(value)) == sizeof(value) ? value : 0;
    }

    // Offers b until the engine takes it.
    bool offer(const kor::data_t& b, std::chrono::milliseconds timeout = 10s) {
        return kor::test::offer_until_taken(*engine_, b, timeout);
    }

    std::shared_ptr<kor::epoll_t> poller_;
    int wakeup_fd_ = -1;
    std::shared_ptr<kor::tcp_engine> engine_;
    // In host byte order, and 0 until listen() has run; raw client sockets must pass it through
    // htons.
    uint16_t port_ = 0;
};

TEST_F(TcpEngine, FailedSetUpLeavesNoSocketAndAMeaningfulErrno) {
    // A port somebody else listens on.
    const int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    const std::string busy = "127.0.0.1:" + std::to_string(local_port(other));

    const struct {
        std::string text;
        int error;
    } cases[] = {
        {"*:9089", EINVAL}, {"127.0.0.1:*", EINVAL},        {"127.0.0.1:abc", EINVAL},
        {busy, EADDRINUSE}, {"192.0.2.1:0", EADDRNOTAVAIL},  // not an address of this host
    };
    // Counted while the competing listener is already open, so an unchanged number after each case
    // means that the failed engine closed whatever socket it had created.
    const int fds_before = kor::test::count_open_fds(getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto engine = make_engine();
        std::string text = c.text;
        // Cleared for each case so that the error of the previous one cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(engine->set_local_address(text), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(engine->listen_fd(), kor::retired_fd);
        EXPECT_EQ(kor::test::count_open_fds(getpid()), fds_before);
    }
    close(other);
}

TEST_F(TcpEngine, ListensBlockingWithReuseCloseOnExecAndBacklog100) {
    listen();
    const int fd = engine_->listen_fd();
    int value = 0;
    socklen_t len = sizeof(value);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len), 0);
    EXPECT_EQ(value, 1);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // The listener is blocking, whereas the connections accepted from it are not; the next test
    // checks those.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    tcp_info info{};
    len = sizeof(info);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(info.tcpi_sacked, 100U);  // a listener reports its backlog here
}

TEST_F(TcpEngine, FirstClientWakesTheReplayOnceAndGetsEveryByteInOrder) {
    listen();
    // This record is not added to the expected bytes below. If the engine kept it in spite of
    // returning -1, the client would receive 100 extra bytes at the front and the final comparison
    // would fail.
    kor::data_t early = record(0, 100);
    errno = 0;
    EXPECT_EQ(engine_->sendto(early), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(wait_wakeup(0ms), 0U);

    tcp_peer client(port_, read_mode::everything);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(wait_wakeup(), 1U);

    const int server_side = find_server_side(port_, client.local_port());
    ASSERT_GE(server_side, 0);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    ASSERT_EQ(getsockopt(server_side, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    EXPECT_NE(fcntl(server_side, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(server_side, F_GETFD) & FD_CLOEXEC, 0);

    std::string expected;
    for (uint64_t i = 0; i < 300; ++i) {
        // The sizes jump about between 1 and 10240 bytes: i = 0 gives 1, i = 1 gives 998, and i =
        // 11 gives 1 + 10967 % 10240 = 728. Record boundaries thus fall at irregular places in the
        // stream.
        kor::data_t b = record(i, 1 + (i * 997) % kor::MAX_BUFFER_SIZE);
        expected += bytes_of(b);
        ASSERT_TRUE(offer(b)) << i;
    }
    ASSERT_TRUE(client.wait_for_size(expected.size()));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long binary strings on a
    // mismatch.
    EXPECT_TRUE(client.bytes() == expected);
    EXPECT_EQ(wait_wakeup(0ms), 0U);  // no second wake-up
}

TEST_F(TcpEngine, SlowReaderGetsEverythingThroughPartialSendsAndRetries) {
    // Small buffers on both sides and a slow reader make it likely that a 10240-byte record does
    // not fit in one send, which is the case this test needs.
    listen(4096);
    // Capturing starts before the client connects, so the first warning cannot be missed.
    kor::test::stdout_capture out;
    tcp_peer client(port_, read_mode::slowly, 4096);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(wait_wakeup(), 1U);
    std::string expected;
    for (uint64_t i = 0; i < 60; ++i) {
        kor::data_t b = record(i, kor::MAX_BUFFER_SIZE);
        expected += bytes_of(b);
        ASSERT_TRUE(offer(b)) << i;
    }
    ASSERT_TRUE(client.wait_for_size(expected.size(), 60s));
    EXPECT_TRUE(client.bytes() == expected);

    // Every line is a warning with the count sent, followed by one retry line per attempt
    // with what was left, which never grows.
    const std::string text = out.stop();
    const std::string warning = "Warning: unable to send all data, already send len: ";
    const std::string retry = "Using poll wait to send ";
    const std::string retry_end = " bytes.";
    // The number that fills a line of the form prefix + number + suffix, or -1.
    auto number_in = [](const std::string& line, const std::string& prefix,
                        const std::string& suffix) -> int64_t {
        // The size test rejects a line with nothing between prefix and suffix, and the digit test
        // below rejects anything but a plain number, so stoull never sees text it would throw on.
        // For example, "Using poll wait to send 6144 bytes." yields 6144.
        if (line.size() <= prefix.size() + suffix.size() || line.rfind(prefix, 0) != 0 ||
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
            return -1;
        }
        const std::string digits =
            line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) {
            return -1;
        }
        return static_cast<int64_t>(std::stoull(digits));
    };
    std::istringstream lines(text);
    std::string line;
    size_t warnings = 0;
    size_t retries = 0;
    uint64_t left = 0;
    bool after_warning = false;
    while (std::getline(lines, line)) {
        const int64_t sent_count = number_in(line, warning, "");
        const int64_t left_count = number_in(line, retry, retry_end);
        if (sent_count >= 0) {
            EXPECT_FALSE(after_warning) << "a warning without a retry line";
            const auto sent = static_cast<uint64_t>(sent_count);
            EXPECT_LT(sent, kor::MAX_BUFFER_SIZE);
            // If a warning reports 4096 bytes sent, 10240 - 4096 = 6144 are left, and the next
            // retry line must state exactly that. Further retry lines may go down, say to 2048,
            // but not up, until another warning starts a new count.
            left = kor::MAX_BUFFER_SIZE - sent;
            after_warning = true;
            ++warnings;
        } else if (left_count >= 0) {
            // Before the first warning left is still 0, so there would be nothing valid to compare
            // a retry line with.
            ASSERT_GT(warnings, 0U) << "a retry line before any warning";
            const auto remaining = static_cast<uint64_t>(left_count);
            if (after_warning) {
                EXPECT_EQ(remaining, left) << line;
            } else {
                EXPECT_LE(remaining, left) << line;
            }
            EXPECT_GT(remaining, 0U);
            left = remaining;
            after_warning = false;
            ++retries;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
        }
    }
    EXPECT_GT(warnings, 0U);
    EXPECT_GE(retries, warnings);
}

TEST_F(TcpEngine, NewestClientTakesTheStreamOver) {
    listen();
    tcp_peer first(port_, read_mode::everything);
    ASSERT_TRUE(first.connected());
    ASSERT_EQ(wait_wakeup(), 1U);

    std::string expected;
    uint64_t seq = 0;
    // One record at a time, each seen by one of the clients before the next goes.
    auto send_one = [&](tcp_peer* second) {
        kor::data_t b = record(seq++, 1000);
        expected += bytes_of(b);
        if (!offer(b)) {
            return false;
        }
        // The total over both clients is compared because, around the handover, either of them may
        // get the record. Waiting for it also means that no earlier record is still under way when
        // the next is offered.
        return kor::test::wait_until(
            [&] { return first.size() + (second ? second->size() : 0) == expected.size(); });
    };
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(send_one(nullptr));
    }
    tcp_peer second(port_, read_mode::everything);
    ASSERT_TRUE(second.connected());
    // A client's connect completes in the kernel's backlog, possibly before the engine accepts it,
    // so the first client may go on receiving for a while. Records are sent until the second one
    // gets its first bytes.
    for (int i = 0; i < 2000 && second.size() == 0; ++i) {
        ASSERT_TRUE(send_one(&second));
    }
    ASSERT_GT(second.size(), 0U);
    const size_t first_size = first.size();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(send_one(&second));
    }
    // The first client got a prefix, cut at a record, and nothing more; the second the rest.
    EXPECT_EQ(first.size(), first_size);
    EXPECT_EQ(first_size % 1000, 0U);
    // Five records of 1000 bytes went out before the second client existed, so the first must hold
    // at least those.
    EXPECT_GE(first_size, 5000U);
    // Joining the two streams in this order works only if the switch happened once and lost or
    // repeated nothing.
    EXPECT_TRUE(first.bytes() + second.bytes() == expected);
    EXPECT_FALSE(first.eof());  // the replaced client stays connected
    EXPECT_EQ(wait_wakeup(0ms), 0U);
}

// Offers records until "Socket error" has been printed `times` times in all.
bool send_until_error(const std::function<bool(const kor::data_t&)>& offer,
                      const kor::test::stdout_capture& out, size_t times, uint64_t& seq,
                      std::string* sent = nullptr) {
    // An accepted offer means only that the record is queued; the send fails later on the poller's
    // side. Each record is therefore followed by a wait of up to 200 ms for the message. The count
    // covers the whole capture, so a caller expecting its third error passes 3. seq also advances
    // for records that are lost, which tells the caller where the next ones start.
    for (int i = 0; i < 100; ++i) {
        kor::data_t b = record(seq++, 1000);
        if (!offer(b)) {
            return false;
        }
        if (sent != nullptr) {
            *sent += bytes_of(b);
        }
        if (out.wait_for("Socket error\n", times, 200ms)) {
            return true;
        }
    }
    return false;
}

TEST_F(TcpEngine, ClientThatLeavesGetsOneSocketErrorAndTheNextClientResumes) {
    listen();
    kor::test::stdout_capture out;
    auto offer_fn = [this](const kor::data_t& b) { return offer(b); };
    uint64_t seq = 0;
    {
        tcp_peer first(port_, read_mode::everything);
        ASSERT_TRUE(first.connected());
        ASSERT_EQ(wait_wakeup(), 1U);
        ASSERT_TRUE(offer(record(seq++, 1000)));
        ASSERT_TRUE(first.wait_for_size(1000));
        first.disconnect(true);
    }
    ASSERT_TRUE(send_until_error(offer_fn, out, 1, seq));

    // Buffers queued while nobody listens go to the next client, in order.
    std::string following;
    const uint64_t first_following = seq;
    for (int i = 0; i < 30; ++i) {
        kor::data_t b = record(seq++, 1000);
        following += bytes_of(b);
        ASSERT_TRUE(offer(b));
    }
    tcp_peer next(port_, read_mode::everything);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.wait_for_size(following.size()));
    // It may also get records queued behind the one that failed, never a broken one.
    const std::string got = next.bytes();
    ASSERT_EQ(got.size() % 1000, 0U);
    ASSERT_GE(got.size(), following.size());
    EXPECT_TRUE(got.compare(got.size() - following.size(), following.size(), following) == 0);
    uint64_t first_seq = 0;
    // The stream's own first number tells where it begins. If record 1 hit the error and record 2
    // was queued behind it, first_following is 3, the client starts at 2 and receives 31000 bytes,
    // of which the last 30000 must equal the following records.
    memcpy(&first_seq, got.data(), sizeof(first_seq));
    EXPECT_LE(first_seq, first_following);
    // Rebuilding every record from its position finds gaps, repeats and a truncated record at the
    // front, which comparing only the tail would miss.
    for (size_t at = 0; at < got.size(); at += 1000) {
        EXPECT_TRUE(got.compare(at, 1000, bytes_of(record(first_seq + at / 1000, 1000))) == 0)
            << at;
    }
    const std::string text = out.stop();
    size_t errors = 0;
    for (size_t at = text.find("Socket error\n"); at != std::string::npos;
         at = text.find("Socket error\n", at + 1)) {
        ++errors;
    }
    EXPECT_EQ(errors, 1U);
    EXPECT_EQ(wait_wakeup(0ms), 0U);
}

TEST_F(TcpEngine, ReplacedConnectionFiringAfterAFailureStaysQuiet) {
    listen();
    kor::test::stdout_capture out;
    auto offer_fn = [this](const kor::data_t& b) { return offer(b); };
    uint64_t seq = 0;
    // The first client stays connected and armed; its events keep calling out_event.
    tcp_peer first(port_, read_mode::everything);
    ASSERT_TRUE(first.connected());
    ASSERT_EQ(wait_wakeup(), 1U);
    ASSERT_TRUE(offer(record(seq++, 1000)));
    ASSERT_TRUE(first.wait_for_size(1000));
    {
        tcp_peer second(port_, read_mode::everything);
        ASSERT_TRUE(second.connected());
        for (int i = 0; i < 2000 && second.size() == 0; ++i) {
            ASSERT_TRUE(offer(record(seq++, 1000)));
            // The offer has already advanced seq and every record has 1000 bytes, so seq * 1000 is
            // the total offered so far: 2000 after the first pass.
            ASSERT_TRUE(
                kor::test::wait_until([&] { return first.size() + second.size() == seq * 1000; }));
        }
        ASSERT_GT(second.size(), 0U);
        second.disconnect(true);
    }
    ASSERT_TRUE(send_until_error(offer_fn, out, 1, seq));
    // Taken after the error, when the second connection has failed, so any later growth would mean
    // that the stream had fallen back to the replaced client.
    const size_t first_size = first.size();

    // No current connection now, while the first one's registration goes on firing. A new
    // client then gets the stream as usual.
    std::string following;
    for (int i = 0; i < 10; ++i) {
        kor::data_t b = record(seq++, 1000);
        following += bytes_of(b);
        ASSERT_TRUE(offer(b));
    }
    tcp_peer third(port_, read_mode::everything);
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.wait_for_size(following.size()));
    const std::string got = third.bytes();
    EXPECT_TRUE(got.size() >= following.size() &&
                got.compare(got.size() - following.size(), following.size(), following) == 0);
    EXPECT_EQ(first.size(), first_size);
    EXPECT_FALSE(first.eof());
    // The single message belongs to the second client; the events of the replaced connection must
    // not add another.
    EXPECT_EQ(out.count("Socket error\n"), 1U);
}

// One client after another, each leaving with a reset after its first record.
TEST_F(TcpEngine, ReconnectingClientsLeakNoDescriptors) {
    listen();
    kor::test::stdout_capture out;
    auto offer_fn = [this](const kor::data_t& b) { return offer(b); };
    uint64_t seq = 0;
    // The listener and the capture are already open here, so only descriptors belonging to clients
    // can change the count. One descriptor lost per cycle would add 2000 by the end.
    const int fds_before = kor::test::count_open_fds(getpid());
    for (int cycle = 1; cycle <= 2000; ++cycle) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(c, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << cycle;
        ASSERT_TRUE(offer(record(seq++, 100)));
        pollfd pfd{c, POLLIN, 0};
        // Data on the socket proves that the engine has accepted this client and sent to it.
        // Closing earlier could reset a connection that the engine had not yet taken up, and the
        // expected error might not appear.
        ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "cycle " << cycle << " got nothing";
        // Lingering with a zero timeout makes close() send a reset and drop unsent data instead of
        // going through the normal shutdown.
        const linger abort_on_close{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        close(c);
        // The capture is never restarted, so the error of cycle n is the nth in its text.
        ASSERT_TRUE(send_until_error(offer_fn, out, static_cast<size_t>(cycle), seq))
            << "cycle " << cycle;
    }
    // The line is printed just before the failed connection is closed.
    EXPECT_TRUE(kor::test::wait_until([&] {
        return kor::test::count_open_fds(getpid()) == fds_before;
    })) << kor::test::count_open_fds(getpid())
        << " descriptors, " << fds_before << " before";
}

TEST_F(TcpEngine, StopsPromptlyWhileAReceiverNeverReads) {
    // The smallest buffers the system allows hold about 4 KB between them, so the first
    // 10240-byte buffer is cut short and the engine waits for writability that never comes.
    listen(1);
    kor::test::stdout_capture out;
    tcp_peer client(port_, read_mode::never, 1);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(wait_wakeup(), 1U);
    for (uint64_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(offer(record(i, kor::MAX_BUFFER_SIZE)));
    }
    // This line shows that the engine has reached its wait for writability, so the stop below is
    // tested in that state and not before the first send.
    ASSERT_TRUE(out.wait_for("Using poll wait to send"));

    // The run flag goes down before stop_poller, as the poller may be in the middle of a send that
    // cannot finish. The clock starts afterwards, so only the stop itself is timed.
    kor::keep_running_ = false;
    const auto began = std::chrono::steady_clock::now();
    poller_->stop_poller();
    EXPECT_LT(std::chrono::steady_clock::now() - began, kor::test::scaled(2s));
    // Giving up a send because of a stop must not be reported as a failed client.
    EXPECT_EQ(out.count("Socket error"), 0U);
}

TEST_F(TcpEngine, DestructionClosesListenerAndConnectionButNotTheWakeup) {
    listen();
    tcp_peer client(port_, read_mode::everything);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(wait_wakeup(), 1U);
    ASSERT_TRUE(offer(record(1, 10)));
    ASSERT_TRUE(client.wait_for_size(10));

    // Stopping first keeps callbacks from running during the destruction, and counting afterwards
    // leaves the listener and the one connection as the expected difference of 2. TearDown stops
    // the poller again, so a repeated stop has to be harmless.
    poller_->stop_poller();
    const int fds_before = kor::test::count_open_fds(getpid());
    engine_.reset();
    EXPECT_EQ(kor::test::count_open_fds(getpid()), fds_before - 2);
    EXPECT_TRUE(client.wait_for_eof());
    // F_GETFD fails on a closed descriptor, so any result other than -1 shows that the wake-up
    // descriptor is still open.
    EXPECT_NE(fcntl(wakeup_fd_, F_GETFD), -1);

    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The client's end-of-file covers the connection; the refused connect shows that the listener
    // has gone as well.
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(c);
}

TEST_F(TcpEngine, DebugModeDumpsEachBufferSent) {
    listen();
    // Set before the client connects, so that it is in force for the first buffer sent. SetUp puts
    // it back to 0 for the next test.
    kor::g_debug_mode = 1;
    kor::test::stdout_capture out;
    tcp_peer client(port_, read_mode::everything);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(wait_wakeup(), 1U);
    kor::data_t b = kor::make_compact_buffer("ABCDEFGHIJ", 10);
    ASSERT_TRUE(offer(b));
    ASSERT_TRUE(client.wait_for_size(10));
    // The client may have its bytes before the dump is complete, so the test waits for the closing
    // rule before it stops the capture.
    ASSERT_TRUE(out.wait_for("=============================\n"));
    const std::string text = out.stop();
    EXPECT_NE(text.find("data length: 10\n41 42 43 44 45 46 47 48 \n49 4a \n"
                        "=============================\n"),
              std::string::npos)
        << text;
}

}  // namespace
