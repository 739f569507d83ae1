// The TCP engine is one job over one listener: accepting, the connections' backlogs and
// their writes, replacement, fanout and the drain all work on the same set of connections,
// so they stay in one file.
#include "net/tcp_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include "base/errors.h"
#include "net/tcp_acked.h"

namespace kor {

namespace {

fd_t make_timerfd() {
    const fd_t fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    verify_errno(fd != -1);
    return fd;
}

std::string peer_name(const sockaddr_storage& peer) {
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (peer.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
        port = ntohs(a.sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            // An IPv4 client of a listener on :: is named as an IPv4 client.
            inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof(text));
            return std::string(text) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof(text));
        return std::string("[") + text + "]:" + std::to_string(port);
    }
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    port = ntohs(a.sin_port);
    return std::string(text) + ":" + std::to_string(port);
}

}  // namespace

tcp_engine::connection::connection(tcp_engine& owner, fd_t fd, std::string peer)
    : owner_(owner), fd_(fd), peer_(std::move(peer)) {}

tcp_engine::connection::~connection() {
    if (fd_ != retired_fd) {
        ::close(fd_);
    }
}

void tcp_engine::connection::in_event() {
    owner_.check_poller_thread();
    char scratch[4096];
    const ssize_t n = ::recv(fd_, scratch, sizeof(scratch), 0);
    const int error_number = n == -1 ? errno : 0;
    if (n > 0 || error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EINTR) {
        return;  // nothing is read from clients; what they send is dropped
    }
    if (n == 0 && !finished_) {
        // The client has finished sending, which says nothing of its reading: a client may
        // shut its side down and read on (a receiver done with its login, a tool whose input
        // ended). It keeps the stream until its connection ends, since a closed socket
        // answers the next bytes with a reset; what it is sent from here on is kept until it
        // is acknowledged, so that a closed client's next one gets it. Its input is no longer
        // watched: an end reads as ready for ever.
        peer_finished_ = true;
        if (auto poller = owner_.poller_.lock(); poller && handle_ != nullptr) {
            poller->reset_pollin(handle_);
        }
        return;
    }
    // The end of the stream after the sender's own is the connection closed in order; a read
    // error (a reset, mostly) means the connection was lost, and what was on its way may not
    // have arrived.
    if (n == 0) {
        owner_.counters().clients_closed.add();
        owner_.retire(*this, "gone");
    } else {
        owner_.retire_lost(*this, error_number);
    }
    owner_.pump();
}

void tcp_engine::connection::error_event() {
    owner_.check_poller_thread();
    const socket_errors errors = take_socket_errors(fd_);
    if (errors.pending == 0 && errors.queue_entries > 0) {
        return;  // notes in the error queue (timestamps, say), now taken: the stream is fine
    }
    // A hang-up without an error is both directions shut in order.
    if (errors.pending != 0) {
        owner_.retire_lost(*this, errors.pending);
    } else {
        owner_.counters().clients_closed.add();
        owner_.retire(*this, "gone");
    }
    owner_.pump();
}

void tcp_engine::connection::out_event() {
    tcp_engine& owner = owner_;
    owner.check_poller_thread();
    if (owner.flush(*this) == flush_result::empty) {
        owner.set_writable(*this, false);
    }
    // Either way a client may now be ready for the next buffer.
    owner.pump();
}

tcp_engine::tcp_engine(std::weak_ptr<epoll_t> poller, bool fanout)
    : engine_base(std::move(poller)),
      listen_handle_(nullptr),
      listen_fd_(retired_fd),
      pause_fd_(make_timerfd()),
      pause_handle_(nullptr),
      pause_handler_(*this),
      fanout_(fanout) {
    set_receiving(false);  // until the first client
}

tcp_engine::~tcp_engine() {
    auto poller = poller_.lock();
    for (auto& conn : conns_) {
        if (poller && conn->handle_ != nullptr) {
            poller->rm_fd(conn->handle_);
        }
    }
    conns_.clear();
    retired_.clear();
    if (poller && listen_handle_ != nullptr) {
        poller->rm_fd(listen_handle_);
        listen_handle_ = nullptr;
    }
    if (poller && pause_handle_ != nullptr) {
        poller->rm_fd(pause_handle_);
        pause_handle_ = nullptr;
    }
    close();
    ::close(pause_fd_);
}

