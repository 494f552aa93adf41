// The text lines of a GQL read that runs as a graph pipeline: a hand-made record and description rendered
// line by line, the row operations derived from the record's row operations, and the lines of real
// pipeline explains over a small store (Person nodes 1..4 keyed "a".."d", KNOWS edges 1->2, 1->3, 2->3).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "gql/gql_ast_builders.hpp"
#include "gql/check/options.hpp"
#include "gql/explain/pipeline_explain_lines.hpp"
#include "pipeline/pipeline_compile_testing.hpp"
#include "pipeline/pipeline_explain.hpp"

namespace velvaroot {
namespace {

namespace gt = gql_testing;
using Texts = std::vector<std::string>;
using Ops = std::vector<NativePlanRowOp>;

// The record has a Match stage with two notes, one stage warning and a nested graph-row explain
// (two plan nodes, one row op), then a Project(Return) stage. It also carries two pipeline row
// ops, a cursor that is supplied but has no codec and an empty message, and two record warnings in
// unsorted order.
GraphPipelineExplain HandMadeRecord() {
  GraphPipelineExplain x;
  x.columns = {"k", "n"};
  GraphPipelineStageExplain match;
  match.index = 0;
  match.kind = "Match";
  match.detail = "graph-row-backed match stage; rows=n/a";
  match.notes = {"note a", "note b"};
  // A stage warning that the record's own list repeats. The test below expects it to give no
  // projection line of its own.
  match.warnings = {"w2"};
  GraphRowExplain inner;
  inner.plan = {GraphRowPlanNode{"ProjectionNeeds", "need_class=verifier; none", {}},
                GraphRowPlanNode{"FinalHydrationProjection", "final page hydration/projection only", {}}};
  inner.row_ops = {GraphRowOp{"ResidualFilter", "none"}};
  match.graph_row = std::move(inner);
  GraphPipelineStageExplain ret;
  ret.index = 1;
  ret.kind = "Project(Return)";
  ret.detail = "columns=k,n";
  x.stages = {std::move(match), std::move(ret)};
  x.row_ops = {GraphExplainRowOp{"Sort", "Return ORDER BY 1 item(s)"}, GraphExplainRowOp{"Limit", "Return LIMIT 5"}};
  x.cursor.supplied = true;
  x.cursor.codec_implemented = false;
  // An empty cursor message renders as "message=none" in the cursor line.
  x.cursor.message.clear();
  // Left unsorted on purpose so that the sorting of the merged warnings shows in the output.
  x.warnings = {"w2", "w1"};
  return x;
}

TEST(GqlPipelineExplainLinesTest, HandMadeRecordRendersLineByLine) {
  // "w3" appears twice and "w1" also appears in the record, so the merge must both sort and drop
  // duplicates.
  const Texts own_warnings = {"w3", "w1", "w3"};
  // Each residual expression becomes one "residual filter: " line in the same order. The second
  // one renders as "NOT b IS NULL" with no parentheses.
  const std::vector<GqlExpr> residual =
      gt::Vec<GqlExpr>(gt::Bin(GqlBinaryOp::Gt, gt::Prop("a", "x"), gt::Param("p")), gt::Not(gt::IsNull(gt::Var("b"))));
  // The pushed-down texts come back unchanged in plan.pushed_down.
  const Texts pushed = {"n.k = 1", "n.v IN [1, 2]"};
  GqlExecutionOptions options;
  // Only max_rows and allow_full_scan are set. The caps must copy both, and max_skip keeps its
  // default.
  options.max_rows = 7;
  options.allow_full_scan = true;

  const GqlReadNativePlan plan =
      graph_pipeline_explain_lines(GqlReadDescription{own_warnings, residual, pushed}, HandMadeRecord(), options);

  // The expected order is: a stage's line, then its notes, then its nested plan lines, then its
  // nested row ops, then the next stage. After the stages come the pipeline row ops, and the
  // cursor line is last. Stage 1 has no notes, so only its own line appears.
  EXPECT_EQ(plan.projection, (Texts{
                                 "graph pipeline stage 0: Match: graph-row-backed match stage; rows=n/a",
                                 "graph pipeline stage note: note a",
                                 "graph pipeline stage note: note b",
                                 "nested graph row plan: stage 0: ProjectionNeeds: need_class=verifier; none",
                                 "nested graph row plan: stage 0: FinalHydrationProjection: final page "
                                 "hydration/projection only",
                                 "nested graph row row op: stage 0: ResidualFilter: none",
                                 "graph pipeline stage 1: Project(Return): columns=k,n",
                                 "graph pipeline row op: Sort: Return ORDER BY 1 item(s)",
                                 "graph pipeline row op: Limit: Return LIMIT 5",
                                 "graph pipeline cursor: supplied=true, codec_implemented=false, message=none",
                             }));
  // The read's own warnings and the record's, sorted and each once; a stage's warnings are not lines.
  EXPECT_EQ(plan.warnings, (Texts{"w1", "w2", "w3"}));
  EXPECT_EQ(plan.residual, (Texts{"residual filter: a.x > $p", "residual filter: NOT b IS NULL"}));
  EXPECT_EQ(plan.pushed_down, pushed);
  EXPECT_EQ(plan.columns, (Texts{"k", "n"}));
  // A nested graph-row ResidualFilter is the Match stage's own business, not a pipeline row operation.
  EXPECT_EQ(plan.row_ops, (Ops{NativePlanRowOp::Sort, NativePlanRowOp::Limit, NativePlanRowOp::Projection}));
  EXPECT_EQ(plan.target, GqlReadTargetKind::GraphPipelineQuery);
  // A pipeline read has no native plan object; only the text lines and caps describe it.
  EXPECT_EQ(plan.native_plan, nullptr);
  EXPECT_TRUE(plan.caps.allow_full_scan);
  EXPECT_EQ(plan.caps.max_rows, 7u);
  EXPECT_EQ(plan.caps.max_skip, options.max_skip);
}

// The table shows how row-op kinds map. Matching is exact and case-sensitive, and unknown kinds
// are dropped. ProjectFilter and OptionalFilterApply both give ResidualFilter. The output always
// follows the fixed order ResidualFilter, Sort, Skip, Limit, Projection, whatever the input order,
// and a repeated kind ("Limit" twice) appears once.
TEST(GqlPipelineExplainLinesTest, RowOperationsFromThePipelineRowOperationKinds) {
  struct Case {
    Texts kinds;
    Ops expected;
  };
  const std::vector<Case> cases = {
      {{}, {NativePlanRowOp::Projection}},
      {{"ProjectFilter"}, {NativePlanRowOp::ResidualFilter, NativePlanRowOp::Projection}},
      {{"OptionalFilterApply"}, {NativePlanRowOp::ResidualFilter, NativePlanRowOp::Projection}},
      {{"Aggregate", "Distinct", "CallSubquery", "ShortestPath"}, {NativePlanRowOp::Projection}},
      {{"Limit", "Skip", "Sort", "Limit"},
       {NativePlanRowOp::Sort, NativePlanRowOp::Skip, NativePlanRowOp::Limit, NativePlanRowOp::Projection}},
      {{"Sorted", "skip", "LimitOffset", "filter"}, {NativePlanRowOp::Projection}},
      {{"Sort", "ProjectFilter", "Skip"},
       {NativePlanRowOp::ResidualFilter, NativePlanRowOp::Sort, NativePlanRowOp::Skip, NativePlanRowOp::Projection}},
  };
  for (const Case& c : cases) {
    GraphPipelineExplain x;
    // The detail text plays no part in the mapping. It only fills that row op's projection line.
    for (const std::string& kind : c.kinds) x.row_ops.push_back(GraphExplainRowOp{kind, "detail"});
    // An empty description and default options leave the row-op mapping as the only thing under
    // test.
    const GqlReadNativePlan plan = graph_pipeline_explain_lines(GqlReadDescription{}, x, GqlExecutionOptions{});
    EXPECT_EQ(plan.row_ops, c.expected) << ::testing::PrintToString(c.kinds);
    EXPECT_EQ(plan.projection.size(), c.kinds.size() + 1);  // one line per row operation, then the cursor
  }
}

using namespace pipeline_compile_testing;
using source_list_testing::commit_or_fail;
using testing::as_database;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// One fixed read epoch is stamped on every query that Grouped builds.
constexpr std::int64_t kEpoch = 5000;

// A plain node pattern for `alias` whose label filter lists only Person, in Any mode.
GraphNodePattern Person(std::string alias) {
  GraphNodePattern n = Node(std::move(alias));
  n.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  return n;
}

// MATCH (a:Person)-[e]->(b) WITH a, count(*) AS n [WHERE n > 0] RETURN key(a) AS k, n ORDER BY k [SKIP 1 LIMIT 2]
GraphPipelineQuery Grouped(bool filtered_and_paged) {
  // The WITH keeps a and groups the count into n, so the later stages see only a and n. The
  // explain below reports b and e as dropped.
  GraphProjectStage with = With({Item(EBind("a"), "a"), Item(ECount(), "n")});
  GraphProjectStage ret =
      OrderBy(Return({Item(ENodeField("a", GraphNodeField::Key), "k"), Item(EBind("n"), "n")}), {Asc(EBind("k"))});
  if (filtered_and_paged) {
    // The WHERE turns into the pipeline row op "ProjectFilter: With WHERE", which maps to
    // ResidualFilter.
    with = Where(std::move(with), EBin(GraphBinaryOp::Gt, EBind("n"), EUInt(0)));
    // SKIP 1 and LIMIT 2 on RETURN give the "Return SKIP 1" and "Return LIMIT 2" row ops.
    ret.skip = EUInt(1);
    ret.limit = EUInt(2);
  }
  GraphPipelineQuery q =
      Query({Match({Person("a"), Node("b")}, {Edge("a", "b", "e")}), Stage(std::move(with)), Stage(std::move(ret))});
  q.at_epoch = kEpoch;
  return q;
}

// Each test opens a fresh engine in its own temporary directory and commits the small Person/KNOWS
// store before the test body runs.
class GqlPipelineExplainLinesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // The labels are committed in a batch of their own, ahead of the batch of nodes and edges that
    // use them.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), node_op(1, "c", 3), node_op(1, "d", 4),
                             edge_op(1, 2, 1, 1), edge_op(1, 3, 1, 2), edge_op(2, 3, 1, 3)});
  }

  EngineHandle engine_;
};

