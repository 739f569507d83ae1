// The TCP engine on real loopback sockets and a real poller: listening, readiness with the
// first client, the stream to the newest client (the one it replaces closed), partial sends
// kept and resumed, clients that stop reading, leave or keep reconnecting, running out of
// descriptors, fanout to every client, the drain at the end, stopping and teardown, and
// messages that refer to a file's bytes (sent with sendfile) among those that hold them.
#include "net/tcp_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/debug_dump.h"
#include "base/stop_token.h"
#include "poll/epoll.h"
#include "support/capture_writer.h"
#include "support/cpu_use.h"
#include "support/engine_feed.h"
#include "support/loopback_peer.h"
#include "support/process_runner.h"
#include "support/replay_fixture.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"
#include "support/wait.h"

namespace kor {
namespace {

using namespace std::chrono_literals;
using test::read_mode;
using test::tcp_peer;

constexpr size_t RECORD = 1000;

// A record starts with its 8-byte sequence number; the rest follows from it.
data_t record(uint64_t seq, size_t size = RECORD) {
    data_t b = make_buffer();
    for (size_t i = 0; i < size; ++i) {
        b->buf[i] = static_cast<char>((seq * 31 + i) & 0xff);
    }
    if (size >= sizeof(seq)) {
        memcpy(b->buf, &seq, sizeof(seq));
    }
    b->length = size;
    return b;
}

std::string bytes_of(const data_t& b) { return std::string(b->buf, b->length); }

// The records [first, first + n) of `size` bytes, as a client receives them.
std::string records(uint64_t first, uint64_t n, size_t size = RECORD) {
    std::string s;
    for (uint64_t seq = first; seq < first + n; ++seq) {
        s += bytes_of(record(seq, size));
    }
    return s;
}

// The sequence number of the record a stream of whole records starts with.
uint64_t first_seq(const std::string& got) {
    uint64_t seq = 0;
    memcpy(&seq, got.data(), std::min(got.size(), sizeof(seq)));
    return seq;
}

uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A plain client socket of 127.0.0.1, for tests that read by hand; -1 on failure.
int raw_client(uint16_t port, int rcvbuf = 0) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) {
        return -1;
    }
    if (rcvbuf > 0) {
        setsockopt(c, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(c);
        return -1;
    }
    return c;
}

// Reads exactly n bytes from fd under a deadline; what it got.
std::string read_exactly(int fd, size_t n, std::chrono::milliseconds timeout = 10s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0) {
            continue;
        }
        const ssize_t r = read(fd, chunk, std::min(sizeof(chunk), n - got.size()));
        if (r <= 0) {
            break;
        }
        got.append(chunk, static_cast<size_t>(r));
    }
    return got;
}

// The server side of the client whose own port is client_port.
int find_server_side(uint16_t server_port, uint16_t client_port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t len = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
            local.sin_family != AF_INET) {
            continue;
        }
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

// The number in a line of the form prefix + number + suffix, or -1.
int64_t number_in(const std::string& line, const std::string& prefix, const std::string& suffix) {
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
}

const std::string WARNING = "Warning: unable to send all data, already send len: ";
const std::string RETRY = "Using poll wait to send ";

// The partial-send reports in `text`: pairs of a warning with the count sent of the cut
// buffer and a retry line with the rest, which add up to `length`. The number of pairs, or
// -1 (with a failure) when the lines are anything else.
int64_t cut_reports(const std::string& text, size_t length) {
    std::istringstream lines(text);
    std::string warning;
    std::string retry;
    int64_t pairs = 0;
    while (std::getline(lines, warning)) {
        if (!std::getline(lines, retry)) {
            ADD_FAILURE() << "a warning without its retry line: " << warning;
            return -1;
        }
        const int64_t sent = number_in(warning, WARNING, "");
        const int64_t rest = number_in(retry, RETRY, " bytes.");
        if (sent < 0 || rest <= 0 || static_cast<size_t>(sent + rest) != length) {
            ADD_FAILURE() << "not a partial-send report:\n" << warning << "\n" << retry;
            return -1;
        }
        ++pairs;
    }
    return pairs;
}

class TcpEngine : public ::testing::Test {
protected:
    void SetUp() override {
        poller_ = std::make_shared<epoll_t>();
        ASSERT_EQ(poller_->start_poller("poller_thread"), 0);
        engine_ = make_engine();
    }

    void TearDown() override {
        stop_.request_stop();  // a producer a failed test left waiting comes back
        producer_.reset();
        poller_->stop_poller();  // no callback may run while the engine goes
        engine_.reset();
        poller_.reset();
    }

    std::shared_ptr<tcp_engine> make_engine(bool fanout = false) {
        auto engine = std::make_shared<tcp_engine>(std::weak_ptr<epoll_t>(poller_), fanout);
        engine->attach_stop(stop_);
        engine->attach_diagnostics(kor::test::stdio_diagnostics());
        return engine;
    }