int32_t tcp_engine::set_local_address(std::string& addr) {
    if (address_.resolve(addr) != 0) {
        return -1;
    }
    listen_fd_ = create_socket(address_.family(), SOCK_STREAM, IPPROTO_TCP);
    if (listen_fd_ == -1) {
        return -1;
    }
    // An IPv6 listener takes IPv4 clients as well where the system allows it (on :: they
    // arrive as mapped addresses); a failure here leaves the system's default.
    if (address_.family() == AF_INET6) {
        const int v6only = 0;
        setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    }
    if (set_reuse_address(listen_fd_, true) != 0 ||
        bind(listen_fd_, address_.addr(), address_.addrlen()) != 0 ||
        listen(listen_fd_, LISTEN_BACKLOG) != 0) {
        const int saved = errno;
        close();
        errno = saved;
        return -1;
    }
    listen_name_ = addr;
    // Said before the listener is armed, so no client's line can come before it.
    warn("listening on " + listen_name_ + ", waiting for a client");
    // Armed last, so no callback can see a half-built engine.
    if (auto poller = poller_.lock()) {
        pause_handle_ = poller->add_fd(pause_fd_, &pause_handler_);
        poller->set_pollin(pause_handle_);
        listen_handle_ = poller->add_fd(listen_fd_, this);
        poller->set_pollin(listen_handle_);
    }
    return 0;
}

fd_t tcp_engine::accept_client(std::string& peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    const fd_t fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                              SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
        const int error_number = errno;
        switch (error_number) {
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                pause_accepting(error_number);
                return retired_fd;
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                return retired_fd;
            default:
                break;
        }
        verify_errno_of(fd != -1, error_number);
    }
    peer = peer_name(addr);
    accept_paused_reported_ = false;
    return fd;
}

void tcp_engine::pause_accepting(int error_number) {
    // Level-triggered, the waiting client would make the listener fire without end: stop
    // listening for a moment and let descriptors come free. One line per shortage, however
    // many pauses it takes.
    if (!accept_paused_reported_) {
        accept_paused_reported_ = true;
        warn("Cannot accept a client on " + listen_name_ + ": " + error_text(error_number) +
             "; accepting again every 100 ms until it works");
    }
    if (auto poller = poller_.lock()) {
        poller->reset_pollin(listen_handle_);
    }
    itimerspec spec{};
    spec.it_value = to_timespec(ACCEPT_PAUSE_NS);
    const int rc = timerfd_settime(pause_fd_, 0, &spec, nullptr);
    verify_errno(rc != -1);
}

void tcp_engine::resume_accepting() {
    check_poller_thread();
    uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t n = ::read(pause_fd_, &expirations, sizeof(expirations));
    if (auto poller = poller_.lock(); poller && listen_fd_ != retired_fd) {
        poller->set_pollin(listen_handle_);
    }
}

void tcp_engine::in_event() {
    check_poller_thread();
    bury();
    std::string peer;
    const fd_t fd = accept_client(peer);
    if (fd == retired_fd) {
        return;
    }
    const int nodelay = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay)) != 0) {
        ::close(fd);
        return;
    }
    add_connection(fd, peer);
}

void tcp_engine::error_event() {
    check_poller_thread();
    if (take_socket_errors(listen_fd_).any()) {
        return;
    }
    warn("Cannot accept clients on " + listen_name_ +
         " any more: the listening socket was shut down");
    if (auto poller = poller_.lock(); poller && listen_handle_ != nullptr) {
        poller->rm_fd(listen_handle_);
    }
    listen_handle_ = nullptr;
    close();
}

