/*
 * Plays the far end of network connections: a TCP client, a UDP receiver and a sender of single
 * datagrams. A peer opens its socket in the constructor and stores it in fd_ only when the
 * connection, or the bind and the joins, have worked; otherwise fd_ stays -1 and no thread starts.
 * The reader thread polls in short slices, appends what arrives under the mutex and signals the
 * condition variable the wait calls sleep on. Teardown sets the stop flag, joins the reader and
 * only then closes the socket, so the reader cannot use a closed descriptor.
 */
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <net/if.h>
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

// Bounds how long a reader sits in poll before it looks at the stop flag again, and so how long a
// join waits for an idle peer.
constexpr int POLL_SLICE_MS = 20;

// Every IPv6 literal has a colon and no dotted IPv4 address does, which is enough to choose the
// family.
bool is_v6(const std::string& ip) { return ip.find(':') != std::string::npos; }

// ip (either family) and port as a socket address; its length in `len`.
sockaddr_storage socket_address(const std::string& ip, uint16_t port, socklen_t& len) {
    // Large enough for either family and zeroed, so fields not set below, such as the flow label,
    // stay 0.
    sockaddr_storage storage{};
    if (is_v6(ip)) {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        std::string text = ip;
        const size_t percent = text.find('%');
        // A link-local address may carry its interface, as in fe80::1%eth0. The name behind the
        // percent sign becomes the scope id and is cut off, because inet_pton accepts only the
        // bare address.
        if (percent != std::string::npos) {
            a.sin6_scope_id = if_nametoindex(text.substr(percent + 1).c_str());
            text.resize(percent);
        }
        inet_pton(AF_INET6, text.c_str(), &a.sin6_addr);
        len = sizeof(a);
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = inet_addr(ip.c_str());
        len = sizeof(a);
    }
    return storage;
}

std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        // The brackets keep the port's colon apart from those of the address.
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
}

}  // namespace

tcp_peer::tcp_peer(uint16_t port, read_mode mode, int rcvbuf, size_t bytes_per_second,
                   const std::string& host)
    : fd_(-1), local_port_(0), mode_(mode), rate_(bytes_per_second), stop_(false), eof_(false) {
    const int fd = socket(is_v6(host) ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // Has to come before connect: the window scale is settled in the handshake, from the buffer
    // size of that moment.
    if (rcvbuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    socklen_t len = 0;
    sockaddr_storage addr = socket_address(host, port, len);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return;
    }
    len = sizeof(addr);
    // The system chooses the local port during connect, so it can be read back only now.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port lies at the same place in both families' addresses.
    local_port_ = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    // Set before the thread starts, since run() reads fd_ without a lock.
    fd_ = fd;
    // Without a reader data_ stays empty and eof_ false, even after the sender has closed, so
    // waiting for either runs into its deadline.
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
    // At 200000 bytes a second, 10 ms after the start allow 2000 bytes in total; with 1500 taken,
    // 500 are left.
    const auto allowed = static_cast<size_t>(static_cast<double>(rate_) *
                                             static_cast<double>(elapsed.count()) / 1e6);
    // The sizes are unsigned, so the comparison must come before the subtraction.
    return allowed > taken ? allowed - taken : 0;
}

void tcp_peer::run() {
    // at_rate reads at most about 5 ms worth at a time.
    const size_t chunk_size = mode_ == read_mode::slowly    ? 1024
                              : mode_ == read_mode::at_rate ? std::max<size_t>(1, rate_ / 200)
                                                            : 65536;
    // The chunk must not be empty: a read of 0 bytes returns 0 and would pass for the end of the
    // stream. A rate of 200000 gives 1000 bytes, and any rate below 200 gives 1.
    std::vector<char> chunk(chunk_size);
    const auto start = std::chrono::steady_clock::now();
    size_t taken = 0;
    while (!stop_.load()) {
        const size_t allowed = allowance(start, taken);
        // Only at_rate gets here, when it is ahead of its rate; a rate of 0 stays in this branch
        // until the stop.
        if (allowed == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd pfd{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the stop flag.
        if (poll(&pfd, 1, POLL_SLICE_MS) <= 0) {
            continue;
        }
        const ssize_t n = read(fd_, chunk.data(), std::min(chunk.size(), allowed));
        // An orderly close (0) and an error such as a reset (-1) both count as the end. The bytes
        // received before stay readable.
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
        // The pause lies outside the lock, so the waiters just woken can look at the data
        // meanwhile.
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
    // Returns at once when the bytes are already there. An early end of the stream does not cut
    // the wait short.
    return changed_.wait_for(lock, scaled(timeout), [&] { return data_.size() >= n; });
}

bool tcp_peer::wait_for_eof(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout), [&] { return eof_; });
}

// May be called again: the thread is then no longer joinable and fd_ is -1, so the destructor does
// nothing after an explicit call. What was received stays available.
void tcp_peer::disconnect(bool reset) {
    stop_.store(true);
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fd_ >= 0) {
        if (reset) {
            // Lingering switched on with a time of 0 makes close abort the connection instead of
            // shutting it down in order.
            const linger abort_on_close{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        }
        ::close(fd_);
        fd_ = -1;
    }
}

udp_peer::udp_peer(const udp_peer_options& options) : fd_(-1), port_(0), stop_(false) {
    const bool v6 = is_v6(options.bind_ip);
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // RCVBUFFORCE passes the system limit where we may; plain RCVBUF otherwise.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &options.rcvbuf, sizeof(options.rcvbuf)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.rcvbuf, sizeof(options.rcvbuf));
    }
    const int one = 1;
    if (options.port != 0 || !options.group.empty() || !options.more_groups.empty()) {
        // Receivers of a group share its port. A unicast receiver on a port the system
        // chooses keeps it to itself: two such sockets may be given the same port, and one
        // test's datagrams would reach the receiver of another running beside it.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    // Each datagram's TTL or hop limit comes with it.
    if (v6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof(one));
    } else {
        setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof(one));
    }
    socklen_t len = 0;
    sockaddr_storage addr = socket_address(options.bind_ip, options.port, len);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        ::close(fd);
        return;
    }
    std::vector<std::string> groups = options.more_groups;
    // Both ways of naming groups end in one list, so a receiver may use `more_groups` alone.
    if (!options.group.empty()) {
        groups.insert(groups.begin(), options.group);
    }
    if (!groups.empty()) {
        // Only the groups joined here: by default the system hands a socket bound to the
        // wildcard address every group's datagrams to its port that any socket joined.
        const int zero = 0;
        if (v6) {
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof(zero));
        } else {
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof(zero));
        }
    }
    for (const std::string& group : groups) {
        int rc = 0;
        // The source filter applies only to a group equal to `group`; the others are joined for
        // any source.
        if (!options.group_source.empty() && group == options.group) {
            group_source_req request{};
            socklen_t unused = 0;
            const sockaddr_storage g = socket_address(group, 0, unused);
            const sockaddr_storage from = socket_address(options.group_source, 0, unused);
            memcpy(&request.gsr_group, &g, sizeof(g));
            memcpy(&request.gsr_source, &from, sizeof(from));
            request.gsr_interface =
                v6 && !options.iface_ip.empty() ? if_nametoindex(options.iface_ip.c_str()) : 0;
            rc = setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, MCAST_JOIN_SOURCE_GROUP, &request,
                            sizeof(request));
        } else if (v6) {
            // iface_ip names the interface here.
            ipv6_mreq request{};
            inet_pton(AF_INET6, group.c_str(), &request.ipv6mr_multiaddr);
            request.ipv6mr_interface =
                options.iface_ip.empty() ? 0 : if_nametoindex(options.iface_ip.c_str());
            rc = setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request));
        } else {
            ip_mreq request{};
            request.imr_multiaddr.s_addr = inet_addr(group.c_str());
            request.imr_interface.s_addr =
                options.iface_ip.empty() ? htonl(INADDR_ANY) : inet_addr(options.iface_ip.c_str());
            rc = setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
        }
        // One failed join gives up the whole receiver, so ok() being true means that every group
        // was joined.
        if (rc != 0) {
            ::close(fd);
            return;
        }
    }
    len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // With port 0 asked for, this is where the number the system chose becomes known.
    port_ = ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    fd_ = fd;
    reader_ = std::thread(&udp_peer::run, this);
}

