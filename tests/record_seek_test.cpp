#include "decode/record_seek.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using kor::details::PCAP_FILE_HEADER_BYTES;
using kor::details::read_at_fn;
using kor::details::seek_point;
using kor::details::seek_record;
using kor::details::seek_settings;

constexpr int64_t SECOND = 1'000'000'000;
constexpr int64_t BASE_NS = int64_t{1'700'000'000} * SECOND;

struct record_spec {
    int64_t ns = 0;  // a whole number of microseconds, so both resolutions hold it
    std::vector<uint8_t> payload;
};

struct layout_spec {
    bool swapped = false;
    bool nanoseconds = false;
    uint32_t snaplen = 262144;
};

// A capture laid out byte by byte as libpcap writes one, with where each record starts.
struct synthetic_file {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> offsets;
    std::vector<int64_t> times;
};

void put32(std::vector<uint8_t>& b, uint32_t v, bool swapped) {
    for (int i = 0; i < 4; ++i) {
        const int shift = swapped ? 24 - 8 * i : 8 * i;
        b.push_back(static_cast<uint8_t>(v >> shift));
    }
}

void put16(std::vector<uint8_t>& b, uint16_t v, bool swapped) {
    b.push_back(static_cast<uint8_t>(swapped ? v >> 8 : v));
    b.push_back(static_cast<uint8_t>(swapped ? v : v >> 8));
}

// A record header in the file's layout (what a payload may carry by chance too).
std::vector<uint8_t> record_header(int64_t ns, uint32_t caplen, uint32_t len,
                                   const layout_spec& layout) {
    std::vector<uint8_t> h;
    const int64_t fraction = ns % SECOND;
    put32(h, static_cast<uint32_t>(ns / SECOND), layout.swapped);
    put32(h, static_cast<uint32_t>(layout.nanoseconds ? fraction : fraction / 1000),
          layout.swapped);
    put32(h, caplen, layout.swapped);
    put32(h, len, layout.swapped);
    return h;
}

synthetic_file build(const std::vector<record_spec>& records, const layout_spec& layout = {}) {
    synthetic_file f;
    put32(f.bytes, layout.nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4, layout.swapped);
    put16(f.bytes, 2, layout.swapped);
    put16(f.bytes, 4, layout.swapped);
    put32(f.bytes, 0, layout.swapped);
    put32(f.bytes, 0, layout.swapped);
    put32(f.bytes, layout.snaplen, layout.swapped);
    put32(f.bytes, 1, layout.swapped);
    for (const record_spec& r : records) {
        f.offsets.push_back(f.bytes.size());
        f.times.push_back(r.ns);
        const auto n = static_cast<uint32_t>(r.payload.size());
        const std::vector<uint8_t> h = record_header(r.ns, n, n, layout);
        f.bytes.insert(f.bytes.end(), h.begin(), h.end());
        f.bytes.insert(f.bytes.end(), r.payload.begin(), r.payload.end());
    }
    return f;
}

// Payload bytes that differ from record to record and never form a header's lengths.
std::vector<uint8_t> payload(size_t n, size_t seed) {
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(0xc0 | ((i * 7 + seed * 13) & 0x3f));
    }
    return p;
}

// `count` records `step_ns` apart from BASE_NS, of 60 to 250 payload bytes.
std::vector<record_spec> evenly(size_t count, int64_t step_ns) {
    std::vector<record_spec> r;
    for (size_t i = 0; i < count; ++i) {
        r.push_back({BASE_NS + static_cast<int64_t>(i) * step_ns, payload(60 + (i * 37) % 191, i)});
    }
    return r;
}

// The file's bytes for seek_record, each read checked against the file's end and counted.
struct reader {
    explicit reader(const std::vector<uint8_t>& bytes) : file(bytes) {}
    read_at_fn fn() {
        return [this](uint64_t offset, std::span<uint8_t> into) -> std::ptrdiff_t {
            ++reads;
            if (fail_from && offset >= *fail_from) {
                return -1;
            }
            EXPECT_LE(offset, file.size());
            if (offset >= file.size()) {
                return 0;
            }
            const size_t n = std::min(into.size(), static_cast<size_t>(file.size() - offset));
            std::memcpy(into.data(), file.data() + offset, n);
            bytes_read += n;
            return static_cast<std::ptrdiff_t>(n);
        };
    }
    const std::vector<uint8_t>& file;
    std::optional<uint64_t> fail_from;
    uint64_t reads = 0;
    uint64_t bytes_read = 0;
};

