// Compaction keeps vector search indexed: its output carries an HNSW graph over the winners' dense vectors
// and the sparse posting files of their sparse vectors, both built as a flush builds them, both checked by
// the scrub, and the answers over the output are those over the inputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "../engine/database_testing.hpp"
#include "../engine/engine_testing.hpp"
#include "search/dense_vector_search.hpp"
#include "scrub/scrub_database.hpp"
#include "search/sparse_vector_search.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"
#include "vector/dense_hnsw.hpp"
#include "vector/dense_hnsw_search.hpp"

namespace velvaroot {
namespace {

using testing::commit;
using testing::make_temp_dir;

constexpr std::uint32_t kDim = 8;

struct ModelNode {
  std::vector<float> dense;
  std::vector<SparseEntry> sparse;
};

WalOp vector_node(NodeId id, const ModelNode& n) {
  WalOp op = testing::node_op(1, "k" + std::to_string(id), id);
  auto& record = std::get<WalOp::Node>(op.op).record;
  record.dense_vector = n.dense;
  record.sparse_vector = n.sparse;
  return op;
}

ModelNode random_node(std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  ModelNode n;
  for (std::uint32_t i = 0; i < kDim; ++i) n.dense.push_back(d(rng));
  std::map<std::uint32_t, float> entries;
  for (int i = 0; i < 3; ++i) entries[rng() % 16] = 0.1f + static_cast<float>(rng() % 100) / 50.0f;
  for (const auto& [dim, w] : entries) n.sparse.push_back({dim, w});
  return n;
}

void flush(EngineHandle& engine) {
  auto reply = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}));
  ASSERT_TRUE(reply) << reply.error().display();
}

void compact(EngineHandle& engine) {
  auto reply = expect_reply<core_reply::Compaction>(engine->submit_core_write_request(core_op::Compact{}));
  ASSERT_TRUE(reply) << reply.error().display();
}

std::vector<VectorHit> dense_search(EngineHandle& engine, const std::vector<float>& q, std::uint64_t k) {
  auto guard = engine->begin_read();
  EXPECT_TRUE(guard);
  if (!guard) return {};
  DenseSearchQuery query{.dense_query = &q, .label_filter = ResolvedNodeLabelFilter::all_nodes(),
                         .ef_search = std::uint64_t{4}, .k = k, .scope = nullptr};
  auto hits = vector_search_dense(guard->view(), guard->view().published_seq(), query);
  EXPECT_TRUE(hits) << hits.error().display();
  return hits ? *hits : std::vector<VectorHit>{};
}

std::vector<VectorHit> sparse_search(EngineHandle& engine, const std::vector<SparseEntry>& q, std::uint64_t k) {
  auto guard = engine->begin_read();
  EXPECT_TRUE(guard);
  if (!guard) return {};
  SparseSearchQuery query;
  query.sparse_query = &q;
  query.label_filter = ResolvedNodeLabelFilter::all_nodes();
  query.k = k;
  auto hits = vector_search_sparse(guard->view(), guard->view().published_seq(), query);
  EXPECT_TRUE(hits) << hits.error().display();
  return hits ? *hits : std::vector<VectorHit>{};
}

std::vector<VectorHit> brute_force(const std::map<NodeId, ModelNode>& model, const std::vector<float>& q,
                                   std::uint64_t k) {
  std::vector<VectorHit> hits;
  for (const auto& [id, n] : model) hits.push_back({id, dense_score(kDenseMetricEuclidean, q, 0.0f, n.dense)});
  sort_vector_hits(hits);
  if (hits.size() > k) hits.resize(k);
  return hits;
}

