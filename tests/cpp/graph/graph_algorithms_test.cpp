// The refusals, boundaries and small fixed shapes of the whole-graph algorithms: traversal options and
// paging, connectivity bounds, degree aggregates against the degree bookkeeping, components, PageRank
// options and its push bound, and the export's label positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/source_list_testing.hpp"
#include "graph/connected_components.hpp"
#include "graph/connectivity.hpp"
#include "graph/node_degree_sums.hpp"
#include "graph/personalized_pagerank.hpp"
#include "graph/subgraph_export.hpp"
#include "graph/traversal.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// Node and edge labels are numbered separately, so kPerson and kKnows are both 1. The values
// follow the order of the Ensure ops in SetUp.
constexpr LabelId kPerson = 1;
constexpr LabelId kCity = 2;
constexpr LabelId kKnows = 1;
constexpr LabelId kLikes = 2;

// Builds an edge op with edge_op and sets the weight on its record; std::get throws if the op does
// not hold an edge.
WalOp weighted_edge(NodeId from, NodeId to, LabelId label, EdgeId id, float weight) {
  WalOp op = edge_op(from, to, label, id);
  std::get<WalOp::Edge>(op.op).record.weight = weight;
  return op;
}

// Nodes 1..8 (Person; 7 and 8 also City). Edges, ids in brackets:
//   1 -> 2 [1], 1 -> 3 [2], 2 -> 4 [3], 3 -> 4 [4], 4 -> 5 [5] (LIKES), 1 -> 1 [6] (self-loop),
//   6 -> 1 [7], 7 -> 8 [8] (LIKES)
// Half of it is flushed to a segment so that both kinds of source take part.
class SmallGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each fixture opens its own engine in a fresh temporary directory.
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureNodeLabel{"City", 0},
                           WalOp::EnsureEdgeLabel{"KNOWS", 0}, WalOp::EnsureEdgeLabel{"LIKES", 0}};
    for (NodeId id = 1; id <= 8; ++id) {
      WalOp op = node_op(kPerson, "k" + std::to_string(id), id);
      if (id >= 7) {
        // Nodes 7 and 8 carry both Person and City, which the label filters below rely on.
        std::get<WalOp::Node>(op.op).record.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{kPerson, kCity});
      }
      ops.push_back(std::move(op));
    }
    ops.push_back(weighted_edge(1, 2, kKnows, 1, 1.0f));
    ops.push_back(weighted_edge(1, 3, kKnows, 2, 3.0f));
    ops.push_back(weighted_edge(2, 4, kKnows, 3, 1.0f));
    commit_or_fail(engine_, std::move(ops));
    // The first batch (labels, all nodes, and edges 1 to 3) is flushed to a segment; the second
    // batch stays in the memtable.
    flush_all(engine_);
    commit_or_fail(engine_, {weighted_edge(3, 4, kKnows, 4, 1.0f), weighted_edge(4, 5, kLikes, 5, 2.0f),
                             weighted_edge(1, 1, kKnows, 6, 0.5f), weighted_edge(6, 1, kKnows, 7, 1.0f),
                             weighted_edge(7, 8, kLikes, 8, 1.0f)});
    // The view is taken after the second commit so it covers both sources.
    refresh();
  }

  void refresh() {
    auto guard = engine_->begin_read();
    ASSERT_TRUE(guard);
    // The shared_ptr keeps the view usable after the guard goes out of scope.
    view_ = guard->view_ptr();
  }

  // Runs the traversal at the held view's own published sequence number.
  Result<TraversalPage> walk(NodeId start, std::uint32_t max_depth, const TraverseOptions& options) {
    return graph_traverse(*view_, view_->published_seq(), start, max_depth, options);
  }

  static std::vector<NodeId> ids(const TraversalPage& page) {
    std::vector<NodeId> out;
    for (const TraversalHit& hit : page.items) out.push_back(hit.node_id);
    return out;
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
};