    // Listens on an ephemeral port; sndbuf > 0 makes every connection's send buffer small.
    void listen(int sndbuf = 0) {
        std::string addr = "127.0.0.1:0";
        ASSERT_EQ(engine_->set_local_address(addr), 0);
        ASSERT_NE(engine_->listen_fd(), retired_fd);
        if (sndbuf > 0) {
            // Accepted connections inherit the listener's buffer size.
            ASSERT_EQ(
                setsockopt(engine_->listen_fd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)),
                0);
        }
        port_ = local_port(engine_->listen_fd());
        ASSERT_NE(port_, 0);
    }

    // Offers b on the producer thread until the engine takes it (bounded, unlike
    // engine_base::offer).
    bool offer(const data_t& b, std::chrono::milliseconds timeout = 10s) {
        return test::offer_on(*producer_, *engine_, b, timeout);
    }

    bool wait_accepted(uint64_t n) {
        return test::wait_until([&] { return engine_->counters().clients_accepted.get() >= n; });
    }

    std::string client_name(uint16_t port) { return "client 127.0.0.1:" + std::to_string(port); }

    stop_token stop_;
    debug_dump dump_;  // for the engines that dump; outlives them

    std::shared_ptr<epoll_t> poller_;
    std::shared_ptr<tcp_engine> engine_;
    uint16_t port_ = 0;
    // Every producer call of the engine comes from this one thread, as from the main thread
    // in a run.
    std::unique_ptr<test::task_thread> producer_ = std::make_unique<test::task_thread>();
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto engine = make_engine();
        const int fds_before = test::count_open_fds(getpid());
        std::string text = c.text;
        errno = 0;
        EXPECT_EQ(engine->set_local_address(text), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(engine->listen_fd(), retired_fd);
        EXPECT_EQ(test::count_open_fds(getpid()), fds_before);
        EXPECT_FALSE(engine->is_ready());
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
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    tcp_info info{};
    len = sizeof(info);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_EQ(info.tcpi_sacked, 100U);  // a listener reports its backlog here
}

// Sending waits for the first client, which then gets what was queued before it came and
// everything after, in order.
TEST_F(TcpEngine, FirstClientMakesTheEngineReadyAndGetsEveryByteInOrder) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    std::string expected;
    for (uint64_t i = 0; i < 3; ++i) {
        expected += bytes_of(record(i));
        ASSERT_TRUE(offer(record(i)));
    }
    auto ready = producer_->run([this] { return engine_->wait_ready(); });
    EXPECT_NE(ready.wait_for(test::scaled(300ms)), std::future_status::ready);
    EXPECT_FALSE(engine_->is_ready());

    tcp_peer client(port_, read_mode::everything);
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(ready.wait_for(test::scaled(10s)), std::future_status::ready);
    EXPECT_TRUE(ready.get());
    EXPECT_TRUE(engine_->is_ready());
    EXPECT_EQ(engine_->counters().clients_accepted.get(), 1U);

    const int server_side = find_server_side(port_, client.local_port());
    ASSERT_GE(server_side, 0);
    int nodelay = 0;
    socklen_t len = sizeof(nodelay);
    ASSERT_EQ(getsockopt(server_side, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    EXPECT_NE(fcntl(server_side, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(server_side, F_GETFD) & FD_CLOEXEC, 0);

    for (uint64_t i = 3; i < 300; ++i) {
        data_t b = record(i, 1 + (i * 997) % MAX_BUFFER_SIZE);
        expected += bytes_of(b);
        ASSERT_TRUE(offer(b)) << i;
    }
    ASSERT_TRUE(client.wait_for_size(expected.size()));
    EXPECT_TRUE(client.bytes() == expected);
    EXPECT_EQ(err.stop(), test::client_line(client, "connected"));
}

// A reader slower than the sender: the cut buffer is kept with its offset and the rest goes
// out on writability, exact to the byte; each cut buffer is reported once, not per retry.
TEST_F(TcpEngine, SlowReaderGetsEverythingAndEachCutBufferIsReportedOnce) {
    listen(4096);
    test::stdout_capture out;
    tcp_peer client(port_, read_mode::slowly, 4096);
    ASSERT_TRUE(client.connected());
    std::string expected;
    for (uint64_t i = 0; i < 60; ++i) {
        data_t b = record(i, MAX_BUFFER_SIZE);
        expected += bytes_of(b);
        ASSERT_TRUE(offer(b)) << i;
    }
    ASSERT_TRUE(client.wait_for_size(expected.size(), 60s));
    EXPECT_TRUE(client.bytes() == expected);
    const int64_t reports = cut_reports(out.stop(), MAX_BUFFER_SIZE);
    EXPECT_GT(reports, 0);
    EXPECT_LE(reports, 60);
    EXPECT_EQ(engine_->counters().partial_sends.get(), static_cast<uint64_t>(reports));
}

// The same buffer sent twice (as a preloaded input is, pass after pass), cut both times, is
// reported both times.
TEST_F(TcpEngine, ABufferCutAgainIsReportedAgain) {
    listen(1);  // the smallest buffers: about 4 KB between both ends
    test::stdout_capture out;
    const int client = raw_client(port_, 1);
    ASSERT_GE(client, 0);
    const data_t b = record(7, MAX_BUFFER_SIZE);
    for (size_t time = 1; time <= 3; ++time) {
        SCOPED_TRACE("time " + std::to_string(time));
        ASSERT_TRUE(offer(b));
        ASSERT_TRUE(out.wait_for(RETRY, time)) << out.text();
        // Reading it all lets the rest out; the buffer is done before it comes again.
        EXPECT_TRUE(read_exactly(client, b->length) == bytes_of(b));
    }
    EXPECT_EQ(cut_reports(out.stop(), MAX_BUFFER_SIZE), 3);
    close(client);
}

// The newest client takes the stream over from the next whole buffer; the one it replaces is
// closed (it sees the end of its stream) and named.
TEST_F(TcpEngine, NewestClientTakesTheStreamOverAndTheReplacedOneIsClosed) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    tcp_peer first(port_, read_mode::everything);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(wait_accepted(1));
    std::unique_ptr<tcp_peer> second;
    uint64_t seq = 0;
    // One record at a time, each seen whole by one of the clients before the next goes.
    auto send_one = [&] {
        if (!offer(record(seq++))) {
            return false;
        }
        return test::wait_until([&] {
            const size_t kept = (first.size() + RECORD - 1) / RECORD * RECORD;
            return kept + (second ? second->size() : 0) == seq * RECORD;
        });
    };
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(send_one());
    }
    second = std::make_unique<tcp_peer>(port_, read_mode::everything);
    ASSERT_TRUE(second->connected());
    ASSERT_TRUE(wait_accepted(2));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(send_one());
    }
    ASSERT_TRUE(first.wait_for_eof());
    const std::string expected = records(0, seq);
    const std::string got = first.bytes();
    EXPECT_GE(got.size(), 5 * RECORD);
    EXPECT_TRUE(expected.compare(0, got.size(), got) == 0);
    const size_t resumed = (got.size() + RECORD - 1) / RECORD * RECORD;
    EXPECT_TRUE(second->bytes() == expected.substr(resumed));
    EXPECT_FALSE(second->eof());
    EXPECT_EQ(engine_->counters().clients_replaced.get(), 1U);
    poller_->stop_poller();
    EXPECT_EQ(engine_->connection_count(), 1U);
    EXPECT_EQ(err.stop(),
              test::client_line(first, "connected") + test::client_line(*second, "connected") +
                  test::client_line(
                      first, "replaced by 127.0.0.1:" + std::to_string(second->local_port())));
}

