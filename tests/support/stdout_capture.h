// Captures standard output (descriptor 1), or standard error, while it lives, for checking
// the exact lines that other threads print. One capture per descriptor at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kor::test {

class stdout_capture {
public:
    // Flushes and redirects descriptor `fd` (1 or 2) into a pipe that a thread drains.
    explicit stdout_capture(int fd = 1);
    // Flushes, puts the descriptor back and collects the rest.
    ~stdout_capture();
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    // Ends the capture (later calls do nothing) and returns everything printed, including
    // what the reader had not yet taken from the pipe.
    std::string stop();
    // What the reader has taken so far; may lag behind what was printed.
    std::string text() const;
    // How often needle occurs in it.
    size_t count(const std::string& needle) const;
    // True once needle occurs at least `times` times.
    bool wait_for(const std::string& needle, size_t times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void run();
    static size_t count_in(const std::string& text, const std::string& needle);

    int fd_;
    int saved_fd_;
    int read_fd_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string text_;
    std::thread reader_;
};

}  // namespace kor::test
