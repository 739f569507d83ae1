/*
 * Collects UDP datagrams in batches on a reader thread and pairs each with the time the kernel
 * attached to it. run() polls, receives and unpacks a batch without the lock, then appends it to
 * datagrams_ under mutex_ and wakes the waiters. Callers copy the list with datagrams() or empty
 * it with take(), while taken_ keeps the total right. The thread also counts its rounds in
 * rounds_, which settle() uses to tell that a read has been stored.
 */
#include "support/stamped_receiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <iterator>

#include "support/wait.h"

namespace kor::test {

namespace {

// Bounds how long the destructor waits for an idle reader to notice stop_.
constexpr int POLL_SLICE_MS = 20;
constexpr size_t BATCH = 64;
// More than the largest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
constexpr size_t DATAGRAM_BYTES = 65536;

}  // namespace

stamped_receiver::stamped_receiver(size_t keep_bytes) : keep_bytes_(keep_bytes) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    // A 5 s burst of 30,000 datagrams must fit while the reader thread is descheduled.
    const int rcvbuf = 32 << 20;
    // Forcing needs CAP_NET_ADMIN. The plain option is capped at the system limit without an
    // error.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf)) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    }
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Timestamps are switched on before the bind, so no datagram can arrive ahead of them. The
    // port in addr is 0, which lets the kernel choose, and getsockname then fills in its choice.
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return;
    }
    port_ = ntohs(addr.sin_port);
    // Set only after each step has worked, since ok() goes by it, and before the thread starts,
    // since run() reads it.
    fd_ = fd;
    reader_ = std::thread(&stamped_receiver::run, this);
}

stamped_receiver::~stamped_receiver() {
    stop_.store(true);
    if (reader_.joinable()) {
        reader_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void stamped_receiver::run() {
    std::vector<char> data(BATCH * DATAGRAM_BYTES);
    std::array<std::array<char, CMSG_SPACE(sizeof(timespec))>, BATCH> control{};
    std::array<iovec, BATCH> iov{};
    std::array<mmsghdr, BATCH> headers{};
    std::vector<stamped_datagram> got;
    got.reserve(BATCH);
    // The count is in the loop header so that rounds ended by continue are counted too; settle()
    // depends on this when the socket is idle.
    for (; !stop_.load(); rounds_.fetch_add(1)) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, POLL_SLICE_MS) <= 0) {
            continue;
        }
        // Headers are rebuilt for each batch because the kernel overwrites them, msg_controllen
        // for one, with the lengths it used.
        for (size_t i = 0; i < BATCH; ++i) {
            iov[i] = iovec{data.data() + i * DATAGRAM_BYTES, DATAGRAM_BYTES};
            headers[i] = mmsghdr{};
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_control = control[i].data();
            headers[i].msg_hdr.msg_controllen = control[i].size();
        }
        // Takes what is queued, up to BATCH, without waiting for a full batch.
        const int n = recvmmsg(fd_, headers.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            continue;
        }
        got.clear();
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            msghdr& h = headers[i].msg_hdr;
            stamped_datagram d;
            // The length is the full size even when less is kept: 1400 bytes with keep_bytes 16
            // give length 1400 and a head of 16.
            d.length = headers[i].msg_len;
            d.head.assign(static_cast<const char*>(iov[i].iov_base),
                          std::min<size_t>(d.length, keep_bytes_));
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec t{};
                    // Copied bytewise because control data need not be aligned for a timespec.
                    std::copy_n(reinterpret_cast<const char*>(CMSG_DATA(c)), sizeof(t),
                                reinterpret_cast<char*>(&t));
                    d.real_ns = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
                }
            }
            // Zero is the default, so it means that no timestamp message was found.
            if (d.real_ns == 0) {
                unstamped_.fetch_add(1, std::memory_order_relaxed);
            }
            got.push_back(std::move(d));
        }
        std::lock_guard<std::mutex> lock(mutex_);
        std::move(got.begin(), got.end(), std::back_inserter(datagrams_));
        changed_.notify_all();
    }
}

std::vector<stamped_datagram> stamped_receiver::datagrams() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_;
}

size_t stamped_receiver::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // 100 received and 60 of them taken leave 40 here, and the count is still 100.
    return taken_ + datagrams_.size();
}

bool stamped_receiver::wait_for_count(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, scaled(timeout),
                             [&] { return taken_ + datagrams_.size() >= n; });
}

bool stamped_receiver::settle(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
    auto before_deadline = [&] { return std::chrono::steady_clock::now() < deadline; };
    // The size of the next datagram waiting; every payload here has at least one byte.
    int waiting = 1;
    // A failing ioctl counts as not yet empty, so it leads to the deadline and not to a false
    // success.
    while ((ioctl(fd_, FIONREAD, &waiting) != 0 || waiting > 0) && before_deadline()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A read that took the last datagram is stored before the round after it begins.
    const uint64_t round = rounds_.load();
    // If round is 7, a read in progress has been stored when the counter shows 8. Waiting for 9
    // lets one more whole round pass.
    while (rounds_.load() < round + 2 && before_deadline()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return before_deadline();
}

std::vector<stamped_datagram> stamped_receiver::take() {
    std::vector<stamped_datagram> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping keeps the lock short however long the list is. taken_ changes under the same lock,
    // so count() never sees a dip.
    out.swap(datagrams_);
    taken_ += out.size();
    return out;
}

}  // namespace kor::test
