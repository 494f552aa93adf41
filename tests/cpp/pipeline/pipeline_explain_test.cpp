// Explaining pipelines over a small store (Person nodes 1..4 keyed "a".."d", KNOWS edges 1->2, 1->3, 2->3):
// the plain explain runs no stage, a profiled explain is the executed page's plan, a page run with
// include_plan carries the same record with the counters of its run, cursors are checked as a page checks
// them, and warnings appear once in each of the record's four places.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/database_graph_pipelines.hpp"
#include "engine/database_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_entry.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "pipeline_compile_testing.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;
using source_list_testing::commit_or_fail;
using testing::as_database;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;
using Texts = std::vector<std::string>;

// Time point pinned by every test query; explain results and pages are expected to report it back
// as effective_at_epoch, and the cursor and fingerprint tests vary it to see what changes.
constexpr std::int64_t kEpoch = 5000;

// Node pattern whose label filter lists only Person, in Any mode, so it matches the four Person
// nodes the fixture creates.
GraphNodePattern Person(std::string alias) {
  GraphNodePattern n = Node(std::move(alias));
  n.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  return n;
}
// Expression reading the Key field of the node bound to alias, which on this store yields one of
// "a" through "d".
GraphExpr KeyOf(std::string alias) {
  return ENodeField(std::move(alias), GraphNodeField::Key);
}

// MATCH (a:Person)-[e]->(b) WITH a, count(*) AS n RETURN key(a) AS k, n ORDER BY k
GraphPipelineQuery Grouped() {
  // Three stages: a Match over every edge from a Person, a With that groups on a and counts, and a
  // Return sorted by k. The cursor test reaches into stages[2] to flip that sort, so the stage
  // order matters.
  GraphPipelineQuery q =
      Query({Match({Person("a"), Node("b")}, {Edge("a", "b", "e")}),
             Stage(With({Item(EBind("a"), "a"), Item(ECount(), "n")})),
             Stage(OrderBy(Return({Item(KeyOf("a"), "k"), Item(EBind("n"), "n")}), {Asc(EBind("k"))}))});
  // A fixed epoch keeps the fingerprint and effective_at_epoch the same across calls, which the
  // profile and cursor tests compare.
  q.at_epoch = kEpoch;
  return q;
}

// UNION of two single-node branches: a = 1 and a = 2.
GraphPipelineQuery TwoBranchUnion(bool all) {
  // Each branch is a complete query that matches one Person by id and returns its key as k, so
  // both branches expose the single column k.
  auto branch = [](NodeId id) {
    GraphNodePattern a = Person("a");
    a.ids = {id};
    return Query({Match({a}), Stage(Return({Item(KeyOf("a"), "k")}))});
  };
  // The whole query is one union stage; `all` chooses between UNION ALL and the deduplicating
  // UNION, which the explain reports as the kinds UnionAll and Union.
  GraphPipelineQuery q = Query({Stage(GraphUnionStage{{branch(1), branch(2)}, all})});
  q.at_epoch = kEpoch;
  return q;
}

// Counts exactly equal entries, so a warning merged twice into a list shows up as 2 rather than
// passing.
std::size_t Occurrences(const Texts& list, const std::string& text) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), text));
}

// Accepts only exactly 32 characters from 0-9 and a-f; an uppercase digit or a 31-character string
// with a dropped leading zero fails.
bool IsLowerHex32(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

class PipelineExplainTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary store, so counters depend only on the data committed here.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // The labels go in a commit of their own, ahead of the nodes and edges that use them.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    // Four nodes and three edges; these give the tests' worked numbers: three Match rows from
    // Grouped, and two groups, a = 1 with two edges and a = 2 with one.
    commit_or_fail(engine_, {node_op(1, "a", 1), node_op(1, "b", 2), node_op(1, "c", 3), node_op(1, "d", 4),
                             edge_op(1, 2, 1, 1), edge_op(1, 3, 1, 2), edge_op(2, 3, 1, 3)});
  }

  // Goes through the database-level explain entry, which checks a supplied cursor and, when
  // q.options.profile is set, runs the page to fill the counters.
  Result<GraphPipelineExplain> Explain(const GraphPipelineQuery& q) {
    return graph_pipeline_explain_general(as_database(engine_), q);
  }

  // One page run straight through the page executor, so include_plan can be asked for.
  Result<GraphPipelinePage> Page(const GraphPipelineQuery& q) {
    // Compiling first means a compile failure comes back as the same error a real page would
    // return.
    auto compiled = graph_pipeline_compile(q);
    if (!compiled) return fail(std::move(compiled.error()));
    // One read view is pinned and read at its published sequence, so every stage of the page sees
    // the same snapshot.
    const std::shared_ptr<const ReadView> view = engine_->current_view();
    const QueryReadContext ctx(*view, view->published_seq());
    // No cursor is passed, so this resumes as a first page while still applying the request's
    // skip, epoch and max_skip check.
    auto resume = graph_pipeline_resume_from_cursor(std::nullopt, q.page.skip, q.at_epoch, q.options.max_skip);
    if (!resume) return fail(std::move(resume.error()));
    // Runs exactly one page; q.options.include_plan decides whether a plan is attached, and
    // q.page.limit decides whether next_cursor is set.
    return graph_pipeline_execute_page(ctx, *compiled, *resume);
  }

  // Opened by SetUp and used by both Explain and Page, so both see the same committed data.
  EngineHandle engine_;
};

