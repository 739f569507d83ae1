// Fuzz target: the seek by capture time over arbitrary bytes and over captures built from the
// input. Single-threaded.
//
// Input: a selector byte, eight bytes of the time sought (signed, little-endian, in
// milliseconds from the first record's time), then the body. Selector bit 7 clear: the body
// is the file itself. Set: the body describes a capture, record by record (one byte of time
// step in milliseconds, signed, so times may run back; one byte of payload length; that many
// payload bytes, which may hold anything, headers included), in the byte order of bit 6 and
// the resolution of bit 5. Bits 0-2 give the margin (0 to 7 ms), bit 3 and 4 the stretch the
// bisection leaves to the reader (16 to 128 bytes), so small inputs are bisected too.
//
// Whatever the bytes, every read asked for lies inside the file and an answer is a valid
// record header inside it, captured before the time less the margin unless it is the first.
// When the file is a whole capture that no other position of it can pass for (no chain of
// valid records starts anywhere but at its records: a capture whose payloads carry a capture
// of the same day cannot be told from it without reading from the start), the answer is one
// of its records, and every record ahead of it that a read-through would replay is followed,
// by the answer at the latest, by one captured more than the margin before the time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "decode/record_seek.h"

namespace {

using kor::details::seek_point;
using kor::details::seek_settings;

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "record_seek_fuzz: %s\n", what);
    abort();
}

constexpr uint32_t MAX_FRAME = 262144;

struct layout {
    bool swapped = false;
    bool nanoseconds = false;
    uint32_t snaplen = MAX_FRAME;
};

uint32_t load32(const uint8_t* p, bool swapped) {
    return swapped ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3])
                   : (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
}

void store32(std::vector<uint8_t>& b, uint32_t v, bool swapped) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (swapped ? 24 - 8 * i : 8 * i)));
    }
}

// The file's layout from its header, as the seek should read it; nothing for what it must not
// seek in.
std::optional<layout> file_layout(const std::vector<uint8_t>& f) {
    if (f.size() < 24) {
        return std::nullopt;
    }
    for (const bool swapped : {false, true}) {
        const uint32_t magic = load32(f.data(), swapped);
        if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) {
            continue;
        }
        const unsigned major =
            swapped ? (unsigned{f[4]} << 8 | f[5]) : (unsigned{f[5]} << 8 | f[4]);
        if (major != 2) {
            return std::nullopt;
        }
        const uint32_t snaplen = load32(f.data() + 16, swapped);
        return layout{swapped, magic == 0xa1b23c4d,
                      snaplen == 0 || snaplen > MAX_FRAME ? MAX_FRAME : snaplen};
    }
    return std::nullopt;
}

struct header {
    int64_t ns = 0;
    uint64_t next = 0;
};

