// The path searches on small hand-built graphs: the tie rules that decide which of several equal paths is
// returned, the cost tolerance, edge weights and their refusals, the adjacency step's source rules, and
// graphs deep enough that a recursive walk would exhaust the stack.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/source_list_testing.hpp"
#include "graph/edge_weights.hpp"
#include "graph/hop_bounded_paths.hpp"
#include "graph/path_expansion.hpp"
#include "graph/path_requests.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using source_list_testing::freeze;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

constexpr LabelId kRel = 1;

struct EdgeSpec {
  NodeId from;
  NodeId to;
  double cost;  // the Float property "c" and, rounded to a float, the stored weight
};

std::set<std::vector<EdgeId>> edge_lists(const std::vector<ShortestPathResult>& paths) {
  std::set<std::vector<EdgeId>> lists;
  for (const ShortestPathResult& p : paths) lists.insert(p.edges);
  return lists;
}

class PathGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"R", 0}});
  }

  void nodes(NodeId count) {
    std::vector<WalOp> ops;
    for (NodeId id = 1; id <= count; ++id) ops.push_back(node_op(1, "n" + std::to_string(id), id));
    commit_or_fail(engine_, std::move(ops));
  }

  // Edges get ids 1, 2, ... in the order given, continuing across calls.
  void edges(const std::vector<EdgeSpec>& specs) {
    std::vector<WalOp> ops;
    for (const EdgeSpec& s : specs) {
      WalOp op = edge_op(s.from, s.to, kRel, next_edge_++);
      EdgeRecord& record = std::get<WalOp::Edge>(op.op).record;
      record.weight = static_cast<float>(s.cost);
      record.props.set("c", PropValue::floating(s.cost));
      ops.push_back(std::move(op));
    }
    commit_or_fail(engine_, std::move(ops));
  }

  std::shared_ptr<const ReadView> view() {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard);
    return guard->view_ptr();
  }

  std::optional<ShortestPathResult> one(NodeId from, NodeId to, PathRequest request) {
    auto v = view();
    auto found = graph_shortest_path(*v, v->published_seq(), from, to, request);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::nullopt;
  }

  std::vector<ShortestPathResult> all(NodeId from, NodeId to, PathRequest request) {
    auto v = view();
    auto found = graph_all_shortest_paths(*v, v->published_seq(), from, to, request);
    EXPECT_TRUE(found) << found.error().display();
    return found ? *found : std::vector<ShortestPathResult>{};
  }

  static PathRequest weighted(std::optional<std::uint32_t> max_depth = std::nullopt,
                              std::optional<std::uint64_t> max_paths = std::nullopt) {
    PathRequest request;
    request.weight_field = "c";
    request.max_depth = max_depth;
    request.max_paths = max_paths;
    return request;
  }

  EngineHandle engine_;
  EdgeId next_edge_ = 1;
};

TEST_F(PathGraph, HopBoundedTiesKeepTheFirstMeetingAndFewestHops) {
  // 1=from, 2=a, 3=b, 4=c, 5=to: from->a (1), a->to (1), from->b (0.5), b->c (0.5), c->to (1).
  nodes(5);
  edges({{1, 2, 1}, {2, 5, 1}, {1, 3, 0.5}, {3, 4, 0.5}, {4, 5, 1}});
  auto path = one(1, 5, weighted(3));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->nodes, (std::vector<NodeId>{1, 2, 5}));
  EXPECT_EQ(path->cost, 2.0);
  // Both cheapest routes are listed (in the order node 1's memtable table yields its edges).
  auto paths = all(1, 5, weighted(3, 0));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(edge_lists(paths), (std::set<std::vector<EdgeId>>{{1, 2}, {3, 4, 5}}));
  // With two edges allowed the three-edge route is not a candidate.
  EXPECT_EQ(all(1, 5, weighted(2, 0)).size(), 1u);
  EXPECT_TRUE(all(1, 5, weighted(0, 0)).empty());
  EXPECT_FALSE(one(1, 5, weighted(0)));
}

