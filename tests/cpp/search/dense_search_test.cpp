// Dense vector search over whole databases: graphs built at flush, checked at open, searched per segment,
// and the search over memtables and segments compared with a brute-force model of the visible nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "engine/database_testing.hpp"
#include "engine/engine_testing.hpp"
#include "engine/ext/dense_vector_extensions.hpp"
#include "search/dense_vector_search.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "vector/dense_hnsw.hpp"
#include "vector/dense_hnsw_search.hpp"

namespace velvaroot {
namespace {

using testing::commit;
using testing::make_temp_dir;
using testing::open_or_die;

std::shared_ptr<const EngineExtensions> extensions(bool with_graphs) {
  auto ext = std::make_shared<EngineExtensions>(*default_engine_extensions());
  if (with_graphs) {
    install_dense_vector_extensions(*ext);
  } else {
    ext->flush_sidecar_hooks.dense_hnsw = nullptr;
  }
  return ext;
}

// `compact_after`: background compaction after that many flushes; the default holds it off, so that the
// segments a test sees are exactly the flushed ones.
DbOptions dense_options(std::uint32_t dim, DenseMetric metric, std::uint32_t compact_after = 1000) {
  DbOptions options = testing::immediate_options();
  options.dense_vector = DenseVectorConfig{dim, metric, HnswConfig{}};
  options.compact_after_n_flushes = compact_after;
  return options;
}

EngineHandle open_dense(const std::string& dir, const DbOptions& options, bool with_graphs) {
  auto opened = open_database(dir, options, posix_file_system(), extensions(with_graphs));
  if (!opened) ADD_FAILURE() << opened.error().display();
  return opened ? std::move(*opened) : EngineHandle();
}

void ensure_labels(EngineHandle& engine) {
  auto made = commit(engine, {WalOp::EnsureNodeLabel{"A", 1}, WalOp::EnsureNodeLabel{"B", 2}});
  ASSERT_TRUE(made) << made.error().display();
}

WalOp vector_node(NodeId id, LabelId label, std::optional<std::vector<float>> dense) {
  WalOp op = testing::node_op(label, "k" + std::to_string(id), id);
  std::get<WalOp::Node>(op.op).record.dense_vector = std::move(dense);
  return op;
}

std::vector<float> random_vector(std::mt19937& rng, std::uint32_t dim) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(dim);
  for (float& x : v) x = d(rng);
  return v;
}

void flush(EngineHandle& engine) {
  auto reply = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
  ASSERT_TRUE(reply) << reply.error().display();
}

Result<std::vector<VectorHit>> search(EngineHandle& engine, const std::vector<float>& q, std::uint64_t k,
                                      std::optional<std::uint64_t> ef = std::nullopt, const IdSet* scope = nullptr,
                                      ResolvedNodeLabelFilter filter = ResolvedNodeLabelFilter::all_nodes()) {
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  DenseSearchQuery query{.dense_query = &q, .label_filter = filter, .ef_search = ef, .k = k, .scope = scope};
  return vector_search_dense(guard->view(), guard->view().published_seq(), query);
}

// The exact answer over a model of the visible nodes: id -> (label, vector).
struct ModelNode {
  LabelId label = 0;
  std::optional<std::vector<float>> vector;
};
std::vector<VectorHit> brute_force(const std::map<NodeId, ModelNode>& model, const std::vector<float>& q,
                                   std::uint8_t metric, std::uint64_t k, const IdSet* scope,
                                   std::optional<LabelId> label) {
  const float qn = dense_vector_norm(q);
  std::vector<VectorHit> hits;
  for (const auto& [id, node] : model) {
    if (!node.vector) continue;
    if (scope != nullptr && !scope->contains(id)) continue;
    if (label && node.label != *label) continue;
    hits.push_back({id, dense_score(metric, q, qn, *node.vector)});
  }
  sort_vector_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

TEST(DenseVectorSearch, ChecksInOrder) {
  const std::string dir = make_temp_dir();
  EngineHandle plain = open_or_die(dir + "/plain", testing::immediate_options());
  const std::vector<float> q{1.0f, 2.0f, 3.0f};
  auto k0 = search(plain, q, 0);
  ASSERT_TRUE(k0);
  EXPECT_TRUE(k0->empty()) << "k = 0 answers before the configuration is looked at";
  auto unconfigured = search(plain, q, 3);
  ASSERT_FALSE(unconfigured);
  EXPECT_EQ(unconfigured.error().display(),
            "invalid operation: dense vector search is not configured; open the database with a dense vector "
            "dimension before using dense queries");
  {
    auto guard = plain->begin_read();
    ASSERT_TRUE(guard);
    auto missing = vector_search_dense(guard->view(), guard->view().published_seq(), DenseSearchQuery{.k = 0});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "invalid operation: vector_search(mode=\"dense\") requires dense_query");
  }
  EngineHandle dense = open_dense(dir + "/dense", dense_options(4, DenseMetric::Cosine), true);
  auto wrong_length = search(dense, q, 3, std::uint64_t{0});
  ASSERT_FALSE(wrong_length);
  EXPECT_EQ(wrong_length.error().message(), "dense vector length 3 does not match configured dimension 4");
  auto zero_ef = search(dense, {1, 2, 3, 4}, 3, std::uint64_t{0});
  ASSERT_FALSE(zero_ef);
  EXPECT_EQ(zero_ef.error().display(), "invalid operation: vector_search ef_search must be > 0");
}

// A random history of writes, deletions, vector removals and flushes, with background compaction merging
// the segments every second flush while the searches run; after each round the search equals the
// brute-force answer over the visible nodes, with and without graphs, for every metric, with label filters
// and scopes.
TEST(DenseVectorSearch, MatchesBruteForceOverMemtablesAndSegments) {
  const std::uint32_t seed = 20261212;
  for (bool graphs : {false, true}) {
    for (DenseMetric metric : {DenseMetric::Cosine, DenseMetric::Euclidean, DenseMetric::DotProduct}) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " graphs " << graphs << " metric "
                                        << static_cast<int>(metric));
      std::mt19937 rng(seed + static_cast<std::uint32_t>(metric));
      const std::uint32_t dim = 6;
      const std::string dir = make_temp_dir();
      EngineHandle engine = open_dense(dir, dense_options(dim, metric, 2), graphs);
      ASSERT_TRUE(engine);
      ensure_labels(engine);
      std::map<NodeId, ModelNode> model;
      std::uniform_int_distribution<NodeId> pick(1, 400);
      // A deleted id is never written again: the engine hands out node ids from a counter and never reuses
      // one, and compaction relies on that when it applies every input's deletions to the merged nodes.
      IdSet retired;
      for (int round = 0; round < 6; ++round) {
        std::vector<WalOp> ops;
        for (int i = 0; i < 150; ++i) {
          const NodeId id = pick(rng);
          const int what = static_cast<int>(rng() % 10);
          if (retired.contains(id)) continue;
          const LabelId label = 1 + static_cast<LabelId>(rng() % 2);
          if (what < 6) {
            auto v = random_vector(rng, dim);
            ops.push_back(vector_node(id, label, v));
            model[id] = ModelNode{label, v};
          } else if (what < 8) {
            ops.push_back(vector_node(id, label, std::nullopt));
            model[id] = ModelNode{label, std::nullopt};
          } else {
            ops.push_back(WalOp::DeleteNode{id, 1000});
            model.erase(id);
            retired.insert(id);
          }
        }
        auto written = commit(engine, std::move(ops));
        ASSERT_TRUE(written) << written.error().display();
        if (round % 3 != 2) flush(engine);

        for (int t = 0; t < 5; ++t) {
          const std::vector<float> q = random_vector(rng, dim);
          const std::uint64_t k = 1 + rng() % 40;
          const auto m = static_cast<std::uint8_t>(metric);
          auto got = search(engine, q, k, std::uint64_t{1 + rng() % 16});
          ASSERT_TRUE(got) << got.error().display();
          EXPECT_EQ(*got, brute_force(model, q, m, k, nullptr, std::nullopt)) << "round " << round;

          IdSet scope;
          for (int s = 0; s < 60; ++s) scope.insert(pick(rng));
          auto scoped = search(engine, q, k, std::nullopt, &scope);
          ASSERT_TRUE(scoped) << scoped.error().display();
          EXPECT_EQ(*scoped, brute_force(model, q, m, k, &scope, std::nullopt)) << "round " << round;

          NodeLabelSet one = *NodeLabelSet::from_ids(std::vector<LabelId>{2});
          auto filtered =
              search(engine, q, k, std::nullopt, nullptr, ResolvedNodeLabelFilter::of_labels(LabelFilterMode::Any, one));
          ASSERT_TRUE(filtered) << filtered.error().display();
          EXPECT_EQ(*filtered, brute_force(model, q, m, k, nullptr, LabelId{2})) << "round " << round;
        }
      }
      if (graphs) {
        auto guard = engine->begin_read();
        ASSERT_TRUE(guard);
        bool any_graph = false;
        for (const auto& s : guard->view().sources().segments) any_graph |= s->dense_hnsw_usable();
        EXPECT_TRUE(any_graph) << "the flushes wrote graphs";
      }
    }
  }
}

