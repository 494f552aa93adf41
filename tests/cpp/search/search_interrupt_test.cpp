// A vector search whose call is interrupted stops part way through the HNSW walk or the posting lists, and
// the stop is no verdict on the segment: its graph and postings stay in use for the next search.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/interrupt.hpp"
#include "engine/database_testing.hpp"
#include "engine/engine_testing.hpp"
#include "engine/ext/dense_vector_extensions.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "search/dense_vector_search.hpp"
#include "search/sparse_segment_scoring.hpp"
#include "search/sparse_vector_search.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {
namespace {

using testing::commit;
using testing::make_temp_dir;

constexpr std::uint32_t kDim = 4;
// Above the poll interval, so that a search that walks or merges them all polls at least once.
constexpr NodeId kNodes = 6000;

EngineHandle open_with_vectors(const std::string& dir) {
  auto ext = std::make_shared<EngineExtensions>(*default_engine_extensions());
  install_dense_vector_extensions(*ext);
  DbOptions options = testing::immediate_options();
  options.dense_vector = DenseVectorConfig{kDim, DenseMetric::Euclidean, HnswConfig{}};
  options.compact_after_n_flushes = 1000;
  auto opened = open_database(dir, options, posix_file_system(), ext);
  if (!opened) ADD_FAILURE() << opened.error().display();
  return opened ? std::move(*opened) : EngineHandle();
}

// kNodes nodes with a dense vector each and a sparse one over the same eight dimensions, in one segment
// or, unflushed, in the memtable.
void load(EngineHandle& engine, bool flush = true) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(0.1f, 1.0f);
  std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"V", 1}};
  for (NodeId id = 1; id <= kNodes; ++id) {
    WalOp op = testing::node_op(1, "v" + std::to_string(id), id);
    NodeRecord& record = std::get<WalOp::Node>(op.op).record;
    record.dense_vector = std::vector<float>{value(rng), value(rng), value(rng), value(rng)};
    std::vector<SparseEntry> sparse;
    for (std::uint32_t dim = 0; dim < 8; ++dim) sparse.push_back({dim, value(rng)});
    record.sparse_vector = std::move(sparse);
    ops.push_back(std::move(op));
  }
  auto made = commit(engine, std::move(ops));
  ASSERT_TRUE(made) << made.error().display();
  if (!flush) return;
  auto flushed = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
  ASSERT_TRUE(flushed) << flushed.error().display();
}

Result<std::vector<VectorHit>> dense(EngineHandle& engine) {
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  const std::vector<float> q{0.5f, 0.5f, 0.5f, 0.5f};
  // k one short of the graph's size: the walk (not an exact pass over the points) visits every point.
  DenseSearchQuery query{.dense_query = &q, .label_filter = ResolvedNodeLabelFilter::all_nodes(), .k = kNodes - 1};
  return vector_search_dense(guard->view(), guard->view().published_seq(), query);
}

Result<std::vector<VectorHit>> sparse(EngineHandle& engine) {
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  std::vector<SparseEntry> q;
  for (std::uint32_t dim = 0; dim < 8; ++dim) q.push_back({dim, 1.0f});
  SparseSearchQuery query;
  query.sparse_query = &q;
  query.label_filter = ResolvedNodeLabelFilter::all_nodes();
  query.k = kNodes;
  return vector_search_sparse(guard->view(), guard->view().published_seq(), query);
}

std::shared_ptr<const SegmentReader> only_segment(EngineHandle& engine) {
  auto guard = engine->begin_read();
  if (!guard || guard->view().sources().segments.size() != 1) return nullptr;
  return guard->view().sources().segments[0];
}

TEST(SearchInterrupt, AStoppedSearchFailsAndLeavesTheGraphAndPostingsInUse) {
  EngineHandle engine = open_with_vectors(make_temp_dir());
  load(engine);
  const std::shared_ptr<const SegmentReader> segment = only_segment(engine);
  ASSERT_TRUE(segment);
  ASSERT_TRUE(segment->dense_hnsw_usable());
  ASSERT_TRUE(sparse_segment_state(segment)->postings_usable());
  using Search = Result<std::vector<VectorHit>> (*)(EngineHandle&);
  const std::pair<const char*, Search> searches[] = {{"dense", &dense}, {"sparse", &sparse}};
  for (const auto& [name, search] : searches) {
    SCOPED_TRACE(name);
    {
      StopFlag call;
      call.raise(StopReason::Interrupted);
      const StopScope scope(&call, nullptr);
      auto stopped = search(engine);
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().display(), "invalid operation: interrupted");
    }
    // The graph and the postings were not taken for damaged: no exact-scan fallback from here on.
    EXPECT_TRUE(segment->dense_hnsw_usable());
    EXPECT_TRUE(sparse_segment_state(segment)->postings_usable());
    auto answered = search(engine);
    ASSERT_TRUE(answered) << answered.error().display();
    EXPECT_GE(answered->size(), kNodes - 1);
  }
  // A forced close stops a search the same way, with the close's own error.
  StopFlag closing;
  closing.raise(StopReason::Closed);
  const StopScope scope(nullptr, &closing);
  auto closed = dense(engine);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
  EXPECT_TRUE(segment->dense_hnsw_usable());
}

// Vectors not yet flushed are scored by a pass over the memtable's vector arena, which stops part way too.
TEST(SearchInterrupt, AStoppedSearchOfTheMemtableFails) {
  EngineHandle engine = open_with_vectors(make_temp_dir());
  load(engine, /*flush=*/false);
  const std::pair<StopReason, const char*> stops[] = {{StopReason::Interrupted, "invalid operation: interrupted"},
                                                      {StopReason::Closed, "database is closed"}};
  for (const auto& [reason, text] : stops) {
    StopFlag flag;
    flag.raise(reason);
    const StopScope scope(reason == StopReason::Closed ? nullptr : &flag,
                          reason == StopReason::Closed ? &flag : nullptr);
    auto stopped = dense(engine);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().display(), text);
  }
  auto answered = dense(engine);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(answered->size(), kNodes - 1);
}

}  // namespace
}  // namespace velvaroot