// Both ways a compaction writes its output: the full merge (a node rewritten and some deleted, so winners
// must be chosen) and the fast merge (disjoint inputs without deletions, records laid end to end).
TEST(VectorCompaction, OutputCarriesGraphAndPostingsBuiltFromTheWinners) {
  for (bool full_merge : {true, false}) {
    SCOPED_TRACE(full_merge ? "full merge" : "fast merge");
    const std::string dir = make_temp_dir();
    DbOptions options = testing::immediate_options();
    options.dense_vector = DenseVectorConfig{kDim, DenseMetric::Euclidean, HnswConfig{}};
    options.compact_after_n_flushes = 1000;
    EngineHandle engine = testing::open_or_die(dir, options);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(commit(engine, {WalOp::EnsureNodeLabel{"A", 1}}));
    std::mt19937 rng(full_merge ? 7 : 8);
    std::map<NodeId, ModelNode> model;
    NodeId next = 1;
    for (int batch = 0; batch < 3; ++batch) {
      std::vector<WalOp> ops;
      for (int i = 0; i < 120; ++i, ++next) {
        model[next] = random_node(rng);
        ops.push_back(vector_node(next, model[next]));
      }
      if (full_merge && batch > 0) {
        for (NodeId id : {NodeId{3}, NodeId{50}, NodeId{119}}) {
          const NodeId target = id + 40 * static_cast<NodeId>(batch);
          model[target] = random_node(rng);
          ops.push_back(vector_node(target, model[target]));
        }
        const NodeId gone = 10 + static_cast<NodeId>(batch);
        ops.push_back(WalOp::DeleteNode{gone, 1000});
        model.erase(gone);
      }
      ASSERT_TRUE(commit(engine, std::move(ops)));
      flush(engine);
    }
    const std::vector<SparseEntry> sparse_q{{1, 1.0f}, {4, 0.5f}, {9, 2.0f}};
    const std::vector<VectorHit> sparse_before = sparse_search(engine, sparse_q, 25);
    ASSERT_FALSE(sparse_before.empty());

    compact(engine);
    {
      auto guard = engine->begin_read();
      ASSERT_TRUE(guard);
      const auto& segments = guard->view().sources().segments;
      ASSERT_EQ(segments.size(), 1u) << "the three flushed segments were merged";
      const SegmentReader& out = *segments[0];
      EXPECT_TRUE(out.dense_hnsw_usable());
      auto header = read_dense_hnsw_header(out.dense_hnsw_metadata_payload());
      ASSERT_TRUE(header) << header.error().display();
      EXPECT_EQ(header->point_count, model.size()) << "one point per surviving dense vector";
      EXPECT_EQ(header->point_count, out.dense_vector_count());
      EXPECT_TRUE(out.sparse_postings_present());
    }
    // The graph's points are the winners: each entry of its point table is a surviving node, with that
    // node's newest vector.
    {
      auto guard = engine->begin_read();
      ASSERT_TRUE(guard);
      const SegmentReader& out = *guard->view().sources().segments[0];
      const PayloadBytes meta = out.dense_hnsw_metadata_payload();
      ASSERT_EQ(meta.size(), 36 + 32 * model.size());
      for (std::size_t i = 0; i < model.size(); ++i) {
        const std::uint8_t* entry = meta.data() + 36 + 32 * i;
        const NodeId node_id = payload_detail::load_le<std::uint64_t>(entry);
        ASSERT_TRUE(model.contains(node_id)) << "point " << i << " is node " << node_id;
        auto vector = out.node_dense_vector(payload_detail::load_le<std::uint64_t>(entry + 8), kDim);
        ASSERT_TRUE(vector && vector->has_value()) << node_id;
        EXPECT_EQ(**vector, model[node_id].dense) << node_id;
      }
    }
    // And they are linked: the graph alone, searched from its entry point with a beam one short of the
    // point count (at the count the search would score every point instead of walking), finds nodes by
    // their own vectors. The graph is built by parallel inserts, so its shape varies from run to run, and an
    // HNSW graph may leave a point that every neighbour's list dropped out of reach (0 to 6 of 360 in 60
    // runs on a loaded machine): nearly all, not every one, must be found.
    {
      auto guard = engine->begin_read();
      ASSERT_TRUE(guard);
      std::size_t found = 0;
      for (const auto& [id, node] : model) {
        auto hits = dense_hnsw_search_segment(*guard->view().sources().segments[0], node.dense, 1,
                                              static_cast<std::uint64_t>(model.size()) - 1);
        ASSERT_TRUE(hits) << hits.error().display();
        if (hits->size() == 1 && (*hits)[0].node_id == id) ++found;
      }
      EXPECT_GE(found * 100, model.size() * 95) << found << " of " << model.size() << " found";
    }
    for (int t = 0; t < 6; ++t) {
      const ModelNode q = random_node(rng);
      const std::uint64_t k = 1 + rng() % 30;
      EXPECT_EQ(dense_search(engine, q.dense, k), brute_force(model, q.dense, k));
    }
    EXPECT_EQ(sparse_search(engine, sparse_q, 25), sparse_before) << "the postings give the inputs' answer";

    auto report = scrub_database(dir, {});
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->segments.size(), 1u);
    EXPECT_TRUE(report->segments[0].findings.empty());

    // Damage in either vector index of the output is found by the scrub, and named.
    std::string segment_dir;
    {
      auto guard = engine->begin_read();
      ASSERT_TRUE(guard);
      segment_dir = guard->view().sources().segments[0]->directory();
    }
    for (const char* file : {"dense_hnsw_graph.dat", "sparse_postings.dat"}) {
      const std::string path = segment_dir + "/" + file;
      ASSERT_TRUE(std::filesystem::exists(path)) << path;
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(-1, std::ios::end);
      const char last = static_cast<char>(f.get());
      f.seekp(-1, std::ios::end);
      f.put(static_cast<char>(last ^ 0x5A));
    }
    auto damaged = scrub_database(dir, {});
    ASSERT_TRUE(damaged) << damaged.error().display();
    ASSERT_EQ(damaged->segments.size(), 1u);
    std::vector<std::string> kinds;
    for (const auto& f : damaged->segments[0].findings) kinds.push_back(f.component_kind);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "DenseHnswGraph"), kinds.end()) << ::testing::PrintToString(kinds);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), "SparsePostings"), kinds.end()) << ::testing::PrintToString(kinds);
  }
}

}  // namespace
}  // namespace velvaroot