// This runs a real explain of the unfiltered grouped query. It expects three stages, Match,
// Project(With) and Project(Return), with the nested graph-row explain on stage 0.
TEST_F(GqlPipelineExplainLinesStoreTest, LinesOfAPlainExplainFollowTheStages) {
  auto explained = graph_pipeline_explain_general(as_database(engine_), Grouped(false));
  ASSERT_TRUE(explained) << explained.error().display();
  const GraphPipelineExplain& x = *explained;
  ASSERT_EQ(x.stages.size(), 3u);
  ASSERT_TRUE(x.stages[0].graph_row.has_value());
  const GraphRowExplain& inner = *x.stages[0].graph_row;

  // The read's own warning is merged with whatever warnings the record carries. The expected set
  // is rebuilt from both lists further down.
  const Texts own = {"full scan explicitly allowed for unanchored graph pattern"};
  const GqlReadNativePlan plan =
      graph_pipeline_explain_lines(GqlReadDescription{own, {}, {}}, x, GqlExecutionOptions{});

  // Stage 0's line, its note, then its nested graph-row lines, before stage 1's line.
  Texts expected = {
      "graph pipeline stage 0: Match: graph-row-backed match stage; seeded_node_aliases=; carried_aliases=; "
      "rows=n/a; optional_candidate_filter=false; optional_candidate_exists_predicates=0",
      "graph pipeline stage note: match executed through the Phase 32 graph-row runtime"};
  // The nested lines are built from the record itself, so the test fixes where they appear, not
  // what the graph-row plan contains. The non-empty check further down makes sure this loop adds
  // something.
  for (const GraphRowPlanNode& step : inner.plan) {
    expected.push_back("nested graph row plan: stage 0: " + step.kind + ": " + step.detail);
  }
  for (const GraphRowOp& op : inner.row_ops) {
    expected.push_back("nested graph row row op: stage 0: " + op.kind + ": " + op.detail);
  }
  expected.push_back(
      "graph pipeline stage 1: Project(With): columns=a,n; input_rows=n/a; output_rows=n/a; distinct=false; "
      "aggregate=true; group_keys=1; aggregate_calls=1; aggregate_order_outputs=0; aggregate_distinct_keys=n/a; "
      "filter=false; exists_predicates=0; subquery_invocations=n/a; subquery_cache_hits=n/a; order_items=0; skip=0; "
      "limit=none; preserved=; created_scalars=a,n; dropped=b,e");
  // The notes of stages 1 and 2 are taken from the record, so only their placement after each
  // stage line is checked.
  for (const std::string& note : x.stages[1].notes) expected.push_back("graph pipeline stage note: " + note);
  expected.push_back("graph pipeline stage 2: Project(Return): " + x.stages[2].detail);
  for (const std::string& note : x.stages[2].notes) expected.push_back("graph pipeline stage note: " + note);
  // The Aggregate row op gets a text line, but, as in the table test, it adds nothing to
  // plan.row_ops.
  expected.push_back("graph pipeline row op: Aggregate: With group_keys=1 aggregate_calls=1");
  expected.push_back("graph pipeline row op: Sort: Return ORDER BY 1 item(s)");
  // The default options supply no cursor, so the line reads supplied=false with the logical
  // pipeline cursor message.
  expected.push_back(
      "graph pipeline cursor: supplied=false, codec_implemented=true, message=logical graph pipeline cursor");
  EXPECT_EQ(plan.projection, expected);
  EXPECT_FALSE(inner.plan.empty());

  EXPECT_EQ(plan.columns, (Texts{"k", "n"}));
  EXPECT_EQ(plan.row_ops, (Ops{NativePlanRowOp::Sort, NativePlanRowOp::Projection}));
  // The expected warnings are the union of both lists, sorted and made unique, which is the same
  // rule the hand-made record test checks.
  Texts warnings = own;
  warnings.insert(warnings.end(), x.warnings.begin(), x.warnings.end());
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  EXPECT_EQ(plan.warnings, warnings);
  // An empty description gives no residual or pushed-down lines, even though the record has
  // stages.
  EXPECT_TRUE(plan.residual.empty());
  EXPECT_TRUE(plan.pushed_down.empty());
}

