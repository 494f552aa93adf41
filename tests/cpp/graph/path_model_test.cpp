// The path searches against a plain model: a random graph written over two segments, a frozen memtable and
// the active memtable (with later sources updating, invalidating and deleting what older ones hold) is
// rebuilt as an adjacency list of what a reader must see at the query time, and every search's answer is
// checked against breadth-first search, Dijkstra and brute-force enumeration over that list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph/path_requests.hpp"
#include "graph_model_testing.hpp"

namespace velvaroot {
namespace {

using graph_model_testing::kAt;
using graph_model_testing::kLabelA;
using graph_model_testing::kLabelB;
using graph_model_testing::ModelEdge;
using graph_model_testing::RandomGraphShape;

// One usable step of a walk in the requested direction.
struct Step {
  // The node the walk reaches by taking this step, which is the far end of the edge.
  NodeId next;
  EdgeId edge;
  // Holds either the edge's stored float weight or its property value. The adjacency method's
  // by_property flag decides which one, so a single model can check both weight sources.
  double weight;
};

// The fixture also inherits the random graph model, so the test body calls usable, visible,
// pruned_view and view_ without a prefix.
class PathModel : public ::testing::Test, protected graph_model_testing::RandomGraphModel {
 protected:
  void build(std::uint32_t seed) {
    // The shape is the same for every seed, and only the seed changes the graph. Weight and
    // property values are both present, so every query can be checked under both weight sources.
    RandomGraphModel::build(seed, RandomGraphShape{.nodes = 14,
                                                   .first_edges = 30,
                                                   .later_edges = 8,
                                                   .rewrites = 5,
                                                   .second_node_label = false,
                                                   .weight_step = 1.0f,
                                                   .edge_prop = true});
  }

