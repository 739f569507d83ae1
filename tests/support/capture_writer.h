// Writes capture files through libpcap's own dump functions, and builds the frames that go
// into them (every link layer and IP version the reader knows) as byte arrays. Free of
// test-framework code, so that tools such as the sample generator can use it too. One thread
// per writer.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
    uint32_t tcp_sequence = 1;
    uint32_t src_ip = 0x0a000001;  // IPv4 addresses in host byte order: 10.0.0.1
    uint32_t dst_ip = 0x0a000002;  // 10.0.0.2
};

// "a.b.c.d" in host byte order, for frame_options; throws std::invalid_argument for any other
// text.
uint32_t ipv4(const char* text);

// Ethernet (no VLAN tag) / IPv4 src_ip -> dst_ip / UDP or TCP / payload.
frame_t udp_frame(std::string_view payload, const frame_options& options = {});
frame_t tcp_frame(std::string_view payload, const frame_options& options = {});

// Offset of the payload in a frame built with `options`.
size_t udp_payload_offset(const frame_options& options = {});
size_t tcp_payload_offset(const frame_options& options = {});

// n bytes that differ from their neighbours, so misplaced or lost bytes show.
std::string pattern_payload(size_t n, uint8_t seed = 0);

// Headers of every link layer and IP version the capture reader knows, each as the bytes it
// has in a frame; a frame is a link header, an IP header, a transport header and the payload
// put end to end. Addresses: 10.0.0.1 -> 10.0.0.2, fd00::1 -> fd00::2.
inline constexpr uint8_t IP_PROTO_HOP_BY_HOP = 0;
inline constexpr uint8_t IP_PROTO_ICMP = 1;
inline constexpr uint8_t IP_PROTO_TCP = 6;
inline constexpr uint8_t IP_PROTO_UDP = 17;
inline constexpr uint8_t IP_PROTO_ROUTING = 43;
inline constexpr uint8_t IP_PROTO_FRAGMENT = 44;
inline constexpr uint8_t IP_PROTO_DESTINATION_OPTIONS = 60;
inline constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
inline constexpr uint16_t ETHERTYPE_IPV6 = 0x86dd;

// The link-layer header of `linktype` (DLT_EN10MB, DLT_LINUX_SLL, DLT_LINUX_SLL2, DLT_NULL,
// DLT_LOOP; empty for DLT_RAW, DLT_IPV4, DLT_IPV6) for a packet of `ethertype`. Ethernet gets
// one VLAN tag per entry of `vlan_tpids` (0x8100, 0x88a8), outermost first. The loopback
// types carry the BSD address family (2, or 24 for IPv6), big-endian when asked.
frame_t link_header(int linktype, uint16_t ethertype, const std::vector<uint16_t>& vlan_tpids = {},
                    bool big_endian_family = false);

struct ip_options {
    int version = 4;
    uint8_t protocol = IP_PROTO_UDP;  // of the transport header behind all extension headers
    uint32_t id = 1;                  // IPv4: the low 16 bits; IPv6: the fragment header's
    size_t fragment_offset = 0;       // bytes, a multiple of 8
    bool more_fragments = false;
    // IPv6: a fragment header even without offset or more fragments (an atomic fragment);
    // fragmented packets get one anyway.
    bool fragment_header = false;
    // IPv6: extension headers (IP_PROTO_HOP_BY_HOP, _ROUTING, _DESTINATION_OPTIONS) of 8
    // bytes each, in this order ahead of the fragment header.
    std::vector<uint8_t> extensions;
    uint8_t ip_header_words = 5;  // IPv4 IHL; options are zero bytes
};

// The IP header (IPv6: with its extension headers) of a packet with `transport_bytes` behind
// them; the length fields count exactly those.
frame_t ip_header(const ip_options& options, size_t transport_bytes);
frame_t udp_header(size_t payload_bytes, uint16_t src_port = 40000, uint16_t dst_port = 5000);
frame_t tcp_header(uint32_t sequence = 1, uint8_t flags = 0x18, uint16_t src_port = 40000,
                   uint16_t dst_port = 5000);

frame_t join(std::initializer_list<std::span<const uint8_t>> parts);
std::span<const uint8_t> as_bytes(std::string_view text);

struct layered_options {
    int linktype = DLT_EN10MB;
    std::vector<uint16_t> vlan_tpids;
    bool big_endian_family = false;
    int ip_version = 4;
    bool tcp = false;
    size_t pad_to = 0;  // zero bytes appended until the frame is this long
    std::vector<uint8_t> extensions;
};

// One UDP or TCP packet carrying `payload` in a frame of any link layer and IP version.
frame_t layered_frame(std::string_view payload, const layered_options& options = {});

// The frames of one UDP datagram carrying `payload` in IP fragments of at most
// `fragment_bytes` datagram bytes each (a multiple of 8), in datagram order.
std::vector<frame_t> udp_fragment_frames(std::string_view payload, size_t fragment_bytes,
                                         const layered_options& options = {}, uint32_t id = 7);

// One capture file being written. Throws std::runtime_error with libpcap's text when the file
// cannot be created.
class capture_writer {
public:
    // With `nanosecond` the file records nanoseconds (libpcap's nanosecond magic number).
    explicit capture_writer(const std::string& path, int linktype = DLT_EN10MB,
                            int snaplen = 262144, bool nanosecond = false);
    ~capture_writer();
    capture_writer(const capture_writer&) = delete;
    capture_writer& operator=(const capture_writer&) = delete;

    // One record holding every byte of `frame` (caplen = its size) with the frame length on
    // the wire `wire_len`, by default the same. libpcap writes the header as given, so caplen
    // above len, len above any limit, and a zero len or caplen can all be written.
    // Records are one millisecond apart from 1700000000 s on.
    void add(std::span<const uint8_t> frame, std::optional<uint32_t> wire_len = std::nullopt);
    // A record captured at `time_ns` since the epoch (cut to microseconds unless the file
    // records nanoseconds).
    void add_at(std::span<const uint8_t> frame, int64_t time_ns,
                std::optional<uint32_t> wire_len = std::nullopt);
    // Flushes and closes the file; later adds are ignored. The destructor does it too.
    void close();

private:
    pcap_t* dead_ = nullptr;
    pcap_dumper_t* dumper_ = nullptr;
    uint32_t records_ = 0;
    bool nanosecond_ = false;
};

// Writes a whole capture of `frames`, each captured in full.
void write_capture(const std::string& path, const std::vector<frame_t>& frames,
                   int linktype = DLT_EN10MB);

}  // namespace kor::test