std::optional<header> header_at(const std::vector<uint8_t>& f, uint64_t at, const layout& l) {
    if (at + 16 > f.size()) {
        return std::nullopt;
    }
    const uint8_t* h = f.data() + at;
    const auto seconds = static_cast<int32_t>(load32(h, l.swapped));
    const uint32_t fraction = load32(h + 4, l.swapped);
    const uint32_t caplen = load32(h + 8, l.swapped);
    const uint32_t len = load32(h + 12, l.swapped);
    if (fraction >= (l.nanoseconds ? 1'000'000'000u : 1'000'000u) || caplen == 0 || caplen > len ||
        len > MAX_FRAME || caplen > l.snaplen) {
        return std::nullopt;
    }
    return header{int64_t{seconds} * 1'000'000'000 + (l.nanoseconds ? fraction : fraction * 1000LL),
                  at + 16 + caplen};
}

bool chain_from(const std::vector<uint8_t>& f, uint64_t at, const layout& l,
                const seek_settings& s) {
    std::optional<header> h = header_at(f, at, l);
    if (!h) {
        return false;
    }
    for (uint32_t i = 1; i < s.confirm_records; ++i) {
        const std::optional<header> n = header_at(f, h->next, l);
        const int64_t step = n ? (n->ns > h->ns ? n->ns - h->ns : h->ns - n->ns) : 0;
        if (!n || step > s.max_step_ns) {
            return false;
        }
        h = n;
    }
    return h->next <= f.size();
}

std::vector<uint8_t> built_capture(uint8_t selector, const uint8_t* body, size_t size) {
    const bool swapped = (selector & 0x40) != 0;
    const bool nanoseconds = (selector & 0x20) != 0;
    std::vector<uint8_t> f;
    store32(f, nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4, swapped);
    f.insert(f.end(), swapped ? std::initializer_list<uint8_t>{0, 2, 0, 4}
                              : std::initializer_list<uint8_t>{2, 0, 4, 0});
    store32(f, 0, swapped);
    store32(f, 0, swapped);
    store32(f, MAX_FRAME, swapped);
    store32(f, 1, swapped);
    int64_t ms = int64_t{1'700'000'000} * 1000;
    size_t at = 0;
    while (at + 2 <= size) {
        ms += static_cast<int8_t>(body[at]);
        const size_t n = std::min<size_t>(body[at + 1] + 1, size - at - 2);
        at += 2;
        if (n == 0) {
            break;
        }
        store32(f, static_cast<uint32_t>(ms / 1000), swapped);
        store32(f, static_cast<uint32_t>(ms % 1000 * (nanoseconds ? 1'000'000 : 1000)), swapped);
        store32(f, static_cast<uint32_t>(n), swapped);
        store32(f, static_cast<uint32_t>(n), swapped);
        f.insert(f.end(), body + at, body + at + n);
        at += n;
    }
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 9) {
        return 0;
    }
    const uint8_t selector = data[0];
    int64_t from_ms = 0;
    std::memcpy(&from_ms, data + 1, sizeof(from_ms));
    // Within some hours of the capture, where the answers differ.
    from_ms %= int64_t{1} << 24;
    const std::vector<uint8_t> file = (selector & 0x80) != 0
                                          ? built_capture(selector, data + 9, size - 9)
                                          : std::vector<uint8_t>(data + 9, data + size);
    seek_settings s;
    s.margin_ns = int64_t{selector & 0x07} * 1'000'000;
    s.linear_bytes = uint64_t{16} << ((selector >> 3) & 0x03);
    s.scan_bytes = 4096;

    const std::optional<layout> l = file_layout(file);
    const std::optional<header> first = l ? header_at(file, 24, *l) : std::nullopt;
    const int64_t base = first ? first->ns : int64_t{1'700'000'000} * 1'000'000'000;
    const int64_t from_ns = base + from_ms * 1'000'000;

    const auto read_at = [&file](uint64_t offset, std::span<uint8_t> into) -> std::ptrdiff_t {
        if (offset > file.size()) {
            finding("a read past the end of the file");
        }
        const size_t n = std::min(into.size(), static_cast<size_t>(file.size() - offset));
        std::memcpy(into.data(), file.data() + offset, n);
        return static_cast<std::ptrdiff_t>(n);
    };
    const std::optional<seek_point> got =
        kor::details::seek_record(read_at, file.size(), from_ns, s);
    if (!got) {
        if (first && first->next <= file.size()) {
            finding("no answer for a capture with a whole first record");
        }
        return 0;
    }
    if (!l || !first) {
        finding("an answer for what is not a capture");
    }
    if (got->first_ns != first->ns) {
        finding("the first record's time is not the file's");
    }
    const std::optional<header> landed = header_at(file, got->offset, *l);
    if (got->offset < 24 || !landed || landed->next > file.size() || landed->ns != got->at_ns) {
        finding("an answer that is no valid record of the file");
    }
    if (got->offset > 24 && got->at_ns >= from_ns - s.margin_ns) {
        finding("an answer not captured before the time less the margin");
    }

    // The records of a read-through, as long as they are valid; whole when they end with
    // the file.
    std::vector<uint64_t> offsets;
    std::vector<int64_t> times;
    uint64_t at = 24;
    for (std::optional<header> h = header_at(file, at, *l); h && h->next <= file.size();
         h = header_at(file, at, *l)) {
        offsets.push_back(at);
        times.push_back(h->ns);
        at = h->next;
    }
    if (at != file.size()) {
        return 0;  // damaged: the reading stops where the seek may not
    }
    size_t k = 0;
    for (uint64_t o = 24; o + 16 <= file.size(); ++o) {
        const bool boundary = k < offsets.size() && offsets[k] == o;
        k += boundary ? 1 : 0;
        if (!boundary && chain_from(file, o, *l, s)) {
            return 0;  // ambiguous: bytes inside a record pass for a chain of records
        }
    }
    size_t landing = 0;
    while (landing < offsets.size() && offsets[landing] != got->offset) {
        ++landing;
    }
    if (landing == offsets.size()) {
        finding("an answer that is not one of the capture's records");
    }
    for (size_t i = 0; i < landing; ++i) {
        if (times[i] < from_ns) {
            continue;
        }
        bool covered = false;
        for (size_t j = i + 1; j <= landing && !covered; ++j) {
            covered = times[j] < from_ns - s.margin_ns;
        }
        if (!covered) {
            finding("a record at or after the time passed over though time never ran back");
        }
    }
    return 0;
}
