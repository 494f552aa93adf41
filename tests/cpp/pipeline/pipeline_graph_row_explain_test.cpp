// The explain of a pipeline that runs as one graph-row query: the graph-row explain dressed as the explain of
// the two-stage pipeline, a graph-row page's plan as the pipeline page's, and the explain request resolving
// its cursor exactly as the page would, over a small database.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/database_graph_pipelines.hpp"
#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "pipeline/pipeline_entry.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "pipeline/pipeline_graph_row_query.hpp"
#include "pipeline_compile_testing.hpp"
#include "rows/plan/row_explain.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;
using source_list_testing::commit_or_fail;
using testing::as_database;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

GraphRowExplain sample_row_explain() {
  GraphRowExplain e;
  // The time point 4242 comes back in the plain-explain test as the statistics'
  // effective_at_epoch, because no statistics are given there.
  e.effective_at_epoch = 4242;
  e.columns = {"a", "b"};
  // The pipeline explain is expected to carry this text with "pipeline:" in front of it.
  e.fingerprint = "000000000000000000000000000000ab";
  // Two top-level nodes, the first with one child and the second with none, so the per-node
  // child-count check in expect_two_stages notices nodes that are swapped or children that are
  // dropped.
  e.plan = {GraphRowPlanNode{"GraphRowPhysicalPlan", "root", {GraphRowPlanNode{"Leaf", "leaf", {}}}},
            GraphRowPlanNode{"FinalHydrationProjection", "last", {}}};
  e.row_ops = {GraphRowOp{"Sort", "ORDER BY 1 item(s)"}, GraphRowOp{"Limit", "LIMIT 3"}};
  e.order.items = 1;
  e.order.explicit_order = true;
  e.cursor.supplied = true;
  e.cursor.message = "graph row cursor";
  e.projection.columns = {"a", "b"};
  // Non-default projection settings, so copying them can be told apart from leaving the pipeline
  // defaults.
  e.projection.output_mode = GraphOutputMode::Elements;
  e.projection.include_vectors = true;
  e.summaries.rows_planned = 5;
  // The same warning sits in the summaries and in the top-level list: the summaries are compared
  // section by section, while the Match stage and the default statistics take the top-level list.
  e.summaries.warnings = {"UnknownNodeLabel"};
  e.warnings = {"UnknownNodeLabel"};
  e.notes = {"first note", "second note"};
  return e;
}

// A Match followed by a terminal RETURN of a and b, the two-stage shape the graph-row road
// accepts, with default options and page.
GraphPipelineQuery simple_pipeline() {
  return Query({MatchAEB(), Stage(Return({Item(EBind("a")), Item(EBind("b"))}))});
}

// Everything but the stages and the statistics comes from the graph-row explain or the request unchanged.
void expect_sections_of(const GraphPipelineExplain& got, const GraphRowExplain& row, const GraphPipelineQuery& q) {
  EXPECT_EQ(got.columns, row.columns);
  EXPECT_EQ(got.effective_at_epoch, row.effective_at_epoch);
  // The fingerprint is the only top-level field that is changed rather than copied, so a pipeline
  // fingerprint never equals the graph-row fingerprint of the same request.
  EXPECT_EQ(got.fingerprint, "pipeline:" + row.fingerprint);
  ASSERT_EQ(got.row_ops.size(), row.row_ops.size());
  // The size ASSERT above keeps this index loop inside both vectors.
  for (std::size_t i = 0; i < row.row_ops.size(); ++i) {
    EXPECT_EQ(got.row_ops[i].kind, row.row_ops[i].kind);
    EXPECT_EQ(got.row_ops[i].detail, row.row_ops[i].detail);
  }
  EXPECT_EQ(got.order.items, row.order.items);
  EXPECT_EQ(got.order.explicit_order, row.order.explicit_order);
  EXPECT_EQ(got.order.stable_logical_row_key, row.order.stable_logical_row_key);
  EXPECT_EQ(got.cursor.supplied, row.cursor.supplied);
  EXPECT_EQ(got.cursor.codec_implemented, row.cursor.codec_implemented);
  EXPECT_EQ(got.cursor.message, row.cursor.message);
  EXPECT_EQ(got.projection.columns, row.projection.columns);
  EXPECT_EQ(got.projection.output_mode, row.projection.output_mode);
  EXPECT_EQ(got.projection.include_vectors, row.projection.include_vectors);
  EXPECT_EQ(got.projection.compact_rows, row.projection.compact_rows);
  EXPECT_EQ(got.summaries.rows_planned, row.summaries.rows_planned);
  EXPECT_EQ(got.summaries.warnings, row.summaries.warnings);
  EXPECT_EQ(got.summaries.validation_only, row.summaries.validation_only);
  EXPECT_EQ(got.warnings, row.warnings);
  EXPECT_EQ(got.notes, row.notes);
  // The caps are the only section taken from the pipeline request's options rather than from the
  // graph-row explain.
  EXPECT_EQ(got.caps.max_rows, q.options.max_rows);
  EXPECT_EQ(got.caps.max_skip, q.options.max_skip);
  EXPECT_EQ(got.caps.max_path_hops, q.options.max_path_hops);
  EXPECT_EQ(got.caps.allow_full_scan, q.options.allow_full_scan);
}