TEST_F(PipelineExplainTest, PlainExplainDescribesEveryStageWithoutRunningOne) {
  // Without profile the explain must still describe all three stages, but every runtime counter
  // has to stay unknown.
  auto got = Explain(Grouped());
  ASSERT_TRUE(got) << got.error().display();
  const GraphPipelineExplain& x = *got;

  EXPECT_EQ(x.columns, (Texts{"k", "n"}));
  EXPECT_EQ(x.effective_at_epoch, kEpoch);
  // The fingerprint is checked only for its shape here; the profile and cursor tests check what it
  // depends on.
  EXPECT_TRUE(IsLowerHex32(x.fingerprint)) << x.fingerprint;
  ASSERT_EQ(x.stages.size(), 3u);
  const std::vector<std::string> kinds = {"Match", "Project(With)", "Project(Return)"};
  for (std::size_t i = 0; i < x.stages.size(); ++i) {
    // Stage indexes count from zero in query order, matching their positions in the vector.
    EXPECT_EQ(x.stages[i].index, i);
    EXPECT_EQ(x.stages[i].kind, kinds[i]);
    // Only Match stages carry a graph-row explain.
    EXPECT_EQ(x.stages[i].graph_row.has_value(), i == 0) << i;
  }
  // rows=n/a because the Match has not run; the seeded and carried alias lists are empty because
  // no stage comes before it.
  EXPECT_EQ(x.stages[0].detail,
            "graph-row-backed match stage; seeded_node_aliases=; carried_aliases=; rows=n/a; "
            "optional_candidate_filter=false; optional_candidate_exists_predicates=0");
  EXPECT_EQ(x.stages[0].columns, (Texts{"a", "b", "e"}));
  EXPECT_EQ(x.stages[0].notes, (Texts{"match executed through the Phase 32 graph-row runtime"}));
  EXPECT_EQ(x.stages[0].graph_row->effective_at_epoch, kEpoch);
  // The With stage creates a and n from its two items and drops b and e, the Match columns it does
  // not carry forward; its input, output and subquery counters read n/a.
  EXPECT_EQ(x.stages[1].detail,
            "columns=a,n; input_rows=n/a; output_rows=n/a; distinct=false; aggregate=true; group_keys=1; "
            "aggregate_calls=1; aggregate_order_outputs=0; aggregate_distinct_keys=n/a; filter=false; "
            "exists_predicates=0; subquery_invocations=n/a; subquery_cache_hits=n/a; order_items=0; skip=0; "
            "limit=none; preserved=; created_scalars=a,n; dropped=b,e");
  EXPECT_EQ(x.stages[1].columns, (Texts{"a", "n"}));
  EXPECT_EQ(x.stages[2].columns, (Texts{"k", "n"}));

  std::vector<std::pair<std::string, std::string>> ops;
  // Row ops are listed in stage order: the With's aggregation comes first, then the Return's ORDER
  // BY sort.
  for (const GraphExplainRowOp& op : x.row_ops) ops.emplace_back(op.kind, op.detail);
  EXPECT_EQ(ops, (std::vector<std::pair<std::string, std::string>>{
                     {"Aggregate", "With group_keys=1 aggregate_calls=1"}, {"Sort", "Return ORDER BY 1 item(s)"}}));
  EXPECT_EQ(x.order.items, 1u);
  EXPECT_TRUE(x.order.explicit_order);
  EXPECT_TRUE(x.order.stable_logical_row_key);
  EXPECT_FALSE(x.cursor.supplied);
  EXPECT_TRUE(x.cursor.codec_implemented);
  EXPECT_EQ(x.cursor.message, "logical graph pipeline cursor");
  EXPECT_EQ(x.projection.columns, x.columns);
  EXPECT_EQ(x.projection.output_mode, GraphOutputMode::Ids);
  // The caps copy the request's limits; a fresh Grouped() supplies the defaults to compare
  // against.
  EXPECT_EQ(x.caps.max_rows, Grouped().options.max_rows);
  EXPECT_EQ(x.caps.max_literal_items, Grouped().options.max_literal_items);
  EXPECT_FALSE(x.summaries.validation_only);
  EXPECT_EQ(x.summaries.rows_planned, 0u);
  EXPECT_EQ(x.notes, (Texts{"pipeline match stages are graph-row-backed; projection stages use native scalar slots"}));

  // Nothing ran: one row entered, no row returned, no hit, no timer.
  const GraphPipelineStats& s = x.stats;
  // rows_entered_pipeline is 1 here and in the profiled run, so it counts the single starting row
  // rather than work done.
  EXPECT_EQ(s.rows_entered_pipeline, 1u);
  EXPECT_EQ(s.rows_returned, 0u);
  EXPECT_EQ(s.rows_after_filter, 0u);
  EXPECT_EQ(s.intermediate_rows, 0u);
  EXPECT_EQ(s.groups, 0u);
  EXPECT_EQ(s.db_hits, 0u);
  EXPECT_EQ(s.union_branches, 0u);
  // No timer is kept when nothing executes.
  EXPECT_FALSE(s.elapsed_us.has_value());
  EXPECT_EQ(s.effective_at_epoch, kEpoch);
}

