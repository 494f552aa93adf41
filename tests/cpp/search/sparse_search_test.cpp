// Sparse vector search against a plain model: seeded random nodes written over two segments, a frozen
// memtable and the active memtable (later sources overwriting, dropping vectors, relabelling and deleting
// what older ones hold) are kept as the one state a reader must see, and every search is compared with a
// brute-force top-k over that state, with and without label filters and scopes of both strategies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/source_list_testing.hpp"
#include "search/sparse_vector_search.hpp"
#include "search/vector_search.hpp"
#include "segment/segment_reader.hpp"
#include "search/sparse_segment_scoring.hpp"
#include "search/vector_search_types.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using source_list_testing::freeze;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

constexpr LabelId kA = 1;
constexpr LabelId kB = 2;

struct ModelNode {
  LabelId label = kA;
  std::optional<std::vector<SparseEntry>> sparse;
  bool deleted = false;
};

std::vector<SparseEntry> random_vector(std::mt19937& rng, std::uint32_t dims) {
  std::map<std::uint32_t, float> entries;
  const int n = std::uniform_int_distribution<int>(1, 5)(rng);
  for (int i = 0; i < n; ++i) {
    entries[std::uniform_int_distribution<std::uint32_t>(0, dims - 1)(rng)] =
        std::uniform_real_distribution<float>(0.05f, 2.0f)(rng);
  }
  std::vector<SparseEntry> out;
  for (const auto& [d, w] : entries) out.push_back({d, w});
  return out;
}

WalOp sparse_node(LabelId label, NodeId id, const std::optional<std::vector<SparseEntry>>& sparse) {
  WalOp op = node_op(label, "k" + std::to_string(id), id);
  std::get<WalOp::Node>(op.op).record.sparse_vector = sparse;
  return op;
}

float model_score(const std::vector<SparseEntry>& query, const std::vector<SparseEntry>& node) {
  float sum = 0.0f;
  std::size_t i = 0, j = 0;
  while (i < query.size() && j < node.size()) {
    if (query[i].dim == node[j].dim) {
      sum += query[i].value * node[j].value;
      ++i;
      ++j;
    } else if (query[i].dim < node[j].dim) {
      ++i;
    } else {
      ++j;
    }
  }
  return sum;
}

class SparseSearchModel : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  static constexpr NodeId kNodes = 80;
  static constexpr std::uint32_t kDims = 24;

  void SetUp() override {
    rng_.seed(GetParam());
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"A", 0}, WalOp::EnsureNodeLabel{"B", 0}};
    for (NodeId id = 1; id <= kNodes; ++id) ops.push_back(write(id));
    commit_or_fail(engine_, std::move(ops));
    flush_all(engine_);
    commit_or_fail(engine_, layer(30));
    flush_all(engine_);
    commit_or_fail(engine_, layer(20));
    freeze(engine_);
    commit_or_fail(engine_, layer(15));
  }

  // A new version of node `id` (random label, vector or none) recorded in the model.
  WalOp write(NodeId id) {
    ModelNode& node = model_[id];
    node.deleted = false;
    node.label = rng_() % 2 == 0 ? kA : kB;
    node.sparse.reset();
    if (rng_() % 5 != 0) node.sparse = random_vector(rng_, kDims);
    return sparse_node(node.label, id, node.sparse);
  }

  std::vector<WalOp> layer(int changes) {
    std::vector<WalOp> ops;
    std::vector<bool> touched(kNodes + 1, false);
    for (int i = 0; i < changes; ++i) {
      const NodeId id = std::uniform_int_distribution<NodeId>(1, kNodes)(rng_);
      if (touched[id]) continue;  // one change per node and commit keeps the model simple
      touched[id] = true;
      if (rng_() % 4 == 0) {
        model_[id].deleted = true;
        ops.push_back(WalOp::DeleteNode{id, 2000});
      } else {
        ops.push_back(write(id));
      }
    }
    return ops;
  }

  std::vector<VectorHit> expected(std::vector<SparseEntry> query, std::uint64_t k,
                                  const ResolvedNodeLabelFilter& filter, const IdSet* scope) const {
    auto normalized = normalize_sparse_vector(std::move(query));
    if (!normalized || !*normalized) return {};
    std::vector<VectorHit> hits;
    for (const auto& [id, node] : model_) {
      if (node.deleted || !node.sparse) continue;
      if (scope != nullptr && !scope->contains(id)) continue;
      if (!node_label_filter_matches(filter, *NodeLabelSet::from_ids(std::vector<LabelId>{node.label}))) continue;
      const float score = model_score(**normalized, *node.sparse);
      if (score > 0.0f) hits.push_back({id, score});
    }
    sort_vector_hits(hits);
    if (hits.size() > k) hits.resize(k);
    return hits;
  }

  std::vector<VectorHit> search(const std::vector<SparseEntry>& query, std::uint64_t k,
                                const ResolvedNodeLabelFilter& filter, const IdSet* scope) {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard);
    if (!guard) return {};
    SparseSearchQuery q;
    q.sparse_query = &query;
    q.label_filter = filter;
    q.k = k;
    q.scope = scope;
    auto hits = vector_search_sparse(guard->view(), guard->view().published_seq(), q);
    EXPECT_TRUE(hits) << hits.error().display();
    return hits ? *hits : std::vector<VectorHit>{};
  }

  std::mt19937 rng_;
  EngineHandle engine_;
  std::map<NodeId, ModelNode> model_;
};

