// Variable-length pieces against a brute-force enumeration over small random graphs (parallel edges,
// self-loops, two labels, weights, edges in a segment and the memtable, rewrites and deletions), for every
// hop range up to three, each direction and label and edge filters; seeding from either side and from
// bound rows; the caps at and one past their limits, including a path count that explodes; first-row-only;
// hidden path occurrences; and the one-hop case with an edge alias and explicit ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "graph_pattern_testing.hpp"
#include "query/node_planner.hpp"
#include "rows/exec/runtime.hpp"
#include "rows/exec/variable_length.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace graph_pattern_testing;
using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

constexpr LabelId kA = 1;
constexpr LabelId kB = 2;

struct ModelEdge {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label = kA;
  float weight = 1.0f;
};

// What the database should show: the live nodes and every edge's newest version.
struct Model {
  std::set<NodeId> nodes;
  std::map<EdgeId, ModelEdge> edges;
};

WalOp edge_op(EdgeId id, const ModelEdge& e) {
  EdgeRecord r;
  r.id = id;
  r.from = e.from;
  r.to = e.to;
  r.label_id = e.label;
  r.weight = e.weight;
  r.created_at = 1000;
  r.updated_at = 1000;
  r.valid_from = 0;
  r.valid_to = INT64_MAX;
  return WalOp::Edge{r};
}

struct Path {
  std::vector<NodeId> nodes;
  std::vector<EdgeId> edges;
  friend auto operator<=>(const Path&, const Path&) = default;
};

std::string text(const Path& p) {
  std::string t;
  for (NodeId n : p.nodes) t += (t.empty() ? "" : "-") + std::to_string(n);
  t += "|";
  for (std::size_t i = 0; i < p.edges.size(); ++i) t += (i ? "," : "") + std::to_string(p.edges[i]);
  return t;
}

std::vector<std::string> texts(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const Path& p : paths) out.push_back(text(p));
  return out;
}

struct Shape {
  Direction direction = Direction::Outgoing;
  std::vector<std::string> labels;     // names, empty: every label
  std::optional<float> min_weight;     // the edge filter, when given
  std::uint8_t min_hops = 1;
  std::uint8_t max_hops = 1;
};

// Every edge-distinct walk of the model between the hop bounds whose ends pass `from_ok` and `to_ok`.
std::vector<Path> brute_force(const Model& m, const Shape& s, const std::function<bool(NodeId)>& from_ok,
                              const std::function<bool(NodeId)>& to_ok) {
  std::set<LabelId> labels;
  for (const std::string& name : s.labels) labels.insert(name == "A" ? kA : kB);
  std::vector<std::pair<EdgeId, ModelEdge>> usable;
  for (const auto& [id, e] : m.edges) {
    if (!m.nodes.contains(e.from) || !m.nodes.contains(e.to)) continue;
    if (!labels.empty() && !labels.contains(e.label)) continue;
    if (s.min_weight && e.weight < *s.min_weight) continue;
    usable.emplace_back(id, e);
  }
  std::vector<Path> out;
  std::vector<Path> level;
  for (NodeId n : m.nodes) {
    if (from_ok(n)) level.push_back(Path{{n}, {}});
  }
  for (std::size_t hops = 0; hops <= s.max_hops && !level.empty(); ++hops) {
    std::vector<Path> next;
    for (const Path& p : level) {
      if (hops >= s.min_hops && to_ok(p.nodes.back())) out.push_back(p);
      for (const auto& [id, e] : usable) {
        if (std::find(p.edges.begin(), p.edges.end(), id) != p.edges.end()) continue;
        std::vector<NodeId> steps;
        if (s.direction != Direction::Incoming && e.from == p.nodes.back()) steps.push_back(e.to);
        if (s.direction != Direction::Outgoing && e.to == p.nodes.back() && !(steps.size() == 1 && e.from == e.to)) {
          steps.push_back(e.from);
        }
        for (NodeId n : steps) {
          Path longer = p;
          longer.nodes.push_back(n);
          longer.edges.push_back(id);
          next.push_back(std::move(longer));
        }
      }
    }
    level = std::move(next);
  }
  return out;
}