TEST_F(PathGraph, CostToleranceDecidesEqualityAndMaxCost) {
  // Two routes from 1 to 4 whose costs differ by 5e-11: both count as cheapest, each reported with the
  // best cost; a third dearer by 1e-9 does not.
  nodes(5);
  edges({{1, 2, 1}, {2, 4, 1}, {1, 3, 1}, {3, 4, 1 + 5e-11}, {1, 5, 1}, {5, 4, 1 + 1e-9}});
  for (std::optional<std::uint32_t> depth : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2}}) {
    auto paths = all(1, 4, weighted(depth, 0));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(edge_lists(paths), (std::set<std::vector<EdgeId>>{{1, 2}, {3, 4}}));
    EXPECT_EQ(paths[0].cost, paths[1].cost);
    PathRequest request = weighted(depth);
    request.max_cost = 2.0 - 5e-11;
    EXPECT_TRUE(one(1, 4, request)) << "within the tolerance of max_cost";
    request.max_cost = 2.0 - 2e-10;
    EXPECT_FALSE(one(1, 4, request)) << "beyond the tolerance of max_cost";
    request.max_paths = 0;
    EXPECT_TRUE(all(1, 4, request).empty());
  }
}

TEST_F(PathGraph, ZeroWeightCyclesNeverRepeatANode) {
  // 1 -> 2 -> 3 with a zero-weight cycle 2 <-> 4 and a zero-weight self-loop on 2.
  nodes(4);
  edges({{1, 2, 1}, {2, 3, 1}, {2, 4, 0}, {4, 2, 0}, {2, 2, 0}, {4, 3, 1}});
  for (std::optional<std::uint32_t> depth : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{6}}) {
    auto paths = all(1, 3, weighted(depth, 0));
    ASSERT_EQ(paths.size(), 2u);
    for (const ShortestPathResult& p : paths) {
      EXPECT_EQ(p.cost, 2.0);
      EXPECT_EQ(std::set<NodeId>(p.nodes.begin(), p.nodes.end()).size(), p.nodes.size());
    }
  }
}

TEST_F(PathGraph, WeightsAreReadOnlyForEdgesTheSearchReaches) {
  // The bad edge 1 -> 3 lies outside the label filter's reach: an edge of another label.
  nodes(3);
  edges({{1, 2, 1}});
  WalOp bad = edge_op(1, 3, 2, next_edge_++);
  std::get<WalOp::Edge>(bad.op).record.props.set("c", PropValue::string("3"));
  commit_or_fail(engine_, {WalOp::EnsureEdgeLabel{"Other", 0}, std::move(bad)});
  PathRequest request = weighted();
  request.edge_label_filter = {"R"};
  EXPECT_TRUE(one(1, 2, request));
  request.edge_label_filter.clear();
  auto v = view();
  for (std::optional<std::uint32_t> depth : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{3}}) {
    request.max_depth = depth;
    auto failed = graph_shortest_path(*v, v->published_seq(), 1, 2, request);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "invalid operation: weight field 'c' is not numeric on edge 2");
  }
}

