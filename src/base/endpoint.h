// An IP address and port as a frame carries them, for either family: what the decoder reads
// from a frame and what routing looks at. A plain value; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kor {
namespace details {

enum class ip_family : uint8_t { none = 0, v4 = 4, v6 = 6 };

struct ip_endpoint {
    ip_family family = ip_family::none;
    std::array<uint8_t, 16> address{};  // IPv4 in the first 4 bytes, the rest zero
    uint16_t port = 0;                  // 0 where no transport header was read (fragments)

    friend bool operator==(const ip_endpoint&, const ip_endpoint&) = default;
};

// "a.b.c.d:port", or "[v6]:port".
std::string to_string(const ip_endpoint& e);

}  // namespace details
}  // namespace kor
