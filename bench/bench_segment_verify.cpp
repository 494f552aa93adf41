// What checking segment payload digests before serving them costs, against database size (argument: node
// count; each node has a key and three properties, half of them one outgoing edge; four flushed segments):
//   - BM_OpenDatabase: open_database alone. The open maps components and checks identities but hashes no
//     payload, so this is the open with or without verification.
//   - BM_FirstRead/N/1: after a fresh open, the first get-node read (begin_read and one lookup); the first
//     read checks every segment's digests, so this is the added first-read cost.
//   - BM_FirstRead/N/0: the same first read, with every segment's digests already checked outside the timer
//     (verify_payloads on the published segments): the first read as it would be without verification.
//   - BM_VerifySegments: verify_payloads over freshly opened readers of all segments (the hashing alone),
//     reported with the bytes it hashes per second.
// Files are in the page cache (just written), so the figures show hashing, not disk reads.
//
// One run on 8 cores shared with other work (load average about 13), RelWithDebInfo:
//   nodes  segment bytes  open     first read unchecked  first read checked  checking alone
//   10k    4.7 MB         2.1 ms   0.03 ms               1.2 ms              1.6 ms (2.8 GB/s)
//   100k   47 MB          2.9 ms   0.04 ms               11.3 ms             11.5 ms (3.8 GB/s)
//   1M     475 MB         3.7 ms   0.04 ms               97 ms               100 ms (4.4 GB/s)
// The open does not grow with the data; the first read pays for hashing every segment once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_fixture.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/database_open.hpp"
#include "engine/engine_state.hpp"
#include "engine/read/source_list.hpp"
#include "segment/segment_reader.hpp"
#include "wal/wal_op.hpp"

namespace {

using namespace velvaroot;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSegments = 4;
constexpr std::int64_t kTimestamp = 1700000000000;

DbOptions options() {
  DbOptions o;
  o.memtable_flush_threshold = 0;
  o.memtable_hard_cap_bytes = 0;
  o.max_immutable_memtables = 0;
  o.compact_after_n_flushes = 0;
  return o;
}

WalOp node_op(std::uint64_t n) {
  NodeRecord record;
  record.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{1});
  record.key = "person-" + std::to_string(n);
  record.props.set("name", PropValue::string("name " + std::to_string(n)));
  record.props.set("age", PropValue::integer(static_cast<std::int64_t>(n % 90)));
  record.props.set("score", PropValue::floating(static_cast<double>(n) * 0.25));
  record.created_at = kTimestamp;
  record.updated_at = kTimestamp;
  record.weight = 1.0f;
  return WalOp::Node{std::move(record)};
}

WalOp edge_op(NodeId from, NodeId to) {
  EdgeRecord record;
  record.from = from;
  record.to = to;
  record.label_id = 1;
  record.created_at = kTimestamp;
  record.updated_at = kTimestamp;
  record.weight = 0.5f;
  record.valid_from = 0;
  record.valid_to = std::numeric_limits<std::int64_t>::max();
  return WalOp::Edge{std::move(record)};
}

void submit(EngineHandle& engine, std::vector<WalOp> ops) {
  auto reply = expect_reply<core_reply::Ids>(engine->submit_core_write_request(core_op::CommitOps{std::move(ops)}));
  if (!reply) throw std::runtime_error(reply.error().display());
}

// A closed database of `nodes` nodes in kSegments segments, built once per size.
struct Fixture {
  bench::TempDir dir{"segment_verify"};
  std::uint64_t nodes = 0;
  std::uint64_t segment_bytes = 0;
};