// A client that stops reading in the middle of a buffer holds up nothing: a second client
// takes over at once and gets the following whole buffers, and a stop ends the poller at
// once while a third such client blocks its connection.
TEST_F(TcpEngine, ClientThatStopsReadingMidBufferDelaysNeitherTakeoverNorStop) {
    listen(1);
    test::stdout_capture out;
    test::stdout_capture err(STDERR_FILENO);
    uint64_t seq = 0;
    tcp_peer stuck(port_, read_mode::never, 1);
    ASSERT_TRUE(stuck.connected());
    while (out.count(RETRY) == 0) {
        ASSERT_LT(seq, 1000U);
        ASSERT_TRUE(offer(record(seq++, MAX_BUFFER_SIZE)));
        out.wait_for(RETRY, 1, 20ms);
    }

    tcp_peer next(port_, read_mode::everything);
    ASSERT_TRUE(next.connected());
    const std::string replaced =
        test::client_line(stuck, "replaced by 127.0.0.1:" + std::to_string(next.local_port()));
    ASSERT_TRUE(err.wait_for(replaced, 1, 5s)) << err.text();
    const uint64_t following = seq;
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(offer(record(seq++, MAX_BUFFER_SIZE)));
    }
    const std::string tail = records(following, 20, MAX_BUFFER_SIZE);
    ASSERT_TRUE(test::wait_until([&] {
        const std::string got = next.bytes();
        return got.size() >= tail.size() &&
               got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
    })) << next.size();
    // Whole buffers from a buffer boundary on, the ones queued behind the cut one included.
    const std::string got = next.bytes();
    ASSERT_EQ(got.size() % MAX_BUFFER_SIZE, 0U);
    // The cut one is not sent again: the rest of it is of no use to the new client.
    const uint64_t resumed = first_seq(got);
    EXPECT_GE(resumed, 1U);
    EXPECT_LE(resumed, following);
    EXPECT_TRUE(got == records(resumed, seq - resumed, MAX_BUFFER_SIZE));

    tcp_peer third(port_, read_mode::never, 1);
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(wait_accepted(3));
    const size_t cut_before = out.count(RETRY);
    while (out.count(RETRY) == cut_before) {
        ASSERT_LT(seq, 2000U);
        ASSERT_TRUE(offer(record(seq++, MAX_BUFFER_SIZE)));
        out.wait_for(RETRY, cut_before + 1, 20ms);
    }
    stop_.request_stop();
    const auto began = std::chrono::steady_clock::now();
    poller_->stop_poller();
    EXPECT_LT(std::chrono::steady_clock::now() - began, test::scaled(5s));
    EXPECT_EQ(out.count("Socket error"), 0U);
}

// A client that goes away is closed and named; the buffers queued meanwhile wait for the
// next client, which resumes with whole buffers after the last one the first client got.
// A connection whose socket reports an error it was neither read nor written for (here the
// send timestamps a socket can ask for, each left in its error queue) keeps its stream: the
// handler takes them, and the poller sleeps once everything is sent instead of waking for
// them without end.
TEST_F(TcpEngine, NotesInAConnectionsErrorQueueAreTakenAndTheStreamGoesOn) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    tcp_peer client(port_, read_mode::everything);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(wait_accepted(1));
    const int server_side = find_server_side(port_, client.local_port());
    ASSERT_GE(server_side, 0);
    const int stamps =
        SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE | SOF_TIMESTAMPING_OPT_TSONLY;
    ASSERT_EQ(setsockopt(server_side, SOL_SOCKET, SO_TIMESTAMPING, &stamps, sizeof(stamps)), 0);

    std::string expected;
    for (uint64_t i = 0; i < 50; ++i) {
        const data_t b = record(i);
        expected += bytes_of(b);
        ASSERT_TRUE(offer(b)) << i;
    }
    ASSERT_TRUE(client.wait_for_size(expected.size()));
    EXPECT_TRUE(client.bytes() == expected);
    const double busy =
        test::cpu_share([] { return test::thread_cpu_ticks("poller_thread"); }, 500ms);
    EXPECT_LT(busy, 0.5);
    EXPECT_EQ(engine_->counters().clients_lost.get(), 0U);
    // Still the client's: the next record reaches it.
    const data_t b = record(50);
    ASSERT_TRUE(offer(b));
    ASSERT_TRUE(client.wait_for_size(expected.size() + RECORD));
    EXPECT_EQ(test::count_of(err.stop(), "\n"), 1U);  // "connected" alone
}