TEST_P(SparseSearchModel, TopKEqualsBruteForceOverAllSources) {
  const ResolvedNodeLabelFilter filters[] = {
      ResolvedNodeLabelFilter::all_nodes(),
      ResolvedNodeLabelFilter::of_labels(LabelFilterMode::Any, *NodeLabelSet::from_ids(std::vector<LabelId>{kB})),
  };
  for (int round = 0; round < 12; ++round) {
    // Queries repeat dimensions and carry zero weights: the search normalises them.
    std::vector<SparseEntry> query = random_vector(rng_, kDims);
    query.push_back({query.front().dim, 0.25f});
    query.push_back({kDims + 3, 0.0f});
    const std::uint64_t k = 1 + rng_() % 12;
    for (const auto& filter : filters) {
      EXPECT_EQ(search(query, k, filter, nullptr), expected(query, k, filter, nullptr)) << "round " << round;
    }
    // A small scope is probed id by id, one above the probe limit goes the full way; both must agree
    // with the model (the large one is padded with ids no node has).
    IdSet small;
    for (NodeId id = 1; id <= kNodes; ++id) {
      if (rng_() % 3 == 0) small.insert(id);
    }
    IdSet large = small;
    for (NodeId id = 1000; large.size() <= kSparseProbeScopeLimit; ++id) large.insert(id);
    EXPECT_EQ(search(query, k, filters[0], &small), expected(query, k, filters[0], &small));
    EXPECT_EQ(search(query, k, filters[0], &large), expected(query, k, filters[0], &large));
    EXPECT_EQ(search(query, k, filters[1], &small), expected(query, k, filters[1], &small));
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SparseSearchModel, ::testing::Values(1u, 2u, 3u, 4u, 5u));

// ---- Fixed cases ------------------------------------------------------------------------------------

class SparseSearchFixed : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    engine_ = open_or_die(dir_, immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"A", 0}});
  }

  Result<std::vector<VectorHit>> run(const std::vector<SparseEntry>* query, std::uint64_t k,
                                     const IdSet* scope = nullptr) {
    auto guard = engine_->begin_read();
    if (!guard) return fail(std::move(guard.error()));
    SparseSearchQuery q;
    q.sparse_query = query;
    q.k = k;
    q.scope = scope;
    return vector_search_sparse(guard->view(), guard->view().published_seq(), q);
  }

  std::string dir_;
  EngineHandle engine_;
};

