// The pattern runtime over a small graph in a segment and the memtable: fixed edges in each direction,
// self-loops, the frontier cap at and one past its limit, fixed path composition, uncorrelated and
// correlated optional groups (batching, misses, null dependencies), required edges after a null endpoint,
// and the row order the runtime promises.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "graph_pattern_testing.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/physical_explain.hpp"
#include "rows/exec/runtime.hpp"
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

// Builds an edge write with label id 1, weight 1, equal created and updated times, and a validity
// window from 0 to INT64_MAX, the widest an int64 allows.
WalOp knows(EdgeId id, NodeId from, NodeId to) {
  EdgeRecord r;
  r.id = id;
  r.from = from;
  r.to = to;
  r.label_id = 1;
  r.weight = 1.0f;
  r.created_at = 1000;
  r.updated_at = 1000;
  r.valid_from = 0;
  r.valid_to = INT64_MAX;
  return WalOp::Edge{r};
}

// One engine and one read view serve all queries in a test. `run` executes a compiled query and
// `texts` flattens its rows into strings the tests can compare.
class GraphRuntimeTest : public ::testing::Test {
 protected:
  // 1->2 (e1), 2->3 (e2), 3->3 (e3), 1->3 (e4), 4->1 (e5); node 5 has no edges. Half in a segment.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // The node and edge labels are committed in a batch of their own, ahead of the nodes and edges
    // that use them.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), node_op(1, "c", 3), node_op(1, "d", 4),
                             node_op(1, "e", 5), knows(1, 1, 2), knows(2, 2, 3)});
    // Flushing between the two commits puts nodes 1 to 5 and edges e1 and e2 in a segment, while
    // e3, e4 and e5 stay in the memtable, so every query reads across both sources.
    flush_all(engine_);
    commit_or_fail(engine_, {knows(3, 3, 3), knows(4, 1, 3), knows(5, 4, 1)});
    // The view is taken after the last commit, and each run reads at its published sequence, so
    // all five edges are visible.
    view_ = engine_->current_view();
  }

  struct Run {
    std::vector<GraphBindingRow> rows;
    std::vector<GraphExplainNode> explain;
  };

  // Runs three stages: resolve node aliases, plan the fixed segments, then run the physical plan.
  // The first stage that fails returns its error unchanged, so tests can compare exact messages.
  // Warnings, notices and counters are kept only for the call, while explain nodes go into the
  // returned Run.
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
    GraphRuntimeCounters counters;
    // `rc` holds the locals `warnings`, `notices` and `counters` and a pointer to `out.explain`.
    // All of them outlive `rc` within this call.
    GraphRunContext rc(ctx, q, 5000, warnings, notices, counters, &out.explain);
    // When `input` is nullopt there are no rows from an earlier stage. Otherwise those rows are
    // handed to the plan as its left side.
    auto rows = graph_row_run_physical_plan(rc, *pattern, *plan, std::move(input), first_row_only);
    if (!rows) return fail(std::move(rows.error()));
    out.rows = std::move(*rows);
    return out;
  }

  // Each row as "slot=value" for node and edge slots, "-" unbound, "null" null.
  static std::vector<std::string> texts(const std::vector<GraphBindingRow>& rows) {
    std::vector<std::string> out;
    for (const GraphBindingRow& row : rows) {
      std::string t;
      auto put = [&](const auto& slot) {
        if (!t.empty()) t += ' ';
        if (slot.state == GraphSlotState::Bound) {
          t += std::to_string(slot.content.id);
        } else {
          t += slot.state == GraphSlotState::Null ? "null" : "-";
        }
      };
      for (const auto& s : row.nodes) put(s);
      for (const auto& s : row.edges) put(s);
      out.push_back(t);
    }
    return out;
  }

  // Owns the engine for the test's lifetime; `view_` must not outlive it.
  EngineHandle engine_;
  std::shared_ptr<const ReadView> view_;
};