// Memtables of thousands of vectors, where the arena scan screens most points away: first the memtable
// alone, then a memtable that rewrites and deletes part of a flushed segment. Scopes above the direct-scoring
// size take the full path.
TEST(DenseVectorSearch, LargeMemtablesMatchBruteForce) {
  for (DenseMetric metric : {DenseMetric::Cosine, DenseMetric::Euclidean, DenseMetric::DotProduct}) {
    SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(metric));
    std::mt19937 rng(99 + static_cast<std::uint32_t>(metric));
    const std::uint32_t dim = 8;
    const std::string dir = make_temp_dir();
    EngineHandle engine = open_dense(dir, dense_options(dim, metric), true);
    ASSERT_TRUE(engine);
    ensure_labels(engine);
    std::map<NodeId, ModelNode> model;
    const auto write_round = [&](NodeId first, NodeId last, int deletions) {
      std::vector<WalOp> ops;
      for (NodeId id = first; id <= last; ++id) {
        const LabelId label = 1 + static_cast<LabelId>(rng() % 2);
        std::optional<std::vector<float>> v;
        if (rng() % 10 != 0) v = random_vector(rng, dim);
        ops.push_back(vector_node(id, label, v));
        model[id] = ModelNode{label, v};
      }
      for (int d = 0; d < deletions; ++d) {
        const NodeId id = first + rng() % (last - first + 1);
        ops.push_back(WalOp::DeleteNode{id, 1000});
        model.erase(id);
      }
      auto written = commit(engine, std::move(ops));
      ASSERT_TRUE(written) << written.error().display();
    };
    const auto check = [&](const char* stage) {
      const auto m = static_cast<std::uint8_t>(metric);
      IdSet scope;
      for (const auto& [id, node] : model) {
        if (id % 5 != 0) scope.insert(id);
      }
      ASSERT_GT(scope.size(), 2048u);
      for (std::uint64_t k : {1u, 10u, 150u}) {
        const std::vector<float> q = random_vector(rng, dim);
        auto got = search(engine, q, k);
        ASSERT_TRUE(got) << got.error().display();
        EXPECT_EQ(*got, brute_force(model, q, m, k, nullptr, std::nullopt)) << stage << " k " << k;
        auto scoped = search(engine, q, k, std::nullopt, &scope);
        ASSERT_TRUE(scoped) << scoped.error().display();
        EXPECT_EQ(*scoped, brute_force(model, q, m, k, &scope, std::nullopt)) << stage << " k " << k;
        NodeLabelSet one = *NodeLabelSet::from_ids(std::vector<LabelId>{2});
        auto filtered =
            search(engine, q, k, std::nullopt, nullptr, ResolvedNodeLabelFilter::of_labels(LabelFilterMode::Any, one));
        ASSERT_TRUE(filtered) << filtered.error().display();
        EXPECT_EQ(*filtered, brute_force(model, q, m, k, nullptr, LabelId{2})) << stage << " k " << k;
      }
    };
    write_round(1, 3000, 0);
    write_round(1, 600, 200);  // new versions and deletions of nodes the memtable already holds
    check("memtable");
    flush(engine);
    write_round(2000, 3400, 300);  // part of the segment rewritten or deleted, and new nodes
    check("memtable over a segment");
  }
}