TEST_F(TcpEngine, ClientThatLeavesIsClosedAndTheNextResumesWithTheFollowingBuffers) {
    listen();
    test::stdout_capture out;
    test::stdout_capture err(STDERR_FILENO);
    uint64_t seq = 0;
    auto first = std::make_unique<tcp_peer>(port_, read_mode::everything);
    ASSERT_TRUE(first->connected());
    ASSERT_TRUE(offer(record(seq++)));
    ASSERT_TRUE(first->wait_for_size(RECORD));
    const std::string name = client_name(first->local_port());
    first->disconnect(true);
    // The engine sees the reset when it reads, or at the latest when it sends.
    while (engine_->counters().clients_lost.get() == 0) {
        ASSERT_LT(seq, 100U);
        ASSERT_TRUE(offer(record(seq++)));
        test::wait_until([&] { return engine_->counters().clients_lost.get() > 0; }, 200ms);
    }
    EXPECT_TRUE(engine_->is_ready());  // still: sending goes on with the next client

    const uint64_t following = seq;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(offer(record(seq++)));
    }
    tcp_peer next(port_, read_mode::everything);
    ASSERT_TRUE(next.connected());
    const std::string tail = records(following, 30);
    ASSERT_TRUE(next.wait_for_size(tail.size()));
    ASSERT_TRUE(test::wait_until([&] {
        const std::string got = next.bytes();
        return got.size() >= tail.size() &&
               got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
    }));
    // Whole records in order, none the first client had.
    const std::string got = next.bytes();
    ASSERT_EQ(got.size() % RECORD, 0U);
    const uint64_t resumed = first_seq(got);
    EXPECT_GE(resumed, 1U);
    EXPECT_LE(resumed, following);
    EXPECT_TRUE(got == records(resumed, seq - resumed));

    // Named twice, the second time as lost, whether a read met the reset or a failed send
    // did (which also says "Socket error"); a reset is never an orderly close.
    const std::vector<std::string> lines = test::lines_of(err.stop());
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0], name + " connected");
    EXPECT_EQ(lines[1].rfind(name + " lost: ", 0), 0U) << lines[1];
    EXPECT_EQ(lines[2] + "\n", test::client_line(next, "connected"));
    const uint64_t failed_sends = engine_->counters().send_errors.get();
    EXPECT_LE(failed_sends, 1U);
    EXPECT_EQ(out.count("Socket error\n"), failed_sends);
    EXPECT_EQ(engine_->counters().clients_lost.get(), 1U);
    EXPECT_EQ(engine_->counters().clients_closed.get(), 0U);
}

// A client reset while its stream was on the way: what its TCP never acknowledged went with
// the connection (but for the last few segments, which it may have had and not yet
// acknowledged), although the stream's figures count it as sent. The lost line says how
// much, and the counter adds it up.
TEST_F(TcpEngine, ALostClientIsNamedWithTheBytesItNeverAcknowledged) {
    listen(4096);
    test::stdout_capture err(STDERR_FILENO);
    const int c = raw_client(port_, 4096);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(wait_accepted(1));
    for (uint64_t seq = 0; seq < 100; ++seq) {
        ASSERT_TRUE(offer(record(seq)));
    }
    constexpr size_t READ = 2000;
    ASSERT_EQ(read_exactly(c, READ).size(), READ);
    // Both sockets' buffers full: the engine's sending waits with bytes on their way.
    ASSERT_TRUE(test::wait_until([&] { return engine_->counters().partial_sends.get() > 0; }));
    const linger abort_on_close{1, 0};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
    close(c);
    ASSERT_TRUE(test::wait_until([&] { return engine_->counters().clients_lost.get() == 1; }));
    // The counters are read from another thread: the figure is waited for, not assumed.
    ASSERT_TRUE(test::wait_until([&] { return engine_->counters().unacked_bytes.get() > 0; }));

    const uint64_t sent = engine_->counters().bytes.get();
    const uint64_t unacked = engine_->counters().unacked_bytes.get();
    EXPECT_LT(unacked, sent);
    const std::vector<std::string> lines = test::lines_of(err.stop());
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[1].find(" lost: "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("; the last " + std::to_string(unacked) + " of the " +
                            std::to_string(sent) + " bytes sent to it were never acknowledged"),
              std::string::npos)
        << lines[1];
}

// A client that closes its end in order is counted apart from one whose connection is lost
// (here by a reset: SO_LINGER 0), and each has its own line. A closed client's end shows as
// the end of its sending side, after which it may still read; the bytes sent after it tell
// its close, and go to the next client.
TEST_F(TcpEngine, OrderlyCloseAndResetAreCountedApart) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    uint64_t seq = 0;
    struct ending {
        const char* name;
        bool reset;
        uint64_t closed;
        uint64_t lost;
    };
    for (const ending& e : {ending{"orderly close", false, 1, 0}, ending{"reset", true, 1, 1},
                            ending{"orderly close again", false, 2, 1}}) {
        SCOPED_TRACE(e.name);
        tcp_peer peer(port_, read_mode::everything);
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(offer(record(seq++)));
        ASSERT_TRUE(peer.wait_for_size(RECORD));
        peer.disconnect(e.reset);
        const auto ended = [&] {
            return engine_->counters().clients_closed.get() +
                       engine_->counters().clients_lost.get() ==
                   e.closed + e.lost;
        };
        while (!ended()) {
            ASSERT_LT(seq, 100U);
            ASSERT_TRUE(offer(record(seq++)));
            test::wait_until(ended, 200ms);
        }
        EXPECT_EQ(engine_->counters().clients_closed.get(), e.closed);
        EXPECT_EQ(engine_->counters().clients_lost.get(), e.lost);
    }
    EXPECT_EQ(engine_->counters().clients_replaced.get(), 0U);
    const std::vector<std::string> lines = test::lines_of(err.stop());
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " gone") << lines[1];
    EXPECT_NE(lines[3].find(" lost: "), std::string::npos) << lines[3];
    EXPECT_EQ(lines[5].substr(lines[5].size() - 5), " gone") << lines[5];
}