// The order rows come out in when the search runs from the from side (`by_last` false) or backwards from
// the to side: by seed, then hop count, node ids and edge ids.
void sort_as_emitted(std::vector<Path>& paths, bool by_last) {
  std::sort(paths.begin(), paths.end(), [&](const Path& a, const Path& b) {
    const NodeId sa = by_last ? a.nodes.back() : a.nodes.front();
    const NodeId sb = by_last ? b.nodes.back() : b.nodes.front();
    const std::size_t ha = a.edges.size(), hb = b.edges.size();
    return std::tie(sa, ha, a) < std::tie(sb, hb, b);
  });
}

class GraphVariableLengthTest : public ::testing::Test {
 protected:
  void open(const Model& segment, const std::vector<std::pair<EdgeId, ModelEdge>>& later,
            const std::vector<EdgeId>& deleted_edges, const std::vector<NodeId>& deleted_nodes) {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    std::vector<WalOp> ops{WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"A", 0},
                           WalOp::EnsureEdgeLabel{"B", 0}};
    for (NodeId n : segment.nodes) ops.push_back(node_op(1, "n" + std::to_string(n), n));
    for (const auto& [id, e] : segment.edges) ops.push_back(edge_op(id, e));
    commit_or_fail(engine_, std::move(ops));
    flush_all(engine_);
    model_ = segment;
    ops.clear();
    for (const auto& [id, e] : later) {
      ops.push_back(edge_op(id, e));
      model_.edges[id] = e;
    }
    for (EdgeId id : deleted_edges) {
      ops.push_back(WalOp::DeleteEdge{id, 2000});
      model_.edges.erase(id);
    }
    for (NodeId id : deleted_nodes) {
      ops.push_back(WalOp::DeleteNode{id, 2000});
      model_.nodes.erase(id);
    }
    if (!ops.empty()) commit_or_fail(engine_, std::move(ops));
    view_ = engine_->current_view();
  }

  struct Run {
    std::vector<GraphBindingRow> rows;
    std::vector<GraphExplainNode> explain;
  };

  Result<Run> run(const CompiledGraphRowQuery& q, bool first_row_only = false,
                  std::optional<std::vector<GraphBindingRow>> input = std::nullopt) {
    const QueryReadContext ctx(*view_, view_->published_seq());
    auto pattern = graph_row_resolve_node_aliases(ctx, q);
    if (!pattern) return fail(std::move(pattern.error()));
    auto plan = graph_row_plan_fixed_segments(ctx, q, *pattern, true);
    if (!plan) return fail(std::move(plan.error()));
    Run out;
    std::vector<QueryPlanWarningKind> warnings;
    std::vector<SecondaryIndexFailureNotice> notices;
    counters_ = GraphRuntimeCounters{};
    GraphRunContext rc(ctx, q, 5000, warnings, notices, counters_, &out.explain);
    auto rows = graph_row_run_physical_plan(rc, *pattern, *plan, std::move(input), first_row_only);
    if (!rows) return fail(std::move(rows.error()));
    out.rows = std::move(*rows);
    return out;
  }

  // The path slot of each row, checked against the from and to slots (node slots 0 and 1).
  static std::vector<Path> paths_of(const std::vector<GraphBindingRow>& rows) {
    std::vector<Path> out;
    for (const GraphBindingRow& row : rows) {
      EXPECT_EQ(row.paths[0].state, GraphSlotState::Bound);
      const GraphPathBinding& p = row.paths[0].content;
      EXPECT_EQ(row.nodes[0].content.id, p.node_ids.front());
      EXPECT_EQ(row.nodes[1 % row.nodes.size()].content.id, p.node_ids.back());
      out.push_back(Path{p.node_ids, p.edge_ids});
    }
    return out;
  }

  static const GraphExplainNode* find_note(const Run& r) {
    for (const GraphExplainNode& n : r.explain) {
      if (n.kind == "VariableLengthPathRuntime") return &n;
    }
    return nullptr;
  }

  GraphBindingRow row_with(const CompiledGraphRowQuery& q, std::optional<NodeId> a, std::optional<NodeId> b) {
    GraphBindingRow row = GraphBindingRow::for_scope(q.scope);
    if (a) row.nodes[0] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(*a));
    if (b) row.nodes[1] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(*b));
    return row;
  }

  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
  Model model_;
  GraphRuntimeCounters counters_;
};

