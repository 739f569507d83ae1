// Writes the seed corpora of the fuzz targets, one directory per target, deterministically:
//   make_fuzz_seeds <output-dir>
// Captures are written through libpcap's dump functions (then reshaped where a variant of the
// format is wanted); their layout is the fuzz target's: a selector byte, then the capture.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/capture_writer.h"
#include "support/compressed_data.h"
#include "support/pcapng_writer.h"

namespace {

using bytes_t = std::vector<uint8_t>;
using kor::test::frame_options;
using kor::test::frame_t;
using kor::test::pattern_payload;
using kor::test::tcp_frame;
using kor::test::udp_frame;

// Selector bits of the capture target.
constexpr uint8_t FILTER_UDP = 0;
// The FILTER_ values are numbers held in the low four bits, not flags, so two of them must not be
// ORed together: FILTER_TCP | FILTER_EITHER would give 7, a different number.
constexpr uint8_t FILTER_TCP = 1;
constexpr uint8_t FILTER_TCP_PORT = 3;
constexpr uint8_t FILTER_EITHER = 6;
constexpr uint8_t FILTER_BROKEN = 15;
// VIEW and OWN_FILTER are single bits above the four that hold the filter number, so each can be
// ORed with one: FILTER_TCP | VIEW is 0x41.
constexpr uint8_t VIEW = 0x40;
constexpr uint8_t OWN_FILTER = 0x80;

// Creates one level only, so the parent has to exist already. A path that is already there is
// accepted, which lets the generator run again into the same output directory; any other failure
// throws and ends the run in main.
void make_dir(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        throw std::runtime_error("cannot create " + path);
    }
}

// Replaces a file of the same name, so names must differ within a directory or the later seed
// wins. Empty bytes give an empty file.
void write_seed(const std::string& dir, const std::string& name, const bytes_t& bytes) {
    std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // One check covers a failed open, write and flush: a stream that could not be opened stays in
    // the failed state through write and tests false here. The flush has to come first, since
    // buffered bytes may meet a full disk only when they are pushed out.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + dir + "/" + name);
    }
}

// Copies the characters only. No terminating zero is added, so the seed is exactly as long as the
// string.
bytes_t text(const std::string& s) { return bytes_t(s.begin(), s.end()); }