struct BigSegment {
  std::string dir;
  EngineHandle engine;
  std::map<NodeId, ModelNode> model;
};

BigSegment big_segment(std::size_t n, std::uint32_t dim, DenseMetric metric, std::uint32_t seed) {
  BigSegment b;
  b.dir = make_temp_dir();
  b.engine = open_dense(b.dir, dense_options(dim, metric), true);
  ensure_labels(b.engine);
  std::mt19937 rng(seed);
  std::vector<WalOp> ops;
  for (NodeId id = 1; id <= n; ++id) {
    auto v = random_vector(rng, dim);
    ops.push_back(vector_node(id, 1, v));
    b.model[id] = ModelNode{1, v};
  }
  auto written = commit(b.engine, std::move(ops));
  if (!written) ADD_FAILURE() << written.error().display();
  flush(b.engine);
  return b;
}

// At the default m = 16 and ef_construction = 200 the graph alone finds nearly every true neighbour; the
// whole search, with its threshold scan, finds all of them.
TEST(DenseHnswSearch, RecallAgainstExactScan) {
  const std::uint32_t seed = 424242;
  const std::uint32_t dim = 16;
  BigSegment b = big_segment(2000, dim, DenseMetric::Cosine, seed);
  auto guard = b.engine->begin_read();
  ASSERT_TRUE(guard);
  ASSERT_EQ(guard->view().sources().segments.size(), 1u);
  const SegmentReader& segment = *guard->view().sources().segments[0];
  ASSERT_TRUE(segment.dense_hnsw_usable());
  std::mt19937 rng(seed + 1);
  std::size_t found = 0;
  std::size_t wanted = 0;
  for (int t = 0; t < 40; ++t) {
    const std::vector<float> q = random_vector(rng, dim);
    const auto exact = brute_force(b.model, q, kDenseMetricCosine, 10, nullptr, std::nullopt);
    auto graph = dense_hnsw_search_segment(segment, q, 10, 64);
    ASSERT_TRUE(graph) << graph.error().display();
    ASSERT_EQ(graph->size(), 10u);
    for (const VectorHit& h : exact) {
      found += std::count_if(graph->begin(), graph->end(), [&](const VectorHit& g) { return g.node_id == h.node_id; });
    }
    wanted += exact.size();
    // Scores of the graph path are those of the exact path for the same node, within rounding.
    for (const VectorHit& g : *graph) {
      EXPECT_NEAR(g.score, dense_score(kDenseMetricCosine, q, dense_vector_norm(q), *b.model[g.node_id].vector), 1e-5);
    }
    DenseSearchQuery query{.dense_query = &q, .ef_search = 16, .k = 10};
    auto full = vector_search_dense(guard->view(), guard->view().published_seq(), query);
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(*full, exact);
  }
  const double recall = static_cast<double>(found) / static_cast<double>(wanted);
  EXPECT_GE(recall, 0.95) << "recall@10 with ef_search 64: " << recall;

  // Scoped graph search keeps to the scope, even where the entry point lies outside it.
  IdSet scope;
  for (NodeId id = 1; id <= 2000; id += 7) scope.insert(id);
  const std::vector<float> q = random_vector(rng, dim);
  auto scoped = dense_hnsw_search_segment_scoped(segment, q, 10, 32, scope);
  ASSERT_TRUE(scoped);
  ASSERT_EQ(scoped->size(), 10u);
  for (const VectorHit& h : *scoped) EXPECT_TRUE(scope.contains(h.node_id));
  IdSet foreign{999999};
  auto none = dense_hnsw_search_segment_scoped(segment, q, 10, 32, foreign);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto k0 = dense_hnsw_search_segment(segment, q, 0, 32);
  ASSERT_TRUE(k0);
  EXPECT_TRUE(k0->empty());
}