void tcp_engine::add_connection(fd_t fd, const std::string& peer) {
    counters().clients_accepted.add();
    warn("client " + peer + " connected");
    auto conn = std::make_unique<connection>(*this, fd, peer);
    if (!fanout_ && conns_.empty()) {
        conn->backlog_ = std::move(held_);
        conn->backlog_bytes_ = held_bytes_;
        held_.clear();
        held_bytes_ = 0;
    }
    if (!fanout_) {
        // The newest client takes the stream over; the one before it is closed, so a client
        // that keeps reconnecting costs no descriptor. The new one starts at the next whole
        // buffer: the rest of a partly sent one is of no use to it, the whole ones it gets.
        while (!conns_.empty()) {
            connection& old = *conns_.front();
            hand_over(old, conn->backlog_, conn->backlog_bytes_);
            counters().clients_replaced.add();
            retire(old, ("replaced by " + peer).c_str());
        }
    }
    if (auto poller = poller_.lock()) {
        conn->handle_ = poller->add_fd(fd, conn.get());
        // Input only to notice the end of the connection.
        poller->set_pollin(conn->handle_);
    }
    conns_.push_back(std::move(conn));
    set_receiving(true);
    if (!is_ready()) {
        mark_ready();
    }
    pump();
}

bool tcp_engine::can_deliver() {
    return std::any_of(conns_.begin(), conns_.end(), [](const auto& conn) {
        return conn->backlog_.size() < BATCH_BUFFERS && conn->backlog_bytes_ < BATCH_BYTES;
    });
}

void tcp_engine::deliver(const data_t& msg) {
    // Index loop: retire() removes entries.
    for (size_t i = 0; i < conns_.size();) {
        connection& conn = *conns_[i];
        conn.backlog_.push_back(msg);
        conn.backlog_bytes_ += msg->length;
        // Only a fanout client can fall behind: a single client takes no more than a batch.
        if (conn.backlog_bytes_ > FANOUT_MAX_BEHIND) {
            counters().fanout_drops.add();
            retire(conn, ("dropped: " + std::to_string(conn.backlog_bytes_) +
                          " bytes behind (fanout limit 64 MiB)")
                             .c_str());
            continue;
        }
        ++i;
    }
    // The newest client alone: counted as its socket takes the bytes (flush), so a stop
    // or a lost client leaves what never went out uncounted. Fanout counts each message once,
    // here.
    account_sent(*msg, fanout_);
}

void tcp_engine::flush_output() {
    // Index loop: flush and retire remove entries.
    for (size_t i = 0; i < conns_.size();) {
        connection& conn = *conns_[i];
        if (conn.writable_armed_) {
            ++i;  // its writability event writes it
            continue;
        }
        if (flush(conn) != flush_result::lost) {
            ++i;
        }
    }
}

ssize_t tcp_engine::send_buffers(connection& conn, uint64_t limit, size_t& total) {
    iovec iov[BATCH_BUFFERS];
    size_t count = 0;
    total = 0;
    // Up to the first file reference: those go by sendfile.
    for (auto it = conn.backlog_.begin();
         it != conn.backlog_.end() && count < BATCH_BUFFERS && (*it)->file == nullptr;
         ++it, ++count) {
        const size_t skip = count == 0 ? conn.offset_ : 0;
        iov[count].iov_base = (*it)->buf + skip;
        iov[count].iov_len = (*it)->length - skip;
        total += iov[count].iov_len;
    }
    if (total > limit) {
        uint64_t left = limit;
        size_t kept = 0;
        while (kept < count && left > 0) {
            iov[kept].iov_len = std::min<uint64_t>(iov[kept].iov_len, left);
            left -= iov[kept].iov_len;
            ++kept;
        }
        count = kept;
        total = static_cast<size_t>(limit);
    }
    msghdr header{};
    header.msg_iov = iov;
    header.msg_iovlen = count;
    // MSG_NOSIGNAL: a vanished client must show as a failed send, whatever the process
    // does with SIGPIPE.
    return ::sendmsg(conn.fd_, &header, MSG_NOSIGNAL);
}

