// A UDP receiver on 127.0.0.1 that notes the kernel's receive timestamp (SO_TIMESTAMPNS) of
// every datagram, so a schedule is measured where it arrives and not by the sender's clock.
// Free of test-framework code: the timing benchmark uses it too. One reader thread; the
// accessors may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kor::test {

struct stamped_datagram {
    int64_t real_ns = 0;  // CLOCK_REALTIME when the kernel took it in
    uint32_t length = 0;  // the datagram's size
    std::string head;     // its first bytes, up to the receiver's keep_bytes
};

class stamped_receiver {
public:
    // Binds 127.0.0.1 on a port of the system's choice with a large receive buffer (forced
    // past the system limit where allowed). keep_bytes: how much of each payload is kept.
    explicit stamped_receiver(size_t keep_bytes = 65536);
    ~stamped_receiver();
    stamped_receiver(const stamped_receiver&) = delete;
    stamped_receiver& operator=(const stamped_receiver&) = delete;

    // False when the socket could not be set up (ok() false: nothing is received).
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // Datagrams that arrived without a kernel timestamp (0 where the kernel gives them).
    uint64_t unstamped() const { return unstamped_.load(std::memory_order_relaxed); }

    // Everything received so far, in arrival order. The timeouts below are stretched by
    // TEST_TIME_SCALE, as wait_until's are.
    std::vector<stamped_datagram> datagrams() const;
    size_t count() const;
    bool wait_for_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Moves out what arrived since the last take, for long runs that reduce as they go.
    std::vector<stamped_datagram> take();
    // Waits until nothing is left in the socket and everything read has been stored, so that
    // after the sender has ended, count() is final. False at the deadline.
    bool settle(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void run();

    int fd_ = -1;
    uint16_t port_ = 0;
    size_t keep_bytes_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> unstamped_{0};
    std::atomic<uint64_t> rounds_{0};  // reader loops completed, each after storing its reads
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<stamped_datagram> datagrams_;
    size_t taken_ = 0;  // datagrams moved out by take(), for count()
    std::thread reader_;
};

}  // namespace kor::test
