// The whole-graph algorithms against a plain model: a seeded random graph written over two segments, a
// frozen memtable and the active memtable (later sources updating, invalidating and deleting what older
// ones hold, with and without a prune policy) is rebuilt as the list of edges a reader must see at the
// query time, and every algorithm's answer is checked against a direct computation over that list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "graph/connected_components.hpp"
#include "graph/connectivity.hpp"
#include "graph/degrees.hpp"
#include "graph/node_degree_sums.hpp"
#include "graph/personalized_pagerank.hpp"
#include "graph/subgraph_export.hpp"
#include "graph/traversal.hpp"
#include "graph_model_testing.hpp"

namespace velvaroot {
namespace {

using graph_model_testing::kAt;
using graph_model_testing::kLabelA;
using graph_model_testing::kLabelB;
using graph_model_testing::ModelEdge;
using graph_model_testing::RandomGraphShape;

// Later than every validity bound the fixture writes: what "now" sees.
constexpr std::int64_t kLate = std::numeric_limits<std::int64_t>::max() - 1;
// The three walk directions the direction-dependent tests loop over, so each algorithm is checked
// along edges, against them and ignoring their direction.
constexpr Direction kDirections[] = {Direction::Outgoing, Direction::Incoming, Direction::Both};

// One usable step from a node: (neighbour, edge, weight).
struct Step {
  NodeId next;
  EdgeId edge;
  // Edge weight as the model holds it; model_ppr splits a node's mass over its steps in proportion
  // to it.
  float weight;
};
using Adjacency = std::map<NodeId, std::vector<Step>>;

// Each test instance builds its graph from the test parameter, used as the seed, so every value in
// the instantiation below gives a different random graph. view_, nodes_ and edges_ are not
// declared here and come from the base.
class GraphModel : public ::testing::TestWithParam<std::uint32_t>, protected graph_model_testing::RandomGraphModel {
 protected:
  void SetUp() override {
    // The shape's node count is kNodes, so every per-node loop below walks ids 1..16.
    build(GetParam(), RandomGraphShape{.nodes = kNodes,
                                       .first_edges = 40,
                                       .later_edges = 10,
                                       .rewrites = 6,
                                       .second_node_label = true,
                                       .weight_step = 0.5f,
                                       .edge_prop = false});
    // A fatal assertion inside build leaves the model half made. Returning here keeps
    // pruned_view() from running on it, and gtest then skips the test body.
    if (HasFatalFailure()) return;
    // Taken once per test, so every check in a test compares against the same pruned snapshot.
    pruned_view_ = pruned_view();
  }

  // Picks the snapshot under test. The model side passes the same flag to usable and visible, so
  // engine and model apply the same policy.
  const ReadView& view(bool pruned) const { return pruned ? pruned_view_ : *view_; }
  // Both snapshots are queried at the unpruned view's published sequence number.
  SeqNo seq() const { return view_->published_seq(); }

  // Builds the model's walk graph from the usable edges at `at`: Outgoing keys each edge by its
  // source, Incoming by its target, and Both by each end.
  Adjacency adjacency(Direction direction, std::int64_t at, const std::set<LabelId>& labels, bool pruned) const {
    Adjacency adj;
    for (const ModelEdge& e : usable(at, labels, pruned)) {
      if (direction != Direction::Incoming) adj[e.from].push_back({e.to, e.id, e.weight});
      // Under Both a self-loop is added once rather than twice. Edge 3 -> 3 gives node 3 a single
      // step back to itself, not the two steps its two ends would add.
      if (direction != Direction::Outgoing && !(direction == Direction::Both && e.from == e.to)) {
        adj[e.to].push_back({e.from, e.id, e.weight});
      }
    }
    return adj;
  }

