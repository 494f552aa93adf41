// Flush of one frozen memtable to a real directory under /tmp: snapshot, core components, degree sidecar,
// index components, manifest, rename and every sync. Nodes carry one label, a key and three properties (one
// in eight with a 16-value dense vector); edges join a node to earlier ones under two labels. No secondary
// index, sparse vector or HNSW hook is set, so the sidecar jobs are the node side and the edge side.
//
// BM_FlushMemtable takes the memtable's estimated size in MiB and fills it with two edges per node until
// its estimate reaches the size; it reports the flush rate in memtable MiB per second.
//
// BM_FlushRecords takes a node count and an edge count (100k nodes and 300k edges: about what a load's
// memtable holds at the default flush threshold; then about a million records together) and reports the
// throughput in segment bytes and in records (nodes + edges) per second, with the mean time of each flush
// phase in milliseconds ("ms_<phase>") and its share of the flush time ("pct_<phase>"). "ms_other" is what
// no phase measured: the wait for the statistics branch of the fork-join, and the job's own bookkeeping.
// "ms_index_encoding" is the encoding of the index components, which runs beside the record components
// and so lies inside "ms_core_records".
//
// "heap_peak_MB" is the most heap the flush held at once above what was live when it started (the frozen
// memtable's own records are not in it): every operator new and delete of the process is counted.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>

#include "common/file_io.hpp"
#include "engine/flush/flush_writer.hpp"
#include "engine/manifest/manifest.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"
#include "wal/wal_op.hpp"