ssize_t tcp_engine::send_file_run(connection& conn, uint64_t limit, size_t& total,
                                  std::string& input_failure) {
    const dataBuffer& first = *conn.backlog_.front();
    input_file& file = *first.file;
    // The references that follow on in the same file go with one call.
    uint64_t end = first.file_offset + first.length;
    total = first.length - conn.offset_;
    for (auto it = std::next(conn.backlog_.begin());
         it != conn.backlog_.end() && (*it)->file == &file && (*it)->file_offset == end &&
         total < MAX_FILE_RUN;
         ++it) {
        end += (*it)->length;
        total += (*it)->length;
    }
    total = static_cast<size_t>(std::min<uint64_t>(total, limit));
    const uint64_t at = first.file_offset + conn.offset_;
    ssize_t n = -1;
    if (!file_copy_fallback_) {
        auto offset = static_cast<off_t>(at);
        n = ::sendfile(conn.fd_, file.fd.get(), &offset, total);
        const int error_number = n < 0 ? errno : 0;
        if (n < 0 &&
            (error_number == EINVAL || error_number == ENOSYS || error_number == EOPNOTSUPP)) {
            // A file system that cannot hand its pages to a socket: read and send instead.
            file_copy_fallback_ = true;
        } else if (n < 0 && error_number == EIO) {
            input_failure = error_text(error_number);
            return -1;
        } else if (n == 0 && total > 0) {
            input_failure = "the file ends there, but held " + std::to_string(file.size_at_open) +
                            " bytes when it was opened (it shrank while it was read)";
            return -1;
        } else {
            errno = error_number;
            return n;
        }
    }
    scratch_.resize(FILE_COPY_BYTES);
    const ssize_t got = ::pread(file.fd.get(), scratch_.data(), std::min(total, scratch_.size()),
                                static_cast<off_t>(at));
    if (got <= 0) {
        input_failure = got < 0
                            ? error_text(errno)
                            : "the file ends there, but held " + std::to_string(file.size_at_open) +
                                  " bytes when it was opened (it shrank while it was read)";
        return -1;
    }
    total = static_cast<size_t>(got);
    return ::send(conn.fd_, scratch_.data(), total, MSG_NOSIGNAL);
}

void tcp_engine::skip_damaged_file(connection& conn, const std::string& reason) {
    input_file* file = conn.backlog_.front()->file;
    const uint64_t at = conn.backlog_.front()->file_offset + conn.offset_;
    if (!file->damaged.exchange(true, std::memory_order_relaxed)) {
        // relaxed: only one line and one count per file, whichever client finds it first
        warn(file->name + ": cannot read at byte " + std::to_string(at) + ": " + reason +
             "; the rest of the file is skipped");
        counters().damaged_inputs.add();
    }
    // Every following reference to the file is read in vain as well.
    while (!conn.backlog_.empty() && conn.backlog_.front()->file == file) {
        if (conn.backlog_.front().get() == conn.reported_) {
            conn.reported_ = nullptr;
        }
        conn.backlog_bytes_ -= conn.backlog_.front()->length;
        conn.backlog_.pop_front();
        conn.offset_ = 0;
    }
}