TEST_F(SmallGraph, TraversalRefusesBadOptionsBeforeReading) {
  struct Case {
    std::uint32_t min_depth;
    std::optional<double> lambda;
    const char* message;
  };
  // walk(1, 1, ...) makes max_depth 1, so min_depth 2 is refused. A negative lambda, NaN and
  // infinity are all refused with one message.
  const Case cases[] = {
      {2, std::nullopt, "min_depth must be <= max_depth"},
      {1, -0.5, "decay_lambda must be finite and non-negative"},
      {1, std::numeric_limits<double>::quiet_NaN(), "decay_lambda must be finite and non-negative"},
      {1, std::numeric_limits<double>::infinity(), "decay_lambda must be finite and non-negative"},
  };
  for (const Case& c : cases) {
    TraverseOptions options;
    options.min_depth = c.min_depth;
    options.decay_lambda = c.lambda;
    auto page = walk(1, 1, options);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().display(), std::string("invalid operation: ") + c.message);
  }
  // -0.0 is not negative, so it is accepted, and exp(0) gives the first hit a score of exactly 1.
  TraverseOptions negative_zero;
  negative_zero.decay_lambda = -0.0;
  auto page = walk(1, 1, negative_zero);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_FALSE(page->items.empty());
  EXPECT_EQ(page->items.front().score, std::optional<double>(1.0));
}

TEST_F(SmallGraph, TraversalBoundariesAndEmptyPages) {
  TraverseOptions from_zero;
  from_zero.min_depth = 0;
  from_zero.decay_lambda = 0.5;
  // Depth 0 to 0 returns the start alone, with no via edge and a score of exp(0) = 1.
  auto only_start = walk(1, 0, from_zero);
  ASSERT_TRUE(only_start);
  ASSERT_EQ(only_start->items.size(), 1u);
  EXPECT_EQ(only_start->items[0], (TraversalHit{1, 0, std::nullopt, 1.0}));

  // Depths and scores: 2 and 3 at depth 1, 4 at depth 2 via the smaller parent's edge.
  TraverseOptions scored;
  scored.decay_lambda = 0.5;
  auto two = walk(1, 2, scored);
  ASSERT_TRUE(two);
  // The start is not listed and its self-loop does not bring it back; 4 is reached from both 2 and
  // 3.
  ASSERT_EQ(ids(*two), (std::vector<NodeId>{2, 3, 4}));
  // Both parents reach 4; the smaller one, 2, wins, so via is edge 3 (2 -> 4), not edge 4.
  EXPECT_EQ(two->items[2].via_edge_id, std::optional<EdgeId>(3));
  EXPECT_DOUBLE_EQ(*two->items[2].score, std::exp(-1.0));

  TraverseOptions unknown_label;
  unknown_label.min_depth = 0;
  // No edge has the unknown label, so only the start at depth 0 comes back.
  unknown_label.edge_label_filter = {"NOPE"};
  auto start_only = walk(1, 3, unknown_label);
  ASSERT_TRUE(start_only);
  EXPECT_EQ(ids(*start_only), (std::vector<NodeId>{1}));

  TraverseOptions zero_limit;
  zero_limit.limit = 0;
  TraverseOptions no_match;
  no_match.emit_node_label_filter = NodeLabelFilter{{"Nope"}, LabelFilterMode::Any};
  for (const auto& [start, options] :
       {std::pair{NodeId{1}, zero_limit}, std::pair{NodeId{99}, TraverseOptions{}}, std::pair{NodeId{1}, no_match}}) {
    auto empty = walk(start, 3, options);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->items.empty());
    EXPECT_FALSE(empty->next_cursor);
  }

  // Incoming walks edges backwards; an emit filter passes through nodes it does not emit.
  TraverseOptions incoming;
  incoming.direction = Direction::Incoming;
  auto back = walk(4, 3, incoming);
  ASSERT_TRUE(back);
  // Backwards from 4: 2 and 3 at depth 1, 1 at depth 2, and 6 at depth 3 via 6 -> 1; 1's self-loop
  // adds nothing new.
  EXPECT_EQ(ids(*back), (std::vector<NodeId>{2, 3, 1, 6}));
  TraverseOptions cities;
  cities.emit_node_label_filter = NodeLabelFilter{{"City"}, LabelFilterMode::Any};
  cities.min_depth = 0;
  // From 7 along 7 -> 8, both nodes are City, so both are emitted.
  auto through = walk(7, 2, cities);
  ASSERT_TRUE(through);
  EXPECT_EQ(ids(*through), (std::vector<NodeId>{7, 8}));
}