TEST_F(PipelineExplainTest, ProfileReturnsTheExecutedPagesPlanWithCounters) {
  GraphPipelineQuery q = Grouped();
  // Profile makes the explain execute the page, so counters replace n/a and a timer is kept.
  q.options.profile = true;
  auto got = Explain(q);
  ASSERT_TRUE(got) << got.error().display();
  const GraphPipelineExplain& x = *got;
  // Three KNOWS edges match; a = 1 twice and a = 2 once make two groups.
  ASSERT_EQ(x.stages.size(), 3u);
  EXPECT_EQ(x.stages[0].kind, "Match");
  // rows=3, one for each KNOWS edge whose source is a Person.
  EXPECT_EQ(x.stages[0].detail,
            "graph-row-backed match stage; seeded_node_aliases=; carried_aliases=; rows=3; "
            "optional_candidate_filter=false; optional_candidate_exists_predicates=0");
  // The With takes the 3 Match rows and emits 2 groups: a = 1 from edges 1->2 and 1->3, and a = 2
  // from edge 2->3.
  EXPECT_TRUE(x.stages[1].detail.starts_with("columns=a,n; input_rows=3; output_rows=2; ")) << x.stages[1].detail;
  // The Return passes both groups through unchanged in count.
  EXPECT_TRUE(x.stages[2].detail.starts_with("columns=k,n; input_rows=2; output_rows=2; ")) << x.stages[2].detail;
  EXPECT_EQ(x.stats.rows_returned, 2u);
  EXPECT_EQ(x.stats.rows_entered_pipeline, 1u);
  EXPECT_EQ(x.stats.db_hits, 3u);  // profile: the Match stage's rows
  EXPECT_EQ(x.stats.groups, 2u);
  EXPECT_TRUE(x.stats.elapsed_us.has_value());
  // In a profiled run rows_planned takes the intermediate row count; the plain explain left it at
  // 0.
  EXPECT_EQ(x.summaries.rows_planned, x.stats.intermediate_rows);
  EXPECT_EQ(x.effective_at_epoch, kEpoch);

  // The plain explain of the same request has the same fingerprint: both describe the same page.
  auto plain = Explain(Grouped());
  ASSERT_TRUE(plain) << plain.error().display();
  // The profile flag does not enter the fingerprint, so a cursor from either form describes the
  // same page.
  EXPECT_EQ(plain->fingerprint, x.fingerprint);
  EXPECT_EQ(plain->row_ops.size(), x.row_ops.size());
}

