// Sends each queued buffer as one UDP datagram to a unicast or multicast target, or to the
// outputs of its channel, over IPv4 or IPv6: a socket per family, each datagram on the one of
// its destination. Set up on the main thread; sending runs on the poller thread.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/endpoint.h"
#include "base/types.h"
#include "net/engine_base.h"
#include "net/udp_address.h"
#include "poll/epoll.h"
#include "queue/channel_set.h"
#include "queue/planned_message.h"

namespace kor {

class udp_engine : public engine_base {
public:
    // devname is the device to send through, empty for the system's choice.
    udp_engine(std::weak_ptr<epoll_t> poller, devname_t devname);
    // Deregisters and closes the socket. Runs after the poller thread has been stopped.
    ~udp_engine() override;

    // i_poll_events, poller thread only
    // Never armed: the socket is not read.
    void in_event() override { check_poller_thread(); }
    // The socket takes datagrams again after it was full.
    void out_event() override;
    // The socket reports an error it was not read or written for (an asynchronous one, for a
    // datagram already sent): taken and reported. A hang-up, which nothing clears, takes the
    // socket out of the poller; its sends then fail and are counted as they go.
    void error_event() override;

    // Main thread, before set_local_address: multicast TTL or IPv6 hop limit (default 1) and
    // whether the sender's own host receives its multicast datagrams (default no).
    void set_multicast_options(int ttl, bool loop);
    // Main thread, before set_local_address: the hop limit of IPv6 unicast datagrams; -1
    // (the default) leaves the system's.
    void set_unicast_hops(int hops) { unicast_hops_ = hops; }
    // Main thread, before set_local_address: the local address (and port, when not 0) the
    // socket of its family is bound to; the system chooses when none is set.
    void set_source(const ip_addr_t& source) { source_ = source; }
    // Main thread, before set_local_address: each buffer goes to the outputs of its channel
    // instead of the one target (the table outlives the poller thread).
    void set_channels(channel_set* channels) { channels_ = channels; }
    // Main thread, before set_local_address: datagrams to the one target go out this much
    // later than their due time (a fault rule's delay=MS; 0 for none), and whether any
    // output of the channels may have a delay (channel_set::output::delay_ns). Either opens
    // the timer that sends them; without them nothing is ever held.
    void set_delays(int64_t fixed_delay_ns, bool channel_delays);

    // Main thread, once: opens and sets up the socket; the engine is ready as soon as it
    // returns. 0, or -1 with errno and the socket closed.
    int32_t set_local_address(std::string& addr) override;

    // The socket of the target's family, retired_fd when none. Main thread.
    fd_t sock_fd() const { return sockets_[slot_of(address_.family())].fd; }
    // The socket of AF_INET or AF_INET6, retired_fd when none.
    fd_t sock_fd(int family) const { return sockets_[slot_of(family)].fd; }

    void close();

    // IP_MULTICAST_LOOP on an IPv4 socket, IPV6_MULTICAST_LOOP on an IPv6 one.
    int32_t set_udp_multicast_loop(fd_t s, bool loop_);
    // SO_BINDTODEVICE; a name of 16 characters or more is cut to its first 15.
    int32_t set_udp_multicast_device(fd_t s, devname_t device_name);
    // IPv4: IP_MULTICAST_IF from the bind address (the source, when one is set), when that is
    // not the wildcard address. IPv6: IPV6_MULTICAST_IF, the device's index or else the
    // target's zone, when there is one.
    int32_t set_udp_multicast_iface(fd_t s);