tcp_engine::flush_result tcp_engine::flush(connection& conn) {
    confirm(conn);
    while (!conn.backlog_.empty()) {
        size_t total = 0;
        std::string input_failure;
        // --fault disconnect-at: the connection ends exactly at its byte limit, in the
        // middle of a message if that is where it falls.
        const uint64_t limit = disconnect_at_ != 0 ? disconnect_at_ - conn.stream_bytes_
                                                   : std::numeric_limits<uint64_t>::max();
        const ssize_t n = conn.backlog_.front()->file != nullptr
                              ? send_file_run(conn, limit, total, input_failure)
                              : send_buffers(conn, limit, total);
        const int error_number = n < 0 ? errno : 0;
        if (!input_failure.empty()) {
            skip_damaged_file(conn, input_failure);
            continue;
        }
        if (n < 0 && error_number != EAGAIN && error_number != EWOULDBLOCK &&
            error_number != EINTR) {
            info("Socket error");
            counters().send_errors.add();
            retire_lost(conn, error_number);
            return flush_result::lost;
        }
        // Whole buffers written leave the backlog; the cut one keeps its offset, exact to
        // the byte.
        size_t written = n > 0 ? static_cast<size_t>(n) : 0;
        const bool all = written == total;
        uint64_t at = conn.stream_bytes_ - conn.offset_;  // where the front buffer starts
        conn.stream_bytes_ += written;
        if (!fanout_) {
            counters().bytes.add(written);
        }
        while (written > 0) {
            const data_t& front = conn.backlog_.front();
            const size_t rest = front->length - conn.offset_;
            if (written < rest) {
                conn.offset_ += written;
                break;
            }
            written -= rest;
            if (front.get() == conn.reported_) {
                // Done: the same buffer cut again later (a preloaded one comes back every
                // pass) is a new partial send.
                conn.reported_ = nullptr;
            }
            conn.backlog_bytes_ -= front->length;
            at += front->length;
            if (conn.peer_finished_ && !fanout_) {
                conn.unconfirmed_.push_back({std::move(conn.backlog_.front()), at});
            }
            conn.backlog_.pop_front();
            conn.offset_ = 0;
            if (!fanout_) {
                counters().messages.add();
            }
        }
        if (disconnect_at_ != 0 && conn.stream_bytes_ >= disconnect_at_) {
            counters().fault_disconnects.add();
            retire(conn, ("disconnected after " + std::to_string(conn.stream_bytes_) +
                          " bytes (--fault disconnect-at)")
                             .c_str());
            return flush_result::lost;
        }
        if (all) {
            continue;  // more than one iovec's worth may be left
        }
        if (error_number == EINTR) {
            continue;
        }
        const dataBuffer* cut = conn.backlog_.front().get();
        if (conn.reported_ != cut) {
            // Once per buffer, however many writability events its rest takes.
            conn.reported_ = cut;
            counters().partial_sends.add();
            info("Warning: unable to send all data, already send len: " +
                 std::to_string(conn.offset_));
            info("Using poll wait to send " + std::to_string(cut->length - conn.offset_) +
                 " bytes.");
        }
        set_writable(conn, true);
        return flush_result::pending;
    }
    if (draining_ && !conn.finished_) {
        // Everything is written: the client gets the end of the stream.
        conn.finished_ = true;
        ::shutdown(conn.fd_, SHUT_WR);
    }
    return flush_result::empty;
}

void tcp_engine::set_writable(connection& conn, bool on) {
    if (conn.writable_armed_ == on) {
        return;
    }
    conn.writable_armed_ = on;
    if (auto poller = poller_.lock(); poller && conn.handle_ != nullptr) {
        if (on) {
            poller->set_pollout(conn.handle_);
        } else {
            poller->reset_pollout(conn.handle_);
        }
    }
}

bool tcp_engine::output_idle() const {
    return held_.empty() && std::all_of(conns_.begin(), conns_.end(),
                                        [](const auto& conn) { return conn->backlog_.empty(); });
}

void tcp_engine::on_drained() {
    draining_ = true;
    // Index loop: a flush may retire its connection.
    for (size_t i = 0; i < conns_.size();) {
        if (flush(*conns_[i]) != flush_result::lost) {
            ++i;
        }
    }
}

void tcp_engine::after_stop() {
    for (const auto& conn : conns_) {
        // An end the poller thread had no turn to read before it stopped counts as well;
        // what the client sent ahead of it is dropped, as all it sends is.
        char scratch[4096];
        for (int reads = 0; reads < 64 && !conn->peer_finished_; ++reads) {
            const ssize_t n = ::recv(conn->fd_, scratch, sizeof(scratch), MSG_DONTWAIT);
            if (n == 0) {
                conn->peer_finished_ = true;
            } else if (n < 0 && errno != EINTR) {
                break;
            }
        }
        if (conn->peer_finished_ && !conn->settled_) {
            conn->settled_ = true;
            counters().clients_closed.add();
            warn("client " + conn->peer_ + " gone");
        }
    }
}