namespace heap_count {

std::atomic<std::int64_t> live{0};
std::atomic<std::int64_t> peak{0};

void added(void* p) noexcept {
  if (p == nullptr) return;
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void removed(void* p) noexcept {
  if (p != nullptr) live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

// Starts a new peak from what is live now; returns that base.
std::int64_t restart() noexcept {
  const std::int64_t base = live.load(std::memory_order_relaxed);
  peak.store(base, std::memory_order_relaxed);
  return base;
}

void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  added(p);
  return p;
}

void* allocate_aligned(std::size_t n, std::align_val_t align) {
  void* p = nullptr;
  if (posix_memalign(&p, std::max(sizeof(void*), static_cast<std::size_t>(align)), n == 0 ? 1 : n) != 0) {
    throw std::bad_alloc();
  }
  added(p);
  return p;
}

void release(void* p) noexcept {
  removed(p);
  std::free(p);
}

}  // namespace heap_count

void* operator new(std::size_t n) {
  return heap_count::allocate(n);
}
void* operator new[](std::size_t n) {
  return heap_count::allocate(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return heap_count::allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return heap_count::allocate_aligned(n, a);
}
void operator delete(void* p) noexcept {
  heap_count::release(p);
}
void operator delete[](void* p) noexcept {
  heap_count::release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  heap_count::release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  heap_count::release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  heap_count::release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  heap_count::release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  heap_count::release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  heap_count::release(p);
}

namespace {

using namespace velvaroot;

struct Frozen {
  std::shared_ptr<Memtable> memtable;
  std::shared_ptr<const DegreeCache> degrees;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
};

// Fills a memtable the way a write load would: each node, then the edges it gains, each in its own op.
class MemtableFiller {
 public:
  MemtableFiller() : labels_(*NodeLabelSet::from_ids(std::vector<LabelId>{1})) { f_.memtable = Memtable::create(); }

  std::uint64_t estimated_bytes() const { return f_.memtable->estimated_bytes(); }
  std::uint64_t nodes() const noexcept { return f_.nodes; }
  std::uint64_t edges() const noexcept { return f_.edges; }

  void add_node() {
    const NodeId id = ++f_.nodes;
    NodeRecord n;
    n.id = id;
    n.labels = labels_;
    n.key = "person-" + std::to_string(id);
    n.props.set("name", PropValue::string("name " + std::to_string(id)));
    n.props.set("age", PropValue::integer(static_cast<std::int64_t>(id % 90)));
    n.props.set("score", PropValue::floating(static_cast<double>(id) * 0.25));
    n.created_at = 1700000000000;
    n.updated_at = 1700000000000 + static_cast<std::int64_t>(id);
    n.weight = 1.0f;
    if (id % 8 == 0) n.dense_vector = std::vector<float>(16, static_cast<float>(id));
    f_.memtable->apply_committed_op(WalOp{WalOp::Node{std::move(n)}}, seq_++);
  }

  // An edge from the newest node to an earlier one; the newest node must not be the first.
  void add_edge() {
    const NodeId from = f_.nodes;
    EdgeRecord e;
    e.id = ++f_.edges;
    e.from = from;
    e.to = 1 + (from * 7919 + e.id) % (from - 1);
    e.label_id = 1 + static_cast<LabelId>(e.id % 2);
    e.created_at = 1700000000000;
    e.updated_at = 1700000000000;
    e.weight = 0.5f;
    e.valid_from = 0;
    e.valid_to = std::numeric_limits<std::int64_t>::max();
    degree_deltas_add_edge(deltas_, EdgeDegreeFields::of(e));
    f_.memtable->apply_committed_op(WalOp{WalOp::Edge{std::move(e)}}, seq_++);
  }

  Frozen freeze() && {
    f_.degrees = degree_delta_accumulate(DegreeCache::new_empty(), std::move(deltas_));
    return std::move(f_);
  }

 private:
  NodeLabelSet labels_;
  Frozen f_;
  SeqNo seq_ = 1;
  DegreeDeltaMap deltas_;
};

Frozen build_memtable_of_size(std::uint64_t target_bytes) {
  MemtableFiller filler;
  while (filler.estimated_bytes() < target_bytes) {
    filler.add_node();
    for (int k = 0; k < 2 && filler.nodes() > 1; ++k) filler.add_edge();
  }
  return std::move(filler).freeze();
}

// Edges are spread evenly over the nodes: after node i, the edge count is edge_count * i / node_count.
Frozen build_memtable_of_counts(std::uint64_t node_count, std::uint64_t edge_count) {
  MemtableFiller filler;
  for (std::uint64_t i = 1; i <= node_count; ++i) {
    filler.add_node();
    if (i == 1) continue;
    const std::uint64_t due = edge_count * i / node_count;
    while (filler.edges() < due) filler.add_edge();
  }
  return std::move(filler).freeze();
}

std::uint64_t directory_bytes(const std::filesystem::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

std::filesystem::path bench_database_dir() {
  std::filesystem::path db = std::filesystem::path("/tmp") / ("velvaroot_bench_flush_" + std::to_string(::getpid()));
  std::filesystem::remove_all(db);
  return db;
}

BgFlushJob flush_job(const std::filesystem::path& db, const Frozen& frozen, std::uint64_t id) {
  return BgFlushJob{.temp_dir = output_segment_dir_path(db.string(), id),
                    .segment_dir = segment_dir_path(db.string(), id),
                    .memtable = frozen.memtable,
                    .degree_cache = frozen.degrees,
                    .epoch_id = id,
                    .segment_id = id,
                    .wal_generation_id = id,
                    .dense_vector_config = std::nullopt};
}

void BM_FlushMemtable(benchmark::State& state) {
  const std::uint64_t mib = static_cast<std::uint64_t>(state.range(0));
  const Frozen frozen = build_memtable_of_size(mib << 20);
  const std::filesystem::path db = bench_database_dir();
  FlushWriterEnv env;
  env.fs = &posix_file_system();
  std::uint64_t id = 0;
  std::uint64_t segment_bytes = 0;
  for (auto _ : state) {
    const BgFlushJob job = flush_job(db, frozen, ++id);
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

void BM_FlushRecords(benchmark::State& state) {
  const Frozen frozen =
      build_memtable_of_counts(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  const std::filesystem::path db = bench_database_dir();
  FlushPhaseTimes phases;
  FlushWriterEnv env;
  env.fs = &posix_file_system();
  env.phase_times = &phases;
  std::uint64_t id = 0;
  std::uint64_t segment_bytes = 0;
  std::chrono::nanoseconds flush_time{};
  std::int64_t heap_peak = 0;
  for (auto _ : state) {
    const BgFlushJob job = flush_job(db, frozen, ++id);
    const std::int64_t heap_base = heap_count::restart();
    const auto start = std::chrono::steady_clock::now();
    auto written = flush_write_segment_job(job, {}, env);
    flush_time += std::chrono::steady_clock::now() - start;
    heap_peak = std::max(heap_peak, heap_count::peak.load(std::memory_order_relaxed) - heap_base);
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
  if (state.iterations() == 0 || flush_time.count() == 0) return;

  const double iterations = static_cast<double>(state.iterations());
  const double records = static_cast<double>(frozen.nodes + frozen.edges);
  state.counters["nodes"] = static_cast<double>(frozen.nodes);
  state.counters["edges"] = static_cast<double>(frozen.edges);
  state.counters["segment_MB"] = static_cast<double>(segment_bytes) / 1e6;
  state.counters["heap_peak_MB"] = static_cast<double>(heap_peak) / 1e6;
  state.counters["segment_MB_per_s"] =
      benchmark::Counter(static_cast<double>(segment_bytes) / 1e6 * iterations, benchmark::Counter::kIsRate,
                         benchmark::Counter::OneK::kIs1000);
  state.counters["records_per_s"] = benchmark::Counter(records * iterations, benchmark::Counter::kIsRate);

  const auto report = [&](const char* name, std::chrono::nanoseconds phase) {
    const double ms = std::chrono::duration<double, std::milli>(phase).count() / iterations;
    state.counters[std::string("ms_") + name] = ms;
    state.counters[std::string("pct_") + name] =
        100.0 * static_cast<double>(phase.count()) / static_cast<double>(flush_time.count());
  };
  report("snapshot", phases.snapshot);
  report("core_records", phases.core_records);
  report("sidecar_jobs", phases.sidecar_jobs);
  report("index_components", phases.index_components);
  report("core_finish", phases.core_finish);
  report("publish", phases.publish);
  report("other", flush_time - phases.snapshot - phases.core_records - phases.sidecar_jobs - phases.index_components -
                       phases.core_finish - phases.publish);
  // Beside the record components, so inside core_records: shown on its own, not in the sum above.
  state.counters["ms_index_encoding"] =
      std::chrono::duration<double, std::milli>(phases.index_encoding).count() / iterations;
  state.counters["ms_flush"] = std::chrono::duration<double, std::milli>(flush_time).count() / iterations;
}

BENCHMARK(BM_FlushMemtable)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FlushRecords)
    ->Args({100'000, 300'000})
    ->Args({350'000, 650'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