GraphVariableLengthPattern& piece_of(CompiledGraphRowQuery& q, std::size_t i = 0) {
  return std::get<GraphVariableLengthPattern>(q.pieces[i].piece);
}

// (a)-[p *min..max]->(b) with the shape's direction and filters.
QueryBuilder path_query(const Shape& s) {
  QueryBuilder b;
  b.node("a").node("b").slot("p", GraphRowSlotKind::Path);
  b.pieces({var_length("a", "b", "p")});
  GraphVariableLengthPattern& v = piece_of(b.q);
  v.direction = s.direction;
  v.label_filter = s.labels;
  if (s.min_weight) v.filter = EdgeFilter{FilterEdgeWeightBounds{*s.min_weight, std::nullopt}};
  v.min_hops = s.min_hops;
  v.max_hops = s.max_hops;
  return b;
}

std::string shape_text(const Shape& s) {
  std::string labels;
  for (const std::string& l : s.labels) labels += l;
  return "direction=" + std::to_string(static_cast<int>(s.direction)) + " labels=" + labels +
         " weight=" + (s.min_weight ? std::to_string(*s.min_weight) : "-") + " hops=" + std::to_string(s.min_hops) +
         ".." + std::to_string(s.max_hops);
}

TEST_F(GraphVariableLengthTest, MatchesBruteForceOnRandomGraphs) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    Model segment;
    for (NodeId n = 1; n <= 7; ++n) segment.nodes.insert(n);
    std::vector<std::pair<EdgeId, ModelEdge>> later;
    for (EdgeId id = 1; id <= 14; ++id) {
      ModelEdge e;
      e.from = 1 + rng() % 7;
      e.to = rng() % 5 == 0 ? e.from : 1 + rng() % 7;
      e.label = rng() % 3 == 0 ? kB : kA;
      e.weight = rng() % 2 ? 0.75f : 0.25f;
      if (id <= 8) {
        segment.edges[id] = e;
      } else {
        later.emplace_back(id, e);
      }
    }
    // A parallel edge, a rewrite of a segment edge with a new label and weight, two deletions across the
    // segment and the memtable; an odd seed also deletes node 7.
    later.emplace_back(15, later.front().second);
    ModelEdge rewritten = segment.edges[2];
    rewritten.label = rewritten.label == kA ? kB : kA;
    rewritten.weight = 1.0f - rewritten.weight;
    later.emplace_back(2, rewritten);
    open(segment, later, {3, 10}, seed % 2 ? std::vector<NodeId>{7} : std::vector<NodeId>{});
    SCOPED_TRACE("graph seed " + std::to_string(seed));

    const std::set<NodeId> from_ids{1, 2, 3}, to_ids{2, 5, 7}, to_ids_d{1, 3, 4, 6};
    for (Direction direction : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      for (const auto& [labels, weight] : std::vector<std::pair<std::vector<std::string>, std::optional<float>>>{
               {{}, std::nullopt}, {{"A"}, std::nullopt}, {{"A", "B"}, 0.5f}}) {
        for (std::uint8_t lo = 0; lo <= 3; ++lo) {
          for (std::uint8_t hi = lo; hi <= 3; ++hi) {
            const Shape s{direction, labels, weight, lo, hi};
            SCOPED_TRACE(shape_text(s));
            auto any = [](NodeId) { return true; };
            auto check = [&](const QueryBuilder& b, const std::function<bool(NodeId)>& from_ok,
                             const std::function<bool(NodeId)>& to_ok, std::optional<bool> by_last) {
              auto got = run(b.q);
              ASSERT_TRUE(got) << got.error().display();
              std::vector<Path> expected = brute_force(model_, s, from_ok, to_ok);
              std::vector<Path> actual = paths_of(got->rows);
              if (by_last) {
                sort_as_emitted(expected, *by_last);
              } else {
                std::sort(expected.begin(), expected.end());
                std::sort(actual.begin(), actual.end());
              }
              EXPECT_EQ(texts(actual), texts(expected));
            };
            // Seeded forward from the from side's ids.
            QueryBuilder forward = path_query(s);
            forward.q.nodes[0].ids.assign(from_ids.begin(), from_ids.end());
            check(forward, [&](NodeId n) { return from_ids.contains(n); }, any, false);
            // Seeded backwards from the to side's ids; paths still run from the from side.
            QueryBuilder backward = path_query(s);
            backward.q.nodes[1].ids.assign(to_ids.begin(), to_ids.end());
            check(backward, any, [&](NodeId n) { return to_ids.contains(n); }, true);
            // Full scan of both sides, equally large: the from side seeds.
            QueryBuilder scan = path_query(s);
            scan.q.options.allow_full_scan = true;
            check(scan, any, any, false);
            // Both anchored, one by a filter: the smaller side seeds and the other side's pattern is verified.
            QueryBuilder both = path_query(s);
            both.q.nodes[0].filter = NodeFilter{FilterIdRange{2, std::nullopt, true, true}};
            both.q.nodes[1].ids.assign(to_ids_d.begin(), to_ids_d.end());
            check(both, [](NodeId n) { return n >= 2; }, [&](NodeId n) { return to_ids_d.contains(n); }, std::nullopt);
            // One alias on both ends: closed walks only.
            QueryBuilder closed;
            closed.node("a").slot("p", GraphRowSlotKind::Path);
            closed.pieces({var_length("a", "a", "p")});
            QueryBuilder shaped = path_query(s);
            piece_of(closed.q) = piece_of(shaped.q);
            piece_of(closed.q).to_alias = "a";
            closed.q.options.allow_full_scan = true;
            auto got = run(closed.q);
            ASSERT_TRUE(got) << got.error().display();
            std::vector<Path> expected = brute_force(model_, s, any, any);
            std::erase_if(expected, [](const Path& p) { return p.nodes.front() != p.nodes.back(); });
            std::sort(expected.begin(), expected.end());
            std::vector<Path> actual = paths_of(got->rows);
            std::sort(actual.begin(), actual.end());
            EXPECT_EQ(texts(actual), texts(expected));
          }
        }
      }
    }
  }
}

