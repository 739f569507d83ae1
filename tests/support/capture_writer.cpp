/*
 * Builds network frames byte by byte and stores them in pcap files. udp_frame and tcp_frame make a
 * whole Ethernet and IPv4 frame in one buffer, while link_header, ip_header, udp_header and
 * tcp_header return single layers that join() strings together; layered_frame and
 * udp_fragment_frames use these for other link types, IPv6 and fragments. Sizes are worked out
 * from the inside outwards, because an IP header states how much follows it. Network-order fields
 * go through put16 and put32, and the transport checksums stay zero. A capture file is complete
 * once capture_writer has been closed or destroyed.
 */
#include "support/capture_writer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

namespace kor::test {

namespace {

constexpr size_t ETHERNET_HEADER = 14;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;

// Writes the low 16 bits of v with the high byte first and drops the rest; f must already reach
// past at + 1. 0x0800 becomes 08 00.
void put16(frame_t& f, size_t at, uint32_t v) {
    f[at] = static_cast<uint8_t>((v >> 8) & 0xff);
    f[at + 1] = static_cast<uint8_t>(v & 0xff);
}

void put32(frame_t& f, size_t at, uint32_t v) {
    put16(f, at, v >> 16);
    put16(f, at + 2, v & 0xffff);
}

// Header length in bytes, at least 20 even when fewer words are asked for. The length fields get
// the number as asked, so 3 words give a 20-byte header that claims 12 bytes, while 6 give 24.
size_t laid_out(uint8_t words) { return std::max<size_t>(words, 5) * 4; }

// Ethernet and IPv4 headers for a datagram of `transport_bytes` behind the IPv4 header.
frame_t network_headers(const frame_options& o, uint8_t protocol, size_t transport_bytes) {
    const size_t ip_len = laid_out(o.ip_header_words);
    // The zero fill matters: the checksum below must be summed with its own field at zero, and
    // fields not written stay zero.
    frame_t f(ETHERNET_HEADER + ip_len + transport_bytes, 0);
    const uint8_t dst_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
    const uint8_t src_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::copy_n(dst_mac, 6, f.begin());
    std::copy_n(src_mac, 6, f.begin() + 6);
    put16(f, 12, 0x0800);

    const size_t ip = ETHERNET_HEADER;
    f[ip] = static_cast<uint8_t>(0x40 | (o.ip_header_words & 0x0f));
    // Total length saturates for datagrams beyond IPv4's limit; nothing reads it back.
    put16(f, ip + 2, static_cast<uint32_t>(std::min<size_t>(ip_len + transport_bytes, 0xffff)));
    put16(f, ip + 4, 1);       // identification
    put16(f, ip + 6, 0x4000);  // don't fragment
    f[ip + 8] = 64;            // TTL
    f[ip + 9] = protocol;
    put32(f, ip + 12, o.src_ip);
    put32(f, ip + 16, o.dst_ip);
    uint32_t sum = 0;
    for (size_t i = 0; i < ip_len; i += 2) {
        sum += static_cast<uint32_t>(f[ip + i] << 8 | f[ip + i + 1]);
    }
    while (sum > 0xffff) {
        // Adds the carries back into the low 16 bits: 0x2abcd becomes 0xabcd + 2 = 0xabcf.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    put16(f, ip + 10, ~sum & 0xffff);
    return f;
}

void finish(frame_t& f, size_t payload_at, std::string_view payload, size_t pad_to) {
    std::copy(payload.begin(), payload.end(), f.begin() + static_cast<std::ptrdiff_t>(payload_at));
    // Padding comes after the length fields were written, so they do not count it, as with
    // Ethernet's own minimum-size padding.
    if (f.size() < pad_to) {
        f.resize(pad_to, 0);
    }
}

}  // namespace

uint32_t ipv4(const char* text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) {
        throw std::invalid_argument(std::string("not an IPv4 address: ") + text);
    }
    return ntohl(a.s_addr);
}

size_t udp_payload_offset(const frame_options& o) {
    return ETHERNET_HEADER + laid_out(o.ip_header_words) + 8;
}

size_t tcp_payload_offset(const frame_options& o) {
    return ETHERNET_HEADER + laid_out(o.ip_header_words) + laid_out(o.tcp_header_words);
}

frame_t udp_frame(std::string_view payload, const frame_options& o) {
    frame_t f = network_headers(o, PROTO_UDP, 8 + payload.size());
    const size_t udp = ETHERNET_HEADER + laid_out(o.ip_header_words);
    put16(f, udp, o.src_port);
    put16(f, udp + 2, o.dst_port);
    put16(f, udp + 4, static_cast<uint32_t>(std::min<size_t>(8 + payload.size(), 0xffff)));
    finish(f, udp_payload_offset(o), payload, o.pad_to);
    return f;
}

frame_t tcp_frame(std::string_view payload, const frame_options& o) {
    const size_t tcp_len = laid_out(o.tcp_header_words);
    frame_t f = network_headers(o, PROTO_TCP, tcp_len + payload.size());
    const size_t tcp = ETHERNET_HEADER + laid_out(o.ip_header_words);
    put16(f, tcp, o.src_port);
    put16(f, tcp + 2, o.dst_port);
    put32(f, tcp + 4, o.tcp_sequence);
    put32(f, tcp + 8, 1);  // acknowledgement number
    f[tcp + 12] = static_cast<uint8_t>((o.tcp_header_words & 0x0f) << 4);
    f[tcp + 13] = o.tcp_flags;
    put16(f, tcp + 14, 0xffff);  // window
    finish(f, tcp_payload_offset(o), payload, o.pad_to);
    return f;
}

namespace {

const uint8_t IPV6_SOURCE[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t IPV6_DESTINATION[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

void append(frame_t& f, std::span<const uint8_t> bytes) {
    f.insert(f.end(), bytes.begin(), bytes.end());
}

}  // namespace

frame_t link_header(int linktype, uint16_t ethertype, const std::vector<uint16_t>& vlan_tpids,
                    bool big_endian_family) {
    frame_t f;
    switch (linktype) {
        case DLT_EN10MB: {
            f.assign(12, 0);
            const uint8_t macs[12] = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
            std::copy_n(macs, 12, f.begin());
            uint16_t vid = 100;
            for (uint16_t tpid : vlan_tpids) {
                // A tag goes between the addresses and the final type field, in list order, with
                // ids 100, 101 and so on. Two tags give a header of 12 + 8 + 2 = 22 bytes.
                f.resize(f.size() + 4);
                put16(f, f.size() - 4, tpid);
                put16(f, f.size() - 2, vid++);
            }
            f.resize(f.size() + 2);
            put16(f, f.size() - 2, ethertype);
            break;
        }
        case DLT_LINUX_SLL:
            // Packet type 0 (to us), ARPHRD_ETHER, a 6-byte address, the protocol.
            f.assign(16, 0);
            put16(f, 2, 1);
            put16(f, 4, 6);
            f[6] = 0x02;
            f[11] = 0x01;
            put16(f, 14, ethertype);
            break;
        case DLT_LINUX_SLL2:
            // The protocol, reserved, interface index 2, ARPHRD_ETHER, packet type 0, a
            // 6-byte address.
            f.assign(20, 0);
            put16(f, 0, ethertype);
            put32(f, 4, 2);
            put16(f, 8, 1);
            f[11] = 6;
            f[12] = 0x02;
            f[17] = 0x01;
            break;
        case DLT_NULL:
        case DLT_LOOP: {
            // These link types start with an address family in place of an ethertype; 24 is the
            // value some BSD systems use for IPv6.
            const uint32_t family = ethertype == ETHERTYPE_IPV6 ? 24 : 2;
            f.assign(4, 0);
            if (big_endian_family) {
                put32(f, 0, family);
            } else {
                f[0] = static_cast<uint8_t>(family);
            }
            break;
        }
        default:
            // A link type without a case gets an empty header, so the frame starts at the IP
            // header.
            break;
    }
    return f;
}

frame_t ip_header(const ip_options& o, size_t transport_bytes) {
    const bool fragmented = o.fragment_offset != 0 || o.more_fragments;
    if (o.version == 4) {
        const size_t ip_len = laid_out(o.ip_header_words);
        frame_t f(ip_len, 0);
        f[0] = static_cast<uint8_t>(0x40 | (o.ip_header_words & 0x0f));
        put16(f, 2, static_cast<uint32_t>(std::min<size_t>(ip_len + transport_bytes, 0xffff)));
        put16(f, 4, o.id & 0xffff);
        // Bit 0x2000 says more fragments follow and 0x4000 forbids fragmenting. A last fragment
        // has neither and is known by its offset.
        const uint32_t flags = fragmented ? (o.more_fragments ? 0x2000 : 0) : 0x4000;
        // IPv4 counts the offset in units of 8 bytes, so it has to be a multiple of 8: 1480 is
        // stored as 185.
        put16(f, 6, flags | static_cast<uint32_t>(o.fragment_offset / 8));
        f[8] = 64;
        f[9] = o.protocol;
        put32(f, 12, 0x0a000001);
        put32(f, 16, 0x0a000002);
        uint32_t sum = 0;
        for (size_t i = 0; i < ip_len; i += 2) {
            sum += static_cast<uint32_t>(f[i] << 8 | f[i + 1]);
        }
        while (sum > 0xffff) {
            sum = (sum & 0xffff) + (sum >> 16);
        }
        put16(f, 10, ~sum & 0xffff);
        return f;
    }
    // The chain: the extension headers asked for, a fragment header, the transport.
    std::vector<uint8_t> chain = o.extensions;
    if (fragmented || o.fragment_header) {
        chain.push_back(IP_PROTO_FRAGMENT);
    }
    const size_t extension_bytes = 8 * chain.size();
    frame_t f(40 + extension_bytes, 0);
    put32(f, 0, 0x60000000);
    // Unlike the IPv4 total length, this leaves out the fixed 40 bytes but counts the extension
    // headers: one of them and 100 transport bytes give 108.
    put16(f, 4, static_cast<uint32_t>(std::min<size_t>(extension_bytes + transport_bytes, 0xffff)));
    f[6] = chain.empty() ? o.protocol : chain[0];
    f[7] = 64;
    std::copy_n(IPV6_SOURCE, 16, f.begin() + 8);
    std::copy_n(IPV6_DESTINATION, 16, f.begin() + 24);
    for (size_t i = 0; i < chain.size(); ++i) {
        const size_t at = 40 + 8 * i;
        // Next-header values form a chain. With routing then fragment, f[6] names routing, f[40]
        // names fragment and f[48] names the transport.
        f[at] = i + 1 < chain.size() ? chain[i + 1] : o.protocol;
        if (chain[i] == IP_PROTO_FRAGMENT) {
            // The offset field starts at bit 3, so a byte offset that is a multiple of 8 fits
            // unshifted and leaves the low bit for more_fragments: 1448 with more to come is
            // 0x05a9.
            put16(f, at + 2, static_cast<uint32_t>(o.fragment_offset) | (o.more_fragments ? 1 : 0));
            put32(f, at + 4, o.id);
        } else if (chain[i] == IP_PROTO_ROUTING) {
            f[at + 2] = 0;  // type 0, no segments left: nothing to route
        } else {
            f[at + 2] = 1;  // a PadN option filling the header
            f[at + 3] = 4;
        }
    }
    return f;
}

frame_t udp_header(size_t payload_bytes, uint16_t src_port, uint16_t dst_port) {
    frame_t f(8, 0);
    put16(f, 0, src_port);
    put16(f, 2, dst_port);
    put16(f, 4, static_cast<uint32_t>(std::min<size_t>(8 + payload_bytes, 0xffff)));
    return f;
}

frame_t tcp_header(uint32_t sequence, uint8_t flags, uint16_t src_port, uint16_t dst_port) {
    frame_t f(20, 0);
    put16(f, 0, src_port);
    put16(f, 2, dst_port);
    put32(f, 4, sequence);
    put32(f, 8, 1);
    f[12] = 0x50;
    f[13] = flags;
    put16(f, 14, 0xffff);
    return f;
}

frame_t join(std::initializer_list<std::span<const uint8_t>> parts) {
    frame_t f;
    for (std::span<const uint8_t> p : parts) {
        // Copies the bytes at once, so callers may pass views of temporaries that live until the
        // call ends.
        append(f, p);
    }
    return f;
}

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

frame_t layered_frame(std::string_view payload, const layered_options& o) {
    const frame_t transport = o.tcp ? tcp_header() : udp_header(payload.size());
    ip_options ip;
    ip.version = o.ip_version;
    ip.protocol = o.tcp ? IP_PROTO_TCP : IP_PROTO_UDP;
    ip.extensions = o.extensions;
    frame_t f =
        join({link_header(o.linktype, o.ip_version == 6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4,
                          o.vlan_tpids, o.big_endian_family),
              ip_header(ip, transport.size() + payload.size()), transport, as_bytes(payload)});
    if (f.size() < o.pad_to) {
        f.resize(o.pad_to, 0);
    }
    return f;
}

std::vector<frame_t> udp_fragment_frames(std::string_view payload, size_t fragment_bytes,
                                         const layered_options& o, uint32_t id) {
    const frame_t datagram = join({udp_header(payload.size()), as_bytes(payload)});
    const frame_t link =
        link_header(o.linktype, o.ip_version == 6 ? ETHERTYPE_IPV6 : ETHERTYPE_IPV4, o.vlan_tpids,
                    o.big_endian_family);
    std::vector<frame_t> frames;
    // The UDP header is part of what gets cut, so it appears in the first fragment. fragment_bytes
    // must be above zero for the loop to advance, and a multiple of 8 for the offsets to be exact.
    // A 20-byte payload makes a 28-byte datagram; cut at 16 it gives 16 bytes at offset 0 with
    // more to come, then 12 at offset 16.
    for (size_t at = 0; at < datagram.size(); at += fragment_bytes) {
        const size_t n = std::min(fragment_bytes, datagram.size() - at);
        ip_options ip;
        ip.version = o.ip_version;
        ip.protocol = IP_PROTO_UDP;
        ip.id = id;
        ip.fragment_offset = at;
        // False for a datagram that fits one piece; with offset 0 ip_header() then treats it as
        // not fragmented.
        ip.more_fragments = at + n < datagram.size();
        ip.extensions = o.extensions;
        frames.push_back(
            join({link, ip_header(ip, n), std::span<const uint8_t>(datagram.data() + at, n)}));
    }
    return frames;
}

std::string pattern_payload(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // 251 is prime, so the pattern does not line up with any power-of-two chunk size.
        s[i] = static_cast<char>((i + seed) % 251);
    }
    return s;
}

capture_writer::capture_writer(const std::string& path, int linktype, int snaplen, bool nanosecond)
    : dead_(pcap_open_dead_with_tstamp_precision(
          linktype, snaplen,
          nanosecond ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO)),
      nanosecond_(nanosecond) {
    if (dead_ == nullptr) {
        throw std::runtime_error("pcap_open_dead failed for link type " + std::to_string(linktype));
    }
    dumper_ = pcap_dump_open(dead_, path.c_str());
    if (dumper_ == nullptr) {
        // The message belongs to the handle, so it is copied before pcap_close(). The handle is
        // closed by hand because a throwing constructor runs no destructor.
        const std::string error = pcap_geterr(dead_);
        pcap_close(dead_);
        throw std::runtime_error("pcap_dump_open " + path + ": " + error);
    }
}

capture_writer::~capture_writer() { close(); }

void capture_writer::add(std::span<const uint8_t> frame, std::optional<uint32_t> wire_len) {
    // Records one millisecond apart, so readers that look at time see them in order.
    add_at(frame, (int64_t{1700000000} * 1000 + records_) * 1000000, wire_len);
}

void capture_writer::add_at(std::span<const uint8_t> frame, int64_t time_ns,
                            std::optional<uint32_t> wire_len) {
    if (dumper_ == nullptr) {
        return;
    }
    pcap_pkthdr header{};
    // The field named for microseconds holds nanoseconds in a nanosecond file.
    header.ts.tv_sec = static_cast<time_t>(time_ns / 1000000000);
    const int64_t fraction = time_ns % 1000000000;
    // A microsecond file drops the last three digits: 1234567 ns is stored as 1234.
    header.ts.tv_usec = static_cast<suseconds_t>(nanosecond_ ? fraction : fraction / 1000);
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    // A wire_len above the frame size makes the record look cut short by the capture.
    header.len = wire_len.value_or(static_cast<uint32_t>(frame.size()));
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
    ++records_;
}

void capture_writer::close() {
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);
        // The null pointers make a second close() do nothing, so the destructor may run after an
        // explicit close.
        dumper_ = nullptr;
    }
    if (dead_ != nullptr) {
        pcap_close(dead_);
        dead_ = nullptr;
    }
}

void write_capture(const std::string& path, const std::vector<frame_t>& frames, int linktype) {
    capture_writer writer(path, linktype);
    for (const frame_t& f : frames) {
        writer.add(f);
    }
}

}  // namespace kor::test