TEST_F(GraphRuntimeTest, FixedEdgesFollowDirectionAndComeInOccurrenceOrder) {
  QueryBuilder out;
  out.node("a").node("b").slot("r", GraphRowSlotKind::Edge);
  // Anchors a at nodes 1 and 4. Outgoing edges are e1 (1->2) and e4 (1->3) from node 1, and e5
  // (4->1) from node 4, which gives three rows in anchor order.
  out.q.nodes[0].ids = {1, 4};
  out.pieces({edge("a", "b", "r")});
  auto got = run(out.q);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(texts(got->rows), (std::vector<std::string>{"1 2 1", "1 3 4", "4 1 5"}));

  QueryBuilder in;
  in.node("a").node("b").slot("r", GraphRowSlotKind::Edge);
  in.q.nodes[0].ids = {3};
  in.pieces({edge("a", "b", "r")});
  // Reversing direction from anchor 3 finds e4 from 1, e2 from 2 and the self-loop e3, with b
  // bound to the far end.
  std::get<GraphEdgePattern>(in.q.pieces[0].piece).direction = Direction::Incoming;
  got = run(in.q);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(texts(got->rows), (std::vector<std::string>{"3 1 4", "3 2 2", "3 3 3"}));

  // Neither end bound: a Both edge matches every edge in both orientations and the self-loop once.
  QueryBuilder both;
  both.node("a").node("b").slot("r", GraphRowSlotKind::Edge);
  both.pieces({edge("a", "b", "r", {"KNOWS"})});
  std::get<GraphEdgePattern>(both.q.pieces[0].piece).direction = Direction::Both;
  got = run(both.q);
  ASSERT_TRUE(got) << got.error().display();
  // Nine rows: the four non-loop edges e1, e2, e4 and e5 each match in two orientations (8 rows),
  // plus the self-loop e3 once.
  EXPECT_EQ(got->rows.size(), 9u);
  EXPECT_EQ(texts(got->rows).front(), "1 2 1");

  // One alias on both ends binds only self-loops.
  QueryBuilder loop;
  loop.node("a").slot("r", GraphRowSlotKind::Edge);
  loop.pieces({edge("a", "a", "r", {"KNOWS"})});
  got = run(loop.q);
  ASSERT_TRUE(got) << got.error().display();
  // Only e3 (3->3) has equal endpoints, so a=3 and r=3.
  EXPECT_EQ(texts(got->rows), (std::vector<std::string>{"3 3"}));

  // First-row-only stops at the first row.
  got = run(out.q, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(got->rows), (std::vector<std::string>{"1 2 1"}));
}

TEST_F(GraphRuntimeTest, FrontierCapAtAndPastItsLimit) {
  // Anchors 1 and 4 put three edges (e1, e4, e5) in the frontier. A cap of 3 admits exactly that
  // many, and a cap of 2 fails with the cap named in the message.
  for (const auto& [cap, ok] : std::vector<std::pair<std::uint64_t, bool>>{{3, true}, {2, false}}) {
    QueryBuilder b;
    b.node("a").node("b").hidden(1);
    b.q.nodes[0].ids = {1, 4};  // three adjacent edges
    b.q.options.max_frontier = cap;
    b.pieces({edge("a", "b")});
    auto got = run(b.q);
    EXPECT_EQ(got.has_value(), ok) << cap;
    if (!ok) {
      EXPECT_EQ(got.error().message(), "graph row max_frontier exceeded configured cap 2");
    }
  }
  // With no ids on a there is no anchor, and `run` never sets allow_full_scan, so the required
  // edge is refused before any rows are produced.
  QueryBuilder unanchored;
  unanchored.node("a").node("b").hidden(1);
  unanchored.pieces({edge("a", "b")});
  auto refused = run(unanchored.q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "graph row required edge pattern requires an anchor or allow_full_scan=true");
}