std::optional<seek_point> seek(const synthetic_file& f, int64_t from_ns,
                               const seek_settings& settings, reader* counted = nullptr) {
    reader own(f.bytes);
    reader& r = counted != nullptr ? *counted : own;
    return seek_record(r.fn(), f.bytes.size(), from_ns, settings);
}

// The landing is a record boundary of the file, captured before from - margin unless it is
// the first record, and every record ahead of it that a read-through would replay (captured
// at or after `from_ns`) is followed, no later than the landing, by one captured more than the
// margin before `from_ns`: only time running back by more than the margin lets one be passed
// over. With `ordered` times it also lands close to the last record before from - margin.
void expect_sound(const synthetic_file& f, int64_t from_ns, const seek_settings& s,
                  const std::optional<seek_point>& got, bool ordered = true) {
    ASSERT_TRUE(got.has_value());
    const auto it = std::find(f.offsets.begin(), f.offsets.end(), got->offset);
    ASSERT_NE(it, f.offsets.end()) << "not a record boundary: " << got->offset;
    const auto k = static_cast<size_t>(it - f.offsets.begin());
    EXPECT_EQ(got->at_ns, f.times[k]);
    EXPECT_EQ(got->first_ns, f.times[0]);
    int64_t before = 0;
    if (__builtin_sub_overflow(from_ns, s.margin_ns, &before)) {
        before = std::numeric_limits<int64_t>::min();
    }
    if (k > 0) {
        EXPECT_LT(f.times[k], before) << "record " << k;
    }
    for (size_t i = 0; i < k; ++i) {
        if (f.times[i] < from_ns) {
            continue;
        }
        bool earlier_later = false;
        for (size_t j = i + 1; j <= k; ++j) {
            earlier_later = earlier_later || f.times[j] < before;
        }
        EXPECT_TRUE(earlier_later) << "record " << i << " passed over";
    }
    if (!ordered) {
        return;
    }
    // The last record captured before from - margin, if any.
    size_t last = 0;
    for (size_t i = 0; i < f.times.size(); ++i) {
        if (f.times[i] < before) {
            last = i;
        }
    }
    uint64_t longest = 0;
    for (size_t i = 0; i + 1 < f.offsets.size(); ++i) {
        longest = std::max(longest, f.offsets[i + 1] - f.offsets[i]);
    }
    EXPECT_LE(k, last);
    EXPECT_LE(f.offsets[last] - f.offsets[k],
              s.linear_bytes + (s.confirm_records + 1) * (longest + 16))
        << "landed at record " << k << ", the last before is " << last;
}

seek_settings small_steps() {
    seek_settings s;
    s.margin_ns = 0;
    s.linear_bytes = 64;
    return s;
}

const layout_spec LAYOUTS[] = {
    {false, false, 262144},
    {true, false, 262144},
    {false, true, 262144},
    {true, true, 65535},
};

std::string layout_name(const layout_spec& l) {
    return std::string(l.swapped ? "swapped" : "native") + (l.nanoseconds ? " ns" : " us");
}

