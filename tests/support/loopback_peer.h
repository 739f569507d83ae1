// Peers for the engines' tests: a TCP client that reads everything, reads slowly or never
// reads, and a UDP receiver that collects datagrams. Each owns one reader thread; the
// accessors may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kor::test {

enum class read_mode {
    everything,  // reads as fast as data comes
    slowly,      // reads 1 KiB about every millisecond
    never,       // never reads: the sender's buffers fill up
    at_rate,     // reads about bytes_per_second, whatever the sender offers
};

// A TCP client of 127.0.0.1, or of another address of either family.
class tcp_peer {
public:
    // Connects to host:port (connected() tells whether it worked). rcvbuf > 0 sets
    // SO_RCVBUF before connecting, to make a slow reader felt sooner.
    tcp_peer(uint16_t port, read_mode mode, int rcvbuf = 0, size_t bytes_per_second = 0,
             const std::string& host = "127.0.0.1");
    // Disconnects (with a reset) if still connected.
    ~tcp_peer();
    tcp_peer(const tcp_peer&) = delete;
    tcp_peer& operator=(const tcp_peer&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The client's own port, which tells its connection apart on the server side.
    uint16_t local_port() const { return local_port_; }
    std::string bytes() const;
    size_t size() const;
    // The sender closed its end.
    bool eof() const;
    bool wait_for_size(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_for_eof(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Stops reading and closes. With reset, unread data is thrown away with a RST, so the
    // sender's next send fails at once.
    void disconnect(bool reset = true);

private:
    void run();
    // How many bytes the reader may take next (at_rate: what the elapsed time allows).
    size_t allowance(std::chrono::steady_clock::time_point start, size_t taken) const;

    int fd_;
    uint16_t local_port_;
    read_mode mode_;
    size_t rate_;  // bytes per second, for read_mode::at_rate
    std::atomic<bool> stop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string data_;
    bool eof_;
    std::thread reader_;
};

// A datagram as received: its bytes, the sender's address ("a.b.c.d:port" or "[v6]:port") and
// the TTL or hop limit it arrived with (-1 when the system did not say).
struct received_datagram {
    std::string payload;
    std::string from;
    int hop_limit = -1;
};

// An IPv6 bind_ip ("::", "::1") makes an IPv6 receiver; its group is an IPv6 group and
// iface_ip then names the interface to join on (a device name, empty for the system's).
struct udp_peer_options {
    std::string bind_ip = "127.0.0.1";
    uint16_t port = 0;                          // 0: the system picks one; read it back with port()
    std::string group;                          // a multicast group to join, or empty
    std::string iface_ip;                       // the interface address to join on (empty: any)
    int rcvbuf = 8 << 20;                       // large, so a fast sender loses nothing on loopback
    std::vector<std::string> more_groups = {};  // further groups, joined on the same interface
    // A source-specific join: the group's datagrams from this address only.
    std::string group_source = {};
};

// A UDP receiver. The socket is made in the network namespace of the constructing thread.
class udp_peer {
public:
    explicit udp_peer(const udp_peer_options& options = {});
    ~udp_peer();
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    std::vector<std::string> datagrams() const;
    std::vector<received_datagram> received() const;
    size_t count() const;
    bool wait_for_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void run();
    int fd_;
    uint16_t port_;
    std::atomic<bool> stop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> datagrams_;
    std::vector<received_datagram> received_;
    std::thread reader_;
};

// One datagram of `payload` to `ip`:`port` from a plain socket of the calling thread's network
// namespace, through `device` when given, with IP_MULTICAST_LOOP set to `loop`. True when the
// whole datagram was sent.
bool send_datagram(const std::string& ip, uint16_t port, const std::string& payload,
                   const std::string& device = "", int loop = 1);

// Whether this host can use ::1 (a socket binds to it): the IPv6 tests skip without it.
bool ipv6_loopback_available();

}  // namespace kor::test