std::string segment_file(const std::string& db, const SegmentReader& segment, const char* name) {
  return segment_dir_path(db, segment.segment_id()) + "/" + name;
}

void patch_file(const std::string& path, std::uint64_t at, std::span<const std::uint8_t> bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

constexpr std::uint64_t kIdentityHeaderBytes = 192;

// A damaged metadata header is refused at open: the segment opens without a usable graph, its components
// are recorded corrupt, and search answers from the exact scan.
TEST(DenseHnswFiles, DamagedMetadataRefusedAtOpen) {
  BigSegment b = big_segment(300, 4, DenseMetric::Euclidean, 9);
  std::string meta_path;
  {
    auto guard = b.engine->begin_read();
    ASSERT_TRUE(guard);
    meta_path = segment_file(b.dir, *guard->view().sources().segments[0], "dense_hnsw_meta.dat");
  }
  b.engine.reset();
  const std::uint8_t bad_version[] = {9};
  patch_file(meta_path, kIdentityHeaderBytes + 4, bad_version);
  b.engine = open_dense(b.dir, dense_options(4, DenseMetric::Euclidean), true);
  ASSERT_TRUE(b.engine);
  auto guard = b.engine->begin_read();
  ASSERT_TRUE(guard);
  const SegmentReader& segment = *guard->view().sources().segments[0];
  EXPECT_FALSE(segment.dense_hnsw_usable());
  const ComponentAvailability state = segment.cached_component_state(ComponentVariant::DenseHnswGraph);
  EXPECT_EQ(state.state, ComponentAvailability::State::CorruptIdentity);
  EXPECT_EQ(state.reason, "corrupt record: dense HNSW metadata version 9 is unsupported (expected 1)");
  const std::vector<float> q{0.5f, -1.0f, 2.0f, 0.0f};
  auto hits = search(b.engine, q, 7);
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_EQ(*hits, brute_force(b.model, q, kDenseMetricEuclidean, 7, nullptr, std::nullopt));
}

// Neighbour ids past the point count: the first read refuses the graph by its payload digest, the graph
// is marked unusable for good, and the database search still answers exactly through the segment scan.
TEST(DenseHnswFiles, DamagedGraphMarkedUnusableBeforeTheFirstSearch) {
  BigSegment b = big_segment(300, 4, DenseMetric::DotProduct, 11);
  std::string graph_path;
  std::vector<HnswPointEntry> points;
  {
    auto guard = b.engine->begin_read();
    ASSERT_TRUE(guard);
    const SegmentReader& segment = *guard->view().sources().segments[0];
    graph_path = segment_file(b.dir, segment, "dense_hnsw_graph.dat");
    auto cache = dense_hnsw_point_cache(segment);
    ASSERT_TRUE(cache);
    points = **cache;
  }
  b.engine.reset();
  // Every layer-0 neighbour id of every point becomes 300000.
  const std::uint8_t bad[] = {0xE0, 0x93, 0x04, 0x00};
  {
    std::ifstream in(graph_path, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const HnswPointEntry& p : points) {
      const std::uint64_t at = kIdentityHeaderBytes + p.graph_offset;
      const std::uint16_t count = static_cast<std::uint16_t>(file[at] | (file[at + 1] << 8));
      for (std::uint16_t j = 0; j < count; ++j) patch_file(graph_path, at + 4 + 4 * j, bad);
    }
  }
  b.engine = open_dense(b.dir, dense_options(4, DenseMetric::DotProduct), true);
  ASSERT_TRUE(b.engine);
  const std::vector<float> q{1.0f, 0.0f, -1.0f, 0.5f};
  {
    auto guard = b.engine->begin_read();
    ASSERT_TRUE(guard);
    const SegmentReader& segment = *guard->view().sources().segments[0];
    // The first read checks the graph's payload digest: the damaged graph is set aside before any search
    // walks its lists.
    EXPECT_FALSE(segment.dense_hnsw_usable());
    const std::string reason = segment.cached_component_state(ComponentVariant::DenseHnswMetadata).reason;
    EXPECT_TRUE(reason.starts_with("corrupt record: component DenseHnswGraph payload SHA-256 mismatch: expected "))
        << reason;
    EXPECT_EQ(segment.cached_component_state(ComponentVariant::DenseHnswGraph).reason, reason);
    auto later = dense_hnsw_search_segment(segment, q, 5, 5);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->empty());
  }
  b.engine.reset();
  b.engine = open_dense(b.dir, dense_options(4, DenseMetric::DotProduct), true);
  auto hits = search(b.engine, q, 9);
  ASSERT_TRUE(hits) << hits.error().display();
  EXPECT_EQ(*hits, brute_force(b.model, q, kDenseMetricDotProduct, 9, nullptr, std::nullopt));
}

}  // namespace
}  // namespace velvaroot
