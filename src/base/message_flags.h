// Where a message stands in the input: set by the source that reads it, read by the pacers
// that schedule it. Plain constants, safe from any thread.
#pragma once

#include <cstdint>

namespace kor {

// dataBuffer::flags, pace_input::flags.
inline constexpr uint32_t MSG_PASS_START = 1;  // the first message of a pass
inline constexpr uint32_t MSG_FILE_START = 2;  // the first message of an input file
// Captured TCP bytes that waited behind a gap in their stream: their capture time is their
// own, earlier than the bytes that went before them may be, and they are late by the wait.
inline constexpr uint32_t MSG_HELD = 4;
// dataBuffer::flags only: the buffer is a planned_message (queue/planned_message.h).
inline constexpr uint32_t MSG_PLANNED = 8;

}  // namespace kor