    // Messages written with one sendmmsg, each to up to MAX_COPIES outputs, and room for
    // one planned message's copies besides.
    static constexpr size_t BATCH_SIZE = 64;
    static constexpr size_t BATCH_ENTRIES =
        BATCH_SIZE * channel_set::MAX_COPIES + MAX_PLANNED_COPIES;
    // Segmentation offload: at most this many datagrams per send, of at most this many
    // bytes each (one Ethernet MTU's payload, so real devices take it too, unless the
    // target's route is known to carry more) and in all.
    static constexpr size_t GSO_MAX_SEGMENTS = 64;
    static constexpr size_t GSO_MAX_SEGMENT = 1472;
    static constexpr size_t GSO_MAX_SEGMENT_IPV6 = 1452;
    static constexpr size_t GSO_MAX_BYTES = 60000;
    static constexpr int UDP_IPV4_HEADERS = 28;
    static constexpr int UDP_IPV6_HEADERS = 48;
    static constexpr size_t MAX_UDP_PAYLOAD = 65507;
    // The largest datagram the route to `target` carries unfragmented (its MTU less the IP
    // and UDP headers), through `device` when named; 0 when the system does not say.
    static size_t route_payload_limit(const ip_addr_t& target, const devname_t& device);
    // The send buffer asked for with channels: room for the datagrams held for many
    // destinations whose link addresses are being resolved.
    static constexpr int CHANNEL_SEND_BUFFER = 4 << 20;

    // The refusals since the last report, which the once-a-second reports had not said yet,
    // are said now, so that the lines add up to send_errors.
    void after_stop() override;

protected:
    bool can_deliver() override {
        return messages_ < BATCH_SIZE && !writable_armed_ &&
               count_ + MAX_PLANNED_COPIES <= BATCH_ENTRIES;
    }
    void deliver(const data_t& msg) override;
    void flush_output() override;
    bool output_idle() const override { return count_ == 0 && delayed_count_ == 0; }
    void warm_up() override;

private:
    // The sockets by family: IPv4 first, then IPv6.
    static size_t slot_of(int family) { return family == AF_INET6 ? 1 : 0; }
    static int family_of(size_t slot) { return slot == 1 ? AF_INET6 : AF_INET; }
    // Opens, registers and sets up the socket of `slot`; 0, or -1 with errno and nothing
    // left open.
    int32_t open_socket(size_t slot);
    int32_t setup_sender(size_t slot);
    // Opens the socket's warm-up sink when the warm-up datagram can stay on this host: not
    // with a device, which could route even the loopback address away. Leaves none when
    // anything fails.
    void open_warm_sink(size_t slot);
    // Counts a refused datagram; reports at most once a second, with the count since the
    // last report and the system's reason.
    void report_send_error(int error_number, const std::string& target);
    // The same for errors the system reports later, at most once a second.
    void report_later_error(int error_number);
    // The report of report_send_error: the count since the last one, to `target` for the
    // system's reason.
    void say_send_errors(int error_number, const std::string& target);
    void say_later_errors(int error_number);
    // A datagram is out: counted for the run (its message once) and for its output.
    struct entry;
    void sent_one(entry& e);
    // A datagram into the batch, or into the delay line when its output has a delay (`now`:
    // the time, read on first need; 0 until then).
    void add(entry&& e, int64_t& now);
    // The socket a datagram to `output` goes on.
    uint8_t slot_for(uint32_t output) const;
    // Moves up to `room` datagrams due at `now` from the delay line into the batch; how many.
    size_t take_due(int64_t now, size_t room);
    void deliver_planned(const planned_message& plan, const data_t& holder);
    // The delay line's timer fired (or the socket has room again): what is due goes out.
    void release_delayed();
    void arm_delay_timer();

    // Calls release_delayed when the delay line's timer fires.
    class delay_handler final : public i_poll_events {
    public:
        explicit delay_handler(udp_engine& owner) : owner_(owner) {}
        void in_event() override;
        void out_event() override {}
        void error_event() override { in_event(); }

    private:
        udp_engine& owner_;
    };

