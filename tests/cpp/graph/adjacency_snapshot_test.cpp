// The per-call adjacency snapshot against the reads it replaces: on a seeded random graph spread over two
// segments, a frozen memtable and the active memtable (later sources rewriting, invalidating and deleting
// what older ones hold), every row must list exactly what the breadth-first adjacency step lists for that
// node, in the same order, for every direction and label filter; with the endpoint rule applied it must
// equal the neighbour batch, with and without a prune policy. The graph is large enough that rows are
// decoded in several chunks on the pool. Also the traversal that serves callers asking only for ids and
// depths, the dense positions in both of their modes and the flat id map's growth.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "graph/adjacency_snapshot.hpp"
#include "graph/flat_id_map.hpp"
#include "graph/neighbors_batch.hpp"
#include "graph/path_expansion.hpp"
#include "graph/traversal.hpp"
#include "graph_model_testing.hpp"

namespace velvaroot {
namespace {

using graph_model_testing::kAt;
using graph_model_testing::kLabelA;
using graph_model_testing::kLabelB;
using graph_model_testing::RandomGraphShape;

// One adjacency entry in the form both sides are compared in; the defaulted == compares all four
// fields, including the float weight exactly.
struct Listed {
  NodeId neighbor;
  EdgeId edge;
  float weight;
  LabelId label;
  friend bool operator==(const Listed&, const Listed&) = default;
};
using Rows = std::map<NodeId, std::vector<Listed>>;

// Lets gtest print entries when two Rows maps differ.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "(" << l.neighbor << ", e" << l.edge << ", " << l.weight << ", l" << l.label << ")";
}

// Flattens the snapshot's offset layout: row r owns positions begin(r) to end(r) of the parallel
// neighbor, edge, weight and label arrays. A row with no entries adds no key, which matches
// expectations that gain a key only when an entry is pushed.
Rows rows_of(const AdjacencySnapshot& snapshot) {
  Rows out;
  for (std::size_t r = 0; r < snapshot.row_count(); ++r) {
    for (std::uint64_t k = snapshot.begin(r); k < snapshot.end(r); ++k) {
      out[snapshot.rows[r]].push_back(
          Listed{snapshot.neighbors[k], snapshot.edge_ids[k], snapshot.weights[k], snapshot.labels[k]});
    }
  }
  return out;
}

class AdjacencySnapshotModel : public ::testing::TestWithParam<std::uint32_t>,
                               protected graph_model_testing::RandomGraphModel {
 protected:
  void SetUp() override {
    // The test parameter is the seed, so each instantiation builds a different random graph of the
    // same shape.
    build(GetParam(), RandomGraphShape{.nodes = kNodes,
                                       .first_edges = 6000,
                                       .later_edges = 1500,
                                       .rewrites = 400,
                                       .second_node_label = false,
                                       .weight_step = 0.5f,
                                       .edge_prop = false});
    // If build stopped on a fatal assertion, return before taking the pruned view from a
    // half-built model.
    if (HasFatalFailure()) return;
    pruned_view_ = pruned_view();
  }

  // Every node id ever written, deleted ones included, plus ids no source knows.
  static std::vector<NodeId> all_rows() {
    std::vector<NodeId> rows;
    // Ids 1 to kNodes + 3 give 2603 rows; the last three must come out with no entries.
    for (NodeId id = 1; id <= kNodes + 3; ++id) rows.push_back(id);
    return rows;
  }

  // filtered = false gives an unfiltered request whatever the label span holds. All three optional
  // columns are requested so every Listed field is filled.
  Result<AdjacencySnapshot> snapshot(const ReadView& view, Direction direction, std::span<const LabelId> labels,
                                     bool filtered) const {
    AdjacencySnapshotRequest request;
    request.direction = direction;
    request.labels = filtered ? EdgeLabelFilter::of(labels) : EdgeLabelFilter::any();
    request.at = kAt;
    request.columns = AdjacencyColumns{.edge_ids = true, .weights = true, .labels = true};
    // The sequence number always comes from view_, including when the pruned view is passed in.
    return build_adjacency_snapshot(view, seq(), all_rows(), request);
  }

  SeqNo seq() const { return view_->published_seq(); }

  static constexpr NodeId kNodes = 2600;
  ReadView pruned_view_;
};

TEST_P(AdjacencySnapshotModel, RowsEqualTheBreadthFirstStepInOrder) {
  // The empty set at index 0 is the unfiltered case, since filtered is f > 0.
  const std::vector<LabelId> label_sets[] = {{}, {kLabelA}, {kLabelB}, {kLabelA, kLabelB}};
  for (const Direction direction : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
    for (std::size_t f = 0; f < std::size(label_sets); ++f) {
      const bool filtered = f > 0;
      const std::span<const LabelId> labels = label_sets[f];
      SCOPED_TRACE(::testing::Message() << "direction " << static_cast<int>(direction) << ", filter " << f);
      auto built = snapshot(*view_, direction, labels, filtered);
      ASSERT_TRUE(built) << built.error().display();
      // One more offset than rows: each row's end is the next row's begin.
      ASSERT_EQ(built->offsets.size(), built->rows.size() + 1);

      // The step hands each source's edges over for the whole frontier before the next source; per node
      // that is the same newest-first order.
      const PathSearchScope scope{view_.get(), seq(), filtered ? EdgeLabelFilter::of(labels) : EdgeLabelFilter::any(),
                                  kAt, nullptr};
      // The expander reports only node, neighbour and edge ids, so weight and label are looked up
      // in the model by edge id to fill the expected entry.
      PathExpander expander(scope);
      SeenPairSet seen;
      Rows expected;
      std::map<EdgeId, const graph_model_testing::ModelEdge*> written;
      for (const auto& [id, e] : edges_) written[id] = &e;
      const std::vector<NodeId> frontier = all_rows();
      auto walked = expander.expand_frontier(frontier, direction, seen, [&](NodeId node, NodeId next, EdgeId edge) {
        const graph_model_testing::ModelEdge& e = *written.at(edge);
        expected[node].push_back(Listed{next, edge, e.weight, e.label});
        // Continue lets the whole frontier be walked, so every node gets its full list.
        return StepAction::Continue;
      });
      ASSERT_TRUE(walked) << walked.error().display();
      const Rows got = rows_of(*built);
      EXPECT_EQ(got, expected);
      std::size_t listed = 0;
      for (const auto& [node, row] : expected) listed += row.size();
      // The total entry count must match, and it must be positive so the comparison above cannot
      // pass on two empty maps.
      EXPECT_EQ(built->neighbors.size(), listed);
      EXPECT_GT(listed, 0u);
    }
  }
}

TEST_P(AdjacencySnapshotModel, HiddenEndpointsGiveTheNeighbourBatch) {
  for (const bool pruned : {false, true}) {
    const ReadView& view = pruned ? pruned_view_ : *view_;
    for (const Direction direction : {Direction::Outgoing, Direction::Both}) {
      SCOPED_TRACE(::testing::Message() << "pruned " << pruned << ", direction " << static_cast<int>(direction));
      auto built = snapshot(view, direction, {}, false);
      ASSERT_TRUE(built) << built.error().display();
      // hide_endpoints applies the endpoint rule to the built snapshot in place; only then must it
      // equal the neighbour batch.
      ASSERT_TRUE(hide_endpoints(view, seq(), *built));
      NeighborBatchQuery query;
      query.direction = direction;
      query.at_epoch = kAt;
      const std::vector<NodeId> rows = all_rows();
      auto batch = graph_neighbors_batch(view, seq(), rows, query);
      ASSERT_TRUE(batch) << batch.error().display();
      Rows expected;
      // The batch maps each node to its hits in the order they must appear.
      for (const auto& [node, hits] : *batch) {
        for (const NeighborHit& hit : hits) {
          expected[node].push_back(Listed{hit.node_id, hit.edge_id, hit.weight, hit.label_id});
        }
      }
      EXPECT_EQ(rows_of(*built), expected);
      // And against the model: the edges between visible nodes, valid at the time.
      std::multiset<std::pair<NodeId, EdgeId>> model;
      // Outgoing lists each usable edge under its source; Both also lists it under its target,
      // except a self-loop, which would otherwise count twice.
      for (const auto& e : usable(kAt, {}, pruned)) {
        model.emplace(e.from, e.id);
        if (direction == Direction::Both && e.from != e.to) model.emplace(e.to, e.id);
      }
      std::multiset<std::pair<NodeId, EdgeId>> listed;
      for (std::size_t r = 0; r < built->row_count(); ++r) {
        for (std::uint64_t k = built->begin(r); k < built->end(r); ++k) {
          listed.emplace(built->rows[r], built->edge_ids[k]);
        }
      }
      // Multisets compare contents regardless of order, unlike the ordered comparison against the
      // batch above.
      EXPECT_EQ(listed, model);
    }
  }
}

TEST_P(AdjacencySnapshotModel, TraversalForIdsOnlyListsTheSameNodesAndDepths) {
  for (const bool pruned : {false, true}) {
    const ReadView& view = pruned ? pruned_view_ : *view_;
    for (const Direction direction : {Direction::Outgoing, Direction::Both}) {
      // Every 97th node from 1 up to 2600 gives 27 starts per view and direction.
      for (NodeId start = 1; start <= kNodes; start += 97) {
        TraverseOptions options;
        options.min_depth = 0;
        options.direction = direction;
        options.at_epoch = kAt;
        // With min_depth 0 the start node itself is listed; via_edges is left unchanged for this
        // first run and set to false only for the second.
        auto full = run_traversal(view, seq(), start, 3, options, std::nullopt, ResolvedNodeLabelFilter::all_nodes());
        options.via_edges = false;
        auto ids = run_traversal(view, seq(), start, 3, options, std::nullopt, ResolvedNodeLabelFilter::all_nodes());
        // The ids-only run must list the same nodes at the same depths in the same order, and
        // never report an edge it came through.
        ASSERT_TRUE(full && ids);
        ASSERT_EQ(ids->items.size(), full->items.size()) << "start " << start;
        for (std::size_t i = 0; i < ids->items.size(); ++i) {
          EXPECT_EQ(ids->items[i].node_id, full->items[i].node_id);
          EXPECT_EQ(ids->items[i].depth, full->items[i].depth);
          EXPECT_EQ(ids->items[i].via_edge_id, std::nullopt);
        }
      }
    }
  }
}

// Three seeds give three independent random graphs for every test above.
INSTANTIATE_TEST_SUITE_P(Seeds, AdjacencySnapshotModel, ::testing::Values(1u, 5u, 9u));

TEST(AdjacencySnapshot, EmptyLabelListAndNoRowsReadNothing) {
  auto engine = testing::open_or_die(testing::make_temp_dir(), testing::immediate_options());
  ASSERT_TRUE(engine);
  source_list_testing::commit_or_fail(engine, {WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"A", 0},
                                               testing::node_op(1, "a", 1), testing::node_op(1, "b", 2),
                                               testing::edge_op(1, 2, 1, 1)});
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  // The shared pointer keeps the view alive for as long as the reference taken from it is used.
  const std::shared_ptr<const ReadView> held = guard->view_ptr();
  const ReadView& view = *held;
  AdjacencySnapshotRequest request;
  request.at = kAt;
  const std::vector<NodeId> rows{1, 2};
  auto all = build_adjacency_snapshot(view, view.published_seq(), rows, request);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->neighbors, std::vector<NodeId>{2});
  // Row 1 holds the single entry at positions 0 to 1, and row 2 is the empty range 1 to 1.
  EXPECT_EQ(all->offsets, (std::vector<std::uint64_t>{0, 1, 1}));
  // Columns not requested stay empty; a default request returns only neighbours and offsets.
  EXPECT_TRUE(all->edge_ids.empty());
  // A filter given with no labels matches nothing, unlike the default request, which lists every
  // label.
  request.labels = EdgeLabelFilter::of({});
  auto none = build_adjacency_snapshot(view, view.published_seq(), rows, request);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->neighbors.empty());
  // Even with no entries there is still one offset per row plus one.
  EXPECT_EQ(none->offsets, (std::vector<std::uint64_t>{0, 0, 0}));
  auto no_rows =
      build_adjacency_snapshot(view, view.published_seq(), std::span<const NodeId>(), AdjacencySnapshotRequest{});
  ASSERT_TRUE(no_rows);
  // With no rows the offsets hold just the leading zero.
  EXPECT_EQ(no_rows->offsets, std::vector<std::uint64_t>{0});
}

