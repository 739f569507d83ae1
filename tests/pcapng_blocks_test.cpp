/*
 * Checks the pcapng block reader by building capture files in memory, reading them back and
 * comparing packets, times, interfaces and failure messages. Most tests chain calls on a
 * pcapng_writer, whose call order is the block order in the file, and pass the bytes to read_all,
 * which opens a reader and steps it until it stops returning records. A file refused by open() and
 * damage met later by next() are kept apart, since records ahead of the damage must still come
 * out. The failure tests compare the full reason text, so a change of wording or of the order of
 * checks in the reader shows up here.
 */
#include "decode/pcapng_blocks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/capture_writer.h"
#include "support/pcapng_writer.h"

namespace {

using kor::details::memory_input;
using kor::details::pcapng_blocks;
using kor::details::pcapng_interface;
using kor::details::pcapng_record;
using kor::details::pcapng_step;
using kor::test::as_bytes;
using kor::test::pcapng_writer;

constexpr uint32_t ETHERNET = 1;
constexpr uint32_t RAW = 101;  // LINKTYPE_RAW as files number it
constexpr uint32_t NULL_BSD = 0;

// What one reading gave. If open() refused the file, only reason is filled and end keeps its
// initial value, so look at opened first.
struct read_out {
    bool opened = false;
    // The data pointers in these records come from a reader that is local to read_all; compare the
    // copies in data instead, which has one entry per record in the same order.
    std::vector<pcapng_record> records;
    std::vector<std::string> data;
    // Starts as record, which no finished reading leaves here: a loop that ran into its bound is
    // told from one that reached end or damaged.
    pcapng_step end = pcapng_step::record;
    std::string reason;
    std::vector<pcapng_interface> interfaces;
};

// Opens `bytes` and reads every record (bounded).
read_out read_all(const std::vector<uint8_t>& bytes) {
    memory_input in(bytes);
    pcapng_blocks reader(in);
    read_out out;
    out.opened = reader.open();
    if (!out.opened) {
        out.reason = reader.reason();
        return out;
    }
    // A reader that kept returning records would stop here after 1000 with end still at record, so
    // a test that checks end fails instead of hanging.
    for (int i = 0; i < 1000; ++i) {
        pcapng_record r;
        const pcapng_step step = reader.next(r);
        if (step != pcapng_step::record) {
            out.end = step;
            out.reason = reader.reason();
            // Ended for good.
            pcapng_record again;
            // Asking again after end or damage must give the same step, not resume at whatever
            // bytes follow.
            EXPECT_EQ(reader.next(again), step);
            break;
        }
        out.records.push_back(r);
        // Copied now, while the record is fresh, because r.data points at bytes this function does
        // not own beyond the reader's life.
        out.data.emplace_back(reinterpret_cast<const char*>(r.data), r.caplen);
    }
    // Taken after the last block, since interfaces may be described between packets or in later
    // sections and would be missing from a list taken right after open().
    out.interfaces = reader.interfaces();
    return out;
}

std::vector<uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// The section header's type, 0a 0d 0d 0a, reads the same in both byte orders, so four bytes decide
// it before the order is known. Three bytes are too few, and d4 c3 b2 a1 begins a classic
// little-endian pcap file.
TEST(PcapngBlocks, RecognisesTheFileByItsFirstBytes) {
    EXPECT_TRUE(kor::details::is_pcapng(std::string("\x0a\x0d\x0d\x0a\x1c", 5)));
    EXPECT_TRUE(kor::details::is_pcapng(std::string("\x0a\x0d\x0d\x0a", 4)));
    EXPECT_FALSE(kor::details::is_pcapng(std::string("\x0a\x0d\x0d", 3)));
    EXPECT_FALSE(kor::details::is_pcapng(std::string("\xd4\xc3\xb2\xa1", 4)));
    EXPECT_FALSE(kor::details::is_pcapng(""));
}

// Each byte order and time-stamp resolution: the same packets, the same times.
TEST(PcapngBlocks, ByteOrdersAndTimeResolutions) {
    constexpr int64_t BASE_S = 1700000000;
    const struct {
        const char* name;
        // The raw option byte: with the top bit clear the low bits are a negative power of ten,
        // with it set (0x80) a negative power of two. Without the option the unit is a
        // microsecond.
        std::optional<uint8_t> tsresol;
        // Whole seconds added to the time, whatever the unit of the time stamp is.
        std::optional<int64_t> tsoffset;
        uint64_t timestamp;  // in the interface's units
        int64_t ns;
    } cases[] = {
        {"microseconds by default", std::nullopt, std::nullopt, BASE_S * 1'000'000 + 123456,
         BASE_S * 1'000'000'000 + 123456000},
        {"10^-6", uint8_t{6}, std::nullopt, BASE_S * 1'000'000 + 1, BASE_S * 1'000'000'000 + 1000},
        {"10^-9", uint8_t{9}, std::nullopt, BASE_S * 1'000'000'000 + 7, BASE_S * 1'000'000'000 + 7},
        {"10^-3", uint8_t{3}, std::nullopt, BASE_S * 1000 + 5, BASE_S * 1'000'000'000 + 5'000'000},
        {"10^0", uint8_t{0}, std::nullopt, BASE_S, BASE_S * 1'000'000'000},
        // Finer than a nanosecond: cut down to whole nanoseconds.
        {"10^-12", uint8_t{12}, std::nullopt, 1'700'000'000'123'456'789ULL,
         1'700'000'000'123'456LL},
        // 2^-10 s: 512 units are half a second, 1 unit 976562.5 ns, cut to 976562.
        {"2^-10", uint8_t{0x80 | 10}, std::nullopt, (BASE_S << 10) + 512,
         BASE_S * 1'000'000'000 + 500'000'000},
        {"2^-10, one unit", uint8_t{0x80 | 10}, std::nullopt, 1, 976562},
        {"2^-30", uint8_t{0x80 | 30}, std::nullopt, uint64_t{1} << 30, 1'000'000'000},
        {"tsoffset", uint8_t{9}, int64_t{BASE_S}, 42, BASE_S * 1'000'000'000 + 42},
        {"negative tsoffset", std::nullopt, int64_t{-10}, 20'000'000, 10'000'000'000},
    };
    const kor::test::frame_t frame = kor::test::udp_frame("payload");
    for (bool big : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (big ? ", big-endian" : ", little-endian"));
            pcapng_writer w(big);
            w.section().interface(ETHERNET, 262144, c.tsresol, c.tsoffset);
            // The original length of 1000 differs from the frame's own size, so a reader that
            // mixed up the captured and original lengths would fail below.
            w.enhanced(0, c.timestamp, frame, 1000);
            const read_out out = read_all(w.bytes());
            ASSERT_TRUE(out.opened) << out.reason;
            ASSERT_EQ(out.records.size(), 1u);
            EXPECT_EQ(out.end, pcapng_step::end);
            EXPECT_EQ(out.records[0].capture_ns, c.ns);
            EXPECT_EQ(out.records[0].caplen, frame.size());
            EXPECT_EQ(out.records[0].len, 1000u);
            EXPECT_EQ(out.data[0], std::string(frame.begin(), frame.end()));
            ASSERT_EQ(out.interfaces.size(), 1u);
            EXPECT_EQ(out.interfaces[0].linktype, ETHERNET);
            EXPECT_EQ(out.interfaces[0].snaplen, 262144u);
            EXPECT_EQ(out.interfaces[0].big_endian, big);
        }
    }
}

// The default unit is a microsecond, so the largest count is about 1.8e22 ns, far over the int64
// limit of about 9.2e18, and must clamp instead of wrapping to a negative time. The lowest offset
// clamps the other way.
TEST(PcapngBlocks, TimesBeyondInt64NanosecondsSaturate) {
    pcapng_interface micro;
    EXPECT_EQ(kor::details::pcapng_time_ns(micro, std::numeric_limits<uint64_t>::max()),
              std::numeric_limits<int64_t>::max());
    pcapng_interface offset;
    offset.offset_s = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(kor::details::pcapng_time_ns(offset, 0), std::numeric_limits<int64_t>::min());
    pcapng_interface fine;
    // 127 is the largest exponent that fits beside the flag bit of the option byte, so a divisor
    // of that size must not overflow.
    fine.exponent = 127;  // 10^-127 s: every 64-bit count is less than a nanosecond
    EXPECT_EQ(kor::details::pcapng_time_ns(fine, std::numeric_limits<uint64_t>::max()), 0);
    pcapng_interface binary;
    binary.power_of_two = true;
    binary.exponent = 127;
    // Just under 2^64 units of 2^-127 s make about 2^-63 s, which is far below a nanosecond and is
    // cut to 0.
    EXPECT_EQ(kor::details::pcapng_time_ns(binary, std::numeric_limits<uint64_t>::max()), 0);
}

// What Wireshark and dumpcap add around the packets is passed over; the three packet blocks
// are all read.
TEST(PcapngBlocks, OtherBlocksArePassedOverAndEveryPacketBlockRead) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        pcapng_writer w(big);
        w.section();
        // Stands ahead of the interface, so open() itself has to pass over it on the way to the
        // first interface description.
        w.block(0x0BAD, text("custom, copied"));       // custom block
        w.interface(ETHERNET, 0);                      // no snapshot length
        w.block(4, text("\x01\x00\x08\x00nameaddr"));  // name resolution
        // The comment is an option placed after the padded packet data; the captured length of 5
        // keeps it and the padding out of the record.
        w.enhanced(0, 1, as_bytes("first"), 5, "a comment on the packet");
        w.block(5, text("statistics of interface 0"));  // interface statistics
        w.block(0x0A, text("TLS keys"));                // decryption secrets
        w.block(0x40000BAD, text("custom, not copied"));
        w.simple(as_bytes("second"));
        // 1,000,000 of the default microseconds is one second, hence the 1,000,000,000 ns expected
        // below.
        w.obsolete(0, 1000000, as_bytes("third"));
        w.block(0x12345678, {});  // a type nobody knows yet
        w.enhanced(0, 2, as_bytes("fourth"));
        const read_out out = read_all(w.bytes());
        ASSERT_TRUE(out.opened) << out.reason;
        EXPECT_EQ(out.end, pcapng_step::end) << out.reason;
        EXPECT_EQ(out.data, (std::vector<std::string>{"first", "second", "third", "fourth"}));
        ASSERT_EQ(out.records.size(), 4u);
        EXPECT_EQ(out.records[1].capture_ns, 0) << "a simple packet has no time stamp";
        EXPECT_EQ(out.records[2].capture_ns, 1'000'000'000);
        EXPECT_EQ(out.records[3].capture_ns, 2000);
    }
}

// A simple packet block carries the original length but no captured length, so the reader derives
// it. With a snapshot length of 4, 8 bytes come out as 4; a snapshot length of 0 means no limit.
// The block names no interface either: interface 0 of its own section applies, so the second
// section's 0 counts and not the first one's 4.
TEST(PcapngBlocks, SimplePacketsAreCutByTheSnapshotLength) {
    pcapng_writer w;
    w.section().interface(ETHERNET, 4).simple(as_bytes("abcdefgh"));
    w.section().interface(ETHERNET, 0).simple(as_bytes("abcdefgh"), 100);
    const read_out out = read_all(w.bytes());
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.data[0], "abcd");
    EXPECT_EQ(out.records[0].len, 8u);
    // The block holds only what was captured, however long the packet was.
    EXPECT_EQ(out.data[1], "abcdefgh");
    EXPECT_EQ(out.records[1].len, 100u);
}

// mergecap's output: several interfaces of different link types; and files put end to end,
// each its own section, in its own byte order, numbering its interfaces from 0 again.
TEST(PcapngBlocks, InterfacesOfSeveralLinkTypesAndSections) {
    pcapng_writer w;
    w.section(false).interface(ETHERNET).interface(RAW, 65535, uint8_t{9});
    w.enhanced(1, 5, as_bytes("raw 1")).enhanced(0, 6, as_bytes("ether 1"));
    w.section(true).interface(NULL_BSD, 1500);
    w.enhanced(0, 7, as_bytes("null in second section"));
    w.section(false).interface(RAW).interface(ETHERNET);
    w.enhanced(1, 8, as_bytes("ether in third"));
    const read_out out = read_all(w.bytes());
    ASSERT_TRUE(out.opened) << out.reason;
    EXPECT_EQ(out.end, pcapng_step::end) << out.reason;
    ASSERT_EQ(out.records.size(), 4u);
    // Records number interfaces across the whole file. The first section holds 0 and 1, the second
    // 2, the third 3 and 4, so the third section's own interface 1 comes out as 4.
    const uint32_t interfaces[] = {1, 0, 2, 4};
    // The first packet is on the interface with nanosecond units, so 5 stays 5; the others count
    // microseconds, so 6 becomes 6000.
    const int64_t times[] = {5, 6000, 7000, 8000};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(out.records[i].interface, interfaces[i]);
        EXPECT_EQ(out.records[i].capture_ns, times[i]);
    }
    ASSERT_EQ(out.interfaces.size(), 5u);
    const uint32_t links[] = {ETHERNET, RAW, NULL_BSD, RAW, ETHERNET};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(out.interfaces[i].linktype, links[i]) << i;
    }
    EXPECT_EQ(out.interfaces[2].snaplen, 1500u);
    EXPECT_TRUE(out.interfaces[2].big_endian);
    EXPECT_FALSE(out.interfaces[3].big_endian);
}

// An interface described between packets is known from then on.
TEST(PcapngBlocks, InterfacesDescribedBetweenPackets) {
    pcapng_writer w;
    w.section().interface(ETHERNET).enhanced(0, 1, as_bytes("a"));
    // Interface 1 does not exist until this block has been read, so next() must go on collecting
    // descriptions after open() has returned.
    w.interface(RAW).enhanced(1, 2, as_bytes("b"));
    const read_out out = read_all(w.bytes());
    ASSERT_EQ(out.records.size(), 2u);
    EXPECT_EQ(out.records[1].interface, 1u);
    EXPECT_EQ(out.end, pcapng_step::end);
}

// Opening needs a section header of version 1 and then an interface description before any packet.
// Each file here breaks that, and open() must return false with the reason.
TEST(PcapngBlocks, FilesThatCannotBeOpened) {
    const std::vector<uint8_t> classic = [] {
        std::vector<uint8_t> b = {0xd4, 0xc3, 0xb2, 0xa1};
        // Filled with zeros to the 24 bytes of a classic pcap header, so the refusal comes from
        // the first bytes and not from a short file.
        b.resize(24);
        return b;
    }();
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string reason;
    } cases[] = {
        {"empty", {}, "not a pcapng file: it does not begin with a section header"},
        {"classic pcap", classic, "not a pcapng file: it does not begin with a section header"},
        {"section header only", pcapng_writer().section().bytes(),
         "the capture file has no Interface Description Blocks"},
        {"a packet ahead of any interface",
         pcapng_writer().section().enhanced(0, 1, as_bytes("x")).interface(ETHERNET).bytes(),
         "packet ahead of any interface description"},
        {"a section header cut short",
         [] {
             std::vector<uint8_t> b = pcapng_writer().section().bytes();
             // A section header without options is 28 bytes. The reader takes 8 for type and
             // length and 4 for the byte-order magic, which leaves 16 to read, and 20 bytes hold
             // only 8 of them.
             b.resize(20);
             return b;
         }(),
         "truncated block of type 0x0a0d0d0a; tried to read 16 bytes, only got 8"},
        {"a section header of version 2", pcapng_writer().section(false, 2).bytes(),
         "section header of version 2.0; only version 1 is known"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const read_out out = read_all(c.bytes);
        EXPECT_FALSE(out.opened);
        EXPECT_EQ(out.reason, c.reason);
    }
}

// Every malformed form: the records before it come out, then the reading ends as damaged
// with the reason.
TEST(PcapngBlocks, DamageEndsTheReadingWithItsReason) {
    // A valid start with one packet. Its size is the offset at which the next block begins, which
    // the cases below use to find the fields they damage.
    const auto good = [](bool big = false) {
        pcapng_writer w(big);
        w.section().interface(ETHERNET).enhanced(0, 1, as_bytes("before"));
        return w;
    };
    // Writes in little-endian order, so it suits only the files made by good() with its default
    // order.
    const auto set32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) {
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    struct damaged {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string reason;
    };
    std::vector<damaged> cases;
    {
        pcapng_writer w = good();
        const size_t at = w.size();
        w.enhanced(0, 2, as_bytes("cut"));
        std::vector<uint8_t> b = w.bytes();
        // With 3 data bytes padded to 4 the block is 36 bytes long: 8 of header, then 28 to read,
        // of which 30 - 8 = 22 are there.
        b.resize(at + 30);
        cases.push_back(
            {"a packet block cut short", b,
             "truncated block of type 0x00000006; tried to read 28 bytes, only got 22"});
        b.resize(at + 5);
        cases.push_back({"a block header cut short", b,
                         "truncated block header; tried to read 8 bytes, only got 5"});
    }
    {
        pcapng_writer w = good();
        const size_t at = w.size();
        w.enhanced(0, 2, as_bytes("odd"));
        std::vector<uint8_t> b = w.bytes();
        // The total length follows the 4-byte type. The true value is 36; each case below changes
        // the same bytes again, and the list keeps its own copy of every stage.
        set32(b, at + 4, 37);
        cases.push_back({"a length not a multiple of 4", b,
                         "block of type 0x00000006 has a length of 37, "
                         "not a multiple of 4"});
        set32(b, at + 4, 8);
        cases.push_back({"a length below the block's header and trailer", b,
                         "block of type 0x00000006 has a length of 8, below the 12 bytes it "
                         "needs"});
        // For a length of 24 the closing length is expected at offset 20, so it is set there too.
        // Both lengths then agree and only the packet's minimum of 32 bytes is broken.
        set32(b, at + 4, 24);
        set32(b, at + 20, 24);
        cases.push_back({"a packet block too short for its fields", b,
                         "block of type 0x00000006 has a length of 24, below the 32 bytes it "
                         "needs"});
        // 17 MiB is a multiple of 4, so only the limit of 16 MiB is broken. The reason names the
        // limit and not a truncated block, so the length has to be judged before the body is read.
        set32(b, at + 4, 17 * 1024 * 1024);
        cases.push_back({"a length above the limit", b,
                         "block of type 0x00000006 has a length of 17825792, above the limit of "
                         "16777216"});
    }
    {
        pcapng_writer w = good();
        const size_t at = w.size();
        w.enhanced(0, 2, as_bytes("mismatch"));
        std::vector<uint8_t> b = w.bytes();
        // The last four bytes repeat the block's length, which is 40 here: 32 plus 8 bytes of
        // data.
        set32(b, b.size() - 4, 44);
        cases.push_back({"lengths at the start and end differ", b,
                         "block of type 0x00000006 has a length of " +
                             std::to_string(b.size() - at) + " at its start and 44 at its end"});
        // Puts the closing length right again, so that the next case fails on its captured length,
        // the field at offset 20, and not on the mismatch.
        set32(b, b.size() - 4, static_cast<uint32_t>(b.size() - at));
        set32(b, at + 20, 500);
        cases.push_back({"a captured length past the block", b,
                         "block of type 0x00000006 has a captured length of 500, past the end of "
                         "its block"});
    }
    // The number at the end of the reason is a count: one interface described means that only 0 is
    // valid.
    cases.push_back({"an interface the section does not describe",
                     good().enhanced(1, 2, as_bytes("where")).bytes(),
                     "packet of interface 1, but its section describes 1"});
    // Interface 0 of the first section no longer counts once a new section begins, and the
    // description that follows the packet comes too late.
    cases.push_back({"an interface of an earlier section",
                     good().section().enhanced(0, 2, as_bytes("where")).interface(1).bytes(),
                     "packet of interface 0, but its section describes 0"});
    cases.push_back({"an obsolete packet block of an unknown interface",
                     good().obsolete(3, 2, as_bytes("where")).bytes(),
                     "packet of interface 3, but its section describes 1"});
    cases.push_back({"a simple packet in a section without interfaces",
                     good().section().simple(as_bytes("where")).bytes(),
                     "packet of interface 0, but its section describes 0"});
    {
        std::vector<uint8_t> b = good().section().bytes();
        // The appended section header is the last 28 bytes, with its magic at offset 8. In
        // little-endian order the first byte is the lowest one, so 0x1a2b3c4d turns into
        // 0x1a2b3c11.
        b[b.size() - 28 + 8] = 0x11;  // the second section's byte-order magic
        cases.push_back({"an unknown byte-order magic", b,
                         "section header with the byte-order magic 0x1a2b3c11"});
    }
    cases.push_back({"a later section of version 3", good().section(false, 3).bytes(),
                     "section header of version 3.0; only version 1 is known"});
    {
        pcapng_writer w = good();
        const size_t at = w.size();
        w.interface(RAW, 65535, uint8_t{9});
        std::vector<uint8_t> b = w.bytes();
        // Skips the block header (8), then link type, reserved field and snapshot length (8), then
        // the option's code (2), to reach the low byte of the option's length.
        b[at + 8 + 8 + 2] = 200;  // if_tsresol's length
        cases.push_back({"an interface option past its block", b,
                         "interface description option 9 of 200 bytes runs past the end of its "
                         "block"});
    }
    for (bool big : {false, true}) {
        // The same damage in a big-endian file: its lengths read in its order.
        pcapng_writer w = good(big);
        const size_t at = w.size();
        w.enhanced(0, 2, as_bytes("cut"));
        std::vector<uint8_t> b = w.bytes();
        // Keeps the 8-byte header and 4 of the 28 bytes after it. Read in the wrong order, the
        // length 36 would be 603,979,776 and the reason would name the limit instead.
        b.resize(at + 12);
        cases.push_back({big ? "cut, big-endian" : "cut, little-endian", b,
                         "truncated block of type 0x00000006; tried to read 28 bytes, only got 4"});
    }
    for (const damaged& c : cases) {
        SCOPED_TRACE(c.name);
        const read_out out = read_all(c.bytes);
        // The first section and interface are sound in every case, so open() succeeds and the
        // damage has to come from next().
        ASSERT_TRUE(out.opened) << out.reason;
        EXPECT_EQ(out.data, std::vector<std::string>{"before"});
        EXPECT_EQ(out.end, pcapng_step::damaged);
        EXPECT_EQ(out.reason, c.reason);
    }
}

// Damage after the first interface but ahead of the first packet: the file opens and the
// damage is the first thing read.
TEST(PcapngBlocks, DamageAheadOfTheFirstPacketIsReadNotRefused) {
    std::vector<uint8_t> b = pcapng_writer().section().interface(ETHERNET).bytes();
    // Six zero bytes are too few for an 8-byte block header. That open() still succeeds shows that
    // it stops at the first interface and does not look ahead.
    b.resize(b.size() + 6, 0);
    const read_out out = read_all(b);
    ASSERT_TRUE(out.opened) << out.reason;
    EXPECT_TRUE(out.records.empty());
    EXPECT_EQ(out.end, pcapng_step::damaged);
    EXPECT_EQ(out.reason, "truncated block header; tried to read 8 bytes, only got 6");
}

// A file read through its FILE tells how far the reading stands.
TEST(PcapngBlocks, FileInputReadsTheFileAndTellsItsPosition) {
    const std::vector<uint8_t> bytes =
        pcapng_writer().section().interface(ETHERNET).enhanced(0, 1, as_bytes("x")).bytes();
    // The stream is opened for reading, so the bytes behind the const_cast are not written to. The
    // vector must outlive the stream, which reads from its memory.
    FILE* file = fmemopen(const_cast<uint8_t*>(bytes.data()), bytes.size(), "r");
    ASSERT_NE(file, nullptr);
    kor::details::file_input in(file);
    EXPECT_EQ(in.position(), 0);
    pcapng_blocks reader(in);
    ASSERT_TRUE(reader.open());
    pcapng_record r;
    ASSERT_EQ(reader.next(r), pcapng_step::record);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data), r.caplen), "x");
    EXPECT_EQ(reader.next(r), pcapng_step::end);
    // At the end every byte has been consumed, closing lengths included, so the position equals
    // the file's size.
    EXPECT_EQ(in.position(), static_cast<long>(bytes.size()));
    // Reaching the end between two blocks is not an input error, so the text stays empty.
    EXPECT_EQ(in.error(), "");
}

}  // namespace
