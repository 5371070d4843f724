// zelk's side of the queue benchmarks (bench/queue_bench.py runs it and
// compares it with Python peers): messages per second through one queue.
//
// In-process: 100,000 messages of 100 bytes, each built with `create`, sent,
// then received and acknowledged on one consumer.
#include <benchmark/benchmark.h>

#include <string>

#include "queue/manager.hpp"

namespace {

constexpr int kMessages = 100'000;
constexpr std::size_t kPayload = 100;

void BM_MemoryQueue(benchmark::State& state) {
    zelk::ZELKQueueManager manager{zelk::ZELKQueueConfig{}};
    auto queue = manager.create_queue("bench").value();
    auto producer = queue->create_producer().value();
    auto consumer = queue->create_consumer("bench").value();
    const std::vector<std::uint8_t> payload(kPayload, 'x');
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            if (!producer->send(zelk::ZELKQueueMessage::create(payload))) state.SkipWithError("send failed");
        }
        for (int i = 0; i < kMessages; ++i) {
            auto m = consumer->receive();
            if (!m || !*m) {
                state.SkipWithError("receive came back empty");
                break;
            }
            if (!consumer->ack((**m).id)) state.SkipWithError("ack failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_MemoryQueue)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
