// Decoding cost per frame: the frame decoder against the Ethernet/IPv4-only offset arithmetic
// the capture reader used before it, over the same preloaded capture of 1,000,000 frames of
// 200 bytes (Ethernet, IPv4, UDP, 158-byte payloads), and over its first 4096 frames, which
// stay in the caches. Then the whole reader over the capture file (libpcap's read, the filter,
// the decoder), against the former reader's road over it. One thread; each iteration is one
// pass over the frames.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/benchmark_run.h"
#include "decode/frame_decoder.h"
#include "decode/pcap_reader.h"
#include "support/capture_writer.h"
#include "support/temp_dir.h"
#include "support/test_diagnostics.h"

namespace {

constexpr size_t FRAMES = 1'000'000;
constexpr size_t FRAME_SIZE = 200;
constexpr size_t IN_CACHE_FRAMES = 4096;

struct frame_ref {
    uint32_t offset;
    uint32_t caplen;
    uint32_t len;
};

// The capture written once through libpcap's dump functions and read back through libpcap
// into one block, frames end to end as a preloading reader would hold them.
struct preloaded_capture {
    kor::test::temp_dir dir;
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<frame_ref> frames;

    preloaded_capture() : path(dir.file("frames.pcap")) {
        {
            kor::test::capture_writer writer(path);
            for (size_t i = 0; i < FRAMES; ++i) {
                const std::string payload = kor::test::pattern_payload(
                    FRAME_SIZE - kor::test::udp_payload_offset(), static_cast<uint8_t>(i));
                writer.add(kor::test::udp_frame(payload));
            }
        }
        char ebuf[PCAP_ERRBUF_SIZE];
        pcap_t* p = pcap_open_offline(path.c_str(), ebuf);
        if (p == nullptr) {
            throw std::runtime_error(ebuf);
        }
        bytes.reserve(FRAMES * FRAME_SIZE);
        frames.reserve(FRAMES);
        pcap_pkthdr header{};
        while (const u_char* data = pcap_next(p, &header)) {
            frames.push_back({static_cast<uint32_t>(bytes.size()), header.caplen, header.len});
            bytes.insert(bytes.end(), data, data + header.caplen);
        }
        pcap_close(p);
        if (frames.size() != FRAMES) {
            throw std::runtime_error("capture read back " + std::to_string(frames.size()));
        }
    }
};

const preloaded_capture& capture() {
    static const preloaded_capture c;
    return c;
}

// The reader's former payload arithmetic: an untagged Ethernet header, an IPv4 header of the
// length its IHL gives, then UDP or TCP, the payload running to the end of the captured bytes;
// the checks are those it made so as never to read past them.
inline bool old_payload(const uint8_t* p, uint32_t caplen, uint32_t len, bool udp,
                        const uint8_t*& payload, size_t& length) {
    constexpr uint32_t mac_header = 14;
    caplen = std::min(caplen, len);
    if (caplen <= mac_header) {
        return false;
    }
    const uint32_t ip_header = (p[mac_header] & 0x0Fu) * 4u;
    if (ip_header < 20) {
        return false;
    }
    const uint32_t transport = mac_header + ip_header;
    uint32_t offset = 0;
    if (udp) {
        offset = transport + 8;
    } else {
        const uint32_t data_offset_at = transport + 12;
        if (caplen <= data_offset_at) {
            return false;
        }
        const uint32_t tcp_header = (static_cast<uint32_t>(p[data_offset_at]) >> 4) * 4u;
        if (tcp_header < 20) {
            return false;
        }
        offset = transport + tcp_header;
    }
    if (caplen <= offset) {
        return false;
    }
    payload = p + offset;
    length = caplen - offset;
    return true;
}

void set_counters(benchmark::State& state, size_t frames, uint64_t payload_bytes) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    // Seconds per frame, which the report shows with a prefix (n for nanoseconds).
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["payload_bytes"] = static_cast<double>(payload_bytes);
}