// Rows from an earlier stage bind one or both endpoints; rows with equal endpoints share one search and
// every row gets its paths in order.
TEST_F(GraphVariableLengthTest, BoundRowsSearchOncePerKeyAndKeepRowOrder) {
  Model m;
  for (NodeId n = 1; n <= 5; ++n) m.nodes.insert(n);
  // 1->2 twice (e1, e2), 2->3 (e3), 3->1 (e4), 3->3 (e5), 2->4 (e6, memtable), 4->3 (e7, memtable).
  m.edges = {{1, {1, 2}}, {2, {1, 2}}, {3, {2, 3}}, {4, {3, 1}}, {5, {3, 3}}};
  open(m, {{6, {2, 4}}, {7, {4, 3}}}, {}, {});
  for (Direction direction : {Direction::Outgoing, Direction::Both}) {
    const Shape s{direction, {}, std::nullopt, 1, 3};
    QueryBuilder b = path_query(s);
    const std::vector<std::pair<std::optional<NodeId>, std::optional<NodeId>>> keys{
        {1, std::nullopt}, {2, 3}, {std::nullopt, 4}, {1, std::nullopt}, {3, 3}};
    std::vector<GraphBindingRow> input;
    std::vector<Path> expected;
    for (const auto& [a, z] : keys) {
      input.push_back(row_with(b.q, a, z));
      std::vector<Path> paths = brute_force(
          model_, s, [&](NodeId n) { return !a || n == *a; }, [&](NodeId n) { return !z || n == *z; });
      sort_as_emitted(paths, !a);
      expected.insert(expected.end(), paths.begin(), paths.end());
    }
    auto got = run(b.q, false, input);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(texts(paths_of(got->rows)), texts(expected));
    const GraphExplainNode* note = find_note(*got);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->detail,
              "piece_index=0; path=p; left_rows=5; starts_considered=5; distinct_search_groups=4; "
              "search_cache_hits=1; output_rows=" +
                  std::to_string(expected.size()) + "; min_hops=1; max_hops=3; direction=" +
                  (direction == Direction::Both ? "Both" : "Outgoing") +
                  "; relationship_simple=true; max_frontier=65536; max_paths_per_start=4096; "
                  "source_verification=latest_visible_edges_and_endpoints");
    EXPECT_EQ(counters_.paths_enumerated, expected.size() - brute_force(model_, s, [](NodeId n) { return n == 1; },
                                                                          [](NodeId) { return true; })
                                                                 .size());
  }

  // A row whose from node an earlier optional part left null yields nothing and raises nothing.
  QueryBuilder nullable;
  nullable.node("a", true).node("b").slot("p", GraphRowSlotKind::Path);
  nullable.pieces({var_length("a", "b", "p")});
  GraphBindingRow null_row = GraphBindingRow::for_scope(nullable.q.scope);
  null_row.nodes[0] = GraphSlot<GraphNodeBinding>::null();
  auto got = run(nullable.q, false, std::vector<GraphBindingRow>{null_row});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->rows.empty());
  ASSERT_NE(find_note(*got), nullptr);
  EXPECT_EQ(find_note(*got)->detail,
            "piece_index=0; path=p; output_rows=0; skipped_due_to_null_required_endpoint=true");
  got = run(nullable.q, false, std::vector<GraphBindingRow>{null_row, row_with(nullable.q, 4, std::nullopt)});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(texts(paths_of(got->rows)), (std::vector<std::string>{"4-3|7", "4-3-1|7,4", "4-3-3|7,5", "4-3-1-2|7,4,1",
                                                                   "4-3-1-2|7,4,2", "4-3-3-1|7,5,4"}));
}