TEST_F(SmallGraph, TraversalPageEndingAtTheLastHitHasNoCursor) {
  TraverseOptions options;
  options.limit = 3;
  auto exact = walk(1, 2, options);
  ASSERT_TRUE(exact);
  // Three hits exactly fill a limit of 3, and the page still ends without a cursor.
  EXPECT_EQ(ids(*exact), (std::vector<NodeId>{2, 3, 4}));
  EXPECT_FALSE(exact->next_cursor);
  options.limit = 2;
  auto first = walk(1, 2, options);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->next_cursor);
  // With limit 2 the page holds 2 and 3 and leaves 4; the cursor resumes after node 3, the page's
  // last hit.
  EXPECT_EQ(*first->next_cursor, (TraversalCursor{1, 3}));
  options.cursor = first->next_cursor;
  auto second = walk(1, 2, options);
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), (std::vector<NodeId>{4}));
  EXPECT_FALSE(second->next_cursor);
}

TEST_F(SmallGraph, ConnectivityBounds) {
  const SeqNo seq = view_->published_seq();
  struct Case {
    NodeId from;
    NodeId to;
    Direction direction;
    std::optional<std::uint32_t> max_depth;
    bool expected;
  };
  // 1 -> 5 takes three hops (1-2-4-5), so bound 2 fails and bound 3 passes. 5 reaches 1 only
  // against the edges. 7 and 8 form a component apart from 1, and 99 does not exist.
  const Case cases[] = {
      {1, 2, Direction::Outgoing, 1, true},         {1, 2, Direction::Outgoing, 0, false},
      {1, 1, Direction::Outgoing, 0, true},         {1, 5, Direction::Outgoing, 2, false},
      {1, 5, Direction::Outgoing, 3, true},         {5, 1, Direction::Outgoing, std::nullopt, false},
      {5, 1, Direction::Incoming, 3, true},         {5, 6, Direction::Both, std::nullopt, true},
      {1, 7, Direction::Both, std::nullopt, false}, {1, 99, Direction::Both, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto answer = node_pair_connected(*view_, seq, c.from, c.to, ConnectivityRequest{c.direction, {}, {}, c.max_depth});
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(*answer, c.expected) << c.from << " -> " << c.to;
  }
  // An edge label no edge carries leaves even a direct neighbour unconnected.
  auto unknown = node_pair_connected(*view_, seq, 1, 2, ConnectivityRequest{Direction::Outgoing, {"NOPE"}, {}, {}});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(SmallGraph, DegreeAggregatesAgreeWithBookkeepingAndCountSelfLoopOnce) {
  const SeqNo seq = view_->published_seq();
  // Node 1: out to 2, 3 and itself; in from 6 and itself. Both: 2, 3, 6 and the self-loop once.
  struct Case {
    Direction direction;
    std::uint64_t degree;
    double sum;
  };
  // Outgoing weights are 1 + 3 + 0.5 = 4.5 and incoming weights are 1 + 0.5 = 1.5. Both adds the
  // loop's 0.5 once: 1 + 3 + 1 + 0.5 = 5.5.
  const Case cases[] = {{Direction::Outgoing, 3, 4.5}, {Direction::Incoming, 2, 1.5}, {Direction::Both, 4, 5.5}};
  for (const Case& c : cases) {
    // The same request without an epoch and at epoch 1'000'000 must give the same numbers.
    NodeDegreeRequest cached{1, c.direction, {}, std::nullopt};
    NodeDegreeRequest counted{1, c.direction, {}, std::int64_t{1'000'000}};
    for (const NodeDegreeRequest& request : {cached, counted}) {
      auto aggregate = node_degree_aggregate(*view_, seq, request);
      ASSERT_TRUE(aggregate) << aggregate.error().display();
      EXPECT_EQ(aggregate->degree, c.degree);
      EXPECT_DOUBLE_EQ(aggregate->weight_sum, c.sum);
    }
  }
  // An unknown label and an absent node both answer with the zero aggregate, not an error.
  auto unknown = node_degree_aggregate(*view_, seq, NodeDegreeRequest{1, Direction::Both, {"NOPE"}, std::nullopt});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(*unknown, DegreeAndWeight{});
  auto absent = node_degree_aggregate(*view_, seq, NodeDegreeRequest{99, Direction::Both, {}, std::nullopt});
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, DegreeAndWeight{});
  // Before every edge's validity: nothing counts.
  auto before = node_degree_and_weight(*view_, seq, 1, Direction::Both, std::nullopt, -1);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->degree, 0u);
}