// This is the grouped query with WHERE on WITH and SKIP/LIMIT on RETURN. Together they give the
// pipeline every row-op kind that maps to a NativePlanRowOp.
TEST_F(GqlPipelineExplainLinesStoreTest, FilteredAndPagedProjectionsGiveEveryRowOperation) {
  auto explained = graph_pipeline_explain_general(as_database(engine_), Grouped(true));
  ASSERT_TRUE(explained) << explained.error().display();
  // The caller supplies the residual separately from the record. Here it mirrors the WITH WHERE
  // and renders as "n > 0".
  const std::vector<GqlExpr> residual = gt::Vec<GqlExpr>(gt::Bin(GqlBinaryOp::Gt, gt::Var("n"), gt::Int(0)));
  const GqlReadNativePlan plan =
      graph_pipeline_explain_lines(GqlReadDescription{{}, residual, {}}, *explained, GqlExecutionOptions{});

  // Only the pipeline row-op lines are kept, in projection order, so stage lines and notes do not
  // affect this check.
  Texts row_op_lines;
  for (const std::string& line : plan.projection) {
    if (line.starts_with("graph pipeline row op: ")) row_op_lines.push_back(line);
  }
  EXPECT_EQ(row_op_lines,
            (Texts{"graph pipeline row op: Aggregate: With group_keys=1 aggregate_calls=1",
                   "graph pipeline row op: ProjectFilter: With WHERE",
                   "graph pipeline row op: Sort: Return ORDER BY 1 item(s)",
                   "graph pipeline row op: Skip: Return SKIP 1", "graph pipeline row op: Limit: Return LIMIT 2"}));
  // Aggregate is dropped and ProjectFilter becomes ResidualFilter, giving all four row ops ahead
  // of Projection.
  EXPECT_EQ(plan.row_ops, (Ops{NativePlanRowOp::ResidualFilter, NativePlanRowOp::Sort, NativePlanRowOp::Skip,
                               NativePlanRowOp::Limit, NativePlanRowOp::Projection}));
  EXPECT_EQ(plan.residual, (Texts{"residual filter: n > 0"}));
  // The cursor line stays last in the projection, after the row-op lines.
  EXPECT_EQ(plan.projection.back(),
            "graph pipeline cursor: supplied=false, codec_implemented=true, message=logical graph pipeline cursor");
}

}  // namespace
}  // namespace velvaroot
