// Streams the queued buffers to TCP clients: the newest one, or with fanout every one that is
// connected, each from the buffer after it joined. Set up on the main thread; accepting and
// sending run on the poller thread. Every connection is owned: one that is replaced, fails,
// ends or falls too far behind is deregistered and closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "net/engine_base.h"
#include "net/tcp_address.h"
#include "poll/epoll.h"

namespace kor {

class tcp_engine : public engine_base {
public:
    static constexpr int LISTEN_BACKLOG = 100;
    // A fanout client this far behind the fastest one is dropped.
    static constexpr uint64_t FANOUT_MAX_BEHIND = 64ULL << 20;
    // A connection takes more buffers while its backlog is below both of these; they are
    // written together with one writev.
    static constexpr size_t BATCH_BUFFERS = 64;
    static constexpr uint64_t BATCH_BYTES = 1ULL << 20;
    // A run of references to one file goes with one sendfile of at most this many bytes.
    static constexpr size_t MAX_FILE_RUN = 1U << 30;
    // Where a file cannot be sent with sendfile, it is read and sent in pieces of this size.
    static constexpr size_t FILE_COPY_BYTES = 256U << 10;
    // Accepting pauses this long when the process is out of descriptors.
    static constexpr int64_t ACCEPT_PAUSE_NS = 100 * NS_PER_MS;

    // fanout: every client gets the stream from when it joined; else the newest takes it over.
    explicit tcp_engine(std::weak_ptr<epoll_t> poller, bool fanout = false);
    // Main thread, before set_local_address: every client connection is closed once this
    // many bytes of the stream went to it (a fault rule's disconnect-at=BYTES, to test a
    // client's reconnect), counted in fault_disconnects; 0 for never.
    void set_disconnect_at(uint64_t bytes) { disconnect_at_ = bytes; }
    // Deregisters and closes the listening socket and every connection. Runs after the
    // poller thread has been stopped.
    ~tcp_engine() override;

    // i_poll_events, poller thread only
    // A client is waiting: it becomes a connection and gets the stream.
    void in_event() override;
    void out_event() override { check_poller_thread(); }
    // The listener reports an error (taken) or a hang-up, which nothing clears: it is then
    // closed, named on standard error, and the connections go on.
    void error_event() override;

    // Main thread, once: listens on the address (backlog 100). 0, or -1 with errno and
    // no socket left open.
    int32_t set_local_address(std::string& addr) override;

    // The listening socket, for reading back a system-chosen port; retired_fd when none.
    fd_t listen_fd() const { return listen_fd_; }
    // Poller thread (or after it stopped): the connections open now.
    size_t connection_count() const { return conns_.size(); }

    // A client that had ended its sending side (or has by now) and was still connected when
    // the run ended is counted and named as gone: nothing sent since told whether it was
    // reading on.
    void after_stop() override;

protected:
    bool can_deliver() override;
    void deliver(const data_t& msg) override;
    void flush_output() override;
    bool output_idle() const override;
    void on_drained() override;

private:
    class connection final : public i_poll_events {
    public:
        connection(tcp_engine& owner, fd_t fd, std::string peer);
        ~connection() override;
        connection(const connection&) = delete;
        connection& operator=(const connection&) = delete;

        // The client sent something or hung up: the bytes are discarded, the end noticed.
        void in_event() override;
        // The socket takes more: the rest of the backlog goes out.
        void out_event() override;
        // An error or a hang-up without input to read: a stream of this engine shows them
        // only when it has failed (a reset, a timeout), so the client is lost.
        void error_event() override;