    udp_address_t address_;
    std::optional<ip_addr_t> source_;
    struct out_socket {
        fd_t fd = retired_fd;
        handle_t handle = nullptr;
        // Why the socket is missing when the family's datagrams come (channels only: the
        // other family's socket may fail to open, with IPv6 switched off, say).
        int open_error = EAFNOSUPPORT;
        // A socket of this process on the loopback address that takes the warm-up
        // datagrams; retired_fd when there is none.
        fd_t warm_sink = retired_fd;
        details::socket_address warm_sink_address{};
        size_t segment_limit = GSO_MAX_SEGMENT;  // the longest datagram sent offloaded
    };
    std::array<out_socket, 2> sockets_;
    size_t armed_ = 0;  // the socket whose writability is armed, while writable_armed_
    const sockaddr* out_address_;
    socklen_t out_address_len_;
    devname_t devname_;
    std::string target_name_;
    int ttl_ = 1;
    int unicast_hops_ = -1;
    bool multicast_loop_ = false;
    bool writable_armed_ = false;
    bool front_reported_ = false;  // the retry lines for the waiting datagram were written
    // One datagram to send: a message to one output (FIXED_OUTPUT: the one target); `first`
    // marks a message's first datagram, where it is counted and dumped.
    static constexpr uint32_t FIXED_OUTPUT = 0xFFFFFFFFU;
    struct entry {
        data_t msg;
        uint32_t output = FIXED_OUTPUT;
        bool first = true;
        uint8_t slot = 0;  // the socket it goes on
        // --debug 1: the marks of a planned message (in marked_, by the datagram's bytes) go
        // before this datagram. A flag, so an entry stays 24 bytes.
        bool marked = false;
    };
    std::unordered_multimap<const dataBuffer*, data_t> marked_;
    // --debug 1: the plans of messages that go nowhere (dropped), each told after the batch
    // entry it came behind (its index in batch_), so that the marks keep the order of the
    // dumps. In index order.
    std::vector<std::pair<size_t, data_t>> marks_after_;
    // Tells the marks waiting behind batch_[index], which has just been sent or lost.
    void tell_marks_after(size_t index);
    // Datagrams held for their output's delay: a lane for each delay, in due order since its
    // datagrams join it in send order and all wait the same time.
    struct delayed {
        int64_t due_ns = 0;
        entry e;
    };
    struct delay_lane {
        int64_t delay_ns = 0;
        std::deque<delayed> waiting;
    };
    std::vector<delay_lane> lanes_;
    size_t delayed_count_ = 0;
    int64_t fixed_delay_ns_ = 0;
    bool delays_ = false;  // some datagrams may be delayed
    fd_t delay_timer_ = retired_fd;
    handle_t delay_handle_ = nullptr;
    int64_t delay_armed_ns_ = 0;  // when the timer is set to fire; 0 when it is not
    delay_handler delay_handler_{*this};
    // Datagrams delivered and not yet sent: [head_, count_) of batch_.
    std::array<entry, BATCH_ENTRIES> batch_;
    size_t head_ = 0;
    size_t count_ = 0;
    // What flush_output hands to one sendmmsg: a header per group of datagrams (a run of
    // equal datagrams to one output, offloaded, or one datagram), the groups' first entries
    // and sizes, and their segmentation control messages. Members rather than locals: some
    // 60 KiB, written at construction, so no send meets their first-touch page faults.
    std::array<mmsghdr, BATCH_ENTRIES> headers_{};
    std::array<iovec, BATCH_ENTRIES> iov_{};
    std::array<size_t, BATCH_ENTRIES> group_first_{};
    std::array<size_t, BATCH_ENTRIES> group_size_{};
    struct alignas(cmsghdr) segment_control {
        char bytes[CMSG_SPACE(sizeof(uint16_t))];
    };
    std::array<segment_control, BATCH_ENTRIES> control_{};
    size_t messages_ = 0;       // messages in the batch
    bool segmentation_ = true;  // runs of equal datagrams go as one offloaded send
    channel_set* channels_ = nullptr;
    uint64_t unreported_errors_ = 0;
    int64_t last_error_report_ns_ = 0;
    int last_error_number_ = 0;  // of the latest refusal, and where it went
    std::string last_error_target_;
    uint64_t unreported_later_errors_ = 0;
    int64_t last_later_report_ns_ = 0;
    int last_later_error_number_ = 0;
};

}  // namespace kor
