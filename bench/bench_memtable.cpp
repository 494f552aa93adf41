// Memtable apply and point-read throughput.
//   ApplyNodeInsert:   first upserts of nodes with one label, a short key and three properties.
//   ApplyNodeUpdate:   re-upserts of the same nodes (every derived entry grows one history item).
//   ApplyNodeIndexed:  first upserts with an equality, a range and a two-field compound index declared.
//   ApplyEdgeInsert:   first upserts of edges over 1000 nodes.
//   NodeAtLatest:      single reads by id at the newest snapshot.
//   ResolveNodesBatch: batch reads of 64 ids.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "memtable/memtable.hpp"
#include "wal/wal_op.hpp"

namespace {

using namespace velvaroot;

WalOp node_op(NodeId id, std::int64_t generation) {
  NodeRecord r;
  r.id = id;
  r.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{1});
  r.key = "user-" + std::to_string(id);
  r.props.set("age", PropValue::integer(static_cast<std::int64_t>(id % 90)));
  r.props.set("name", PropValue::string("name-" + std::to_string(id)));
  r.props.set("score", PropValue::floating(static_cast<double>(id) * 0.5 + static_cast<double>(generation)));
  r.updated_at = 1000 + generation;
  return WalOp{WalOp::Node{std::move(r)}};
}

void declare_indexes(Memtable& m) {
  SecondaryIndexManifestEntry eq;
  eq.index_id = 1;
  eq.target.target = SecondaryIndexTarget::NodeProperty{1, "age"};
  m.add_index(eq);
  SecondaryIndexManifestEntry range;
  range.index_id = 2;
  range.kind = SecondaryIndexKind::Range;
  range.target.target = SecondaryIndexTarget::NodeProperty{1, "score"};
  m.add_index(range);
  SecondaryIndexManifestEntry compound;
  compound.index_id = 3;
  compound.target.target = SecondaryIndexTarget::NodeFieldIndex{
      1, {SecondaryIndexFieldManifest::property("name"), SecondaryIndexFieldManifest::property("age")}};
  m.add_index(compound);
}

void run_inserts(benchmark::State& state, bool indexed) {
  const auto n = static_cast<NodeId>(state.range(0));
  std::vector<WalOp> ops;
  for (NodeId id = 1; id <= n; ++id) ops.push_back(node_op(id, 0));
  for (auto _ : state) {
    state.PauseTiming();
    auto m = Memtable::create();
    if (indexed) declare_indexes(*m);
    state.ResumeTiming();
    SeqNo s = 1;
    for (const WalOp& op : ops) m->apply_committed_op(op, s++);
    benchmark::DoNotOptimize(m->estimated_bytes());
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void ApplyNodeInsert(benchmark::State& state) { run_inserts(state, false); }
void ApplyNodeIndexed(benchmark::State& state) { run_inserts(state, true); }

void ApplyNodeUpdate(benchmark::State& state) {
  const auto n = static_cast<NodeId>(state.range(0));
  auto m = Memtable::create();
  SeqNo s = 1;
  std::vector<WalOp> ops;
  for (NodeId id = 1; id <= n; ++id) {
    m->apply_committed_op(node_op(id, 0), s++);
    ops.push_back(node_op(id, 1));
  }
  std::size_t i = 0;
  for (auto _ : state) {
    m->apply_committed_op(ops[i], s++);
    i = (i + 1) % ops.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void ApplyEdgeInsert(benchmark::State& state) {
  const auto n = static_cast<EdgeId>(state.range(0));
  std::vector<WalOp> ops;
  for (EdgeId id = 1; id <= n; ++id) {
    EdgeRecord r;
    r.id = id;
    r.from = id % 1000;
    r.to = (id * 7) % 1000;
    r.label_id = static_cast<LabelId>(1 + id % 3);
    r.props.set("w", PropValue::integer(static_cast<std::int64_t>(id)));
    ops.push_back(WalOp{WalOp::Edge{std::move(r)}});
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto m = Memtable::create();
    state.ResumeTiming();
    SeqNo s = 1;
    for (const WalOp& op : ops) m->apply_committed_op(op, s++);
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

std::shared_ptr<Memtable> filled(NodeId n) {
  auto m = Memtable::create();
  SeqNo s = 1;
  for (NodeId id = 1; id <= n; ++id) m->apply_committed_op(node_op(id, 0), s++);
  return m;
}

void NodeAtLatest(benchmark::State& state) {
  const auto n = static_cast<NodeId>(state.range(0));
  auto m = filled(n);
  NodeId id = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->node_at(id, kLatestSeq));
    id = id % n + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void ResolveNodesBatch(benchmark::State& state) {
  const auto n = static_cast<NodeId>(state.range(0));
  auto m = filled(n);
  std::vector<IdRequest> requests;
  for (std::size_t i = 0; i < 64; ++i) requests.push_back({i, 1 + (i * 131) % n});
  std::vector<std::optional<NodeRecord>> results(64);
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->resolve_nodes_at(requests, kLatestSeq, results));
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

BENCHMARK(ApplyNodeInsert)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyNodeIndexed)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyNodeUpdate)->Arg(100000);
BENCHMARK(ApplyEdgeInsert)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(NodeAtLatest)->Arg(100000);
BENCHMARK(ResolveNodesBatch)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