TEST(DenseNodePositions, TableAndBisectionAgree) {
  struct Case {
    const char* name;
    std::vector<NodeId> ids;
  };
  // Every id list is ascending, as lower_bound in the expectation needs; the cases cover small
  // dense ids, widely spread ids, both ends of the id range and a single id.
  const Case cases[] = {
      {"dense from one", {1, 2, 3, 5, 8, 9}},
      {"sparse", {7, 1'000'000, 1ull << 40, ~0ull - 1}},
      {"largest id", {0, ~0ull}},
      {"single", {42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DenseNodePositions positions(c.ids);
    // Probes include gaps next to the ids and both extremes, so both hits and misses are checked.
    std::set<NodeId> probes{0, 1, 4, 6, 10, 41, 43, ~0ull, ~0ull - 2};
    for (NodeId id : c.ids) probes.insert(id);
    for (NodeId probe : probes) {
      const auto it = std::lower_bound(c.ids.begin(), c.ids.end(), probe);
      // The expected answer is the id's index in the sorted list, or kAbsent when the id is not
      // there.
      const std::uint32_t expected = it != c.ids.end() && *it == probe ? static_cast<std::uint32_t>(it - c.ids.begin())
                                                                       : DenseNodePositions::kAbsent;
      EXPECT_EQ(positions.find(probe), expected) << "probe " << probe;
    }
  }
  // A default-constructed table finds nothing.
  EXPECT_EQ(DenseNodePositions().find(3), DenseNodePositions::kAbsent);
}

TEST(FlatIdMap, KeepsFirstValueAcrossGrowthAndClear) {
  FlatIdMap map;
  // Keys that share low bits and the extremes, past several doublings.
  for (std::uint64_t i = 0; i < 5000; ++i) {
    // Even i gives i shifted up 32 bits, so every even key has zero low bits; odd i gives keys
    // just under the maximum. Key 0 is inserted at i = 0.
    const std::uint64_t key = i % 2 == 0 ? i << 32 : ~0ull - i;
    auto [value, inserted] = map.try_emplace(key, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(inserted);
    ASSERT_EQ(*value, i);
    // A second insert of the same key reports not inserted and, as the lookup loop below checks,
    // keeps the first value.
    EXPECT_FALSE(map.try_emplace(key, 7).second);
  }
  EXPECT_EQ(map.size(), 5000u);
  for (std::uint64_t i = 0; i < 5000; ++i) {
    const std::uint64_t key = i % 2 == 0 ? i << 32 : ~0ull - i;
    const std::uint32_t* value = map.find(key);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, i);
  }
  // 12345 is never inserted: even keys are multiples of 2^32 and odd keys lie near the maximum.
  EXPECT_FALSE(map.contains(12345));
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  // Key 0 was inserted before the clear; afterwards it is gone and can be inserted again.
  EXPECT_FALSE(map.contains(0));
  EXPECT_TRUE(map.try_emplace(0, 1).second);
}

}  // namespace
}  // namespace velvaroot
