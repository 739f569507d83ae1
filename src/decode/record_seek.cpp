#include "decode/record_seek.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace kor::details {

namespace {

constexpr uint32_t MAGIC_MICROSECONDS = 0xa1b2c3d4;
constexpr uint32_t MAGIC_NANOSECONDS = 0xa1b23c4d;
constexpr uint64_t RECORD_HEADER_BYTES = 16;
// The longest frame the capture reader takes; a longer length is damage to it.
constexpr uint32_t MAX_FRAME_LENGTH = 262144;
// Bytes read at a time: a probe's boundary and most of its confirming chain lie in one.
constexpr size_t BLOCK_BYTES = size_t{64} * 1024;

struct file_layout {
    bool swapped = false;
    bool nanoseconds = false;
    uint32_t snaplen = MAX_FRAME_LENGTH;
};

struct record_header {
    int64_t ns = 0;
    uint32_t caplen = 0;
};

uint32_t load32(const uint8_t* p, bool swapped) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return swapped ? __builtin_bswap32(v) : v;
}

int64_t saturating_sub(int64_t a, int64_t b) {
    int64_t r = 0;
    return __builtin_sub_overflow(a, b, &r) ? std::numeric_limits<int64_t>::min() : r;
}

// Whether 16 bytes can be a record header of this file, stricter than libpcap and the reader
// are: a record they take but this refuses only costs the seek one boundary.
std::optional<record_header> parse_record(const uint8_t* h, const file_layout& layout) {
    // libpcap reads the seconds as a signed 32-bit count.
    const auto seconds = static_cast<int32_t>(load32(h, layout.swapped));
    const uint32_t fraction = load32(h + 4, layout.swapped);
    const uint32_t caplen = load32(h + 8, layout.swapped);
    const uint32_t len = load32(h + 12, layout.swapped);
    if (fraction >= (layout.nanoseconds ? 1'000'000'000u : 1'000'000u) || caplen == 0 ||
        caplen > len || len > MAX_FRAME_LENGTH || caplen > layout.snaplen) {
        return std::nullopt;
    }
    const int64_t fraction_ns = layout.nanoseconds ? int64_t{fraction} : int64_t{fraction} * 1000;
    return record_header{int64_t{seconds} * 1'000'000'000 + fraction_ns, caplen};
}

// The file's bytes through `read_at`, one block kept at a time.
class block_reader {
public:
    block_reader(const read_at_fn& read_at, uint64_t file_size)
        : read_at_(read_at), size_(file_size), block_(BLOCK_BYTES) {}

    // The `n` (at most BLOCK_BYTES) bytes from `offset`, or null when they reach past the end
    // of the file or cannot be read.
    const uint8_t* at(uint64_t offset, size_t n) {
        if (offset > size_ || n > size_ - offset) {
            return nullptr;
        }
        if (offset < start_ || offset + n > start_ + filled_) {
            const size_t want =
                static_cast<size_t>(std::min<uint64_t>(BLOCK_BYTES, size_ - offset));
            const std::ptrdiff_t got = read_at_(offset, std::span<uint8_t>(block_.data(), want));
            start_ = offset;
            filled_ = got > 0 ? std::min(static_cast<size_t>(got), want) : 0;
            if (got < 0) {
                failed_ = true;
            }
            if (n > filled_) {
                return nullptr;
            }
        }
        return block_.data() + (offset - start_);
    }
    bool failed() const { return failed_; }

private:
    const read_at_fn& read_at_;
    uint64_t size_;
    std::vector<uint8_t> block_;
    uint64_t start_ = 0;
    size_t filled_ = 0;
    bool failed_ = false;
};

class record_search {
public:
    record_search(const read_at_fn& read_at, uint64_t file_size, const file_layout& layout,
                  const seek_settings& settings)
        : scan_(read_at, file_size),
          chain_(read_at, file_size),
          size_(file_size),
          layout_(layout),
          settings_(settings) {}

    // The header at `offset` when it is a valid one; read through the block of the chains,
    // which leaves the scanning's block in place.
    std::optional<record_header> header_at(uint64_t offset) {
        const uint8_t* h = chain_.at(offset, RECORD_HEADER_BYTES);
        return h != nullptr ? parse_record(h, layout_) : std::nullopt;
    }

    // Whether confirm_records valid records, each whole inside the file and near its
    // predecessor in time, follow each other from `offset`, whose header is `first`.
    bool confirmed(uint64_t offset, const record_header& first) {
        record_header previous = first;
        uint64_t next = offset + RECORD_HEADER_BYTES + first.caplen;
        for (uint32_t i = 1; i < settings_.confirm_records; ++i) {
            const std::optional<record_header> r = header_at(next);
            if (!r || !near(previous.ns, r->ns)) {
                return false;
            }
            previous = *r;
            next += RECORD_HEADER_BYTES + r->caplen;
        }
        // The last record of the chain is whole too: a record cut by the end of the file is
        // damage, not a boundary to start at.
        return next <= size_;
    }

    // The first confirmed boundary in [from, limit), within scan_bytes of `from`.
    std::optional<seek_point> boundary_from(uint64_t from, uint64_t limit) {
        uint64_t end = std::min(limit, size_);
        if (end > from && end - from > settings_.scan_bytes) {
            end = from + settings_.scan_bytes;
        }
        for (uint64_t at = from; at < end && !failed(); ++at) {
            const uint8_t* h = scan_.at(at, RECORD_HEADER_BYTES);
            if (h == nullptr) {
                break;  // fewer than a header's bytes left
            }
            const std::optional<record_header> r = parse_record(h, layout_);
            if (r && confirmed(at, *r)) {
                return seek_point{at, r->ns, 0};
            }
        }
        return std::nullopt;
    }

    bool failed() const { return scan_.failed() || chain_.failed(); }

private:
    bool near(int64_t a, int64_t b) const {
        const int64_t step = a > b ? a - b : b - a;  // record times fit in 63 bits
        return step <= settings_.max_step_ns;
    }

    block_reader scan_;
    block_reader chain_;
    uint64_t size_;
    file_layout layout_;
    const seek_settings& settings_;
};

std::optional<file_layout> parse_file_header(const uint8_t* h) {
    file_layout layout;
    const uint32_t magic = load32(h, false);
    if (magic == MAGIC_MICROSECONDS || magic == MAGIC_NANOSECONDS) {
        layout.swapped = false;
    } else if (magic == __builtin_bswap32(MAGIC_MICROSECONDS) ||
               magic == __builtin_bswap32(MAGIC_NANOSECONDS)) {
        layout.swapped = true;
    } else {
        return std::nullopt;
    }
    layout.nanoseconds = load32(h, layout.swapped) == MAGIC_NANOSECONDS;
    uint16_t major = 0;
    std::memcpy(&major, h + 4, sizeof(major));
    if (layout.swapped) {
        major = __builtin_bswap16(major);
    }
    if (major != 2) {
        return std::nullopt;
    }
    // libpcap takes a snapshot length of 0 or beyond the longest frame as that longest.
    const uint32_t snaplen = load32(h + 16, layout.swapped);
    layout.snaplen = snaplen == 0 || snaplen > MAX_FRAME_LENGTH ? MAX_FRAME_LENGTH : snaplen;
    return layout;
}

}  // namespace

std::optional<seek_point> seek_record(const read_at_fn& read_at, uint64_t file_size,
                                      int64_t from_ns, const seek_settings& settings) {
    uint8_t file_header[PCAP_FILE_HEADER_BYTES] = {};
    if (file_size < PCAP_FILE_HEADER_BYTES ||
        read_at(0, std::span<uint8_t>(file_header, sizeof(file_header))) !=
            static_cast<std::ptrdiff_t>(sizeof(file_header))) {
        return std::nullopt;
    }
    const std::optional<file_layout> layout = parse_file_header(file_header);
    if (!layout) {
        return std::nullopt;
    }
    record_search search(read_at, file_size, *layout, settings);
    const std::optional<record_header> first = search.header_at(PCAP_FILE_HEADER_BYTES);
    if (!first || PCAP_FILE_HEADER_BYTES + RECORD_HEADER_BYTES + first->caplen > file_size) {
        return std::nullopt;
    }
    // Every boundary the search lands on was captured before `before`; records ahead of it
    // are passed over, so each of them that read-through would replay had a later record
    // captured more than the margin before it.
    const int64_t before = saturating_sub(from_ns, settings.margin_ns);
    seek_point lo{PCAP_FILE_HEADER_BYTES, first->ns, first->ns};
    if (first->ns >= before) {
        return lo;
    }
    uint64_t hi = file_size;
    while (hi - lo.offset > std::max<uint64_t>(settings.linear_bytes, 1)) {
        const uint64_t mid = lo.offset + (hi - lo.offset) / 2;
        const std::optional<seek_point> probe = search.boundary_from(mid, hi);
        if (search.failed()) {
            return std::nullopt;
        }
        if (probe && probe->at_ns < before) {
            lo.offset = probe->offset;
            lo.at_ns = probe->at_ns;
        } else {
            // At or past the time, or no boundary to be sure of: the answer lies ahead of
            // the probe.
            hi = mid;
        }
    }
    return lo;
}

}  // namespace kor::details
