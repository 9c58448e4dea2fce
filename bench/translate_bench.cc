// The block transform against a memcpy of the same buffer, in bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "shiftpass/shifttable.h"

namespace {

// Both benchmarks draw their input from TextBlock, whose fixed seed gives the same bytes for a
// given size on each run, so their throughputs can be compared at 128 KiB and at 1 MiB. Each timed
// loop ends with a memory clobber, without which the stores could be optimised away, and the byte
// total is set once after the loop.
std::vector<std::uint8_t> TextBlock(std::size_t size) {
  std::mt19937 random(7);
  const char alphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ,.\n0123456789";
  std::vector<std::uint8_t> block(size);
  // The minus one keeps the literal's terminating NUL out: the array has 67 bytes, so the index
  // runs from 0 to 65.
  for (auto& b : block) b = static_cast<std::uint8_t>(alphabet[random() % (sizeof alphabet - 1)]);
  return block;
}

void BM_TranslateBlock(benchmark::State& state) {
  // Built before the loop, so that its cost stays out of the timing.
  const posun::ShiftTable table = posun::BuildShiftTable(static_cast<posun::Int16>(state.range(1)));
  std::vector<std::uint8_t> block = TextBlock(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(posun::TranslateBlock(table, block.data(), block.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TranslateBlock)
    ->ArgNames({"bytes", "shift"})
    ->Args({128 << 10, 3})
    ->Args({128 << 10, 32645})
    ->Args({1 << 20, 3});

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> from = TextBlock(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->ArgNames({"bytes"})->Arg(128 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