TEST_F(SmallGraph, ComponentsIgnoreDirectionAndSelfLoops) {
  const SeqNo seq = view_->published_seq();
  auto components = graph_connected_components(*view_, seq, ComponentOptions{});
  ASSERT_TRUE(components);
  // Direction is ignored, so 6 -> 1 and 4 -> 5 pull 6 and 5 into 1's component, and 7 and 8 join
  // through LIKES. Each node is labelled with the smallest id in its component.
  EXPECT_EQ(*components, (ComponentMap{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 7}, {8, 7}}));
  ComponentOptions knows_only;
  knows_only.edge_label_filter = {"KNOWS"};
  auto knows = graph_connected_components(*view_, seq, knows_only);
  ASSERT_TRUE(knows);
  // Without LIKES, 5 and 8 lose their only links and stand alone.
  EXPECT_EQ(*knows, (ComponentMap{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 5}, {6, 1}, {7, 7}, {8, 8}}));
  ComponentOptions unknown;
  unknown.edge_label_filter = {"NOPE"};
  // With no usable edge, a node's component is just itself.
  auto singletons = graph_component_of(*view_, seq, 4, unknown);
  ASSERT_TRUE(singletons);
  EXPECT_EQ(*singletons, (std::vector<NodeId>{4}));
  auto members = graph_component_of(*view_, seq, 5, ComponentOptions{});
  ASSERT_TRUE(members);
  // Members come in ascending id order.
  EXPECT_EQ(*members, (std::vector<NodeId>{1, 2, 3, 4, 5, 6}));
}

