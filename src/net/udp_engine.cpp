// The UDP engine is one job over one socket: its set-up, the batched sendmmsg with its
// segmentation-offload runs and their fallbacks, and the reports of what the system refused
// all share the batch and the socket's state, so they stay in one file.
#include "net/udp_engine.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/debug_dump.h"
#include "base/errors.h"

namespace kor {

udp_engine::udp_engine(std::weak_ptr<epoll_t> poller, devname_t devname)
    : engine_base(std::move(poller)),
      out_address_(nullptr),
      out_address_len_(0),
      devname_(std::move(devname)) {}

udp_engine::~udp_engine() {
    // Deregistered before the descriptors go, like every other registration.
    for (out_socket& o : sockets_) {
        if (o.handle != nullptr) {
            if (auto poller = poller_.lock()) {
                poller->rm_fd(o.handle);
            }
            o.handle = nullptr;
        }
    }
    if (delay_handle_ != nullptr) {
        if (auto poller = poller_.lock()) {
            poller->rm_fd(delay_handle_);
        }
        delay_handle_ = nullptr;
    }
    if (delay_timer_ != retired_fd) {
        ::close(delay_timer_);
        delay_timer_ = retired_fd;
    }
    close();
}

void udp_engine::set_delays(int64_t fixed_delay_ns, bool channel_delays) {
    fixed_delay_ns_ = fixed_delay_ns;
    delays_ = fixed_delay_ns != 0 || channel_delays;
    if (!delays_ || delay_timer_ != retired_fd) {
        return;
    }
    delay_timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    verify_errno(delay_timer_ != -1);
    if (auto poller = poller_.lock()) {
        delay_handle_ = poller->add_fd(delay_timer_, &delay_handler_);
        poller->set_pollin(delay_handle_);
    }
}

void udp_engine::delay_handler::in_event() {
    owner_.check_poller_thread();
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n =
        ::read(owner_.delay_timer_, &expirations, sizeof(expirations));
    owner_.delay_armed_ns_ = 0;
    owner_.release_delayed();
}

int32_t udp_engine::set_local_address(std::string& addr) {
    if (address_.resolve(addr, false) != 0) {
        return -1;
    }
    const size_t primary = slot_of(address_.family());
    if (source_ && channels_ == nullptr && source_->family() != address_.family()) {
        // A fixed target is reached from an address of its own family only.
        errno = EAFNOSUPPORT;
        return -1;
    }
    out_address_ = address_.target_addr()->as_sockaddr();
    out_address_len_ = address_.target_addr()->sockaddr_len();
    if (open_socket(primary) != 0) {
        return -1;
    }
    if (channels_ != nullptr) {
        // Captured destinations may be of either family: the other one's socket too. Without
        // it only that family's datagrams fail, each counted with the reason.
        const size_t other = 1 - primary;
        if (open_socket(other) != 0) {
            sockets_[other].open_error = errno;
        }
    }

    target_name_ = addr;
    // Ready at once: sending needs no writability until the socket is full once; the data
    // wake-up drives it.
    mark_ready();
    return 0;
}

int32_t udp_engine::open_socket(size_t slot) {
    out_socket& o = sockets_[slot];
    // Non-blocking from the start, as the send path needs: a full socket must say so.
    o.fd = create_socket(family_of(slot), SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP);
    if (o.fd == -1) {
        o.fd = retired_fd;
        return -1;
    }
    if (auto poller = poller_.lock()) {
        o.handle = poller->add_fd(o.fd, this);
    }
    if (setup_sender(slot) != 0) {
        const int saved = errno;
        if (o.handle != nullptr) {
            if (auto poller = poller_.lock()) {
                poller->rm_fd(o.handle);
            }
            o.handle = nullptr;
        }
        if (o.warm_sink != retired_fd) {
            ::close(o.warm_sink);
            o.warm_sink = retired_fd;
        }
        ::close(o.fd);
        o.fd = retired_fd;
        errno = saved;
        return -1;
    }
    return 0;
}

void udp_engine::set_multicast_options(int ttl, bool loop) {
    ttl_ = ttl;
    multicast_loop_ = loop;
}

int32_t udp_engine::setup_sender(size_t slot) {
    const fd_t fd = sockets_[slot].fd;
    const bool v6 = family_of(slot) == AF_INET6;
    // The target's own options only on the socket of its family.
    const bool target_family = slot == slot_of(address_.family());
    // Every option is tried; the first failure's errno is what the caller sees.
    int32_t rc = 0;
    int saved = 0;
    const auto note = [&rc, &saved](int32_t result) {
        if (result != 0) {
            rc = -1;
            if (saved == 0) {
                saved = errno;
            }
        }
    };
    note(set_udp_multicast_loop(fd, multicast_loop_));
    // With channels any output may be a group.
    if ((target_family && address_.is_mcast()) || channels_ != nullptr) {
        const int ttl = ttl_;
        note(v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof(ttl))
                : setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)));
    }
    if (v6 && unicast_hops_ >= 0) {
        const int hops = unicast_hops_;
        note(setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof(hops)));
    }
    if (channels_ != nullptr) {
        // Datagrams to a unicast destination whose link address is still being asked for wait
        // in the system (up to net.ipv4.neigh.*.unres_qlen_bytes, 208 KiB by default), charged
        // to this socket: with the default send buffer, also 208 KiB, one destination that
        // never answers would fill it and hold up every other one until the system gives up
        // on it, seconds each time. Not checked: unprivileged, the system's maximum applies.
        const int size = CHANNEL_SEND_BUFFER;
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        }
    }
    if (!devname_.empty()) {
        note(set_udp_multicast_device(fd, devname_));
    }
    if ((target_family && address_.is_mcast()) || (v6 && !devname_.empty())) {
        note(set_udp_multicast_iface(fd));
    }
    if (rc == 0 && source_ && source_->family() == family_of(slot)) {
        // The datagrams' source address (and port): receivers that joined a group for one
        // source only take what comes from it.
        note(bind(fd, source_->as_sockaddr(), source_->sockaddr_len()));
    }
    const size_t base_limit = v6 ? GSO_MAX_SEGMENT_IPV6 : GSO_MAX_SEGMENT;
    sockets_[slot].segment_limit = base_limit;
    if (channels_ == nullptr && rc == 0) {
        // Loopback and jumbo-frame routes carry far more than one Ethernet payload: there,
        // large datagrams go offloaded too. A route that later shrinks is met in flush_output.
        sockets_[slot].segment_limit =
            std::max(base_limit, route_payload_limit(*address_.target_addr(), devname_));
    }
    if (rc == 0) {
        open_warm_sink(slot);
    }
    errno = saved;
    return rc;
}

