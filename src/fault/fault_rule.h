// The fault rules of a run (--fault): which messages of which destination are dropped,
// repeated, held back or delayed. Pure values, parsed on the main thread before the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/endpoint.h"
#include "route/destination_map.h"

namespace kor {

enum class fault_kind : uint8_t {
    drop,        // drop=P
    drop_burst,  // drop-burst=N@P
    drop_at,     // drop-at=I[,J...] or I-J
    dup,         // dup=P
    reorder,     // reorder=P[:DEPTH]
    delay,       // delay=MS
    // TCP output: disconnect-at=BYTES, every client connection closed after that many bytes
    // of its stream.
    disconnect_at,
};

// The most messages one reorder rule holds a message back by.
inline constexpr uint32_t MAX_REORDER_DEPTH = 64;
// The longest burst and the longest delay a rule may ask for.
inline constexpr uint32_t MAX_BURST = 1000000;
inline constexpr int64_t MAX_DELAY_NS = 60LL * 1000 * 1000 * 1000;

struct fault_rule {
    // The destination it applies to, as --map writes one; none: every message.
    std::optional<endpoint_pattern> destination;
    fault_kind kind = fault_kind::drop;
    // drop, drop-burst, dup, reorder: the chance per message, as a threshold on a 64-bit
    // draw (a draw below it hits); `always` for P = 1.
    uint64_t threshold = 0;
    bool always = false;
    uint32_t burst = 0;  // drop-burst: N
    uint32_t depth = 1;  // reorder: DEPTH
    int64_t delay_ns = 0;
    uint64_t bytes = 0;  // disconnect-at: BYTES
    // drop-at: inclusive ranges of message numbers (1-based), in the order given.
    std::vector<std::pair<uint64_t, uint64_t>> at;
    std::string text;  // as given, for messages
};

// Parses "[DEST/]KIND=VALUE". P is a decimal from 0 to 1, or a percentage ("0.1%"); MS a
// decimal number of milliseconds; disconnect-at takes no DEST. Throws kor_ex naming the rule
// and what is wrong with it.
fault_rule parse_fault_rule(std::string_view text);

// Whether the rule applies to messages sent to `e`.
bool applies_to(const fault_rule& rule, const endpoint& e);

// The endpoint a socket address names; family none for one of neither family.
endpoint endpoint_of(const details::socket_address& a);

// The kind as a rule writes it ("drop-burst").
const char* kind_name(fault_kind kind);

}  // namespace kor
