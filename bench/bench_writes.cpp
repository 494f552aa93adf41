// The write path end to end, on a real directory under /tmp:
//   - BM_UpsertNode: one upsert_node request (a new node: label resolution, key lookup, log, apply,
//     republish) per iteration; argument 1 is immediate mode (every commit synced), 0 group commit.
//   - BM_UpsertNodeReplace: upsert_node of an existing (label, key): the same path plus a replaced record.
//   - BM_BatchUpsertNodes / BM_BatchUpsertEdges: one batch request of the argument's count of inputs per
//     iteration, group commit; items_per_second is the per-record rate.
// Automatic freezing is off so that only the write path is measured.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_fixture.hpp"
#include "engine/database_open.hpp"
#include "engine/database_writes.hpp"
#include "engine/engine_state.hpp"

namespace {

using namespace velvaroot;
using velvaroot::bench::TempDir;

EngineHandle open_bench_db(const TempDir& dir, bool immediate) {
  DbOptions options;
  options.wal_sync_mode = immediate ? WalSyncMode::immediate() : WalSyncMode::group_commit(50);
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
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto id = upsert_node(*engine, person("p" + std::to_string(n++)));
    if (!id) state.SkipWithError(id.error().display().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 1 ? "immediate" : "group-commit");
}
BENCHMARK(BM_UpsertNode)->Arg(0)->Arg(1)->UseRealTime();

void BM_UpsertNodeReplace(benchmark::State& state) {
  TempDir dir("writes");
  EngineHandle engine = open_bench_db(dir, false);
  constexpr std::uint64_t kKeys = 1000;
  for (std::uint64_t i = 0; i < kKeys; ++i) {
    if (!upsert_node(*engine, person("p" + std::to_string(i)))) state.SkipWithError("setup failed");
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto id = upsert_node(*engine, person("p" + std::to_string(n++ % kKeys)));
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
  const auto count = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Input> inputs;
    inputs.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) inputs.push_back(make(n++));
    state.ResumeTiming();
    auto ids = submit(*engine, std::move(inputs));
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
