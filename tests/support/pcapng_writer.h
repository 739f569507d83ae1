// Builds pcapng files block by block, in either byte order, with every kind of block the
// capture reader meets in files Wireshark, dumpcap and mergecap write (and the damaged forms
// of them the tests need). Free of test-framework code, so that the fuzz seed generator can
// use it too. One thread per writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kor::test {

class pcapng_writer {
public:
    // Blocks are written in `big_endian` order until a section() changes it.
    explicit pcapng_writer(bool big_endian = false) : big_(big_endian) {}

    // A section header block; from here on in `big_endian` order.
    pcapng_writer& section(bool big_endian, uint16_t major = 1);
    pcapng_writer& section() { return section(big_, 1); }
    // An interface description block. `tsresol` is if_tsresol's byte (6 = microseconds when
    // absent; 9 nanoseconds; 0x80 | n units of 2^-n s), `tsoffset_s` if_tsoffset.
    pcapng_writer& interface(uint32_t linktype, uint32_t snaplen = 262144,
                             std::optional<uint8_t> tsresol = std::nullopt,
                             std::optional<int64_t> tsoffset_s = std::nullopt);
    // An enhanced packet block of interface `id` holding `frame` (caplen its size), its
    // length on the wire `wire_len` (default the same), its time stamp `timestamp` in the
    // interface's units, with an opt_comment when `comment` is not empty.
    pcapng_writer& enhanced(uint32_t id, uint64_t timestamp, std::span<const uint8_t> frame,
                            std::optional<uint32_t> wire_len = std::nullopt,
                            const std::string& comment = "");
    // A simple packet block (interface 0 of the section, no time stamp).
    pcapng_writer& simple(std::span<const uint8_t> frame,
                          std::optional<uint32_t> wire_len = std::nullopt);
    // The obsolete packet block (type 2) of the first pcapng drafts.
    pcapng_writer& obsolete(uint16_t id, uint64_t timestamp, std::span<const uint8_t> frame);
    // A block of any type with `body` (padded to four bytes), for the blocks the reader passes
    // over: 4 name resolution, 5 interface statistics, 0x0A decryption secrets, 0xBAD custom.
    pcapng_writer& block(uint32_t type, std::span<const uint8_t> body);
    // Raw bytes, for damaged files.
    pcapng_writer& raw(std::span<const uint8_t> bytes);
    pcapng_writer& put32(uint32_t v);

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    // Offset of the next block: where the tests cut or change a file.
    size_t size() const { return bytes_.size(); }
    // Throws std::runtime_error when the file cannot be written.
    void write(const std::string& path) const;

private:
    void put16(uint16_t v);
    void put64(uint64_t v);
    void pad();

    bool big_;
    std::vector<uint8_t> bytes_;
};

}  // namespace kor::test
