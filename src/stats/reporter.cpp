#include "stats/reporter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/errors.h"
#include "base/signals_blocked.h"

namespace kor {
namespace {

// The terminal's width in columns; 0 when it cannot be told.
size_t terminal_columns(fd_t fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) != 0) {
        return 0;
    }
    return ws.ws_col;
}

// The whole text, through short writes and interruptions; false with errno on failure. A
// pipe (the file is written without blocking) that takes nothing for `wait_ms` fails with
// ETIME: a reader that stopped reading must not hold up the status line or the stop.
bool write_all(fd_t fd, const std::string& text, int wait_ms) {
    const char* p = text.data();
    size_t left = text.size();
    while (left != 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd writable{fd, POLLOUT, 0};
                const int rc = ::poll(&writable, 1, wait_ms);
                if (rc == 0) {
                    errno = ETIME;
                    return false;
                }
                if (rc > 0 || errno == EINTR) {
                    continue;
                }
            }
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

reporter::reporter(const run_counters& counters, reporter_options options)
    : counters_(counters), options_(std::move(options)) {
    context_.paced = options_.paced;
    context_.passes_planned = options_.passes_planned;
    context_.duration_ns = options_.duration_ns;
    context_.skip_reason_name = options_.skip_reason_name;
    context_.destinations = options_.destinations;
    context_.faults = options_.faults;
    if (options_.stats_interval_ns > 0) {
        interval_ns_ = std::max(options_.stats_interval_ns, MIN_INTERVAL_NS);
    } else if (!options_.stats_file.empty()) {
        interval_ns_ = DEFAULT_FILE_INTERVAL_NS;
    }
    if (options_.lines != nullptr) {
        lines_ = options_.lines;
    } else {
        own_lines_ = std::make_unique<terminal_lines>(options_.out_fd, options_.is_tty);
        lines_ = own_lines_.get();
    }
    if (!options_.stats_file.empty()) {
        // Without waiting: a named pipe nobody reads would hold the open, and the run with
        // it, before anything starts and past a stop signal; its writes wait boundedly.
        const fd_t fd = ::open(options_.stats_file.c_str(),
                               O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
        if (fd < 0) {
            const int e = errno;
            kor_throw_ex(
                "Cannot open stats file " + options_.stats_file + ": " +
                (e == ENXIO ? std::string("a named pipe that no process reads") : error_text(e)));
        }
        file_fd_.reset(fd);
    }
    // A summary without start() (the run ended before it began) counts from here.
    context_.start_ns = mono_ns();
    previous_ = take_snapshot(counters_, context_.start_ns, real_ns());
}

reporter::~reporter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void reporter::start() {
    verify_cond(!started_);
    started_ = true;
    context_.start_ns = mono_ns();
    previous_ = take_snapshot(counters_, context_.start_ns, real_ns());
    if (interval_ns_ == 0) {
        return;
    }
    // Stop signals go to the threads that act on them, never to this one.
    const signals_blocked blocked;
    thread_ = std::thread(&reporter::run, this);
    pthread_setname_np(thread_.native_handle(), "stats");
}

void reporter::stop_and_report_final() {
    if (reported_) {
        return;
    }
    reported_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_requested_ = true;
    }
    wake_.notify_all();
    // The thread is joined before its state (previous_, the file, the line) is used here.
    if (thread_.joinable()) {
        thread_.join();
    }
    const counters_snapshot end = take_snapshot(counters_, mono_ns(), real_ns());
    if (file_fd_) {
        write_record(
            format_json_record(end, figures_between(previous_, end, context_), context_, true));
        file_fd_.reset();
    }
    // The live line is transient: the summary takes its place.
    lines_->clear_status();
    std::string summary = format_summary(end, context_) + "\n";
    if (context_.destinations) {
        summary += format_destination_lines(context_.destinations());
    }
    if (context_.faults && context_.faults->lines) {
        summary += context_.faults->lines();
    }
    lines_->write(summary);
}

void reporter::run() {
    using clock = std::chrono::steady_clock;
    const auto interval = std::chrono::nanoseconds(interval_ns_);
    // Deadlines on a fixed grid from the start, so records do not drift by the time each
    // one takes.
    auto next = clock::now() + interval;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_until(lock, next, [this] { return stop_requested_; })) {
        lock.unlock();
        tick();
        lock.lock();
        next += interval;
        const auto now = clock::now();
        if (next <= now) {
            // Ticks missed while the machine stalled are dropped, not written in a burst:
            // the next record covers the whole gap.
            next += ((now - next) / interval + 1) * interval;
        }
    }
}

void reporter::tick() {
    const counters_snapshot now = take_snapshot(counters_, mono_ns(), real_ns());
    const interval_figures figures = figures_between(previous_, now, context_);
    if (options_.stats_interval_ns > 0) {
        const std::string line = format_status_line(now, figures, context_);
        lines_->show_status(lines_->is_tty() ? fit_to_width(line, terminal_columns(lines_->fd()))
                                             : line);
    }
    if (file_fd_) {
        write_record(format_json_record(now, figures, context_, false));
    }
    previous_ = now;
}

void reporter::write_record(const std::string& line) {
    if (write_all(file_fd_.get(), line + "\n", WRITE_WAIT_MS)) {
        return;
    }
    const int e = errno;
    lines_->write("Cannot write stats file " + options_.stats_file + ": " +
                  (e == ETIME
                       ? "its reader took nothing for " + std::to_string(WRITE_WAIT_MS) + " ms"
                       : error_text(e)) +
                  "; no more records go to it\n");
    file_fd_.reset();
}

}  // namespace kor
