#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "support/wait.h"

namespace kor::test {

namespace {

constexpr int POLL_SLICE_MS = 20;

}  // namespace

tcp_peer::tcp_peer(uint16_t port, read_mode mode, int rcvbuf, size_t bytes_per_second)
    : fd_(-1), local_port_(0), mode_(mode), rate_(bytes_per_second), stop_(false), eof_(false) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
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
        return;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    local_port_ = ntohs(addr.sin_port);
    fd_ = fd;
    if (mode_ != read_mode::never) {
        reader_ = std::thread(&tcp_peer::run, this);
    }
}

tcp_peer::~tcp_peer() { disconnect(true); }

size_t tcp_peer::allowance(std::chrono::steady_clock::time_point start, size_t taken) const {
    if (mode_ != read_mode::at_rate) {
        return SIZE_MAX;
    }
    // The allowance grows with the time since the start, so sleeps that run long do not
    // lower the rate.
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    const auto allowed = static_cast<size_t>(static_cast<double>(rate_) *
                                             static_cast<double>(elapsed.count()) / 1e6);
    return allowed > taken ? allowed - taken : 0;
}

void tcp_peer::run() {
    // at_rate reads at most about 5 ms worth at a time.
    const size_t chunk_size = mode_ == read_mode::slowly    ? 1024
                              : mode_ == read_mode::at_rate ? std::max<size_t>(1, rate_ / 200)
                                                            : 65536;
    std::vector<char> chunk(chunk_size);
    const auto start = std::chrono::steady_clock::now();
    size_t taken = 0;
    while (!stop_.load()) {
        const size_t allowed = allowance(start, taken);
        if (allowed == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, POLL_SLICE_MS) <= 0) {
            continue;
        }
        const ssize_t n = read(fd_, chunk.data(), std::min(chunk.size(), allowed));
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            eof_ = true;
            changed_.notify_all();
            return;
        }
        taken += static_cast<size_t>(n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            data_.append(chunk.data(), static_cast<size_t>(n));
            changed_.notify_all();
        }
        if (mode_ == read_mode::slowly) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

std::string tcp_peer::bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
}

size_t tcp_peer::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_.size();
}

bool tcp_peer::eof() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return eof_;
}

bool tcp_peer::wait_for_size(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] { return data_.size() >= n; });
}

bool tcp_peer::wait_for_eof(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] { return eof_; });
}

void tcp_peer::disconnect(bool reset) {
    stop_.store(true);
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fd_ >= 0) {
        if (reset) {
            const linger abort_on_close{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        }
        ::close(fd_);
        fd_ = -1;
    }
}

udp_peer::udp_peer(const udp_peer_options& options) : fd_(-1), port_(0), stop_(false) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // RCVBUFFORCE passes the system limit where we may; plain RCVBUF otherwise.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &options.rcvbuf, sizeof(options.rcvbuf)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.rcvbuf, sizeof(options.rcvbuf));
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    addr.sin_addr.s_addr = inet_addr(options.bind_ip.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return;
    }
    std::vector<std::string> groups = options.more_groups;
    if (!options.group.empty()) {
        groups.insert(groups.begin(), options.group);
    }
    for (const std::string& group : groups) {
        ip_mreq request{};
        request.imr_multiaddr.s_addr = inet_addr(group.c_str());
        request.imr_interface.s_addr =
            options.iface_ip.empty() ? htonl(INADDR_ANY) : inet_addr(options.iface_ip.c_str());
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
            ::close(fd);
            return;
        }
    }
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    fd_ = fd;
    reader_ = std::thread(&udp_peer::run, this);
}

udp_peer::~udp_peer() {
    stop_.store(true);
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void udp_peer::run() {
    std::vector<char> datagram(65536);
    while (!stop_.load()) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, POLL_SLICE_MS) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd_, datagram.data(), datagram.size(), 0);
        if (n < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        datagrams_.emplace_back(datagram.data(), static_cast<size_t>(n));
        changed_.notify_all();
    }
}

std::vector<std::string> udp_peer::datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

size_t udp_peer::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_.size();
}

bool udp_peer::wait_for_count(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] { return datagrams_.size() >= n; });
}

bool send_datagram(const std::string& ip, uint16_t port, const std::string& payload,
                   const std::string& device, int loop) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    if (!device.empty()) {
        setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                   static_cast<socklen_t>(device.size()));
    }
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = inet_addr(ip.c_str());
    const ssize_t n = ::sendto(s, payload.data(), payload.size(), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(s);
    return n == static_cast<ssize_t>(payload.size());
}

}  // namespace kor::test