// A client that shuts its sending side down at once (a receiver done with its login, ncat
// whose input ended) reads the whole stream on. Once it has closed for good, the bytes sent
// after are answered with a reset: it is gone, in order, and the next client gets them.
TEST_F(TcpEngine, AClientThatEndsItsSendingSideReadsOnAndItsCloseLosesNothing) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    const int c = raw_client(port_);
    ASSERT_GE(c, 0);
    ASSERT_EQ(shutdown(c, SHUT_WR), 0);
    ASSERT_TRUE(wait_accepted(1));
    constexpr uint64_t READ_ON = 50;
    for (uint64_t seq = 0; seq < READ_ON; ++seq) {
        ASSERT_TRUE(offer(record(seq)));
    }
    EXPECT_TRUE(read_exactly(c, READ_ON * RECORD) == records(0, READ_ON));
    EXPECT_EQ(engine_->counters().clients_closed.get(), 0U);

    close(c);
    uint64_t seq = READ_ON;
    while (engine_->counters().clients_closed.get() == 0) {
        ASSERT_LT(seq, READ_ON + 100);
        ASSERT_TRUE(offer(record(seq++)));
        test::wait_until([&] { return engine_->counters().clients_closed.get() > 0; }, 200ms);
    }
    EXPECT_EQ(engine_->counters().clients_lost.get(), 0U);
    tcp_peer next(port_, read_mode::everything);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(wait_accepted(2));
    ASSERT_TRUE(offer(record(seq++)));
    const std::string rest = records(READ_ON, seq - READ_ON);
    ASSERT_TRUE(next.wait_for_size(rest.size()));
    EXPECT_TRUE(next.bytes() == rest);
    // Each record counted once, as the clients had them between them.
    EXPECT_TRUE(test::wait_until([&] { return engine_->counters().messages.get() == seq; }))
        << engine_->counters().messages.get() << " of " << seq;
    EXPECT_EQ(engine_->counters().bytes.get(), seq * RECORD);
    const std::vector<std::string> lines = test::lines_of(err.stop());
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " gone") << lines[1];
}

// A client that ended its sending side and is still connected when the run ends counts as
// gone, said once, whether or not the sender had its turn to see the end before it stopped.
TEST_F(TcpEngine, AClientThatEndedItsSideIsGoneAtTheEndOfTheRun) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    const int c = raw_client(port_);
    ASSERT_GE(c, 0);
    ASSERT_TRUE(wait_accepted(1));
    ASSERT_TRUE(offer(record(0)));
    ASSERT_EQ(read_exactly(c, RECORD).size(), RECORD);
    ASSERT_EQ(shutdown(c, SHUT_WR), 0);
    poller_->stop_poller();
    engine_->after_stop();
    engine_->after_stop();
    EXPECT_EQ(engine_->counters().clients_closed.get(), 1U);
    const std::vector<std::string> lines = test::lines_of(err.stop());
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 5), " gone") << lines[1];
    close(c);
}

// Clients that connect and go away again and again cost no descriptor: each is closed when
// it leaves or the next one replaces it. A client afterwards still gets the stream.
TEST_F(TcpEngine, ReconnectingClientsLeaveTheDescriptorCountFlat) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    const int baseline = test::count_open_fds(getpid());
    uint64_t seq = 0;
    // Idle: connect and close at once, nothing sent to them.
    for (int cycle = 1; cycle <= 1000; ++cycle) {
        const int c = raw_client(port_);
        ASSERT_GE(c, 0) << "cycle " << cycle;
        close(c);
        if (cycle % 100 == 0) {
            // At most the listener's backlog is waiting; nothing piles up.
            EXPECT_LE(test::count_open_fds(getpid()), baseline + 2) << "cycle " << cycle;
        }
    }
    ASSERT_TRUE(wait_accepted(1000));
    // Each was replaced by the next; the last is kept until something is sent to it, since
    // only that tells its close from the end of its sending side alone.
    ASSERT_TRUE(test::wait_until([&] { return test::count_open_fds(getpid()) == baseline + 1; }))
        << test::count_open_fds(getpid()) << " descriptors, " << baseline << " before";
    // Each one gets a record, then leaves with a reset.
    const uint64_t lost_before = engine_->counters().clients_lost.get();
    for (uint64_t cycle = 1; cycle <= 300; ++cycle) {
        const int c = raw_client(port_);
        ASSERT_GE(c, 0);
        const data_t b = record(seq++);
        ASSERT_TRUE(offer(b));
        EXPECT_TRUE(read_exactly(c, RECORD) == bytes_of(b)) << "cycle " << cycle;
        const linger abort_on_close{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        close(c);
        ASSERT_TRUE(test::wait_until([&] {
            return engine_->counters().clients_lost.get() == lost_before + cycle;
        })) << "cycle "
            << cycle;
    }
    ASSERT_TRUE(test::wait_until([&] { return test::count_open_fds(getpid()) == baseline; }))
        << test::count_open_fds(getpid()) << " descriptors, " << baseline << " before";

    tcp_peer last(port_, read_mode::everything);
    ASSERT_TRUE(last.connected());
    ASSERT_TRUE(wait_accepted(1301));
    const data_t b = record(seq++);
    ASSERT_TRUE(offer(b));
    ASSERT_TRUE(last.wait_for_size(RECORD));
    EXPECT_TRUE(last.bytes() == bytes_of(b));
    // Every client was named when it came and when it went.
    const std::string text = err.stop();
    EXPECT_EQ(test::count_of(text, " connected\n"), 1301U);
    EXPECT_EQ(test::count_of(text, " gone\n") + test::count_of(text, " replaced by ") +
                  test::count_of(text, " lost: "),
              1300U);
}

