// The frame decoder's walk from a link header to a transport payload. One job, if a long one:
// every link type and IP version leads to the same few lines, and splitting them by layer
// would put the one road of a frame into several files.
#include "decode/frame_decoder.h"

#include <algorithm>
#include <cstring>

namespace kor {
namespace details {

namespace {

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint16_t ETHERTYPE_8021Q = 0x8100;
constexpr uint16_t ETHERTYPE_8021AD = 0x88A8;
// Stacked VLAN tags from before 802.1ad, still written by some switches.
constexpr uint16_t ETHERTYPE_QINQ_LEGACY = 0x9100;

constexpr size_t ETHERNET_HEADER = 14;
constexpr size_t VLAN_TAG = 4;
constexpr size_t SLL_HEADER = 16;
constexpr size_t SLL_PROTOCOL_AT = 14;
constexpr size_t SLL2_HEADER = 20;
constexpr size_t NULL_HEADER = 4;

// BSD address families of the loopback header: AF_INET is 2 everywhere, AF_INET6 differs
// between the BSDs (NetBSD and OpenBSD 24, FreeBSD 28, macOS 30).
constexpr uint32_t BSD_AF_INET = 2;
constexpr uint32_t BSD_AF_INET6_NETBSD = 24;
constexpr uint32_t BSD_AF_INET6_FREEBSD = 28;
constexpr uint32_t BSD_AF_INET6_DARWIN = 30;

constexpr size_t IPV4_MIN_HEADER = 20;
constexpr size_t IPV6_HEADER = 40;
constexpr size_t IPV6_EXTENSION_UNIT = 8;
constexpr uint16_t IPV4_MORE_FRAGMENTS = 0x2000;
constexpr uint16_t IPV4_OFFSET_MASK = 0x1FFF;
constexpr uint16_t IPV6_OFFSET_MASK = 0xFFF8;
constexpr uint16_t IPV6_MORE_FRAGMENTS = 0x0001;

constexpr uint8_t PROTO_HOP_BY_HOP = 0;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;
constexpr uint8_t PROTO_ROUTING = 43;
constexpr uint8_t PROTO_FRAGMENT = 44;
constexpr uint8_t PROTO_DESTINATION_OPTIONS = 60;

constexpr size_t UDP_HEADER = 8;
constexpr size_t TCP_MIN_HEADER = 20;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

// What one frame may be read within: `captured` bytes are present of a frame that had `wire`.
struct frame_bytes {
    const uint8_t* data;
    size_t captured;
    size_t wire;

