// Flush of one frozen memtable to a real directory under /tmp: snapshot, core components, degree sidecar,
// index components, manifest, rename and every sync. The argument is the memtable's estimated size in MiB;
// the memtable holds nodes with one label, a key and three properties (one in eight with a 16-value dense
// vector) and two edges per node, filled until its estimate reaches the size. Counters: nodes, edges, the
// segment's bytes on disk, and the flush rate in memtable MiB per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "common/file_io.hpp"
#include "engine/flush_writer.hpp"
#include "engine/manifest.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"
#include "wal/wal_op.hpp"

namespace {

using namespace velvaroot;

struct Frozen {
  std::shared_ptr<Memtable> memtable;
  std::shared_ptr<const DegreeCache> degrees;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
};

Frozen build_memtable(std::uint64_t target_bytes) {
  Frozen f;
  f.memtable = Memtable::create();
  auto labels = NodeLabelSet::from_ids(std::vector<LabelId>{1});
  SeqNo seq = 1;
  DegreeDeltaMap deltas;
  while (f.memtable->estimated_bytes() < target_bytes) {
    const NodeId id = ++f.nodes;
    NodeRecord n;
    n.id = id;
    n.labels = *labels;
    n.key = "person-" + std::to_string(id);
    n.props.set("name", PropValue::string("name " + std::to_string(id)));
    n.props.set("age", PropValue::integer(static_cast<std::int64_t>(id % 90)));
    n.props.set("score", PropValue::floating(static_cast<double>(id) * 0.25));
    n.created_at = 1700000000000;
    n.updated_at = 1700000000000 + static_cast<std::int64_t>(id);
    n.weight = 1.0f;
    if (id % 8 == 0) n.dense_vector = std::vector<float>(16, static_cast<float>(id));
    f.memtable->apply_committed_op(WalOp{WalOp::Node{std::move(n)}}, seq++);
    for (int k = 0; k < 2 && id > 1; ++k) {
      EdgeRecord e;
      e.id = ++f.edges;
      e.from = id;
      e.to = 1 + (id * 7919 + static_cast<NodeId>(k)) % (id - 1);
      e.label_id = 1 + static_cast<LabelId>(k);
      e.created_at = 1700000000000;
      e.updated_at = 1700000000000;
      e.weight = 0.5f;
      e.valid_from = 0;
      e.valid_to = std::numeric_limits<std::int64_t>::max();
      degree_deltas_add_edge(deltas, EdgeDegreeFields::of(e));
      f.memtable->apply_committed_op(WalOp{WalOp::Edge{std::move(e)}}, seq++);
    }
  }
  f.degrees = degree_delta_accumulate(DegreeCache::new_empty(), std::move(deltas));
  return f;
}

std::uint64_t directory_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

void BM_FlushMemtable(benchmark::State& state) {
  const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
  const Frozen frozen = build_memtable(mib << 20);
  const std::filesystem::path db =
      std::filesystem::temp_directory_path() / ("velvaroot_bench_flush_" + std::to_string(::getpid()));
  std::filesystem::remove_all(db);
  FlushWriterEnv env;
  env.fs = &posix_file_system();
  std::uint64_t id = 0;
  std::uint64_t segment_bytes = 0;
  for (auto _ : state) {
    ++id;
    BgFlushJob job{.temp_dir = output_segment_dir_path(db.string(), id),
                   .segment_dir = segment_dir_path(db.string(), id),
                   .memtable = frozen.memtable,
                   .degree_cache = frozen.degrees,
                   .epoch_id = id,
                   .segment_id = id,
                   .wal_generation_id = id,
                   .dense_vector_config = std::nullopt};
    auto written = flush_write_segment_job(job, {}, env);
    if (!written) {
      state.SkipWithError(written.error().message.c_str());
      break;
    }
    state.PauseTiming();
    segment_bytes = directory_bytes(job.segment_dir);
    std::filesystem::remove_all(job.segment_dir);
    state.ResumeTiming();
  }
  std::filesystem::remove_all(db);
  state.counters["nodes"] = static_cast<double>(frozen.nodes);
  state.counters["edges"] = static_cast<double>(frozen.edges);
  state.counters["segment_bytes"] = static_cast<double>(segment_bytes);
  const double flushed_mib = static_cast<double>(mib) * static_cast<double>(state.iterations());
  state.counters["memtable_MiB_per_s"] = benchmark::Counter(flushed_mib, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_FlushMemtable)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