// Each client that comes and goes adds a poller registration and retires one: over 100,000
// of them the process keeps as many descriptors and poller entries as after the first.
TEST_F(TcpEngine, AHundredThousandReconnectsLeaveDescriptorsAndPollerEntriesFlat) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    const linger abort_on_close{1, 0};  // a reset: no TIME_WAIT, so the ports never run out
    const auto connect_and_reset = [&] {
        const int c = raw_client(port_);
        if (c < 0) {
            return false;
        }
        setsockopt(c, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        close(c);
        return true;
    };
    ASSERT_TRUE(connect_and_reset());
    ASSERT_TRUE(wait_accepted(1));
    // The baseline is taken once the engine has seen the reset and closed the client: taken
    // before, it counts that client's descriptor, which the end of the run rightly lacks.
    const auto retired = [&] {
        return engine_->counters().clients_lost.get() + engine_->counters().clients_closed.get();
    };
    ASSERT_TRUE(test::wait_until([&] { return retired() == 1; })) << retired();
    ASSERT_TRUE(test::wait_until([&] { return poller_->entry_count() == 4; }))
        << poller_->entry_count();  // the listener, the accept pause and the send loop's two
    const int fds = test::count_open_fds(getpid());
    const size_t entries = poller_->entry_count();

    constexpr uint64_t RECONNECTS = 100000;
    // Connections the engine has yet to accept, at most: far below the listen backlog, where
    // a dropped handshake would cost a second.
    constexpr uint64_t AHEAD = 16;
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(120s);
    int most_fds = fds;
    size_t most_entries = entries;
    for (uint64_t i = 1; i <= RECONNECTS; ++i) {
        while (engine_->counters().clients_accepted.get() + AHEAD < i + 1) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "reconnect " << i;
            std::this_thread::yield();
        }
        ASSERT_TRUE(connect_and_reset()) << "reconnect " << i << ": " << strerror(errno);
        if (i % 1000 == 0) {
            most_fds = std::max(most_fds, test::count_open_fds(getpid()));
            most_entries = std::max(most_entries, poller_->entry_count());
        }
    }
    // A connection not yet retired (its descriptor and registration) and the entries retired
    // in the batch under way.
    EXPECT_LE(most_fds, fds + 2);
    EXPECT_LE(most_entries, entries + 4);
    ASSERT_TRUE(wait_accepted(RECONNECTS + 1));
    EXPECT_TRUE(test::wait_until([&] {
        return test::count_open_fds(getpid()) == fds && poller_->entry_count() == entries;
    })) << test::count_open_fds(getpid())
        << " descriptors, " << fds << " before; " << poller_->entry_count() << " entries, "
        << entries << " before";
    EXPECT_EQ(test::count_of(err.stop(), " connected\n"), RECONNECTS + 1);
}

