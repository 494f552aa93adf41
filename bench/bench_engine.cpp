// The open database end to end, on a real directory under /tmp:
//   - BM_SingleWrite: one commit of one node upsert through the coordinator (queue, log, apply, republish),
//     immediate mode (every commit synced) and group commit (synced by the sync thread). Each iteration is
//     timed on its own; counters p50_us and p99_us are the median and 99th percentile of those latencies.
//   - BM_FlushRequest: the Flush request alone (freeze, segment write and publication) on an active memtable
//     filled to the argument's MiB of estimated size with nodes (key and three properties) and two edges per
//     node. Filling is not timed.
//   - BM_Reopen: open_database on a directory whose active log holds the argument's count of node upserts,
//     one commit each, left in the log by a forced close, so that open replays all of them. Counters: the
//     directory's size (nearly all of it the log) and the replay rate.
// Automatic freezing and the memtable caps are off wherever the memtable is filled, so that everything
// written stays in the active memtable and its log.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "bench_fixture.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/database_open.hpp"
#include "engine/engine_state.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable.hpp"
#include "wal/wal_op.hpp"

namespace {

using namespace velvaroot;
using velvaroot::bench::TempDir;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kTimestamp = 1700000000000;

DbOptions bench_options(bool immediate) {
  DbOptions options;
  options.wal_sync_mode = immediate ? WalSyncMode::immediate() : WalSyncMode::group_commit();
  options.memtable_flush_threshold = 0;
  options.memtable_hard_cap_bytes = 0;
  options.max_immutable_memtables = 0;
  options.compact_after_n_flushes = 0;
  return options;
}

WalOp node_op(std::uint64_t n, bool with_props) {
  NodeRecord record;
  record.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{1});
  record.key = "person-" + std::to_string(n);
  if (with_props) {
    record.props.set("name", PropValue::string("name " + std::to_string(n)));
    record.props.set("age", PropValue::integer(static_cast<std::int64_t>(n % 90)));
    record.props.set("score", PropValue::floating(static_cast<double>(n) * 0.25));
  }
  record.created_at = kTimestamp;
  record.updated_at = kTimestamp + static_cast<std::int64_t>(n);
  record.weight = 1.0f;
  return WalOp::Node{std::move(record)};
}

WalOp edge_op(NodeId from, NodeId to, LabelId label) {
  EdgeRecord record;
  record.from = from;
  record.to = to;
  record.label_id = label;
  record.created_at = kTimestamp;
  record.updated_at = kTimestamp;
  record.weight = 0.5f;
  record.valid_from = 0;
  record.valid_to = std::numeric_limits<std::int64_t>::max();
  return WalOp::Edge{std::move(record)};
}

// Commits `ops`; the error's text on failure.
Result<std::vector<std::uint64_t>> commit(EngineHandle& engine, std::vector<WalOp> ops) {
  auto reply = expect_reply<core_reply::Ids>(engine->submit_core_write_request(core_op::CommitOps{std::move(ops)}));
  if (!reply) return fail(std::move(reply.error()));
  return std::move(reply->ids);
}

// Registers node label 1 ("Person") and edge labels 1 and 2.
Result<std::vector<std::uint64_t>> ensure_labels(EngineHandle& engine) {
  return commit(engine, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0},
                         WalOp::EnsureEdgeLabel{"LIKES", 0}});
}

std::uint64_t active_memtable_bytes(EngineHandle& engine) {
  return engine->current_view()->sources().active_memtable->estimated_bytes();
}

std::uint64_t directory_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

double percentile_us(std::vector<double>& sorted_ns, double q) {
  if (sorted_ns.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted_ns.size()));
  const std::size_t at = std::min(sorted_ns.size() - 1, rank);
  return sorted_ns[at] / 1000.0;
}

// ------------------------------------------------------------------------------------------------------