TEST_F(GraphVariableLengthTest, AnchorsAndSeedCaps) {
  Model m;
  for (NodeId n = 1; n <= 6; ++n) m.nodes.insert(n);
  m.edges = {{1, {1, 2}}, {2, {2, 3}}, {3, {4, 5}}, {4, {6, 5}}};
  open(m, {}, {}, {});
  QueryBuilder bare = path_query(Shape{Direction::Outgoing, {}, std::nullopt, 1, 2});
  auto got = run(bare.q);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "graph row variable-length pattern requires an anchor or allow_full_scan=true");

  struct Case {
    std::vector<NodeId> from_ids;
    std::vector<NodeId> to_ids;
    std::uint64_t max_frontier;
    std::vector<std::string> expected;  // empty with `error`
    std::string error;
  };
  const std::vector<Case> cases{
      // Four from seeds fit a cap of four and not of three.
      {{1, 2, 4, 6}, {}, 4, {"1-2-3|1,2", "1-2|1", "2-3|2", "4-5|3", "6-5|4"}, ""},
      {{1, 2, 4, 6}, {}, 3, {}, "graph row max_frontier exceeded configured cap 3; path=p; piece_index=0"},
      // Too many from seeds: the to side's one id seeds instead and the from side's error is dropped.
      {{1, 2, 4, 6}, {5}, 3, {"4-5|3", "6-5|4"}, ""},
      // The to side has fewer ids and seeds backwards.
      {{1, 2, 4}, {3, 5}, 8, {"1-2-3|1,2", "2-3|2", "4-5|3"}, ""},
  };
  for (const Case& c : cases) {
    QueryBuilder b = path_query(Shape{Direction::Outgoing, {}, std::nullopt, 1, 2});
    b.q.nodes[0].ids = c.from_ids;
    b.q.nodes[1].ids = c.to_ids;
    b.q.options.max_frontier = c.max_frontier;
    got = run(b.q);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    std::vector<std::string> actual = texts(paths_of(got->rows));
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, c.expected);
    if (!c.to_ids.empty()) {
      ASSERT_NE(find_note(*got), nullptr);
      const std::size_t seeds = std::min(c.to_ids.size(), c.from_ids.size());
      EXPECT_NE(find_note(*got)->detail.find("starts_considered=" + std::to_string(seeds)), std::string::npos)
          << find_note(*got)->detail;
    }
  }
}