// Times before the first record, at it, on records and between them, at the last and after
// it, with and without a margin, in both byte orders and resolutions.
TEST(RecordSeek, LandsJustAheadOfTheTimeInAnOrderedCapture) {
    const std::vector<record_spec> records = evenly(2000, 1000 * 1000);  // 1 ms apart
    const int64_t last = records.back().ns;
    const struct {
        const char* name;
        int64_t from_ns;
    } times[] = {
        {"long before the first", BASE_NS - 3600 * SECOND},
        {"just before the first", BASE_NS - 1000},
        {"at the first", BASE_NS},
        {"at the second", BASE_NS + 1'000'000},
        {"on a record in the middle", BASE_NS + 1000 * 1'000'000},
        {"between two records", BASE_NS + 1234 * 1'000'000 + 500'000},
        {"at the last", last},
        {"just after the last", last + 1000},
        {"long after the last", last + 3600 * SECOND},
        {"the earliest time", std::numeric_limits<int64_t>::min()},
        {"the latest time", std::numeric_limits<int64_t>::max()},
    };
    for (const layout_spec& layout : LAYOUTS) {
        const synthetic_file f = build(records, layout);
        for (const int64_t margin : {int64_t{0}, int64_t{20'000'000}}) {
            for (const auto& t : times) {
                SCOPED_TRACE(layout_name(layout) + ", margin " + std::to_string(margin) + ", " +
                             t.name);
                seek_settings s = small_steps();
                s.margin_ns = margin;
                expect_sound(f, t.from_ns, s, seek(f, t.from_ns, s));
            }
        }
    }
}

// Runs of records captured at the same time, one of them around every probe: the landing is
// ahead of the whole run that holds the time sought.
TEST(RecordSeek, RunsOfEqualTimesAreNeverEnteredPastTheirStart) {
    std::vector<record_spec> records;
    for (size_t i = 0; i < 3000; ++i) {
        // Runs of 250 equal times, 1 s apart.
        records.push_back(
            {BASE_NS + static_cast<int64_t>(i / 250) * SECOND, payload(40 + i % 50, i)});
    }
    for (const layout_spec& layout : LAYOUTS) {
        const synthetic_file f = build(records, layout);
        for (int64_t run = 0; run < 12; ++run) {
            for (const int64_t within : {int64_t{0}, int64_t{1}, SECOND / 2}) {
                SCOPED_TRACE(layout_name(layout) + ", run " + std::to_string(run) + " + " +
                             std::to_string(within));
                const int64_t from = BASE_NS + run * SECOND + within;
                expect_sound(f, from, small_steps(), seek(f, from, small_steps()));
            }
        }
    }
}

// Capture times out of order by less than the margin (two interfaces merged): no record at
// or after the time is passed over; by more than the margin only those that have to be.
TEST(RecordSeek, TimesOutOfOrderWithinTheMarginLoseNothing) {
    std::vector<record_spec> records;
    for (size_t i = 0; i < 3000; ++i) {
        // Every third record 4 ms behind its neighbours.
        const int64_t jitter = i % 3 == 1 ? -4'000'000 : 0;
        records.push_back(
            {BASE_NS + static_cast<int64_t>(i) * 1'000'000 + jitter, payload(50 + i % 70, i)});
    }
    const synthetic_file f = build(records);
    for (const int64_t margin : {int64_t{5'000'000}, int64_t{0}}) {
        for (size_t at = 0; at < 3000; at += 97) {
            SCOPED_TRACE("margin " + std::to_string(margin) + ", record " + std::to_string(at));
            seek_settings s = small_steps();
            s.margin_ns = margin;
            const int64_t from = records[at].ns;
            const std::optional<seek_point> got = seek(f, from, s);
            expect_sound(f, from, s, got, false);
            if (margin > 0 && got) {
                // Within the margin nothing at or after the time lies ahead of the landing.
                for (size_t i = 0; i < f.offsets.size() && f.offsets[i] < got->offset; ++i) {
                    EXPECT_LT(f.times[i], from) << "record " << i;
                }
            }
        }
    }
}

// Payloads that hold valid-looking record headers, up to seven of them chained, with
// plausible times, around every probe: the landing is still a real boundary.
TEST(RecordSeek, HeadersInsidePayloadsAreNotTakenForRecords) {
    for (const layout_spec& layout : LAYOUTS) {
        std::vector<record_spec> records;
        for (size_t i = 0; i < 1500; ++i) {
            const int64_t ns = BASE_NS + static_cast<int64_t>(i) * 1'000'000;
            std::vector<uint8_t> p = payload(10, i);
            // A chain of fake records of 20 bytes each, and a last one that reaches past the
            // payload's end into the next record: seven records at most, one short of a
            // confirmation.
            const size_t fakes = 1 + i % 6;
            for (size_t k = 0; k < fakes; ++k) {
                const std::vector<uint8_t> h = record_header(ns + 1000, 20, 20, layout);
                p.insert(p.end(), h.begin(), h.end());
                const std::vector<uint8_t> body = payload(20, i + k);
                p.insert(p.end(), body.begin(), body.end());
            }
            // The last fake's body reaches 30 bytes beyond the payload.
            const std::vector<uint8_t> h = record_header(ns + 2000, 40, 40, layout);
            p.insert(p.end(), h.begin(), h.end());
            const std::vector<uint8_t> body = payload(10, i);
            p.insert(p.end(), body.begin(), body.end());
            records.push_back({ns, p});
        }
        const synthetic_file f = build(records, layout);
        for (size_t at = 0; at < 1500; at += 37) {
            SCOPED_TRACE(layout_name(layout) + ", record " + std::to_string(at));
            const int64_t from = records[at].ns;
            expect_sound(f, from, small_steps(), seek(f, from, small_steps()));
        }
    }
}

// Files too short to seek in, and captures that end in a cut record: the landing is a whole
// record, never the cut one, and a file without a valid first record is left to the reader.
TEST(RecordSeek, TinyAndCutFiles) {
    const std::vector<record_spec> one = evenly(1, 1'000'000);
    const std::vector<record_spec> two = evenly(2, 1'000'000);
    const std::vector<record_spec> many = evenly(400, 1'000'000);
    for (const layout_spec& layout : LAYOUTS) {
        SCOPED_TRACE(layout_name(layout));
        const synthetic_file header_only = build({}, layout);
        for (const int64_t from : {BASE_NS - SECOND, BASE_NS, BASE_NS + 3600 * SECOND}) {
            EXPECT_FALSE(seek(header_only, from, small_steps()));
            synthetic_file empty;
            EXPECT_FALSE(seek(empty, from, small_steps()));
            for (const std::vector<record_spec>* records : {&one, &two, &many}) {
                const synthetic_file f = build(*records, layout);
                expect_sound(f, from, small_steps(), seek(f, from, small_steps()));
                // Cut inside the last record, inside its header, and after the header.
                const uint64_t last = f.offsets.back();
                for (const uint64_t keep : {f.bytes.size() - 1, last + 10, last + 16}) {
                    synthetic_file cut = f;
                    cut.bytes.resize(keep);
                    cut.offsets.pop_back();
                    cut.times.pop_back();
                    const std::optional<seek_point> got = seek(cut, from, small_steps());
                    if (cut.offsets.empty()) {
                        EXPECT_FALSE(got) << "a file of one cut record";
                    } else {
                        expect_sound(cut, from, small_steps(), got);
                    }
                }
            }
        }
    }
}

// What is left to read-through, with no seek: not a classic pcap (pcapng, another
// version), a first record whose header is impossible, and a read that fails.
TEST(RecordSeek, WhatItCannotSeekInIsReadFromTheStart) {
    const synthetic_file good = build(evenly(400, 1'000'000));
    const int64_t from = BASE_NS + 300 * 1'000'000;
    ASSERT_TRUE(seek(good, from, small_steps()));
    struct bad_case {
        const char* name;
        size_t at;
        uint8_t value;
    };
    const bad_case cases[] = {
        {"pcapng section header", 0, 0x0a},
        {"major version 3", 4, 3},
        {"first record's microseconds out of range", 24 + 6, 0xff},
        {"first record's caplen above its length", 24 + 8 + 2, 0x01},
        {"first record's length above the longest frame", 24 + 12 + 3, 0x01},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.name);
        synthetic_file f = good;
        f.bytes[c.at] = c.value;
        EXPECT_FALSE(seek(f, from, small_steps()));
    }
    for (const uint64_t fail_from : {uint64_t{0}, uint64_t{24}, good.bytes.size() / 2}) {
        SCOPED_TRACE("reads fail from byte " + std::to_string(fail_from));
        reader r(good.bytes);
        r.fail_from = fail_from;
        EXPECT_FALSE(seek_record(r.fn(), good.bytes.size(), from, small_steps()));
    }
}

// A capture of some tens of megabytes: the seek reads a few blocks per probe, not the file.
TEST(RecordSeek, ReadsAFractionOfABigFile) {
    const synthetic_file f = build(evenly(200'000, 100'000));  // 20 s, about 31 MB
    for (const int pct : {10, 50, 90, 100}) {
        SCOPED_TRACE(std::to_string(pct) + " %");
        const int64_t from = BASE_NS + 200'000 * int64_t{100'000} * pct / 100;
        reader r(f.bytes);
        const seek_settings s;
        const std::optional<seek_point> got = seek(f, from, s, &r);
        expect_sound(f, from, s, got);
        EXPECT_LT(r.bytes_read, f.bytes.size() / 10);
        EXPECT_LT(r.reads, 200u);
    }
}

}  // namespace