TEST_F(PipelineExplainTest, PagesCarryAPlanOnlyWithIncludePlan) {
  // Default options attach no plan to the page.
  auto without = Page(Grouped());
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_FALSE(without->plan.has_value());

  GraphPipelineQuery q = Grouped();
  q.options.include_plan = true;
  // A limit of 1 over the two result rows leaves one row on the page and a next cursor for the
  // other.
  q.page.limit = 1;
  auto page = Page(q);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(page->plan.has_value());
  const GraphPipelineExplain& plan = *page->plan;
  // rows_returned counts the page's rows, 1 of the 2 groups.
  EXPECT_EQ(plan.stats.rows_returned, 1u);
  EXPECT_EQ(plan.stats.rows_after_filter, page->stats.rows_after_filter);
  EXPECT_EQ(plan.summaries.rows_planned, page->stats.intermediate_rows);
  ASSERT_EQ(plan.stages.size(), 3u);
  // The Match still produced all 3 rows; the page limit cuts only the output.
  EXPECT_TRUE(plan.stages[0].detail.find("; rows=3; ") != std::string::npos) << plan.stages[0].detail;
  EXPECT_EQ(plan.stages[2].index, 2u);
  // The Match stage explained its graph-row query as it ran it; the projections have none.
  ASSERT_TRUE(plan.stages[0].graph_row.has_value());
  EXPECT_EQ(plan.stages[0].graph_row->effective_at_epoch, kEpoch);
  // The graph-row explain includes the plan the Match actually ran, not just the epoch.
  EXPECT_FALSE(plan.stages[0].graph_row->plan.empty());
  EXPECT_FALSE(plan.stages[1].graph_row.has_value());
  EXPECT_FALSE(plan.stages[2].graph_row.has_value());
  EXPECT_TRUE(page->next_cursor.has_value());
  // Page resumes from no cursor, so the plan says none was supplied even though the page hands one
  // out.
  EXPECT_FALSE(plan.cursor.supplied);
  // Without profile the Match stage adds no hit and the page keeps no timer.
  EXPECT_EQ(plan.stats.db_hits, 0u);
  EXPECT_FALSE(plan.stats.elapsed_us.has_value());
}

TEST_F(PipelineExplainTest, OptionalMatchFilterCountersAreUnknownUntilTheStageRuns) {
  // MATCH (a:Person) WITH a OPTIONAL MATCH (a)-[f]->(c) WHERE key(c) <> "c" RETURN a, c
  GraphPipelineMatchStage optional;
  // optional marks an OPTIONAL MATCH; optional_candidate_where filters each row's candidates
  // before any row is null-extended.
  optional.optional = true;
  optional.nodes = {Node("a"), Node("c")};
  optional.pieces = {Edge("a", "c", "f")};
  optional.optional_candidate_where = EBin(GraphBinaryOp::Neq, KeyOf("c"), EStr("c"));
  // The optional match sits at index 2, after the Match and the With that supply a.
  GraphPipelineQuery q = Query({Match({Person("a")}), Stage(With({Item(EBind("a"), "a")})), Stage(std::move(optional)),
                                Stage(Return({Item(EBind("a"), "a"), Item(EBind("c"), "c")}))});
  q.at_epoch = kEpoch;
  auto plain = Explain(q);
  ASSERT_TRUE(plain) << plain.error().display();
  const GraphPipelineStageExplain& stage = plain->stages[2];
  EXPECT_EQ(stage.kind, "OptionalMatch");
  // seeded_node_aliases=a because a is already bound when this stage starts.
  EXPECT_EQ(stage.detail,
            "graph-row-backed match stage; seeded_node_aliases=a; carried_aliases=; rows=n/a; "
            "optional_candidate_filter=true; optional_candidate_exists_predicates=0");
  // The second note holds the candidate-filter counters, all unknown before the stage runs.
  ASSERT_EQ(stage.notes.size(), 2u);
  EXPECT_EQ(stage.notes[1],
            "optional candidate filter: input_rows=n/a; candidate_rows=n/a; passed_rows=n/a; preserved_miss_rows=n/a; "
            "synthesized_miss_rows=n/a; subquery_invocations=n/a; subquery_cache_hits=n/a; left_outer=true");

  q.options.include_plan = true;
  auto page = Page(q);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(page->plan.has_value());
  const GraphPipelineStageExplain& ran = page->plan->stages[2];
  EXPECT_EQ(ran.kind, "OptionalMatch");
  // Four Person rows come in and each leaves one: a keeps its edge to b, not the one to c; the only candidate
  // of b is c, so b is null-extended, as c and d are, which find none.
  EXPECT_TRUE(ran.detail.find("; rows=4; optional_candidate_filter=true; ") != std::string::npos) << ran.detail;
  ASSERT_EQ(ran.notes.size(), 2u);
  EXPECT_TRUE(ran.notes[1].starts_with("optional candidate filter: input_rows=4; ")) << ran.notes[1];
  EXPECT_TRUE(ran.notes[1].ends_with("; left_outer=true")) << ran.notes[1];
  // Once the stage has run, every counter in the note has a value and none reads n/a.
  EXPECT_EQ(ran.notes[1].find("n/a"), std::string::npos) << ran.notes[1];
}