  // Hop distance from `start` to every reachable node.
  static std::map<NodeId, std::uint32_t> bfs(const Adjacency& adj, NodeId start) {
    // The start sits at depth 0 even with no edges. emplace fails for a node already seen, so each
    // node keeps the first, and so smallest, level it is reached at.
    std::map<NodeId, std::uint32_t> depth{{start, 0}};
    std::vector<NodeId> frontier{start};
    // The level loop ends once a level adds no new node, so cycles and self-loops cannot keep it
    // running.
    for (std::uint32_t level = 1; !frontier.empty(); ++level) {
      std::vector<NodeId> next;
      for (NodeId u : frontier) {
        auto it = adj.find(u);
        // A node with no usable step has no entry in the adjacency, so it is a dead end.
        if (it == adj.end()) continue;
        for (const Step& s : it->second) {
          if (depth.emplace(s.next, level).second) next.push_back(s.next);
        }
      }
      frontier = std::move(next);
    }
    return depth;
  }

  // Turns label ids into the names the filters take; any id other than kLabelA becomes "B". An
  // empty set yields an empty list, which the tests pair with the model's unfiltered edges.
  static std::vector<std::string> names_of(const std::set<LabelId>& labels) {
    std::vector<std::string> names;
    for (LabelId label : labels) names.push_back(label == kLabelA ? "A" : "B");
    return names;
  }