// The join comes before the close, and before the mutex and the lists the reader uses are
// destroyed.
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
    // Larger than the greatest UDP payload over IPv4 (65507 bytes), so such a datagram is not cut.
    std::vector<char> datagram(65536);
    while (!stop_.load()) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, POLL_SLICE_MS) <= 0) {
            continue;
        }
        sockaddr_storage from{};
        iovec iov{datagram.data(), datagram.size()};
        alignas(cmsghdr) char control[256];
        // Filled in anew for each datagram, because recvmsg overwrites the name and control
        // lengths with what it used.
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd_, &message, 0);
        // Unlike on a TCP stream, 0 is no end here but an empty datagram, which is recorded like
        // any other.
        if (n < 0) {
            continue;
        }
        received_datagram r;
        r.payload.assign(datagram.data(), static_cast<size_t>(n));
        r.from = address_text(from);
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            // Either family delivers the value as an int. When no such message came along,
            // hop_limit keeps its -1.
            if ((c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT) ||
                (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)) {
                memcpy(&r.hop_limit, CMSG_DATA(c), sizeof(r.hop_limit));
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Both lists grow under one lock, so the same index means the same datagram in each. The
        // payload is copied here before `r` is moved from below.
        datagrams_.push_back(r.payload);
        received_.push_back(std::move(r));
        changed_.notify_all();
    }
}

std::vector<std::string> udp_peer::datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

std::vector<received_datagram> udp_peer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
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
    const bool v6 = is_v6(ip);
    const int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    if (!device.empty()) {
        setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                   static_cast<socklen_t>(device.size()));
    }
    if (v6) {
        setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &loop, sizeof(loop));
        const unsigned int index = device.empty() ? 0 : if_nametoindex(device.c_str());
        // Index 0 means no device was given or none has that name; the option is then left unset.
        if (index != 0) {
            setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
        }
    } else {
        setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    }
    socklen_t len = 0;
    const sockaddr_storage to = socket_address(ip, port, len);
    const ssize_t n =
        ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), len);
    close(s);
    // A failed send returns -1, which equals no size; an empty payload counts as sent when 0 comes
    // back.
    return n == static_cast<ssize_t>(payload.size());
}

bool ipv6_loopback_available() {
    const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the system picks a free one and the probe cannot collide with a
    // port in use. A failed bind means ::1 is not there to use.
    const bool ok = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0;
    close(s);
    return ok;
}

}  // namespace kor::test
