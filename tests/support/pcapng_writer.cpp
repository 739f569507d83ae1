/*
 * Assembles a pcapng file in memory, one block per call, and writes it out at the end. Each block
 * method opens a block_scope, appends its fields in the current byte order and pads to four bytes;
 * the scope's destructor then closes the block. The calls return the writer, so they can be
 * chained. A section and its interfaces have to come before the packets that refer to them if the
 * file is to be well formed, but nothing here enforces that.
 */
#include "support/pcapng_writer.h"

#include <fstream>
#include <stdexcept>

namespace kor::test {

namespace {

// Writes a block's total length in its first and last fields once its body is known.
class block_scope {
public:
    // The zero after the type holds the place of the total length. The byte order is copied here,
    // so it must be settled before the scope is made.
    block_scope(std::vector<uint8_t>& bytes, bool big, uint32_t type)
        : bytes_(bytes), big_(big), start_(bytes.size()) {
        put(type);
        put(0);
    }
    // Runs as the block method returns, so the lengths are in place before the next chained call
    // appends anything.
    ~block_scope() {
        put(0);
        // Counts the whole block, both length fields included: a 5-byte body padded to 8 gives 4 +
        // 4 + 8 + 4 = 20.
        const auto total = static_cast<uint32_t>(bytes_.size() - start_);
        set(start_ + 4, total);
        set(bytes_.size() - 4, total);
    }
    block_scope(const block_scope&) = delete;
    block_scope& operator=(const block_scope&) = delete;

private:
    void put(uint32_t v) {
        bytes_.resize(bytes_.size() + 4);
        set(bytes_.size() - 4, v);
    }
    void set(size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i) {
            // For v = 0x01020304, big-endian order shifts by 24, 16, 8, 0 and stores 01 02 03 04;
            // little-endian shifts by 0, 8, 16, 24 and stores 04 03 02 01.
            bytes_[at + i] = static_cast<uint8_t>(v >> (big_ ? 8 * (3 - i) : 8 * i));
        }
    }

    std::vector<uint8_t>& bytes_;
    bool big_;
    size_t start_;
};

}  // namespace

pcapng_writer& pcapng_writer::put32(uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        bytes_.push_back(static_cast<uint8_t>(v >> (big_ ? 8 * (3 - i) : 8 * i)));
    }
    return *this;
}

void pcapng_writer::put16(uint16_t v) {
    bytes_.push_back(static_cast<uint8_t>(big_ ? v >> 8 : v));
    bytes_.push_back(static_cast<uint8_t>(big_ ? v : v >> 8));
}

void pcapng_writer::put64(uint64_t v) {
    // Options of 64 bits are written high word first in big-endian sections.
    if (big_) {
        put32(static_cast<uint32_t>(v >> 32));
        put32(static_cast<uint32_t>(v));
    } else {
        put32(static_cast<uint32_t>(v));
        put32(static_cast<uint32_t>(v >> 32));
    }
}

// Aligns to the start of the buffer, which equals the start of the block only while everything
// before it is a multiple of four bytes long; raw() can change that.
void pcapng_writer::pad() {
    while (bytes_.size() % 4 != 0) {
        bytes_.push_back(0);
    }
}

pcapng_writer& pcapng_writer::section(bool big_endian, uint16_t major) {
    // Set before the scope is made, since the header block itself is already written in the new
    // order.
    big_ = big_endian;
    // This type reads the same in either byte order, so a reader can recognise the block first and
    // learn the order from the magic number that follows.
    const block_scope scope(bytes_, big_, 0x0A0D0D0A);
    put32(0x1A2B3C4D);
    put16(major);
    put16(0);
    put64(~uint64_t{0});  // section length not given
    return *this;
}

pcapng_writer& pcapng_writer::interface(uint32_t linktype, uint32_t snaplen,
                                        std::optional<uint8_t> tsresol,
                                        std::optional<int64_t> tsoffset_s) {
    const block_scope scope(bytes_, big_, 1);
    put16(static_cast<uint16_t>(linktype));
    put16(0);
    put32(snaplen);
    if (tsresol) {
        put16(9);
        // The option length leaves out the padding: 1 here, though the value takes 4 bytes in the
        // file.
        put16(1);
        bytes_.push_back(*tsresol);
        pad();
    }
    if (tsoffset_s) {
        put16(14);
        put16(8);
        put64(static_cast<uint64_t>(*tsoffset_s));
    }
    // The end-of-options marker is written only when there are options to end.
    if (tsresol || tsoffset_s) {
        put16(0);
        put16(0);
    }
    return *this;
}

pcapng_writer& pcapng_writer::enhanced(uint32_t id, uint64_t timestamp,
                                       std::span<const uint8_t> frame,
                                       std::optional<uint32_t> wire_len,
                                       const std::string& comment) {
    const block_scope scope(bytes_, big_, 6);
    put32(id);
    // The high word goes first in both byte orders, unlike in put64, because the format defines
    // the time stamp as two separate 32-bit fields.
    put32(static_cast<uint32_t>(timestamp >> 32));
    put32(static_cast<uint32_t>(timestamp));
    put32(static_cast<uint32_t>(frame.size()));
    put32(wire_len.value_or(static_cast<uint32_t>(frame.size())));
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    pad();
    if (!comment.empty()) {
        put16(1);
        put16(static_cast<uint16_t>(comment.size()));
        bytes_.insert(bytes_.end(), comment.begin(), comment.end());
        pad();
        put16(0);
        put16(0);
    }
    return *this;
}

pcapng_writer& pcapng_writer::simple(std::span<const uint8_t> frame,
                                     std::optional<uint32_t> wire_len) {
    const block_scope scope(bytes_, big_, 3);
    // This block has no field for the captured length; a reader works it out from the wire length
    // and the interface's snaplen.
    put32(wire_len.value_or(static_cast<uint32_t>(frame.size())));
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    pad();
    return *this;
}

pcapng_writer& pcapng_writer::obsolete(uint16_t id, uint64_t timestamp,
                                       std::span<const uint8_t> frame) {
    const block_scope scope(bytes_, big_, 2);
    put16(id);
    put16(0);  // drops
    put32(static_cast<uint32_t>(timestamp >> 32));
    put32(static_cast<uint32_t>(timestamp));
    put32(static_cast<uint32_t>(frame.size()));
    put32(static_cast<uint32_t>(frame.size()));
    bytes_.insert(bytes_.end(), frame.begin(), frame.end());
    pad();
    return *this;
}

pcapng_writer& pcapng_writer::block(uint32_t type, std::span<const uint8_t> body) {
    const block_scope scope(bytes_, big_, type);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    pad();
    return *this;
}

pcapng_writer& pcapng_writer::raw(std::span<const uint8_t> bytes) {
    // No scope and no padding, so the bytes land exactly as given.
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

void pcapng_writer::write(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()),
              static_cast<std::streamsize>(bytes_.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace kor::test
