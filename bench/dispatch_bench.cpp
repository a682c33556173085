// Run loops and queues: the cost of a synchronous hop to a run-loop thread
// (the device thread's pattern; it must stay far below the 50 ms poll step),
// the throughput of a serial queue and a burst of tasks on the global queues.
#include <benchmark/benchmark.h>

#include <atomic>
#include <latch>

#include "dispatch/queue.h"
#include "dispatch/runloop.h"

namespace {

void SyncHopToRunLoopThread(benchmark::State& state) {
    dispatch::RunLoopThread device("bench device");
    int value = 0;
    for (auto _ : state) {
        value = device.sync([&value] { return value + 1; });
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(SyncHopToRunLoopThread)->UseRealTime();

void SerialQueueThroughput(benchmark::State& state) {
    const auto tasks = static_cast<int>(state.range(0));
    auto queue = dispatch::SerialQueue::create("bench serial");
    for (auto _ : state) {
        std::atomic<int> done{0};
        for (int i = 0; i < tasks; ++i) queue->post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
        queue->sync([] {});
        benchmark::DoNotOptimize(done.load());
    }
    state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(SerialQueueThroughput)->Arg(1000)->UseRealTime();

void GlobalQueueBurst(benchmark::State& state) {
    const auto tasks = static_cast<int>(state.range(0));
    auto queue = dispatch::globalQueue(dispatch::Priority::High);
    for (auto _ : state) {
        std::latch finished(tasks);
        for (int i = 0; i < tasks; ++i) queue->post([&finished] { finished.count_down(); });
        finished.wait();
    }
    state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(GlobalQueueBurst)->Arg(64)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