TEST_F(SparseSearchFixed, ChecksAndScoresFromPostingsAndMemtableAlike) {
  EXPECT_EQ(run(nullptr, 0).error().display(),
            "invalid operation: vector_search(mode=\"sparse\") requires sparse_query");
  const std::vector<SparseEntry> negative{{1, -1.0f}};
  EXPECT_TRUE(run(&negative, 0)->empty()) << "k = 0 never looks at the query";
  EXPECT_EQ(run(&negative, 3).error().display(), "invalid operation: sparse vector weights must be non-negative");

  // 0.5 x 2.0 + 2.0 x 1.0 = 3.0, whether scored in a memtable or through a segment's posting lists.
  const std::vector<SparseEntry> query{{9, 2.0f}, {3, 0.5f}};
  commit_or_fail(engine_, {sparse_node(kA, 1, std::vector<SparseEntry>{{1, 4.0f}, {3, 2.0f}, {9, 1.0f}}),
                           sparse_node(kA, 2, std::vector<SparseEntry>{{4, 1.0f}})});
  EXPECT_EQ(*run(&query, 5), (std::vector<VectorHit>{{1, 3.0f}}));
  flush_all(engine_);
  EXPECT_EQ(*run(&query, 5), (std::vector<VectorHit>{{1, 3.0f}}));

  // Equal scores come out by ascending id (node 1 from the segment, 4 and 5 from the memtable), and the
  // cut at k keeps the smaller ids.
  commit_or_fail(engine_, {sparse_node(kA, 5, std::vector<SparseEntry>{{3, 6.0f}}),
                           sparse_node(kA, 4, std::vector<SparseEntry>{{3, 6.0f}})});
  EXPECT_EQ(*run(&query, 2), (std::vector<VectorHit>{{1, 3.0f}, {4, 3.0f}}));
  EXPECT_EQ(*run(&query, 3), (std::vector<VectorHit>{{1, 3.0f}, {4, 3.0f}, {5, 3.0f}}));
  const IdSet empty;
  EXPECT_TRUE(run(&query, 5, &empty)->empty());
}

TEST_F(SparseSearchFixed, NewestVersionDecides) {
  commit_or_fail(engine_, {sparse_node(kA, 1, std::vector<SparseEntry>{{3, 1.0f}}),
                           sparse_node(kA, 2, std::vector<SparseEntry>{{3, 2.0f}}),
                           sparse_node(kA, 3, std::vector<SparseEntry>{{3, 3.0f}})});
  flush_all(engine_);
  // Node 1 loses its vector in a newer segment, node 2 is deleted in the frozen memtable, node 3 is
  // overwritten in the active one after its memtable was frozen.
  commit_or_fail(engine_, {sparse_node(kA, 1, std::nullopt)});
  flush_all(engine_);
  commit_or_fail(engine_, {WalOp::DeleteNode{2, 2000}, sparse_node(kA, 3, std::vector<SparseEntry>{{3, 5.0f}})});
  freeze(engine_);
  commit_or_fail(engine_, {sparse_node(kA, 3, std::vector<SparseEntry>{{3, 0.5f}})});
  const std::vector<SparseEntry> query{{3, 1.0f}};
  EXPECT_EQ(*run(&query, 10), (std::vector<VectorHit>{{3, 0.5f}}));
  IdSet scope{1, 2, 3};
  EXPECT_EQ(*run(&query, 10, &scope), (std::vector<VectorHit>{{3, 0.5f}}));
}

// A segment whose posting files are no longer usable (a damaged list cleared the flag) is scanned row by
// row, with the same hits.
TEST_F(SparseSearchFixed, SegmentWithoutUsablePostingsIsScanned) {
  commit_or_fail(engine_, {sparse_node(kA, 1, std::vector<SparseEntry>{{3, 1.0f}}),
                           sparse_node(kA, 2, std::vector<SparseEntry>{{3, 2.0f}, {5, 1.0f}})});
  flush_all(engine_);
  commit_or_fail(engine_, {sparse_node(kA, 3, std::vector<SparseEntry>{{5, 0.5f}})});
  flush_all(engine_);
  std::vector<std::shared_ptr<const SegmentReader>> segments;
  {
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    segments = guard->view().sources().segments;
  }
  ASSERT_EQ(segments.size(), 2u);
  for (const auto& segment : segments) ASSERT_TRUE(sparse_segment_state(segment)->postings_usable());
  const std::vector<SparseEntry> query{{3, 1.0f}, {5, 1.0f}};
  const std::vector<VectorHit> want{{2, 3.0f}, {1, 1.0f}, {3, 0.5f}};
  EXPECT_EQ(*run(&query, 5), want) << "both segments through their postings, in parallel";
  sparse_segment_state(segments.back())->clear_postings_usable();
  EXPECT_EQ(*run(&query, 5), want) << "the older segment scanned row by row";
}

