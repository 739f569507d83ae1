/*
 * Builds both kinds of read from a derived stream's read_some(): a step of 0 sets ended_, after
 * which neither read calls it again.
 */
#include "input/byte_stream.h"

#include <utility>

namespace kor {
namespace details {

std::string_view compression_name(compression format) {
    switch (format) {
        case compression::gzip:
            return "gzip";
        case compression::zstd:
            return "zstd";
        case compression::xz:
            return "xz";
        case compression::lz4:
            return "lz4";
        case compression::none:
            break;
    }
    return "";
}

byte_stream::~byte_stream() = default;

size_t byte_stream::read(char* buf, size_t n) {
    size_t got = 0;
    while (got < n && !ended_) {
        const size_t step = read_some(buf + got, n - got);
        if (step == 0) {
            ended_ = true;
            break;
        }
        got += step;
        // Counted step by step, so that a step that fails names the first byte it lost.
        position_ += step;
    }
    return got;
}

size_t byte_stream::read_available(char* buf, size_t n) {
    // A request for no bytes must not reach read_some(), whose 0 would be taken for the end.
    if (n == 0 || ended_) {
        return 0;
    }
    const size_t step = read_some(buf, n);
    if (step == 0) {
        ended_ = true;
    }
    position_ += step;
    return step;
}

void byte_stream::fail(std::string reason) {
    // Uses `reason` before the move below. When a first read of 100 gets 60 bytes and its next
    // step fails, this says byte 60 and read() still returns 60.
    damage_ = "cannot read at byte " + std::to_string(position_) + ": " + reason;
    reason_ = std::move(reason);
}

}  // namespace details
}  // namespace kor
