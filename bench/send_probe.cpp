// The measuring end of bench/scripts/send_path.py: writes the inputs it replays (messages that
// carry their sequence number) and receives what a replay_sender process sends, on one thread.
// UDP arrivals are timed by the kernel (SO_TIMESTAMPNS), TCP reads by CLOCK_MONOTONIC here.
//
//   send_probe capture PATH COUNT SIZE   a capture of COUNT Ethernet/IPv4/UDP frames whose
//                                        SIZE-byte payloads start with their number
//   send_probe chunks PATH COUNT         a plain file of COUNT 10240-byte chunks, each starting
//                                        with its number
//   send_probe udp [options]             binds 127.0.0.1 on a free port, prints "port N"
//   send_probe tcp PORT [options]        connects to 127.0.0.1:PORT, prints "connected"
//   send_probe timer PERIOD_US COUNT     how late a timerfd wakes this thread: COUNT absolute
//                                        deadlines PERIOD_US apart, as a pacing wait sleeps
// options: --expect N (datagrams, or bytes for TCP: "complete" is printed once they are in),
//   --skip-ms S (the measured window starts S ms after the first arrival), --bps B (the
//   requested rate: rate error and gap error against B), --message-size N (TCP: the size that
//   turns bytes into messages), --period N (UDP: numbers restart after N, the input's count).
// Prints "first" at the first arrival. A line "stop" (or the end of) standard input ends the
// run: "result {...}" with the figures as one JSON object. Ends by itself after --limit-s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fd.h"
#include "bench/support/loopback.h"
#include "support/capture_writer.h"

namespace {

constexpr size_t CHUNK_SIZE = 10240;  // what replay_sender cuts a plain file into
constexpr unsigned RECEIVE_BATCH = 64;
constexpr size_t TCP_READ_SIZE = 1 << 20;
constexpr int RECEIVE_BUFFER = 32 << 20;
constexpr int64_t NS_PER_S = 1000000000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "send_probe: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The payload of message `seq`: its number (little-endian) and then a pattern.
std::string numbered_payload(size_t size, uint32_t seq) {
    std::string p = kor::test::pattern_payload(size, static_cast<uint8_t>(seq));
    for (size_t i = 0; i < 4 && i < size; ++i) {
        p[i] = static_cast<char>((seq >> (8 * i)) & 0xff);
    }
    return p;
}

uint32_t read_seq(const char* bytes, size_t n) {
    uint32_t seq = 0;
    for (size_t i = 0; i < 4 && i < n; ++i) {
        seq |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    return seq;
}

struct options {
    uint64_t expect = 0;
    int64_t skip_ns = 0;
    double bps = 0;
    double message_size = 200;
    uint64_t period = 0;
    int64_t limit_ns = 300 * NS_PER_S;
};

options parse_options(int argc, char** argv, int from) {
    options o;
    for (int i = from; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const double value = std::strtod(argv[i + 1], nullptr);
        if (name == "--expect") {
            o.expect = static_cast<uint64_t>(value);
        } else if (name == "--skip-ms") {
            o.skip_ns = static_cast<int64_t>(value * 1e6);
        } else if (name == "--bps") {
            o.bps = value;
        } else if (name == "--message-size") {
            o.message_size = value;
        } else if (name == "--period") {
            o.period = static_cast<uint64_t>(value);
        } else if (name == "--limit-s") {
            o.limit_ns = static_cast<int64_t>(value * 1e9);
        } else {
            std::fprintf(stderr, "send_probe: unknown option %s\n", name.c_str());
            std::exit(2);
        }
    }
    return o;
}

// The value below which the fraction q of `values` lie (nearest rank); 0 when empty.
double percentile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    const auto rank =
        std::min(values.size() - 1, static_cast<size_t>(q * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                     values.end());
    return values[rank];
}

// Reads standard input without blocking; true once it holds "stop" or has ended.
bool stop_requested(std::string& pending) {
    char text[256];
    const ssize_t n = ::read(STDIN_FILENO, text, sizeof(text));
    if (n <= 0) {
        return n == 0 || (errno != EAGAIN && errno != EINTR);
    }
    pending.append(text, static_cast<size_t>(n));
    return pending.find("stop") != std::string::npos;
}

// Waits for data on fd or a line on standard input, 100 ms at most. True when fd is readable.
bool wait_readable(int fd, bool& stop, std::string& pending) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, 2, 100) < 0 && errno != EINTR) {
        fail("poll");
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0 && stop_requested(pending)) {
        stop = true;
    }
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