  // node -> usable steps in `direction` at kAt, through edges of `labels` (empty: all).
  std::map<NodeId, std::vector<Step>> adjacency(Direction direction, const std::set<LabelId>& labels, bool pruned,
                                                bool by_property) const {
    // Nodes that have no usable step never get an entry, which is why callers look nodes up with
    // find rather than at.
    std::map<NodeId, std::vector<Step>> adj;
    for (const ModelEdge& e : usable(kAt, labels, pruned)) {
      const double w = by_property ? static_cast<double>(e.prop) : static_cast<double>(e.weight);
      // Outgoing and Both add the from→to step, and Incoming and Both add the reverse. In Both, a
      // self-loop adds only this step. If the reverse were added too, a loop on node 3 would
      // appear twice in adj[3] and would double Dijkstra's walk counts.
      if (direction != Direction::Incoming) adj[e.from].push_back({e.to, e.id, w});
      if (direction != Direction::Outgoing && !(direction == Direction::Both && e.from == e.to)) {
        adj[e.to].push_back({e.from, e.id, w});
      }
    }
    return adj;
  }
};

using Adjacency = std::map<NodeId, std::vector<Step>>;

// Cheapest cost from `from` to every node (unit weights when `unit`), and the number of cheapest walks to
// each. Weights are small positive integers, so sums are exact and cheapest walks are simple paths.
struct Distances {
  std::map<NodeId, double> cost;
  std::map<NodeId, std::uint64_t> count;
};

Distances dijkstra(const Adjacency& adj, NodeId from, bool unit) {
  Distances d;
  using Item = std::pair<double, NodeId>;
  // A min-heap keyed on cost. Stale entries are left in the heap and skipped when they are popped.
  std::priority_queue<Item, std::vector<Item>, std::greater<>> heap;
  d.cost[from] = 0;
  d.count[from] = 1;
  heap.push({0, from});
  std::set<NodeId> done;
  while (!heap.empty()) {
    auto [c, u] = heap.top();
    heap.pop();
    // A node is settled on its first pop, because with positive weights that pop carries its final
    // cost. Later pops of the same node are stale and are dropped.
    if (!done.insert(u).second) continue;
    auto it = adj.find(u);
    if (it == adj.end()) continue;
    for (const Step& s : it->second) {
      // With positive weights no walk can come back to `from` at cost 0, so cost[from] stays 0 and
      // count[from] stays 1.
      const double nc = c + (unit ? 1.0 : s.weight);
      auto known = d.cost.find(s.next);
      if (known == d.cost.end() || nc < known->second) {
        d.cost[s.next] = nc;
        // A strictly cheaper walk replaces the count, and a walk of equal cost adds to it. For
        // example, if 1→2→4 and 1→3→4 both cost 2, then count[4] = count[2] + count[3] = 2.
        // Parallel edges are separate steps, so each one counts as its own walk.
        d.count[s.next] = d.count[u];
        heap.push({nc, s.next});
      } else if (nc == known->second) {
        d.count[s.next] += d.count[u];
      }
    }
  }
  return d;
}

// Every simple path of at most `max_edges` edges, as (cost, edge list).
void enumerate_simple(const Adjacency& adj, NodeId at, NodeId to, std::uint32_t max_edges, std::vector<NodeId>& path,
                      std::vector<EdgeId>& edges, double cost,
                      std::vector<std::pair<double, std::vector<EdgeId>>>& out) {
  // The target is checked before the depth limit, so a path that reaches `to` is recorded and
  // never extended. When at equals to at the start, the empty path with cost 0 is recorded even
  // when max_edges is 0.
  if (at == to) {
    out.push_back({cost, edges});
    return;
  }
  if (edges.size() == max_edges) return;
  auto it = adj.find(at);
  if (it == adj.end()) return;
  for (const Step& s : it->second) {
    // `path` holds every node already on the trail, starting with the caller's `from`. Skipping
    // those nodes keeps each path simple.
    if (std::find(path.begin(), path.end(), s.next) != path.end()) continue;
    path.push_back(s.next);
    edges.push_back(s.edge);
    enumerate_simple(adj, s.next, to, max_edges, path, edges, cost + s.weight, out);
    // Popping both stacks after the recursive call restores the trail for the next sibling step.
    path.pop_back();
    edges.pop_back();
  }
}

// The path's steps exist in the model and run from `from` to `to`; returns its cost in the model.
double check_path(const Adjacency& adj, const ShortestPathResult& path, NodeId from, NodeId to, bool unit) {
  EXPECT_EQ(path.nodes.size(), path.edges.size() + 1);
  // This guards the indexing below. The -1 return can never equal an expected cost, which is never
  // negative, so a malformed path still fails the caller's comparison.
  if (path.nodes.empty() || path.nodes.size() != path.edges.size() + 1) return -1;
  EXPECT_EQ(path.nodes.front(), from);
  EXPECT_EQ(path.nodes.back(), to);
  EXPECT_EQ(std::set<NodeId>(path.nodes.begin(), path.nodes.end()).size(), path.nodes.size()) << "node repeated";
  double cost = 0;
  for (std::size_t i = 0; i < path.edges.size(); ++i) {
    auto it = adj.find(path.nodes[i]);
    const Step* step = nullptr;
    if (it != adj.end()) {
      for (const Step& s : it->second) {
        // Both the edge id and the next node must match. In Both mode an edge appears in the lists
        // of both of its ends, and only the one that leads to path.nodes[i + 1] is the step the
        // path claims.
        if (s.edge == path.edges[i] && s.next == path.nodes[i + 1]) step = &s;
      }
    }
    EXPECT_NE(step, nullptr) << "edge " << path.edges[i] << " is not a usable step from " << path.nodes[i];
    if (step == nullptr) return -1;
    cost += unit ? 1.0 : step->weight;
  }
  return cost;
}

std::string show(const std::vector<ShortestPathResult>& paths) {
  std::string out;
  for (const ShortestPathResult& p : paths) {
    out += "[";
    for (std::size_t i = 0; i < p.nodes.size(); ++i) {
      out += std::to_string(p.nodes[i]);
      // Produces output such as "[1 -5- 3 -2- 4] ", one bracket per path, for failure messages.
      if (i < p.edges.size()) out += " -" + std::to_string(p.edges[i]) + "- ";
    }
    out += "] ";
  }
  return out;
}

std::string describe(std::uint32_t seed, NodeId from, NodeId to, Direction direction, std::size_t filter, bool pruned) {
  return "seed " + std::to_string(seed) + " from " + std::to_string(from) + " to " + std::to_string(to) +
         " direction " + std::to_string(static_cast<int>(direction)) + " filter " + std::to_string(filter) +
         (pruned ? " pruned" : "");
}

TEST_F(PathModel, SearchesAgreeWithPlainModelAcrossSources) {
  // These filters run in parallel with filter_tokens by index. "Missing" names no label, so the
  // third filter must behave like the label B alone.
  const std::vector<std::vector<std::string>> filters{{}, {"A"}, {"B", "Missing"}};
  const std::vector<std::set<LabelId>> filter_tokens{{}, {kLabelA}, {kLabelB}};
  int reachable_queries = 0;
  for (std::uint32_t seed = 1; seed <= 10; ++seed) {
    build(seed);
    if (HasFailure()) return;
    const ReadView pruned = pruned_view();
    // A per-seed generator makes every query reproducible from its seed. The draws at the bound
    // line below also advance this stream.
    std::mt19937 rng(seed * 7919);
    for (int query = 0; query < 40; ++query) {
      const NodeId from = 1 + rng() % 15;  // 15 names no node at all
      const NodeId to = 1 + rng() % 15;
      const Direction direction = static_cast<Direction>(rng() % 3);
      const std::size_t filter = rng() % filters.size();
      // About one query in three reads the pruned view, and the adjacency is built with the same
      // pruning flag.
      const bool with_policy = rng() % 3 == 0;
      const ReadView& view = with_policy ? pruned : *view_;
      const std::string where = describe(seed, from, to, direction, filter, with_policy);
      // An invisible endpoint must give no path, even when from equals to or the model still lists
      // steps at that node.
      const bool endpoints = visible(from, with_policy) && visible(to, with_policy);

      PathRequest request;
      request.direction = direction;
      request.edge_label_filter = filters[filter];
      request.at_epoch = kAt;
      for (const bool by_property : {false, true}) {
        // The request outlives this loop, so every setting that one pass changes is reset before
        // it is used again.
        const Adjacency adj = adjacency(direction, filter_tokens[filter], with_policy, by_property);

        // Fewest edges.
        request.weight_field.reset();
        request.max_depth.reset();
        const Distances hops = dijkstra(adj, from, true);
        // This includes from == to, where cost[from] is 0 and the answer is a path with no edges.
        const bool reachable = endpoints && hops.cost.contains(to);
        if (reachable && from != to) ++reachable_queries;
        auto one = graph_shortest_path(view, view.published_seq(), from, to, request);
        ASSERT_TRUE(one) << one.error().display();
        ASSERT_EQ(one->has_value(), reachable) << where;
        if (reachable) { EXPECT_EQ(check_path(adj, **one, from, to, true), hops.cost.at(to)) << where; }

        // Here 0 must list every cheapest path, because the size is checked against Dijkstra's
        // full count.
        request.max_paths = 0;
        auto all = graph_all_shortest_paths(view, view.published_seq(), from, to, request);
        ASSERT_TRUE(all) << all.error().display();
        // When from equals to there is exactly one path, the empty one.
        const std::uint64_t expected_count = !reachable ? 0 : (from == to ? 1 : hops.count.at(to));
        ASSERT_EQ(all->size(), expected_count) << where << " " << show(*all);
        // Two listed paths with the same edge sequence would be a duplicate, so this set must end
        // up the same size as the list.
        std::set<std::vector<EdgeId>> distinct;
        for (const ShortestPathResult& p : *all) {
          EXPECT_EQ(check_path(adj, p, from, to, true), hops.cost.at(to)) << where;
          EXPECT_EQ(p.cost, hops.cost.at(to)) << where;
          distinct.insert(p.edges);
        }
        EXPECT_EQ(distinct.size(), all->size()) << where;
        // The capped walk lists the uncapped one's first paths, in the same order.
        request.max_paths = 2;
        auto capped = graph_all_shortest_paths(view, view.published_seq(), from, to, request);
        ASSERT_TRUE(capped) << capped.error().display();
        EXPECT_EQ(*capped,
                  std::vector<ShortestPathResult>(all->begin(), all->begin() + std::min<std::size_t>(2, all->size())))
            << where;

        // A hop bound below the shortest length finds nothing; at it, the same length.
        if (reachable && from != to) {
          // Because from differs from to, length is at least 1 and length - 1 cannot wrap. For
          // example, a shortest length of 3 means a bound of 2 finds nothing and a bound of 3
          // finds a 3-edge path.
          const auto length = static_cast<std::uint32_t>(hops.cost.at(to));
          request.max_depth = length - 1;
          auto short_one = graph_shortest_path(view, view.published_seq(), from, to, request);
          ASSERT_TRUE(short_one);
          EXPECT_FALSE(short_one->has_value()) << where;
          request.max_depth = length;
          auto exact = graph_shortest_path(view, view.published_seq(), from, to, request);
          ASSERT_TRUE(exact);
          ASSERT_TRUE(exact->has_value()) << where;
          EXPECT_EQ((*exact)->edges.size(), length) << where;
          request.max_depth.reset();
        }

        // Cheapest, by the stored weight or by the property.
        request.weight_field = by_property ? "w" : "weight";
        const Distances cheap = dijkstra(adj, from, false);
        const bool cheap_reachable = endpoints && cheap.cost.contains(to);
        auto weighted = graph_shortest_path(view, view.published_seq(), from, to, request);
        ASSERT_TRUE(weighted) << weighted.error().display() << " " << where;
        ASSERT_EQ(weighted->has_value(), cheap_reachable) << where;
        if (cheap_reachable) {
          EXPECT_EQ((*weighted)->cost, cheap.cost.at(to)) << where;
          EXPECT_EQ(check_path(adj, **weighted, from, to, false), cheap.cost.at(to)) << where;
        }
        // max_paths is still 2 from the capped check, so it is set back to 0 to list every path.
        request.max_paths = 0;
        auto all_weighted = graph_all_shortest_paths(view, view.published_seq(), from, to, request);
        ASSERT_TRUE(all_weighted) << all_weighted.error().display();
        const std::uint64_t cheap_count = !cheap_reachable ? 0 : (from == to ? 1 : cheap.count.at(to));
        ASSERT_EQ(all_weighted->size(), cheap_count) << where;
        for (const ShortestPathResult& p : *all_weighted) {
          EXPECT_EQ(check_path(adj, p, from, to, false), cheap.cost.at(to)) << where;
        }
        request.max_paths = 1;
        auto first_weighted = graph_all_shortest_paths(view, view.published_seq(), from, to, request);
        ASSERT_TRUE(first_weighted);
        EXPECT_EQ(first_weighted->size(), std::min<std::size_t>(1, all_weighted->size())) << where;
        if (!first_weighted->empty()) { EXPECT_EQ(first_weighted->front(), all_weighted->front()) << where; }

        // Cheapest within a hop bound, against every simple path of at most that many edges.
        const std::uint32_t bound = rng() % 4;
        request.max_depth = bound;
        std::vector<std::pair<double, std::vector<EdgeId>>> simple;
        std::vector<NodeId> trail{from};
        std::vector<EdgeId> trail_edges;
        // When an endpoint is invisible, nothing is enumerated, so the bounded search must report
        // no path.
        if (endpoints) enumerate_simple(adj, from, to, bound, trail, trail_edges, 0, simple);
        double best = std::numeric_limits<double>::infinity();
        for (const auto& [cost, edges] : simple) best = std::min(best, cost);
        std::set<std::vector<EdgeId>> best_paths;
        for (const auto& [cost, edges] : simple) {
          // Exact equality is reliable here because the weights are small integers and their sums
          // are exact.
          if (cost == best) best_paths.insert(edges);
        }
        auto bounded = graph_shortest_path(view, view.published_seq(), from, to, request);
        ASSERT_TRUE(bounded) << bounded.error().display();
        // Some simple path within the bound exists exactly when the bounded search must find one.
        ASSERT_EQ(bounded->has_value(), !simple.empty()) << where << " bound " << bound;
        if (!simple.empty()) {
          EXPECT_EQ((*bounded)->cost, best) << where;
          EXPECT_LE((*bounded)->edges.size(), bound) << where;
          EXPECT_EQ(check_path(adj, **bounded, from, to, false), best) << where;
        }
        request.max_paths = 0;
        auto all_bounded = graph_all_shortest_paths(view, view.published_seq(), from, to, request);
        ASSERT_TRUE(all_bounded) << all_bounded.error().display();
        std::set<std::vector<EdgeId>> found;
        for (const ShortestPathResult& p : *all_bounded) {
          found.insert(p.edges);
          EXPECT_EQ(p.cost, best) << where;
        }
        // The set comparison ignores order, and the size check that follows rules out duplicates
        // that the set would hide.
        EXPECT_EQ(found, best_paths) << where << " bound " << bound;
        EXPECT_EQ(found.size(), all_bounded->size()) << where;
        request.max_paths = 1;
        auto first_bounded = graph_all_shortest_paths(view, view.published_seq(), from, to, request);
        ASSERT_TRUE(first_bounded);
        EXPECT_EQ(first_bounded->size(), std::min<std::size_t>(1, all_bounded->size())) << where;
        // Both limits are cleared so that the next by_property pass begins with only the fields it
        // sets itself.
        request.max_depth.reset();
        request.max_paths.reset();
      }
    }
  }
  // The random graphs must give the searches real work, not only empty answers.
  EXPECT_GT(reachable_queries, 100);
}

}  // namespace
}  // namespace velvaroot
