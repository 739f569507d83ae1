// Writes capture files through libpcap's own dump functions, and builds the Ethernet/IPv4
// frames that go into them as byte arrays. Free of test-framework code, so that tools such as
// the sample generator can use it too. One thread per writer.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kor::test {

using frame_t = std::vector<uint8_t>;

// How a frame is laid out. The header-length fields are the nibbles written into the frame;
// the headers laid out are never shorter than their minimum of five words, so a nibble below
// 5 gives a malformed frame whose fields still sit where a well-formed one has them.
struct frame_options {
    uint8_t ip_header_words = 5;   // IPv4 header length (IHL); options are zero bytes
    uint8_t tcp_header_words = 5;  // TCP data offset; options are zero bytes
    size_t pad_to = 0;             // zero bytes appended until the frame is this long
    uint16_t src_port = 40000;
    uint16_t dst_port = 5000;
    uint8_t tcp_flags = 0x18;  // PSH|ACK; 0x10 alone is a bare acknowledgement
};

// Ethernet (no VLAN tag) / IPv4 10.0.0.1 -> 10.0.0.2 / UDP or TCP / payload.
frame_t udp_frame(std::string_view payload, const frame_options& options = {});
frame_t tcp_frame(std::string_view payload, const frame_options& options = {});

// Offset of the payload in a frame built with `options`.
size_t udp_payload_offset(const frame_options& options = {});
size_t tcp_payload_offset(const frame_options& options = {});

// n bytes that differ from their neighbours, so misplaced or lost bytes show.
std::string pattern_payload(size_t n, uint8_t seed = 0);

// One capture file being written. Throws std::runtime_error with libpcap's text when the file
// cannot be created.
class capture_writer {
public:
    explicit capture_writer(const std::string& path, int linktype = DLT_EN10MB,
                            int snaplen = 262144);
    ~capture_writer();
    capture_writer(const capture_writer&) = delete;
    capture_writer& operator=(const capture_writer&) = delete;

    // One record holding every byte of `frame` (caplen = its size) with the frame length on
    // the wire `wire_len`, by default the same. libpcap writes the header as given, so caplen
    // above len, len above any limit, and a zero len or caplen can all be written.
    void add(std::span<const uint8_t> frame, std::optional<uint32_t> wire_len = std::nullopt);
    // Flushes and closes the file; later adds are ignored. The destructor does it too.
    void close();

private:
    pcap_t* dead_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    uint32_t records_ = 0;
};

// Writes a whole capture of `frames`, each captured in full.
void write_capture(const std::string& path, const std::vector<frame_t>& frames,
                   int linktype = DLT_EN10MB);

}  // namespace kor::test
