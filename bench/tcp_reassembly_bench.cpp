// Cost of the TCP reassembly per captured segment, next to the per-segment path it replaces
// (every payload copied into a message as captured). 1M segments of 200 bytes of one
// direction: in order, with 1 % retransmissions (a copy of the segment two back after every
// 100th) and with 1 % reordering (every 100th pair swapped). Single-threaded, in process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "decode/tcp_reassembly.h"
#include "queue/data_buffer.h"

namespace {

constexpr size_t SEGMENTS = 1'000'000;
constexpr size_t PAYLOAD_SIZE = 200;
constexpr size_t PATTERN_SIZE = 64 * 1024;
constexpr uint32_t ISN = 0xF0000000U;  // the stream crosses the 2^32 wrap

enum class shape { in_order, retransmissions, reordered };

// A captured segment as the benchmark keeps it: its sequence number and where its payload
// lies in the pattern. Kept small so that the input itself costs little cache.
struct captured {
    uint32_t seq;
    uint32_t pattern_offset;
};

const std::vector<uint8_t>& pattern() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b(PATTERN_SIZE + PAYLOAD_SIZE);
        for (size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
        }
        return b;
    }();
    return bytes;
}

std::vector<captured> make_capture(shape s) {
    std::vector<captured> out;
    out.reserve(SEGMENTS + SEGMENTS / 100);
    auto original = [](size_t i) {
        const uint64_t at = static_cast<uint64_t>(i) * PAYLOAD_SIZE;
        return captured{ISN + static_cast<uint32_t>(at), static_cast<uint32_t>(at % PATTERN_SIZE)};
    };
    for (size_t i = 0; i < SEGMENTS; ++i) {
        out.push_back(original(i));
        if (i % 100 == 99) {
            if (s == shape::retransmissions) {
                out.push_back(original(i - 2));
            } else if (s == shape::reordered) {
                std::swap(out[out.size() - 1], out[out.size() - 2]);
            }
        }
    }
    return out;
}

const std::vector<captured>& capture(shape s) {
    static const std::vector<captured> in_order = make_capture(shape::in_order);
    static const std::vector<captured> retransmissions = make_capture(shape::retransmissions);
    static const std::vector<captured> reordered = make_capture(shape::reordered);
    switch (s) {
        case shape::retransmissions:
            return retransmissions;
        case shape::reordered:
            return reordered;
        case shape::in_order:
            break;
    }
    return in_order;
}

kor::tcp_flow the_flow() {
    kor::tcp_flow f;
    f.src_addr = {10, 0, 0, 1};
    f.dst_addr = {10, 0, 0, 2};
    f.src_port = 5000;
    f.dst_port = 40000;
    return f;
}

// The path without reassembly: each captured payload becomes a message of its own size, as
// a preloaded capture replay holds it.
void pass_through(const std::vector<captured>& segs) {
    const uint8_t* base = pattern().data();
    for (const captured& c : segs) {
        kor::data_t msg = kor::make_compact_buffer(
            reinterpret_cast<const char*>(base + c.pattern_offset), PAYLOAD_SIZE);
        benchmark::DoNotOptimize(msg->buf);
    }
}

// The same messages made from what the reassembly delivers; with `make_messages` false only
// the reassembly itself is measured.
void reassemble(const std::vector<captured>& segs, bool make_messages) {
    const uint8_t* base = pattern().data();
    kor::tcp_reassembly r;
    kor::tcp_segment s;
    s.flow = the_flow();
    s.length = PAYLOAD_SIZE;
    int64_t t = 1'700'000'000'000'000'000;
    auto drain = [&r, make_messages] {
        for (const kor::tcp_message& m : r.messages()) {
            if (make_messages) {
                kor::data_t msg =
                    kor::make_compact_buffer(reinterpret_cast<const char*>(m.data), m.length);
                benchmark::DoNotOptimize(msg->buf);
            } else {
                benchmark::DoNotOptimize(m.data);
            }
        }
    };
    for (const captured& c : segs) {
        s.seq = c.seq;
        s.payload = base + c.pattern_offset;
        s.capture_ns = t;
        t += 10'000;
        r.push(s);
        drain();
    }
    r.finish();
    drain();
    if (r.counters().bytes != SEGMENTS * PAYLOAD_SIZE || r.counters().holes != 0) {
        abort();
    }
}

void set_per_segment(benchmark::State& state, size_t segments) {
    // Seconds per captured segment (Google Benchmark prints 1e-9 s as "1n").
    state.counters["per_segment"] = benchmark::Counter(
        static_cast<double>(segments),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_PassThrough(benchmark::State& state) {
    const auto& segs = capture(static_cast<shape>(state.range(0)));
    for (auto _ : state) {
        pass_through(segs);
    }
    set_per_segment(state, segs.size());
}

void BM_Reassembly(benchmark::State& state) {
    const auto& segs = capture(static_cast<shape>(state.range(0)));
    for (auto _ : state) {
        reassemble(segs, true);
    }
    set_per_segment(state, segs.size());
}

void BM_ReassemblyAlone(benchmark::State& state) {
    const auto& segs = capture(static_cast<shape>(state.range(0)));
    for (auto _ : state) {
        reassemble(segs, false);
    }
    set_per_segment(state, segs.size());
}

// Both paths over the same capture in turn within each iteration, so that the ratio sees
// the same machine state: `ratio` is reassembly time over pass-through time.
void BM_ReassemblyOverPassThrough(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    const auto& segs = capture(static_cast<shape>(state.range(0)));
    double pass_s = 0;
    double reassembly_s = 0;
    bool pass_first = true;
    for (auto _ : state) {
        // Which path runs first alternates: the second of a pair finds the allocator and the
        // caches as the first left them, and neither should always be the one that does.
        for (int k = 0; k < 2; ++k) {
            const bool pass = (k == 0) == pass_first;
            const auto t0 = clock::now();
            if (pass) {
                pass_through(segs);
            } else {
                reassemble(segs, true);
            }
            const double s = std::chrono::duration<double>(clock::now() - t0).count();
            (pass ? pass_s : reassembly_s) += s;
        }
        pass_first = !pass_first;
    }
    const auto n = static_cast<double>(state.iterations()) * static_cast<double>(segs.size());
    state.counters["pass_ns"] = pass_s * 1e9 / n;
    state.counters["reassembly_ns"] = reassembly_s * 1e9 / n;
    state.counters["ratio"] = reassembly_s / pass_s;
}

void shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"shape"});
    // 0 in order, 1 with 1 % retransmissions, 2 with 1 % reordering
    b->Arg(0)->Arg(1)->Arg(2);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PassThrough)->Apply(shapes);
BENCHMARK(BM_Reassembly)->Apply(shapes);
BENCHMARK(BM_ReassemblyAlone)->Apply(shapes);
BENCHMARK(BM_ReassemblyOverPassThrough)->Apply(shapes);

}  // namespace

BENCHMARK_MAIN();