struct datagram {
    int64_t ts_ns;  // kernel receive time (CLOCK_REALTIME)
    uint32_t seq;
    uint32_t length;
};

int run_udp(const options& o) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    // Forced past rmem_max when run as root, so a receiver descheduled for a moment loses
    // nothing at top speed.
    kor::bench::set_receive_buffer(fd, RECEIVE_BUFFER);
    const int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) != 0) {
        fail("SO_TIMESTAMPNS");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fail("bind");
    }
    std::printf("port %u\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    // Only the number is read: MSG_TRUNC reports each datagram's full length anyway.
    char heads[RECEIVE_BATCH][8];
    alignas(cmsghdr) char controls[RECEIVE_BATCH][CMSG_SPACE(sizeof(timespec))];
    iovec iov[RECEIVE_BATCH];
    mmsghdr headers[RECEIVE_BATCH];
    std::vector<datagram> seen;
    seen.reserve(1 << 20);
    std::string pending;
    bool stop = false;
    bool complete = false;
    const int64_t limit = kor::mono_ns() + o.limit_ns;
    while (!stop && kor::mono_ns() < limit) {
        if (!wait_readable(fd, stop, pending)) {
            continue;
        }
        for (unsigned i = 0; i < RECEIVE_BATCH; ++i) {
            iov[i] = iovec{heads[i], sizeof(heads[i])};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_control = controls[i];
            headers[i].msg_hdr.msg_controllen = sizeof(controls[i]);
        }
        const int n = recvmmsg(fd, headers, RECEIVE_BATCH, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            fail("recvmmsg");
        }
        for (int i = 0; i < n; ++i) {
            const msghdr& h = headers[i].msg_hdr;
            int64_t ts = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr;
                 c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t{};
                    std::memcpy(&t, CMSG_DATA(c), sizeof(t));
                    ts = static_cast<int64_t>(t.tv_sec) * NS_PER_S + t.tv_nsec;
                }
            }
            const uint32_t length = headers[i].msg_len;
            seen.push_back(datagram{ts, read_seq(heads[i], std::min<size_t>(length, 4)), length});
        }
        if (seen.size() == static_cast<size_t>(n)) {
            say("first");
        }
        if (!complete && o.expect != 0 && seen.size() >= o.expect) {
            complete = true;
            say("complete");
        }
    }
    close(fd);

    // The window: from the first arrival at least skip after the very first one.
    size_t from = 0;
    while (from < seen.size() && seen[from].ts_ns < seen.front().ts_ns + o.skip_ns) {
        ++from;
    }
    uint64_t bytes = 0;
    for (const datagram& d : seen) {
        bytes += d.length;
    }
    const size_t count = seen.size() - from;
    double seconds = 0;
    uint64_t window_bytes = 0;  // after the window's first datagram
    uint64_t span = 0;          // numbers advanced over the window (passes unwrapped)
    uint64_t reordered = 0;
    std::vector<double> gap_errors_us;
    gap_errors_us.reserve(count);
    double max_gap_us = 0;
    for (size_t i = from + 1; i < seen.size(); ++i) {
        const datagram& a = seen[i - 1];
        const datagram& b = seen[i];
        window_bytes += b.length;
        uint64_t step = 1;
        if (o.period != 0) {
            step = (b.seq + o.period - a.seq % o.period) % o.period;
            if (step > o.period / 2) {
                ++reordered;
                step = 0;
            }
        }
        span += step;
        const double gap_us = static_cast<double>(b.ts_ns - a.ts_ns) / 1e3;
        max_gap_us = std::max(max_gap_us, gap_us);
        if (step == 1 && o.bps > 0) {
            // The pacing's own arithmetic: a message's share of time in whole microseconds.
            const double ideal_us = std::floor(static_cast<double>(b.length) * 8e6 / o.bps);
            gap_errors_us.push_back(std::fabs(gap_us - ideal_us));
        }
    }
    if (count >= 2) {
        seconds = static_cast<double>(seen.back().ts_ns - seen[from].ts_ns) / 1e9;
    }
    // The rate as the least-squares slope of bits sent against arrival time: a few late
    // datagrams at the ends of a short window move it far less than they move bytes / time.
    double fit_bps = 0;
    if (count >= 3) {
        double n = 0, sum_b = 0, sum_t = 0, sum_bb = 0, sum_bt = 0;
        double bits = 0;
        for (size_t i = from; i < seen.size(); ++i) {
            if (i > from) {
                bits += static_cast<double>(seen[i].length) * 8;
            }
            const double t = static_cast<double>(seen[i].ts_ns - seen[from].ts_ns) / 1e9;
            n += 1;
            sum_b += bits;
            sum_t += t;
            sum_bb += bits * bits;
            sum_bt += bits * t;
        }
        const double var_b = sum_bb - sum_b * sum_b / n;
        const double cov_bt = sum_bt - sum_b * sum_t / n;
        fit_bps = cov_bt > 0 ? var_b / cov_bt : 0;
    }
    const double got_bps = seconds > 0 ? static_cast<double>(window_bytes) * 8 / seconds : 0;
    const double lost = span + 1 > count ? static_cast<double>(span + 1 - count) : 0;
    std::printf(
        "result {\"datagrams\": %zu, \"bytes\": %llu, \"window_datagrams\": %zu, "
        "\"window_s\": %.6f, \"msgs_per_s\": %.3f, \"sent_msgs_per_s\": %.3f, "
        "\"MB_per_s\": %.6f, \"got_bps\": %.3f, \"rate_err_pct\": %.6f, "
        "\"fit_rate_err_pct\": %.6f, \"lost\": %.0f, "
        "\"lost_pct\": %.6f, \"reordered\": %llu, \"gap_err_p50_us\": %.3f, "
        "\"gap_err_p90_us\": %.3f, "
        "\"gap_err_p99_us\": %.3f, \"gap_err_max_us\": %.3f, \"gap_max_us\": %.3f}\n",
        seen.size(), static_cast<unsigned long long>(bytes), count, seconds,
        seconds > 0 ? static_cast<double>(count - 1) / seconds : 0.0,
        seconds > 0 ? static_cast<double>(span) / seconds : 0.0,
        seconds > 0 ? static_cast<double>(window_bytes) / seconds / 1e6 : 0.0, got_bps,
        o.bps > 0 && seconds > 0 ? (got_bps - o.bps) / o.bps * 100 : 0.0,
        o.bps > 0 && fit_bps > 0 ? (fit_bps - o.bps) / o.bps * 100 : 0.0, lost,
        span > 0 ? lost / static_cast<double>(span + 1) * 100 : 0.0,
        static_cast<unsigned long long>(reordered), percentile(gap_errors_us, 0.5),
        percentile(gap_errors_us, 0.9), percentile(gap_errors_us, 0.99),
        percentile(gap_errors_us, 1.0), max_gap_us);
    std::fflush(stdout);
    return 0;
}