TEST_F(SmallGraph, PageRankOptionChecksAndFixedPoints) {
  const SeqNo seq = view_->published_seq();
  auto rank = [&](std::vector<NodeId> seeds, PprOptions options) {
    return graph_personalized_pagerank(*view_, seq, seeds, options);
  };
  // An empty seed list answers before any check.
  PprOptions bad;
  bad.damping_factor = 1.0;
  bad.algorithm = PprAlgorithm::Approx;
  bad.approx_residual_tolerance = 0.25;
  // The empty seed list answers before the damping and tolerance checks that would refuse these
  // options, and it echoes the tolerance back.
  auto empty = rank({}, bad);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ranking.empty());
  EXPECT_TRUE(empty->converged);
  ASSERT_TRUE(empty->approx);
  EXPECT_EQ(empty->approx->residual_tolerance, 0.25);

  // Both ends of the open interval are refused, and so is NaN.
  for (const double damping : {0.0, 1.0, std::numeric_limits<double>::quiet_NaN()}) {
    PprOptions options;
    options.damping_factor = damping;
    auto refused = rank({1}, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid operation: damping_factor must be in (0.0, 1.0)");
  }
  PprOptions zero_tolerance;
  zero_tolerance.approx_residual_tolerance = 0.0;
  // A zero push tolerance is only refused when the push algorithm is chosen.
  EXPECT_TRUE(rank({1}, zero_tolerance));
  zero_tolerance.algorithm = PprAlgorithm::Approx;
  auto refused = rank({1}, zero_tolerance);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid operation: approx_residual_tolerance must be > 0.0");

  // A seed without outgoing edges keeps all mass: converged after one iteration.
  auto dangling = rank({5}, PprOptions{});
  ASSERT_TRUE(dangling);
  EXPECT_EQ(dangling->ranking, (std::vector<std::pair<NodeId, double>>{{5, 1.0}}));
  EXPECT_EQ(dangling->iterations, 1u);
  EXPECT_TRUE(dangling->converged);

  // Duplicates count once; absent seeds are ignored; no iteration leaves the shares, ranked by id.
  PprOptions no_iterations;
  no_iterations.max_iterations = 0;
  // 99 is absent and 5 counts once, so 5 and 8 share 0.5 each; with no round run, the result is
  // not converged.
  auto shares = rank({8, 5, 5, 99}, no_iterations);
  ASSERT_TRUE(shares);
  EXPECT_EQ(shares->ranking, (std::vector<std::pair<NodeId, double>>{{5, 0.5}, {8, 0.5}}));
  EXPECT_FALSE(shares->converged);
  // max_results 0 cuts the ranking to nothing.
  no_iterations.max_results = 0;
  auto cut = rank({8, 5}, no_iterations);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->ranking.empty());

  // Unknown labels leave every node dangling: the mass stays on the seeds.
  PprOptions unknown;
  unknown.edge_label_filter = {"NOPE"};
  auto stays = rank({1, 2}, unknown);
  ASSERT_TRUE(stays);
  EXPECT_EQ(stays->ranking, (std::vector<std::pair<NodeId, double>>{{1, 0.5}, {2, 0.5}}));

  // A larger push tolerance pushes less and leaves more residual.
  PprOptions fine;
  fine.algorithm = PprAlgorithm::Approx;
  fine.approx_residual_tolerance = 1e-6;
  PprOptions coarse = fine;
  coarse.approx_residual_tolerance = 1e-2;
  auto a = rank({1}, fine);
  auto b = rank({1}, coarse);
  ASSERT_TRUE(a && b);
  // A finer tolerance means more pushes and a smaller residual left behind.
  EXPECT_GT(a->approx->pushes, b->approx->pushes);
  EXPECT_LT(a->approx->max_remaining_residual, b->approx->max_remaining_residual);
}

// A self-loop of weight 2 beside an edge of weight -1 hands a node, at damping 0.5, exactly its own
// residual back on every push: the push must stop at its pass bound instead of running for ever.
TEST(PersonalizedPageRankPush, NegativeWeightsCannotKeepThePushRunning) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(engine);
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"E", 0}, node_op(1, "a", 1),
                          node_op(1, "b", 2), weighted_edge(1, 1, 1, 1, 2.0f), weighted_edge(1, 2, 1, 2, -1.0f)});
  auto guard = engine->begin_read();
  ASSERT_TRUE(guard);
  PprOptions options;
  options.algorithm = PprAlgorithm::Approx;
  options.damping_factor = 0.5;
  const NodeId seeds[] = {1};
  auto result = graph_personalized_pagerank(guard->view(), guard->view().published_seq(), seeds, options);
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_FALSE(result->converged);
  // The push stops at exactly kMaxPushPasses and reports the run as not converged.
  EXPECT_EQ(result->approx->pushes, kMaxPushPasses);
}

TEST(AdjacencyExportSteps, LabelPositionsFollowTheSideTable) {
  const std::map<LabelId, std::uint32_t> positions{{3, 0}, {5, 1}, {9, 2}};
  const NodeLabelSet sets[] = {*NodeLabelSet::from_ids(std::vector<LabelId>{9, 3}),
                               *NodeLabelSet::from_ids(std::vector<LabelId>{5})};
  // Each set's ids go through the positions table: {9, 3} gives {0, 2}, listed in ascending order
  // here, and {5} gives {1}.
  EXPECT_EQ(export_node_label_indexes(sets, positions), (std::vector<std::vector<std::uint32_t>>{{0, 2}, {1}}));
  // No sets give no index lists.
  EXPECT_TRUE(export_node_label_indexes({}, positions).empty());
}

