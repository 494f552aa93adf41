// Throughput of the two hashers over a log-frame-sized buffer (4 KiB) and a component-sized one
// (1 MiB). Both run over every frame and every stored component, so these bound write and scrub speed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "common/checksum.hpp"

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

void BM_Crc32(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    velvaroot::Crc32Hasher hasher;
    hasher.update(data);
    benchmark::DoNotOptimize(hasher.crc());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    velvaroot::Sha256Hasher hasher;
    hasher.update(data);
    auto digest = hasher.finalize();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Fingerprints feed many short length-prefixed fields: the per-call cost matters there.
void BM_Sha256LenPrefixedFields(benchmark::State& state) {
  const std::string_view field = "person_email_address";
  for (auto _ : state) {
    velvaroot::Sha256Hasher hasher;
    for (int i = 0; i < 64; ++i) hasher.update_len_prefixed(field);
    auto digest = hasher.finalize();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * (8 + field.size()));
}

BENCHMARK(BM_Crc32)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256)->Arg(4 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256LenPrefixedFields);

}  // namespace

BENCHMARK_MAIN();
