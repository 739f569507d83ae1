// A message whose datagrams the fault stage chose one by one: to which outputs it goes, how
// often, and which messages held back before go with it. Built on the main thread before it
// is queued, read by the poller thread afterwards and never written then.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "queue/data_buffer.h"

namespace kor {

// planned_copy::output: the one target of a run without channels.
inline constexpr uint32_t PLANNED_FIXED_OUTPUT = 0xFFFFFFFFU;
// The most copies one planned message holds: every output of a channel twice (a duplicate),
// and as many again held back before; the sending side keeps room for them in its batch.
inline constexpr uint32_t MAX_PLANNED_COPIES = 32;

struct planned_copy {
    data_t msg;  // the bytes to send: the message's own or one held back before
    uint32_t output = PLANNED_FIXED_OUTPUT;
    bool first = false;  // the datagram that counts its message as sent
};

// Flagged MSG_PLANNED; length, capture time and flags are the original message's, so the
// pacers schedule it as they would have scheduled that one.
struct planned_message final : dataBuffer {
    // In place of `from`; a carrier of held-back copies alone has none (length 0).
    explicit planned_message(const dataBuffer* from)
        : dataBuffer(from != nullptr ? from->buf : nullptr, from != nullptr ? from->capacity : 0) {
        if (from != nullptr) {
            length = from->length;
            capture_ns = from->capture_ns;
            flags = from->flags;
            channel = from->channel;
        }
        flags |= MSG_PLANNED;
    }

    data_t original;                   // what `buf` points into; null for a carrier
    std::vector<planned_copy> copies;  // in send order
    std::vector<std::string> marks;    // --debug 1: what the rules did, for the dump
};

}  // namespace kor
