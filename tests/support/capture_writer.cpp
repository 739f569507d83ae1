#include "support/capture_writer.h"

#include <algorithm>
#include <stdexcept>

namespace kor::test {

namespace {

constexpr size_t ETHERNET_HEADER = 14;
constexpr uint8_t PROTO_TCP = 6;
constexpr uint8_t PROTO_UDP = 17;

void put16(frame_t& f, size_t at, uint32_t v) {
    f[at] = static_cast<uint8_t>((v >> 8) & 0xff);
    f[at + 1] = static_cast<uint8_t>(v & 0xff);
}

void put32(frame_t& f, size_t at, uint32_t v) {
    put16(f, at, v >> 16);
    put16(f, at + 2, v & 0xffff);
}

size_t laid_out(uint8_t words) { return std::max<size_t>(words, 5) * 4; }

// Ethernet and IPv4 headers for a datagram of `transport_bytes` behind the IPv4 header.
frame_t network_headers(const frame_options& o, uint8_t protocol, size_t transport_bytes) {
    const size_t ip_len = laid_out(o.ip_header_words);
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
    put32(f, ip + 12, 0x0a000001);
    put32(f, ip + 16, 0x0a000002);
    uint32_t sum = 0;
    for (size_t i = 0; i < ip_len; i += 2) {
        sum += static_cast<uint32_t>(f[ip + i] << 8 | f[ip + i + 1]);
    }
    while (sum > 0xffff) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    put16(f, ip + 10, ~sum & 0xffff);
    return f;
}

void finish(frame_t& f, size_t payload_at, std::string_view payload, size_t pad_to) {
    std::copy(payload.begin(), payload.end(), f.begin() + static_cast<std::ptrdiff_t>(payload_at));
    if (f.size() < pad_to) {
        f.resize(pad_to, 0);
    }
}

}  // namespace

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
    put32(f, tcp + 4, 1);  // sequence number
    put32(f, tcp + 8, 1);  // acknowledgement number
    f[tcp + 12] = static_cast<uint8_t>((o.tcp_header_words & 0x0f) << 4);
    f[tcp + 13] = o.tcp_flags;
    put16(f, tcp + 14, 0xffff);  // window
    finish(f, tcp_payload_offset(o), payload, o.pad_to);
    return f;
}

std::string pattern_payload(size_t n, uint8_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // 251 is prime, so the pattern does not line up with any power-of-two chunk size.
        s[i] = static_cast<char>((i + seed) % 251);
    }
    return s;
}

capture_writer::capture_writer(const std::string& path, int linktype, int snaplen)
    : dead_(pcap_open_dead(linktype, snaplen)) {
    if (dead_ == nullptr) {
        throw std::runtime_error("pcap_open_dead failed for link type " + std::to_string(linktype));
    }
    dumper_ = pcap_dump_open(dead_, path.c_str());
    if (dumper_ == nullptr) {
        const std::string error = pcap_geterr(dead_);
        pcap_close(dead_);
        throw std::runtime_error("pcap_dump_open " + path + ": " + error);
    }
}

capture_writer::~capture_writer() { close(); }

void capture_writer::add(std::span<const uint8_t> frame, std::optional<uint32_t> wire_len) {
    if (dumper_ == nullptr) {
        return;
    }
    pcap_pkthdr header{};
    // Records one millisecond apart, so readers that look at time see them in order.
    header.ts.tv_sec = 1700000000 + records_ / 1000;
    header.ts.tv_usec = static_cast<suseconds_t>((records_ % 1000) * 1000);
    header.caplen = static_cast<bpf_u_int32>(frame.size());
    header.len = wire_len.value_or(static_cast<uint32_t>(frame.size()));
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frame.data());
    ++records_;
}

void capture_writer::close() {
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);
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