// Restores the soft descriptor limit when it goes.
class fd_limit_guard {
public:
    fd_limit_guard() { getrlimit(RLIMIT_NOFILE, &saved_); }
    ~fd_limit_guard() { restore(); }
    fd_limit_guard(const fd_limit_guard&) = delete;
    fd_limit_guard& operator=(const fd_limit_guard&) = delete;
    bool lower_to(rlim_t soft) {
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    void restore() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

// Out of descriptors, the engine cannot accept the waiting client: it says so once and pauses
// accepting for a moment, again and again, instead of spinning on the listener; once
// descriptors are free the client is accepted and gets the stream.
TEST_F(TcpEngine, OutOfDescriptorsPausesAcceptingAndRetries) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker built in with it opens a pipe to test memory when it
    // first meets a handler; without a descriptor it takes the handler for a broken object.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
    listen();
    test::stdout_capture err(STDERR_FILENO);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // The lowest free descriptor number: with the limit there, no descriptor can be opened.
    const int lowest_free = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    fd_limit_guard limit;
    ASSERT_TRUE(limit.lower_to(static_cast<rlim_t>(lowest_free)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string pause =
        "Cannot accept a client on 127.0.0.1:0: Too many open files; "
        "accepting again every 100 ms until it works\n";
    const bool paused = err.wait_for(pause, 1, 5s);
    // A spinning listener would keep the poller thread busy through the shortage.
    const double busy =
        test::cpu_share([] { return test::thread_cpu_ticks("poller_thread"); }, 500ms);
    limit.restore();
    ASSERT_TRUE(paused) << err.text();
    EXPECT_LT(busy, 0.5);
    EXPECT_EQ(engine_->counters().clients_accepted.get(), 0U);

    ASSERT_TRUE(wait_accepted(1));
    const data_t b = record(1);
    ASSERT_TRUE(offer(b));
    EXPECT_TRUE(read_exactly(client, RECORD) == bytes_of(b));
    const std::vector<std::string> lines = test::lines_of(err.stop());
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0] + "\n", pause);
    EXPECT_EQ(lines.back().rfind("client 127.0.0.1:", 0), 0U);
    EXPECT_EQ(lines.back().substr(lines.back().size() - 10), " connected");
    close(client);
}

TEST_F(TcpEngine, StopsPromptlyWhileAReceiverNeverReads) {
    // The smallest buffers the system allows hold about 4 KB between them, so the first
    // 10240-byte buffer is cut short and the rest waits for writability that never comes.
    listen(1);
    test::stdout_capture out;
    tcp_peer client(port_, read_mode::never, 1);
    ASSERT_TRUE(client.connected());
    for (uint64_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(offer(record(i, MAX_BUFFER_SIZE)));
    }
    ASSERT_TRUE(out.wait_for(RETRY));

    stop_.request_stop();
    const auto began = std::chrono::steady_clock::now();
    poller_->stop_poller();
    EXPECT_LT(std::chrono::steady_clock::now() - began, test::scaled(5s));
    EXPECT_EQ(out.count("Socket error"), 0U);
}

// The drain at the end of a run: every client gets everything queued, then the end of its
// stream.
TEST_F(TcpEngine, DrainAndFinishEndsTheStreamAfterTheLastByte) {
    for (const bool fanout : {false, true}) {
        SCOPED_TRACE(fanout ? "fanout" : "newest client");
        poller_->stop_poller();
        engine_ = make_engine(fanout);
        ASSERT_EQ(poller_->start_poller("poller_thread"), 0);
        listen(4096);
        std::vector<std::unique_ptr<tcp_peer>> clients;
        for (int i = 0; i < (fanout ? 2 : 1); ++i) {
            clients.push_back(std::make_unique<tcp_peer>(port_, read_mode::slowly, 4096));
            ASSERT_TRUE(clients.back()->connected());
            ASSERT_TRUE(wait_accepted(static_cast<uint64_t>(i) + 1));
        }
        for (uint64_t i = 0; i < 30; ++i) {
            ASSERT_TRUE(offer(record(i, MAX_BUFFER_SIZE)));
        }
        auto drained = producer_->run([this] { return engine_->drain_and_finish(); });
        ASSERT_EQ(drained.wait_for(test::scaled(30s)), std::future_status::ready);
        EXPECT_TRUE(drained.get());
        const std::string expected = records(0, 30, MAX_BUFFER_SIZE);
        for (auto& client : clients) {
            ASSERT_TRUE(client->wait_for_eof(30s)) << client->size();
            EXPECT_TRUE(client->bytes() == expected) << client->size();
        }
    }
}

TEST_F(TcpEngine, DestructionClosesEverythingItOwns) {
    listen();
    tcp_peer client(port_, read_mode::everything);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(offer(record(1, 10)));
    ASSERT_TRUE(client.wait_for_size(10));

    poller_->stop_poller();
    const int fds_before = test::count_open_fds(getpid());
    engine_.reset();
    // The listener, the connection, the accept pause timer, and the send loop's two
    // eventfds and timer.
    EXPECT_EQ(test::count_open_fds(getpid()), fds_before - 6);
    EXPECT_TRUE(client.wait_for_eof());

    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    close(c);
}

TEST_F(TcpEngine, DebugModeDumpsEachBufferSent) {
    engine_->attach_dump(dump_);
    listen();
    test::stdout_capture out;
    tcp_peer client(port_, read_mode::everything);
    ASSERT_TRUE(client.connected());
    data_t b = make_compact_buffer("ABCDEFGHIJ", 10);
    ASSERT_TRUE(offer(b));
    ASSERT_TRUE(client.wait_for_size(10));
    ASSERT_TRUE(out.wait_for("=============================\n"));
    const std::string text = out.stop();
    EXPECT_NE(text.find("data length: 10\n41 42 43 44 45 46 47 48 \n49 4a \n"
                        "=============================\n"),
              std::string::npos)
        << text;
}

class TcpEngineFanout : public TcpEngine {
protected:
    void SetUp() override {
        TcpEngine::SetUp();
        engine_ = make_engine(true);
    }
};

// Every client gets every buffer from the one after it joined, in order, while the earlier
// ones go on getting theirs.
TEST_F(TcpEngineFanout, ThreeClientsJoiningAtDifferentTimesEachGetEverythingFromTheirJoin) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    std::vector<std::unique_ptr<tcp_peer>> clients;
    std::vector<uint64_t> joined;
    uint64_t seq = 0;
    for (int k = 0; k < 3; ++k) {
        // Whatever was offered before has gone out to the clients there were.
        ASSERT_TRUE(test::wait_until([&] { return engine_->counters().messages.get() == seq; }));
        clients.push_back(std::make_unique<tcp_peer>(port_, read_mode::everything));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(wait_accepted(static_cast<uint64_t>(k) + 1));
        joined.push_back(seq);
        for (int i = 0; i < 200; ++i, ++seq) {
            ASSERT_TRUE(offer(record(seq, 1 + (seq * 131) % MAX_BUFFER_SIZE)));
        }
    }
    for (size_t k = 0; k < clients.size(); ++k) {
        SCOPED_TRACE("client " + std::to_string(k));
        std::string expected;
        for (uint64_t s = joined[k]; s < seq; ++s) {
            expected += bytes_of(record(s, 1 + (s * 131) % MAX_BUFFER_SIZE));
        }
        ASSERT_TRUE(clients[k]->wait_for_size(expected.size()));
        EXPECT_TRUE(clients[k]->bytes() == expected) << clients[k]->size();
    }
    poller_->stop_poller();
    EXPECT_EQ(engine_->connection_count(), 3U);
    EXPECT_EQ(engine_->counters().clients_replaced.get(), 0U);
    EXPECT_EQ(err.stop(), test::client_line(*clients[0], "connected") +
                              test::client_line(*clients[1], "connected") +
                              test::client_line(*clients[2], "connected"));
}

// A client that stops reading falls behind; past 64 MiB it is dropped and named, and the
// others lose nothing.
TEST_F(TcpEngineFanout, AClientTooFarBehindIsDroppedAndTheOthersGoOn) {
    listen();
    test::stdout_capture err(STDERR_FILENO);
    tcp_peer reader(port_, read_mode::everything);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(wait_accepted(1));
    tcp_peer stuck(port_, read_mode::never, 4096);
    ASSERT_TRUE(stuck.connected());
    ASSERT_TRUE(wait_accepted(2));
    const data_t b = record(3, MAX_BUFFER_SIZE);
    // 64 MiB of backlog, and what the socket buffers hold besides.
    const uint64_t enough = (tcp_engine::FANOUT_MAX_BEHIND + (64ULL << 20)) / MAX_BUFFER_SIZE;
    uint64_t offered = 0;
    while (engine_->counters().fanout_drops.get() == 0 && offered < enough) {
        ASSERT_TRUE(offer(b));
        ++offered;
    }
    ASSERT_TRUE(test::wait_until([&] { return engine_->counters().fanout_drops.get() == 1; }));
    EXPECT_GT(offered * MAX_BUFFER_SIZE, tcp_engine::FANOUT_MAX_BEHIND);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(offer(b));
        ++offered;
    }
    ASSERT_TRUE(reader.wait_for_size(offered * MAX_BUFFER_SIZE, 60s)) << reader.size();
    EXPECT_EQ(reader.size(), offered * MAX_BUFFER_SIZE);
    poller_->stop_poller();
    EXPECT_EQ(engine_->connection_count(), 1U);

    const std::vector<std::string> lines = test::lines_of(err.stop());
    ASSERT_EQ(lines.size(), 3U);
    const std::string dropped = client_name(stuck.local_port()) + " dropped: ";
    const int64_t behind = number_in(lines[2], dropped, " bytes behind (fanout limit 64 MiB)");
    EXPECT_GT(behind, static_cast<int64_t>(tcp_engine::FANOUT_MAX_BEHIND)) << lines[2];
}