TEST_F(SmallGraph, ExportListsEdgeLabelsByFirstUseAndDropsWeightsOnRequest) {
  AdjacencyExportRequest request;
  request.include_weights = false;
  auto exported = graph_export_adjacency(*view_, view_->published_seq(), request);
  ASSERT_TRUE(exported) << exported.error().display();
  // All eight nodes are listed, and label names come in the order Person, City, so node 8's
  // indexes are {0, 1}.
  EXPECT_EQ(exported->node_ids, (std::vector<NodeId>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(exported->node_labels, (std::vector<std::string>{"Person", "City"}));
  EXPECT_EQ(exported->node_label_indexes.back(), (std::vector<std::uint32_t>{0, 1}));
  // KNOWS first appears before LIKES, so it takes index 0.
  EXPECT_EQ(exported->edge_labels, (std::vector<std::string>{"KNOWS", "LIKES"}));
  // All eight edges are listed, the self-loop included, each without a weight.
  ASSERT_EQ(exported->edges.size(), 8u);
  for (const ExportedEdge& edge : exported->edges) EXPECT_FALSE(edge.weight);

  request.node_label_filter = NodeLabelFilter{{"City"}, LabelFilterMode::Any};
  request.edge_label_filter = {"NOPE"};
  auto cities = graph_export_adjacency(*view_, view_->published_seq(), request);
  ASSERT_TRUE(cities);
  // Only the two City nodes remain, and with no edge matching, the edge label table stays empty
  // too.
  EXPECT_EQ(cities->node_ids, (std::vector<NodeId>{7, 8}));
  EXPECT_TRUE(cities->edges.empty());
  EXPECT_TRUE(cities->edge_labels.empty());
}

TEST_F(SmallGraph, SubgraphNodeFilterTurnsNeighboursAwayForGood) {
  const SeqNo seq = view_->published_seq();
  SubgraphRequest both{Direction::Both, {}, std::nullopt, std::nullopt};
  // From 2 in both directions to depth 1: 1 (by 1 -> 2) and 4 (by 2 -> 4), three nodes in all,
  // with the start first.
  auto whole = graph_extract_subgraph(*view_, seq, 2, 1, both);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->nodes.size(), 3u);
  EXPECT_EQ(whole->nodes[0].id, 2u);
  EXPECT_EQ(whole->nodes[0].labels, (std::vector<std::string>{"Person"}));
  // Edges between two neighbours of the start (1 -> 1 is not; 1's other edges are not walked) stay out.
  ASSERT_EQ(whole->edges.size(), 2u);
  // Both walked edges, 1 -> 2 and 2 -> 4, are KNOWS.
  EXPECT_EQ(whole->edges[0].label, "KNOWS");

  SubgraphRequest cities{Direction::Both, {}, NodeLabelFilter{{"City"}, LabelFilterMode::Any}, std::nullopt};
  // Start 1 is not City, so nothing is returned, though 7 and 8 would pass the filter.
  auto outside = graph_extract_subgraph(*view_, seq, 1, 3, cities);
  ASSERT_TRUE(outside);
  EXPECT_TRUE(outside->nodes.empty());
  // From 7 the filter keeps 7 and 8 and the one LIKES edge between them.
  auto pair = graph_extract_subgraph(*view_, seq, 7, 3, cities);
  ASSERT_TRUE(pair);
  ASSERT_EQ(pair->nodes.size(), 2u);
  ASSERT_EQ(pair->edges.size(), 1u);
  EXPECT_EQ(pair->edges[0].label, "LIKES");
}

}  // namespace
}  // namespace velvaroot