// Exactly two stages: the Match, which keeps the whole graph-row explain, and the terminal RETURN.
void expect_two_stages(const GraphPipelineExplain& got, const GraphRowExplain& row) {
  // Fatal on the wrong count, so the stages[0] and stages[1] reads below never go out of range.
  ASSERT_EQ(got.stages.size(), 2u);
  const GraphPipelineStageExplain& match = got.stages[0];
  EXPECT_EQ(match.index, 0u);
  EXPECT_EQ(match.kind, "Match");
  EXPECT_EQ(match.detail, "graph-row-backed match stage");
  EXPECT_EQ(match.columns, row.columns);
  EXPECT_EQ(match.warnings, row.warnings);
  EXPECT_EQ(match.notes, row.notes);
  // Only the Match stage nests the whole graph-row explain; the RETURN stage is checked below to
  // have none.
  ASSERT_TRUE(match.graph_row.has_value());
  EXPECT_EQ(match.graph_row->fingerprint, row.fingerprint);
  EXPECT_EQ(match.graph_row->columns, row.columns);
  EXPECT_EQ(match.graph_row->notes, row.notes);
  ASSERT_EQ(match.graph_row->plan.size(), row.plan.size());
  // Plan nodes are compared by kind and direct child count only; the details and deeper levels are
  // not checked.
  for (std::size_t i = 0; i < row.plan.size(); ++i) {
    EXPECT_EQ(match.graph_row->plan[i].kind, row.plan[i].kind);
    EXPECT_EQ(match.graph_row->plan[i].children.size(), row.plan[i].children.size());
  }
  const GraphPipelineStageExplain& ret = got.stages[1];
  EXPECT_EQ(ret.index, 1u);
  // The RETURN stage repeats the columns but takes none of the warnings or notes, which all stay
  // on the Match stage.
  EXPECT_EQ(ret.kind, "Project(Return)");
  EXPECT_EQ(ret.detail, "terminal graph-row projection stage");
  EXPECT_EQ(ret.columns, row.columns);
  EXPECT_TRUE(ret.warnings.empty());
  EXPECT_TRUE(ret.notes.empty());
  EXPECT_FALSE(ret.graph_row.has_value());
}

