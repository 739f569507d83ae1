// The hex dump --debug 1 asks for. A run owns one and hands it to its engine, which writes to
// it on the poller thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kor {

class debug_dump {
public:
    // Poller thread only. Writes "seq: N", "data length: L", the bytes as "%02x " eight to a
    // line, an empty line and a separator to standard output, flushing every line; then
    // increments N, which starts at 1 for each dump object.
    void binary_output(const char* buffer, size_t length);
    // Poller thread only. "fault: " and `what` (what a fault rule did to the next message
    // dumped, or to one that is not sent), flushed.
    void fault_mark(const std::string& what);

private:
    uint64_t seq_ = 1;
};

}  // namespace kor
