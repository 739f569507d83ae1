// The lines written on standard error (or another descriptor) by any thread of a run, and the
// status line drawn in place among them when it is a terminal. One writer for both, so that
// a client event or a skipped file never lands in the middle of the status line: on a
// terminal the status line is cleared before such a line and drawn again below it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/types.h"

namespace kor {

class terminal_lines {
public:
    // Lines on `fd`, which the caller keeps open. Whether it is a terminal is asked of
    // isatty unless `is_tty` says (tests).
    explicit terminal_lines(fd_t fd, std::optional<bool> is_tty = std::nullopt);
    terminal_lines(const terminal_lines&) = delete;
    terminal_lines& operator=(const terminal_lines&) = delete;

    fd_t fd() const { return fd_; }
    bool is_tty() const { return tty_; }

    // Any thread. `text` is whole lines, each ended by a line end. A status line standing on
    // the terminal is cleared first and drawn again below them, in the same write. Write
    // errors are ignored: the descriptor may be closed or a broken pipe, and the run goes on.
    void write(std::string_view text);
    // Any thread. The status line, without a line end: on a terminal drawn in place of the
    // previous one and kept, to be drawn again after every write; elsewhere a line of its
    // own.
    void show_status(std::string_view line);
    // Any thread. Takes the status line off the terminal; later writes are not followed by
    // it. Nothing happens when none stands.
    void clear_status();

private:
    // The bytes in one write call (the rest after a short one), so that a line written
    // meanwhile by a stage that bypasses this writer cannot split them.
    void put(const std::string& bytes) const;

    const fd_t fd_;
    const bool tty_;
    std::mutex mutex_;
    std::string status_;  // guarded by mutex_; valid while shown_
    bool shown_ = false;  // guarded by mutex_: a status line stands on the terminal
};

}  // namespace kor