TEST_F(PipelineExplainTest, ExistsCountersOfAProjectionFilter) {
  // MATCH (a:Person)-[e]->(b) WITH a WHERE EXISTS { MATCH (a)-[x]->(m) RETURN m } RETURN key(a) AS k
  const GraphExpr exists =
      EExists(Query({Match({Node("a"), Node("m")}, {Edge("a", "m", "x")}), Stage(Return({Item(EBind("m"), "m")}))}),
              {"a"});
  // The WHERE belongs to the With stage, so it filters the projected rows rather than the Match
  // rows.
  GraphPipelineQuery q = Query({Match({Person("a"), Node("b")}, {Edge("a", "b", "e")}),
                                Stage(Where(With({Item(EBind("a"), "a")}), exists)),
                                Stage(Return({Item(KeyOf("a"), "k")}))});
  q.at_epoch = kEpoch;
  auto plain = Explain(q);
  ASSERT_TRUE(plain) << plain.error().display();
  // Template with five placeholders in this order: input_rows, output_rows,
  // aggregate_distinct_keys, subquery_invocations, subquery_cache_hits.
  const std::string head =
      "columns=a; input_rows={}; output_rows={}; distinct=false; aggregate=false; group_keys=0; aggregate_calls=0; "
      "aggregate_order_outputs=0; aggregate_distinct_keys={}; filter=true; exists_predicates=1; "
      "subquery_invocations={}; subquery_cache_hits={}; order_items=0; skip=0; limit=none; preserved=a; "
      "created_scalars=; dropped=b,e";
  EXPECT_EQ(plain->stages[1].detail, fmt::format(fmt::runtime(head), "n/a", "n/a", "n/a", "n/a", "n/a"));
  EXPECT_EQ(plain->stages[1].columns, (Texts{"a"}));
  const Texts& notes = plain->stages[1].notes;
  // The note carries the subquery's invocation cap of 4096 and a cache keyed on the correlation
  // values, which explains the cache hit below.
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "EXISTS subquery __vr_exists_0: mode=correlated, imports=a, internal_limit=false, "
                      "physical_exists_probe=true, invocation_cap=4096, cache=canonical-correlation-key"),
            notes.end());

  // The rows a = 1, a = 1, a = 2 ask the subquery twice and reuse one answer.
  q.options.include_plan = true;
  auto page = Page(q);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(page->plan.has_value());
  // 3 rows in and 3 out, since nodes 1 and 2 both have outgoing edges; 0 distinct keys, as nothing
  // aggregates; 2 invocations for the distinct a values 1 and 2; and 1 cache hit for the repeated
  // a = 1.
  EXPECT_EQ(page->plan->stages[1].detail, fmt::format(fmt::runtime(head), 3, 3, 0, 2, 1));
  // The pipeline-wide stats add up to the same 2 invocations as the stage.
  EXPECT_EQ(page->plan->stats.subquery_invocations, 2u);
}

