// The frame decoder: from the bytes of one captured frame to its UDP or TCP payload, or to the
// reason it gives none. Pure functions over bytes (no libpcap, no I/O, no state): any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/endpoint.h"

namespace kor {
namespace details {

// The transport whose payload is taken from a frame; numbered the other way round from
// ProtocolType. Scoped, because FileType has an UNKNOWN of its own in this namespace.
enum class DataType : uint32_t { UDP = 0, TCP = 1, UNKNOWN = 2, DATA_TYPE_END = 3 };

// The filter keywords, indexed by DataType.
inline constexpr char DATATYPE_NAMES[static_cast<size_t>(DataType::DATA_TYPE_END)][32] = {
    "udp", "tcp", "unknown"};

inline constexpr const char* datatype_name(DataType type) {
    return DATATYPE_NAMES[static_cast<size_t>(type)];
}

// Link-layer types as libpcap reports them for a capture (pcap_datalink) and as capture files
// record them. Raw IP has two numbers: 101 in files, 12 once libpcap has read it on Linux.
enum link_type : uint32_t {
    LINK_NULL = 0,      // BSD loopback: 4-byte address family in the writer's byte order
    LINK_EN10MB = 1,    // Ethernet, with any number of 802.1Q / 802.1ad tags
    LINK_RAW_DLT = 12,  // raw IPv4 or IPv6, the version nibble tells which
    LINK_RAW = 101,
    LINK_LOOP = 108,  // OpenBSD loopback: as NULL, the family in network byte order
    LINK_LINUX_SLL = 113,
    LINK_IPV4 = 228,
    LINK_IPV6 = 229,
    LINK_LINUX_SLL2 = 276,
};

// Whether decode understands frames of `linktype`.
bool link_type_supported(uint32_t linktype);

// Why a frame gives no payload. The values index run_counters::skipped and stay below 16.
enum class skip_reason : uint8_t {
    not_ip = 0,            // the link layer carries something other than IPv4 or IPv6
    other_transport = 1,   // not the transport asked for (nor UDP or TCP at all)
    truncated = 2,         // the capture's snapshot length cut the frame before its payload ended
    bad_header = 3,        // a header that contradicts itself or the frame's length
    fragment = 4,          // an IP fragment that cannot be used (TCP, or its datagram dropped)
    unsupported_link = 5,  // a link-layer type decode does not know
};
inline constexpr size_t SKIP_REASON_COUNT = 6;

// A short stable name for reports ("not_ip", "other_transport", "truncated", "bad_header",
// "fragment", "unsupported_link"); "unknown" for a value outside the enum.
const char* skip_reason_name(skip_reason reason);

// TCP flag bits as they stand in the header's flags byte.
inline constexpr uint8_t TCP_FIN = 0x01;
inline constexpr uint8_t TCP_SYN = 0x02;
inline constexpr uint8_t TCP_RST = 0x04;

enum class frame_kind : uint8_t {
    message,   // `payload` is the transport payload (possibly empty)
    fragment,  // a UDP fragment: `payload` is its part of the datagram, for ip_reassembly
    skipped,   // `reason` says why
};

struct decoded_frame {
    // Written out, not defaulted: the implicit constructor clears the whole object as one
    // block, which GCC does with `rep stos`, most of the decoder's time per frame; this
    // one initializes member by member, in a few plain stores.
    decoded_frame() noexcept {}  // NOLINT(modernize-use-equals-default)

