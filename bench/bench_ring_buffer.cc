// Ring buffer throughput: one producer thread writing the FileReader's 51,200-byte chunks, one
// consumer thread reading, through the FileReader's 204,800-byte buffer and the pipelines'
// 102,400-byte one. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "stream/ring_buffer.h"

namespace {

constexpr std::size_t kChunk = 51200;
constexpr std::size_t kBytesPerRun = 1280 * kChunk;  // 65.5 MB a run

// Arguments: buffer capacity, the consumer's read maximum.
void BM_RingBufferTransfer(benchmark::State& state) {
  const int capacity = static_cast<int>(state.range(0));
  std::vector<uint8_t> chunk(kChunk, 0x5a);
  std::vector<uint8_t> dest(static_cast<std::size_t>(state.range(1)));
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
  for (auto _ : state) {
    auto rb = RBCreate(3, capacity);
    std::thread producer([&rb, &chunk] {
      for (std::size_t sent = 0; sent < kBytesPerRun; sent += kChunk) {
        if (RBWrite(*rb, chunk) < 0) break;
      }
      RBClose(*rb);
    });
    std::size_t received = 0;
    int count;
    while ((count = RBRead(*rb, dest)) > 0) {
      received += static_cast<std::size_t>(count);
      benchmark::DoNotOptimize(dest.data());
    }
    producer.join();
    if (received != kBytesPerRun) state.SkipWithError("bytes lost");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kBytesPerRun));
}

BENCHMARK(BM_RingBufferTransfer)
    ->Args({204800, 51200})
    ->Args({102400, 51200})
    ->Args({204800, 204800})
    ->Args({102400, 102400})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
