// Throughput of the ring between the reader and the poller: one thread enqueues, another
// dequeues, as the replay loop and the engine's out_event do. Thread 0 is the producer,
// thread 1 the consumer; the figure is elements per second through the queue.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "queue/data_buffer.h"
#include "queue/spsc_queue.h"

namespace {

constexpr size_t QUEUE_CAPACITY = 1024;  // what the engines create
constexpr size_t POOL_SIZE = 2048;       // more buffers than slots, as a preloaded file has

// Created by the producer before the timed loop and released after it. Google Benchmark
// starts and ends the loops of both threads at a barrier, which orders these accesses.
kor::spsc_queue<kor::data_t>* g_buffer_queue = nullptr;
std::vector<kor::data_t>* g_pool = nullptr;
kor::spsc_queue<uint64_t>* g_number_queue = nullptr;

// The preloaded road: the same buffers offered by copy pass after pass, so every element
// costs a reference count increment on the producer and a decrement on the consumer.
void BM_SpscQueueBuffersByCopy(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_pool = new std::vector<kor::data_t>();
        for (size_t i = 0; i < POOL_SIZE; ++i) {
            g_pool->push_back(kor::make_buffer());
        }
        g_buffer_queue = new kor::spsc_queue<kor::data_t>(QUEUE_CAPACITY);
    }
    if (state.thread_index() == 0) {
        size_t next = 0;
        for (auto _ : state) {
            const kor::data_t& b = (*g_pool)[next];
            next = (next + 1) % POOL_SIZE;
            while (!g_buffer_queue->enqueue(b)) {
            }
        }
        state.SetItemsProcessed(state.iterations());
    } else {
        kor::data_t out;
        for (auto _ : state) {
            while (!g_buffer_queue->try_dequeue(out)) {
            }
            benchmark::DoNotOptimize(out.get());
        }
    }
    if (state.thread_index() == 0) {
        delete g_buffer_queue;
        g_buffer_queue = nullptr;
        delete g_pool;
        g_pool = nullptr;
    }
}
BENCHMARK(BM_SpscQueueBuffersByCopy)->Threads(2)->UseRealTime();

// The indexes alone: plain numbers, no reference counts.
void BM_SpscQueueNumbers(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_number_queue = new kor::spsc_queue<uint64_t>(QUEUE_CAPACITY);
    }
    if (state.thread_index() == 0) {
        uint64_t next = 0;
        for (auto _ : state) {
            while (!g_number_queue->enqueue(next)) {
            }
            ++next;
        }
        state.SetItemsProcessed(state.iterations());
    } else {
        uint64_t out = 0;
        for (auto _ : state) {
            while (!g_number_queue->try_dequeue(out)) {
            }
            benchmark::DoNotOptimize(out);
        }
    }
    if (state.thread_index() == 0) {
        delete g_number_queue;
        g_number_queue = nullptr;
    }
}
BENCHMARK(BM_SpscQueueNumbers)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