// An input file written with `bytes` and open for references to them.
std::shared_ptr<input_file> open_input(const std::string& path, const std::string& bytes) {
    test::write_file(path, bytes);
    auto file = std::make_shared<input_file>();
    file->fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    file->name = path;
    file->size_at_open = bytes.size();
    return file;
}

// References to two files, runs of them contiguous and not, between buffers that hold their
// bytes, through a reader slower than the sender: every byte arrives in order, cut messages
// resumed exactly, and the counts are those of the messages and bytes.
TEST_F(TcpEngine, FileReferencesAmongBuffersArriveExactThroughASlowReader) {
    listen(4096);
    test::temp_dir dir;
    const std::string a_bytes = test::pattern_payload(200000, 3);
    const std::string b_bytes = test::pattern_payload(50000, 9);
    const auto a = open_input(dir.file("a"), a_bytes);
    const auto b = open_input(dir.file("b"), b_bytes);
    test::stdout_capture out;
    tcp_peer client(port_, read_mode::slowly, 4096);
    ASSERT_TRUE(client.connected());
    std::string expected;
    uint64_t messages = 0;
    auto send_ref = [&](const std::shared_ptr<input_file>& f, const std::string& bytes,
                        uint64_t offset, uint64_t length) {
        expected += bytes.substr(offset, length);
        ++messages;
        return offer(make_file_buffer(f, offset, length));
    };
    for (uint64_t i = 0; i < 20; ++i) {
        // A contiguous run of a, a jump back within it, one piece of b, then bytes in hand.
        ASSERT_TRUE(send_ref(a, a_bytes, i * 9000, 4500));
        ASSERT_TRUE(send_ref(a, a_bytes, i * 9000 + 4500, 4500));
        ASSERT_TRUE(send_ref(a, a_bytes, i * 777, 1 + i * 311));
        ASSERT_TRUE(send_ref(b, b_bytes, i * 2500, 2500));
        data_t held = record(i, 1 + (i * 997) % MAX_BUFFER_SIZE);
        expected += bytes_of(held);
        ++messages;
        ASSERT_TRUE(offer(held));
    }
    ASSERT_TRUE(client.wait_for_size(expected.size(), 60s)) << client.size();
    EXPECT_TRUE(client.bytes() == expected);
    ASSERT_TRUE(test::wait_until([&] { return engine_->counters().messages.get() == messages; }));
    EXPECT_EQ(engine_->counters().bytes.get(), expected.size());
    EXPECT_GT(engine_->counters().partial_sends.get(), 0U);
    EXPECT_EQ(engine_->counters().damaged_inputs.get(), 0U);
}

// Fanout with references: a client that joins later gets every message from its join on,
// the first one everything, from the same open file.
TEST_F(TcpEngineFanout, FileReferencesReachEveryClientFromItsJoin) {
    listen();
    test::temp_dir dir;
    const std::string bytes = test::pattern_payload(400000, 5);
    const auto file = open_input(dir.file("f"), bytes);
    std::vector<std::unique_ptr<tcp_peer>> clients;
    uint64_t sent = 0;
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(
            test::wait_until([&] { return engine_->counters().messages.get() == sent / 10000; }));
        clients.push_back(std::make_unique<tcp_peer>(port_, read_mode::everything));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(wait_accepted(static_cast<uint64_t>(k) + 1));
        for (int i = 0; i < 20; ++i, sent += 10000) {
            ASSERT_TRUE(offer(make_file_buffer(file, sent, 10000)));
        }
    }
    ASSERT_TRUE(clients[0]->wait_for_size(bytes.size()));
    EXPECT_TRUE(clients[0]->bytes() == bytes);
    ASSERT_TRUE(clients[1]->wait_for_size(bytes.size() / 2));
    EXPECT_TRUE(clients[1]->bytes() == bytes.substr(bytes.size() / 2));
}

// A file that shrank after its references were queued: the bytes it still has go out, the
// rest of it is skipped with one line and counted as a damaged input, and what follows it
// goes on.
TEST_F(TcpEngine, AFileThatShrankUnderItsReferencesIsSkippedFromWhereItEnds) {
    listen();
    test::temp_dir dir;
    const std::string bytes = test::pattern_payload(100000, 1);
    const auto file = open_input(dir.file("shrinks"), bytes);
    for (uint64_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(offer(make_file_buffer(file, i * 10000, 10000)));
    }
    const data_t after = record(42);
    ASSERT_TRUE(offer(after));
    ASSERT_EQ(truncate(dir.file("shrinks").c_str(), 35000), 0);
    test::stdout_capture err(STDERR_FILENO);
    tcp_peer client(port_, read_mode::everything);
    ASSERT_TRUE(client.connected());
    const std::string expected = bytes.substr(0, 35000) + bytes_of(after);
    ASSERT_TRUE(client.wait_for_size(expected.size()));
    EXPECT_TRUE(client.bytes() == expected);
    ASSERT_TRUE(test::wait_until([&] { return engine_->counters().messages.get() == 4; }));
    EXPECT_EQ(engine_->counters().bytes.get(), expected.size());
    EXPECT_EQ(engine_->counters().damaged_inputs.get(), 1U);
    EXPECT_EQ(err.stop(), test::client_line(client, "connected") + dir.file("shrinks") +
                              ": cannot read at byte 35000: the file ends there, but held "
                              "100000 bytes when it was opened (it shrank while it was read); "
                              "the rest of the file is skipped\n");
}

}  // namespace
}  // namespace kor
