// The hex dump --debug 1 asks for. A run owns one and hands it to its engine, which writes to
// it on the poller thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/diagnostics.h"

namespace kor {

class debug_dump {
public:
    // `out` hears of a standard output that cannot be written (a full disk, a closed pipe):
    // the dump then stops, said once, instead of vanishing without a word. Null: not said.
    explicit debug_dump(diagnostics* out = nullptr) : out_(out) {}

    // Poller thread only. Writes "seq: N", "data length: L", the bytes as "%02x " eight to a
    // line, an empty line and a separator to standard output, flushing every line; then
    // increments N, which starts at 1 for each dump object.
    void binary_output(const char* buffer, size_t length);
    // Poller thread only. "fault: " and `what` (what a fault rule did to the next message
    // dumped, or to one that is not sent), flushed.
    void fault_mark(const std::string& what);

private:
    // After a dump: standard output failed, said once through out_; later dumps are skipped.
    void check_written();

    diagnostics* out_;
    uint64_t seq_ = 1;
    bool failed_ = false;
};

}  // namespace kor
