// The fault rules' decisions as pure functions of the run's seed, the destination, the pass
// and the message's number at that destination: a counter-based draw, so no pacing, batching
// or thread can change which messages are hit, and a run is repeated exactly by its seed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fault/fault_rule.h"

namespace kor {

// One step of splitmix64: a bijection of 64-bit words whose outputs pass the usual tests of
// randomness for consecutive inputs.
constexpr uint64_t splitmix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ULL;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The key of a destination in the draws: its address and port, so that a destination's
// faults do not depend on the order in which the run met its destinations. IPv4: the
// address (host byte order) above the port; IPv6: its 16 bytes and the port, mixed.
constexpr uint64_t destination_key(const endpoint& e) {
    if (e.family != details::ip_family::v6) {
        const auto& a = e.address;
        const uint64_t v4 = (uint64_t{a[0]} << 24) | (uint64_t{a[1]} << 16) |
                            (uint64_t{a[2]} << 8) | uint64_t{a[3]};
        return (v4 << 16) | e.port;
    }
    uint64_t high = 0;
    uint64_t low = 0;
    for (size_t i = 0; i < 8; ++i) {
        high = (high << 8) | e.address[i];
        low = (low << 8) | e.address[8 + i];
    }
    // Above every IPv4 key's range (48 bits), so the families never share a key by design.
    return splitmix64(splitmix64(high) ^ low ^ e.port) | (1ULL << 63);
}

// The draw for rule number `rule` (its place on the command line) on message `index` (from
// 1) of pass `pass` (from 1) to `destination`.
constexpr uint64_t fault_draw(uint64_t seed, uint64_t destination, uint64_t pass, uint64_t index,
                              uint32_t rule) {
    uint64_t h = splitmix64(seed);
    h = splitmix64(h ^ destination);
    h = splitmix64(h ^ pass);
    h = splitmix64(h ^ index);
    return splitmix64(h ^ rule);
}

// Whether a draw hits a rule of chance (drop, drop-burst, dup, reorder).
constexpr bool hits(const fault_rule& rule, uint64_t draw) {
    return rule.always || draw < rule.threshold;
}

// drop-at: whether message `index` is one of the rule's numbers.
inline bool listed(const fault_rule& rule, uint64_t index) {
    for (const auto& [first, last] : rule.at) {
        if (index >= first && index <= last) {
            return true;
        }
    }
    return false;
}

}  // namespace kor