Fixture& fixture(std::uint64_t nodes) {
  static std::map<std::uint64_t, std::unique_ptr<Fixture>> built;
  auto& slot = built[nodes];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  slot->nodes = nodes;
  auto opened = open_database(slot->dir.db(), options());
  if (!opened) throw std::runtime_error(opened.error().display());
  EngineHandle engine = std::move(*opened);
  submit(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
  constexpr std::uint64_t kBatch = 8192;
  const std::uint64_t per_segment = (nodes + kSegments - 1) / kSegments;
  NodeId next = 1;
  for (std::uint64_t s = 0; s < kSegments && next <= nodes; ++s) {
    const NodeId first = next;
    const NodeId last = std::min<NodeId>(nodes, first + per_segment - 1);
    while (next <= last) {
      std::vector<WalOp> ops;
      for (std::uint64_t i = 0; i < kBatch && next <= last; ++i) ops.push_back(node_op(next++));
      submit(engine, std::move(ops));
    }
    std::vector<WalOp> edges;
    for (NodeId from = first; from < last; from += 2) {
      edges.push_back(edge_op(from, from + 1));
      if (edges.size() == kBatch) submit(engine, std::exchange(edges, {}));
    }
    if (!edges.empty()) submit(engine, std::move(edges));
    auto flushed = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
    if (!flushed) throw std::runtime_error(flushed.error().display());
  }
  if (Status closed = engine->close(false); !closed) throw std::runtime_error(closed.error().display());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(slot->dir.db() + "/segments")) {
    if (entry.is_regular_file()) slot->segment_bytes += entry.file_size();
  }
  return *slot;
}

void report_size(benchmark::State& state, const Fixture& f) {
  state.counters["nodes"] = static_cast<double>(f.nodes);
  state.counters["segment_MB"] = static_cast<double>(f.segment_bytes) / 1e6;
}

void BM_OpenDatabase(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    const auto start = Clock::now();
    auto opened = open_database(f.dir.db(), options());
    const auto stop = Clock::now();
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    if (Status closed = (*opened)->close(false); !closed) state.SkipWithError(closed.error().display().c_str());
  }
  report_size(state, f);
}

void BM_FirstRead(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  const bool verify_in_read = state.range(1) != 0;
  NodeId probe = 1;
  for (auto _ : state) {
    auto opened = open_database(f.dir.db(), options());
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      return;
    }
    EngineHandle engine = std::move(*opened);
    if (!verify_in_read) {
      if (Status ok = verify_segment_payloads(engine->current_view()->sources().segments); !ok) {
        state.SkipWithError(ok.error().display().c_str());
        return;
      }
    }
    probe = probe % f.nodes + 1;
    const auto start = Clock::now();
    {
      auto guard = engine->begin_read();
      if (!guard) {
        state.SkipWithError(guard.error().display().c_str());
        return;
      }
      const SourceList list = SourceList::of_view(guard->view(), guard->view().published_seq());
      auto found = list.node_by_id(probe);
      if (!found || !*found) state.SkipWithError("lookup failed");
      benchmark::DoNotOptimize(found);
    }
    const auto stop = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    if (Status closed = engine->close(false); !closed) state.SkipWithError(closed.error().display().c_str());
  }
  report_size(state, f);
  state.counters["verify_in_read"] = verify_in_read ? 1 : 0;
}

void BM_VerifySegments(benchmark::State& state) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto opened = open_database(f.dir.db(), options());
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      return;
    }
    EngineHandle engine = std::move(*opened);
    const auto view = engine->current_view();
    const auto start = Clock::now();
    Status ok = verify_segment_payloads(view->sources().segments);
    const auto stop = Clock::now();
    if (!ok) state.SkipWithError(ok.error().display().c_str());
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    if (Status closed = engine->close(false); !closed) state.SkipWithError(closed.error().display().c_str());
  }
  report_size(state, f);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.segment_bytes));
}

// Every iteration opens and closes the database outside the timer: fixed iteration counts keep the run
// short where the timed part is tiny.
BENCHMARK(BM_OpenDatabase)
    ->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstRead)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 1}})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifySegments)
    ->Arg(10000)->Arg(100000)->Arg(1000000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