// The bytes of a capture of `frames` as libpcap writes it; `wire` gives a record a wire
// length of its own (caplen stays the frame's size).
bytes_t capture_bytes(const std::string& scratch, const std::vector<frame_t>& frames,
                      const std::vector<std::optional<uint32_t>>& wire = {},
                      int linktype = DLT_EN10MB, int snaplen = 262144) {
    {
        // The enclosing block ends the writer's life before the file is opened for reading, so
        // whatever its destructor still has to write is in the file by then.
        kor::test::capture_writer w(scratch, linktype, snaplen);
        for (size_t i = 0; i < frames.size(); ++i) {
            // `wire` may be shorter than `frames`: records past its end get no wire length of
            // their own. An entry can also be nullopt to skip a record, as in {std::nullopt, 60},
            // which sets only the second.
            w.add(frames[i], i < wire.size() ? wire[i] : std::nullopt);
        }
    }
    std::ifstream in(scratch, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    bytes_t bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Callers pass the same scratch path again and again, so calls must run one after another.
    // Removing the file here also keeps it from being left beside the corpora.
    unlink(scratch.c_str());
    return bytes;
}

bytes_t with_selector(uint8_t selector, const bytes_t& capture) {
    bytes_t seed{selector};
    seed.insert(seed.end(), capture.begin(), capture.end());
    return seed;
}

// Lays out selector, filter text, a zero byte, then the capture. `bits` adds further selector
// bits: with VIEW the first byte is 0x80 | 0x40 = 0xc0.
bytes_t with_filter(const std::string& filter, const bytes_t& capture, uint8_t bits = 0) {
    bytes_t seed{static_cast<uint8_t>(OWN_FILTER | bits)};
    seed.insert(seed.end(), filter.begin(), filter.end());
    // The zero marks where the filter ends and the capture begins, so the filter text itself must
    // not contain one.
    seed.push_back(0);
    seed.insert(seed.end(), capture.begin(), capture.end());
    return seed;
}

// Reverses `width` bytes in place, starting at `at`. There is no bounds check: the caller makes
// sure that at + width does not pass the end. Doing it twice restores the field.
void swap_at(bytes_t& b, size_t at, size_t width) {
    for (size_t i = 0; i < width / 2; ++i) {
        std::swap(b[at + i], b[at + width - 1 - i]);
    }
}

// The same capture in the other byte order: every header field swapped, frames untouched.
bytes_t byte_swapped(bytes_t b) {
    // The 24-byte file header is one 4-byte field, two 2-byte fields, then four 4-byte fields at
    // offsets 8, 12, 16 and 20. Each is swapped at its own width; swapping the two short ones as a
    // single field would also exchange them.
    swap_at(b, 0, 4);
    swap_at(b, 4, 2);
    swap_at(b, 6, 2);
    for (size_t at = 8; at < 24; at += 4) {
        swap_at(b, at, 4);
    }
    size_t at = 24;
    // Stops when fewer than 16 bytes are left, so a partial record header at the end stays as it
    // is.
    while (at + 16 <= b.size()) {
        uint32_t caplen = 0;
        for (size_t i = 0; i < 4; ++i) {
            // The captured length, at offset 8 of the record header, has to be read before the
            // swap below reverses it, because it tells where the next record starts. It is read
            // lowest byte first, which fits a capture written on a little-endian host.
            caplen |= static_cast<uint32_t>(b[at + 8 + i]) << (8 * i);
        }
        for (size_t f = 0; f < 16; f += 4) {
            swap_at(b, at + f, 4);
        }
        // Steps over the header and the untouched frame: with a caplen of 60, the record at 24 is
        // followed by one at 24 + 16 + 60 = 100.
        at += 16 + caplen;
    }
    return b;
}

// Shifts rather than copies memory, so the order is lowest byte first on every host: 0x1A2B3C4D
// goes out as 4d 3c 2b 1a.
void put32le(bytes_t& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void put16le(bytes_t& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// A pcapng file: section header, one Ethernet interface, one enhanced packet per frame.
bytes_t pcapng_bytes(const std::vector<frame_t>& frames) {
    bytes_t b;
    put32le(b, 0x0A0D0D0A);
    // The block's total length counts everything from its type to the closing copy of the length:
    // 4 + 4 + 4 + 2 + 2 + 8 + 4 = 28. A field added here must raise both copies.
    put32le(b, 28);
    put32le(b, 0x1A2B3C4D);
    put16le(b, 1);
    put16le(b, 0);
    // These two words form the 64-bit section length; all ones means it is not specified, so
    // nothing has to be patched once the packets are known.
    put32le(b, 0xFFFFFFFF);
    put32le(b, 0xFFFFFFFF);
    put32le(b, 28);

    put32le(b, 1);
    // 4 + 4 + 2 + 2 + 4 + 4 = 20 bytes, again stated at both ends of the block.
    put32le(b, 20);
    put16le(b, DLT_EN10MB);
    put16le(b, 0);
    put32le(b, 262144);
    put32le(b, 20);

    for (const frame_t& f : frames) {
        // Packet data is padded to a multiple of four, and the total length includes the padding.
        // A 55-byte frame gives 58 / 4 * 4 = 56, and with 28 bytes of fields ahead and the 4-byte
        // closing length the block is 32 + 56 = 88 bytes.
        const uint32_t padded = static_cast<uint32_t>((f.size() + 3) / 4 * 4);
        const uint32_t total = 32 + padded;
        put32le(b, 6);
        put32le(b, total);
        put32le(b, 0);  // interface
        put32le(b, 0);  // timestamp, high
        put32le(b, 1);  // timestamp, low
        // Captured and original length are both the unpadded size. This is how a reader tells the
        // frame from the padding after it.
        put32le(b, static_cast<uint32_t>(f.size()));
        put32le(b, static_cast<uint32_t>(f.size()));
        b.insert(b.end(), f.begin(), f.end());
        // Adds zero to three zero bytes; without them the closing length would not sit where the
        // total length says it does.
        b.resize(b.size() + (padded - f.size()), 0);
        put32le(b, total);
    }
    return b;
}

// pcapng files as Wireshark, dumpcap and mergecap write them, and damaged ones: interfaces of
// several link types, sections in both byte orders, every time resolution form, the blocks
// the reader passes over, and lengths that contradict each other.
std::vector<std::pair<std::string, bytes_t>> pcapng_files() {
    using kor::test::layered_frame;
    using kor::test::layered_options;
    using kor::test::pcapng_writer;
    // Builds a frame whose link layer fits the given type, so that the packets below match the
    // interface they are put on. Only DLT_LOOP gets its address family in big-endian order.
    const auto on = [](int linktype, const std::string& payload, bool tcp = false) {
        layered_options o;
        o.linktype = linktype;
        o.tcp = tcp;
        o.big_endian_family = linktype == DLT_LOOP;
        return layered_frame(payload, o);
    };
    std::vector<std::pair<std::string, bytes_t>> files;
    pcapng_writer mixed;
    mixed.section(false)
        .interface(1)
        .interface(101, 65535, uint8_t{9})
        .interface(113, 262144, uint8_t{0x8a}, int64_t{-5});
    // The first argument is the interface number, which counts the interface calls of the section
    // from 0: here 0 is type 1, 1 is type 101 and 2 is type 113. Reordering those calls means
    // renumbering the packets.
    mixed.enhanced(0, 1, on(DLT_EN10MB, "ether"));
    mixed.enhanced(1, 2, on(DLT_RAW, "raw"), std::nullopt, "comment");
    mixed.enhanced(2, 3, on(DLT_LINUX_SLL, "cooked"));
    mixed.enhanced(0, 4, on(DLT_EN10MB, "tcp", true));
    files.emplace_back("mixed", mixed.bytes());

    pcapng_writer sections;
    sections.section(false).interface(0).enhanced(0, 1, on(DLT_NULL, "null"));
    // Interface numbers start again at 0 with each section, so interface 0 below is the one
    // declared here and not that of the first section.
    sections.section(true).interface(0).interface(1);
    sections.enhanced(0, 2, on(DLT_NULL, "null, big-endian")).enhanced(1, 3, on(DLT_EN10MB, "e"));
    sections.section(true).interface(228, 1500, uint8_t{6}).interface(229);
    // A simple packet block carries no interface number and belongs to the section's first
    // interface, which is why its frame is IPv4 like that of packet 4.
    sections.enhanced(0, 4, on(DLT_IPV4, "ipv4")).simple(on(DLT_IPV4, "simple"));
    files.emplace_back("sections", sections.bytes());

    pcapng_writer others;
    others.section().block(0x0BAD, text("custom")).interface(1, 0);
    others.block(4, bytes_t{1, 0, 6, 0, 10, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0});
    others.block(5, bytes_t(16, 0)).block(0x0A, text("secrets"));
    others.obsolete(0, 5, on(DLT_EN10MB, "obsolete")).simple(on(DLT_EN10MB, "simple"), 2000);
    // Interfaces may be declared after packets have already been written. This one becomes number
    // 1 and the next number 2, which is what the two enhanced calls refer to.
    others.interface(147).enhanced(1, 6, on(DLT_EN10MB, "unknown link"));
    others.interface(1, 64).enhanced(2, 7, on(DLT_EN10MB, "cut by the snapshot length"));
    files.emplace_back("others", others.bytes());

    const bytes_t whole = mixed.bytes();
    bytes_t cut = whole;
    // Ten bytes take away the whole closing length of the last block and six bytes ahead of it.
    cut.resize(whole.size() - 10);
    files.emplace_back("cut", cut);
    bytes_t mismatch = whole;
    // The last four bytes are the closing length of the last block. Flipping 0x10 in its lowest
    // byte makes it differ by 16 from the length at the start of the block, while the file keeps
    // its size.
    mismatch[mismatch.size() - 4] ^= 0x10;
    files.emplace_back("mismatch", mismatch);
    bytes_t unknown_interface = pcapng_writer().section().interface(1).bytes();
    const frame_t frame = on(DLT_EN10MB, "x");
    // A writer of its own yields the packet block alone, without a section in front. Appended to a
    // file that declares only interface 0, it refers to an interface 7 that does not exist.
    const bytes_t packet = pcapng_writer().enhanced(7, 1, frame).bytes();
    unknown_interface.insert(unknown_interface.end(), packet.begin(), packet.end());
    files.emplace_back("unknown_interface", unknown_interface);
    files.emplace_back("no_interface", pcapng_writer().section().bytes());
    files.emplace_back("version_2", pcapng_writer().section(false, 2).interface(1).bytes());
    return files;
}

// Builds single frames first, groups them into captures through the scratch file, derives damaged
// variants by editing copies of the finished bytes, and writes each with the selector it is meant
// to be read with. The same capture often goes out under several selectors, to send it down
// different paths.
void capture_seeds(const std::string& dir, const std::string& scratch) {
    const frame_t udp_a = udp_frame("MD|seq=1|AAPL");
    const frame_t udp_b = udp_frame(pattern_payload(200, 1));
    frame_options padded;
    // The frame needs only 14 + 20 + 8 + 4 = 46 bytes, so padding follows the datagram. The
    // payload is still the four bytes that the length fields allow.
    padded.pad_to = 60;
    const frame_t udp_short = udp_frame("abcd", padded);
    frame_options ip24;
    // Six words make a 24-byte IP header, which moves the UDP header from offset 34 to 38.
    ip24.ip_header_words = 6;
    const frame_t udp_ip24 = udp_frame("options ahead", ip24);
    frame_options ihl_low;
    // Three words are 12 bytes, below the five-word minimum of an IPv4 header.
    ihl_low.ip_header_words = 3;
    const frame_t udp_ihl_low = udp_frame("malformed", ihl_low);

    const frame_t tcp_a = tcp_frame("trade 1");
    frame_options tcp32;
    // Eight words make a 32-byte TCP header, so the payload starts at 14 + 20 + 32 = 66 instead of
    // 54.
    tcp32.tcp_header_words = 8;
    const frame_t tcp_opts = tcp_frame(pattern_payload(100, 2), tcp32);
    frame_options ack;
    // Only the ACK flag, and the payload is empty: a segment that carries no data.
    ack.tcp_flags = 0x10;
    const frame_t tcp_ack = tcp_frame("", ack);
    frame_options doff_low;
    // Two words are 8 bytes, below the five-word minimum of a TCP header. The next case takes 15,
    // the most the 4-bit field can hold, for a 60-byte header.
    doff_low.tcp_header_words = 2;
    const frame_t tcp_doff_low = tcp_frame("short header", doff_low);
    frame_options doff_max;
    doff_max.tcp_header_words = 15;
    const frame_t tcp_doff_max = tcp_frame("x", doff_max);
    const frame_t tcp_port = tcp_frame("to 5000");

    const bytes_t udp_cap =
        capture_bytes(scratch, {udp_a, udp_b, udp_short, udp_ip24, udp_ihl_low});
    const bytes_t tcp_cap =
        capture_bytes(scratch, {tcp_a, tcp_opts, tcp_ack, tcp_doff_low, tcp_doff_max, tcp_port});
    const bytes_t mixed = capture_bytes(scratch, {udp_a, tcp_a, udp_short, tcp_ack});
    // Longer than one message buffer: handed out in pieces.
    const bytes_t big = capture_bytes(
        scratch, {udp_frame(pattern_payload(25000, 3)), tcp_frame(pattern_payload(10241, 4))});
    // Records whose lengths the reader refuses or trims: caplen above len, len 0, len above
    // the limit, len exactly at it.
    const bytes_t lengths =
        capture_bytes(scratch, {udp_a, udp_b, udp_a, udp_a},
                      {20, 262144, 262145, static_cast<uint32_t>(udp_a.size())});
    // The opposite pair: here the frame is captured whole but the wire length is 0, and in the
    // next capture the second record has a wire length of 60 and no captured bytes.
    const bytes_t zero_len = capture_bytes(scratch, {udp_a}, {0}, DLT_EN10MB);
    const bytes_t zero_caplen = capture_bytes(scratch, {udp_a, frame_t{}}, {std::nullopt, 60});
    const bytes_t other_link = capture_bytes(scratch, {udp_a, tcp_a}, {}, 147);
    // A link-type value libpcap has no name for (it writes none such itself).
    bytes_t unnamed_link = capture_bytes(scratch, {udp_a});
    // The link type is the 4-byte field at offset 20 of the file header. With the upper two bytes
    // left at zero, a0 0f reads as 0x0fa0 = 4000.
    unnamed_link[20] = 0xa0;
    unnamed_link[21] = 0x0f;
    // The header promises at most 64 bytes per record, but the only record holds 14 + 20 + 8 + 200
    // = 242.
    const bytes_t small_snap = capture_bytes(scratch, {udp_b}, {}, DLT_EN10MB, 64);

    // Frames cut by the snapshot length right at the bytes the reader looks at, in captures
    // whose snapshot length is the frame's size: libpcap's packet buffer then ends where the
    // frame does, so a read one byte too far is an ASan report.
    std::vector<bytes_t> exact;
    // 14, 42 and 54 are where the Ethernet, UDP and TCP headers end when there are no options.
    // Each size is paired with one byte more, to have both sides of the boundary.
    for (size_t cut : {size_t{14}, size_t{15}, size_t{42}, size_t{43}, size_t{46}, size_t{47},
                       size_t{54}, size_t{55}}) {
        for (const frame_t& whole : {udp_a, tcp_a}) {
            // Both frames must be at least as long as the largest cut. udp_a is exactly 14 + 20 +
            // 8 + 13 = 55 bytes without padding, so shortening its payload would make this range
            // run past its end.
            const frame_t frame(whole.begin(), whole.begin() + static_cast<long>(cut));
            // The wire length stays that of the whole frame, so the record says it was cut. Even
            // positions in `exact` come from udp_a and odd ones from tcp_a.
            exact.push_back(capture_bytes(scratch, {frame}, {static_cast<uint32_t>(whole.size())},
                                          DLT_EN10MB, static_cast<int>(cut)));
        }
    }

    bytes_t truncated = udp_cap;
    // Ends the file inside the last record; the records before it stay whole.
    truncated.resize(udp_cap.size() - 30);
    bytes_t header_only = udp_cap;
    // 24 bytes are the file header, so this is a valid capture with no records.
    header_only.resize(24);
    bytes_t nanosecond = udp_cap;
    // Turns the little-endian magic d4 c3 b2 a1 into 4d 3c b2 a1, the one for nanosecond captures.
    // The records are not changed, so their microsecond counts are now read as nanoseconds.
    nanosecond[0] = 0x4d;
    nanosecond[1] = 0x3c;

    write_seed(dir, "udp", with_selector(FILTER_UDP, udp_cap));
    write_seed(dir, "udp_view", with_selector(FILTER_UDP | VIEW, udp_cap));
    write_seed(dir, "tcp", with_selector(FILTER_TCP, tcp_cap));
    write_seed(dir, "tcp_view", with_selector(FILTER_TCP | VIEW, tcp_cap));
    write_seed(dir, "tcp_port", with_selector(FILTER_TCP_PORT, tcp_cap));
    write_seed(dir, "mixed_either", with_selector(FILTER_EITHER, mixed));
    write_seed(dir, "mixed_tcp", with_selector(FILTER_TCP, mixed));
    write_seed(dir, "big_udp", with_selector(FILTER_UDP, big));
    write_seed(dir, "big_tcp_view", with_selector(FILTER_TCP | VIEW, big));
    write_seed(dir, "lengths", with_selector(FILTER_UDP, lengths));
    write_seed(dir, "zero_len", with_selector(FILTER_UDP, zero_len));
    write_seed(dir, "zero_caplen", with_selector(FILTER_UDP, zero_caplen));
    // A filter that passes a record without captured bytes, which "udp" alone never does.
    write_seed(dir, "zero_caplen_any", with_filter("len >= 0 or udp", zero_caplen));
    write_seed(dir, "other_link", with_selector(FILTER_UDP, other_link));
    write_seed(dir, "unnamed_link", with_selector(FILTER_UDP, unnamed_link));
    write_seed(dir, "small_snap", with_selector(FILTER_UDP, small_snap));
    write_seed(dir, "truncated", with_selector(FILTER_UDP, truncated));
    write_seed(dir, "header_only", with_selector(FILTER_UDP, header_only));
    write_seed(dir, "nanosecond", with_selector(FILTER_UDP, nanosecond));
    write_seed(dir, "swapped", with_selector(FILTER_UDP, byte_swapped(udp_cap)));
    write_seed(dir, "swapped_tcp", with_selector(FILTER_TCP | VIEW, byte_swapped(tcp_cap)));
    write_seed(dir, "pcapng", with_selector(FILTER_UDP, pcapng_bytes({udp_a, udp_b, udp_short})));
    write_seed(dir, "pcapng_tcp", with_selector(FILTER_TCP, pcapng_bytes({tcp_a, tcp_opts})));
    for (const auto& [name, bytes] : pcapng_files()) {
        write_seed(dir, "pcapng_" + name, with_selector(FILTER_UDP, bytes));
    }
    write_seed(dir, "broken_filter", with_selector(FILTER_BROKEN, udp_cap));
    write_seed(dir, "own_filter", with_filter("udp port 5000 and len > 50", udp_cap));
    write_seed(dir, "own_filter_tcp", with_filter("Tcp and dst port 5000", tcp_cap, VIEW));
    // Each read as UDP and as TCP, whatever the frame holds.
    for (size_t i = 0; i < exact.size(); ++i) {
        write_seed(dir, "exact_udp" + std::to_string(i), with_selector(FILTER_UDP, exact[i]));
        write_seed(dir, "exact_tcp" + std::to_string(i), with_selector(FILTER_TCP, exact[i]));
    }
    write_seed(dir, "not_a_capture", with_selector(FILTER_UDP, text("not a capture file at all")));
}

// A frame decoder input: the selector, then one record per frame (2-byte length, the clock
// step in 100 ms units with the top bit for a frame longer on the wire, the bytes).
bytes_t decoder_input(uint8_t selector, const std::vector<frame_t>& frames, uint8_t step = 0,
                      size_t keep = SIZE_MAX) {
    bytes_t seed{selector};
    for (const frame_t& f : frames) {
        // Cuts each frame to at most `keep` bytes; the default keeps them whole.
        const size_t n = std::min(keep, f.size());
        // The length field has 16 bits but the insert below writes all n bytes, so a frame must
        // not exceed 65535 bytes or the records after it would be read from the wrong place.
        put16le(seed, static_cast<uint16_t>(n));
        // `step` must stay below 0x80, as the top bit is the flag for a cut frame. With keep 30
        // and step 0, a 60-byte frame becomes length 30 and control 0x80.
        seed.push_back(static_cast<uint8_t>(step | (n < f.size() ? 0x80 : 0)));
        seed.insert(seed.end(), f.begin(), f.begin() + static_cast<long>(n));
    }
    return seed;
}

// Writes five seeds for each link type and IP version: UDP and TCP together, TCP alone, both cut
// short, a fragmented datagram in order, and the same fragments out of order. Two seeds that do
// not depend on the link type follow.
void decoder_seeds(const std::string& dir) {
    // Selector low bits: the index of the link type in the target's table.
    const struct {
        const char* name;
        int linktype;
        // Must be the position in the target's LINK_TYPES that stands for `linktype`. Position 9
        // is a second Ethernet entry, which the tagged frames use.
        uint8_t index;
        std::vector<uint16_t> tags;
        bool big_endian;
    } links[] = {
        {"ethernet", DLT_EN10MB, 0, {}, false}, {"vlan", DLT_EN10MB, 9, {0x88a8, 0x8100}, false},
        {"sll", DLT_LINUX_SLL, 1, {}, false},   {"sll2", DLT_LINUX_SLL2, 2, {}, false},
        {"raw", DLT_RAW, 3, {}, false},         {"ipv4", DLT_IPV4, 5, {}, false},
        {"ipv6", DLT_IPV6, 6, {}, false},       {"null", DLT_NULL, 7, {}, false},
        {"loop", DLT_LOOP, 8, {}, true},
    };
    for (const auto& l : links) {
        for (int version : {4, 6}) {
            // These two link types carry a single IP version, so the other combination is left
            // out.
            if ((l.linktype == DLT_IPV4 && version == 6) ||
                (l.linktype == DLT_IPV6 && version == 4)) {
                continue;
            }
            kor::test::layered_options o;
            o.linktype = l.linktype;
            o.vlan_tpids = l.tags;
            o.big_endian_family = l.big_endian;
            o.ip_version = version;
            if (version == 6) {
                // Puts two extension headers between the IPv6 header and the transport, so the
                // decoder has to walk the chain to find it.
                o.extensions = {kor::test::IP_PROTO_HOP_BY_HOP, kor::test::IP_PROTO_ROUTING};
            }
            o.pad_to = 60;
            const frame_t udp = kor::test::layered_frame("hi", o);
            // The same options object serves all frames of this round. `tcp` is set for one frame
            // only and put back before the UDP fragments are built from it.
            o.tcp = true;
            const frame_t tcp = kor::test::layered_frame(pattern_payload(40), o);
            o.tcp = false;
            // 3000 bytes of payload and the 8-byte UDP header make 3008, split into 1480, 1480 and
            // 48. The swap below needs at least these three fragments.
            std::vector<frame_t> fragments =
                kor::test::udp_fragment_frames(pattern_payload(3000), 1480, o);
            const std::string name = std::string(l.name) + "_v" + std::to_string(version);
            // Either transport wanted (bits 4 and 5: 2).
            write_seed(dir, name, decoder_input(static_cast<uint8_t>(l.index | 0x20), {udp, tcp}));
            write_seed(dir, name + "_tcp",
                       decoder_input(static_cast<uint8_t>(l.index | 0x10), {tcp}));
            // With bits 4 and 5 clear the target wants UDP. Every frame is cut to 30 bytes and
            // marked as longer on the wire.
            write_seed(dir, name + "_cut", decoder_input(l.index, {udp, tcp}, 0, 30));
            write_seed(dir, name + "_fragments", decoder_input(l.index, fragments));
            // The fragments now arrive last, middle, first, and then the middle one once more,
            // after the datagram is already complete.
            std::swap(fragments[0], fragments[2]);
            fragments.push_back(fragments[1]);
            // Step 3 puts 300 ms between records. The third fragment comes 600 ms after the first,
            // within the target's timeout of one second, so the datagram can still be completed.
            write_seed(dir, name + "_fragments_shuffled", decoder_input(l.index, fragments, 3));
        }
    }
    // Fragments of two datagrams interleaved, one of them never finished, with the clock
    // running past the timeout.
    std::vector<frame_t> a = kor::test::udp_fragment_frames(pattern_payload(2000, 1), 512, {}, 1);
    // The last argument differs from the one for `a`, which keeps the fragments of the two
    // datagrams apart.
    std::vector<frame_t> b = kor::test::udp_fragment_frames(pattern_payload(2000, 2), 512, {}, 2);
    // b[2] is left out, so `b` has a hole that nothing fills. At 400 ms a record, a[0] arrives at
    // 400 ms and a[3] at 2400 ms, two seconds apart against a timeout of one.
    write_seed(dir, "interleaved", decoder_input(0, {a[0], b[0], a[1], b[1], a[2], a[3], b[3]}, 4));
    // Index 11 selects the table's last entry, 147.
    write_seed(dir, "unsupported_link", decoder_input(11, {a[0]}));
}

// Each text becomes a whole input, without selector or terminator. Files are numbered by position,
// so adding a text in the middle renames all the seeds after it.
void address_seeds(const std::string& dir) {
    const char* const texts[] = {
        "127.0.0.1:9089",
        "127.0.0.1",
        "a:b:9089",
        "127.0.0.1:0",
        "127.0.0.1:00",
        "*:9089",
        "127.0.0.1:*",
        "239.1.1.1:9089",
        "224.0.0.0:1",
        "not-an-ip:80",
        ":",
        "1.2.3.4:-1",
        "1.2.3.4:65536",
        "1.2.3.4:80x",
        " 10.0.0.1: +80",
        "0x7f.1:65535",
        "255.255.255.255:65535",
        "1.2.3.4:99999999999999999999",
        "::1:9089",
        "*:*",
        "[::1]:9089",
        ":::0",
        "ff05::1:3:30001",
        "[ff02::1%lo]:5000",
        "fe80::1%1:80",
        "fe80::1%nosuchif0:80",
        "[::ffff:127.0.0.1]:*",
        "[2001:db8::1]",
    };
    int i = 0;
    for (const char* t : texts) {
        write_seed(dir, "address" + std::to_string(i++), text(t));
    }
    write_seed(dir, "empty", {});
}

// Each line is a full argument vector, program name first, flattened into one input with a zero
// byte between arguments.
void options_seeds(const std::string& dir) {
    const std::vector<std::vector<std::string>> lines = {
        {"replay_sender"},
        {"/opt/x/bin/sender", "--help"},
        {"C:\\tools\\sender", "-H", "--ip"},
        {"replay_sender", "--filepath", "/data/md.bin"},
        {"replay_sender", "--filepath", "d", "--ip", "10.0.0.1", "--port", "-1", "--loopback", "0",
         "--mbps", "1.5", "--preload", "1", "--debug", "1", "--debug", "0"},
        {"replay_sender", "--filetype", "1", "--filepath", "c.pcap", "--filter", "udp port 1"},
        {"replay_sender", "--filetype", "1", "--filepath", "c.pcap"},
        {"replay_sender", "--filetype", "-1", "--filepath", "x"},
        {"replay_sender", "--FILEPATH", "x", "--Protocol", "Udp", "--device", "eth0"},
        {"replay_sender", "--filepath", "x", "foo", "--help"},
        {"replay_sender", "--mbps", "1e30", "--filepath", "x", "--mbps", "-3", "--mbps", "nan"},
        {"replay_sender", "--mbps", "0x1p4", "--port", "99999999999", "--filepath", "x"},
        {"replay_sender", "--ip", "--port"},
        {"replay_sender", "--version"},
        {"replay_sender",
         "--filepath",
         "x",
         "--busy-poll",
         "1",
         "--fanout",
         "1",
         "--exit-when-done",
         "1",
         "--stats",
         "0.5",
         "--stats-file",
         "s.jsonl",
         "--chunk",
         "1472",
         "--ttl",
         "255",
         "--multicast-loop",
         "1",
         "--protocol",
         "TCP",
         "--device",
         "lo"},
        {"replay_sender", "--filepath", "x", "--ip", "300.1.1.1"},
        {"replay_sender", "--filepath", "x", "--port", "70000", "--protocol", "tpc"},
        {"replay_sender", "--filepath", "x", "--chunk", "0", "--ttl", "256", "--stats", "-1"},
        {""},
    };
    int i = 0;
    for (const auto& line : lines) {
        bytes_t seed;
        for (size_t a = 0; a < line.size(); ++a) {
            // The zero separates and does not terminate: {"a", "b"} becomes a, 0, b. The line
            // holding one empty string therefore gives an empty file.
            if (a > 0) {
                seed.push_back(0);
            }
            seed.insert(seed.end(), line[a].begin(), line[a].end());
        }
        write_seed(dir, "argv" + std::to_string(i++), seed);
    }
}

// Segment sequences in the reassembly target's layout: a limits byte, the initial sequence
// number, then 6-byte segments (see fuzz/tcp_reassembly_fuzz.cpp).
void tcp_reassembly_seeds(const std::string& dir) {
    struct op {
        uint8_t control;  // flow, flags, differing copy, length class
        // Signed, so that a segment can lie before the point it is measured from as well as after
        // it.
        int16_t delta;
        uint8_t length, time_step, pattern;
    };
    // The flags fill the bits between the flow number in the low two bits and the length class in
    // the top two, so one control byte can combine all of them.
    constexpr uint8_t SYN = 0x04, FIN = 0x08, RST = 0x10, DIFFER = 0x20, UP_TO_255 = 0xc0;
    auto seed = [](uint8_t limits, uint32_t isn, const std::vector<op>& ops) {
        bytes_t b{limits};
        // The initial sequence number goes out lowest byte first, four bytes right after the
        // limits.
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<uint8_t>(isn >> (8 * i)));
        }
        for (const op& o : ops) {
            // Converting to unsigned first gives a defined two's complement pattern to split: -300
            // becomes 0xfed4, written as d4 fe.
            const auto d = static_cast<uint16_t>(o.delta);
            b.insert(b.end(), {o.control, static_cast<uint8_t>(d), static_cast<uint8_t>(d >> 8),
                               o.length, o.time_step, o.pattern});
        }
        return b;
    };
    // Flows 2 and 3 with the length class already set, 0xc2 and 0xc3; further flags are ORed in
    // where a segment needs them.
    const uint8_t f2 = 2 | UP_TO_255, f3 = 3 | UP_TO_255;
    write_seed(dir, "in_order",
               seed(0x0f, 1000,
                    {{SYN | UP_TO_255, 0, 0, 1, 0},
                     {UP_TO_255, 0, 200, 1, 0},
                     {UP_TO_255, 0, 200, 1, 0},
                     {FIN, 0, 0, 1, 0}}));
    write_seed(dir, "reordered_retransmitted",
               seed(0x3f, 5000,
                    {{f2, 0, 100, 0, 0},
                     {f2, 100, 100, 0, 0},
                     {f2, -300, 100, 1, 0},
                     {f2, -200, 100, 1, 0},
                     {f2 | DIFFER, -50, 100, 1, 7},
                     {f2 | FIN, 0, 0, 1, 0}}));
    // The initial number is 256 below the 32-bit wrap, so two segments of 200 bytes are enough to
    // carry the sequence past zero.
    write_seed(
        dir, "wrap",
        seed(
            0x8f, 0xffffff00U,
            {{f3, 0, 200, 0, 0}, {f3, 100, 200, 0, 0}, {f3, -500, 200, 0, 0}, {f3, 0, 150, 0, 0}}));
    write_seed(dir, "holes_by_time",
               seed(0x8f, 77,
                    {{f2, 0, 50, 0, 0},
                     {f2, 60, 50, 1, 0},
                     {f3, 0, 10, 200, 0},
                     {f2, 0, 50, 255, 0},
                     {f3 | RST, 0, 0, 1, 0}}));
    write_seed(dir, "holes_by_bytes",
               seed(0x01, 9,
                    {{f2, 0, 10, 0, 0},
                     {f2, 5, 200, 0, 0},
                     {f2, 5, 200, 0, 0},
                     {f2, 5, 200, 0, 0},
                     {f3, 0, 200, 0, 0},
                     {f3, 9, 200, 0, 0}}));
    // Flow 0 opens, carries data and then sees a second SYN 1000 further on. Flow 1 opens and
    // sends before flow 0 goes on and ends.
    write_seed(dir, "new_connections",
               seed(0x4f, 1,
                    {{SYN, 0, 0, 0, 0},
                     {UP_TO_255, 0, 30, 0, 0},
                     {UP_TO_255, 10, 30, 0, 0},
                     {SYN, 1000, 0, 0, 0},
                     {1 | SYN, 0, 0, 0, 0},
                     {1 | UP_TO_255, 0, 40, 0, 0},
                     {UP_TO_255, 0, 5, 0, 0},
                     {FIN | UP_TO_255, 0, 5, 0, 0}}));
}

// Streams in the input target's layout: a selector byte (read size, FILE or not), then the
// bytes: each format whole, in pieces end to end, cut short, with a byte flipped, followed by
// other bytes, and plain data.
void byte_stream_seeds(const std::string& dir, const std::string& scratch) {
    using kor::details::compression;
    const bytes_t capture = capture_bytes(
        scratch, {udp_frame(pattern_payload(100, 1)), udp_frame(pattern_payload(300, 2)),
                  tcp_frame(pattern_payload(50, 3))});
    const std::string data(capture.begin(), capture.end());
    // Hides the helper text() inside this function.
    const std::string text = kor::test::capture_like_bytes(3000, 4);
    auto seed = [&](const std::string& name, uint8_t selector, const std::string& bytes) {
        bytes_t b{selector};
        b.insert(b.end(), bytes.begin(), bytes.end());
        write_seed(dir, name, b);
    };
    // Named here: the seed generator links no part of the replay itself.
    const std::pair<compression, std::string> formats[] = {{compression::gzip, "gzip"},
                                                           {compression::zstd, "zstd"},
                                                           {compression::xz, "xz"},
                                                           {compression::lz4, "lz4"}};
    for (const auto& [format, name] : formats) {
        kor::test::compress_options pieces;
        // Splits the 3000-byte text into pieces of 1000, so that the decoder has to go on after
        // the end of a piece.
        pieces.piece_bytes = 1000;
        const std::string whole = kor::test::compress(format, data);
        std::string flipped = whole;
        // Flips a single bit in the middle byte and keeps the length, so the damage lies inside
        // the data and not at either end.
        flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x10);
        seed(name + "_whole", 0, whole);
        seed(name + "_file", 6, whole);
        seed(name + "_pieces", 1, kor::test::compress(format, text, pieces));
        seed(name + "_empty", 2, kor::test::compress(format, ""));
        seed(name + "_cut", 3, whole.substr(0, whole.size() / 2));
        // Only the last byte is missing, so nearly everything decodes before the end turns out to
        // be incomplete.
        seed(name + "_cut_file", 5, whole.substr(0, whole.size() - 1));
        seed(name + "_flipped", 4, flipped);
        seed(name + "_trailing", 0, whole + "trailing");
        // Read again with the decoder on the reading thread, the same bytes and end wanted.
        seed(name + "_cut_compared", 8 | 2, whole.substr(0, whole.size() / 3));
        seed(name + "_flipped_compared", 8 | 4 | 1, flipped);
    }
    seed("plain_capture", 0, data);
    seed("plain_file", 7, text);
    seed("partial_magic", 1, std::string("\x28\xb5", 2));
    // Still one byte long, the selector, followed by an empty stream.
    seed("empty", 0, "");
}