// No statistics are passed (nullopt), so the explain describes a run that never started: one row
// entered, every counter zero, and no elapsed time.
TEST(PipelineGraphRowExplain, PlainExplainIsTwoStagesAndNothingRan) {
  GraphPipelineQuery q = simple_pipeline();
  // These are distinct non-default values, so the caps check in expect_sections_of proves they
  // come from q; max_path_hops is left at its default and is still compared.
  q.options.max_rows = 70;
  q.options.max_skip = 9;
  q.options.allow_full_scan = true;
  const GraphRowExplain row = sample_row_explain();
  const GraphPipelineExplain got = graph_pipeline_graph_row_explain(q, row, std::nullopt);
  expect_sections_of(got, row, q);
  expect_two_stages(got, row);

  const GraphPipelineStats& s = got.stats;
  EXPECT_EQ(s.rows_entered_pipeline, 1u);
  EXPECT_FALSE(s.elapsed_us.has_value());
  // With no statistics given, the statistics' time point is the graph-row explain's 4242.
  EXPECT_EQ(s.effective_at_epoch, 4242);
  EXPECT_EQ(s.warnings, row.warnings);
  // Each listed counter must stay 0; rows_entered_pipeline is left out of this list because it is
  // 1.
  for (std::uint64_t counter :
       {s.rows_returned, s.rows_after_filter, s.intermediate_rows, s.pipeline_rows_materialized, s.groups,
        s.collect_items, s.union_branches, s.union_dedup_keys, s.subquery_invocations, s.subquery_cache_hits,
        s.shortest_path_pairs, s.shortest_path_cache_hits, s.db_hits}) {
    EXPECT_EQ(counter, 0u);
  }

  // A graph-row explain without a time point gives statistics at 0 and keeps the record's own absent.
  GraphRowExplain timeless = sample_row_explain();
  // Clearing the optional time point: the record keeps it absent, while the statistics, which hold
  // a plain number, show 0.
  timeless.effective_at_epoch.reset();
  const GraphPipelineExplain got_timeless = graph_pipeline_graph_row_explain(q, timeless, std::nullopt);
  EXPECT_FALSE(got_timeless.effective_at_epoch.has_value());
  EXPECT_EQ(got_timeless.stats.effective_at_epoch, 0);
}

// When statistics are passed, they replace the defaults field for field, including warnings and
// elapsed time that differ from the graph-row explain's.
TEST(PipelineGraphRowExplain, GivenStatisticsAreKeptAsTheyAre) {
  const GraphPipelineQuery q = simple_pipeline();
  GraphPipelineStats stats;
  stats.rows_returned = 3;
  stats.rows_entered_pipeline = 1;
  stats.intermediate_rows = 11;
  stats.elapsed_us = 17;
  stats.effective_at_epoch = 99;
  stats.warnings = {"EdgePropertyPostFilter"};
  // The warning "EdgePropertyPostFilter" differs from the sample's "UnknownNodeLabel", so the
  // check below shows the given list wins.
  const GraphPipelineExplain got = graph_pipeline_graph_row_explain(q, sample_row_explain(), stats);
  EXPECT_EQ(got.stats.rows_returned, 3u);
  EXPECT_EQ(got.stats.intermediate_rows, 11u);
  EXPECT_EQ(got.stats.elapsed_us, std::optional<std::uint64_t>(17));
  EXPECT_EQ(got.stats.effective_at_epoch, 99);
  EXPECT_EQ(got.stats.warnings, std::vector<std::string>{"EdgePropertyPostFilter"});
  // The record's own time point stays the graph-row explain's.
  EXPECT_EQ(got.effective_at_epoch, std::optional<std::int64_t>(4242));
}

// The page's statistics are renamed into pipeline terms: rows_seen_for_page 7 becomes
// pipeline_rows_materialized, intermediate_bindings_peak 3 becomes intermediate_rows,
// rows_entered_pipeline is 1, and the rest keep their names.
TEST(PipelineGraphRowExplain, PageConversionCarriesFiguresAndPlan) {
  const GraphPipelineQuery q = simple_pipeline();
  GraphRowPage page;
  page.columns = {"a", "b"};
  page.rows = {{GraphValue::null(), GraphValue::null()}};
  page.next_cursor = "vrr34p1_next";
  page.stats.rows_returned = 1;
  page.stats.rows_after_filter = 5;
  page.stats.rows_seen_for_page = 7;
  page.stats.intermediate_bindings_peak = 3;
  page.stats.frontier_peak = 40;
  page.stats.paths_enumerated = 41;
  page.stats.elapsed_us = 12;
  page.stats.effective_at_epoch = 321;
  page.stats.warnings = {"UnknownNodeLabel"};

  // The page carries no graph-row plan yet, so the pipeline page gets none either.
  const GraphPipelinePage plain = graph_pipeline_page_from_graph_row_page(q, page);
  EXPECT_FALSE(plain.plan.has_value());
  EXPECT_EQ(plain.columns, page.columns);
  EXPECT_EQ(plain.rows.size(), 1u);
  EXPECT_EQ(plain.next_cursor, page.next_cursor);
  EXPECT_EQ(plain.stats.rows_returned, 1u);
  EXPECT_EQ(plain.stats.rows_entered_pipeline, 1u);
  EXPECT_EQ(plain.stats.rows_after_filter, 5u);
  EXPECT_EQ(plain.stats.pipeline_rows_materialized, 7u);
  EXPECT_EQ(plain.stats.intermediate_rows, 3u);
  EXPECT_EQ(plain.stats.elapsed_us, std::optional<std::uint64_t>(12));
  EXPECT_EQ(plain.stats.effective_at_epoch, 321);
  EXPECT_EQ(plain.stats.warnings, page.stats.warnings);

  // Once the page carries a graph-row explain, the converted page carries it dressed as the
  // two-stage pipeline explain.
  page.plan = sample_row_explain();
  const GraphPipelinePage planned = graph_pipeline_page_from_graph_row_page(q, page);
  ASSERT_TRUE(planned.plan.has_value());
  expect_two_stages(*planned.plan, *page.plan);
  EXPECT_EQ(planned.plan->fingerprint, "pipeline:" + page.plan->fingerprint);
  // The plan's statistics are the page's pipeline statistics, not those of a run that never started.
  EXPECT_EQ(planned.plan->stats.pipeline_rows_materialized, 7u);
  EXPECT_EQ(planned.plan->stats.intermediate_rows, 3u);
  EXPECT_EQ(planned.plan->stats.rows_returned, 1u);
  EXPECT_EQ(planned.plan->stats.elapsed_us, std::optional<std::uint64_t>(12));
}

