// Memtable apply and point-read throughput.
//   ApplyNodeInsert:   first upserts of nodes with one label, a short key and three properties.
//   ApplyNodeUpdate:   re-upserts of the same nodes (every derived entry grows one history item).
//   ApplyNodeIndexed:  first upserts with an equality, a range and a two-field compound index declared.
//   ApplyEdgeInsert:   first upserts of edges over 1000 nodes.
//   EdgeMemory:        heap bytes one memtable holds per edge after first upserts of power-law edges with
//                      one property over n/10 nodes (heap_bytes_per_edge, from the allocator's own count),
//                      next to the memtable's estimate (estimate_per_edge) and the records' share alone
//                      (record_bytes_per_edge: the same edges held as a plain vector of records).
//   NodeMemory:        the same for first upserts of nodes with one label, a short key and three
//                      properties (heap_bytes_per_node, estimate_per_node, record_bytes_per_node).
//   NodeAtLatest:      single reads by id at the newest snapshot.
//   ResolveNodesBatch: batch reads of 64 ids.
//   NodeAtConcurrent:  single reads by id from 4 threads at once (rate summed over the threads, per wall
//                      second), with no writer (arg 0) or while one writer thread re-upserts nodes as fast
//                      as it can (arg 1; its rate is the writer_ops_per_s counter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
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

// Bytes the allocator hands out right now (arena and mmapped blocks in use).
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Power-law endpoints: sources and targets drawn with a density falling as 1/rank, as in social graphs.
std::vector<WalOp> power_law_edges(EdgeId n, NodeId nodes) {
  std::vector<WalOp> ops;
  ops.reserve(n);
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next_unit = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53);
  };
  auto pick = [&] {
    return static_cast<NodeId>(std::pow(static_cast<double>(nodes), next_unit())) % nodes + 1;
  };
  for (EdgeId id = 1; id <= n; ++id) {
    EdgeRecord r;
    r.id = id;
    r.from = pick();
    r.to = pick();
    r.label_id = 1;
    r.weight = 1.0f;
    r.props.set("w", PropValue::integer(static_cast<std::int64_t>(id % 7)));
    ops.push_back(WalOp{WalOp::Edge{std::move(r)}});
  }
  return ops;
}

// Heap one memtable holds per record after first upserts of the ops `make_ops(n)` gives, beside its estimate
// and the records' own share (`Op` is the op kind holding a record); counters end in "_per_" and `unit`.
template <class Op, class MakeOps>
void memory_per_record(benchmark::State& state, const std::string& unit, MakeOps make_ops) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<WalOp> ops = make_ops(n);
    const std::size_t before_records = heap_in_use();
    std::vector<decltype(Op::record)> records;
    records.reserve(n);
    for (const WalOp& op : ops) records.push_back(op.get_if<Op>()->record);
    const std::size_t record_bytes = heap_in_use() - before_records;
    records = {};
    const std::size_t before = heap_in_use();
    auto m = Memtable::create();
    state.ResumeTiming();
    SeqNo s = 1;
    for (WalOp& op : ops) m->apply_committed_op(std::move(op), s++);
    state.PauseTiming();
    const std::size_t after = heap_in_use();
    state.counters["heap_bytes_per_" + unit] = static_cast<double>(after - before) / static_cast<double>(n);
    state.counters["estimate_per_" + unit] = static_cast<double>(m->estimated_bytes()) / static_cast<double>(n);
    state.counters["record_bytes_per_" + unit] = static_cast<double>(record_bytes) / static_cast<double>(n);
    m.reset();
    ops = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void EdgeMemory(benchmark::State& state) {
  memory_per_record<WalOp::Edge>(state, "edge", [](std::uint64_t n) { return power_law_edges(n, n / 10); });
}

void NodeMemory(benchmark::State& state) {
  memory_per_record<WalOp::Node>(state, "node", [](std::uint64_t n) {
    std::vector<WalOp> ops;
    ops.reserve(n);
    for (NodeId id = 1; id <= n; ++id) ops.push_back(node_op(id, static_cast<std::int64_t>(id / 64)));
    return ops;
  });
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

// Shared by the threads of one NodeAtConcurrent run: thread 0 sets it up before the timed loop and tears
// it down after it; the library holds every thread at a barrier on both sides of the loop.
struct ConcurrentReadRun {
  std::shared_ptr<Memtable> memtable;
  std::thread writer;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> writes{0};
  std::chrono::steady_clock::time_point started;
};
ConcurrentReadRun* g_concurrent = nullptr;

constexpr NodeId kConcurrentNodes = 100000;

void NodeAtConcurrent(benchmark::State& state) {
  const bool with_writer = state.range(0) != 0;
  if (state.thread_index() == 0) {
    g_concurrent = new ConcurrentReadRun;
    g_concurrent->memtable = filled(kConcurrentNodes);
    if (with_writer) {
      g_concurrent->writer = std::thread([run = g_concurrent] {
        // Two prepared generations, alternated, so every write changes a property and the writer's own
        // record building does not count against its rate.
        std::vector<WalOp> ops[2];
        for (int g = 0; g < 2; ++g) {
          for (NodeId id = 1; id <= kConcurrentNodes; ++id) ops[g].push_back(node_op(id, g + 1));
        }
        SeqNo s = kConcurrentNodes + 1;
        std::uint64_t n = 0;
        while (!run->stop.load(std::memory_order_relaxed)) {
          run->memtable->apply_committed_op(ops[(n / kConcurrentNodes) % 2][n % kConcurrentNodes], s++);
          ++n;
        }
        run->writes.store(n, std::memory_order_relaxed);
      });
    }
    g_concurrent->started = std::chrono::steady_clock::now();
  }
  // Threads start at spread-out ids so they do not walk the same buckets in lockstep.
  NodeId id = 1 + static_cast<NodeId>(state.thread_index()) * (kConcurrentNodes / 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(g_concurrent->memtable->node_at(id, kLatestSeq));
    id = id % kConcurrentNodes + 1;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_concurrent->stop.store(true, std::memory_order_relaxed);
    if (g_concurrent->writer.joinable()) g_concurrent->writer.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_concurrent->started).count();
    state.counters["writer_ops_per_s"] = static_cast<double>(g_concurrent->writes.load()) / seconds;
    delete g_concurrent;
    g_concurrent = nullptr;
  }
}

BENCHMARK(ApplyNodeInsert)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyNodeIndexed)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(ApplyNodeUpdate)->Arg(100000);
BENCHMARK(ApplyEdgeInsert)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(EdgeMemory)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(NodeMemory)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(NodeAtLatest)->Arg(100000);
BENCHMARK(ResolveNodesBatch)->Arg(100000);
BENCHMARK(NodeAtConcurrent)->Arg(0)->Arg(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