TEST_F(PathGraph, EdgeWeightConversionCacheAndRule) {
  nodes(2);
  struct Case {
    PropValue value;
    std::optional<double> weight;  // none: not numeric
  };
  const Case cases[] = {
      {PropValue::integer(-3), -3.0},
      {PropValue::uinteger(std::numeric_limits<std::uint64_t>::max()), 18446744073709551616.0},
      {PropValue::floating(-0.0), -0.0},
      {PropValue::boolean(true), std::nullopt},
      {PropValue::string("2"), std::nullopt},
      {PropValue::null(), std::nullopt},
  };
  std::vector<WalOp> ops;
  for (const Case& c : cases) {
    WalOp op = edge_op(1, 2, kRel, next_edge_++);
    std::get<WalOp::Edge>(op.op).record.props.set("c", c.value);
    std::get<WalOp::Edge>(op.op).record.props.set("weight", PropValue::floating(99));
    ops.push_back(std::move(op));
  }
  commit_or_fail(engine_, std::move(ops));
  auto v = view();
  EdgeWeightCache cache;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const EdgeId id = i + 1;
    auto weight = edge_weight_from_field(*v, v->published_seq(), id, "c", cache, 0.5f);
    if (!cases[i].weight) {
      ASSERT_FALSE(weight);
      EXPECT_EQ(weight.error().display(),
                "invalid operation: weight field 'c' is not numeric on edge " + std::to_string(id));
      EXPECT_FALSE(cache.contains(id));
      continue;
    }
    ASSERT_TRUE(weight) << weight.error().display();
    EXPECT_EQ(*weight, *cases[i].weight);
    EXPECT_EQ(std::signbit(*weight), std::signbit(*cases[i].weight));
    EXPECT_EQ(cache.at(id), *cases[i].weight) << "the number is cached before the rule is applied";
  }
  // A cached number answers without a lookup.
  cache[1] = 7.0;
  EXPECT_EQ(*edge_weight_from_field(*v, v->published_seq(), 1, "c", cache, 0.5f), 7.0);
  // "weight" is the stored weight, never the property and never cached.
  EdgeWeightCache untouched;
  EXPECT_EQ(*edge_weight_from_field(*v, v->published_seq(), 1, "weight", untouched, 0.5f), 0.5);
  EXPECT_TRUE(untouched.empty());
  auto missing = edge_weight_from_field(*v, v->published_seq(), 1, "C", untouched, 0.5f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "invalid operation: edge 1 has no property 'C'");
  auto unknown = edge_weight_from_field(*v, v->published_seq(), 404, "c", untouched, 0.5f);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "invalid operation: edge 404 not found during weight extraction");

  for (double ok : {0.0, -0.0, 1e-300, 5.0}) EXPECT_TRUE(check_edge_weight(ok)) << ok;
  for (double bad : {-1.0, -1e-310, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    auto refused = check_edge_weight(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().display(),
              "invalid operation: invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite "
              "non-negative weights");
  }
}

TEST(HopBestMap, PrefixKeepsFewestHopsAmongNearEqualCosts) {
  HopBestMap map;
  hop_best_update(map, 7, 1, 10.0);
  hop_best_update(map, 7, 3, 4.0);
  // With two edges left the node is reached only by its one-edge entry.
  auto within2 = hop_best_within(map, 7, 2);
  ASSERT_TRUE(within2);
  EXPECT_EQ(within2->hops, 1u);
  EXPECT_EQ(within2->cost, 10.0);
  auto within3 = hop_best_within(map, 7, 3);
  ASSERT_TRUE(within3);
  EXPECT_EQ(within3->hops, 3u);
  EXPECT_EQ(within3->cost, 4.0);
  EXPECT_FALSE(hop_best_within(map, 7, 0));
  EXPECT_FALSE(hop_best_within(map, 8, 5));
  // An entry with more hops and a cost within the tolerance does not displace the fewer hops.
  hop_best_update(map, 7, 2, 4.0 + 5e-11);
  within3 = hop_best_within(map, 7, 3);
  EXPECT_EQ(within3->hops, 2u);
  // A cheaper cost at an existing hop count replaces it only beyond the tolerance.
  hop_best_update(map, 7, 1, 10.0 - 5e-11);
  EXPECT_EQ(map.at(7).front().cost, 10.0);
  hop_best_update(map, 7, 1, 3.0);
  EXPECT_EQ(hop_best_within(map, 7, 3)->hops, 1u);
}

TEST_F(PathGraph, UnweightedTiesFollowTheExpansionOrder) {
  // 1 -> 3 -> 4 in a segment, 1 -> 2 -> 4 in the active memtable: the active memtable is read first, so
  // the route through 2 is found first although both are equally short.
  nodes(4);
  edges({{1, 3, 1}, {3, 4, 1}});
  flush_all(engine_);
  edges({{1, 2, 1}, {2, 4, 1}});
  auto path = one(1, 4, PathRequest{});
  ASSERT_TRUE(path);
  EXPECT_EQ(path->nodes, (std::vector<NodeId>{1, 2, 4}));
  PathRequest all_request;
  all_request.max_paths = 0;
  auto paths = all(1, 4, all_request);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].nodes, (std::vector<NodeId>{1, 2, 4}));
  EXPECT_EQ(paths[1].nodes, (std::vector<NodeId>{1, 3, 4}));
  all_request.max_paths = 1;
  EXPECT_EQ(all(1, 4, all_request), std::vector<ShortestPathResult>{paths[0]});
}

