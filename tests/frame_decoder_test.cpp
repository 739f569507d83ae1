/*
 * Runs decode on frames made by the test builders or written out as bytes, and checks what comes
 * back: a message, a fragment, or a skipped frame with its reason. decode_frame copies the
 * captured bytes into an allocation of their own, calls the decoder and returns the result
 * together with that buffer, because the payload points into it. The table from link_cases feeds
 * both the test of good frames and the test of cut ones. Other tests change single bytes of good
 * frames, compare decode with decode_general, and hand reassembled datagrams to
 * decode_udp_datagram.
 */
#include "decode/frame_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "stats/run_counters.h"
#include "support/capture_writer.h"

namespace kor::details {
namespace {

using test::frame_t;
using test::layered_frame;
using test::layered_options;

constexpr uint32_t LINK_USER0 = 147;  // private use: no decoder knows it

// A decoded frame with the bytes it was decoded from, which its payload points into.
struct decoded_copy : decoded_frame {
    // Keeps the buffer alive as long as this result or a copy of it exists; without it, payload
    // would dangle once decode_frame returned.
    std::shared_ptr<const std::vector<uint8_t>> bytes;
};

// Decodes the first `caplen` bytes of `frame` (all by default) from an allocation of exactly
// that size, so that a read past them is an ASan report. The wire length defaults to the
// frame's size.
decoded_copy decode_frame(const frame_t& frame, uint32_t linktype, DataType wanted,
                          std::optional<size_t> caplen = std::nullopt,
                          std::optional<size_t> wire = std::nullopt) {
    // caplen must not exceed the frame's size, since the copy below reads that many bytes from it.
    // wire has no such limit: it is only passed on as a number, and some tests make it larger or
    // smaller than the captured length.
    const size_t n = caplen.value_or(frame.size());
    auto exact = std::make_shared<const std::vector<uint8_t>>(frame.begin(),
                                                              frame.begin() + static_cast<long>(n));
    decoded_copy d{decode(exact->data(), static_cast<uint32_t>(n),
                          static_cast<uint32_t>(wire.value_or(frame.size())), linktype, wanted),
                   exact};
    return d;
}

std::string text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Left-aligns the bytes and leaves the rest 0, so an IPv4 address takes the first four of the
// sixteen and compares equal only if the decoder also has zeros in the other twelve. A list of
// more than 16 bytes would write past the array.
std::array<uint8_t, 16> address(std::initializer_list<uint8_t> bytes) {
    std::array<uint8_t, 16> a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return a;
}

const std::array<uint8_t, 16> V4_SOURCE = address({10, 0, 0, 1});
const std::array<uint8_t, 16> V4_DESTINATION = address({10, 0, 0, 2});
const std::array<uint8_t, 16> V6_SOURCE =
    address({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const std::array<uint8_t, 16> V6_DESTINATION =
    address({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});

// One way of wrapping an IP packet. vlan_tpids holds the tag protocol ids, big_endian_family picks
// the byte order of the family field in the null and loop rows, and versions names the IP versions
// to try, which is a single one for LINK_IPV4 and for LINK_IPV6.
struct link_case {
    const char* name;
    uint32_t linktype;
    std::vector<uint16_t> vlan_tpids;
    bool big_endian_family;
    std::vector<int> versions;
};

// The table is built at the first call and then shared; a new link type added here is covered by
// the payload test and by the prefix test at once. Both rely on layered_frame being able to build
// that link type.
const std::vector<link_case>& link_cases() {
    static const std::vector<link_case> cases = {
        {"ethernet", LINK_EN10MB, {}, false, {4, 6}},
        {"ethernet, 802.1Q tag", LINK_EN10MB, {0x8100}, false, {4, 6}},
        {"ethernet, 802.1ad and 802.1Q tags", LINK_EN10MB, {0x88a8, 0x8100}, false, {4, 6}},
        {"ethernet, three tags", LINK_EN10MB, {0x9100, 0x88a8, 0x8100}, false, {4, 6}},
        {"linux cooked", LINK_LINUX_SLL, {}, false, {4, 6}},
        {"linux cooked v2", LINK_LINUX_SLL2, {}, false, {4, 6}},
        {"raw ip as libpcap reports it", LINK_RAW_DLT, {}, false, {4, 6}},
        {"raw ip as files record it", LINK_RAW, {}, false, {4, 6}},
        {"ipv4 link type", LINK_IPV4, {}, false, {4}},
        {"ipv6 link type", LINK_IPV6, {}, false, {6}},
        {"null, little-endian family", LINK_NULL, {}, false, {4, 6}},
        {"null, big-endian family", LINK_NULL, {}, true, {4, 6}},
        {"loop, big-endian family", LINK_LOOP, {}, true, {4, 6}},
        {"loop, little-endian family", LINK_LOOP, {}, false, {4, 6}},
    };
    return cases;
}

TEST(FrameDecoder, EveryLinkTypeAndIpVersionGivesThePayloadAndEndpoints) {
    const std::string payload = "market data, 25 bytes ok.";
    for (const link_case& c : link_cases()) {
        ASSERT_TRUE(link_type_supported(c.linktype)) << c.name;
        for (int version : c.versions) {
            for (bool tcp : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + ", IPv" + std::to_string(version) +
                             (tcp ? ", tcp" : ", udp"));
                layered_options o;
                o.linktype = static_cast<int>(c.linktype);
                o.vlan_tpids = c.vlan_tpids;
                o.big_endian_family = c.big_endian_family;
                o.ip_version = version;
                o.tcp = tcp;
                // A trailer behind the packet, as Ethernet padding or a frame check sequence
                // would leave: it must not reach the payload.
                frame_t frame = layered_frame(payload, o);
                frame.insert(frame.end(), {0xde, 0xad, 0xbe, 0xef});
                const DataType wanted = tcp ? DataType::TCP : DataType::UDP;

                const decoded_copy d = decode_frame(frame, c.linktype, wanted);
                ASSERT_EQ(d.kind, frame_kind::message) << skip_reason_name(d.reason);
                EXPECT_EQ(text(d.payload), payload);
                EXPECT_EQ(d.transport, wanted);
                const ip_family family = version == 4 ? ip_family::v4 : ip_family::v6;
                EXPECT_EQ(d.source,
                          (ip_endpoint{family, version == 4 ? V4_SOURCE : V6_SOURCE, 40000}));
                EXPECT_EQ(
                    d.destination,
                    (ip_endpoint{family, version == 4 ? V4_DESTINATION : V6_DESTINATION, 5000}));
                if (tcp) {
                    EXPECT_EQ(d.tcp_sequence, 1u);
                    EXPECT_EQ(d.tcp_flags, 0x18);
                }

                // Asking for the other transport must skip the frame yet still report the
                // transport found in it, while UNKNOWN accepts both.
                const DataType other = tcp ? DataType::UDP : DataType::TCP;
                const decoded_copy o2 = decode_frame(frame, c.linktype, other);
                EXPECT_EQ(o2.kind, frame_kind::skipped);
                EXPECT_EQ(o2.reason, skip_reason::other_transport);
                EXPECT_EQ(o2.transport, wanted);
                EXPECT_EQ(decode_frame(frame, c.linktype, DataType::UNKNOWN).kind,
                          frame_kind::message);
            }
        }
    }
}

// Two frames written out byte by byte, with every field checked, so that a builder and a
// decoder that agree on a mistake cannot hide it.
TEST(FrameDecoder, LiteralFrames) {
    const frame_t vlan_udp = {
        // Ethernet: multicast MAC, source MAC, 802.1Q tag with VLAN 100, EtherType IPv4.
        0x01, 0x00, 0x5e, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,  //
        0x81, 0x00, 0x00, 0x64, 0x08, 0x00,                                      //
        // IPv4: total length 30, id 0x1234, don't fragment, TTL 64, UDP,
        // 192.168.1.10 -> 239.1.1.1 (the checksum is not checked: offload leaves it 0).
        0x45, 0x00, 0x00, 0x1e, 0x12, 0x34, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00,  //
        0xc0, 0xa8, 0x01, 0x0a, 0xef, 0x01, 0x01, 0x01,                          //
        // UDP 12345 -> 30001, length 10; payload "hi".
        0x30, 0x39, 0x75, 0x31, 0x00, 0x0a, 0x00, 0x00, 'h', 'i',  //
        // Padding to the 60-byte minimum.
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Guards the literal itself: 14 bytes of Ethernet, 4 of tag, 30 of IP packet and 12 of padding
    // make 60, so a dropped byte is noticed here and not as a puzzling decode failure.
    ASSERT_EQ(vlan_udp.size(), 60u);
    const decoded_copy u = decode_frame(vlan_udp, LINK_EN10MB, DataType::UDP);
    ASSERT_EQ(u.kind, frame_kind::message);
    EXPECT_EQ(text(u.payload), "hi");
    // The payload must be a view into the captured bytes, not a copy: 14 + 4 + 20 + 8 = 46 is
    // where "hi" starts.
    EXPECT_EQ(u.payload.data(), u.bytes->data() + 46);
    EXPECT_EQ(u.source, (ip_endpoint{ip_family::v4, address({192, 168, 1, 10}), 12345}));
    EXPECT_EQ(u.destination, (ip_endpoint{ip_family::v4, address({239, 1, 1, 1}), 30001}));

    const frame_t sll2_tcp = {
        // Linux cooked v2: protocol IPv6, reserved, interface 3, ARPHRD_ETHER, outgoing,
        // address length 6, address padded to 8.
        0x86, 0xdd, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x04, 0x06,  //
        0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,                          //
        // IPv6: payload length 31, next header hop-by-hop, hop limit 64,
        // 2001:db8::1 -> 2001:db8::2.
        0x60, 0x00, 0x00, 0x00, 0x00, 0x1f, 0x00, 0x40,                 //
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01,  //
        0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02,  //
        // Hop-by-hop options: next TCP, 8 bytes, one PadN option.
        0x06, 0x00, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00,  //
        // TCP 443 -> 51000, sequence 0x01020304, data offset 5, SYN|ACK; payload "abc".
        0x01, 0xbb, 0xc7, 0x38, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00,  //
        0x50, 0x12, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 'a', 'b', 'c',           //
        // Bytes behind the packet.
        0xde, 0xad};
    // The IPv6 payload length 31 covers 8 bytes of options, 20 of TCP header and 3 of data, so the
    // two bytes after "abc" lie outside the packet.
    const decoded_copy t = decode_frame(sll2_tcp, LINK_LINUX_SLL2, DataType::TCP);
    ASSERT_EQ(t.kind, frame_kind::message);
    EXPECT_EQ(text(t.payload), "abc");
    EXPECT_EQ(t.tcp_sequence, 0x01020304u);
    EXPECT_EQ(t.tcp_flags & (TCP_SYN | TCP_FIN | TCP_RST), TCP_SYN);
    EXPECT_EQ(t.source,
              (ip_endpoint{ip_family::v6,
                           address({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}),
                           443}));
    EXPECT_EQ(t.destination.port, 51000);
}

TEST(FrameDecoder, PaddingAndTrailersNeverReachThePayload) {
    test::frame_options padded;
    // Unpadded, the UDP frame has 14 + 20 + 8 + 2 = 44 bytes and the TCP frame 56, so they carry
    // 16 and 4 bytes of padding.
    padded.pad_to = 60;
    const frame_t udp = test::udp_frame("hi", padded);
    const frame_t tcp = test::tcp_frame("hi", padded);
    ASSERT_EQ(udp.size(), 60u);
    ASSERT_EQ(tcp.size(), 60u);
    EXPECT_EQ(text(decode_frame(udp, LINK_EN10MB, DataType::UDP).payload), "hi");
    EXPECT_EQ(text(decode_frame(tcp, LINK_EN10MB, DataType::TCP).payload), "hi");

    // A UDP length shorter than the IP packet's payload ends the datagram.
    frame_t short_udp = test::udp_frame("abcdef");
    // Offset 39 is the low byte of the UDP length. It drops from 14 to 11, which leaves 3 bytes
    // after the 8-byte header.
    short_udp[14 + 20 + 5] = 8 + 3;
    EXPECT_EQ(text(decode_frame(short_udp, LINK_EN10MB, DataType::UDP).payload), "abc");

    // The IP total length ends a TCP segment.
    frame_t short_ip = test::tcp_frame("abcdef");
    // Offset 17 is the low byte of the IPv4 total length: 44 less two 20-byte headers leaves 4 of
    // the 6 bytes.
    short_ip[14 + 3] = 20 + 20 + 4;
    EXPECT_EQ(text(decode_frame(short_ip, LINK_EN10MB, DataType::TCP).payload), "abcd");

    // Bytes captured beyond the frame's length on the wire are ignored: with them, this
    // frame would hold the whole IP packet.
    const frame_t whole = test::udp_frame("abcd");
    // All 46 bytes are captured but the wire length says 45, and the IP packet needs 14 + 32. The
    // reason is bad_header and not truncated, because the frame was already too short on the wire.
    const decoded_copy cut =
        decode_frame(whole, LINK_EN10MB, DataType::UDP, whole.size(), whole.size() - 1);
    EXPECT_EQ(cut.kind, frame_kind::skipped);
    EXPECT_EQ(cut.reason, skip_reason::bad_header);
}

TEST(FrameDecoder, TransportComesFromTheFrame) {
    frame_t icmp = test::udp_frame("ping");
    // Offset 9 in the IPv4 header is the protocol. The header checksum is left as it was, which
    // works because the decoder does not verify it.
    icmp[14 + 9] = test::IP_PROTO_ICMP;
    layered_options v6;
    v6.ip_version = 6;
    frame_t no_next = layered_frame("x", v6);
    // Offset 6 in the IPv6 header names the next header. The UDP bytes still follow, but with 59
    // or 51 here the decoder must not reach them, so the transport stays UNKNOWN.
    no_next[14 + 6] = 59;  // no next header
    frame_t ah = layered_frame("x", v6);
    ah[14 + 6] = 51;  // authentication header: the walk ends there

    const struct {
        const char* name;
        frame_t frame;
        DataType wanted;
        frame_kind kind;
        DataType transport;
    } cases[] = {
        {"udp frame, udp wanted", test::udp_frame("x"), DataType::UDP, frame_kind::message,
         DataType::UDP},
        {"udp frame, tcp wanted", test::udp_frame("x"), DataType::TCP, frame_kind::skipped,
         DataType::UDP},
        {"tcp frame, udp wanted", test::tcp_frame("x"), DataType::UDP, frame_kind::skipped,
         DataType::TCP},
        {"tcp frame, either", test::tcp_frame("x"), DataType::UNKNOWN, frame_kind::message,
         DataType::TCP},
        {"icmp", icmp, DataType::UNKNOWN, frame_kind::skipped, DataType::UNKNOWN},
        {"ipv6 no next header", no_next, DataType::UDP, frame_kind::skipped, DataType::UNKNOWN},
        {"ipv6 authentication header", ah, DataType::UDP, frame_kind::skipped, DataType::UNKNOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded_copy d = decode_frame(c.frame, LINK_EN10MB, c.wanted);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.transport, c.transport);
        if (c.kind == frame_kind::skipped) {
            EXPECT_EQ(d.reason, skip_reason::other_transport);
        }
    }
}

TEST(FrameDecoder, Ipv6ExtensionHeadersAreWalked) {
    layered_options o;
    o.ip_version = 6;
    o.extensions = {test::IP_PROTO_HOP_BY_HOP, test::IP_PROTO_DESTINATION_OPTIONS,
                    test::IP_PROTO_ROUTING, test::IP_PROTO_DESTINATION_OPTIONS};
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        o.tcp = tcp;
        const decoded_copy d =
            decode_frame(layered_frame("behind four headers", o), LINK_EN10MB, DataType::UNKNOWN);
        ASSERT_EQ(d.kind, frame_kind::message);
        EXPECT_EQ(text(d.payload), "behind four headers");
    }
    // The header's own length counts: grown to 16 bytes, it takes in the UDP header, and
    // the 8 payload bytes become the UDP header of an empty datagram.
    o.tcp = false;
    o.extensions = {test::IP_PROTO_HOP_BY_HOP};
    frame_t grown = layered_frame("12345678", o);
    ASSERT_EQ(grown.size(), 14u + 40 + 8 + 8 + 8);
    // Offset 55 is the length byte of the hop-by-hop header, which counts 8-byte units beyond the
    // first. Set to 1 it means 16 bytes, so the UDP header is now expected at 14 + 40 + 16 = 70,
    // the place of the old payload.
    grown[14 + 41] = 1;
    const frame_t inner = test::udp_header(0);
    std::copy(inner.begin(), inner.end(), grown.begin() + 14 + 40 + 16);
    const decoded_copy d = decode_frame(grown, LINK_EN10MB, DataType::UDP);
    ASSERT_EQ(d.kind, frame_kind::message) << skip_reason_name(d.reason);
    EXPECT_TRUE(d.payload.empty());
    EXPECT_EQ(d.payload.data(), d.bytes->data() + grown.size());
    // Grown to 24 bytes it leaves no room for any UDP header.
    grown[14 + 41] = 2;
    // The extension header now spans offsets 54 to 78 and ends exactly with the frame. Nothing was
    // lost in the capture, so the reason is bad_header and not truncated.
    const decoded_copy e = decode_frame(grown, LINK_EN10MB, DataType::UDP);
    EXPECT_EQ(e.kind, frame_kind::skipped);
    EXPECT_EQ(e.reason, skip_reason::bad_header);
}

TEST(FrameDecoder, FragmentsCarryTheirPlaceInTheDatagram) {
    const std::string payload = test::pattern_payload(3000);
    // The reference is the whole datagram with its UDP header, 3008 bytes, because fragment
    // payloads are slices of that and not of the application data. Cut at 1480 it gives 1480, 1480
    // and 48 bytes.
    const frame_t datagram =
        test::join({test::udp_header(payload.size()), test::as_bytes(payload)});
    for (int version : {4, 6}) {
        SCOPED_TRACE("IPv" + std::to_string(version));
        layered_options o;
        o.ip_version = version;
        if (version == 6) {
            o.extensions = {test::IP_PROTO_HOP_BY_HOP, test::IP_PROTO_DESTINATION_OPTIONS};
        }
        const std::vector<frame_t> frames = test::udp_fragment_frames(payload, 1480, o, 0x4242);
        ASSERT_EQ(frames.size(), 3u);
        const uint32_t offsets[] = {0, 1480, 2960};
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            const decoded_copy d = decode_frame(frames[i], LINK_EN10MB, DataType::UDP);
            ASSERT_EQ(d.kind, frame_kind::fragment) << skip_reason_name(d.reason);
            EXPECT_EQ(d.transport, DataType::UDP);
            EXPECT_EQ(d.fragment_id, 0x4242u);
            EXPECT_EQ(d.fragment_offset, offsets[i]);
            EXPECT_EQ(d.more_fragments, i < 2);
            const size_t n = std::min<size_t>(1480, datagram.size() - offsets[i]);
            // The size is compared as well, since std::equal walks only as many bytes as the
            // payload has and would accept a shorter one.
            EXPECT_TRUE(
                std::equal(d.payload.begin(), d.payload.end(), datagram.begin() + offsets[i]) &&
                d.payload.size() == n);
            EXPECT_EQ(d.source.address, version == 4 ? V4_SOURCE : V6_SOURCE);
            EXPECT_EQ(d.destination.address, version == 4 ? V4_DESTINATION : V6_DESTINATION);
            // Ports are not reported for a fragment, not even for the first one, which does hold
            // the UDP header; decode_udp_datagram reads them from the reassembled datagram.
            EXPECT_EQ(d.source.port, 0);
            // A UDP fragment is still UDP: replaying TCP skips it as another transport.
            EXPECT_EQ(decode_frame(frames[i], LINK_EN10MB, DataType::TCP).reason,
                      skip_reason::other_transport);
        }
    }

    // An IPv6 fragment header with offset 0 and no more fragments holds a whole packet.
    test::ip_options atomic;
    atomic.version = 6;
    atomic.fragment_header = true;
    const frame_t udp = test::udp_header(2);
    const frame_t frame =
        test::join({test::link_header(DLT_EN10MB, test::ETHERTYPE_IPV6),
                    test::ip_header(atomic, udp.size() + 2), udp, test::as_bytes("ok")});
    const decoded_copy d = decode_frame(frame, LINK_EN10MB, DataType::UDP);
    ASSERT_EQ(d.kind, frame_kind::message);
    EXPECT_EQ(text(d.payload), "ok");
}

// Builds the frame, then changes one byte: `at` from the start, set to `value`.
frame_t poked(frame_t f, size_t at, uint8_t value) {
    // f is the function's own copy, so the base frame can be reused for the next case, and f.at
    // throws if the offset lies outside the frame instead of writing past it.
    f.at(at) = value;
    return f;
}

TEST(FrameDecoder, SkipReasons) {
    // The UDP datagram is 18 bytes and the IP packet 38. The rows that set a length one too high
    // use 19 and 39; those that go below the header's own size use 7 for UDP and 19 for IP.
    const frame_t udp = test::udp_frame("0123456789");  // 14 + 20 + 8 + 10 bytes
    // 30 bytes follow the IP header. A data offset of 8 words asks for 32 and must be refused, and
    // one of 4 words, 16 bytes, is below the 20-byte minimum.
    const frame_t tcp = test::tcp_frame("0123456789");  // 14 + 20 + 20 + 10 bytes
    layered_options six;
    six.ip_version = 6;
    // With its next header changed to routing, the UDP header is read as an extension: the low
    // byte of source port 40000 (0x9c40) lands in the length field, and 64 means 65 * 8 = 520
    // bytes, far beyond the 18 in the packet.
    const frame_t udp6 = layered_frame("0123456789", six);  // 14 + 40 + 8 + 10
    six.extensions = {test::IP_PROTO_HOP_BY_HOP};
    // 26 bytes follow the fixed header. Length byte 3 makes the extension 32 bytes long, and a
    // payload length of 4 ends the packet inside the extension's 8 bytes; both contradict the
    // packet itself, hence bad_header.
    const frame_t udp6_ext = layered_frame("0123456789", six);  // 14 + 40 + 8 + 8 + 10
    layered_options tagged;
    tagged.vlan_tpids = {0x88a8, 0x8100};
    // The two tags lie at offsets 12 and 16 and the real EtherType at 20. A cut at 17 therefore
    // falls into the second tag, and changing byte 21 turns IPv4 into ARP.
    const frame_t vlan = layered_frame("0123456789", tagged);  // 22 + 20 + 8 + 10
    layered_options sll;
    sll.linktype = DLT_LINUX_SLL;
    const frame_t sll_udp = layered_frame("x", sll);
    sll.linktype = DLT_LINUX_SLL2;
    const frame_t sll2_udp = layered_frame("x", sll);
    sll.linktype = DLT_NULL;
    const frame_t null_udp = layered_frame("x", sll);
    sll.linktype = DLT_RAW;
    const frame_t raw_udp = layered_frame("x", sll);
    test::ip_options tcp_fragment;
    tcp_fragment.protocol = test::IP_PROTO_TCP;
    // The IPv4 frame is marked by this flag and the IPv6 one below by its offset alone, so both
    // signs of fragmentation are covered. The TCP frames joined behind the IP header are filler,
    // longer than the 24 bytes it announces.
    tcp_fragment.more_fragments = true;
    const frame_t tcp_frag4 = test::join({test::link_header(DLT_EN10MB, test::ETHERTYPE_IPV4),
                                          test::ip_header(tcp_fragment, 24), tcp, tcp});
    tcp_fragment.version = 6;
    tcp_fragment.more_fragments = false;
    tcp_fragment.fragment_offset = 8;
    const frame_t tcp_frag6 = test::join({test::link_header(DLT_EN10MB, test::ETHERTYPE_IPV6),
                                          test::ip_header(tcp_fragment, 24), tcp, tcp});

    const std::optional<size_t> whole;
    // In each row with a caplen the wire length stays the full size, so the missing bytes are the
    // capture's doing and the reason is truncated. Rows with changed bytes are captured in full,
    // and their reason comes from the header that no longer fits.
    const struct {
        const char* name;
        frame_t frame;
        uint32_t linktype;
        std::optional<size_t> caplen;  // the wire length stays the frame's size
        DataType wanted;
        skip_reason reason;
    } cases[] = {
        {"ARP", poked(udp, 13, 0x06), LINK_EN10MB, whole, DataType::UDP, skip_reason::not_ip},
        {"802.3 length field", poked(poked(udp, 12, 0x00), 13, 0x40), LINK_EN10MB, whole,
         DataType::UDP, skip_reason::not_ip},
        {"tagged ARP", poked(vlan, 21, 0x06), LINK_EN10MB, whole, DataType::UDP,
         skip_reason::not_ip},
        {"linux cooked ARP", poked(sll_udp, 15, 0x06), LINK_LINUX_SLL, whole, DataType::UDP,
         skip_reason::not_ip},
        {"linux cooked v2 LLDP", poked(poked(sll2_udp, 0, 0x88), 1, 0xcc), LINK_LINUX_SLL2, whole,
         DataType::UDP, skip_reason::not_ip},
        {"loopback family 7", poked(null_udp, 0, 7), LINK_NULL, whole, DataType::UDP,
         skip_reason::not_ip},
        {"raw version 5", poked(raw_udp, 0, 0x55), LINK_RAW_DLT, whole, DataType::UDP,
         skip_reason::not_ip},

        {"cut in the ethernet header", udp, LINK_EN10MB, 10, DataType::UDP, skip_reason::truncated},
        {"cut in the second VLAN tag", vlan, LINK_EN10MB, 17, DataType::UDP,
         skip_reason::truncated},
        {"cut in the IPv4 header", udp, LINK_EN10MB, 14 + 19, DataType::UDP,
         skip_reason::truncated},
        {"cut in the UDP header", udp, LINK_EN10MB, 14 + 20 + 7, DataType::UDP,
         skip_reason::truncated},
        {"cut in the UDP payload", udp, LINK_EN10MB, udp.size() - 1, DataType::UDP,
         skip_reason::truncated},
        {"cut in the TCP header", tcp, LINK_EN10MB, 14 + 20 + 12, DataType::TCP,
         skip_reason::truncated},
        {"cut in the TCP payload", tcp, LINK_EN10MB, tcp.size() - 1, DataType::TCP,
         skip_reason::truncated},
        {"cut in the IPv6 header", udp6, LINK_EN10MB, 14 + 39, DataType::UDP,
         skip_reason::truncated},
        {"cut in an extension header", udp6_ext, LINK_EN10MB, 14 + 40 + 7, DataType::UDP,
         skip_reason::truncated},
        {"cut in the linux cooked header", sll_udp, LINK_LINUX_SLL, 15, DataType::UDP,
         skip_reason::truncated},
        {"cut in the linux cooked v2 header", sll2_udp, LINK_LINUX_SLL2, 19, DataType::UDP,
         skip_reason::truncated},
        {"cut in the loopback header", null_udp, LINK_NULL, 3, DataType::UDP,
         skip_reason::truncated},
        {"nothing captured of a raw packet", raw_udp, LINK_RAW_DLT, 0, DataType::UDP,
         skip_reason::truncated},

        {"IHL 4", poked(udp, 14, 0x44), LINK_EN10MB, whole, DataType::UDP, skip_reason::bad_header},
        {"IHL 0", poked(udp, 14, 0x40), LINK_EN10MB, whole, DataType::UDP, skip_reason::bad_header},
        {"version 6 behind EtherType IPv4", poked(udp, 14, 0x65), LINK_EN10MB, whole, DataType::UDP,
         skip_reason::bad_header},
        {"version 4 behind EtherType IPv6", poked(udp6, 14, 0x45), LINK_EN10MB, whole,
         DataType::UDP, skip_reason::bad_header},
        {"IPv6 packet on the IPv4 link type", poked(raw_udp, 0, 0x65), LINK_IPV4, whole,
         DataType::UDP, skip_reason::bad_header},
        {"IPv4 packet on the IPv6 link type", raw_udp, LINK_IPV6, whole, DataType::UDP,
         skip_reason::bad_header},
        {"total length below the header", poked(udp, 14 + 3, 19), LINK_EN10MB, whole, DataType::UDP,
         skip_reason::bad_header},
        {"total length beyond the frame", poked(udp, 14 + 3, 20 + 8 + 11), LINK_EN10MB, whole,
         DataType::UDP, skip_reason::bad_header},
        {"UDP length 7", poked(udp, 14 + 20 + 5, 7), LINK_EN10MB, whole, DataType::UDP,
         skip_reason::bad_header},
        {"UDP length beyond the packet", poked(udp, 14 + 20 + 5, 8 + 11), LINK_EN10MB, whole,
         DataType::UDP, skip_reason::bad_header},
        {"IP payload shorter than a UDP header", poked(udp, 14 + 3, 20 + 7), LINK_EN10MB, whole,
         DataType::UDP, skip_reason::bad_header},
        {"TCP data offset 4", poked(tcp, 14 + 20 + 12, 0x40), LINK_EN10MB, whole, DataType::TCP,
         skip_reason::bad_header},
        {"TCP data offset beyond the packet", poked(tcp, 14 + 20 + 12, 0x80), LINK_EN10MB, whole,
         DataType::TCP, skip_reason::bad_header},
        {"IP payload shorter than a TCP header", poked(tcp, 14 + 3, 20 + 19), LINK_EN10MB, whole,
         DataType::TCP, skip_reason::bad_header},
        {"IPv6 payload length beyond the frame", poked(udp6, 14 + 5, 8 + 11), LINK_EN10MB, whole,
         DataType::UDP, skip_reason::bad_header},
        {"extension header longer than the packet", poked(udp6_ext, 14 + 41, 3), LINK_EN10MB, whole,
         DataType::UDP, skip_reason::bad_header},
        {"UDP header read as a routing header", poked(udp6, 14 + 6, test::IP_PROTO_ROUTING),
         LINK_EN10MB, whole, DataType::UDP, skip_reason::bad_header},
        {"packet ends inside an extension header", poked(udp6_ext, 14 + 5, 4), LINK_EN10MB, whole,
         DataType::UDP, skip_reason::bad_header},

        {"TCP in an IPv4 fragment", tcp_frag4, LINK_EN10MB, whole, DataType::TCP,
         skip_reason::fragment},
        {"TCP in an IPv6 fragment", tcp_frag6, LINK_EN10MB, whole, DataType::TCP,
         skip_reason::fragment},

        {"private link type", udp, LINK_USER0, whole, DataType::UDP, skip_reason::unsupported_link},
        {"802.11", udp, 105, whole, DataType::UDP, skip_reason::unsupported_link},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const decoded_copy d = decode_frame(c.frame, c.linktype, c.wanted, c.caplen);
        EXPECT_EQ(d.kind, frame_kind::skipped);
        // Comparing names instead of enum values puts readable words into a failure report; the
        // std::string makes it a comparison of text and not of pointers.
        EXPECT_EQ(skip_reason_name(d.reason), std::string(skip_reason_name(c.reason)));
        EXPECT_TRUE(d.payload.empty());
    }
}

// Every prefix of a well-formed frame: cut by the snapshot length it is truncated, and on a
// frame that was that short on the wire it is malformed, unless the cut only removes padding;
// and no byte beyond the prefix is ever read (the copy is exactly that long).
TEST(FrameDecoder, EveryPrefixOfAFrameIsTruncatedOrMalformed) {
    for (const link_case& c : link_cases()) {
        for (int version : c.versions) {
            SCOPED_TRACE(std::string(c.name) + ", IPv" + std::to_string(version));
            layered_options o;
            o.linktype = static_cast<int>(c.linktype);
            o.vlan_tpids = c.vlan_tpids;
            o.big_endian_family = c.big_endian_family;
            o.ip_version = version;
            if (version == 6) {
                o.extensions = {test::IP_PROTO_HOP_BY_HOP};
            }
            // Built once without padding to learn the size, which depends on the link type and IP
            // version; six padding bytes are then added so the loop also meets cuts that remove
            // nothing of the packet.
            const size_t unpadded = layered_frame("abc", o).size();
            o.pad_to = unpadded + 6;
            const frame_t frame = layered_frame("abc", o);
            for (size_t cut = 0; cut < frame.size(); ++cut) {
                SCOPED_TRACE(cut);
                // With 10 bytes of a 50-byte frame, for example, snapped gets lengths 10 and 50
                // and must blame the capture, while short_frame gets 10 and 10 and must blame the
                // frame.
                const decoded_copy snapped =
                    decode_frame(frame, c.linktype, DataType::UDP, cut, frame.size());
                const decoded_copy short_frame =
                    decode_frame(frame, c.linktype, DataType::UDP, cut, cut);
                if (cut >= unpadded) {
                    EXPECT_EQ(text(snapped.payload), "abc");
                    EXPECT_EQ(text(short_frame.payload), "abc");
                    continue;
                }
                EXPECT_EQ(snapped.kind, frame_kind::skipped);
                EXPECT_EQ(snapped.reason, skip_reason::truncated);
                EXPECT_EQ(short_frame.kind, frame_kind::skipped);
                EXPECT_EQ(short_frame.reason, skip_reason::bad_header);
            }
        }
    }
}

// decode's shortcut for plain Ethernet/IPv4 frames must give exactly what the long way gives,
// for those frames and for every frame that looks almost like one: each byte of the headers
// set to a handful of values, and every cut of the captured and the wire length.
TEST(FrameDecoder, TheShortcutAgreesWithTheLongWay) {
    // The payload addresses are compared too, so both results have to come from the same buffer.
    // The reason and the fragment and TCP fields count whatever the kind is, so both ways must
    // leave the same values even in fields that do not apply.
    const auto same = [](const decoded_frame& a, const decoded_frame& b) {
        return a.kind == b.kind && a.reason == b.reason && a.transport == b.transport &&
               a.payload.data() == b.payload.data() && a.payload.size() == b.payload.size() &&
               a.source == b.source && a.destination == b.destination &&
               a.fragment_id == b.fragment_id && a.fragment_offset == b.fragment_offset &&
               a.more_fragments == b.more_fragments && a.tcp_sequence == b.tcp_sequence &&
               a.tcp_flags == b.tcp_flags;
    };
    // Besides ordinary frames there are an IPv4 header of 24 bytes, a TCP header of 32 bytes,
    // padded frames and empty payloads, so header lengths above the minimum are met even before a
    // byte is changed.
    std::vector<frame_t> frames = {
        test::udp_frame("payload"),
        test::udp_frame("hi", {.pad_to = 60}),
        test::udp_frame(""),
        test::udp_frame("options", {.ip_header_words = 6}),
        test::tcp_frame("segment"),
        test::tcp_frame("x", {.tcp_header_words = 8, .pad_to = 60}),
        test::tcp_frame("", {.tcp_flags = 0x12}),
    };
    int compared = 0;
    for (const frame_t& base : frames) {
        SCOPED_TRACE(testing::PrintToString(base));
        std::vector<frame_t> variants = {base};
        // 54 bytes cover Ethernet, IPv4 and TCP headers without options; the second condition ends
        // the loop earlier for a shorter frame, such as the 42 bytes of the empty UDP one.
        for (size_t at = 0; at < 14 + 20 + 20 && at < base.size(); ++at) {
            // Each value is used twice. Written as it is, it gives the byte a chosen meaning, such
            // as 0x45 or 0x46 for IPv4 with a 20 or 24 byte header; combined by XOR it flips some
            // bits and keeps the others, for example 0x20 at offset 20, the more-fragments flag.
            for (int value : {0x00, 0x01, 0x06, 0x08, 0x11, 0x20, 0x3f, 0x45, 0x46, 0xff}) {
                variants.push_back(poked(base, at, static_cast<uint8_t>(value)));
                variants.push_back(poked(base, at, static_cast<uint8_t>(base[at] ^ value)));
            }
        }
        for (const frame_t& f : variants) {
            for (DataType wanted : {DataType::UDP, DataType::TCP, DataType::UNKNOWN}) {
                for (size_t cut = 0; cut <= f.size(); cut += (cut < 60 ? 1 : 7)) {
                    // The three wire lengths stand for a frame that really ended at the cut, one
                    // that had all the bytes of f, and one that was 10 bytes longer than f.
                    for (size_t wire : {cut, f.size(), f.size() + 10}) {
                        const decoded_copy fast = decode_frame(f, LINK_EN10MB, wanted, cut, wire);
                        // The long way reads the same buffer that decode_frame made, which fast
                        // keeps alive, so equal payload pointers are meaningful.
                        const decoded_frame slow =
                            decode_general(fast.bytes->data(), static_cast<uint32_t>(cut),
                                           static_cast<uint32_t>(wire), LINK_EN10MB, wanted);
                        ASSERT_TRUE(same(fast, slow)) << "cut " << cut << ", wire " << wire
                                                      << ", frame " << testing::PrintToString(f);
                        ++compared;
                    }
                }
            }
        }
    }
    // Fails if a change to the loops leaves them nearly empty, when the test would otherwise pass
    // without comparing much.
    EXPECT_GT(compared, 100000);
}

TEST(FrameDecoder, ReassembledDatagrams) {
    // The endpoints come in with port 0, as fragments report them, and decode_udp_datagram fills
    // in the ports from the UDP header.
    const ip_endpoint source{ip_family::v6, V6_SOURCE, 0};
    const ip_endpoint destination{ip_family::v6, V6_DESTINATION, 0};
    const frame_t whole = test::join({test::udp_header(5, 1111, 2222), test::as_bytes("hello")});
    const decoded_frame d = decode_udp_datagram(whole, source, destination);
    ASSERT_EQ(d.kind, frame_kind::message);
    EXPECT_EQ(text(d.payload), "hello");
    EXPECT_EQ(d.transport, DataType::UDP);
    EXPECT_EQ(d.source, (ip_endpoint{ip_family::v6, V6_SOURCE, 1111}));
    EXPECT_EQ(d.destination, (ip_endpoint{ip_family::v6, V6_DESTINATION, 2222}));

    // Byte 5 is the low byte of the UDP length: 10 cuts "hello" to two bytes. In the loop below, 7
    // is less than the header, 14 exceeds the 13 bytes present, and the last case has too few
    // bytes for a header at all.
    EXPECT_EQ(text(decode_udp_datagram(poked(whole, 5, 8 + 2), source, destination).payload), "he");
    for (const frame_t& bad :
         {poked(whole, 5, 7), poked(whole, 5, 8 + 6), frame_t(whole.begin(), whole.begin() + 7)}) {
        const decoded_frame b = decode_udp_datagram(bad, source, destination);
        EXPECT_EQ(b.kind, frame_kind::skipped);
        EXPECT_EQ(b.reason, skip_reason::bad_header);
    }
}

TEST(FrameDecoder, SkipReasonNamesAndValues) {
    static_assert(SKIP_REASON_COUNT <= MAX_SKIP_REASONS,
                  "every skip reason needs its counter in run_counters::skipped");
    // The order follows the enum's values, because the loop below casts the index to skip_reason;
    // a new reason needs its name added at the same position.
    const std::vector<std::string> expected = {"not_ip",     "other_transport", "truncated",
                                               "bad_header", "fragment",        "unsupported_link"};
    ASSERT_EQ(expected.size(), SKIP_REASON_COUNT);
    for (size_t i = 0; i < SKIP_REASON_COUNT; ++i) {
        EXPECT_EQ(skip_reason_name(static_cast<skip_reason>(i)), expected[i]);
    }
    EXPECT_STREQ(skip_reason_name(static_cast<skip_reason>(SKIP_REASON_COUNT)), "unknown");
    EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), expected.size());

    for (uint32_t unsupported : {2u, 105u, 127u, LINK_USER0, 0xffffffffu}) {
        EXPECT_FALSE(link_type_supported(unsupported)) << unsupported;
    }
}

}  // namespace
}  // namespace kor::details
