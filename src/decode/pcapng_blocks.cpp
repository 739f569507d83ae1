/*
 * Walks a pcapng stream block by block and turns its packet blocks into records with a nanosecond
 * capture time. read_block brings one whole block into block_ and leaves body_ viewing the bytes
 * between its header and trailing length; the take_ functions decode that view through get16,
 * get32 and get64, which follow the byte order of the current section. open has to succeed before
 * next is used: it may leave the first packet block pending, and next hands that out before it
 * reads on. Once done_ holds an end or damage, next reads nothing more and returns it.
 */
#include "decode/pcapng_blocks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "base/errors.h"

namespace kor {
namespace details {

namespace {

enum : uint32_t {
    INTERFACE_DESCRIPTION = 1,
    OBSOLETE_PACKET = 2,
    SIMPLE_PACKET = 3,
    ENHANCED_PACKET = 6,
};

// The fixed fields of each block body, ahead of its data and options.
enum : size_t {
    SECTION_FIXED = 16,  // byte-order magic, version, section length
    // Link type (2 bytes), reserved (2) and snapshot length (4).
    INTERFACE_FIXED = 8,
    // Interface (4 bytes), time stamp (8), captured length (4) and original length (4); the
    // obsolete block splits the first four differently, see take_packet.
    PACKET_FIXED = 20,  // enhanced and obsolete packet blocks alike
    SIMPLE_FIXED = 4,
};

enum : uint16_t {
    OPTION_END = 0,
    IF_TSRESOL = 9,
    IF_TSOFFSET = 14,
};

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ using int128 = __int128;

std::string hex32(uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        text += digits[(v >> shift) & 0xf];
    }
    return text;
}

std::string block_name(uint32_t type) { return "block of type " + hex32(type); }

}  // namespace

// These four bytes read the same in either direction, so the test needs no byte order. Fewer than
// four bytes give false.
bool is_pcapng(std::string_view first) {
    return first.size() >= 4 && first.substr(0, 4) == std::string_view("\x0a\x0d\x0d\x0a", 4);
}

block_input::~block_input() = default;

size_t memory_input::read(void* buf, size_t n) {
    const size_t got = std::min(n, bytes_.size() - at_);
    // At the end of the bytes got is 0, which callers take as end of input; memcpy is then not
    // called, as an empty view may have a null pointer.
    if (got > 0) {
        std::memcpy(buf, bytes_.data() + at_, got);
    }
    at_ += got;
    return got;
}

// Takes ownership: the destructor closes the file, so the caller must not.
file_input::file_input(FILE* file) : file_(file) {}

file_input::~file_input() { std::fclose(file_); }

size_t file_input::read(void* buf, size_t n) {
    // Unlocked: one thread reads the file, and two reads per block make the lock a cost.
    const size_t got = fread_unlocked(buf, 1, n, file_);
    // A short read without a stream error is plain end of file and sets no error text; read_exact
    // and read_block tell truncation from a failed read by that.
    if (got < n && std::ferror(file_) != 0) {
        // Saved first, since building the string may change errno.
        const int error_number = errno;
        error_ = "error reading dump file: " + error_text(error_number);
    }
    return got;
}

long file_input::position() const { return std::ftell(file_); }

// Works in 128 bits throughout, so neither the scaling nor the offset can overflow before the
// result is clamped to the int64_t range. With a power-of-two exponent of 10, a count of 1536 is
// 1.5 s, or 1,500,000,000 ns.
int64_t pcapng_time_ns(const pcapng_interface& interface, uint64_t timestamp) {
    constexpr int128 BILLION = 1'000'000'000;
    int128 ns = 0;
    if (interface.power_of_two) {
        // Up to 2^64 * 10^9 < 2^94: the product fits before the shift.
        ns = (static_cast<int128>(timestamp) * BILLION) >> std::min<int>(interface.exponent, 127);
    } else if (interface.exponent <= 9) {
        // For microseconds (exponent 6) the loop runs three times, giving a scale of 1000: a count
        // of 5 becomes 5000 ns.
        int128 scale = 1;
        for (int e = interface.exponent; e < 9; ++e) {
            scale *= 10;
        }
        ns = static_cast<int128>(timestamp) * scale;
    } else {
        // Units finer than a nanosecond: 10^20 exceeds every 64-bit count.
        int128 divisor = 1;
        // Exponent 12 gives a divisor of 1000, so 1999 units become 1 ns, the rest cut off. The
        // second condition stops at 10^20, where every count already divides to 0; an exponent of
        // 127 would otherwise overflow the divisor.
        for (int e = 9; e < interface.exponent && divisor <= std::numeric_limits<uint64_t>::max();
             ++e) {
            divisor *= 10;
        }
        ns = static_cast<int128>(timestamp) / divisor;
    }
    ns += static_cast<int128>(interface.offset_s) * BILLION;
    if (ns > std::numeric_limits<int64_t>::max()) {
        return std::numeric_limits<int64_t>::max();
    }
    if (ns < std::numeric_limits<int64_t>::min()) {
        return std::numeric_limits<int64_t>::min();
    }
    return static_cast<int64_t>(ns);
}

// Returns false so that a failing step can record its reason and leave in one statement. Setting
// done_ is what ends the loop in next, even where a step's own result is ignored.
bool pcapng_blocks::damage(std::string reason) {
    reason_ = std::move(reason);
    done_ = pcapng_step::damaged;
    return false;
}

// The getters do not check bounds: `at` counts from the start of body_, and callers must have made
// sure the bytes are there.
uint16_t pcapng_blocks::get16(size_t at) const {
    const uint8_t* p = body_.data() + at;
    return big_endian_ ? static_cast<uint16_t>(p[0] << 8 | p[1])
                       : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

uint32_t pcapng_blocks::get32(size_t at) const {
    const uint8_t* p = body_.data() + at;
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        v |= static_cast<uint32_t>(p[i]) << (big_endian_ ? 8 * (3 - i) : 8 * i);
    }
    return v;
}

uint64_t pcapng_blocks::get64(size_t at) const {
    const uint64_t first = get32(at);
    const uint64_t second = get32(at + 4);
    return big_endian_ ? first << 32 | second : second << 32 | first;
}

// Anything short of n bytes is damage. The input's own error is preferred as the reason; only
// without one is the block called truncated.
bool pcapng_blocks::read_exact(void* buf, size_t n) {
    const size_t got = in_.read(buf, n);
    if (got == n) {
        return true;
    }
    const std::string error = in_.error();
    return damage(!error.empty()
                      ? error
                      : "truncated " + block_name(type_) + "; tried to read " + std::to_string(n) +
                            " bytes, only got " + std::to_string(got));
}

// Checks the block's framing before anything looks at its content. body_ may be used only after
// block_result::block, and only until the next call, which reuses block_. On the way it briefly
// views the local head, so that the getters can read the header fields.
pcapng_blocks::block_result pcapng_blocks::read_block() {
    uint8_t head[12];
    const size_t got = in_.read(head, 8);
    // Only a stream that stops exactly between two blocks, without a read error, ends cleanly; one
    // to seven stray bytes are damage.
    if (got == 0 && in_.error().empty()) {
        return block_result::end;
    }
    type_ = 0;
    if (got < 8) {
        const std::string error = in_.error();
        damage(!error.empty() ? error
                              : "truncated block header; tried to read 8 bytes, only got " +
                                    std::to_string(got));
        return block_result::damaged;
    }
    size_t head_size = 8;
    // Compared as raw bytes because big_endian_ still belongs to the previous section here; the
    // length in head must not be decoded until the magic has set it.
    if (std::memcmp(head, "\x0a\x0d\x0d\x0a", 4) == 0) {
        // A new section, whose byte-order magic says how to read its own length.
        type_ = PCAPNG_SECTION_HEADER;
        if (!read_exact(head + 8, 4)) {
            return block_result::damaged;
        }
        head_size = 12;
        if (std::memcmp(head + 8, "\x4d\x3c\x2b\x1a", 4) == 0) {
            big_endian_ = false;
        } else if (std::memcmp(head + 8, "\x1a\x2b\x3c\x4d", 4) == 0) {
            big_endian_ = true;
        } else {
            body_ = std::span<const uint8_t>(head + 8, 4);
            damage("section header with the byte-order magic " + hex32(get32(0)));
            return block_result::damaged;
        }
    }
    body_ = std::span<const uint8_t>(head, 8);
    if (type_ != PCAPNG_SECTION_HEADER) {
        type_ = get32(0);
    }
    const uint32_t length = get32(4);
    // 12 bytes are the type and the two copies of the length; a section header needs 28 with its
    // fixed fields, which lets take_section read them without a size check.
    const size_t least = type_ == PCAPNG_SECTION_HEADER ? 12 + SECTION_FIXED : 12;
    if (length < least) {
        damage(block_name(type_) + " has a length of " + std::to_string(length) + ", below the " +
               std::to_string(least) + " bytes it needs");
        return block_result::damaged;
    }
    if (length % 4 != 0) {
        damage(block_name(type_) + " has a length of " + std::to_string(length) +
               ", not a multiple of 4");
        return block_result::damaged;
    }
    // Checked ahead of the resize, so a damaged length cannot demand a huge allocation.
    if (length > PCAPNG_MAX_BLOCK) {
        damage(block_name(type_) + " has a length of " + std::to_string(length) +
               ", above the limit of " + std::to_string(PCAPNG_MAX_BLOCK));
        return block_result::damaged;
    }
    // Grown only: a resize down and up again would clear the bytes each time.
    if (block_.size() < length) {
        block_.resize(length);
    }
    std::memcpy(block_.data(), head, head_size);
    // The rest includes the trailing length. For a length of 32 with an 8-byte head this reads 24
    // bytes, and the final body_ is the 20 bytes from offset 8 up to 28.
    if (!read_exact(block_.data() + head_size, length - head_size)) {
        return block_result::damaged;
    }
    body_ = std::span<const uint8_t>(block_.data(), length);
    const uint32_t trailer = get32(length - 4);
    if (trailer != length) {
        damage(block_name(type_) + " has a length of " + std::to_string(length) +
               " at its start and " + std::to_string(trailer) + " at its end");
        return block_result::damaged;
    }
    body_ = std::span<const uint8_t>(block_.data() + 8, length - 12);
    return block_result::block;
}

bool pcapng_blocks::take_section() {
    // The byte-order magic leads the body.
    const uint16_t major = get16(4);
    if (major != 1) {
        return damage("section header of version " + std::to_string(major) + "." +
                      std::to_string(get16(6)) + "; only version 1 is known");
    }
    // Interface numbers start again at 0 in each section, while interfaces_ keeps those of earlier
    // sections; this marks where the new section's begin.
    section_first_ = interfaces_.size();
    return true;
}

bool pcapng_blocks::take_interface() {
    if (body_.size() < INTERFACE_FIXED) {
        return damage(block_name(type_) + " has a length of " + std::to_string(body_.size() + 12) +
                      ", below the " + std::to_string(12 + INTERFACE_FIXED) + " bytes it needs");
    }
    pcapng_interface interface;
    interface.linktype = get16(0);
    interface.snaplen = get32(4);
    interface.big_endian = big_endian_;
    size_t at = INTERFACE_FIXED;
    // An end-of-options entry is not required: the walk also stops when fewer than 4 bytes, an
    // option's code and length, remain.
    while (at + 4 <= body_.size()) {
        const uint16_t code = get16(at);
        const uint16_t length = get16(at + 2);
        if (code == OPTION_END) {
            break;
        }
        if (at + 4 + length > body_.size()) {
            return damage("interface description option " + std::to_string(code) + " of " +
                          std::to_string(length) + " bytes runs past the end of its block");
        }
        if (code == IF_TSRESOL && length >= 1) {
            const uint8_t value = body_[at + 4];
            // The top bit selects powers of two and the low seven bits are the exponent: 0x09
            // means units of 10^-9 s, 0x8a units of 2^-10 s.
            interface.power_of_two = (value & 0x80) != 0;
            interface.exponent = value & 0x7f;
        } else if (code == IF_TSOFFSET && length >= 8) {
            interface.offset_s = static_cast<int64_t>(get64(at + 4));
        }
        // Values are padded to 4 bytes, but the length excludes the padding: a 1-byte value
        // advances by 8, an 8-byte one by 12.
        at += 4 + (size_t{length} + 3) / 4 * 4;
    }
    interfaces_.push_back(interface);
    return true;
}

// Turns a section's own interface number into an index into interfaces_. If earlier sections
// described two interfaces and this one describes one, id 0 gives index 2 and id 1 is damage.
bool pcapng_blocks::interface_of(uint32_t id, uint32_t& index) {
    const size_t described = interfaces_.size() - section_first_;
    if (id >= described) {
        return damage("packet of interface " + std::to_string(id) + ", but its section describes " +
                      std::to_string(described));
    }
    index = static_cast<uint32_t>(section_first_ + id);
    return true;
}

bool pcapng_blocks::take_packet(pcapng_record& out) {
    const size_t fixed = type_ == SIMPLE_PACKET ? SIMPLE_FIXED : PACKET_FIXED;
    if (body_.size() < fixed) {
        return damage(block_name(type_) + " has a length of " + std::to_string(body_.size() + 12) +
                      ", below the " + std::to_string(12 + fixed) + " bytes it needs");
    }
    const size_t room = body_.size() - fixed;
    if (type_ == SIMPLE_PACKET) {
        // No interface field, time stamp or captured length: the section's first interface,
        // and whatever its snapshot length and the block leave of the packet.
        if (!interface_of(0, out.interface)) {
            return false;
        }
        out.len = get32(0);
        // The block holds padding too, so room may exceed the packet: with a length of 61 and room
        // for 64, caplen is 61. A nonzero snapshot length lowers it further; zero means no limit.
        out.caplen = static_cast<uint32_t>(std::min<size_t>(out.len, room));
        const uint32_t snaplen = interfaces_[out.interface].snaplen;
        if (snaplen != 0) {
            out.caplen = std::min(out.caplen, snaplen);
        }
        out.capture_ns = 0;
        out.data = body_.data() + fixed;
        return true;
    }
    // The obsolete block has a 16-bit interface number followed by a 16-bit drop count, so reading
    // 32 bits would mix the two. The fields after them sit at the same offsets in both kinds.
    const uint32_t id = type_ == OBSOLETE_PACKET ? get16(0) : get32(0);
    if (!interface_of(id, out.interface)) {
        return false;
    }
    // The high word comes first in either byte order, so get64 would swap the halves in a
    // little-endian section.
    const uint64_t timestamp = static_cast<uint64_t>(get32(4)) << 32 | get32(8);
    out.caplen = get32(12);
    out.len = get32(16);
    if (out.caplen > room) {
        return damage(block_name(type_) + " has a captured length of " +
                      std::to_string(out.caplen) + ", past the end of its block");
    }
    out.capture_ns = pcapng_time_ns(interfaces_[out.interface], timestamp);
    // Points into block_, so the bytes last only until next is called again.
    out.data = body_.data() + fixed;
    return true;
}

bool pcapng_blocks::open() {
    const block_result first = read_block();
    // Tested ahead of the result, so a stream that does not start with a section header gets this
    // reason whatever read_block recorded. A damaged section header has already set type_ and
    // keeps its more exact reason.
    if (type_ != PCAPNG_SECTION_HEADER) {
        return damage("not a pcapng file: it does not begin with a section header");
    }
    if (first != block_result::block) {
        return false;
    }
    if (!take_section()) {
        return false;
    }
    // Up to the first packet, which waits in block_ for next: writers put the descriptions of
    // all interfaces first, and the reader's caller wants to know them all before it starts.
    // Damage past the first interface is left for next to report.
    for (;;) {
        switch (read_block()) {
            case block_result::end:
                if (interfaces_.empty()) {
                    return damage("the capture file has no Interface Description Blocks");
                }
                // Interfaces without a packet are a valid, empty capture: open succeeds and next
                // reports the end at once.
                done_ = pcapng_step::end;
                return true;
            case block_result::damaged:
                return !interfaces_.empty();
            case block_result::block:
                break;
        }
        if (type_ == PCAPNG_SECTION_HEADER) {
            if (!take_section()) {
                return !interfaces_.empty();
            }
        } else if (type_ == INTERFACE_DESCRIPTION) {
            if (!take_interface()) {
                return !interfaces_.empty();
            }
        } else if (type_ == ENHANCED_PACKET || type_ == SIMPLE_PACKET || type_ == OBSOLETE_PACKET) {
            // Looks at the interfaces of all sections so far; a packet whose own section describes
            // none is caught by interface_of when next takes it.
            if (interfaces_.empty()) {
                return damage("packet ahead of any interface description");
            }
            pending_ = true;
            return true;
        }
    }
}

pcapng_step pcapng_blocks::next(pcapng_record& out) {
    // body_ still views the block open stopped at, because nothing has been read since.
    if (pending_) {
        pending_ = false;
        return take_packet(out) ? pcapng_step::record : done_;
    }
    while (done_ == pcapng_step::record) {
        switch (read_block()) {
            case block_result::end:
                done_ = pcapng_step::end;
                return done_;
            case block_result::damaged:
                return done_;
            case block_result::block:
                break;
        }
        switch (type_) {
            case PCAPNG_SECTION_HEADER:
                // The result can be dropped here and for interfaces: on failure damage has set
                // done_, so the loop condition ends the reading.
                take_section();
                break;
            case INTERFACE_DESCRIPTION:
                take_interface();
                break;
            case ENHANCED_PACKET:
            case SIMPLE_PACKET:
            case OBSOLETE_PACKET:
                if (take_packet(out)) {
                    return pcapng_step::record;
                }
                break;
            default:
                break;  // statistics, names, comments, secrets, custom blocks
        }
    }
    return done_;
}

}  // namespace details
}  // namespace kor