void tcp_engine::retire(connection& conn, const char* why) {
    warn("client " + conn.peer_ + " " + why);
    if (!fanout_ && conns_.size() == 1) {
        // The stream's only client: the next one starts with the whole buffers this one
        // had not begun, as a newer client taking over would, so a lost or closed client
        // costs the stream no more than the buffer it was cut in.
        hand_over(conn, held_, held_bytes_);
    }
    // Its bytes are of no further use; the object itself may be inside its own callback.
    conn.backlog_.clear();
    conn.backlog_bytes_ = 0;
    if (auto poller = poller_.lock(); poller && conn.handle_ != nullptr) {
        poller->rm_fd(conn.handle_);
    }
    conn.handle_ = nullptr;
    ::close(conn.fd_);
    conn.fd_ = retired_fd;
    auto it = std::find_if(conns_.begin(), conns_.end(),
                           [&conn](const auto& c) { return c.get() == &conn; });
    if (it != conns_.end()) {
        retired_.push_back(std::move(*it));
        conns_.erase(it);
    }
    if (conns_.empty()) {
        set_receiving(false);
    }
}

void tcp_engine::confirm(connection& conn) {
    if (conn.unconfirmed_.empty()) {
        return;
    }
    const std::optional<uint64_t> acked = details::bytes_acknowledged(conn.fd_);
    while (!conn.unconfirmed_.empty() && (!acked || conn.unconfirmed_.front().end <= *acked)) {
        conn.unconfirmed_.pop_front();
    }
}

void tcp_engine::retire_lost(connection& conn, int error_number) {
    if (conn.peer_finished_) {
        // A reset after the client's own end of the stream is its closed socket answering
        // the bytes that came after: it went in order, and the next client gets what it
        // never acknowledged.
        counters().clients_closed.add();
        retire(conn, "gone");
        return;
    }
    std::string why = "lost: " + error_text(error_number);
    const std::optional<uint64_t> acked = details::bytes_acknowledged(conn.fd_);
    if (acked && *acked < conn.stream_bytes_) {
        const uint64_t unacked = conn.stream_bytes_ - *acked;
        counters().unacked_bytes.add(unacked);
        why += "; the last " + std::to_string(unacked) + " of the " +
               std::to_string(conn.stream_bytes_) + " bytes sent to it were never acknowledged";
    }
    // Counted after what it never acknowledged, so that whoever sees the loss sees that too.
    counters().clients_lost.add();
    retire(conn, why.c_str());
}

void tcp_engine::hand_over(connection& from, std::deque<data_t>& to, uint64_t& to_bytes) {
    if (!from.unconfirmed_.empty() && from.fd_ != retired_fd) {
        // Sent after the client's end of the stream and never acknowledged: a closed client
        // never had them, so they go again first, and the buffer it was cut in goes whole.
        // One it had a part of is the last it got.
        const uint64_t had = details::bytes_acknowledged(from.fd_).value_or(from.stream_bytes_);
        while (!from.unconfirmed_.empty() &&
               from.unconfirmed_.front().end - from.unconfirmed_.front().buffer->length < had) {
            from.unconfirmed_.pop_front();
        }
        // The stream's figures count them as sent once, to the client that has them: what
        // goes again is taken back here and counted as it goes out.
        uint64_t again_bytes = 0;
        if (from.offset_ > 0 && from.stream_bytes_ - from.offset_ >= had) {
            again_bytes += from.offset_;
            from.offset_ = 0;
        }
        again_bytes += std::accumulate(
            from.unconfirmed_.begin(), from.unconfirmed_.end(), uint64_t{0},
            [](uint64_t sum, const connection::sent_buffer& b) { return sum + b.buffer->length; });
        counters().messages.take_back(from.unconfirmed_.size());
        counters().bytes.take_back(again_bytes);
        for (auto it = from.unconfirmed_.rbegin(); it != from.unconfirmed_.rend(); ++it) {
            from.backlog_bytes_ += it->buffer->length;
            from.backlog_.push_front(std::move(it->buffer));
        }
        from.unconfirmed_.clear();
    }
    if (from.offset_ > 0) {
        from.backlog_bytes_ -= from.backlog_.front()->length;
        from.backlog_.pop_front();
        from.offset_ = 0;
    }
    to = std::move(from.backlog_);
    to_bytes = from.backlog_bytes_;
    from.backlog_.clear();
    from.backlog_bytes_ = 0;
}

void tcp_engine::bury() { retired_.clear(); }

void tcp_engine::close() {
    if (listen_fd_ != retired_fd) {
        ::close(listen_fd_);
        listen_fd_ = retired_fd;
    }
}

}  // namespace kor