// The seek target: a selector, the time sought in milliseconds after the first record, then
// a capture (selector bit 7 clear) or a description of one (set: time step, length, payload
// per record).
void record_seek_seeds(const std::string& dir, const std::string& scratch) {
    std::vector<frame_t> frames;
    for (size_t i = 0; i < 40; ++i) {
        // Payloads grow from 20 to 137 bytes, so no two records are equally long and a record's
        // offset cannot be computed from its number.
        frames.push_back(udp_frame(pattern_payload(20 + i * 3, static_cast<uint8_t>(i))));
    }
    const bytes_t capture = capture_bytes(scratch, frames);  // records 1 ms apart
    bytes_t nanosecond = capture;
    // Under the nanosecond magic the 1 ms steps are read as 1 µs, so the 40 records span only 39
    // µs.
    nanosecond[0] = 0x4d;
    nanosecond[1] = 0x3c;
    bytes_t description;
    // Each record is a step byte, a length byte and the payload. Four steps ahead and one of 3 ms
    // back move the clock 1 ms forward per five records, so the times are not sorted.
    for (size_t i = 0; i < 60; ++i) {
        // Steps of 1 ms with every fifth 3 ms back; payloads of 10 to 40 bytes.
        description.push_back(static_cast<uint8_t>(i % 5 == 4 ? -3 : 1));
        // The length byte is one less than the payload size: 9 stands for 10 bytes at i = 0, and
        // 39 for 40 at i = 30. It has to change together with the payload expression below.
        description.push_back(static_cast<uint8_t>(9 + i % 31));
        const std::string p = pattern_payload(10 + i % 31, static_cast<uint8_t>(i));
        description.insert(description.end(), p.begin(), p.end());
    }
    const auto seed = [&](const std::string& name, uint8_t selector, int64_t from_ms,
                          const bytes_t& body) {
        bytes_t b{selector};
        for (int i = 0; i < 8; ++i) {
            // The time takes eight bytes, lowest first. The conversion to unsigned keeps the sign
            // in the pattern: -5 becomes fb followed by seven ff bytes.
            b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(from_ms) >> (8 * i)));
        }
        b.insert(b.end(), body.begin(), body.end());
        write_seed(dir, name, b);
    };
    // Measured against 40 records 1 ms apart, 17 falls inside the capture, 39 on its last record
    // and 99 past the end.
    for (const int64_t from_ms : {int64_t{-5}, int64_t{0}, int64_t{17}, int64_t{39}, int64_t{99}}) {
        const std::string at = std::to_string(from_ms < 0 ? 0 : from_ms);
        seed("capture_" + at, 0x00, from_ms, capture);
        seed("capture_margin_" + at, 0x0b, from_ms, capture);
        seed("swapped_" + at, 0x01, from_ms, byte_swapped(capture));
        seed("nanosecond_" + at, 0x18, from_ms, nanosecond);
        seed("built_" + at, 0x80, from_ms, description);
        seed("built_swapped_ns_" + at, 0xe2, from_ms, description);
    }
    bytes_t cut = capture;
    // Seven bytes come off the last record's 137-byte payload. The 30 ms sought below belong to
    // the 31st record, well ahead of the damage.
    cut.resize(capture.size() - 7);
    seed("cut", 0x00, 30, cut);
    seed("empty", 0x00, 0, {});
}

}  // namespace