void udp_engine::open_warm_sink(size_t slot) {
    if (!devname_.empty()) {
        return;
    }
    out_socket& o = sockets_[slot];
    const int family = family_of(slot);
    o.warm_sink = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
    if (o.warm_sink == -1) {
        o.warm_sink = retired_fd;
        return;
    }
    o.warm_sink_address = details::socket_address{};
    if (family == AF_INET6) {
        o.warm_sink_address.v6.sin6_family = AF_INET6;
        o.warm_sink_address.v6.sin6_addr = in6addr_loopback;
    } else {
        o.warm_sink_address.v4.sin_family = AF_INET;
        o.warm_sink_address.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    socklen_t length = details::socket_address_length(o.warm_sink_address);
    if (bind(o.warm_sink, &o.warm_sink_address.any, length) != 0 ||
        getsockname(o.warm_sink, &o.warm_sink_address.any, &length) != 0) {
        ::close(o.warm_sink);
        o.warm_sink = retired_fd;
    }
}

void udp_engine::warm_up() {
    // The first datagram a thread sends takes several times as long as the next ones (cold
    // caches and kernel paths: 20 to 30 µs on loopback against 5), and a paced run's first
    // message would carry that delay against every later one. A datagram to this process's
    // own socket takes it instead; nothing leaves the host. The sink keeps its (at most two)
    // datagrams unread until the engine closes.
    for (const out_socket& o : sockets_) {
        if (o.warm_sink == retired_fd || o.fd == retired_fd) {
            continue;
        }
        const char bytes[64] = {};
        [[maybe_unused]] const ssize_t n =
            ::sendto(o.fd, bytes, sizeof(bytes), MSG_DONTWAIT, &o.warm_sink_address.any,
                     details::socket_address_length(o.warm_sink_address));
    }
}

size_t udp_engine::route_payload_limit(const ip_addr_t& target, const devname_t& device) {
    const int family = target.family();
    if (family != AF_INET && family != AF_INET6) {
        return 0;
    }
    // A connected socket of its own asks the route, so the sending socket stays unconnected
    // (connected, it would start failing sends with the ICMP errors a receiver sends back).
    const int probe = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (probe == -1) {
        return 0;
    }
    const bool v6 = family == AF_INET6;
    const int headers = v6 ? UDP_IPV6_HEADERS : UDP_IPV4_HEADERS;
    size_t limit = 0;
    int mtu = 0;
    socklen_t mtu_len = sizeof(mtu);
    const bool device_ok =
        device.empty() || setsockopt(probe, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                     static_cast<socklen_t>(device.size())) == 0;
    if (device_ok && connect(probe, target.as_sockaddr(), target.sockaddr_len()) == 0 &&
        getsockopt(probe, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &mtu_len) ==
            0 &&
        mtu > headers) {
        limit = std::min(static_cast<size_t>(mtu - headers), MAX_UDP_PAYLOAD);
    }
    ::close(probe);
    return limit;
}

void udp_engine::out_event() {
    check_poller_thread();
    verify_cond(sockets_[armed_].fd != retired_fd || !writable_armed_);
    // Writability is wanted only while a datagram waits for room; the loop goes on from here.
    if (writable_armed_) {
        writable_armed_ = false;
        if (auto poller = poller_.lock()) {
            poller->reset_pollout(sockets_[armed_].handle);
        }
    }
    flush_output();
    if (delays_) {
        release_delayed();
        return;
    }
    pump();
}

void udp_engine::error_event() {
    check_poller_thread();
    // One handler for both sockets: whichever has something to take reported.
    bool taken = false;
    for (const out_socket& o : sockets_) {
        if (o.fd == retired_fd) {
            continue;
        }
        const socket_errors errors = take_socket_errors(o.fd);
        if (errors.any()) {
            taken = true;
            if (errors.first() != 0) {
                report_later_error(errors.first());
            }
        }
    }
    if (taken) {
        return;
    }
    // A hang-up, which stays: the sockets that show one leave the poller (all of them when
    // none says so, as nothing else would stop the reports).
    std::array<bool, 2> hung_up{};
    bool any = false;
    for (size_t slot = 0; slot < sockets_.size(); ++slot) {
        const out_socket& o = sockets_[slot];
        pollfd p{o.fd, 0, 0};
        hung_up[slot] = o.fd != retired_fd && o.handle != nullptr && ::poll(&p, 1, 0) == 1 &&
                        (p.revents & POLLHUP) != 0;
        any = any || hung_up[slot];
    }
    for (size_t slot = 0; slot < sockets_.size(); ++slot) {
        out_socket& o = sockets_[slot];
        if (o.handle == nullptr || (any && !hung_up[slot])) {
            continue;
        }
        warn("socket error: the socket to " + target_name_ +
             " was shut down; no more waiting for it to take datagrams");
        if (auto poller = poller_.lock()) {
            poller->rm_fd(o.handle);
        }
        o.handle = nullptr;
        if (writable_armed_ && armed_ == slot) {
            // What waited for room goes now, or fails and is counted.
            writable_armed_ = false;
            flush_output();
            pump();
        }
    }
}

void udp_engine::deliver(const data_t& msg) {
    ++messages_;
    if (unlikely((msg->flags & MSG_PLANNED) != 0)) {
        deliver_planned(static_cast<const planned_message&>(*msg), msg);
        return;
    }
    if (unlikely(delays_)) {
        int64_t now = 0;
        if (channels_ == nullptr) {
            add(entry{msg, FIXED_OUTPUT, true, slot_for(FIXED_OUTPUT)}, now);
        } else {
            const channel_set::channel& c = channels_->get(msg->channel);
            for (uint32_t i = 0; i < c.count; ++i) {
                add(entry{msg, c.outputs[i], i == 0, slot_for(c.outputs[i])}, now);
            }
        }
        // What the delay line holds that is due goes with this batch, so a busy sender's
        // delayed datagrams keep their share of each sendmmsg.
        if (delayed_count_ != 0 && count_ + MAX_PLANNED_COPIES < BATCH_ENTRIES) {
            take_due(now != 0 ? now : mono_ns(), BATCH_ENTRIES - MAX_PLANNED_COPIES - count_);
        }
        return;
    }
    if (channels_ == nullptr) {
        batch_[count_++] =
            entry{msg, FIXED_OUTPUT, true, static_cast<uint8_t>(slot_of(address_.family()))};
        return;
    }
    const channel_set::channel& c = channels_->get(msg->channel);
    for (uint32_t i = 0; i < c.count; ++i) {
        const int family = channels_->out(c.outputs[i]).address.any.sa_family;
        batch_[count_++] = entry{msg, c.outputs[i], i == 0, static_cast<uint8_t>(slot_of(family))};
    }
}

void udp_engine::deliver_planned(const planned_message& plan, const data_t& holder) {
    const bool marks = dump() != nullptr && !plan.marks.empty();
    if (marks && plan.copies.empty()) {
        // Nothing of it goes out: what was done to it is told once what came before it has
        // been dumped, at once when nothing waits.
        if (count_ > head_) {
            marks_after_.emplace_back(count_ - 1, holder);
        } else {
            for (const std::string& m : plan.marks) {
                dump()->fault_mark(m);
            }
        }
    }
    int64_t now = 0;
    bool first = true;
    for (const planned_copy& c : plan.copies) {
        const bool marked = marks && first;
        if (marked) {
            marked_.emplace(c.msg.get(), holder);
        }
        const uint32_t output = c.output == PLANNED_FIXED_OUTPUT ? FIXED_OUTPUT : c.output;
        add(entry{c.msg, output, c.first, slot_for(output), marked}, now);
        first = false;
    }
}

uint8_t udp_engine::slot_for(uint32_t output) const {
    const int family =
        output == FIXED_OUTPUT ? address_.family() : channels_->out(output).address.any.sa_family;
    return static_cast<uint8_t>(slot_of(family));
}

void udp_engine::add(entry&& e, int64_t& now) {
    const int64_t delay = !delays_                   ? 0
                          : e.output == FIXED_OUTPUT ? fixed_delay_ns_
                                                     : channels_->out(e.output).delay_ns;
    if (delay == 0) {
        batch_[count_++] = std::move(e);
        return;
    }
    if (now == 0) {
        now = mono_ns();
    }
    // Due when its message was sent, plus the delay: the line keeps the schedule's shape.
    auto lane = std::find_if(lanes_.begin(), lanes_.end(),
                             [delay](const delay_lane& l) { return l.delay_ns == delay; });
    if (lane == lanes_.end()) {
        lanes_.push_back({delay, {}});
        lane = lanes_.end() - 1;
    }
    lane->waiting.push_back({now + delay, std::move(e)});
    ++delayed_count_;
    if (delay_armed_ns_ == 0 || now + delay < delay_armed_ns_) {
        arm_delay_timer();
    }
}

size_t udp_engine::take_due(int64_t now, size_t room) {
    size_t moved = 0;
    for (delay_lane& lane : lanes_) {
        while (moved < room && !lane.waiting.empty() && lane.waiting.front().due_ns <= now) {
            batch_[count_++] = std::move(lane.waiting.front().e);
            lane.waiting.pop_front();
            ++moved;
        }
    }
    delayed_count_ -= moved;
    return moved;
}

void udp_engine::arm_delay_timer() {
    int64_t due = 0;
    for (const delay_lane& lane : lanes_) {
        if (!lane.waiting.empty() && (due == 0 || lane.waiting.front().due_ns < due)) {
            due = lane.waiting.front().due_ns;
        }
    }
    if (due == 0 || (delay_armed_ns_ != 0 && delay_armed_ns_ <= due)) {
        return;
    }
    itimerspec spec{};
    spec.it_value.tv_sec = due / NS_PER_S;
    spec.it_value.tv_nsec = due % NS_PER_S;
    const int rc = timerfd_settime(delay_timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
    verify_errno(rc == 0);
    delay_armed_ns_ = due;
}

void udp_engine::release_delayed() {
    // While the socket is full the datagrams wait; out_event comes back here.
    while (!writable_armed_ && delayed_count_ != 0 && count_ < BATCH_ENTRIES) {
        if (take_due(mono_ns(), BATCH_ENTRIES - count_) == 0) {
            break;
        }
        flush_output();
    }
    arm_delay_timer();
    // The send loop goes on, and sees a drain complete once the line is empty.
    pump();
}

void udp_engine::flush_output() {
    if (writable_armed_) {
        return;  // out_event tries again once the socket has room
    }
    while (head_ < count_) {
        // Runs of datagrams to one output, all of one length (the last may be shorter), go
        // as one segmentation-offload send: the kernel cuts them apart again, so each still
        // arrives as its own datagram, at a fraction of the cost per datagram.
        // One sendmmsg goes on one socket: the datagrams of its family from the front on.
        const size_t slot = batch_[head_].slot;
        out_socket& socket = sockets_[slot];
        size_t n = 1;
        while (head_ + n < count_ && batch_[head_ + n].slot == slot) {
            ++n;
        }
        size_t groups = 0;
        for (size_t i = 0; i < n;) {
            const entry& e = batch_[head_ + i];
            const size_t length = e.msg->length;
            size_t run = 1;
            size_t total = length;
            if (segmentation_ && length <= socket.segment_limit) {
                while (i + run < n && run < GSO_MAX_SEGMENTS) {
                    const entry& next = batch_[head_ + i + run];
                    if (next.output != e.output || next.msg->length > length ||
                        total + next.msg->length > GSO_MAX_BYTES) {
                        break;
                    }
                    total += next.msg->length;
                    ++run;
                    if (next.msg->length < length) {
                        break;  // only the last segment may be shorter
                    }
                }
            }
            mmsghdr& h = headers_[groups];
            h = mmsghdr{};
            if (e.output == FIXED_OUTPUT) {
                h.msg_hdr.msg_name = const_cast<sockaddr*>(out_address_);
                h.msg_hdr.msg_namelen = out_address_len_;
            } else {
                details::socket_address& to = channels_->out(e.output).address;
                h.msg_hdr.msg_name = &to;
                h.msg_hdr.msg_namelen = details::socket_address_length(to);
            }
            for (size_t k = 0; k < run; ++k) {
                const entry& part = batch_[head_ + i + k];
                iov_[i + k].iov_base = part.msg->buf;
                iov_[i + k].iov_len = part.msg->length;
            }
            h.msg_hdr.msg_iov = &iov_[i];
            h.msg_hdr.msg_iovlen = run;
            if (run > 1) {
                h.msg_hdr.msg_control = control_[groups].bytes;
                h.msg_hdr.msg_controllen = sizeof(control_[groups].bytes);
                cmsghdr* c = CMSG_FIRSTHDR(&h.msg_hdr);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
                const auto segment = static_cast<uint16_t>(length);
                memcpy(CMSG_DATA(c), &segment, sizeof(segment));
            }
            group_first_[groups] = i;
            group_size_[groups] = run;
            ++groups;
            i += run;
        }
        int sent = -1;
        if (socket.fd != retired_fd) {
            sent = ::sendmmsg(socket.fd, headers_.data(), static_cast<unsigned int>(groups), 0);
        } else {
            errno = socket.open_error;  // no socket of this family: these datagrams fail
        }
        if (sent > 0) {
            const auto groups_sent = static_cast<size_t>(sent);
            for (size_t g = 0; g < groups_sent; ++g) {
                for (size_t k = 0; k < group_size_[g]; ++k) {
                    sent_one(batch_[head_ + group_first_[g] + k]);
                }
            }
            head_ += group_first_[groups_sent - 1] + group_size_[groups_sent - 1];
            front_reported_ = false;
            continue;
        }
        const int error_number = errno;
        if (sent == 0 || error_number == EINTR) {
            continue;
        }
        if (group_size_[0] > 1 &&
            (error_number == EIO || error_number == EINVAL || error_number == ENOPROTOOPT)) {
            const size_t base_limit = slot == 1 ? GSO_MAX_SEGMENT_IPV6 : GSO_MAX_SEGMENT;
            if (error_number == EINVAL && batch_[head_].msg->length > base_limit) {
                // The route's MTU shrank below the segment: back to one Ethernet payload.
                socket.segment_limit = base_limit;
                continue;
            }
            // The route or the device cannot take segmentation offload: every datagram goes
            // on its own from now on.
            segmentation_ = false;
            continue;
        }
        entry& e = batch_[head_];
        // Without its registration nothing would say when the socket has room again: the
        // datagrams count as refused then.
        if ((error_number == EAGAIN || error_number == EWOULDBLOCK) && socket.handle != nullptr) {
            // A datagram goes whole or not at all: the rest waits for room, once reported.
            if (!front_reported_) {
                front_reported_ = true;
                counters().partial_sends.add();
                info("Warning: unable to send all data, already send len: 0");
                info("Using poll wait to send " + std::to_string(e.msg->length) + " bytes.");
            }
            if (!writable_armed_) {
                writable_armed_ = true;
                armed_ = slot;
                if (auto poller = poller_.lock()) {
                    poller->set_pollout(socket.handle);
                }
            }
            return;
        }
        // The system refused these datagrams (one, or a run to one output): they are lost,
        // counted and reported; the rest, to this destination and every other, go on.
        front_reported_ = false;
        for (size_t k = 0; k < group_size_[0]; ++k) {
            entry& lost = batch_[head_ + k];
            if (lost.output == FIXED_OUTPUT) {
                report_send_error(error_number, target_name_);
            } else {
                channel_set::output& o = channels_->out(lost.output);
                o.send_errors.add();
                report_send_error(error_number, o.name);
            }
            if (lost.marked) {
                marked_.erase(marked_.find(lost.msg.get()));
            }
            lost.msg.reset();
            if (!marks_after_.empty()) {
                tell_marks_after(head_ + k);
            }
        }
        head_ += group_size_[0];
    }
    head_ = 0;
    count_ = 0;
    messages_ = 0;
}

void udp_engine::sent_one(entry& e) {
    if (e.marked) {
        const auto plan = marked_.find(e.msg.get());
        for (const std::string& m : static_cast<const planned_message&>(*plan->second).marks) {
            dump()->fault_mark(m);
        }
        marked_.erase(plan);
    }
    if (e.first) {
        account_sent(*e.msg);
    }
    if (e.output != FIXED_OUTPUT) {
        channel_set::output& o = channels_->out(e.output);
        o.messages.add();
        o.bytes.add(e.msg->length);
    }
    e.msg.reset();
    if (!marks_after_.empty()) {
        tell_marks_after(static_cast<size_t>(&e - batch_.data()));
    }
}

void udp_engine::tell_marks_after(size_t index) {
    size_t told = 0;
    while (told < marks_after_.size() && marks_after_[told].first == index) {
        for (const std::string& m :
             static_cast<const planned_message&>(*marks_after_[told].second).marks) {
            dump()->fault_mark(m);
        }
        ++told;
    }
    marks_after_.erase(marks_after_.begin(), marks_after_.begin() + static_cast<ptrdiff_t>(told));
}

void udp_engine::report_send_error(int error_number, const std::string& target) {
    counters().send_errors.add();
    ++unreported_errors_;
    const int64_t now = mono_ns();
    if (last_error_report_ns_ != 0 && now - last_error_report_ns_ < NS_PER_S) {
        last_error_number_ = error_number;
        last_error_target_ = target;
        return;
    }
    say_send_errors(error_number, target);
    last_error_report_ns_ = now;
}

void udp_engine::say_send_errors(int error_number, const std::string& target) {
    info("socket error");
    warn("socket error: " + std::to_string(unreported_errors_) + " datagram" +
         (unreported_errors_ == 1 ? "" : "s") + " not sent to " + target + ": " +
         error_text(error_number));
    unreported_errors_ = 0;
}

void udp_engine::report_later_error(int error_number) {
    ++unreported_later_errors_;
    const int64_t now = mono_ns();
    if (last_later_report_ns_ != 0 && now - last_later_report_ns_ < NS_PER_S) {
        last_later_error_number_ = error_number;
        return;
    }
    say_later_errors(error_number);
    last_later_report_ns_ = now;
}

void udp_engine::say_later_errors(int error_number) {
    warn("socket error: the system reported " + std::to_string(unreported_later_errors_) +
         " error" + (unreported_later_errors_ == 1 ? "" : "s") +
         " for datagrams already sent: " + error_text(error_number));
    unreported_later_errors_ = 0;
}

void udp_engine::after_stop() {
    if (unreported_errors_ != 0) {
        say_send_errors(last_error_number_, last_error_target_);
    }
    if (unreported_later_errors_ != 0) {
        say_later_errors(last_later_error_number_);
    }
}

void udp_engine::close() {
    for (out_socket& o : sockets_) {
        if (o.warm_sink != retired_fd) {
            ::close(o.warm_sink);
            o.warm_sink = retired_fd;
        }
        if (o.fd != retired_fd) {
            ::close(o.fd);
            o.fd = retired_fd;
        }
    }
}

namespace {

int socket_family(fd_t s) {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    return getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? local.ss_family
                                                                             : AF_UNSPEC;
}

}  // namespace

int32_t udp_engine::set_udp_multicast_loop(fd_t s, bool loop_) {
    const int flag = loop_ ? 1 : 0;
    if (socket_family(s) == AF_INET6) {
        return setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &flag, sizeof(flag));
    }
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &flag, sizeof(flag));
}

int32_t udp_engine::set_udp_multicast_device(fd_t s, devname_t device_name) {
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, device_name.data(), std::min(device_name.size(), size_t{IFNAMSIZ - 1}));
    return setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof(ifr));
}

int32_t udp_engine::set_udp_multicast_iface(fd_t s) {
    if (socket_family(s) == AF_INET6) {
        // By index: the device's, or the zone a link-scoped group was given with.
        unsigned int index = 0;
        if (!devname_.empty()) {
            index = if_nametoindex(devname_.substr(0, IFNAMSIZ - 1).c_str());
        } else if (address_.target_addr()->is_v6()) {
            index = address_.target_addr()->ipv6.sin6_scope_id;
        }
        if (index == 0) {
            return 0;
        }
        return setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof(index));
    }
    const ip_addr_t& local =
        source_ && source_->family() == AF_INET ? *source_ : *address_.bind_addr();
    if (local.family() != AF_INET || local.is_any()) {
        return 0;
    }
    const in_addr iface = local.ipv4.sin_addr;
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface));
}

}  // namespace kor