TEST_F(PipelineExplainTest, ShortestPathEntryBeforeAndAfterItRuns) {
  // MATCH (a:Person {id 1}) SHORTEST PATH p = (a)-[*1..3]->(node 3) RETURN p
  GraphNodePattern a = Person("a");
  // Seeding a with id 1 gives the stage exactly one input row.
  a.ids = {1};
  GraphShortestPathStage path;
  path.output_path_alias = "p";
  path.from.endpoint = GraphEndpointAlias{"a"};
  path.to.endpoint = GraphEndpointNodeId{3};
  path.min_hops = 1;
  // max_hops is what the explain reports as max_depth.
  path.max_hops = 3;
  GraphPipelineQuery q = Query({Match({a}), Stage(std::move(path)), Stage(Return({Item(EBind("p"), "p")}))});
  q.at_epoch = kEpoch;
  // Template with four placeholders in this order: distinct_pair_count, cache_hits, no_path_count,
  // emitted_path_count.
  const std::string detail =
      "algorithm=bidirectional_bfs; mode=One; endpoint_mode=alias(a)->node_id; direction=Outgoing; labels=*; "
      "min_hops=1; max_depth=3; max_cost=none; max_paths=none; output_path_alias=p; distinct_pair_count={}; "
      "cache_hits={}; no_path_count={}; emitted_path_count={}";
  auto plain = Explain(q);
  ASSERT_TRUE(plain) << plain.error().display();
  const GraphPipelineStageExplain& before = plain->stages[1];
  EXPECT_EQ(before.kind, "ShortestPath");
  // Before running, all four counters are n/a, and the stage has no graph-row explain because it
  // runs a native algorithm.
  EXPECT_EQ(before.detail, fmt::format(fmt::runtime(detail), "n/a", "n/a", "n/a", "n/a"));
  EXPECT_EQ(before.columns, (Texts{"a", "p"}));
  EXPECT_EQ(before.notes, (Texts{"shortest-path stage uses native graph algorithms"}));
  EXPECT_FALSE(before.graph_row.has_value());

  q.options.include_plan = true;
  auto page = Page(q);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(page->plan.has_value());
  const GraphPipelineStageExplain& after = page->plan->stages[1];
  // One source-target pair (1 to 3), no cache hit, no pair without a path, and one path emitted,
  // 1->3 being a single hop within 1..3.
  EXPECT_EQ(after.detail, fmt::format(fmt::runtime(detail), 1, 0, 0, 1));
  EXPECT_EQ(after.notes, (Texts{"native shortest-path stage consumed 1 row(s)"}));
  EXPECT_EQ(page->plan->stats.shortest_path_pairs, 1u);
}

TEST_F(PipelineExplainTest, UnionExplainCountsItsBranchesAndNumbersThemFromOne) {
  // Both union modes must give the same shape of explain, differing only in kind and the all flag.
  for (const bool all : {false, true}) {
    auto got = Explain(TwoBranchUnion(all));
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->stages.size(), 1u);
    const GraphPipelineStageExplain& u = got->stages[0];
    EXPECT_EQ(u.kind, all ? "UnionAll" : "Union");
    EXPECT_EQ(u.columns, (Texts{"k"}));
    // dedupe_cap reads 65536 in both modes, while output_rows and dedupe_keys stay n/a until the
    // union runs.
    EXPECT_EQ(u.detail, fmt::format("branches=2; all={}; columns=k; output_rows=n/a; dedupe_keys=n/a; "
                                    "dedupe_cap=65536",
                                    all));
    EXPECT_FALSE(u.graph_row.has_value());
    // union_branches counts the top-level union's two branches even though nothing ran.
    EXPECT_EQ(got->stats.union_branches, 2u);
    ASSERT_GE(u.notes.size(), 5u);
    // Branch lines start at note index 3 and number branches from 1; each lists its stages with
    // their details, separated by " | ".
    EXPECT_TRUE(u.notes[3].starts_with("branch 1 stages: Match: graph-row-backed match stage; ")) << u.notes[3];
    EXPECT_TRUE(u.notes[3].find(" | Project(Return): columns=k; input_rows=n/a; ") != std::string::npos) << u.notes[3];
    EXPECT_TRUE(u.notes[4].starts_with("branch 2 stages: Match: ")) << u.notes[4];
    EXPECT_EQ(u.notes.size(), 5u);  // the branches have no row ops and no warnings
  }

  // Run with include_plan, the union's entry counts its rows and its branches' entries theirs.
  GraphPipelineQuery q = TwoBranchUnion(false);
  q.options.include_plan = true;
  auto page = Page(q);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(page->plan.has_value());
  ASSERT_EQ(page->plan->stages.size(), 1u);
  const GraphPipelineStageExplain& u = page->plan->stages[0];
  // Keys "a" and "b" differ, so both rows survive and the deduplicating union records 2 keys.
  EXPECT_EQ(u.detail, "branches=2; all=false; columns=k; output_rows=2; dedupe_keys=2; dedupe_cap=65536");
  ASSERT_EQ(u.notes.size(), 5u);
  // Each branch's Match ran on its own and produced its one row.
  EXPECT_TRUE(u.notes[3].starts_with("branch 1 stages: Match: graph-row-backed match stage; seeded_node_aliases=; "
                                     "carried_aliases=; rows=1; "))
      << u.notes[3];
  EXPECT_EQ(page->plan->stats.union_branches, 2u);
}