        tcp_engine& owner_;
        fd_t fd_;
        handle_t handle_ = nullptr;
        std::string peer_;
        std::deque<data_t> backlog_;  // the front is partly sent when offset_ > 0
        size_t offset_ = 0;
        uint64_t backlog_bytes_ = 0;
        uint64_t stream_bytes_ = 0;             // written to the client so far
        const dataBuffer* reported_ = nullptr;  // the buffer whose partial send was reported
        bool writable_armed_ = false;
        bool finished_ = false;       // shut down for writing after the last byte
        bool peer_finished_ = false;  // the client shut its side down; it may still read
        bool settled_ = false;        // counted at the end of the run, still connected
        // After peer_finished_: the whole buffers written since, each with the stream
        // position of its end, until the client's TCP acknowledges them.
        struct sent_buffer {
            data_t buffer;
            uint64_t end = 0;
        };
        std::deque<sent_buffer> unconfirmed_;
    };
    enum class flush_result { empty, pending, lost };

    class pause_handler final : public i_poll_events {
    public:
        explicit pause_handler(tcp_engine& owner) : owner_(owner) {}
        void in_event() override { owner_.resume_accepting(); }
        void out_event() override { owner_.check_poller_thread(); }
        // A timerfd reports neither; reading it takes whatever it could be.
        void error_event() override { owner_.resume_accepting(); }

    private:
        tcp_engine& owner_;
    };

    // A new connection, or retired_fd when there is none to take now.
    fd_t accept_client(std::string& peer);
    void pause_accepting(int error_number);
    void resume_accepting();
    void add_connection(fd_t fd, const std::string& peer);
    // Writes as much of conn's backlog as the socket takes.
    flush_result flush(connection& conn);
    // One write from the head of conn's backlog, `total` the bytes it tried: the buffers up
    // to the first file reference with one sendmsg; the send's result, errno set on -1.
    // Neither writes more than `limit` bytes (--fault disconnect-at).
    ssize_t send_buffers(connection& conn, uint64_t limit, size_t& total);
    // The same for the file references at its head, contiguous in one file, with one
    // sendfile. -1 with input_failure set when the file cannot give the bytes (it shrank, a
    // read error).
    ssize_t send_file_run(connection& conn, uint64_t limit, size_t& total,
                          std::string& input_failure);
    // The file at the head of conn's backlog cannot give its bytes: said once per file and
    // counted as a damaged input; its references leave the backlog unsent.
    void skip_damaged_file(connection& conn, const std::string& reason);
    void set_writable(connection& conn, bool on);
    // Deregisters and closes conn now; the object itself goes at the next safe point, since
    // this may run inside its own callback.
    void retire(connection& conn, const char* why);
    // Retires a client whose connection was lost to `error_number` (a reset, mostly):
    // counted, and said with the bytes sent to it that its TCP never acknowledged, which went
    // with the connection although the stream's figures count them as sent.
    void retire_lost(connection& conn, int error_number);
    // Lets go of the unconfirmed buffers the client has acknowledged.
    void confirm(connection& conn);
    // The whole buffers of from's backlog, without the one it is partway through, become
    // `to` (the rest of a cut buffer is of no use to another client); from's is left empty.
    // Ahead of them go the unconfirmed buffers it never acknowledged, and then the cut one
    // whole, taken back from the figures that counted them as sent.
    void hand_over(connection& from, std::deque<data_t>& to, uint64_t& to_bytes);
    void bury();
    void close();

    handle_t listen_handle_;
    fd_t listen_fd_;
    fd_t pause_fd_;  // timerfd: accepting resumes when it fires
    handle_t pause_handle_;
    pause_handler pause_handler_;
    bool fanout_;
    uint64_t disconnect_at_ = 0;
    bool draining_ = false;
    bool accept_paused_reported_ = false;  // the shortage of descriptors was reported
    bool file_copy_fallback_ = false;      // sendfile refused: files are read and sent
    std::vector<char> scratch_;            // the fallback's buffer
    std::string listen_name_;
    tcp_address_t address_;
    std::vector<std::unique_ptr<connection>> conns_;
    std::vector<std::unique_ptr<connection>> retired_;
    // The newest client alone: the whole buffers the last client left unsent, for the next
    // one to start with.
    std::deque<data_t> held_;
    uint64_t held_bytes_ = 0;
};

}  // namespace kor
