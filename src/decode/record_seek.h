// Where to start reading a classic pcap file so that the records captured from a given time on
// are all read, found by bisection over the file's bytes instead of reading every record
// ahead of it. Pure: the bytes come from a callback. Any thread; no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace kor::details {

// Reads up to into.size() bytes of the file from byte `offset` into `into`; returns how many
// it read (fewer only at the end of the file), or a negative number when the reading failed.
using read_at_fn = std::function<std::ptrdiff_t(uint64_t offset, std::span<uint8_t> into)>;

struct seek_settings {
    // The reading starts at a record captured more than this before the time sought. Records
    // out of capture-time order by up to this much are never passed over.
    int64_t margin_ns = 1'000'000'000;
    // A position is taken for a record boundary only when this many valid records follow each
    // other from it: payload bytes that happen to look like a record header do not chain.
    uint32_t confirm_records = 8;
    // Two records of such a chain are at most this far apart in capture time, either way.
    int64_t max_step_ns = int64_t{86'400} * 1'000'000'000;
    // The bisection stops once the stretch left is this short; the reader goes through it.
    uint64_t linear_bytes = uint64_t{1} << 20;
    // How far past a probe a confirmed boundary is looked for before the probe counts as
    // having found none.
    uint64_t scan_bytes = uint64_t{4} << 20;
};

struct seek_point {
    uint64_t offset = 0;   // a record boundary: the file header's end when nothing is passed over
    int64_t at_ns = 0;     // capture time of the record there, ns since the epoch
    int64_t first_ns = 0;  // capture time of the file's first record
};

// The classic pcap file header's size; the first record starts there.
inline constexpr uint64_t PCAP_FILE_HEADER_BYTES = 24;

// Where reading the `file_size` bytes that `read_at` gives must start so that no record
// captured at or after `from_ns` is passed over, as far as the capture's time order allows:
// the offset of a confirmed record boundary whose record was captured before
// from_ns - margin_ns, or the first record. A record ahead of that offset is passed over only
// when a record later in the file was captured more than margin_ns earlier than it was.
// Nothing when the bytes are not a classic pcap file (either byte order, micro- or nanosecond
// magic), its first record is not a valid one, or a read fails: the caller reads from the
// start, as it would without a seek. Reads only inside [0, file_size).
std::optional<seek_point> seek_record(const read_at_fn& read_at, uint64_t file_size,
                                      int64_t from_ns, const seek_settings& settings = {});

}  // namespace kor::details