TEST_F(GraphRuntimeTest, FixedPathsComposeFromBoundSlots) {
  QueryBuilder b;
  b.node("a").node("b").node("c").slot("p", GraphRowSlotKind::Path).hidden(2);
  b.q.nodes[0].ids = {1};
  b.pieces({edge("a", "b"), edge("b", "c")});
  // Declares a path alias p over node aliases a, b and c. Its nodes and edges come from slots
  // already bound by the two edges, per the explain detail below.
  b.q.fixed_paths = {GraphFixedPathAlias{"p", {}, {"a", "b", "c"}, {0, 1}, 1}};
  auto got = run(b.q);
  ASSERT_TRUE(got) << got.error().display();
  // From anchor 1 the first edge reaches node 2 (e1) or node 3 (e4). The second edge then follows
  // e2 from 2 and e3 from 3, so each branch yields one row.
  ASSERT_EQ(got->rows.size(), 2u);  // 1->2->3 and 1->3->3
  const GraphPathBinding& first = got->rows[0].paths[0].content;
  EXPECT_EQ(first.node_ids, (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(first.edge_ids, (std::vector<EdgeId>{1, 2}));
  // Edge ids follow walk order, e4 then e3, not ascending id order.
  EXPECT_EQ(got->rows[1].paths[0].content.edge_ids, (std::vector<EdgeId>{4, 3}));
  const auto compose = std::find_if(got->explain.begin(), got->explain.end(),
                                    [](const GraphExplainNode& n) { return n.kind == "FixedPathComposeRuntime"; });
  ASSERT_NE(compose, got->explain.end());
  // The compose step reports that it added no index scans and deferred hydration. The paths are
  // built from bindings alone.
  EXPECT_EQ(compose->detail, "path=p; rows=2; edges_per_path=2; no_new_index_scans=true; hydration_deferred=true");
}

TEST_F(GraphRuntimeTest, UncorrelatedOptionalGroupsCrossOrNullExtend) {
  // The group does not depend on a or b, so each of the two left rows (b=2, b=3) is crossed with
  // the group's rows. With x=4, e5 gives y=1. Node 5 has no edges, so the group is empty and the
  // left rows are kept with x and y null.
  for (const auto& [x_id, expected] : std::vector<std::pair<NodeId, std::vector<std::string>>>{
           {4, {"1 2 4 1", "1 3 4 1"}}, {5, {"1 2 null null", "1 3 null null"}}}) {
    QueryBuilder b;
    // The second hidden edge is created with the nullable flag, like the optional aliases x and y.
    b.node("a").node("b").node("x", true).node("y", true).hidden(1).hidden(1, true);
    b.q.nodes[0].ids = {1};
    b.q.nodes[2].ids = {x_id};
    b.pieces({edge("a", "b"), Opt({edge("x", "y")})});
    auto got = run(b.q);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(texts(got->rows), expected) << x_id;
  }
}

// Rows handed in by an earlier stage bind `a`; the group depends on it.
TEST_F(GraphRuntimeTest, CorrelatedOptionalGroupsBatchByDependencyAndKeepOrder) {
  QueryBuilder b;
  b.node("a").node("b", true).slot("r", GraphRowSlotKind::Edge, true);
  // Marks a as carried in from the input rows, so the group's dependency is a, as the detail's
  // dependency_slots shows.
  b.q.carried_slots = {*b.q.scope.lookup("a")};
  b.pieces({Opt({edge("a", "b", "r")})});
  std::vector<GraphBindingRow> input;
  for (NodeId id : {1, 5, 2, 1}) {
    GraphBindingRow row = GraphBindingRow::for_scope(b.q.scope);
    row.nodes[0] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(id));
    input.push_back(std::move(row));
  }
  GraphBindingRow null_a = GraphBindingRow::for_scope(b.q.scope);
  null_a.nodes[0] = GraphSlot<GraphNodeBinding>::null();
  // The null row goes in first to show that null dependencies come out last whatever their input
  // position.
  input.insert(input.begin(), std::move(null_a));
  auto got = run(b.q, false, input);
  ASSERT_TRUE(got) << got.error().display();
  // Batches in order of first appearance (the second row of node 1 joins the first), null dependencies last.
  EXPECT_EQ(texts(got->rows), (std::vector<std::string>{"1 2 1", "1 3 4", "1 2 1", "1 3 4", "5 null null",
                                                         "2 3 2", "null null null"}));
  const auto note = std::find_if(got->explain.begin(), got->explain.end(),
                                 [](const GraphExplainNode& n) { return n.kind == "OptionalApplyRuntime"; });
  ASSERT_NE(note, got->explain.end());
  // left_rows counts all 5 inputs. Three distinct non-null bindings (1, 5, 2) give 2 hit groups.
  // The missed groups are node 5 and the null dependency.
  EXPECT_EQ(note->detail,
            "piece_index=0; correlated=true; left_rows=5; distinct_dependency_bindings=3; dependency_null_misses=1; "
            "hit_groups=2; missed_groups=2; output_rows=7; left_outer=true; batched_by_dependency_bindings=true; "
            "where_present=false; introduced_slots=b:Node|r:Edge; dependency_slots=a:Node; left_slots=a:Node");

  // A required edge after the group skips rows whose endpoint the group left null.
  QueryBuilder after;
  after.node("a").node("z").node("b", true).node("c").slot("r", GraphRowSlotKind::Edge, true).hidden(2);
  // Anchoring a at 4 and z at 1 leaves only e5 (4->1) for the first edge.
  after.q.nodes[0].ids = {4};
  after.q.nodes[1].ids = {1};
  // 4->1 binds a and z; no edge enters node 4, so b stays null and the last edge has no frontier.
  after.pieces({edge("a", "z"), Opt({edge("b", "a", "r")}), edge("b", "c")});
  got = run(after.q);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->rows.empty());
  const auto skipped = std::find_if(got->explain.begin(), got->explain.end(), [](const GraphExplainNode& n) {
    return n.detail.find("skipped_due_to_null_required_endpoint=true") != std::string::npos;
  });
  // The skip shows up in an explain detail, not as an error, and the query succeeds with zero
  // rows.
  EXPECT_NE(skipped, got->explain.end());
}