    bool covers(size_t end) const { return end <= captured; }
    // Why bytes up to `end` are missing: the snapshot length cut them, or the frame never
    // had them.
    skip_reason short_of(size_t end) const {
        return end <= wire ? skip_reason::truncated : skip_reason::bad_header;
    }
};

inline void skip(decoded_frame& out, skip_reason reason) {
    out.kind = frame_kind::skipped;
    out.reason = reason;
}

inline ip_family family_of_ethertype(uint16_t type) {
    return type == ETHERTYPE_IPV4   ? ip_family::v4
           : type == ETHERTYPE_IPV6 ? ip_family::v6
                                    : ip_family::none;
}

inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[0]);
}

inline ip_family family_of_bsd(uint32_t family) {
    if (family == BSD_AF_INET) {
        return ip_family::v4;
    }
    if (family == BSD_AF_INET6_NETBSD || family == BSD_AF_INET6_FREEBSD ||
        family == BSD_AF_INET6_DARWIN) {
        return ip_family::v6;
    }
    return ip_family::none;
}

// Finds where the IP header starts and which version the link layer announces; `family`
// none means the version nibble decides (raw IP). False, with `out` skipped, when the frame
// carries no IP or the link layer itself is cut short.
bool link_layer(const frame_bytes& f, uint32_t linktype, size_t& ip, ip_family& family,
                decoded_frame& out) {
    const uint8_t* d = f.data;
    switch (linktype) {
        case LINK_EN10MB: {
            if (!f.covers(ETHERNET_HEADER)) {
                skip(out, f.short_of(ETHERNET_HEADER));
                return false;
            }
            size_t type_at = ETHERNET_HEADER - 2;
            uint16_t type = be16(d + type_at);
            // Each tag pushes the EtherType four bytes further; the loop ends at the captured
            // bytes, as every step needs two more of them.
            while (type == ETHERTYPE_8021Q || type == ETHERTYPE_8021AD ||
                   type == ETHERTYPE_QINQ_LEGACY) {
                type_at += VLAN_TAG;
                if (!f.covers(type_at + 2)) {
                    skip(out, f.short_of(type_at + 2));
                    return false;
                }
                type = be16(d + type_at);
            }
            ip = type_at + 2;
            family = family_of_ethertype(type);
            break;
        }
        case LINK_LINUX_SLL:
            if (!f.covers(SLL_HEADER)) {
                skip(out, f.short_of(SLL_HEADER));
                return false;
            }
            ip = SLL_HEADER;
            family = family_of_ethertype(be16(d + SLL_PROTOCOL_AT));
            break;
        case LINK_LINUX_SLL2:
            if (!f.covers(SLL2_HEADER)) {
                skip(out, f.short_of(SLL2_HEADER));
                return false;
            }
            ip = SLL2_HEADER;
            family = family_of_ethertype(be16(d));
            break;
        case LINK_NULL:
        case LINK_LOOP: {
            if (!f.covers(NULL_HEADER)) {
                skip(out, f.short_of(NULL_HEADER));
                return false;
            }
            // NULL is in the writer's byte order and LOOP in network order, but captures of
            // both are found written either way; the small family values cannot be mistaken
            // for one another when read the wrong way round.
            ip = NULL_HEADER;
            family = family_of_bsd(le32(d));
            if (family == ip_family::none) {
                family = family_of_bsd(be32(d));
            }
            break;
        }
        case LINK_RAW:
        case LINK_RAW_DLT:
            if (!f.covers(1)) {
                skip(out, f.short_of(1));
                return false;
            }
            ip = 0;
            family = d[0] >> 4 == 4   ? ip_family::v4
                     : d[0] >> 4 == 6 ? ip_family::v6
                                      : ip_family::none;
            break;
        case LINK_IPV4:
            ip = 0;
            family = ip_family::v4;
            break;
        case LINK_IPV6:
            ip = 0;
            family = ip_family::v6;
            break;
        default:
            skip(out, skip_reason::unsupported_link);
            return false;
    }
    if (family == ip_family::none) {
        skip(out, skip_reason::not_ip);
        return false;
    }
    return true;
}

void parse_udp(const uint8_t* p, size_t n, decoded_frame& out) {
    if (n < UDP_HEADER) {
        skip(out, skip_reason::bad_header);
        return;
    }
    const size_t length = be16(p + 4);
    if (length < UDP_HEADER || length > n) {
        skip(out, skip_reason::bad_header);
        return;
    }
    out.source.port = be16(p);
    out.destination.port = be16(p + 2);
    out.payload = std::span<const uint8_t>(p + UDP_HEADER, length - UDP_HEADER);
    out.kind = frame_kind::message;
}

void parse_tcp(const uint8_t* p, size_t n, decoded_frame& out) {
    if (n < TCP_MIN_HEADER) {
        skip(out, skip_reason::bad_header);
        return;
    }
    const size_t header = static_cast<size_t>(p[12] >> 4) * 4;
    if (header < TCP_MIN_HEADER || header > n) {
        skip(out, skip_reason::bad_header);
        return;
    }
    out.source.port = be16(p);
    out.destination.port = be16(p + 2);
    out.tcp_sequence = be32(p + 4);
    out.tcp_flags = p[13];
    out.payload = std::span<const uint8_t>(p + header, n - header);
    out.kind = frame_kind::message;
}

// The IP packet's payload runs from `at` to `end` (within the frame's wire length); the
// protocol number says what it is.
void transport_layer(const frame_bytes& f, uint8_t protocol, size_t at, size_t end, bool fragmented,
                     DataType wanted, decoded_frame& out) {
    const DataType transport = protocol == PROTO_UDP   ? DataType::UDP
                               : protocol == PROTO_TCP ? DataType::TCP
                                                       : DataType::UNKNOWN;
    out.transport = transport;
    if (transport == DataType::UNKNOWN || (wanted != DataType::UNKNOWN && transport != wanted)) {
        skip(out, skip_reason::other_transport);
        return;
    }
    // The whole packet is needed: a payload cut by the snapshot length is never sent.
    if (!f.covers(end)) {
        skip(out, f.short_of(end));
        return;
    }
    if (fragmented) {
        // TCP segments are not reassembled from IP fragments; senders avoid fragmenting them.
        if (transport == DataType::TCP) {
            skip(out, skip_reason::fragment);
            return;
        }
        out.payload = std::span<const uint8_t>(f.data + at, end - at);
        out.kind = frame_kind::fragment;
        return;
    }
    if (transport == DataType::UDP) {
        parse_udp(f.data + at, end - at, out);
    } else {
        parse_tcp(f.data + at, end - at, out);
    }
}

void ipv4(const frame_bytes& f, size_t ip, DataType wanted, decoded_frame& out) {
    if (!f.covers(ip + IPV4_MIN_HEADER)) {
        skip(out, f.short_of(ip + IPV4_MIN_HEADER));
        return;
    }
    const uint8_t* h = f.data + ip;
    const size_t header = static_cast<size_t>(h[0] & 0x0F) * 4;
    if (h[0] >> 4 != 4 || header < IPV4_MIN_HEADER) {
        skip(out, skip_reason::bad_header);
        return;
    }
    // The total length bounds the packet: what the frame holds behind it is padding.
    const size_t total = be16(h + 2);
    if (total < header || ip + total > f.wire) {
        skip(out, skip_reason::bad_header);
        return;
    }
    out.source.family = ip_family::v4;
    out.destination.family = ip_family::v4;
    memcpy(out.source.address.data(), h + 12, 4);
    memcpy(out.destination.address.data(), h + 16, 4);
    const uint16_t fragment = be16(h + 6);
    const bool fragmented = (fragment & (IPV4_MORE_FRAGMENTS | IPV4_OFFSET_MASK)) != 0;
    if (fragmented) {
        out.fragment_id = be16(h + 4);
        out.fragment_offset = static_cast<uint32_t>(fragment & IPV4_OFFSET_MASK) * 8;
        out.more_fragments = (fragment & IPV4_MORE_FRAGMENTS) != 0;
    }
    // The options were not looked at, but the payload begins behind them, so they must be
    // there: the check on the whole packet in transport_layer covers them.
    transport_layer(f, h[9], ip + header, ip + total, fragmented, wanted, out);
}

void ipv6(const frame_bytes& f, size_t ip, DataType wanted, decoded_frame& out) {
    if (!f.covers(ip + IPV6_HEADER)) {
        skip(out, f.short_of(ip + IPV6_HEADER));
        return;
    }
    const uint8_t* h = f.data + ip;
    if (h[0] >> 4 != 6) {
        skip(out, skip_reason::bad_header);
        return;
    }
    // A payload length of 0 announces a jumbogram, which needs more than 65,535 bytes and
    // so cannot be in a capture this reads; it fails here like any length beyond the frame.
    const size_t end = ip + IPV6_HEADER + be16(h + 4);
    if (end > f.wire) {
        skip(out, skip_reason::bad_header);
        return;
    }
    out.source.family = ip_family::v6;
    out.destination.family = ip_family::v6;
    memcpy(out.source.address.data(), h + 8, 16);
    memcpy(out.destination.address.data(), h + 24, 16);

    uint8_t next = h[6];
    size_t at = ip + IPV6_HEADER;
    // Every extension header is at least 8 bytes long and must lie within the packet, so
    // the walk ends.
    for (;;) {
        if (next != PROTO_HOP_BY_HOP && next != PROTO_ROUTING &&
            next != PROTO_DESTINATION_OPTIONS && next != PROTO_FRAGMENT) {
            // UDP, TCP, or a header this walk does not know (ESP, AH, ...): other transport.
            transport_layer(f, next, at, end, false, wanted, out);
            return;
        }
        if (at + IPV6_EXTENSION_UNIT > end) {
            skip(out, skip_reason::bad_header);
            return;
        }
        if (!f.covers(at + IPV6_EXTENSION_UNIT)) {
            skip(out, f.short_of(at + IPV6_EXTENSION_UNIT));
            return;
        }
        const uint8_t* x = f.data + at;
        if (next == PROTO_FRAGMENT) {
            const uint16_t fragment = be16(x + 2);
            next = x[0];
            at += IPV6_EXTENSION_UNIT;
            // Offset 0 without more fragments is an atomic fragment: a whole packet.
            if ((fragment & (IPV6_OFFSET_MASK | IPV6_MORE_FRAGMENTS)) != 0) {
                out.fragment_id = be32(x + 4);
                out.fragment_offset = fragment & IPV6_OFFSET_MASK;
                out.more_fragments = (fragment & IPV6_MORE_FRAGMENTS) != 0;
                // What follows the fragment header in the first fragment is what follows it
                // in the datagram; its next-header field names that for every fragment.
                transport_layer(f, next, at, end, true, wanted, out);
                return;
            }
            continue;
        }
        const size_t length = (static_cast<size_t>(x[1]) + 1) * IPV6_EXTENSION_UNIT;
        if (at + length > end) {
            skip(out, skip_reason::bad_header);
            return;
        }
        next = x[0];
        at += length;
    }
}

}  // namespace

