// What reading compressed inputs costs the reader thread: each format's decompression through
// open_input_stream (reads of 10240 bytes, as the plain-file reader takes them), and the
// capture reader over the decompressed stream through the stdio FILE (libpcap, the filter
// "udp", every frame decoded), against plain data. The input is a generated 64 MiB capture of
// market-data-like UDP datagrams (tests/support/compressed_data.h), compressed once at each
// format's default level and kept in the page cache. One thread; each iteration is one pass
// over the input. bytes_per_second counts decompressed bytes (MiB/s), compressed_MBps the
// compressed ones (10^6 bytes/s).
//
// Measured at d86bcc5 (15 vCPUs of an AMD EPYC under KVM, Debian 12, g++ 12 Release, zlib
// 1.2.13, zstd 1.5.4, xz 5.4.1, lz4 1.9.4, load average about 4), median of 5:
//   format  ratio  decompress MiB/s  capture reader MiB/s  frames/s
//   plain   1      14,760            2,994                 19.9 M
//   gzip    3.39   666               610                   4.05 M
//   zstd    3.29   1,483             1,025                 6.80 M
//   xz      4.54   93                91                    0.60 M
//   lz4     2.28   1,373             979                   6.50 M
// libpcap opening the plain capture by name: 2,283 MiB/s, 15.2 M frames/s.
// Command: build-bench/bench/decompress_bench --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true (scripts/bench runs it with the others).
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "bench/support/benchmark_run.h"
#include "decode/pcap_reader.h"
#include "input/input_stream.h"
#include "input/stream_file.h"
#include "support/compressed_data.h"
#include "support/temp_dir.h"

namespace {

using kor::details::compression;

constexpr size_t INPUT_BYTES = size_t{64} << 20;
constexpr size_t CHUNK = 10240;

constexpr compression FORMATS[] = {compression::none, compression::gzip, compression::zstd,
                                   compression::xz, compression::lz4};

struct inputs {
    kor::test::temp_dir dir;
    std::map<compression, std::string> path;
    std::map<compression, size_t> size;

    inputs() {
        const std::string data = kor::test::capture_like_bytes(INPUT_BYTES, 1);
        for (const compression format : FORMATS) {
            const std::string packed =
                format == compression::none ? data : kor::test::compress(format, data);
            const std::string name = std::string("input.") +
                                     std::string(kor::details::compression_name(format)) +
                                     (format == compression::none ? "pcap" : "");
            path[format] = dir.file(name);
            size[format] = packed.size();
            std::ofstream(path[format], std::ios::binary) << packed;
        }
    }
};

const inputs& input() {
    static const inputs i;
    return i;
}

class silent_diagnostics final : public kor::diagnostics {
public:
    void info(std::string_view /*line*/) override {}
    void warn(std::string_view /*line*/) override {}
};

void set_counters(benchmark::State& state, compression format, uint64_t out_bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out_bytes));
    state.counters["ratio"] =
        static_cast<double>(INPUT_BYTES) / static_cast<double>(input().size.at(format));
    state.counters["compressed_MBps"] = benchmark::Counter(
        static_cast<double>(input().size.at(format)) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

void BM_Decompress(benchmark::State& state) {
    const auto format = static_cast<compression>(state.range(0));
    state.SetLabel(format == compression::none
                       ? "plain"
                       : std::string(kor::details::compression_name(format)));
    std::vector<char> buf(CHUNK);
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto stream = kor::details::open_input_stream(input().path.at(format));
        bytes = 0;
        while (const size_t n = stream->read(buf.data(), buf.size())) {
            bytes += n;
            if (n < buf.size()) {
                break;
            }
        }
        if (bytes != INPUT_BYTES || !stream->damage().empty()) {
            state.SkipWithError("the input did not come back whole");
            break;
        }
        benchmark::DoNotOptimize(bytes);
    }
    set_counters(state, format, bytes);
}
BENCHMARK(BM_Decompress)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The capture reader's road over a compressed capture as a replay would take it.
void BM_CaptureReaderOverStream(benchmark::State& state) {
    const auto format = static_cast<compression>(state.range(0));
    state.SetLabel(format == compression::none
                       ? "plain"
                       : std::string(kor::details::compression_name(format)));
    silent_diagnostics quiet;
    uint64_t frames = 0;
    for (auto _ : state) {
        auto stream = kor::details::open_input_stream(input().path.at(format));
        kor::details::pcap_helper reader(quiet);
        // The reader takes the FILE; the stream outlives it.
        const auto peeked =
            kor::details::open_peeked_stream_file(*stream, kor::details::CAPTURE_MAGIC_BYTES);
        if (reader.open(peeked.file, peeked.first, "input", "udp") !=
            kor::details::open_result::opened) {
            state.SkipWithError("cannot open the capture");
            break;
        }
        frames = 0;
        const char* data = nullptr;
        size_t length = 0;
        while (reader.read_view(data, length)) {
            ++frames;
        }
        reader.close();
        benchmark::DoNotOptimize(frames);
    }
    set_counters(state, format, INPUT_BYTES);
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(frames * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureReaderOverStream)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The same reader opening the plain capture by name, libpcap reading the file itself: what
// the FILE adapter costs over plain data.
void BM_CaptureReaderByName(benchmark::State& state) {
    silent_diagnostics quiet;
    uint64_t frames = 0;
    for (auto _ : state) {
        kor::details::pcap_helper reader(quiet);
        if (reader.open(input().path.at(compression::none), "udp") !=
            kor::details::open_result::opened) {
            state.SkipWithError("cannot open the capture");
            break;
        }
        frames = 0;
        const char* data = nullptr;
        size_t length = 0;
        while (reader.read_view(data, length)) {
            ++frames;
        }
        reader.close();
        benchmark::DoNotOptimize(frames);
    }
    set_counters(state, compression::none, INPUT_BYTES);
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(frames * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CaptureReaderByName)->Unit(benchmark::kMillisecond);

}  // namespace

// The inputs are made before the first benchmark: xz alone takes several seconds to compress.
int main(int argc, char** argv) {
    input();
    return kor::bench::run_benchmarks(argc, argv);
}
