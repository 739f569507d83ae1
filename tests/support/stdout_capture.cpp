/*
 * Swaps a descriptor for the write end of a pipe while a reader thread moves what arrives into a
 * string. The reader appends under the mutex and signals the condition variable on which waiting
 * callers recheck their count. Stopping flushes, restores the descriptor, joins the reader and
 * then closes the read end, in that order.
 */
#include "support/stdout_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "support/wait.h"

namespace kor::test {

namespace {

void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
}

}  // namespace

stdout_capture::stdout_capture(int fd) : fd_(fd), saved_fd_(-1), read_fd_(-1) {
    // Text buffered earlier must reach the old destination, not the pipe.
    flush_all();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // The copy gets number 3 or higher, so it never occupies a standard descriptor.
    saved_fd_ = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
    dup2(fds[1], fd_);
    ::close(fds[1]);
    read_fd_ = fds[0];
    reader_ = std::thread(&stdout_capture::run, this);
}

stdout_capture::~stdout_capture() {
    stop();
    // Failure messages printed meanwhile went into the pipe; show them after all.
    if (::testing::Test::HasFailure()) {
        fprintf(stderr, "--- captured standard %s ---\n%s--- end ---\n",
                fd_ == STDERR_FILENO ? "error" : "output", text_.c_str());
    }
}

std::string stdout_capture::stop() {
    // The descriptor still leads to the pipe here, so buffered text counts as captured.
    flush_all();
    if (saved_fd_ >= 0) {
        // Replacing the descriptor drops the pipe's last write end: the reader sees its end.
        dup2(saved_fd_, fd_);
        ::close(saved_fd_);
        saved_fd_ = -1;
    }
    // Joining before the read below makes the returned text complete.
    if (reader_.joinable()) {
        reader_.join();
    }
    if (read_fd_ >= 0) {
        ::close(read_fd_);
        read_fd_ = -1;
    }
    return text();
}

void stdout_capture::run() {
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(read_fd_, chunk, sizeof(chunk));
        if (n <= 0) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(chunk, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

std::string stdout_capture::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

size_t stdout_capture::count_in(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Matches don't overlap: "aa" in "aaaa" is found at 0 and 2, giving 2.
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

size_t stdout_capture::count(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_in(text_, needle);
}

bool stdout_capture::wait_for(const std::string& needle, size_t times,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs with the mutex held, so it calls count_in, as count() would lock again.
    return changed_.wait_for(lock, scaled(timeout),
                             [&] { return count_in(text_, needle) >= times; });
}

}  // namespace kor::test
