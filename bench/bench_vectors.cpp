// Dense vectors: HNSW graph build time (the flush's sidecar job, in memory) and dense top-k query latency over
// one flushed segment with its graph. Run a Release build.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench_fixture.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/database_open.hpp"
#include "search/dense_vector_search.hpp"
#include "engine/engine_state.hpp"
#include "vector/dense_hnsw.hpp"

namespace velvaroot {
namespace {

std::vector<std::vector<float>> random_vectors(std::size_t n, std::uint32_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<std::vector<float>> out(n, std::vector<float>(dim));
  for (auto& v : out) {
    for (float& x : v) x = d(rng);
  }
  return out;
}

void BM_HnswBuild(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto dim = static_cast<std::uint32_t>(state.range(1));
  const auto vectors = random_vectors(n, dim, 7);
  std::vector<HnswBuildInput> inputs;
  // Ids start at 1, and the second field grows by 4 * dim per vector, the size of dim 4-byte
  // floats (256 for dim 64, so vector 2 gets 512).
  for (std::size_t i = 0; i < n; ++i) inputs.push_back(HnswBuildInput{i + 1, 4 * dim * i, vectors[i]});
  const DenseVectorConfigFields config{.dimension = dim, .metric = 0, .hnsw_m = 16, .hnsw_ef_construction = 200};
  // Each iteration rebuilds the whole graph from the same inputs. Only the build is timed, since
  // the vectors and inputs are made before the loop.
  for (auto _ : state) {
    auto built = build_dense_hnsw_graph(inputs, config);
    if (!built || !*built) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(built);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
// Arguments are (vector count, dimension), and the figure is reported as vectors per second.
BENCHMARK(BM_HnswBuild)->Args({10000, 64})->Args({50000, 64})->Unit(benchmark::kMillisecond)->UseRealTime();

// One database with one flushed segment of n vectors, shared by the query benchmarks.
struct SearchFixture {
  bench::TempDir dir{"vectors"};
  EngineHandle engine;
  std::vector<std::vector<float>> queries;

  // Each setup failure returns early. A failed open leaves engine empty, which BM_DenseSearch
  // reports as a skipped run.
  SearchFixture(std::size_t n, std::uint32_t dim) {
    DbOptions options;
    options.wal_sync_mode = WalSyncMode::immediate();
    options.dense_vector = DenseVectorConfig{dim, DenseMetric::Cosine, HnswConfig{}};
    auto opened = open_database(dir.db(), options);
    if (!opened) return;
    engine = std::move(*opened);
    const auto vectors = random_vectors(n, dim, 11);
    std::vector<WalOp> ops;
    for (std::size_t i = 0; i < n; ++i) {
      NodeRecord r;
      r.id = i + 1;
      r.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{1});
      r.key = "n" + std::to_string(i);
      r.dense_vector = vectors[i];
      ops.push_back(WalOp::Node{std::move(r)});
    }
    // All n nodes go in one commit, and one flush then writes them as a single segment that the
    // queries read.
    if (!expect_reply<core_reply::Ids>(engine->submit_core_write_request(core_op::CommitOps{std::move(ops)}))) return;
    if (!expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}))) return;
    queries = random_vectors(256, dim, 13);
  }
};

void BM_DenseSearch(benchmark::State& state) {
  // Being static, the fixture is built on the first call and shared by every argument set. Its
  // setup therefore runs once, before any timed loop.
  static SearchFixture fixture(50000, 64);
  if (!fixture.engine) {
    state.SkipWithError("setup failed");
    return;
  }
  const auto k = static_cast<std::uint64_t>(state.range(0));
  const auto ef = static_cast<std::uint64_t>(state.range(1));
  std::size_t next = 0;
  for (auto _ : state) {
    auto guard = fixture.engine->begin_read();
    // The queries cycle through the 256 fixed vectors, so iteration 300 uses query 44.
    const std::vector<float>& q = fixture.queries[next++ % fixture.queries.size()];
    DenseSearchQuery query{.dense_query = &q, .ef_search = ef, .k = k};
    // Each search reads through the guard opened in this iteration, at the view's published
    // sequence. k is the first argument and ef_search the second.
    auto hits = vector_search_dense(guard->view(), guard->view().published_seq(), query);
    if (!hits) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_DenseSearch)->Args({10, 64})->Args({10, 128})->Args({100, 128})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velvaroot

BENCHMARK_MAIN();