TEST_F(GraphRuntimeTest, RowCapAtAndPastItsLimit) {
  for (const auto& [cap, ok] : std::vector<std::pair<std::uint64_t, bool>>{{3, true}, {2, false}}) {
    QueryBuilder b;
    b.node("a").node("b").hidden(1);
    // Same three bindings as the frontier test: with max_intermediate_bindings at 3 they fit, and
    // at 2 the run fails naming the cap.
    b.q.nodes[0].ids = {1, 4};
    b.q.options.max_intermediate_bindings = cap;
    b.pieces({edge("a", "b")});
    auto got = run(b.q);
    EXPECT_EQ(got.has_value(), ok) << cap;
    if (!ok) {
      EXPECT_EQ(got.error().message(), "graph row max_intermediate_bindings exceeded configured cap 2");
    }
  }
}

// The compiler's slots (hidden occurrences in walk order, nullable optional aliases) drive the runtime.
TEST_F(GraphRuntimeTest, CompiledRequestsRunThroughTheRuntime) {
  GraphRowQuery request;
  // Here the query is compiled from a request instead of being assembled with QueryBuilder.
  request.nodes = {rows_testing::Node("a"), rows_testing::Node("b"), rows_testing::Node("c")};
  request.nodes[0].ids = {1, 4};
  // The optional edge names its slot s, so s is printed as the fourth token. The required edge's
  // slot is hidden and adds none.
  request.pieces = {rows_testing::Edge("a", "b"), Opt({rows_testing::Edge("b", "c", "s")})};
  auto compiled = graph_row_compile_standalone(request);
  ASSERT_TRUE(compiled) << compiled.error().display();
  auto got = run(*compiled);
  ASSERT_TRUE(got) << got.error().display();
  // a=1: 1->2 (then 2->3), 1->3 (then 3->3); a=4: 4->1 (then 1->2 and 1->3).
  EXPECT_EQ(texts(got->rows), (std::vector<std::string>{"1 2 3 2", "1 3 3 3", "4 1 2 1", "4 1 3 4"}));
}

