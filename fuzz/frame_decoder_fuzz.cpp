// Fuzz target: the frame decoder and the IP reassembly on arbitrary frames, the way the capture
// reader drives them, without libpcap; decode's shortcut is checked against the long way on
// every frame. Single-threaded.
//
// Input: one selector byte, then records. The selector's low four bits pick the link type from
// the table below, bits 4 and 5 the transport wanted (UDP, TCP, either). A record is a 2-byte
// little-endian length n, one byte whose low seven bits advance the capture clock in 100 ms
// steps and whose top bit makes the frame 64 bytes longer on the wire than captured, then n
// frame bytes (fewer at the end of the input).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decode/frame_decoder.h"
#include "decode/ip_reassembly.h"

namespace {

using namespace kor::details;

constexpr uint32_t LINK_TYPES[] = {
    LINK_EN10MB, LINK_LINUX_SLL, LINK_LINUX_SLL2, LINK_RAW_DLT, LINK_RAW,    LINK_IPV4,
    LINK_IPV6,   LINK_NULL,      LINK_LOOP,       LINK_EN10MB,  LINK_EN10MB, 147,
};
constexpr size_t LINK_TYPE_COUNT = sizeof(LINK_TYPES) / sizeof(LINK_TYPES[0]);
constexpr DataType WANTED[] = {DataType::UDP, DataType::TCP, DataType::UNKNOWN, DataType::UDP};

// Small, so that the cap and the timeout are reached within one input.
constexpr size_t MEMORY_CAP = 256 * 1024;
constexpr int64_t TIMEOUT_NS = 1'000'000'000;
constexpr int64_t STEP_NS = 100'000'000;

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "frame_decoder_fuzz: %s\n", what);
    abort();
}

bool within(std::span<const uint8_t> part, const uint8_t* begin, size_t n) {
    return part.empty() || (part.data() >= begin && part.data() + part.size() <= begin + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint32_t linktype = LINK_TYPES[(data[0] & 0x0f) % LINK_TYPE_COUNT];
    const DataType wanted = WANTED[(data[0] >> 4) & 0x03];
    ip_reassembly reassembly(TIMEOUT_NS, MEMORY_CAP);
    int64_t now = 1'700'000'000'000'000'000;
    uint64_t fragments = 0;
    uint64_t reassembled = 0;

    size_t at = 1;
    while (at + 3 <= size) {
        size_t n = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
        const uint8_t control = data[at + 2];
        at += 3;
        n = std::min(n, size - at);
        now += (control & 0x7f) * STEP_NS;
        const uint32_t wire = static_cast<uint32_t>(n) + ((control & 0x80) != 0 ? 64 : 0);

        // An exact-size heap block: a byte read past the frame is an ASan report.
        const std::unique_ptr<uint8_t[]> frame(new uint8_t[n == 0 ? 1 : n]);
        memcpy(frame.get(), data + at, n);
        at += n;

        const decoded_frame d =
            decode(frame.get(), static_cast<uint32_t>(n), wire, linktype, wanted);
        if (!within(d.payload, frame.get(), n)) {
            finding("a payload outside the frame");
        }
        const decoded_frame slow =
            decode_general(frame.get(), static_cast<uint32_t>(n), wire, linktype, wanted);
        if (slow.kind != d.kind || slow.reason != d.reason || slow.transport != d.transport ||
            slow.payload.data() != d.payload.data() || slow.payload.size() != d.payload.size() ||
            !(slow.source == d.source) || !(slow.destination == d.destination) ||
            slow.fragment_id != d.fragment_id || slow.fragment_offset != d.fragment_offset ||
            slow.more_fragments != d.more_fragments || slow.tcp_sequence != d.tcp_sequence ||
            slow.tcp_flags != d.tcp_flags) {
            finding("decode's shortcut and the long way disagree");
        }
        // Touches every payload byte, so ASan checks them all.
        uint8_t sum = 0;
        for (uint8_t b : d.payload) {
            sum = static_cast<uint8_t>(sum + b);
        }
        (void)sum;
        switch (d.kind) {
            case frame_kind::message:
                if (wanted != DataType::UNKNOWN && d.transport != wanted) {
                    finding("a message of the transport not wanted");
                }
                break;
            case frame_kind::skipped:
                if (static_cast<size_t>(d.reason) >= SKIP_REASON_COUNT || !d.payload.empty()) {
                    finding("a skipped frame with a reason out of range or a payload");
                }
                if (skip_reason_name(d.reason) == nullptr) {
                    finding("a reason without a name");
                }
                break;
            case frame_kind::fragment: {
                if (d.transport != DataType::UDP) {
                    finding("a fragment that is not UDP");
                }
                ++fragments;
                const reassembled_datagram* done = reassembly.add(d, now);
                if (reassembly.pending_bytes() > MEMORY_CAP) {
                    finding("pending bytes above the cap");
                }
                if (done != nullptr) {
                    if (done->bytes.size() > ip_reassembly::MAX_DATAGRAM) {
                        finding("a datagram longer than IP allows");
                    }
                    reassembled += done->fragments;
                    const decoded_frame m =
                        decode_udp_datagram(done->bytes, done->source, done->destination);
                    if (!within(m.payload, done->bytes.data(), done->bytes.size())) {
                        finding("a reassembled payload outside its datagram");
                    }
                }
                break;
            }
        }
    }
    reassembly.clear();
    // Every fragment ends in a datagram or among the dropped ones.
    if (reassembled + reassembly.counters().fragments_dropped != fragments) {
        finding("fragments lost from the count");
    }
    if (reassembly.pending() != 0 || reassembly.pending_bytes() != 0) {
        finding("something pending after clear");
    }
    return 0;
}