bool link_type_supported(uint32_t linktype) {
    switch (linktype) {
        case LINK_NULL:
        case LINK_EN10MB:
        case LINK_RAW_DLT:
        case LINK_RAW:
        case LINK_LOOP:
        case LINK_LINUX_SLL:
        case LINK_IPV4:
        case LINK_IPV6:
        case LINK_LINUX_SLL2:
            return true;
        default:
            return false;
    }
}

const char* skip_reason_name(skip_reason reason) {
    switch (reason) {
        case skip_reason::not_ip:
            return "not_ip";
        case skip_reason::other_transport:
            return "other_transport";
        case skip_reason::truncated:
            return "truncated";
        case skip_reason::bad_header:
            return "bad_header";
        case skip_reason::fragment:
            return "fragment";
        case skip_reason::unsupported_link:
            return "unsupported_link";
    }
    return "unknown";
}

decoded_frame decode_general(const uint8_t* bytes, uint32_t caplen, uint32_t len, uint32_t linktype,
                             DataType wanted) {
    decoded_frame out;
    // Bytes captured beyond the frame's length on the wire belong to no frame.
    const frame_bytes f{bytes, std::min(caplen, len), len};
    size_t ip = 0;
    ip_family family = ip_family::none;
    if (!link_layer(f, linktype, ip, family, out)) {
        return out;
    }
    if (family == ip_family::v4) {
        ipv4(f, ip, wanted, out);
    } else {
        ipv6(f, ip, wanted, out);
    }
    return out;
}

decoded_frame decode_udp_datagram(std::span<const uint8_t> datagram, const ip_endpoint& source,
                                  const ip_endpoint& destination) {
    decoded_frame out;
    out.transport = DataType::UDP;
    out.source = source;
    out.destination = destination;
    parse_udp(datagram.data(), datagram.size(), out);
    return out;
}

}  // namespace details
}  // namespace kor
