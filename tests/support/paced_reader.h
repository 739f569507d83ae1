// A TCP client of 127.0.0.1 that reads at a fixed rate, for tests of a sender facing a slow
// receiver. One reader thread; the accessors may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kor::test {

class paced_reader {
public:
    // Connects to 127.0.0.1:port, retrying until the deadline (connected() tells whether it
    // worked), then reads about bytes_per_second, whatever the sender offers. rcvbuf > 0 sets
    // SO_RCVBUF before connecting, so that the sender meets the slow reader sooner.
    paced_reader(uint16_t port, size_t bytes_per_second, int rcvbuf = 0,
                 std::chrono::milliseconds connect_timeout = std::chrono::seconds(10));
    // Stops reading and closes.
    ~paced_reader();
    paced_reader(const paced_reader&) = delete;
    paced_reader& operator=(const paced_reader&) = delete;

    bool connected() const { return fd_ >= 0; }
    std::string bytes() const;
    size_t size() const;
    // The sender closed its end.
    bool eof() const;
    bool wait_for_size(size_t n, std::chrono::milliseconds timeout);

private:
    void run();

    int fd_;
    size_t rate_;
    std::atomic<bool> stop_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string data_;
    bool eof_;
    std::thread reader_;
};

}  // namespace kor::test