TEST_F(PipelineExplainTest, CallExplainNestsItsBodyAndBranchesOfNestedPipelinesAreNotCounted) {
  // MATCH (a:Person {id 1}) CALL { UNION of two branches } RETURN key(a) AS a_key, k
  GraphNodePattern a = Person("a");
  a.ids = {1};
  // Empty imports make the CALL uncorrelated; its body is the UNION ALL of the keys of nodes 1 and
  // 2.
  GraphPipelineQuery q =
      Query({Match({a}), Stage(GraphSubqueryStage{TwoBranchUnion(true), {}}),
             Stage(Return({Item(KeyOf("a"), "a_key"), Item(EBind("k"), "k")}))});
  q.at_epoch = kEpoch;
  auto got = Explain(q);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->stages.size(), 3u);
  const GraphPipelineStageExplain& call = got->stages[1];
  EXPECT_EQ(call.kind, "Call");
  // Counters are n/a before running; nested_stages names the kinds of the body's stages.
  EXPECT_EQ(call.detail,
            "mode=inner_apply; correlation=uncorrelated; imports=none; columns=k; input_rows=n/a; output_rows=n/a; "
            "invocations=n/a; cache_hits=n/a; invocation_cap=4096; nested_stages=UnionAll");
  // The CALL's columns are the outer a followed by the body's k.
  EXPECT_EQ(call.columns, (Texts{"a", "k"}));
  ASSERT_EQ(call.notes.size(), 5u);
  EXPECT_EQ(call.notes[2], "import aliases: none");
  EXPECT_TRUE(call.notes[4].starts_with("nested explain stages: UnionAll: branches=2; all=true; columns=k; "))
      << call.notes[4];
  // Only a union at the top level counts; this one is nested inside the CALL body, so the count
  // stays 0.
  EXPECT_EQ(got->stats.union_branches, 0u);
  ASSERT_EQ(got->row_ops.size(), 1u);
  EXPECT_EQ(got->row_ops[0].kind, "CallSubquery");
  EXPECT_EQ(got->row_ops[0].detail, "imports=none nested_stages=UnionAll");

  q.options.include_plan = true;
  auto page = Page(q);
  ASSERT_TRUE(page) << page.error().display();
  ASSERT_TRUE(page->plan.has_value());
  // One input row (a = 1) runs the body once with no cache hit, and UNION ALL yields two rows.
  EXPECT_EQ(page->plan->stages[1].detail,
            "mode=inner_apply; correlation=uncorrelated; imports=none; columns=k; input_rows=1; output_rows=2; "
            "invocations=1; cache_hits=0; invocation_cap=4096; nested_stages=UnionAll");
  // A page's own notes leave the nested stage lines out.
  EXPECT_EQ(page->plan->stages[1].notes.size(), 4u);
}

TEST_F(PipelineExplainTest, WarningsAppearOnceInEachOfTheFourPlaces) {
  // An unknown label is a planner warning of the Match stage's graph-row explain.
  GraphNodePattern ghost = Node("g");
  // Ghost is never ensured in SetUp, so the planner reports it as an unknown node label.
  ghost.label_filter = NodeLabelFilter{{"Ghost"}, LabelFilterMode::Any};
  GraphPipelineQuery q = Query({Match({ghost}), Stage(With({Item(EBind("g"), "g")})),
                                Stage(Return({Item(EBind("g"), "g")}))});
  q.at_epoch = kEpoch;
  // The warning must behave the same whether or not the page actually runs.
  for (const bool profile : {false, true}) {
    q.options.profile = profile;
    auto got = Explain(q);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_FALSE(got->stages[0].warnings.empty()) << profile;
    // Each warning on the Match stage must appear exactly once in the stage list, the top-level
    // list, the summaries and the stats, with no duplicates from merging.
    for (const std::string& w : got->stages[0].warnings) {
      EXPECT_EQ(Occurrences(got->stages[0].warnings, w), 1u) << w;
      EXPECT_EQ(Occurrences(got->warnings, w), 1u) << w;
      EXPECT_EQ(Occurrences(got->summaries.warnings, w), 1u) << w;
      EXPECT_EQ(Occurrences(got->stats.warnings, w), 1u) << w;
    }
    EXPECT_EQ(Occurrences(got->stages[0].warnings, "UnknownNodeLabel"), 1u) << profile;
    // The warning stays with the stage that caused it and is not copied onto the With.
    EXPECT_TRUE(got->stages[1].warnings.empty());
  }
}