// Builds a KNOWS edge with label id 1, valid from 0 to INT64_MAX, so it is live at both 5000 and
// 6000, the time points these tests use; creation is at 1000.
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

// Each test gets a fresh temporary database: Person nodes 1..4 keyed "a".."d" and KNOWS edges
// 1->2, 1->3, 1->4 and 2->3.
class PipelineGraphRowExplainRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // The labels go in a commit of their own, ahead of the nodes and edges that refer to label id
    // 1.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), node_op(1, "c", 3), node_op(1, "d", 4),
                             knows(1, 1, 2), knows(2, 1, 3), knows(3, 1, 4), knows(4, 2, 3)});
  }

  // (a {id 1})-[e]->(b) RETURN a, b at a fixed time point.
  static GraphPipelineQuery pipeline() {
    GraphPipelineQuery q = simple_pipeline();
    // A fixed time point makes the cursor-epoch messages below predictable: a cursor issued here
    // records 5000.
    q.at_epoch = 5000;
    return q;
  }

  EngineHandle engine_;
};

// explain_graph_pipeline must equal converting the request with graph_pipeline_as_graph_row_query
// and explaining that graph-row request, wrapped as two stages with nothing run.
TEST_F(PipelineGraphRowExplainRequest, ExplainIsTheGraphRowExplainOfTheSameRequest) {
  auto db = as_database(engine_);
  const GraphPipelineQuery q = pipeline();
  auto got = explain_graph_pipeline(db, q);
  ASSERT_TRUE(got) << got.error().display();
  auto row_query = graph_pipeline_as_graph_row_query(q);
  ASSERT_TRUE(row_query) << row_query.error().display();
  auto row = graph_rows_explain_request(db, *row_query);
  ASSERT_TRUE(row) << row.error().display();
  expect_sections_of(*got, *row, q);
  expect_two_stages(*got, *row);
  // rfind with a start position of 0 finds "pipeline:" only at the start, so this checks the
  // prefix.
  EXPECT_EQ(got->fingerprint.rfind("pipeline:", 0), 0u);
  EXPECT_EQ(got->effective_at_epoch, std::optional<std::int64_t>(5000));
  EXPECT_EQ(got->stats.effective_at_epoch, 5000);
  EXPECT_EQ(got->stats.rows_returned, 0u);
  EXPECT_FALSE(got->stats.elapsed_us.has_value());
  EXPECT_FALSE(got->cursor.supplied);
}

