// The read path over a view of many segments, on a real directory under /tmp:
//   - BM_NodeById / BM_NodeByKey: one point lookup (SourceList::node_by_id, SourceList::nodes_by_keys with one
//     request) of a random existing node, as the number of segments grows (argument: segment count). Each
//     segment holds 512 nodes; the lookups miss in every newer segment before the one that holds the node.
//   - BM_LabelScan: node_ids_by_label over every node of one label (argument: segment count), reported as
//     nodes per second.
//   - BM_LabelPage: one page of 100 node ids of a label through node_ids_by_labels_paged, starting at the
//     given position of the label (argument: how many ids precede the page), over 16 segments: page N
//     against page 1.
//   - BM_MemtableLabelPage: the same page over 200k nodes of one label held by the active memtable alone (no
//     flush), so the page's cost is the memtable's: page N against page 1.
//   - BM_MemtableLabelScan: node_ids_by_label over all 200k nodes of that memtable.
//   - BM_MemtableTimeRangePage: one page of 100 ids of find_nodes_by_time_range over the same memtable, whose
//     nodes' updated_at grows with their id. Arguments: how many ids precede the page, the first node of the
//     time range and its width in nodes.
// Automatic freezing and compaction are off, so the segment count is exactly what the fixture flushed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_fixture.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/database_open.hpp"
#include "engine/engine_state.hpp"
#include "engine/read/label_scans.hpp"
#include "engine/read/paged_reads.hpp"
#include "engine/read/source_list.hpp"
#include "query/time_range_finds.hpp"
#include "wal/wal_op.hpp"

namespace {

using namespace velvaroot;

constexpr std::uint64_t kNodesPerSegment = 512;
constexpr LabelId kLabel = 1;

constexpr std::int64_t kBaseTime = 1700000000000;
constexpr std::uint64_t kMemtableNodes = 200000;

WalOp node(NodeId id, std::int64_t updated_at = kBaseTime) {
  NodeRecord record;
  record.id = id;
  record.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{kLabel});
  record.key = "key-" + std::to_string(id);
  record.props.set("n", PropValue::integer(static_cast<std::int64_t>(id)));
  record.created_at = kBaseTime;
  record.updated_at = updated_at;
  record.weight = 1.0f;
  return WalOp::Node{std::move(record)};
}

// A database of `segments` flushed segments of kNodesPerSegment nodes each (ids ascending across them),
// built once per segment count and kept for the whole run.
struct Fixture {
  bench::TempDir dir{"reads"};
  EngineHandle engine;
  std::shared_ptr<const ReadView> view;
  std::uint64_t node_count = 0;
};

Fixture& fixture(std::uint64_t segments) {
  static std::map<std::uint64_t, std::unique_ptr<Fixture>> built;
  auto& slot = built[segments];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  DbOptions options;
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.max_immutable_memtables = 0;
  options.compact_after_n_flushes = 0;
  auto opened = open_database(slot->dir.db(), options);
  if (!opened) throw std::runtime_error(opened.error().display());
  slot->engine = std::move(*opened);
  auto submit = [&](std::vector<WalOp> ops) {
    auto reply =
        expect_reply<core_reply::Ids>(slot->engine->submit_core_write_request(core_op::CommitOps{std::move(ops)}));
    if (!reply) throw std::runtime_error(reply.error().display());
  };
  submit({WalOp::EnsureNodeLabel{"Item", 0}});
  NodeId next = 1;
  for (std::uint64_t s = 0; s < segments; ++s) {
    std::vector<WalOp> ops;
    for (std::uint64_t i = 0; i < kNodesPerSegment; ++i) ops.push_back(node(next++));
    submit(std::move(ops));
    auto flushed = expect_reply<core_reply::Segment>(slot->engine->submit_core_write_request(core_op::Flush{}));
    if (!flushed) throw std::runtime_error(flushed.error().display());
  }
  slot->node_count = next - 1;
  slot->view = slot->engine->current_view();
  return *slot;
}