// Returns 2 for wrong usage, 1 when a step throws and 0 otherwise. Seeds written before a failure
// stay on disk, and a new run replaces them.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_seeds <output-dir>\n";
        return 2;
    }
    try {
        const std::string out = argv[1];
        // Has to come before the loop, as make_dir does not create missing parents. The names in
        // the loop must match the paths used further down, since write_seed creates no
        // directories.
        make_dir(out);
        for (const char* target : {"pcap_reader_fuzz", "frame_decoder_fuzz", "address_fuzz",
                                   "options_fuzz", "tcp_reassembly_fuzz", "byte_stream_fuzz",
                                   "record_seek_fuzz", "pcapng_blocks_fuzz"}) {
            make_dir(out + "/" + target);
        }
        // The scratch file lies beside the target directories and not in one, so it does not
        // become part of a corpus. The three functions that take it run in turn and can share it.
        capture_seeds(out + "/pcap_reader_fuzz", out + "/scratch.pcap");
        decoder_seeds(out + "/frame_decoder_fuzz");
        address_seeds(out + "/address_fuzz");
        options_seeds(out + "/options_fuzz");
        tcp_reassembly_seeds(out + "/tcp_reassembly_fuzz");
        byte_stream_seeds(out + "/byte_stream_fuzz", out + "/scratch.pcap");
        record_seek_seeds(out + "/record_seek_fuzz", out + "/scratch.pcap");
        // Here the pcapng files are the whole input, without the selector byte that capture_seeds
        // puts in front of the same files.
        for (const auto& [name, bytes] : pcapng_files()) {
            write_seed(out + "/pcapng_blocks_fuzz", name, bytes);
        }
    } catch (const std::exception& e) {
        std::cerr << "make_fuzz_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