TEST_F(PathGraph, ExpansionHandsEachEdgeOverOnceInItsNewestVersion) {
  // Edge 1 is a self-loop on node 1 held by a segment and again (updated) by the active memtable; edge 2
  // (1 -> 2) is valid in the segment but its newest version (frozen memtable) ended before the query time;
  // edge 3 (1 -> 3) is deleted in the frozen memtable.
  nodes(3);
  edges({{1, 1, 1}, {1, 2, 1}, {1, 3, 1}});
  flush_all(engine_);
  WalOp ended = edge_op(1, 2, kRel, 2);
  std::get<WalOp::Edge>(ended.op).record.valid_to = 100;
  commit_or_fail(engine_, {std::move(ended), WalOp::DeleteEdge{3, 2000}});
  freeze(engine_);
  commit_or_fail(engine_, {edge_op(1, 1, kRel, 1)});
  auto v = view();
  const PathSearchScope scope{v.get(), v->published_seq(), EdgeLabelFilter::any(), 500, nullptr};
  PathExpander expander(scope);
  std::vector<EdgeId> handed;
  IdSet seen;
  auto step = [&](NodeId, EdgeId edge, float) {
    handed.push_back(edge);
    return StepAction::Continue;
  };
  ASSERT_TRUE(expander.expand_node(1, Direction::Both, seen, step));
  EXPECT_EQ(handed, (std::vector<EdgeId>{1}));

  handed.clear();
  SeenPairSet pairs;
  const NodeId frontier[] = {1, 2, 3};
  auto frontier_step = [&](NodeId, NodeId, EdgeId edge) {
    handed.push_back(edge);
    return StepAction::Continue;
  };
  ASSERT_TRUE(expander.expand_frontier(frontier, Direction::Both, pairs, frontier_step));
  // Edge 1 from node 1 once; nodes 2 and 3 reach node 1 only through the ended and the deleted edge.
  EXPECT_EQ(handed, (std::vector<EdgeId>{1}));

  // A stopped walk reports it.
  seen.clear();
  auto stop = [](NodeId, EdgeId, float) { return StepAction::Stop; };
  auto stopped = expander.expand_node(1, Direction::Outgoing, seen, stop);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
}

TEST_F(PathGraph, DenseFrontierWalkAndPerNodeSearchGiveTheSameEdges) {
  // Every node of a segment in one frontier walks the adjacency index forward; one node at a time bisects
  // it. Per node, both must hand over the same edges in the same order.
  constexpr NodeId kNodes = 12;
  nodes(kNodes);
  std::vector<EdgeSpec> specs;
  for (NodeId a = 1; a <= kNodes; ++a) {
    for (NodeId b = 1; b <= kNodes; b += 1 + a % 3) specs.push_back({a, b, 1});
  }
  edges(specs);
  flush_all(engine_);
  auto v = view();
  const PathSearchScope scope{v.get(), v->published_seq(), EdgeLabelFilter::any(), 500, nullptr};
  for (Direction direction : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
    PathExpander expander(scope);
    std::map<NodeId, std::vector<EdgeId>> together;
    std::vector<NodeId> frontier;
    for (NodeId id = 1; id <= kNodes; ++id) frontier.push_back(id);
    SeenPairSet pairs;
    auto collect = [&](NodeId node, NodeId, EdgeId edge) {
      together[node].push_back(edge);
      return StepAction::Continue;
    };
    ASSERT_TRUE(expander.expand_frontier(frontier, direction, pairs, collect));
    std::map<NodeId, std::vector<EdgeId>> alone;
    for (NodeId id = 1; id <= kNodes; ++id) {
      SeenPairSet fresh;
      auto collect_alone = [&](NodeId node, NodeId, EdgeId edge) {
        alone[node].push_back(edge);
        return StepAction::Continue;
      };
      const NodeId one_node[] = {id};
      ASSERT_TRUE(expander.expand_frontier(one_node, direction, fresh, collect_alone));
    }
    EXPECT_EQ(together, alone) << static_cast<int>(direction);
    EXPECT_FALSE(together.empty());
  }
}

