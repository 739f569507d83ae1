// The debug switch and the hex dump it enables. The dump runs on the poller thread only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kor {

// 1 when debug output is on. Set by main before the poller thread starts; atomic only so
// that tests may flip it while a poller runs.
extern std::atomic<uint32_t> g_debug_mode;

// Writes "seq: N", "data length: L", the bytes as "%02x " eight to a line, an empty line
// and a separator to standard output, flushing every line; then increments N.
void binary_output(char* buffer, size_t length);

}  // namespace kor