int run_tcp(uint16_t port, const options& o) {
    // The sender may still be setting up: retry for up to 10 s.
    kor::unique_fd conn = kor::bench::connect_loopback(port, false, std::chrono::seconds(10));
    const int fd = conn.get();
    say("connected");

    struct read_record {
        int64_t ns;
        uint64_t bytes;
    };
    std::vector<read_record> reads;
    reads.reserve(1 << 20);
    std::vector<char> buffer(TCP_READ_SIZE);
    uint64_t total = 0;
    std::string pending;
    bool stop = false;
    bool complete = false;
    bool ended = false;
    const int64_t limit = kor::mono_ns() + o.limit_ns;
    while (!stop && kor::mono_ns() < limit) {
        if (ended) {
            wait_readable(STDIN_FILENO, stop, pending);
            continue;
        }
        if (!wait_readable(fd, stop, pending)) {
            continue;
        }
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n == 0) {
            ended = true;  // the sender closed; wait for the stop all the same
            continue;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            fail("recv");
        }
        total += static_cast<uint64_t>(n);
        reads.push_back(read_record{kor::mono_ns(), static_cast<uint64_t>(n)});
        if (reads.size() == 1) {
            say("first");
        }
        if (!complete && o.expect != 0 && total >= o.expect) {
            complete = true;
            say("complete");
        }
    }
    conn.reset();

    size_t from = 0;
    while (from < reads.size() && reads[from].ns < reads.front().ns + o.skip_ns) {
        ++from;
    }
    uint64_t window_bytes = 0;
    for (size_t i = from + 1; i < reads.size(); ++i) {
        window_bytes += reads[i].bytes;
    }
    const double seconds =
        reads.size() >= from + 2 ? static_cast<double>(reads.back().ns - reads[from].ns) / 1e9 : 0;
    const double got_bps = seconds > 0 ? static_cast<double>(window_bytes) * 8 / seconds : 0;
    std::printf(
        "result {\"bytes\": %llu, \"reads\": %zu, \"window_s\": %.6f, \"msgs_per_s\": %.3f, "
        "\"MB_per_s\": %.6f, \"got_bps\": %.3f, \"rate_err_pct\": %.6f, \"ended\": %s}\n",
        static_cast<unsigned long long>(total), reads.size(), seconds,
        seconds > 0 ? static_cast<double>(window_bytes) / o.message_size / seconds : 0.0,
        seconds > 0 ? static_cast<double>(window_bytes) / seconds / 1e6 : 0.0, got_bps,
        o.bps > 0 && seconds > 0 ? (got_bps - o.bps) / o.bps * 100 : 0.0, ended ? "true" : "false");
    std::fflush(stdout);
    return 0;
}

