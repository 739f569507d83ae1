// Fuzz target: the TCP reassembly on arbitrary segment sequences over four flows, with bounds
// small enough to be reached. Single-threaded.
//
// Input: a limits byte, four bytes of initial sequence number, then 6-byte segments:
//   byte 0   bits 0-1 flow; bit 2 SYN (flows 0 and 1 only), bit 3 FIN, bit 4 RST; bit 5 the
//            payload differs from the flow's first copy of those bytes; bits 6-7 length class
//   byte 1-2 sequence number relative to the end of the flow's last segment (signed, LE)
//   byte 3   length (class 0: none, 1: up to 15, 2: up to 63, 3: up to 255)
//   byte 4   capture time step in 10 ms; 255 steps one second back
//   byte 5   payload pattern
// Checked: no byte comes out twice; flows without SYN (which cannot restart) deliver exactly
// the first captured copy of each byte, and never more bytes than distinct positions were
// captured; every captured byte is delivered or counted as dropped; held memory and
// book-keeping stay within the bounds; finish leaves nothing held.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "decode/tcp_reassembly.h"

namespace {

[[noreturn]] void finding(const char* what) {
    fprintf(stderr, "tcp_reassembly_fuzz: %s\n", what);
    abort();
}

kor::tcp_flow flow_of(unsigned f) {
    kor::tcp_flow flow;
    flow.family = f == 3 ? 6 : 4;
    flow.src_addr = {10, 0, 0, static_cast<uint8_t>(1 + f)};
    flow.dst_addr = {10, 0, 0, 9};
    flow.src_port = static_cast<uint16_t>(5000 + f);
    flow.dst_port = 40000;
    return flow;
}

unsigned flow_index(const kor::tcp_flow& flow) { return flow.src_addr[3] - 1U; }

// The byte a flow's first copy holds at a sequence number, with a pattern mixed in.
uint8_t canonical(unsigned f, uint32_t seq, uint8_t pattern) {
    return static_cast<uint8_t>((seq * 2654435761U) >> 24) ^ static_cast<uint8_t>(f * 37) ^ pattern;
}

uint64_t position_key(unsigned f, uint32_t seq) { return (uint64_t{f} << 32) | seq; }

struct flow_model {
    uint32_t cursor = 0;
    bool has_base = false;
    uint32_t base = 0;
    uint64_t delivered = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const uint8_t lb = data[0];
    kor::tcp_reassembly_limits limits;
    limits.max_held_bytes = 1 + (lb & 0x0fU) * 200U;
    limits.max_total_held_bytes = limits.max_held_bytes * (1 + ((lb >> 4) & 3U)) / 2 + 1;
    const int64_t hold_bounds[] = {-1, 0, 1'000'000, 1'000'000'000};
    limits.max_hold_ns = hold_bounds[(lb >> 6) & 3U];
    uint32_t isn = 0;
    memcpy(&isn, data + 1, 4);

    kor::tcp_reassembly r(limits);
    flow_model flows[4];
    for (unsigned f = 0; f < 4; ++f) {
        flows[f].cursor = isn + f * 0x40000000U;
    }
    // The first copy of every captured byte of the flows without SYN, and for all flows
    // the end of each direction's stream so far.
    std::unordered_map<uint64_t, uint8_t> first_copy;
    std::unordered_map<uint32_t, uint64_t> stream_end;
    std::unordered_map<uint32_t, unsigned> direction_flow;
    uint64_t input_bytes = 0, message_bytes = 0, messages = 0, holes = 0, missing = 0;
    size_t longest = 0;
    std::vector<uint8_t> payload;
    int64_t now = 1'700'000'000'000'000'000;
    const uint64_t most_pieces =
        limits.max_total_held_bytes / (1 + kor::TCP_HELD_PIECE_OVERHEAD) + 1;
    size_t pushes = 0;

    auto check_call = [&] {
        for (const auto& m : r.messages()) {
            if (m.length == 0 || m.length > longest) {
                finding("a message empty or longer than any segment");
            }
            auto [end, fresh] = stream_end.try_emplace(m.direction, 0);
            if (m.offset < end->second) {
                finding("a byte delivered twice");
            }
            end->second = m.offset + m.length;
            message_bytes += m.length;
            ++messages;
            const unsigned f = flow_index(r.flow(m.direction));
            if (f >= 4) {
                finding("a message of a flow never pushed");
            }
            direction_flow[m.direction] = f;
            if (f < 2) {
                continue;
            }
            flow_model& fm = flows[f];
            if (!fm.has_base) {
                finding("a flow delivered before it started");
            }
            fm.delivered += m.length;
            for (size_t i = 0; i < m.length; ++i) {
                const uint32_t seq = fm.base + static_cast<uint32_t>(m.offset + i);
                const auto it = first_copy.find(position_key(f, seq));
                if (it == first_copy.end()) {
                    finding("a byte that was never captured");
                }
                if (it->second != m.data[i]) {
                    finding("a byte other than its first copy");
                }
            }
        }
        for (const auto& h : r.holes()) {
            if (h.missing == 0) {
                finding("an empty hole");
            }
            ++holes;
            missing += h.missing;
        }
        if (r.held_bytes() > limits.max_total_held_bytes) {
            finding("held data beyond the total bound");
        }
        if (r.hold_entries() > 2 * (most_pieces + pushes) + 64) {
            finding("hold entries beyond their bound");
        }
    };

    for (size_t at = 5; at + 6 <= size; at += 6) {
        const uint8_t* op = data + at;
        const unsigned f = op[0] & 3U;
        uint8_t flags = 0;
        if ((op[0] & 0x04) != 0 && f < 2) {
            flags |= kor::TCP_SYN;
        }
        if ((op[0] & 0x08) != 0) {
            flags |= kor::TCP_FIN;
        }
        if ((op[0] & 0x10) != 0) {
            flags |= kor::TCP_RST;
        }
        const bool differ = (op[0] & 0x20) != 0;
        const unsigned length_masks[] = {0, 15, 63, 255};
        const size_t length = op[3] & length_masks[op[0] >> 6];
        const auto delta = static_cast<int16_t>(op[1] | (op[2] << 8));
        now += op[4] == 255 ? -1'000'000'000 : int64_t{op[4]} * 10'000'000;
        const uint8_t pattern = op[5];

        flow_model& fm = flows[f];
        const uint32_t seq = fm.cursor + static_cast<uint32_t>(static_cast<int32_t>(delta));
        // Where the payload's first byte stands: a SYN takes one sequence number.
        const uint32_t data_seq = seq + ((flags & kor::TCP_SYN) != 0 ? 1U : 0U);
        payload.resize(length);
        for (size_t i = 0; i < length; ++i) {
            const auto s = data_seq + static_cast<uint32_t>(i);
            payload[i] = canonical(f, s, differ ? pattern : 0);
            if (f >= 2) {
                first_copy.try_emplace(position_key(f, s), payload[i]);
            }
        }
        if (f >= 2 && !fm.has_base && length > 0) {
            fm.has_base = true;
            fm.base = data_seq;
        }
        fm.cursor = data_seq + static_cast<uint32_t>(length);
        longest = std::max(longest, length);
        input_bytes += length;

        kor::tcp_segment s;
        s.flow = flow_of(f);
        s.seq = seq;
        s.flags = flags;
        s.payload = payload.data();
        s.length = length;
        s.capture_ns = now;
        r.push(s);
        ++pushes;
        check_call();
    }
    r.finish();
    check_call();

    const kor::tcp_reassembly_counters c = r.counters();
    if (r.held_bytes() != 0) {
        finding("data held after finish");
    }
    if (c.bytes != message_bytes || c.messages != messages) {
        finding("the byte counter differs from the messages");
    }
    if (c.bytes + c.retransmitted_bytes != input_bytes) {
        finding("captured bytes neither delivered nor counted as dropped");
    }
    if (c.holes != holes || c.missing_bytes != missing) {
        finding("the hole counters differ from the holes reported");
    }
    uint64_t summary_bytes = 0;
    for (const auto& d : r.directions()) {
        summary_bytes += d.bytes;
    }
    if (summary_bytes != c.bytes || r.directions().size() != c.directions) {
        finding("the directions' summaries differ from the counters");
    }
    for (unsigned f = 2; f < 4; ++f) {
        size_t distinct = 0;
        for (const auto& [key, byte] : first_copy) {
            distinct += (key >> 32) == f ? 1 : 0;
        }
        if (flows[f].delivered > distinct) {
            finding("more bytes delivered than distinct bytes captured");
        }
    }
    return 0;
}