    frame_kind kind = frame_kind::skipped;
    skip_reason reason = skip_reason::not_ip;  // meaningful for skipped frames only
    DataType transport = DataType::UNKNOWN;    // from the IP header, once it was read
    // Points into the bytes given to decode: never beyond the UDP length or the end of the
    // IP packet, so link-layer padding and trailers are never part of it.
    std::span<const uint8_t> payload;
    ip_endpoint source;
    ip_endpoint destination;
    // IP fragments: the datagram's identification (IPv4: 16 bits, IPv6: 32 bits), where this
    // piece starts in it, and whether more pieces follow.
    uint32_t fragment_id = 0;
    uint32_t fragment_offset = 0;
    bool more_fragments = false;
    // TCP messages: the sequence number and the header's flags byte (TCP_SYN, TCP_FIN, ...).
    uint32_t tcp_sequence = 0;
    uint8_t tcp_flags = 0;
};

// Decodes one frame of `linktype` the long way, whatever it holds. `decode` gives the same
// result for every frame; it only takes a shortcut for the commonest ones.
decoded_frame decode_general(const uint8_t* bytes, uint32_t caplen, uint32_t len, uint32_t linktype,
                             DataType wanted);

// Decodes one frame of `linktype`. `caplen` bytes of `bytes` were captured of a frame that was
// `len` bytes long on the wire; a header that needs bytes beyond caplen is `truncated` when the
// frame was longer than what was captured, `bad_header` when the frame itself was too short.
// `wanted` chooses the transport whose payloads are messages; UNKNOWN takes both.
//
// Inline, for the frames nearly every capture is made of: untagged Ethernet, IPv4 without
// options, not fragmented, UDP or TCP, captured whole. Those cost a handful of loads and
// compares here, where the caller can drop the stores of fields it never reads; everything
// else goes the long way.
inline decoded_frame decode(const uint8_t* bytes, uint32_t caplen, uint32_t len, uint32_t linktype,
                            DataType wanted) {
    constexpr uint32_t ip = 14;
    constexpr uint32_t transport_at = ip + 20;
    const uint32_t captured = caplen < len ? caplen : len;
    const uint8_t* b = bytes;
    // One object, returned on every path, so that it is built where the caller keeps it.
    decoded_frame out;
    if (linktype == LINK_EN10MB && captured >= transport_at + 8) {
        // EtherType IPv4, version 4 with a 5-word header, no fragment offset and no more
        // fragments: whole words against masks in memory order, a few compares in all.
        uint32_t head = 0;
        uint16_t fragment = 0;
        std::memcpy(&head, b + 12, sizeof(head));
        std::memcpy(&fragment, b + ip + 6, sizeof(fragment));
        constexpr uint8_t head_want[4] = {0x08, 0x00, 0x45, 0x00};
        constexpr uint8_t head_mask[4] = {0xFF, 0xFF, 0xFF, 0x00};
        constexpr uint8_t fragment_mask[2] = {0x3F, 0xFF};
        const auto want = std::bit_cast<uint32_t>(head_want);
        const auto mask = std::bit_cast<uint32_t>(head_mask);
        const auto offset_bits = std::bit_cast<uint16_t>(fragment_mask);
        const auto total = static_cast<uint32_t>(b[ip + 2] << 8 | b[ip + 3]);
        const uint8_t protocol = b[ip + 9];
        const uint8_t* t = b + transport_at;
        // Unsigned: a total below the smallest UDP packet wraps and fails the same compare as
        // one that runs past the captured bytes.
        if ((head & mask) == want && (fragment & offset_bits) == 0 &&
            total - (20 + 8) <= captured - (transport_at + 8)) {
            if (protocol == 17 && wanted != DataType::TCP) {
                const auto udp_length = static_cast<uint32_t>(t[4] << 8 | t[5]);
                if (udp_length - 8 <= total - (20 + 8)) {
                    out.kind = frame_kind::message;
                    out.transport = DataType::UDP;
                    out.payload = std::span<const uint8_t>(t + 8, udp_length - 8);
                }
            } else if (protocol == 6 && wanted != DataType::UDP && total >= 20 + 20) {
                const uint32_t header = static_cast<uint32_t>(t[12] >> 4) * 4;
                if (header >= 20 && header <= total - 20) {
                    out.kind = frame_kind::message;
                    out.transport = DataType::TCP;
                    out.payload = std::span<const uint8_t>(t + header, total - 20 - header);
                    out.tcp_sequence = static_cast<uint32_t>(t[4]) << 24 |
                                       static_cast<uint32_t>(t[5]) << 16 |
                                       static_cast<uint32_t>(t[6]) << 8 | t[7];
                    out.tcp_flags = t[13];
                }
            }
            if (out.kind == frame_kind::message) {
                out.source.family = ip_family::v4;
                out.destination.family = ip_family::v4;
                std::memcpy(out.source.address.data(), b + ip + 12, 4);
                std::memcpy(out.destination.address.data(), b + ip + 16, 4);
                out.source.port = static_cast<uint16_t>(t[0] << 8 | t[1]);
                out.destination.port = static_cast<uint16_t>(t[2] << 8 | t[3]);
                return out;
            }
        }
    }
    // Assigned, not filled in place: the caller's object never escapes, so the compiler can
    // keep in registers, or drop, the fields the caller does not read.
    out = decode_general(bytes, caplen, len, linktype, wanted);
    return out;
}

// A UDP datagram put together from fragments, its UDP header first: a message with the
// payload up to the header's length field, or skipped as bad_header when that does not fit.
// `source` and `destination` get their ports from the header.
decoded_frame decode_udp_datagram(std::span<const uint8_t> datagram, const ip_endpoint& source,
                                  const ip_endpoint& destination);

}  // namespace details
}  // namespace kor