  // Node ids run 1..kNodes, and every per-node loop covers exactly that range.
  static constexpr NodeId kNodes = 16;
  ReadView pruned_view_;
};

// The label filters each test tries: no filter, only A, and only B.
const std::set<LabelId> kLabelChoices[] = {{}, {kLabelA}, {kLabelB}};

TEST_P(GraphModel, TraversalMatchesLevelsAndPagesResumeExactly) {
  for (const bool pruned : {false, true}) {
    for (const Direction direction : kDirections) {
      for (const auto& labels : kLabelChoices) {
        const Adjacency adj = adjacency(direction, kAt, labels, pruned);
        for (NodeId start = 1; start <= kNodes; ++start) {
          TraverseOptions options;
          options.direction = direction;
          options.edge_label_filter = names_of(labels);
          options.at_epoch = kAt;
          // min_depth alternates with parity and max_depth runs 1..4. Start 6 walks depths 0..3,
          // and start 7 walks depths 1..4.
          options.min_depth = start % 2;
          options.decay_lambda = 0.5;
          const std::uint32_t max_depth = 1 + static_cast<std::uint32_t>(start % 4);
          std::vector<TraversalHit> expected;
          // A start hidden by the policy yields no hits at all, not even itself at depth 0.
          if (visible(start, pruned)) {
            const auto depth = bfs(adj, start);
            // Expected order is level by level, and within a level by ascending node id, since
            // std::map iterates in key order.
            for (std::uint32_t d = options.min_depth; d <= max_depth; ++d) {
              for (const auto& [node, at_depth] : depth) {
                if (at_depth != d) continue;
                std::optional<EdgeId> via;
                if (d > 0) {
                  // Smallest parent at the previous level, then its smallest edge.
                  std::pair<NodeId, EdgeId> best{UINT64_MAX, UINT64_MAX};
                  // Every node at depth d >= 1 was reached from some parent at d - 1, so the
                  // UINT64_MAX sentinel is always replaced.
                  for (const auto& [parent, steps] : adj) {
                    auto p = depth.find(parent);
                    if (p == depth.end() || p->second != d - 1) continue;
                    for (const Step& s : steps) {
                      if (s.next == node) best = std::min(best, {parent, s.edge});
                    }
                  }
                  via = best.second;
                }
                // Score is exp(-lambda * depth) with lambda 0.5: depth 2 gives exp(-1), about
                // 0.368.
                expected.push_back(TraversalHit{node, d, via, std::exp(-0.5 * d)});
              }
            }
          }
          // Without a limit the whole walk comes back in one page, so no cursor is expected.
          auto full = graph_traverse(view(pruned), seq(), start, max_depth, options);
          ASSERT_TRUE(full) << full.error().display();
          EXPECT_EQ(full->items, expected) << "start " << start;
          EXPECT_FALSE(full->next_cursor);

          // Pages of two, resumed by cursor, give the same hits and end without a cursor.
          options.limit = 2;
          std::vector<TraversalHit> paged;
          // The 64-round cap stops a cursor that never ends; 16 nodes fill at most 8 full pages.
          for (int round = 0; round < 64; ++round) {
            auto page = graph_traverse(view(pruned), seq(), start, max_depth, options);
            ASSERT_TRUE(page) << page.error().display();
            ASSERT_LE(page->items.size(), 2u);
            paged.insert(paged.end(), page->items.begin(), page->items.end());
            if (!page->next_cursor) break;
            // A page that hands back a cursor must be full; only the last page may be short.
            ASSERT_EQ(page->items.size(), 2u);
            // The cursor names the last node the page emitted, which is where the next page
            // resumes.
            EXPECT_EQ(page->next_cursor->last_node_id, page->items.back().node_id);
            options.cursor = page->next_cursor;
          }
          EXPECT_EQ(paged, expected) << "start " << start;
        }
      }
    }
  }
}

TEST_P(GraphModel, ConnectivityMatchesHopDistance) {
  for (const bool pruned : {false, true}) {
    for (const Direction direction : kDirections) {
      for (const auto& labels : kLabelChoices) {
        const Adjacency adj = adjacency(direction, kAt, labels, pruned);
        for (NodeId from = 1; from <= kNodes; ++from) {
          const auto depth = bfs(adj, from);
          for (NodeId to = 1; to <= kNodes; ++to) {
            // No bound, then bounds 0 to 3, so distances right at and just past each bound are
            // both tried.
            for (const std::optional<std::uint32_t> max_depth :
                 {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0}, std::optional<std::uint32_t>{1},
                  std::optional<std::uint32_t>{2}, std::optional<std::uint32_t>{3}}) {
              bool expected = false;
              // A hidden endpoint makes the pair unconnected, whatever the edges.
              if (visible(from, pruned) && visible(to, pruned)) {
                const auto it = depth.find(to);
                // A node reaches itself at every bound, 0 included. Otherwise its hop distance
                // must be within the bound: distance 2 passes at bound 2 and fails at bound 1.
                expected = from == to || (it != depth.end() && (!max_depth || it->second <= *max_depth));
              }
              ConnectivityRequest request{direction, names_of(labels), kAt, max_depth};
              auto answer = node_pair_connected(view(pruned), seq(), from, to, request);
              ASSERT_TRUE(answer) << answer.error().display();
              // The value 99 only labels the unbounded case in the failure message.
              EXPECT_EQ(*answer, expected) << from << " -> " << to << " depth " << max_depth.value_or(99);
            }
          }
        }
      }
    }
  }
}

TEST_P(GraphModel, ComponentsMatchUnionOfUsableEdges) {
  for (const bool pruned : {false, true}) {
    for (const bool only_m : {false, true}) {
      for (const auto& labels : kLabelChoices) {
        // A node counts when it is visible and, with only_m, when its model flag has_m is set. The
        // engine side is expected to make the same cut from a node filter on label M.
        auto in_set = [&](NodeId id) { return visible(id, pruned) && (!only_m || nodes_.at(id).has_m); };
        // Model: smallest id reachable over usable edges between nodes of the set, both directions.
        Adjacency adj;
        for (const ModelEdge& e : usable(kAt, labels, pruned)) {
          // An edge with an end outside the set cannot join components. Each kept edge is linked
          // both ways because components ignore direction.
          if (!in_set(e.from) || !in_set(e.to)) continue;
          adj[e.from].push_back({e.to, e.id, e.weight});
          adj[e.to].push_back({e.from, e.id, e.weight});
        }
        ComponentMap expected;
        for (NodeId id = 1; id <= kNodes; ++id) {
          // bfs includes the start and its std::map is sorted, so begin() is the smallest id in
          // the component: nodes 9, 4 and 12 linked together are all labelled 4. expected comes
          // out in ascending id order.
          if (in_set(id)) expected.emplace_back(id, bfs(adj, id).begin()->first);
        }
        ComponentOptions options;
        options.edge_label_filter = names_of(labels);
        options.at_epoch = kAt;
        if (only_m) options.node_label_filter = NodeLabelFilter{{"M"}, LabelFilterMode::Any};
        auto components = graph_connected_components(view(pruned), seq(), options);
        ASSERT_TRUE(components) << components.error().display();
        EXPECT_EQ(*components, expected);

        // component_of agrees with the whole-graph labelling for every node, and is empty off the set.
        for (NodeId id = 1; id <= kNodes; ++id) {
          auto members = graph_component_of(view(pruned), seq(), id, options);
          ASSERT_TRUE(members) << members.error().display();
          std::vector<NodeId> want;
          const auto mine =
              std::find_if(expected.begin(), expected.end(), [&](const auto& p) { return p.first == id; });
          // A node outside the set gets an empty member list. Otherwise it gets every node sharing
          // its label, in ascending id order.
          if (mine != expected.end()) {
            for (const auto& [node, component] : expected) {
              if (component == mine->second) want.push_back(node);
            }
          }
          EXPECT_EQ(*members, want) << "node " << id;
        }
      }
    }
  }
}

TEST_P(GraphModel, DegreesAndWeightSumsEqualCounting) {
  for (const bool pruned : {false, true}) {
    for (const Direction direction : kDirections) {
      for (const auto& labels : kLabelChoices) {
        // Counting keeps edges with both ends visible only: a node hidden by a policy counts nothing.
        std::vector<NodeId> live = live_nodes();
        // The label filter goes in as a span only when labels are chosen; std::nullopt means no
        // label filter.
        std::vector<LabelId> tokens(labels.begin(), labels.end());
        std::optional<std::span<const LabelId>> label_span;
        if (!labels.empty()) label_span = tokens;
        auto batch = degrees_batch(view(pruned), seq(), live, direction, label_span, kAt);
        ASSERT_TRUE(batch) << batch.error().display();
        DegreeCounts expected_batch;
        for (const NodeId node : live) {
          std::uint64_t degree = 0;
          double sum = 0.0;
          for (const auto& [id, e] : edges_) {
            // A hidden node counts nothing, whatever its edges.
            if (e.deleted || !visible(node, pruned)) continue;
            // Validity is half-open: an edge counts at kAt when valid_from <= kAt < valid_to.
            if (!(e.valid_from <= kAt && kAt < e.valid_to)) continue;
            if (!labels.empty() && !labels.contains(e.label)) continue;
            // A self-loop under Both sets both out and in but passes the loop body once, so it
            // adds one to the degree and its weight once.
            const bool out = e.from == node && direction != Direction::Incoming;
            const bool in = e.to == node && direction != Direction::Outgoing;
            if (!out && !in) continue;
            const NodeId other = e.from == node ? e.to : e.from;
            // An edge whose other end is hidden is left out even though this node is visible.
            if (!visible(other, pruned)) continue;
            degree += 1;
            sum += static_cast<double>(e.weight);
          }
          auto counted = node_degree_and_weight(view(pruned), seq(), node, direction, label_span, kAt);
          ASSERT_TRUE(counted) << counted.error().display();
          EXPECT_EQ(counted->degree, degree) << "node " << node;
          EXPECT_DOUBLE_EQ(counted->weight_sum, sum) << "node " << node;
          // The batch is only checked unpruned. It lists only nodes of positive degree, in
          // live_nodes order.
          if (!pruned && degree > 0) expected_batch.emplace_back(node, degree);
        }
        if (!pruned) { EXPECT_EQ(*batch, expected_batch); }
      }
    }
  }
}

// Power iteration written from the definition, over the usable outgoing edges valid now.
std::map<NodeId, double> model_ppr(const Adjacency& adj, const std::vector<NodeId>& seeds, double d,
                                   std::uint32_t iterations, double epsilon, std::uint32_t* ran, bool* converged) {
  // Only nodes reachable from the seeds along the steps can ever hold mass, so scores are kept for
  // those alone.
  std::set<NodeId> reach(seeds.begin(), seeds.end());
  std::vector<NodeId> frontier(seeds.begin(), seeds.end());
  while (!frontier.empty()) {
    std::vector<NodeId> next;
    for (NodeId u : frontier) {
      auto it = adj.find(u);
      if (it == adj.end()) continue;
      for (const Step& s : it->second) {
        if (reach.insert(s.next).second) next.push_back(s.next);
      }
    }
    frontier = std::move(next);
  }
  std::map<NodeId, double> x;
  for (NodeId u : reach) x[u] = 0.0;
  // The seeds share the start mass and the teleport equally; with three seeds each gets 1/3.
  const double share = 1.0 / static_cast<double>(seeds.size());
  for (NodeId s : seeds) x[s] = share;
  *ran = 0;
  *converged = false;
  while (*ran < iterations) {
    std::map<NodeId, double> y;
    for (NodeId u : reach) y[u] = 0.0;
    double dangling = 0.0;
    for (NodeId u : reach) {
      auto it = adj.find(u);
      double total = 0.0;
      if (it != adj.end()) {
        for (const Step& s : it->second) total += s.weight;
      }
      // A node whose step weights sum to zero, less, or NaN is dangling. Its mass is not spread
      // along its steps but handed back to the seeds below.
      if (!(total > 0.0)) {
        dangling += x[u];
        continue;
      }
      // Each step gets the damped mass times its share of the node's total weight. Weights 1 and 3
      // with x = 0.2 and d = 0.85 give 0.0425 and 0.1275.
      for (const Step& s : it->second) y[s.next] += d * x[u] * (static_cast<double>(s.weight) / total);
    }
    // Teleport and dangling mass go back to the seeds in equal shares. With two seeds, d = 0.85
    // and dangling 0.1, each gets 0.075 + 0.0425.
    for (NodeId s : seeds) y[s] += (1.0 - d) * share + d * dangling * share;
    // Convergence is the L1 change over one round. ran is counted before the check, so the round
    // that converges is included.
    double change = 0.0;
    for (NodeId u : reach) change += std::abs(x[u] - y[u]);
    x = std::move(y);
    ++*ran;
    if (change < epsilon) {
      *converged = true;
      break;
    }
  }
  return x;
}

TEST_P(GraphModel, PersonalizedPageRankMatchesPowerIterationAndPushBoundsIt) {
  for (const bool pruned : {false, true}) {
    for (const auto& labels : kLabelChoices) {
      // The PageRank options set no epoch, so the model uses the edges valid now, at kLate.
      const Adjacency adj = adjacency(Direction::Outgoing, kLate, labels, pruned);
      std::vector<NodeId> seeds;
      // Seeds start at 1 + seed % 3 and step by 5, so seed 7 gives 2, 7 and 12; hidden ones are
      // dropped.
      for (NodeId id = 1 + GetParam() % 3; id <= kNodes; id += 5) {
        if (visible(id, pruned)) seeds.push_back(id);
      }
      // With every seed hidden there is nothing to compare, so this filter is skipped.
      if (seeds.empty()) continue;
      PprOptions options;
      options.edge_label_filter = names_of(labels);
      options.max_iterations = 60;
      options.epsilon = 1e-9;
      std::uint32_t ran = 0;
      bool converged = false;
      // The options leave the damping unset, so the 1e-12 match below holds only if its default
      // equals the 0.85 given here. The iteration count and epsilon mirror the options.
      const auto model = model_ppr(adj, seeds, 0.85, 60, 1e-9, &ran, &converged);
      auto exact = graph_personalized_pagerank(view(pruned), seq(), seeds, options);
      ASSERT_TRUE(exact) << exact.error().display();
      EXPECT_EQ(exact->iterations, ran);
      EXPECT_EQ(exact->converged, converged);
      std::size_t positive = 0;
      for (const auto& [node, score] : model) positive += score > 0.0 ? 1 : 0;
      // The ranking lists just the nodes with a positive score.
      ASSERT_EQ(exact->ranking.size(), positive);
      for (std::size_t i = 0; i < exact->ranking.size(); ++i) {
        const auto& [node, score] = exact->ranking[i];
        EXPECT_NEAR(score, model.at(node), 1e-12) << "node " << node;
        if (i > 0) {
          const auto& prev = exact->ranking[i - 1];
          // Ranked by score descending, with ties broken by ascending node id.
          EXPECT_TRUE(prev.second > score || (prev.second == score && prev.first < node));
        }
      }

      // The push leaves p below the exact ranking by no more than the residual it leaves behind.
      options.algorithm = PprAlgorithm::Approx;
      options.approx_residual_tolerance = 1e-4;
      // A near fixed point for the push bound: 2000 rounds at 1e-15 rather than the 60 above. This
      // call also overwrites ran and converged.
      const auto converged_model = model_ppr(adj, seeds, 0.85, 2000, 1e-15, &ran, &converged);
      auto pushed = graph_personalized_pagerank(view(pruned), seq(), seeds, options);
      ASSERT_TRUE(pushed) << pushed.error().display();
      ASSERT_TRUE(pushed->approx);
      EXPECT_TRUE(pushed->converged);
      // The push reports its work as pushes, not as power iterations.
      EXPECT_EQ(pushed->iterations, 0u);
      EXPECT_GT(pushed->approx->pushes, 0u);
      double estimated = 0.0;
      std::map<NodeId, double> p(pushed->ranking.begin(), pushed->ranking.end());
      for (const auto& [node, exact_score] : converged_model) {
        const double approx_score = p.contains(node) ? p.at(node) : 0.0;
        // Approximate scores never exceed the fixed point (with 1e-9 slack for rounding) and trail
        // it by at most 0.05.
        EXPECT_LE(approx_score, exact_score + 1e-9) << "node " << node;
        EXPECT_GE(approx_score, exact_score - 0.05) << "node " << node;
        estimated += approx_score;
      }
      // The mass the push placed must be within 0.05 of the total of 1.
      EXPECT_LT(1.0 - estimated, 0.05);
    }
  }
}

TEST_P(GraphModel, AdjacencyExportAndSubgraphMatchTheModel) {
  for (const bool pruned : {false, true}) {
    for (const auto& labels : kLabelChoices) {
      // Export: every usable edge valid now between visible nodes, outgoing from its source.
      AdjacencyExportRequest request;
      request.edge_label_filter = names_of(labels);
      auto exported = graph_export_adjacency(view(pruned), seq(), request);
      ASSERT_TRUE(exported) << exported.error().display();
      std::vector<NodeId> visible_ids;
      for (NodeId id = 1; id <= kNodes; ++id) {
        if (visible(id, pruned)) visible_ids.push_back(id);
      }
      EXPECT_EQ(exported->node_ids, visible_ids);
      // Multisets are used because two edges may share ends, label and weight.
      std::multiset<std::tuple<NodeId, NodeId, std::string, float>> want;
      for (const ModelEdge& e : usable(kLate, labels, pruned)) {
        want.emplace(e.from, e.to, e.label == kLabelA ? "A" : "B", e.weight);
      }
      std::multiset<std::tuple<NodeId, NodeId, std::string, float>> got;
      for (const ExportedEdge& e : exported->edges) {
        // Every edge's label index must point into the edge label table.
        ASSERT_LT(e.edge_label_index, exported->edge_labels.size());
        // A missing weight is recorded as -1 rather than dropped, so it still takes part in the
        // comparison.
        got.emplace(e.from, e.to, exported->edge_labels[e.edge_label_index], e.weight.value_or(-1.0f));
      }
      EXPECT_EQ(got, want);
      for (std::size_t i = 0; i < exported->node_ids.size(); ++i) {
        const bool m = nodes_.at(exported->node_ids[i]).has_m;
        // Every exported node carries one label index, and nodes with has_m carry a second one.
        EXPECT_EQ(exported->node_label_indexes[i].size(), m ? 2u : 1u);
      }

      // Subgraph: the nodes within the depth and every edge walked from a node above the last level.
      for (const Direction direction : kDirections) {
        const Adjacency adj = adjacency(direction, kAt, labels, pruned);
        for (NodeId start = 1; start <= kNodes; start += 3) {
          const std::uint32_t max_depth = static_cast<std::uint32_t>(start % 3);
          // No node filter and epoch kAt, the same as the model adjacency.
          SubgraphRequest sub{direction, names_of(labels), std::nullopt, kAt};
          auto subgraph = graph_extract_subgraph(view(pruned), seq(), start, max_depth, sub);
          ASSERT_TRUE(subgraph) << subgraph.error().display();
          std::vector<std::pair<std::uint32_t, NodeId>> want_nodes;
          std::set<EdgeId> want_edges;
          if (visible(start, pruned)) {
            const auto depth = bfs(adj, start);
            for (const auto& [node, d] : depth) {
              if (d <= max_depth) want_nodes.emplace_back(d, node);
            }
            for (const auto& [u, steps] : adj) {
              auto du = depth.find(u);
              // Edges are collected only from nodes above the last level, so an edge leaving the
              // last level is out even when its far end is inside. Under Both an edge is listed
              // under both ends, so it is caught from either.
              if (du == depth.end() || du->second >= max_depth) continue;
              for (const Step& s : steps) want_edges.insert(s.edge);
            }
          }
          // want_nodes holds (depth, node) pairs sorted by depth, then by id.
          std::sort(want_nodes.begin(), want_nodes.end());
          std::vector<std::pair<std::uint32_t, NodeId>> got_nodes;
          if (!want_nodes.empty()) {
            ASSERT_FALSE(subgraph->nodes.empty());
            // The start heads the list.
            EXPECT_EQ(subgraph->nodes.front().id, start);
            const auto depth = bfs(adj, start);
            // depth.at throws for a node the model never reached, which fails the test.
            for (const NamedNodeRecord& node : subgraph->nodes) got_nodes.emplace_back(depth.at(node.id), node.id);
            // Levels come in order: the depth never falls along the list.
            EXPECT_TRUE(std::is_sorted(got_nodes.begin(), got_nodes.end(),
                                       [](const auto& a, const auto& b) { return a.first < b.first; }));
            // Sorted only after the level-order check, so the comparison with want_nodes ignores
            // order within a level.
            std::sort(got_nodes.begin(), got_nodes.end());
          }
          EXPECT_EQ(got_nodes, want_nodes) << "start " << start;
          std::set<EdgeId> got_edges;
          for (const NamedEdgeRecord& edge : subgraph->edges) {
            // Each edge may appear only once in the list.
            EXPECT_TRUE(got_edges.insert(edge.id).second) << "edge listed twice: " << edge.id;
          }
          EXPECT_EQ(got_edges, want_edges) << "start " << start;
        }
      }
    }
  }
}

// Five seeds give five random graphs.
INSTANTIATE_TEST_SUITE_P(Seeds, GraphModel, ::testing::Values(1u, 2u, 3u, 7u, 11u));

}  // namespace
}  // namespace velvaroot