// Plans and explains queries without running them. It resolves and plans exactly as `run` does,
// then passes a default GraphRowRunContext to the explainer.
class GraphPhysicalExplainTest : public GraphRuntimeTest {
 protected:
  Result<GraphRowExplainBuilder> explain(const CompiledGraphRowQuery& q) {
    const QueryReadContext ctx(*view_, view_->published_seq());
    auto pattern = graph_row_resolve_node_aliases(ctx, q);
    if (!pattern) return fail(std::move(pattern.error()));
    auto plan = graph_row_plan_fixed_segments(ctx, q, *pattern, true);
    if (!plan) return fail(std::move(plan.error()));
    GraphRowExplainBuilder builder;
    // An explain error such as a materialization cap is returned as the error, so callers see the
    // same messages as from running.
    if (Status s = graph_row_physical_plan_explain(ctx, q, GraphRowRunContext{}, *pattern, *plan, builder); !s) {
      return fail(std::move(s.error()));
    }
    return builder;
  }
  static std::vector<std::string> kinds(const GraphRowExplainBuilder& b) {
    std::vector<std::string> out;
    // Kinds in plan order, so tests can assert the whole node sequence.
    for (const auto& n : b.plan) out.push_back(n.kind);
    return out;
  }
  static const GraphExplainNode* find(const GraphRowExplainBuilder& b, std::string_view kind, std::size_t nth = 0) {
    for (const auto& n : b.plan) {
      // Returns the nth node of the given kind, counting from zero. `nth` is decremented only when
      // the kind matches, because `&&` short-circuits. With nth=1, the first match leaves nth at 0
      // and the second match returns.
      if (n.kind == kind && nth-- == 0) return &n;
    }
    return nullptr;
  }
};

TEST_F(GraphPhysicalExplainTest, NodeOnlyFastPathAndItsMaterializationBound) {
  GraphRowQuery request;
  request.nodes = {rows_testing::Node("a")};
  request.nodes[0].label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  request.page.skip = 5;
  request.page.limit = 10;
  // The node query asks for skip + window + extra ids: 5 + 10 + 1 without a logical limit, 5 + 8 + 0 under a
  // logical limit of 8, 5 + 10 + 1 under one of 12; a cap equal to that passes and one below it fails.
  const struct {
    std::optional<std::uint64_t> logical_limit;
    std::uint64_t cap;
    bool ok;
  } cases[] = {{std::nullopt, 16, true}, {std::nullopt, 15, false}, {8, 13, true},
               {8, 12, false},           {12, 16, true},           {12, 15, false}};
  for (const auto& c : cases) {
    // The cap lives on the request, so each case recompiles. The logical limit is set on the
    // compiled query afterwards.
    request.options.max_order_materialization = c.cap;
    auto compiled = graph_row_compile_standalone(request);
    ASSERT_TRUE(compiled) << compiled.error().display();
    compiled->logical_row_limit = c.logical_limit;
    auto got = explain(*compiled);
    ASSERT_EQ(got.has_value(), c.ok) << c.cap;
    if (!c.ok) {
      EXPECT_EQ(got.error().message(), fmt::format("graph row max_order_materialization exceeded configured cap {}", c.cap));
      // Failed cases check only the message; plan shape is checked on passing cases alone.
      continue;
    }
    EXPECT_EQ(kinds(*got), (std::vector<std::string>{"GraphRowPhysicalPlan", "NodeCandidateSource", "NodeVerification"}));
    EXPECT_NE(find(*got, "NodeCandidateSource")->detail.find("context=node-only default-order fast path candidate source"),
              std::string::npos);
  }
}

