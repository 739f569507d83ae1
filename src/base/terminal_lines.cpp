/*
 * Writes text to one descriptor and, on a terminal, keeps a status line below it. The public
 * writers take the mutex, build their bytes as one string and pass it to put, which takes no lock
 * itself. The remembered status is what lets a later write redraw it.
 */
#include "base/terminal_lines.h"

#include <unistd.h>

#include <cerrno>

namespace kor {

namespace {

// Back to the start of the line, and everything from there to its end erased.
constexpr std::string_view CLEAR_LINE = "\r\x1b[K";

}  // namespace

// value_or evaluates its argument first, so isatty runs even when is_tty is given; its answer is
// then ignored.
terminal_lines::terminal_lines(fd_t fd, std::optional<bool> is_tty)
    : fd_(fd), tty_(is_tty.value_or(isatty(fd) == 1)) {}

void terminal_lines::write(std::string_view text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tty_ || !shown_) {
        put(std::string(text));
        return;
    }
    std::string bytes(CLEAR_LINE);
    bytes += text;
    bytes += '\r';
    bytes += status_;
    bytes += "\x1b[K";
    put(bytes);
}

void terminal_lines::show_status(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!tty_) {
        std::string bytes(line);
        bytes += '\n';
        put(bytes);
        return;
    }
    status_ = line;
    shown_ = true;
    // Overdrawn, not cleared first: after a 20-character status, one of 12 leaves 8 old
    // characters, which the trailing erase removes.
    put('\r' + status_ + "\x1b[K");
}

void terminal_lines::clear_status() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tty_ && shown_) {
        shown_ = false;
        put(std::string(CLEAR_LINE));
    }
}

void terminal_lines::put(const std::string& bytes) const {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left != 0) {
        const ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN on a non-blocking descriptor also ends here, dropping the remaining bytes.
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace kor
