// Streams the queued buffers to the most recently accepted TCP client. Set up on the main
// thread; accepting and sending run on the poller thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/types.h"
#include "net/engine_base.h"
#include "net/tcp_address.h"
#include "poll/epoll.h"

namespace kor {

class tcp_engine : public engine_base {
public:
    static constexpr int LISTEN_BACKLOG = 100;

    // wakeup_fd is the replay's eventfd: written once, when the first client connects;
    // never closed here.
    tcp_engine(std::weak_ptr<epoll_t> poller, fd_t fd);
    // Deregisters and closes the listening socket and the current connection. Runs after
    // the poller thread has been stopped.
    ~tcp_engine() override;

    // i_poll_events, poller thread only
    // A client is waiting: it becomes the current connection and gets the stream.
    void in_event() override;
    // The connection is writable: sends at most one buffer.
    void out_event() override;

    // Main thread, once: listens on the address (backlog 100). 0, or -1 with errno and
    // no socket left open.
    int32_t set_local_address(std::string& addr) override;

    // The listening socket, for reading back a system-chosen port; retired_fd when none.
    // Main thread.
    fd_t listen_fd() const { return listen_fd_; }

    void wakeup();
    void process_term();
    void close();
    // A new connection, close-on-exec, or retired_fd for a transient failure.
    int32_t accept();
    int32_t tune_tcp_socket(fd_t s, int32_t nodelay);

protected:
    ssize_t send_data(const char* data, size_t length) override;
    const char* send_error_text() const override { return "Socket error"; }
    void on_send_error() override;

private:
    std::weak_ptr<epoll_t> poller_;
    handle_t listen_handle_;
    handle_t conn_handle_;
    fd_t listen_fd_;
    fd_t conn_fd_;
    fd_t wakeup_fd_;
    tcp_address_t address_;
};

}  // namespace kor