void BM_NodeById(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  const SourceList list = SourceList::of_view(*f.view, f.view->published_seq());
  std::mt19937_64 rng(42);
  for (auto _ : state) {
    const NodeId id = 1 + rng() % f.node_count;
    auto found = list.node_by_id(id);
    if (!found || !*found) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
  state.counters["segments"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NodeById)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

void BM_NodeByKey(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  const SourceList list = SourceList::of_view(*f.view, f.view->published_seq());
  std::mt19937_64 rng(42);
  std::vector<NodeKeyRequest> request(1);
  request[0].label_id = kLabel;
  for (auto _ : state) {
    request[0].key = "key-" + std::to_string(1 + rng() % f.node_count);
    auto found = list.nodes_by_keys(request);
    if (!found || !(*found)[0]) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found);
  }
  state.counters["segments"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_NodeByKey)->Arg(1)->Arg(4)->Arg(16)->Arg(64);

void BM_LabelScan(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto ids = node_ids_by_label(*f.view, f.view->published_seq(), kLabel);
    if (!ids || ids->size() != f.node_count) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.node_count));
}
BENCHMARK(BM_LabelScan)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_LabelPage(benchmark::State& state) {
  Fixture& f = fixture(16);
  const std::uint64_t position = static_cast<std::uint64_t>(state.range(0));
  IdPageRequest page{100, position == 0 ? std::nullopt : std::optional<std::uint64_t>(position)};
  for (auto _ : state) {
    auto ids = node_ids_by_labels_paged(*f.view, f.view->published_seq(), kLabel, page);
    if (!ids || ids->ids.size() != 100) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_LabelPage)->Arg(0)->Arg(4000)->Arg(8000)->Unit(benchmark::kMicrosecond);

// kMemtableNodes nodes of one label in the active memtable only; node i was updated at kBaseTime + i.
Fixture& memtable_fixture() {
  static std::unique_ptr<Fixture> slot;
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  DbOptions options;
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.max_immutable_memtables = 0;
  options.compact_after_n_flushes = 0;
  auto opened = open_database(slot->dir.db(), options);
  if (!opened) throw std::runtime_error(opened.error().display());
  slot->engine = std::move(*opened);
  auto submit = [&](std::vector<WalOp> ops) {
    auto reply =
        expect_reply<core_reply::Ids>(slot->engine->submit_core_write_request(core_op::CommitOps{std::move(ops)}));
    if (!reply) throw std::runtime_error(reply.error().display());
  };
  submit({WalOp::EnsureNodeLabel{"Item", 0}});
  constexpr std::uint64_t kBatch = 4096;
  for (NodeId next = 1; next <= kMemtableNodes;) {
    std::vector<WalOp> ops;
    for (std::uint64_t i = 0; i < kBatch && next <= kMemtableNodes; ++i, ++next) {
      ops.push_back(node(next, kBaseTime + static_cast<std::int64_t>(next)));
    }
    submit(std::move(ops));
  }
  slot->node_count = kMemtableNodes;
  slot->view = slot->engine->current_view();
  if (!slot->view->sources().segments.empty() || !slot->view->sources().frozen.empty()) {
    throw std::runtime_error("memtable fixture flushed");
  }
  return *slot;
}

void BM_MemtableLabelPage(benchmark::State& state) {
  Fixture& f = memtable_fixture();
  const std::uint64_t position = static_cast<std::uint64_t>(state.range(0));
  IdPageRequest page{100, position == 0 ? std::nullopt : std::optional<std::uint64_t>(position)};
  for (auto _ : state) {
    auto ids = node_ids_by_labels_paged(*f.view, f.view->published_seq(), kLabel, page);
    if (!ids || ids->ids.size() != 100 || ids->ids.front() != position + 1) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_MemtableLabelPage)->Arg(0)->Arg(100000)->Arg(199000)->Unit(benchmark::kMicrosecond);

void BM_MemtableLabelScan(benchmark::State& state) {
  Fixture& f = memtable_fixture();
  for (auto _ : state) {
    auto ids = node_ids_by_label(*f.view, f.view->published_seq(), kLabel);
    if (!ids || ids->size() != f.node_count) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.node_count));
}
BENCHMARK(BM_MemtableLabelScan)->Unit(benchmark::kMillisecond);

void BM_MemtableTimeRangePage(benchmark::State& state) {
  Fixture& f = memtable_fixture();
  const std::uint64_t position = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t first = static_cast<std::uint64_t>(state.range(1));
  const std::uint64_t width = static_cast<std::uint64_t>(state.range(2));
  const std::int64_t from_ms = kBaseTime + static_cast<std::int64_t>(first);
  const std::int64_t to_ms = from_ms + static_cast<std::int64_t>(width) - 1;
  const std::uint64_t expected_first = std::max(position + 1, first);
  IdPageRequest page{100, position == 0 ? std::nullopt : std::optional<std::uint64_t>(position)};
  for (auto _ : state) {
    auto ids = find_nodes_by_time_range(*f.view, f.view->published_seq(), kLabel, from_ms, to_ms, page);
    if (!ids || ids->ids.size() != 100 || ids->ids.front() != expected_first) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(ids);
  }
}
// (ids before the page, first node of the range, range width in nodes): page 1 and page N of a range over
// every node, a narrow range just after the page's start, and a narrow range far beyond it.
BENCHMARK(BM_MemtableTimeRangePage)
    ->Args({0, 1, kMemtableNodes})
    ->Args({100000, 1, kMemtableNodes})
    ->Args({199000, 1, kMemtableNodes})
    ->Args({100000, 100001, 1000})
    ->Args({0, 150001, 1000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
