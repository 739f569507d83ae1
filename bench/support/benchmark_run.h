// What the Google Benchmark binaries share around their measurements: the main, the loop
// over a benchmark's iterations, and the order of the two sides of a comparison. The
// benchmark thread only.
#pragma once

#include <benchmark/benchmark.h>

#include <exception>

namespace kor::bench {

// Google Benchmark's main, for binaries that make their inputs or register their benchmarks
// first: unknown arguments end it with 1.
inline int run_benchmarks(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Runs `body` once per iteration of `state`. What it throws skips the rest of the benchmark
// with its message, so a failed run shows in the table instead of ending the binary.
template <class Body>
void each_iteration(benchmark::State& state, Body&& body) {
    for (auto _ : state) {
        try {
            body();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
}

// For BENCHMARK(...)->Apply(): one iteration per repetition, timed by the benchmark itself
// (SetIterationTime) and shown in milliseconds. Each iteration is a whole run of the sender or
// a loop, and the time that counts is the stretch the run measures, not its set-up.
inline void one_timed_run(benchmark::internal::Benchmark* b) {
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Which of the two sides of a comparison goes first alternates from call to call over the
// whole binary, so neither always meets the machine warmer or busier.
inline bool sender_goes_first() {
    static int round = 0;
    return (round++ % 2) == 1;
}

// `a` then `b`, or `b` then `a`.
template <class A, class B>
void in_turn(bool a_first, A&& a, B&& b) {
    if (a_first) {
        a();
        b();
    } else {
        b();
        a();
    }
}

}  // namespace kor::bench