TEST_F(GraphPhysicalExplainTest, EdgeSourcesForUnanchoredUnknownLabelAndBoundEndpoints) {
  QueryBuilder open;
  open.node("a").node("b").hidden(1);
  open.pieces({edge("a", "b")});
  // Explaining does not fail on an unanchored edge, unlike running it. It records a warning and a
  // rejected source.
  auto got = explain(open.q);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_NE(std::find(got->warnings.begin(), got->warnings.end(), "UnanchoredRequiredEdgeWouldNeedFullScanOptIn"),
            got->warnings.end());
  EXPECT_EQ(find(*got, "EdgeCandidateSource")->detail,
            "edge=hidden-edge; source=RejectedUnanchoredEdge; current execution rejects this shape without "
            "allow_full_scan=true");
  ASSERT_NE(find(*got, "EdgeVerification"), nullptr);
  EXPECT_EQ(find(*got, "EndpointNodeVerification")->detail.rfind("edge=hidden-edge; verifies endpoint node aliases a and b", 0),
            0u);

  QueryBuilder unknown;
  unknown.node("a").node("b").hidden(1);
  // An edge label absent from the catalog plans as an empty source instead of an error.
  unknown.pieces({edge("a", "b", std::nullopt, {"NOPE"})});
  got = explain(unknown.q);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(find(*got, "EdgeCandidateSource")->detail, "edge=hidden-edge; source=EmptyResult; reason=unknown edge label");

  // The first edge binds a and b; the second finds both bound and expands both ways.
  QueryBuilder twice;
  twice.node("a").node("b").slot("r", GraphRowSlotKind::Edge).slot("s", GraphRowSlotKind::Edge);
  twice.q.nodes[0].label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  // Reusing a and b for edge s means both ends are already bound when s is planned.
  twice.pieces({edge("a", "b", "r"), edge("a", "b", "s")});
  got = explain(twice.q);
  ASSERT_TRUE(got) << got.error().display();
  std::vector<std::string> second;
  for (const auto& n : got->plan) {
    if (n.kind == "AdjacencyExpansion" && n.detail.rfind("edge=alias:s;", 0) == 0) second.push_back(n.detail);
  }
  // Two expansion nodes for s: outgoing first, then incoming.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[0].find("direction=Outgoing; from_alias=a bound=true; to_alias=b bound=true; labels=unconstrained"),
            std::string::npos);
  EXPECT_NE(second[1].find("direction=Incoming"), std::string::npos);
  // No optional group comes before the required segment, so it reports no barriers.
  EXPECT_NE(find(*got, "GraphRowRequiredSegment")->detail.find("barriers_before=none"), std::string::npos);
}

TEST(GraphEdgeFilterVerification, KindsSortedAndUnique) {
  // An AND of three children: property exists, a negated weight range, and property missing.
  NormalizedEdgeFilter f{FilterAnd<NormalizedEdgeFilter>{}};
  auto& children = std::get<FilterAnd<NormalizedEdgeFilter>>(f.node).children;
  children.push_back(NormalizedEdgeFilter{FilterPropertyExists{"x"}});
  children.push_back(NormalizedEdgeFilter{FilterNot<NormalizedEdgeFilter>(NormalizedEdgeFilter{FilterWeightRange{}})});
  children.push_back(NormalizedEdgeFilter{FilterPropertyMissing{"y"}});
  // The result is sorted by name, as the expected list shows.
  EXPECT_EQ(edge_filter_verification_kinds(f),
            (std::vector<std::string>{"edge_property_projection", "metadata_only", "negated_filter"}));
  // An always-true filter needs no verification, so the list is empty.
  EXPECT_TRUE(edge_filter_verification_kinds(NormalizedEdgeFilter{FilterAlwaysTrue{}}).empty());
}

}  // namespace
}  // namespace velvaroot
