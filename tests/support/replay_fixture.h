// Helpers for end-to-end tests of the binary: free loopback ports, connecting once the
// sender listens, and input files with recognisable bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/loopback_peer.h"

namespace kor::test {

// A port on 127.0.0.1 that was free a moment ago (TCP or UDP).
uint16_t free_port(bool udp = false);

// Connects a tcp_peer as soon as the sender listens on `port`; null at the deadline.
std::unique_ptr<tcp_peer> connect_when_listening(
    uint16_t port, read_mode mode = read_mode::everything,
    std::chrono::milliseconds timeout = std::chrono::seconds(10), int rcvbuf = 0,
    size_t bytes_per_second = 0);

// Writes `bytes` to `path`, replacing it.
void write_file(const std::string& path, const std::string& bytes);

}  // namespace kor::test