TEST_F(PathGraph, DeletionCacheSwitchesToFullSetsWithSameAnswers) {
  nodes(2);
  flush_all(engine_);
  commit_or_fail(engine_, {WalOp::DeleteNode{2, 2000}, WalOp::DeleteEdge{77, 2000}});
  auto v = view();
  DeletionCache cache(*v, v->published_seq());
  std::vector<bool> before;
  for (std::uint64_t id = 0; id < DeletionCache::kFullSetThreshold / 2; ++id) {
    before.push_back(cache.node_deleted(id));
    cache.edge_deleted(id);
  }
  EXPECT_TRUE(cache.full_sets_built());
  for (std::uint64_t id = 0; id < DeletionCache::kFullSetThreshold / 2; ++id) {
    EXPECT_EQ(cache.node_deleted(id), before[id]) << id;
  }
  EXPECT_TRUE(cache.node_deleted(2));
  EXPECT_TRUE(cache.edge_deleted(77));
  EXPECT_FALSE(cache.node_deleted(1));
}

TEST_F(PathGraph, LongPathsAndHugeDepthBoundsNeedNoDeepStackOrTables) {
  // A chain 1 -> 2 -> ... -> n: the walks descend one level per edge, so they must not recurse.
  constexpr NodeId kLength = 6000;
  nodes(kLength);
  std::vector<EdgeSpec> chain;
  for (NodeId id = 1; id < kLength; ++id) chain.push_back({id, id + 1, 1});
  edges(chain);
  PathRequest unweighted;
  unweighted.max_paths = 0;
  for (const PathRequest& request : {unweighted, weighted(std::nullopt, 0), weighted(std::nullopt, 5),
                                     weighted(std::numeric_limits<std::uint32_t>::max(), 0)}) {
    auto paths = all(1, kLength, request);
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].edges.size(), kLength - 1);
    EXPECT_EQ(paths[0].cost, static_cast<double>(kLength - 1));
  }
  auto bounded = one(1, kLength, weighted(std::numeric_limits<std::uint32_t>::max()));
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->nodes.size(), kLength);
}

TEST_F(PathGraph, PropertyWeightsReadDuringConcurrentWritesNeverDeadlock) {
  // Property weights and visibility are looked up while a search walks the active memtable, which the
  // coordinator keeps writing: a lookup that took the memtable's lock a second time behind a queued writer
  // would hang here.
  constexpr NodeId kLength = 40;
  nodes(kLength);
  std::vector<EdgeSpec> chain;
  for (NodeId id = 1; id < kLength; ++id) chain.push_back({id, id + 1, 0.5});
  edges(chain);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (NodeId id = 1000; !stop.load(); ++id) {
      if (!testing::commit(engine_, {node_op(1, "w" + std::to_string(id), id)})) return;
      writes.fetch_add(1);
    }
  });
  // At least 150 searches, and on until some write has landed among them: an optimized build can finish
  // 150 before the writer's first commit, and then nothing ran concurrently.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int round = 0; round < 150 || (writes.load() == 0 && std::chrono::steady_clock::now() < deadline);
       ++round) {
    PathRequest request = weighted(round % 2 == 0 ? std::nullopt : std::optional<std::uint32_t>{kLength});
    auto v = view();
    auto found = graph_shortest_path(*v, v->published_seq(), 1, kLength, request);
    if (!found || !*found || (*found)->cost != 0.5 * (kLength - 1)) {
      ADD_FAILURE() << "round " << round;
      break;
    }
  }
  stop.store(true);
  writer.join();
  EXPECT_GT(writes.load(), 0);
}

}  // namespace
}  // namespace velvaroot