// Node 1 joins node 2 by six parallel edges, 2 joins 3 by six and 3 joins 4 by six: from node 1 there are
// 6 + 36 + 216 paths of one to three edges.
class ExplodingPathsTest : public GraphVariableLengthTest {
 protected:
  void SetUp() override {
    Model m;
    for (NodeId n = 1; n <= 4; ++n) m.nodes.insert(n);
    EdgeId id = 1;
    for (NodeId from = 1; from <= 3; ++from) {
      for (int k = 0; k < 6; ++k) m.edges[id++] = ModelEdge{from, from + 1};
    }
    open(m, {}, {}, {});
  }
  QueryBuilder from_one(std::uint8_t max_hops) {
    QueryBuilder b = path_query(Shape{Direction::Outgoing, {}, std::nullopt, 1, max_hops});
    b.q.nodes[0].ids = {1};
    return b;
  }
};

TEST_F(ExplodingPathsTest, CapsAtAndOnePastTheirLimits) {
  struct Case {
    std::uint8_t max_hops;
    std::uint64_t max_frontier, max_paths_per_start, max_intermediate_bindings;
    std::size_t rows;  // with an empty error
    std::string error;
  };
  const std::string tail = "; path=p; piece_index=0";
  const std::vector<Case> cases{
      {3, 216, 258, 258, 258, ""},
      {3, 215, 258, 258, 0, "graph row max_frontier exceeded configured cap 215" + tail},
      {3, 216, 257, 258, 0, "graph row max_paths_per_start exceeded configured cap 257" + tail},
      {3, 216, 258, 257, 0, "graph row max_intermediate_bindings exceeded configured cap 257" + tail},
      {2, 36, 42, 42, 42, ""},
      {2, 35, 42, 42, 0, "graph row max_frontier exceeded configured cap 35" + tail},
      {2, 0, 42, 42, 0, "graph row max_frontier exceeded configured cap 0" + tail},
  };
  for (const Case& c : cases) {
    QueryBuilder b = from_one(c.max_hops);
    b.q.options.max_frontier = c.max_frontier;
    b.q.options.max_paths_per_start = c.max_paths_per_start;
    b.q.options.max_intermediate_bindings = c.max_intermediate_bindings;
    auto got = run(b.q);
    SCOPED_TRACE(c.error);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(got->rows.size(), c.rows);
      EXPECT_EQ(counters_.paths_enumerated, c.rows);
      EXPECT_EQ(counters_.frontier_peak, c.max_frontier);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The row cap stops the search as soon as the paths it holds would pass it, before a deeper level is built:
// here the third level (216 paths) would break max_frontier, but the second already holds more rows than
// allowed.
TEST_F(ExplodingPathsTest, RowCapFailsBeforeThePathCountExplodes) {
  for (std::uint64_t cap : {1u, 10u, 41u}) {
    QueryBuilder b = from_one(3);
    b.q.options.max_frontier = 100;
    b.q.options.max_intermediate_bindings = cap;
    auto got = run(b.q);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "graph row max_intermediate_bindings exceeded configured cap " + std::to_string(cap) +
                  "; path=p; piece_index=0");
    EXPECT_LE(counters_.frontier_peak, 36u) << cap;
  }
  // Rows with different keys share the cap: 6 + 36 paths of one or two edges start at node 1 and as many at
  // node 2, so the second search may store only what the first left over.
  for (const auto& [cap, ok] : std::vector<std::pair<std::uint64_t, bool>>{{84, true}, {83, false}}) {
    QueryBuilder b = path_query(Shape{Direction::Outgoing, {}, std::nullopt, 1, 2});
    b.q.options.max_intermediate_bindings = cap;
    std::vector<GraphBindingRow> input{row_with(b.q, 1, std::nullopt), row_with(b.q, 2, std::nullopt)};
    auto got = run(b.q, false, input);
    ASSERT_EQ(got.has_value(), ok) << cap;
    if (ok) {
      EXPECT_EQ(got->rows.size(), 84u);
    } else {
      EXPECT_EQ(got.error().message(),
                "graph row max_intermediate_bindings exceeded configured cap 83; path=p; piece_index=0");
    }
  }
}

TEST_F(ExplodingPathsTest, FirstRowOnlyStopsAtTheFirstRow) {
  QueryBuilder b = from_one(3);
  auto all = run(b.q);
  ASSERT_TRUE(all) << all.error().display();
  auto first = run(b.q, true);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_EQ(first->rows.size(), 1u);
  EXPECT_EQ(texts(paths_of(first->rows)), (std::vector<std::string>{texts(paths_of(all->rows)).front()}));
  // The first row is known after the first level, so deeper levels, and their caps, are never reached.
  b.q.options.max_frontier = 10;
  b.q.options.max_intermediate_bindings = 1;
  first = run(b.q, true);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(texts(paths_of(first->rows)), (std::vector<std::string>{"1-2|1"}));
  EXPECT_LE(counters_.frontier_peak, 6u);
}

TEST_F(GraphVariableLengthTest, HiddenPathOccurrencesHoldThePath) {
  Model m;
  for (NodeId n = 1; n <= 3; ++n) m.nodes.insert(n);
  m.edges = {{1, {1, 2}}, {2, {2, 3}}, {3, {2, 3}}};
  open(m, {}, {}, {});
  QueryBuilder b;
  b.node("a").node("b").hidden(1);
  b.pieces({var_length("a", "b")});
  b.q.nodes[0].ids = {1};
  auto got = run(b.q);
  ASSERT_TRUE(got) << got.error().display();
  std::vector<std::string> seen;
  for (const GraphBindingRow& row : got->rows) {
    ASSERT_EQ(row.hidden[0].state, GraphSlotState::Bound);
    const auto* occurrence = std::get_if<GraphPathOccurrence>(&row.hidden[0].content);
    ASSERT_NE(occurrence, nullptr);
    EXPECT_EQ(occurrence->node_ids.back(), row.nodes[1].content.id);
    seen.push_back(text(Path{occurrence->node_ids, occurrence->edge_ids}));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1-2|1", "1-2-3|1,2", "1-2-3|1,3"}));
  ASSERT_NE(find_note(*got), nullptr);
  EXPECT_NE(find_note(*got)->detail.find("path=variable_length_piece_0"), std::string::npos);

  // A row that already holds another path in the hidden slot is a conflict, not a silent skip.
  GraphBindingRow held = row_with(b.q, 1, std::nullopt);
  held.hidden[0] = GraphSlot<GraphHiddenOccurrence>::bound(GraphPathOccurrence{{1, 2}, {1}});
  got = run(b.q, false, std::vector<GraphBindingRow>{held});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "graph row conflicting hidden occurrence binding");
}

TEST_F(GraphVariableLengthTest, OneHopRunsAsAFixedEdge) {
  Model m;
  for (NodeId n = 1; n <= 4; ++n) m.nodes.insert(n);
  m.edges = {{1, {1, 2}}, {2, {1, 2}}, {3, {1, 3}}, {4, {4, 1}}, {5, {2, 2}}};
  open(m, {}, {}, {});
  QueryBuilder b;
  b.node("a").node("b").slot("r", GraphRowSlotKind::Edge).slot("p", GraphRowSlotKind::Path);
  b.pieces({var_length("a", "b", "p", "r")});
  piece_of(b.q).min_hops = 1;
  piece_of(b.q).max_hops = 1;
  piece_of(b.q).direction = Direction::Both;
  b.q.explicit_edge_ids["r"] = {3, 1, 5, 3};
  auto got = run(b.q);
  ASSERT_TRUE(got) << got.error().display();
  // Both directions of each explicit edge, the self-loop once, in (near, far, edge) order.
  EXPECT_EQ(texts(paths_of(got->rows)), (std::vector<std::string>{"1-2|1", "1-3|3", "2-1|1", "2-2|5", "3-1|3"}));
  for (const GraphBindingRow& row : got->rows) {
    ASSERT_EQ(row.edges[0].state, GraphSlotState::Bound);
    EXPECT_EQ(row.edges[0].content.id, row.paths[0].content.edge_ids.front());
  }
  ASSERT_NE(find_note(*got), nullptr);
  EXPECT_EQ(find_note(*got)->detail,
            "piece_index=0; path=p; one_hop_fixed_equivalent=true; output_rows=5; edge_alias=true; path_alias=true; "
            "direction=Both; source_verification=latest_visible_edges_and_endpoints");
  EXPECT_EQ(counters_.paths_enumerated, 5u);

  // Per-start cap of the one-hop case: node 1 starts two paths.
  for (const auto& [cap, ok] : std::vector<std::pair<std::uint64_t, bool>>{{2, true}, {1, false}}) {
    b.q.options.max_paths_per_start = cap;
    got = run(b.q);
    EXPECT_EQ(got.has_value(), ok) << cap;
    if (!ok) {
      EXPECT_EQ(got.error().message(),
                "graph row max_paths_per_start exceeded configured cap 1; path=p; piece_index=0");
    }
  }
  b.q.options.max_paths_per_start = 4096;

  // Its frontier failures carry the piece's name.
  b.q.options.max_frontier = 2;
  got = run(b.q);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "graph row max_frontier exceeded configured cap 2; path=p; piece_index=0");
  b.q.options.max_frontier = 65536;

  // Without explicit ids, rows that bind neither end start from the anchored side, the smaller one when both
  // are anchored, as a longer piece would; neither anchored leaves the fixed edge to find an edge source.
  struct SeedCase {
    std::vector<NodeId> from_ids, to_ids;
    std::vector<std::string> expected;
    std::string error;
  };
  for (const SeedCase& c : std::vector<SeedCase>{
           {{1, 4}, {}, {"1-2|1", "1-2|2", "1-3|3", "4-1|4"}, ""},
           {{1, 2, 4}, {3}, {"1-3|3"}, ""},
           {{}, {}, {}, "graph row required edge pattern requires an anchor or allow_full_scan=true"}}) {
    QueryBuilder plain;
    plain.node("a").node("b").slot("p", GraphRowSlotKind::Path);
    plain.pieces({var_length("a", "b", "p")});
    piece_of(plain.q).max_hops = 1;
    plain.q.nodes[0].ids = c.from_ids;
    plain.q.nodes[1].ids = c.to_ids;
    got = run(plain.q);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(texts(paths_of(got->rows)), c.expected);
  }

  // First-row-only, and an edge alias without explicit ids on a bound row.
  got = run(b.q, true);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(texts(paths_of(got->rows)), (std::vector<std::string>{"1-2|1"}));
  b.q.explicit_edge_ids.clear();
  piece_of(b.q).direction = Direction::Incoming;
  got = run(b.q, false, std::vector<GraphBindingRow>{row_with(b.q, 1, std::nullopt)});
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(texts(paths_of(got->rows)), (std::vector<std::string>{"1-4|4"}));
}

}  // namespace
}  // namespace velvaroot