// The machine's floor for any pacing wait that sleeps: the lateness of timer wake-ups.
int run_timer(int64_t period_ns, uint32_t count) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (fd < 0) {
        fail("timerfd_create");
    }
    std::vector<double> late_us;
    late_us.reserve(count);
    int64_t due = kor::mono_ns();
    for (uint32_t i = 0; i < count; ++i) {
        due += period_ns;
        itimerspec spec{};
        spec.it_value.tv_sec = static_cast<time_t>(due / NS_PER_S);
        spec.it_value.tv_nsec = static_cast<long>(due % NS_PER_S);
        if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
            fail("timerfd_settime");
        }
        uint64_t expirations = 0;
        if (::read(fd, &expirations, sizeof(expirations)) != sizeof(expirations)) {
            fail("read timerfd");
        }
        const int64_t now = kor::mono_ns();
        late_us.push_back(static_cast<double>(now - due) / 1e3);
        due = std::max(due, now);  // a late wake-up does not make the next ones late
    }
    close(fd);
    std::printf(
        "result {\"period_us\": %.1f, \"count\": %u, \"late_p50_us\": %.3f, "
        "\"late_p90_us\": %.3f, \"late_p99_us\": %.3f, \"late_p999_us\": %.3f, "
        "\"late_max_us\": %.3f}\n",
        static_cast<double>(period_ns) / 1e3, count, percentile(late_us, 0.5),
        percentile(late_us, 0.9), percentile(late_us, 0.99), percentile(late_us, 0.999),
        percentile(late_us, 1.0));
    std::fflush(stdout);
    return 0;
}

void write_capture(const std::string& path, uint32_t count, size_t size) {
    kor::test::capture_writer writer(path);
    for (uint32_t m = 0; m < count; ++m) {
        writer.add(kor::test::udp_frame(numbered_payload(size, m)));
    }
}

void write_chunks(const std::string& path, uint32_t count) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (uint32_t m = 0; m < count; ++m) {
        const std::string chunk = numbered_payload(CHUNK_SIZE, m);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    if (!out.flush()) {
        fail("write " + path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "capture" && argc == 5) {
            write_capture(argv[2], static_cast<uint32_t>(std::stoul(argv[3])), std::stoul(argv[4]));
            return 0;
        }
        if (mode == "chunks" && argc == 4) {
            write_chunks(argv[2], static_cast<uint32_t>(std::stoul(argv[3])));
            return 0;
        }
        if (mode == "timer" && argc == 4) {
            return run_timer(static_cast<int64_t>(std::stod(argv[2]) * 1e3),
                             static_cast<uint32_t>(std::stoul(argv[3])));
        }
        if (mode == "udp") {
            return run_udp(parse_options(argc, argv, 2));
        }
        if (mode == "tcp" && argc >= 3) {
            return run_tcp(static_cast<uint16_t>(std::stoul(argv[2])),
                           parse_options(argc, argv, 3));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "send_probe: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: send_probe capture PATH COUNT SIZE | chunks PATH COUNT | udp [options] |"
                 " tcp PORT [options] | timer PERIOD_US COUNT\n");
    return 2;
}