TEST_F(PipelineExplainTest, CursorsAreCheckedAsAPageChecksThem) {
  GraphPipelineQuery q = Grouped();
  q.page.limit = 1;
  // The first page goes through the public query call; with limit 1 of 2 rows it returns a cursor.
  auto first = query_graph_pipeline(as_database(engine_), q);
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(first->next_cursor.has_value());

  // Its own request explains the resumed page and says a cursor was supplied.
  GraphPipelineQuery resumed = q;
  // The same request with its own cursor resumes cleanly.
  resumed.page.cursor = first->next_cursor;
  auto own = Explain(resumed);
  ASSERT_TRUE(own) << own.error().display();
  EXPECT_TRUE(own->cursor.supplied);
  EXPECT_EQ(own->effective_at_epoch, kEpoch);

  // Another request refuses it with the fingerprint mismatch, not with a fresh first page.
  GraphPipelineQuery other = Grouped();
  // Flipping the Return's sort direction changes the request, so its fingerprint no longer matches
  // the cursor's.
  std::get<GraphProjectStage>(other.stages[2].stage).order_by[0].direction = GraphOrderDirection::Desc;
  other.page.cursor = first->next_cursor;
  auto foreign = Explain(other);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().kind(), ErrorKind::InvalidCursor);
  EXPECT_TRUE(foreign.error().message().find("fingerprint mismatch") != std::string::npos) << foreign.error().message();
  // So does the same request at another time point.
  GraphPipelineQuery later = resumed;
  // Only the epoch differs from the accepted resumed request, and that alone must be refused.
  later.at_epoch = kEpoch + 1;
  auto moved = Explain(later);
  ASSERT_FALSE(moved);
  // The message reports the request's epoch first and the cursor's epoch second.
  EXPECT_EQ(moved.error().message(), fmt::format("explicit at_epoch {} does not match cursor epoch {}", kEpoch + 1, kEpoch));
  // A graph-row-road token is not a pipeline cursor at all.
  GraphPipelineQuery junk = Grouped();
  // A token in a different format is refused; only the failure is checked, not its kind.
  junk.page.cursor = "vrr34p1_AAAA";
  EXPECT_FALSE(Explain(junk));
}

TEST_F(PipelineExplainTest, FingerprintIsAlways32HexDigitsAndFollowsTheTimePoint) {
  std::set<std::string> seen;
  bool leading_zero = false;
  // Stops at the first fingerprint starting with '0', or after 64 epochs.
  for (std::int64_t epoch = 0; epoch < 64 && !leading_zero; ++epoch) {
    GraphPipelineQuery q = Grouped();
    q.at_epoch = epoch;
    auto got = Explain(q);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(IsLowerHex32(got->fingerprint)) << got->fingerprint;
    seen.insert(got->fingerprint);
    leading_zero = got->fingerprint.front() == '0';
  }
  // One time point in sixteen starts with a zero digit; it is kept, not dropped.
  EXPECT_TRUE(leading_zero);
  // More than one distinct fingerprint shows that the epoch is part of what is hashed.
  EXPECT_GT(seen.size(), 1u);
}

TEST_F(PipelineExplainTest, ClosedDatabaseAndCompileErrorsSurface) {
  GraphPipelineQuery bad = Grouped();
  // A skip one past max_skip is refused as an invalid operation before anything runs.
  bad.page.skip = bad.options.max_skip + 1;
  auto refused = Explain(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);

  // A separate engine is opened and closed so the fixture's engine stays usable.
  EngineHandle other = open_or_die(make_temp_dir(), immediate_options());
  ASSERT_TRUE(other);
  Database db = Database::share(other);
  ASSERT_TRUE(db.close(true));
  // Explain on a closed database fails with a plain message instead of reading stale state.
  auto closed = graph_pipeline_explain_general(db, Grouped());
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().display(), "database is closed");
}

}  // namespace
}  // namespace velvaroot