void BM_SingleWrite(benchmark::State& state, bool immediate) {
  TempDir dir("engine");
  auto opened = open_database(dir.db(), bench_options(immediate));
  if (!opened) {
    state.SkipWithError(opened.error().display().c_str());
    return;
  }
  EngineHandle engine = std::move(*opened);
  if (auto labels = ensure_labels(engine); !labels) {
    state.SkipWithError(labels.error().display().c_str());
    return;
  }
  std::vector<double> latencies_ns;
  latencies_ns.reserve(static_cast<std::size_t>(state.max_iterations));
  std::uint64_t n = 0;
  for (auto _ : state) {
    std::vector<WalOp> ops;
    ops.push_back(node_op(++n, false));
    const auto start = Clock::now();
    auto ids = commit(engine, std::move(ops));
    const auto end = Clock::now();
    if (!ids) {
      state.SkipWithError(ids.error().display().c_str());
      break;
    }
    latencies_ns.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  std::sort(latencies_ns.begin(), latencies_ns.end());
  state.counters["p50_us"] = percentile_us(latencies_ns, 0.50);
  state.counters["p99_us"] = percentile_us(latencies_ns, 0.99);
  state.counters["max_us"] = latencies_ns.empty() ? 0.0 : latencies_ns.back() / 1000.0;
  state.SetItemsProcessed(state.iterations());
  if (auto closed = engine->close(/*force=*/true); !closed) state.SkipWithError(closed.error().display().c_str());
}

BENCHMARK_CAPTURE(BM_SingleWrite, immediate, true)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SingleWrite, group_commit, false)
    ->Iterations(50000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ------------------------------------------------------------------------------------------------------

// Fills the active memtable until its estimate reaches `target_bytes`: rounds of 512 nodes in one commit,
// then two edges per node in a second commit, each edge to an earlier node. Returns nodes and edges added.
Status fill_memtable(EngineHandle& engine, std::uint64_t target_bytes, std::uint64_t& nodes, std::uint64_t& edges) {
  constexpr std::uint64_t kRound = 512;
  std::vector<NodeId> ids;
  while (active_memtable_bytes(engine) < target_bytes) {
    std::vector<WalOp> node_ops;
    node_ops.reserve(kRound);
    for (std::uint64_t i = 0; i < kRound; ++i) node_ops.push_back(node_op(nodes + i + 1, true));
    auto created = commit(engine, std::move(node_ops));
    if (!created) return fail(std::move(created.error()));
    nodes += kRound;
    ids.insert(ids.end(), created->begin(), created->end());
    std::vector<WalOp> edge_ops;
    edge_ops.reserve(2 * kRound);
    for (std::size_t i = ids.size() - kRound; i < ids.size(); ++i) {
      for (LabelId label = 1; label <= 2; ++label) {
        const std::size_t to = (i * 7919 + label) % (i + 1);
        edge_ops.push_back(edge_op(ids[i], ids[to], label));
      }
    }
    auto linked = commit(engine, std::move(edge_ops));
    if (!linked) return fail(std::move(linked.error()));
    edges += 2 * kRound;
  }
  return {};
}

void BM_FlushRequest(benchmark::State& state) {
  const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
  TempDir dir("engine");
  auto opened = open_database(dir.db(), bench_options(/*immediate=*/false));
  if (!opened) {
    state.SkipWithError(opened.error().display().c_str());
    return;
  }
  EngineHandle engine = std::move(*opened);
  if (auto labels = ensure_labels(engine); !labels) {
    state.SkipWithError(labels.error().display().c_str());
    return;
  }
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::uint64_t segment_bytes = 0;
  double fill_seconds = 0.0;
  for (auto _ : state) {
    std::uint64_t round_nodes = 0;
    std::uint64_t round_edges = 0;
    const auto fill_start = Clock::now();
    if (auto filled = fill_memtable(engine, mib << 20, round_nodes, round_edges); !filled) {
      state.SkipWithError(filled.error().display().c_str());
      break;
    }
    fill_seconds = std::chrono::duration<double>(Clock::now() - fill_start).count();
    nodes = round_nodes;
    edges = round_edges;
    const auto start = Clock::now();
    auto reply = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
    const auto end = Clock::now();
    if (!reply || !reply->segment) {
      state.SkipWithError(reply ? "flush wrote no segment" : reply.error().display().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    segment_bytes = directory_bytes(segment_dir_path(dir.db(), reply->segment->id));
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["edges"] = static_cast<double>(edges);
  state.counters["segment_bytes"] = static_cast<double>(segment_bytes);
  state.counters["fill_s"] = fill_seconds;
  const double flushed_mib = static_cast<double>(mib) * static_cast<double>(state.iterations());
  state.counters["memtable_MiB_per_s"] = benchmark::Counter(flushed_mib, benchmark::Counter::kIsRate);
  if (auto closed = engine->close(/*force=*/true); !closed) state.SkipWithError(closed.error().display().c_str());
}

BENCHMARK(BM_FlushRequest)->ArgName("MiB")->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FlushRequest)->ArgName("MiB")->Arg(128)->Iterations(2)->Unit(benchmark::kMillisecond)->UseManualTime();

// ------------------------------------------------------------------------------------------------------

void BM_Reopen(benchmark::State& state) {
  const std::uint64_t count = static_cast<std::uint64_t>(state.range(0));
  TempDir dir("engine");
  const DbOptions options = bench_options(/*immediate=*/false);
  {
    auto opened = open_database(dir.db(), options);
    if (!opened) {
      state.SkipWithError(opened.error().display().c_str());
      return;
    }
    EngineHandle engine = std::move(*opened);
    if (auto labels = ensure_labels(engine); !labels) {
      state.SkipWithError(labels.error().display().c_str());
      return;
    }
    for (std::uint64_t n = 1; n <= count; ++n) {
      std::vector<WalOp> ops;
      ops.push_back(node_op(n, false));
      if (auto ids = commit(engine, std::move(ops)); !ids) {
        state.SkipWithError(ids.error().display().c_str());
        return;
      }
    }
    if (auto closed = engine->close(/*force=*/true); !closed) {
      state.SkipWithError(closed.error().display().c_str());
      return;
    }
  }
  const std::uint64_t db_bytes = directory_bytes(dir.db());
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reopened = open_database(dir.db(), options);
    const auto end = Clock::now();
    if (!reopened) {
      state.SkipWithError(reopened.error().display().c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    // The replay must have brought every node back; a reopen that skipped the log would be fast and wrong.
    if (reopened->get()->current_view()->sources().active_memtable->max_node_id() != count) {
      state.SkipWithError("reopen did not replay every upsert");
      break;
    }
    if (auto closed = (*reopened)->close(/*force=*/true); !closed) {
      state.SkipWithError(closed.error().display().c_str());
      break;
    }
  }
  state.counters["db_bytes"] = static_cast<double>(db_bytes);
  const double replayed = static_cast<double>(count) * static_cast<double>(state.iterations());
  state.counters["upserts_per_s"] = benchmark::Counter(replayed, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Reopen)
    ->ArgName("upserts")
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
