// The pcapng block reader: section headers in either byte order, interface descriptions and
// the three packet blocks, from the bytes of a file as Wireshark, dumpcap and mergecap write
// them; every other block is passed over. Several sections per file, and interfaces of
// different link types in one section. One thread per reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kor {
namespace details {

// The first four bytes of every pcapng file: the section header's block type, the same in
// either byte order.
inline constexpr uint32_t PCAPNG_SECTION_HEADER = 0x0A0D0D0A;
// The largest block the reader takes, as libpcap does: a packet of the largest snapshot
// length with room to spare for options.
inline constexpr uint32_t PCAPNG_MAX_BLOCK = 16U * 1024 * 1024;

// Whether `first` (a file's first bytes) opens a pcapng file.
bool is_pcapng(std::string_view first);

// Where the reader takes its bytes from.
class block_input {
public:
    virtual ~block_input();
    block_input(const block_input&) = delete;
    block_input& operator=(const block_input&) = delete;

    // Fills `buf` with `n` bytes unless the data ends or the reading fails first; returns the
    // count.
    virtual size_t read(void* buf, size_t n) = 0;
    // After a short read: why, when the reading failed rather than the data ending; else "".
    virtual std::string error() const = 0;

protected:
    block_input() = default;
};

// Bytes in memory, which must outlive the input.
class memory_input final : public block_input {
public:
    explicit memory_input(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t read(void* buf, size_t n) override;
    std::string error() const override { return ""; }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// A stdio FILE, owned from construction on (closed by the destructor).
class file_input final : public block_input {
public:
    explicit file_input(FILE* file);
    ~file_input() override;
    size_t read(void* buf, size_t n) override;
    // "error reading dump file: <the system's text>", as libpcap says it.
    std::string error() const override { return error_; }
    // The file's position; -1 where it cannot tell (a pipe, a decompressor).
    long position() const;

private:
    FILE* file_;
    std::string error_;
};

// One interface of the file, as its description block gives it.
struct pcapng_interface {
    uint32_t linktype = 0;
    uint32_t snaplen = 0;       // 0 when the block sets no limit
    uint8_t exponent = 6;       // time stamps count units of 10^-exponent seconds...
    bool power_of_two = false;  // ...or of 2^-exponent seconds (if_tsresol's top bit)
    int64_t offset_s = 0;       // if_tsoffset: seconds added to every time stamp
    bool big_endian = false;    // the byte order of its section
};

// One packet as its block gives it.
struct pcapng_record {
    uint32_t interface = 0;  // index into interfaces(), counted over the whole file
    int64_t capture_ns = 0;  // nanoseconds since the epoch; 0 for a simple packet block
    uint32_t caplen = 0;     // bytes at `data`
    uint32_t len = 0;        // the packet's length on the wire
    const uint8_t* data = nullptr;
};

enum class pcapng_step { record, end, damaged };

// The capture time of `timestamp`, a count of the interface's units, in nanoseconds since
// the epoch; times beyond what int64 nanoseconds hold saturate at its ends.
int64_t pcapng_time_ns(const pcapng_interface& interface, uint64_t timestamp);

// Calling order: open; when it returned true, next until it returns end or damaged.
class pcapng_blocks {
public:
    // `in` must outlive the reader.
    explicit pcapng_blocks(block_input& in) : in_(in) {}

    // Reads the section header and the blocks up to the first packet, so that interfaces()
    // names every interface described ahead of it, at least one. False, with reason(), when
    // the bytes are not a pcapng file or end or break before the first interface.
    bool open();
    // The next packet, passing over every block that holds none. damaged, with reason(),
    // when a block cannot be read: its lengths contradict each other or the data, it ends
    // early, it names an interface its section does not describe, or the reading failed.
    // Once it returned end or damaged it returns the same again.
    pcapng_step next(pcapng_record& out);
    const std::string& reason() const { return reason_; }
    // Every interface described so far, of every section.
    const std::vector<pcapng_interface>& interfaces() const { return interfaces_; }

private:
    enum class block_result { block, end, damaged };
    // Reads one block whole into block_: its type into type_, its body (between the length
    // fields; for a section header, after the byte-order magic) into body_.
    block_result read_block();
    bool read_exact(void* buf, size_t n);
    bool damage(std::string reason);
    uint16_t get16(size_t at) const;
    uint32_t get32(size_t at) const;
    uint64_t get64(size_t at) const;
    bool take_section();
    bool take_interface();
    // Sets `out` from a packet block of type_; false with reason_ when it is malformed.
    bool take_packet(pcapng_record& out);
    bool interface_of(uint32_t id, uint32_t& index);

    block_input& in_;
    std::vector<uint8_t> block_;
    std::span<const uint8_t> body_;
    uint32_t type_ = 0;
    bool big_endian_ = false;
    bool pending_ = false;      // open read the first packet's block; next hands it out
    size_t section_first_ = 0;  // index of the current section's first interface
    std::vector<pcapng_interface> interfaces_;
    pcapng_step done_ = pcapng_step::record;  // record while the reading goes on
    std::string reason_;
};

}  // namespace details
}  // namespace kor
