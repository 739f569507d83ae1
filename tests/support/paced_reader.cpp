/*
 * Drains a loopback TCP connection slowly enough for the sender to feel back-pressure. The
 * constructor connects and starts a thread on run(), which compares the bytes it has taken with
 * what the elapsed time allows, reads the difference in small slices and appends them to data_.
 * data_ and eof_ are guarded by mutex_, and changed_ wakes wait_for_size() after either changes.
 */
#include "support/paced_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace kor::test {

namespace {

constexpr auto SLICE = std::chrono::milliseconds(5);

// Each try gets a new socket, because one whose connect failed cannot portably be used again.
int connect_once(uint16_t port, int rcvbuf) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (rcvbuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

paced_reader::paced_reader(uint16_t port, size_t bytes_per_second, int rcvbuf,
                           std::chrono::milliseconds connect_timeout)
    : fd_(-1), rate_(bytes_per_second), stop_(false), eof_(false) {
    const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
    // The first try comes before the clock is checked, so even a zero timeout connects once.
    while ((fd_ = connect_once(port, rcvbuf)) < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd_ >= 0) {
        reader_ = std::thread(&paced_reader::run, this);
    }
}

paced_reader::~paced_reader() {
    // Stop, join, close, in this order: the thread must be done with fd_ before the number is
    // released.
    stop_.store(true);
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void paced_reader::run() {
    // The allowance grows with the time since the start, so sleeps that run long do not
    // lower the rate; at most one slice's worth is read at a time.
    const auto start = std::chrono::steady_clock::now();
    // 100000 bytes/s gives slices of 500 bytes. 100 bytes/s would round to 0, and a zero-length
    // read returns 0 just like a closed connection, hence the minimum of 1.
    const size_t slice_bytes = std::max<size_t>(1, rate_ * SLICE.count() / 1000);
    std::vector<char> chunk(slice_bytes);
    size_t taken = 0;
    while (!stop_.load()) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        const auto allowed = static_cast<size_t>(static_cast<double>(rate_) *
                                                 static_cast<double>(elapsed.count()) / 1e6);
        // Past this check allowed - taken is at least 1, so it cannot wrap around.
        if (allowed <= taken) {
            std::this_thread::sleep_for(SLICE);
            continue;
        }
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(SLICE.count())) <= 0) {
            continue;
        }
        const ssize_t n = read(fd_, chunk.data(), std::min(chunk.size(), allowed - taken));
        // A read error ends the stream just as an orderly close does.
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            eof_ = true;
            changed_.notify_all();
            return;
        }
        taken += static_cast<size_t>(n);
        std::lock_guard<std::mutex> lock(mutex_);
        data_.append(chunk.data(), static_cast<size_t>(n));
        changed_.notify_all();
    }
}

std::string paced_reader::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

size_t paced_reader::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.size();
}

bool paced_reader::eof() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return eof_;
}

bool paced_reader::wait_for_size(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // End of stream also ends the wait, so the size is checked again: 80 bytes and a close while
    // waiting for 100 return false.
    return changed_.wait_for(lock, timeout, [&] { return data_.size() >= n || eof_; }) &&
           data_.size() >= n;
}

}  // namespace kor::test