// ---- Fusion ----------------------------------------------------------------------------------------

TEST(VectorFusion, RankAndScoreRules) {
  const std::vector<VectorHit> dense{{1, 0.9f}, {2, 0.5f}};
  const std::vector<VectorHit> sparse{{1, 7.0f}, {3, 1.0f}};
  // Rank 1 in both lists is 2/61; rank 1 in one list only is 1/61.
  auto rank = fuse_rank_scores(dense, sparse, 10, 1.0f, 1.0f);
  ASSERT_EQ(rank.size(), 3u);
  EXPECT_EQ(rank[0], (VectorHit{1, 1.0f / 61.0f + 1.0f / 61.0f}));
  // Nodes 2 and 3 are both rank 2 in one list: the same score, ascending id, and k = 2 keeps node 2.
  EXPECT_EQ(rank[1], (VectorHit{2, 1.0f / 62.0f}));
  EXPECT_EQ(rank[2], (VectorHit{3, 1.0f / 62.0f}));
  EXPECT_EQ(fuse_rank_scores(dense, sparse, 2, 1.0f, 1.0f).back().node_id, 2u);
  // Weights scale each list's contributions.
  EXPECT_EQ(fuse_rank_scores(dense, sparse, 1, 0.0f, 3.0f).front(), (VectorHit{1, 3.0f / 61.0f}));

  // Score fusion: a list whose scores are all equal prepares every score to 1.0, so each node of a
  // one-hit list gets its list's weight.
  EXPECT_EQ(min_max_prepare_scores({{1, 4.0f}, {2, 4.0f}}), (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(min_max_prepare_scores({{1, 4.0f}, {2, 2.0f}, {3, 3.0f}}), (std::vector<float>{1.0f, 0.0f, 0.5f}));
  auto score = fuse_weighted_scores({{5, 0.3f}}, {{6, 9.0f}}, 10, 0.25f, 2.0f);
  EXPECT_EQ(score, (std::vector<VectorHit>{{6, 2.0f}, {5, 0.25f}}));
  EXPECT_TRUE(fuse_weighted_scores({}, {}, 10, 1.0f, 1.0f).empty());
}

TEST(VectorFusion, CollectorKeepsBestByTotalOrder) {
  TopKHits top(3);
  const std::pair<NodeId, float> offers[] = {{10, 5.0f}, {11, 1.0f}, {12, 5.0f}, {13, 2.0f}, {9, 5.0f}};
  for (auto [id, s] : offers) top.offer(id, s);
  EXPECT_EQ(std::move(top).into_sorted(), (std::vector<VectorHit>{{9, 5.0f}, {10, 5.0f}, {12, 5.0f}}));
  TopKHits signs(1);
  signs.offer(1, -0.0f);
  signs.offer(2, 0.0f);
  EXPECT_EQ(std::move(signs).into_sorted().front().node_id, 2u) << "+0 ranks above -0";
  TopKHits none(0);
  none.offer(1, 1.0f);
  EXPECT_TRUE(std::move(none).into_sorted().empty());
}

TEST(VectorSearchWords, ModesAndFusionsAreExactWords) {
  EXPECT_EQ(vector_search_mode_from_text("hybrid"), VectorSearchMode::Hybrid);
  EXPECT_EQ(vector_search_mode_from_text("Dense"), std::nullopt);
  EXPECT_EQ(vector_fusion_mode_from_text("reciprocal_rank"), VectorFusionMode::ReciprocalRank);
  EXPECT_EQ(vector_fusion_mode_from_text("weighted_rank "), std::nullopt);
}

}  // namespace
}  // namespace velvaroot
