// The write path end to end, on a real directory under /tmp:
//   - BM_UpsertNode: one upsert_node request (a new node: label resolution, key lookup, log, apply,
//     republish) per iteration; argument 1 is immediate mode (every commit synced), 0 group commit.
//   - BM_UpsertNodeLatency: BM_UpsertNode in group commit with the sync thread's interval (ms) as the
//     argument, each request timed on its own over enough requests for many interval syncs to run, so that
//     writers meeting a sync in progress show in the tail. Counters p50_us, p99_us, p999_us and max_us.
//   - BM_UpsertNodeReplace: upsert_node of an existing (label, key): the same path plus a replaced record.
//   - BM_BatchUpsertNodes / BM_BatchUpsertEdges: one batch request of the argument's count of inputs per
//     iteration, group commit; items_per_second is the per-record rate.
// Automatic freezing is off so that only the write path is measured.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "client/writes.hpp"
#include "bench_fixture.hpp"
#include "engine/database.hpp"
#include "engine/database_open.hpp"
#include "engine/engine_state.hpp"

namespace {

using namespace velvaroot;
using velvaroot::bench::TempDir;

EngineHandle open_bench_db(const TempDir& dir, bool immediate, std::uint64_t interval_ms = 50) {
  DbOptions options;
  options.wal_sync_mode = immediate ? WalSyncMode::immediate() : WalSyncMode::group_commit(interval_ms);
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.max_immutable_memtables = 0;
  auto opened = open_database(dir.db(), options);
  if (!opened) throw std::runtime_error(opened.error().display());
  return std::move(*opened);
}

NodeInput person(std::string key) {
  NodeInput input;
  input.labels = {"Person"};
  input.key = std::move(key);
  input.props.set("name", PropValue::string("someone"));
  input.props.set("age", PropValue::integer(42));
  input.weight = 1.0f;
  return input;
}

void BM_UpsertNode(benchmark::State& state) {
  TempDir dir("writes");
  EngineHandle engine = open_bench_db(dir, state.range(0) == 1);
  Database db = Database::share(engine);
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto id = upsert_node(db, person("p" + std::to_string(n++)));
    if (!id) state.SkipWithError(id.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "immediate" : "group-commit");
}
BENCHMARK(BM_UpsertNode)->Arg(0)->Arg(1)->UseRealTime();

double percentile_us(const std::vector<double>& sorted_ns, double q) {
  if (sorted_ns.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted_ns.size()));
  return sorted_ns[std::min(sorted_ns.size() - 1, rank)] / 1000.0;
}

void BM_UpsertNodeLatency(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  TempDir dir("writes");
  EngineHandle engine = open_bench_db(dir, false, static_cast<std::uint64_t>(state.range(0)));
  Database db = Database::share(engine);
  std::vector<double> latencies_ns;
  latencies_ns.reserve(1 << 16);
  std::uint64_t n = 0;
  for (auto _ : state) {
    NodeInput input = person("p" + std::to_string(n++));
    const auto start = Clock::now();
    auto id = upsert_node(db, std::move(input));
    const auto end = Clock::now();
    if (!id) {
      state.SkipWithError(id.error().display().c_str());
      break;
    }
    latencies_ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  std::sort(latencies_ns.begin(), latencies_ns.end());
  state.counters["p50_us"] = percentile_us(latencies_ns, 0.50);
  state.counters["p99_us"] = percentile_us(latencies_ns, 0.99);
  state.counters["p999_us"] = percentile_us(latencies_ns, 0.999);
  state.counters["max_us"] = latencies_ns.empty() ? 0.0 : latencies_ns.back() / 1000.0;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertNodeLatency)->Arg(50)->Arg(5)->Iterations(200000)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_UpsertNodeReplace(benchmark::State& state) {
  TempDir dir("writes");
  EngineHandle engine = open_bench_db(dir, false);
  Database db = Database::share(engine);
  constexpr std::uint64_t kKeys = 1000;
  for (std::uint64_t i = 0; i < kKeys; ++i) {
    if (!upsert_node(db, person("p" + std::to_string(i)))) state.SkipWithError("setup failed");
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto id = upsert_node(db, person("p" + std::to_string(n++ % kKeys)));
    if (!id) state.SkipWithError(id.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpsertNodeReplace)->UseRealTime();

EdgeInput knows(std::uint64_t n) {
  EdgeInput edge;
  edge.from = 1 + n % 10000;
  edge.to = 1 + (n * 7919) % 10000;
  edge.label = "KNOWS";
  edge.props.set("since", PropValue::integer(2020));
  edge.weight = 0.5f;
  return edge;
}

// One batch of the argument's count of inputs per iteration, group commit; building the batch is not timed.
template <class Input, class Make, class Submit>
void run_batches(benchmark::State& state, Make make, Submit submit) {
  TempDir dir("writes");
  EngineHandle engine = open_bench_db(dir, false);
  Database db = Database::share(engine);
  const auto count = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Input> inputs;
    inputs.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) inputs.push_back(make(n++));
    state.ResumeTiming();
    auto ids = submit(db, std::move(inputs));
    if (!ids) state.SkipWithError(ids.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BatchUpsertNodes(benchmark::State& state) {
  run_batches<NodeInput>(
      state, [](std::uint64_t n) { return person("p" + std::to_string(n)); },
      [](auto& db, std::vector<NodeInput>&& inputs) { return batch_upsert_nodes(db, std::move(inputs)); });
}
BENCHMARK(BM_BatchUpsertNodes)->Arg(100)->Arg(1000)->UseRealTime();

void BM_BatchUpsertEdges(benchmark::State& state) {
  run_batches<EdgeInput>(state, knows, [](auto& db, std::vector<EdgeInput>&& inputs) {
    return batch_upsert_edges(db, std::move(inputs));
  });
}
BENCHMARK(BM_BatchUpsertEdges)->Arg(100)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
