#include "net/tcp_engine.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace kor {

tcp_engine::tcp_engine(std::weak_ptr<epoll_t> poller, fd_t fd)
    : poller_(std::move(poller)),
      listen_handle_(nullptr),
      conn_handle_(nullptr),
      listen_fd_(retired_fd),
      conn_fd_(retired_fd),
      wakeup_fd_(fd) {}

tcp_engine::~tcp_engine() { process_term(); }

int32_t tcp_engine::set_local_address(std::string& addr) {
    if (address_.resolve(addr) != 0) {
        return -1;
    }
    listen_fd_ = create_socket(address_.family(), SOCK_STREAM, IPPROTO_TCP);
    if (listen_fd_ == -1) {
        return -1;
    }
    make_socket_noninheritable(listen_fd_);
    verify_cond(listen_fd_ != retired_fd);

    if (set_reuse_address(listen_fd_, true) != 0 ||
        bind(listen_fd_, address_.addr(), address_.addrlen()) != 0 ||
        listen(listen_fd_, LISTEN_BACKLOG) != 0) {
        const int saved = errno;
        close();
        errno = saved;
        return -1;
    }

    // Armed last, so no callback can see a half-built engine.
    if (auto poller = poller_.lock()) {
        listen_handle_ = poller->add_fd(listen_fd_, this);
        poller->set_pollin(listen_handle_);
    }
    return 0;
}

int32_t tcp_engine::accept() {
    verify_cond(listen_fd_ != retired_fd);
    sockaddr_storage peer;
    memset(&peer, 0, sizeof(peer));
    socklen_t peer_len = sizeof(peer);
    const fd_t fd = ::accept(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (fd == -1) {
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
            case ENOBUFS:
            case ENOMEM:
            case EMFILE:
            case ENFILE:
                return retired_fd;
            default:
                break;
        }
        verify_errno(fd != -1);
    }
    make_socket_noninheritable(fd);
    return fd;
}

int32_t tcp_engine::tune_tcp_socket(fd_t s, int32_t nodelay) {
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof(nodelay));
}

void tcp_engine::in_event() {
    const fd_t fd = accept();
    if (fd == retired_fd) {
        return;
    }
    int32_t rc = tune_tcp_socket(fd, 1);
    rc |= unblock_socket(fd);
    if (rc != 0) {
        // A connection that cannot be made non-blocking could stall the poller thread in
        // send: drop it and keep the current one.
        ::close(fd);
        return;
    }
    conn_fd_ = fd;

    if (auto poller = poller_.lock()) {
        conn_handle_ = poller->add_fd(conn_fd_, this);
        poller->set_pollout(conn_handle_);
        // The first client creates the queue and lets the replay start; later ones only
        // take the stream over.
        if (create_queue()) {
            wakeup();
        }
        out_event();
    }
}

void tcp_engine::out_event() {
    // Replaced connections may stay registered and armed; with no current connection
    // (the last one failed) their events have nothing to do.
    if (conn_fd_ == retired_fd) {
        return;
    }
    send_step(conn_fd_);
}

ssize_t tcp_engine::send_data(const char* data, size_t length) {
    // MSG_NOSIGNAL: a vanished client must show as a failed send, whatever the process
    // does with SIGPIPE.
    return ::send(conn_fd_, data, length, MSG_NOSIGNAL);
}

void tcp_engine::on_send_error() {
    // The connection is of no further use: deregister and close it, so a client that
    // keeps reconnecting costs no descriptor. The next client resumes the stream.
    if (conn_handle_ != nullptr) {
        if (auto poller = poller_.lock()) {
            poller->rm_fd(conn_handle_);
        }
        conn_handle_ = nullptr;
    }
    if (conn_fd_ != retired_fd) {
        ::close(conn_fd_);
        conn_fd_ = retired_fd;
    }
}

void tcp_engine::wakeup() {
    const uint64_t one = 1;
    // -1 turns into a huge count, which fails the check like a short write.
    const auto n = static_cast<size_t>(write(wakeup_fd_, &one, sizeof(one)));
    verify_cond(n == sizeof(uint64_t));
}

void tcp_engine::process_term() {
    if (auto poller = poller_.lock()) {
        if (listen_handle_ != nullptr) {
            poller->rm_fd(listen_handle_);
            listen_handle_ = nullptr;
        }
        if (conn_handle_ != nullptr) {
            poller->rm_fd(conn_handle_);
            conn_handle_ = nullptr;
        }
    }
    close();
}

void tcp_engine::close() {
    if (listen_fd_ != retired_fd) {
        ::close(listen_fd_);
        listen_fd_ = retired_fd;
    }
    if (conn_fd_ != retired_fd) {
        ::close(conn_fd_);
        conn_fd_ = retired_fd;
    }
}

}  // namespace kor