// A limit of 1 against the three matches of node 1 leaves more rows, so the first page returns a
// cursor to resume from.
TEST_F(PipelineGraphRowExplainRequest, CursorsAreResolvedAsThePageWouldResolveThem) {
  auto db = as_database(engine_);
  GraphPipelineQuery q = pipeline();
  q.page.limit = 1;
  auto first = query_graph_pipeline(db, q);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->next_cursor.has_value());

  GraphPipelineQuery resumed = q;
  resumed.page.cursor = first->next_cursor;
  auto got = explain_graph_pipeline(db, resumed);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->cursor.supplied);
  ASSERT_TRUE(got->stages[0].graph_row.has_value());
  // A supplied cursor shows both on the pipeline explain and on the nested graph-row explain of
  // the Match stage.
  EXPECT_TRUE(got->stages[0].graph_row->cursor.supplied);

  // The same token on a request of another shape on this road, at another time point, or with another skip.
  GraphPipelineQuery other = resumed;
  // Returning only b changes the request's shape, so the fingerprint recorded in the token no
  // longer matches.
  std::get<GraphProjectStage>(other.stages[1].stage) = Return({Item(EBind("b"))});
  auto foreign = explain_graph_pipeline(db, other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), ErrorKind::InvalidCursor);
  EXPECT_NE(foreign.error().message().find("fingerprint mismatch"), std::string::npos) << foreign.error().message();

  other = resumed;
  // The cursor was issued at 5000; an explicit different time point is refused with both values
  // named.
  other.at_epoch = 6000;
  auto moved = explain_graph_pipeline(db, other);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "explicit at_epoch 6000 does not match cursor epoch 5000");

  other = resumed;
  // The first page used skip 0, and a resumed request must repeat the same skip.
  other.page.skip = 2;
  auto skipped = explain_graph_pipeline(db, other);
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), "cursor page skip 2 does not match original skip 0");

  // A run's skip fixed by its first page is checked against the max_skip of every later request.
  GraphPipelineQuery skipping = q;
  // A first page that skips one of the three matches still leaves a next cursor after limit 1, and
  // that cursor records skip 1.
  skipping.page.skip = 1;
  auto page_after_skip = query_graph_pipeline(db, skipping);
  ASSERT_TRUE(page_after_skip) << page_after_skip.error().display();
  ASSERT_TRUE(page_after_skip->next_cursor.has_value());
  skipping.page.skip = 0;
  skipping.page.cursor = page_after_skip->next_cursor;
  // This request's skip 0 also differs from the original 1, yet the asserted message is the
  // max_skip one, so that check is the one reported here.
  skipping.options.max_skip = 0;
  auto over = explain_graph_pipeline(db, skipping);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "graph pipeline cursor original skip 1 exceeds max_skip 0");

  // A text that is no pipeline cursor at all fails in decoding, before any read.
  other = resumed;
  other.page.cursor = "vrr32c1_AAAA";
  auto garbage = explain_graph_pipeline(db, other);
  ASSERT_FALSE(garbage);
  // Only the error kind is checked here, not the message text.
  EXPECT_EQ(garbage.error().kind(), ErrorKind::InvalidCursor);
}

// With include_plan, a real page carries the pipeline explain, whose statistics are the page's own
// rather than zeros.
TEST_F(PipelineGraphRowExplainRequest, IncludePlanPagesCarryTheGraphRowRoadPlan) {
  auto db = as_database(engine_);
  GraphPipelineQuery q = pipeline();
  q.options.include_plan = true;
  auto page = query_graph_pipeline(db, q);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(page->plan.has_value());
  ASSERT_EQ(page->plan->stages.size(), 2u);
  EXPECT_EQ(page->plan->fingerprint.rfind("pipeline:", 0), 0u);
  EXPECT_EQ(page->plan->stats.rows_returned, page->stats.rows_returned);
  // Node 1 has three outgoing KNOWS edges (to 2, 3 and 4); the edge 2->3 does not start at a, so
  // the page holds 3 rows.
  EXPECT_EQ(page->plan->stats.rows_returned, 3u);
  EXPECT_EQ(page->plan->stats.pipeline_rows_materialized, page->stats.pipeline_rows_materialized);

  // Turning include_plan off on the same request gives a page with no plan.
  q.options.include_plan = false;
  auto bare = query_graph_pipeline(db, q);
  ASSERT_TRUE(bare) << bare.error().display();
  EXPECT_FALSE(bare->plan.has_value());
}

}  // namespace
}  // namespace velvaroot
