// Where a message stands in the input: set by the source that reads it, read by the pacers
// that schedule it. Plain constants, safe from any thread.
#pragma once

#include <cstdint>

namespace kor {

// dataBuffer::flags, pace_input::flags.
inline constexpr uint32_t MSG_PASS_START = 1;  // the first message of a pass
inline constexpr uint32_t MSG_FILE_START = 2;  // the first message of an input file
// dataBuffer::flags only: the buffer is a planned_message (queue/planned_message.h).
inline constexpr uint32_t MSG_PLANNED = 4;

}  // namespace kor