void BM_OldEthernetArithmetic(benchmark::State& state) {
    const preloaded_capture& c = capture();
    const auto n = static_cast<size_t>(state.range(0));
    // Locals, so that neither loop reloads them after a call.
    const uint8_t* const base = c.bytes.data();
    const frame_ref* const frames = c.frames.data();
    uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        uint32_t first = 0;
        for (size_t i = 0; i < n; ++i) {
            const frame_ref& f = frames[i];
            const uint8_t* payload = nullptr;
            size_t length = 0;
            if (old_payload(base + f.offset, f.caplen, f.len, true, payload, length)) {
                bytes += length;
                first += payload[0];
            }
        }
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(bytes);
    }
    set_counters(state, n, bytes);
}
BENCHMARK(BM_OldEthernetArithmetic)->Arg(FRAMES)->Arg(IN_CACHE_FRAMES);

void BM_FrameDecoder(benchmark::State& state) {
    const preloaded_capture& c = capture();
    const auto n = static_cast<size_t>(state.range(0));
    const uint8_t* const base = c.bytes.data();
    const frame_ref* const frames = c.frames.data();
    uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        uint32_t first = 0;
        for (size_t i = 0; i < n; ++i) {
            const frame_ref& f = frames[i];
            const kor::details::decoded_frame d =
                kor::details::decode(base + f.offset, f.caplen, f.len, kor::details::LINK_EN10MB,
                                     kor::details::DataType::UDP);
            if (d.kind == kor::details::frame_kind::message) {
                bytes += d.payload.size();
                first += d.payload[0];
            }
        }
        benchmark::DoNotOptimize(first);
        benchmark::DoNotOptimize(bytes);
    }
    set_counters(state, n, bytes);
}
BENCHMARK(BM_FrameDecoder)->Arg(FRAMES)->Arg(IN_CACHE_FRAMES);

// The former reader's road over the same file: libpcap's read with the filter "udp", its
// length checks, then the old arithmetic, as it handed out each payload.
void BM_OldReaderFromFile(benchmark::State& state) {
    const preloaded_capture& c = capture();
    uint64_t bytes = 0;
    for (auto _ : state) {
        char ebuf[PCAP_ERRBUF_SIZE];
        pcap_t* p = pcap_open_offline(c.path.c_str(), ebuf);
        bpf_program program{};
        if (p == nullptr || pcap_compile(p, &program, "udp", 1, 0) < 0 ||
            pcap_setfilter(p, &program) < 0) {
            state.SkipWithError("cannot open the capture");
            break;
        }
        pcap_freecode(&program);
        bytes = 0;
        pcap_pkthdr header{};
        while (const u_char* packet = pcap_next(p, &header)) {
            if (header.len > 262144 || header.len == 0 || header.caplen == 0) {
                break;
            }
            const uint8_t* payload = nullptr;
            size_t length = 0;
            if (old_payload(packet, header.caplen, header.len, true, payload, length)) {
                bytes += length;
                benchmark::DoNotOptimize(payload);
            }
        }
        pcap_close(p);
        benchmark::DoNotOptimize(bytes);
    }
    set_counters(state, FRAMES, bytes);
}
BENCHMARK(BM_OldReaderFromFile);

// The reader as a replay drives it: the file (in the page cache after the first pass) read
// through libpcap with the filter "udp", every frame decoded.
void BM_CaptureReaderFromFile(benchmark::State& state) {
    const preloaded_capture& c = capture();
    uint64_t bytes = 0;
    std::ostringstream quiet;
    std::streambuf* out = std::cout.rdbuf(quiet.rdbuf());  // the description line
    for (auto _ : state) {
        kor::test::buffered_diagnostics lines;  // the description line
        kor::details::pcap_helper reader(lines);
        if (reader.open(c.path, "udp") != kor::details::open_result::opened) {
            state.SkipWithError("cannot open the capture");
            break;
        }
        bytes = 0;
        const char* data = nullptr;
        size_t length = 0;
        while (reader.read_view(data, length)) {
            bytes += length;
        }
        benchmark::DoNotOptimize(bytes);
    }
    std::cout.rdbuf(out);
    set_counters(state, FRAMES, bytes);
}
BENCHMARK(BM_CaptureReaderFromFile);

}  // namespace

// The capture is written and loaded before the first benchmark, so that no measurement (nor an
// instruction count under callgrind) includes it.
int main(int argc, char** argv) {
    capture();
    return kor::bench::run_benchmarks(argc, argv);
}
