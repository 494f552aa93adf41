// The stage texts of a pipeline explain, byte for byte: Match details and notes (seeded and carried aliases,
// the optional candidate filter), shortest-path details, projection details and notes, CALL details and
// notes, union details and notes, EXISTS notes, visible columns and the pipeline-level row operations.
// Every case compiles a small request and reads the builders' texts for one of its stages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "pipeline/pipeline_optional_filter.hpp"
#include "pipeline/pipeline_shortest_path.hpp"
#include "pipeline/pipeline_stage_explain.hpp"
#include "pipeline_compile_testing.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;
using Texts = std::vector<std::string>;

// Labelled gives the node pattern a one-label filter in Any mode. A label filter makes the alias
// constrained, which is why the second Match of TwoMatches seeds a instead of carrying it.
GraphNodePattern Labelled(std::string alias, std::string label) {
  GraphNodePattern n = Node(std::move(alias));
  n.label_filter = NodeLabelFilter{{std::move(label)}, LabelFilterMode::Any};
  return n;
}
// KeyOf reads the key field of a node alias as an expression. Projecting it makes a new scalar
// column, such as x or k, rather than keeping the node binding itself.
GraphExpr KeyOf(std::string alias) {
  return ENodeField(std::move(alias), GraphNodeField::Key);
}
// Only the bounds that are given get set, and each one is a signed integer literal made with EInt.
// An absent bound leaves the field as it was, which the details print as skip=0 or limit=none. The
// EXISTS test sets EUInt(1) directly to show the difference.
GraphProjectStage Limited(GraphProjectStage p, std::optional<std::int64_t> skip, std::optional<std::int64_t> limit) {
  if (skip) p.skip = EInt(*skip);
  if (limit) p.limit = EInt(*limit);
  return p;
}
// Distinct turns on DISTINCT and leaves every other part of the projection as it was.
GraphProjectStage Distinct(GraphProjectStage p) {
  p.distinct = true;
  return p;
}

// A compile failure is reported without stopping the test, together with the compiler's message. A
// default pipeline is returned so the rest of the case still runs, and StageAt then reports each
// index it asks for.
CompiledGraphPipeline CompileOrDie(const GraphPipelineQuery& q) {
  auto compiled = graph_pipeline_compile(q);
  EXPECT_TRUE(compiled) << compiled.error().message();
  return compiled ? std::move(*compiled) : CompiledGraphPipeline{};
}

// An index past the end records a failure and returns one shared empty stage. It never reads
// outside the stage vector.
const CompiledGraphPipelineStage& StageAt(const CompiledGraphPipeline& p, std::size_t i) {
  static const CompiledGraphPipelineStage kEmpty{};
  EXPECT_LT(i, p.stages.size());
  return i < p.stages.size() ? p.stages[i] : kEmpty;
}

// Counters left absent come out as n/a in the detail text. The text starts as a non-empty
// placeholder, so an exact match against the expected string proves the builder replaces the
// buffer rather than appending to it.
std::string ProjectDetail(const CompiledGraphPipeline& p, std::size_t i, std::optional<std::uint64_t> in = {},
                          std::optional<std::uint64_t> out = {}, std::optional<std::uint64_t> distinct_keys = {},
                          const GraphSubqueryCounters* exists = nullptr) {
  std::string text = "stale text the builder replaces";
  graph_pipeline_project_detail(text, StageAt(p, i).project()->projection, in, out, distinct_keys, exists);
  return text;
}

// MATCH (a {id 1})-[e]->(b) WITH key(a) AS x, e, b, a MATCH (b)-[f]->(c), (a:Person) RETURN c
GraphPipelineQuery TwoMatches() {
  // Stage indices are 0 for the first Match, 1 for the WITH projection, 2 for the second Match and
  // 3 for the RETURN. The second Match receives x, e, b and a from the WITH.
  return Query({MatchAEB(),
                Stage(With({Item(KeyOf("a"), "x"), Item(EBind("e"), "e"), Item(EBind("b"), "b"), Item(EBind("a"), "a")})),
                Match({Node("b"), Node("c"), Labelled("a", "Person")}, {Edge("b", "c", "f")}),
                Stage(Return({Item(EBind("c"), "c")}))});
}

// Checks which incoming aliases a later Match seeds from its pattern, which it only carries
// through, and how the detail shows row counts.
TEST(PipelineStageExplain, MatchDetailSeedsConstrainedNodeAliasesAndCarriesTheRest) {
  const CompiledGraphPipeline p = CompileOrDie(TwoMatches());
  // The two Match stages sit at indices 0 and 2, with the WITH projection between them at index 1.
  const CompiledGraphMatchStage& first = *StageAt(p, 0).match();
  const CompiledGraphMatchStage& second = *StageAt(p, 2).match();
  // Each pair holds the text the builder produced and the exact text expected from it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A first stage takes nothing over: both lists are empty text.
      {graph_pipeline_match_detail(first, std::nullopt),
       "graph-row-backed match stage; seeded_node_aliases=; carried_aliases=; rows=n/a; "
       "optional_candidate_filter=false; optional_candidate_exists_predicates=0"},
      // b is an edge endpoint and a carries a label filter: seeded. The edge e and the scalar x are carried,
      // and both lists come out sorted, not in the incoming order x, e, b, a.
      {graph_pipeline_match_detail(second, 7),
       "graph-row-backed match stage; seeded_node_aliases=a,b; carried_aliases=e,x; rows=7; "
       "optional_candidate_filter=false; optional_candidate_exists_predicates=0"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  // Without an optional candidate filter, and with no counters passed, the explain gives just its
  // single runtime note.
  EXPECT_EQ(graph_pipeline_match_explain(second, nullptr),
            (Texts{"match executed through the Phase 32 graph-row runtime"}));

  // A node alias that the pattern only names bare is carried, not seeded.
  const CompiledGraphPipeline bare = CompileOrDie(
      Query({MatchAEB(), Stage(With({Item(EBind("a"), "a"), Item(EBind("b"), "b")})),
             Match({Node("a"), Node("b"), Node("c")}, {Edge("b", "c", "f")}), Stage(Return({Item(EBind("c"), "c")}))}));
  // b is an edge endpoint, so it is seeded. a appears only as a bare Node, so it is carried. c is
  // new to this stage and is in neither list. A row count of 0 prints as 0, which keeps it
  // distinct from an absent count printed as n/a.
  EXPECT_EQ(graph_pipeline_match_detail(*StageAt(bare, 2).match(), 0),
            "graph-row-backed match stage; seeded_node_aliases=b; carried_aliases=a; rows=0; "
            "optional_candidate_filter=false; optional_candidate_exists_predicates=0");
}

// MATCH (a {id 1})-[e]->(b) WITH a, b OPTIONAL MATCH (b)-[f]->(c) WHERE EXISTS {...} RETURN c
GraphPipelineQuery OptionalWithFilter(GraphExpr candidate_where) {
  // The stage is built field by field, because it needs both the optional flag and a candidate
  // WHERE. Stage 2 of the query is the optional Match, with b as an edge endpoint and a only
  // passed through.
  GraphPipelineMatchStage m;
  m.optional = true;
  m.nodes = {Node("b"), Node("c")};
  m.pieces = {Edge("b", "c", "f")};
  m.optional_candidate_where = std::move(candidate_where);
  return Query({MatchAEB(), Stage(With({Item(EBind("a"), "a"), Item(EBind("b"), "b")})), Stage(std::move(m)),
                Stage(Return({Item(EBind("c"), "c")}))});
}

// An optional Match with an EXISTS candidate filter lists its counters, with n/a for those not yet
// known. It also explains the nested subquery and keeps the internal EXISTS column out of the
// visible aliases.
TEST(PipelineStageExplain, OptionalCandidateFilterNotesCountersOrNotApplicable) {
  // EXISTS { MATCH (c)-[g]->(d) RETURN d } importing c
  const GraphExpr exists =
      EExists(Query({Match({Node("c"), Node("d")}, {Edge("c", "d", "g")}), Stage(Return({Item(EBind("d"))}))}), {"c"});
  // The EXISTS body imports c, which the optional Match binds. The note therefore reports
  // mode=correlated with imports=c.
  const CompiledGraphPipeline p = CompileOrDie(OptionalWithFilter(exists));
  const CompiledGraphMatchStage& m = *StageAt(p, 2).match();
  // The detail reports the filter as present and counts one EXISTS predicate within it. The
  // seeding of b and the carrying of a follow the same rule as in TwoMatches.
  EXPECT_EQ(graph_pipeline_match_detail(m, std::nullopt),
            "graph-row-backed match stage; seeded_node_aliases=b; carried_aliases=a; rows=n/a; "
            "optional_candidate_filter=true; optional_candidate_exists_predicates=1");
  // The subquery takes the generated name __vr_exists_0. Its body is a plain Match followed by
  // RETURN, with no LIMIT of its own, so internal_limit is false and physical_exists_probe is
  // true.
  const std::string exists_note =
      "optional EXISTS subquery __vr_exists_0: mode=correlated, imports=c, internal_limit=false, "
      "physical_exists_probe=true, invocation_cap=4096, cache=canonical-correlation-key";
  // Nested stage kinds are joined with '>' in the order they run.
  const std::string nested_note = "optional EXISTS subquery __vr_exists_0 nested stages: Match>Project(Return)";
  // With no counters every field reads n/a. The notes come in a fixed order: the runtime line, the
  // filter counters, the EXISTS note and then its nested stages.
  EXPECT_EQ(graph_pipeline_match_explain(m, nullptr),
            (Texts{"match executed through the Phase 32 graph-row runtime",
                   "optional candidate filter: input_rows=n/a; candidate_rows=n/a; passed_rows=n/a; "
                   "preserved_miss_rows=n/a; synthesized_miss_rows=n/a; subquery_invocations=n/a; "
                   "subquery_cache_hits=n/a; left_outer=true",
                   exists_note, nested_note}));
  // The fields are filled by position. The expected text maps 5, 4, 3, 2, 1, 6 and 7 to input,
  // candidate, passed, preserved-miss and synthesized-miss rows, then to subquery invocations and
  // cache hits.
  const OptionalFilterCounters ran{5, 4, 3, 2, 1, 6, 7};
  // Index 1 is the filter-counter note. Only that line changes once counters are passed.
  EXPECT_EQ(graph_pipeline_match_explain(m, &ran)[1],
            "optional candidate filter: input_rows=5; candidate_rows=4; passed_rows=3; preserved_miss_rows=2; "
            "synthesized_miss_rows=1; subquery_invocations=6; subquery_cache_hits=7; left_outer=true");
  // The EXISTS column of the filter is internal: the stage's columns show the user aliases only.
  EXPECT_EQ(graph_pipeline_visible_aliases(m.output_schema), (Texts{"a", "b", "c", "f"}));
}

// A shortest-path stage's detail and its pipeline row op change with the mode, the path cap, the
// weight field, the edge labels, the direction and the counters.
TEST(PipelineStageExplain, ShortestPathDetailByModeWeightAndCounters) {
  // Each query anchors a and searches from alias a to node id 3 over 1 to 3 hops. It sets a
  // pipeline-wide max_paths_per_start of 77, which is used when the stage gives no cap of its own.
  auto path_query = [](GraphShortestPathMode mode, std::optional<std::uint64_t> max_paths,
                       std::optional<std::string> weight, std::vector<std::string> labels, Direction direction) {
    GraphShortestPathStage s;
    s.output_path_alias = "p";
    s.mode = mode;
    s.from.endpoint = GraphEndpointAlias{"a"};
    s.to.endpoint = GraphEndpointNodeId{3};
    s.direction = direction;
    s.edge_label_filter = std::move(labels);
    s.min_hops = 1;
    s.max_hops = 3;
    s.max_paths = max_paths;
    // The cost bound 2.5 is set only together with a weight field. Unweighted cases therefore
    // print max_cost=none.
    if (weight) {
      s.weight_field = std::move(weight);
      s.max_cost = 2.5;
    }
    GraphPipelineQuery q = Query({Match({Anchored("a")}), Stage(std::move(s)),
                                  Stage(Return({Item(EBind("p"), "p")}))});
    q.options.max_paths_per_start = 77;
    return q;
  };
  // The counters are positional, and the expected text reads them as distinct pairs 3, cache hits
  // 1, no-path count 0 and emitted paths 2.
  const ShortestPathCounters ran{3, 1, 0, 2};
  // Each case pairs a query and optional counters with the expected stage detail and the expected
  // ShortestPath row-op text.
  struct Case {
    GraphPipelineQuery query;
    const ShortestPathCounters* counters;
    std::string detail;
    std::string row_op;
  };
  std::vector<Case> cases;
  // Mode All without max_paths takes the pipeline's max_paths_per_start.
  cases.push_back({path_query(GraphShortestPathMode::All, std::nullopt, std::nullopt, {}, Direction::Both), nullptr,
                   "algorithm=bidirectional_bfs; mode=All; endpoint_mode=alias(a)->node_id; direction=Both; labels=*; "
                   "min_hops=1; max_depth=3; max_cost=none; max_paths=77; output_path_alias=p; "
                   "distinct_pair_count=n/a; cache_hits=n/a; no_path_count=n/a; emitted_path_count=n/a",
                   "All p min_hops=1 max_hops=3 algorithm=bidirectional_bfs"});
  // The labels are given as LIKES, KNOWS and print as KNOWS|LIKES, so the label list comes out
  // sorted. The explicit cap of 5 overrides 77.
  cases.push_back({path_query(GraphShortestPathMode::All, 5, std::nullopt, {"LIKES", "KNOWS"}, Direction::Incoming),
                   &ran,
                   "algorithm=bidirectional_bfs; mode=All; endpoint_mode=alias(a)->node_id; direction=Incoming; "
                   "labels=KNOWS|LIKES; min_hops=1; max_depth=3; max_cost=none; max_paths=5; output_path_alias=p; "
                   "distinct_pair_count=3; cache_hits=1; no_path_count=0; emitted_path_count=2",
                   "All p min_hops=1 max_hops=3 algorithm=bidirectional_bfs"});
  // Mode One has no path cap; a weight field makes the search Dijkstra's with its cost bound.
  cases.push_back({path_query(GraphShortestPathMode::One, 5, "w", {}, Direction::Outgoing), nullptr,
                   "algorithm=bidirectional_dijkstra; mode=One; endpoint_mode=alias(a)->node_id; direction=Outgoing; "
                   "labels=*; min_hops=1; max_depth=3; max_cost=2.5; max_paths=none; output_path_alias=p; "
                   "distinct_pair_count=n/a; cache_hits=n/a; no_path_count=n/a; emitted_path_count=n/a",
                   "One p min_hops=1 max_hops=3 algorithm=bidirectional_dijkstra"});
  for (const Case& c : cases) {
    const CompiledGraphPipeline p = CompileOrDie(c.query);
    // Stage 1 is the shortest-path stage, after the anchoring Match at 0. The compiled pipeline's
    // max_paths_per_start is passed so the builder can fall back to it.
    EXPECT_EQ(graph_pipeline_shortest_path_detail(*StageAt(p, 1).shortest_path(), p.options.max_paths_per_start,
                                                  c.counters),
              c.detail);
    // Only the ShortestPath stage gives a row op here. Neither the Match nor the plain RETURN adds
    // one.
    const std::vector<GraphExplainRowOp> ops = graph_pipeline_stage_list_explain(p.stages);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, "ShortestPath");
    EXPECT_EQ(ops[0].detail, c.row_op);
  }
}

// Projection details and notes for a WITH, for a RETURN that uses DISTINCT, WHERE, ORDER BY, SKIP
// and LIMIT, and for a WITH that has only a LIMIT.
TEST(PipelineStageExplain, ProjectionDetailAndNotes) {
  const CompiledGraphPipeline with = CompileOrDie(TwoMatches());
  // The WITH at stage 1 keeps e, b and a, creates x from key(a) and drops nothing. preserved
  // follows column order rather than sorted order.
  EXPECT_EQ(ProjectDetail(with, 1),
            "columns=x,e,b,a; input_rows=n/a; output_rows=n/a; distinct=false; aggregate=false; group_keys=0; "
            "aggregate_calls=0; aggregate_order_outputs=0; aggregate_distinct_keys=n/a; filter=false; "
            "exists_predicates=0; subquery_invocations=n/a; subquery_cache_hits=n/a; order_items=0; skip=0; "
            "limit=none; preserved=e,b,a; created_scalars=x; dropped=");
  // Two positional counters: 4 subquery invocations and 2 cache hits, as the expected text shows.
  const GraphSubqueryCounters exists{4, 2};
  // Input 3, output 2 and distinct keys 0 replace their n/a fields. The explicit 0 prints as 0.
  EXPECT_EQ(ProjectDetail(with, 1, 3, 2, 0, &exists),
            "columns=x,e,b,a; input_rows=3; output_rows=2; distinct=false; aggregate=false; group_keys=0; "
            "aggregate_calls=0; aggregate_order_outputs=0; aggregate_distinct_keys=0; filter=false; "
            "exists_predicates=0; subquery_invocations=4; subquery_cache_hits=2; order_items=0; skip=0; "
            "limit=none; preserved=e,b,a; created_scalars=x; dropped=");
  const Texts with_notes = graph_pipeline_project_explain(StageAt(with, 1).project()->projection);
  ASSERT_EQ(with_notes.size(), 4u);
  EXPECT_EQ(with_notes[0], "preserved aliases: e, b, a");
  EXPECT_EQ(with_notes[1], "created scalar aliases: x");
  // Only the prefix is checked, so the way the expression is rendered does not matter here.
  EXPECT_TRUE(with_notes[2].starts_with("scalar expressions: x := ")) << with_notes[2];
  // Neither ORDER BY, SKIP nor LIMIT: no row ops note.
  EXPECT_EQ(with_notes[3], "internal cursor key preserved for deterministic paging");

  // RETURN DISTINCT b WHERE ... ORDER BY b SKIP 1 LIMIT 2 drops a and e.
  const CompiledGraphPipeline distinct = CompileOrDie(Query(
      {MatchAEB(), Stage(Limited(Distinct(OrderBy(Where(Return({Item(EBind("b"), "b")}), EBool(true)), {Asc(EBind("b"))})),
                                 1, 2))}));
  // dropped lists a,e in sorted order. preserved holds only b, and no scalar is created.
  EXPECT_EQ(ProjectDetail(distinct, 1),
            "columns=b; input_rows=n/a; output_rows=n/a; distinct=true; aggregate=false; group_keys=0; "
            "aggregate_calls=0; aggregate_order_outputs=0; aggregate_distinct_keys=n/a; filter=true; "
            "exists_predicates=0; subquery_invocations=n/a; subquery_cache_hits=n/a; order_items=1; skip=1; "
            "limit=2; preserved=b; created_scalars=; dropped=a,e");
  // The notes appear in this order: preserved, DISTINCT, dropped, filter, row ops, cursor key.
  EXPECT_EQ(graph_pipeline_project_explain(StageAt(distinct, 1).project()->projection),
            (Texts{"preserved aliases: b",
                   "DISTINCT uses 1 visible output slot(s) and preserves first occurrence order before "
                   "projection-local row ops",
                   "dropped aliases: a, e", "projection filter evaluated after output aliases are bound",
                   "row ops: order_items=1, skip=1, limit=2",
                   "internal cursor key preserved for deterministic paging"}));
  // The RETURN expands into one row op per clause, in the order Distinct, ProjectFilter, Sort,
  // Skip, Limit. Each detail starts with the projection's kind.
  const std::vector<GraphExplainRowOp> ops = graph_pipeline_stage_list_explain(distinct.stages);
  std::vector<std::pair<std::string, std::string>> got;
  for (const GraphExplainRowOp& op : ops) got.emplace_back(op.kind, op.detail);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"Distinct", "Return DISTINCT visible_slots=1"},
                                                                    {"ProjectFilter", "Return WHERE"},
                                                                    {"Sort", "Return ORDER BY 1 item(s)"},
                                                                    {"Skip", "Return SKIP 1"},
                                                                    {"Limit", "Return LIMIT 2"}}));
  // A limit alone is a row op too.
  const CompiledGraphPipeline limit_only =
      CompileOrDie(Query({MatchAEB(), Stage(Limited(With({Item(EBind("b"), "b")}), std::nullopt, 0)),
                          Stage(Return({Item(EBind("b"), "b")}))}));
  // LIMIT 0 with no SKIP still produces the row ops note, with skip shown as 0. The RETURN at
  // stage 2 is not inspected.
  const Texts limit_notes = graph_pipeline_project_explain(StageAt(limit_only, 1).project()->projection);
  EXPECT_NE(std::find(limit_notes.begin(), limit_notes.end(), "row ops: order_items=0, skip=0, limit=0"),
            limit_notes.end());
}

// Aggregates in a RETURN, with one group key and an ORDER BY on an aggregate; then a global WITH
// count(*) without any group key.
TEST(PipelineStageExplain, AggregateProjectionNotesAndRowOps) {
  // RETURN key(a) AS k, count(*) AS n, count(DISTINCT b) AS d ORDER BY count(e)
  const CompiledGraphPipeline grouped = CompileOrDie(Query(
      {MatchAEB(),
       Stage(OrderBy(Return({Item(KeyOf("a"), "k"), Item(ECount(), "n"),
                             Item(EAggOf(GraphAggregateFunction::Count, EBind("b"), true), "d")}),
                     {Asc(EAggOf(GraphAggregateFunction::Count, EBind("e")))}))}));
  // The aggregating RETURN sits at stage 1, after the Match.
  const CompiledGraphProjection& p = StageAt(grouped, 1).project()->projection;
  const Texts notes = graph_pipeline_project_explain(p);
  // No preserved note comes first here, because k, n and d are all new scalars. The rest is
  // compared exactly from index 2 onwards.
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0], "created scalar aliases: k, n, d");
  EXPECT_TRUE(notes[1].starts_with("scalar expressions: k := ")) << notes[1];
  // There are three aggregate calls, named from __gql_agg_0: count(*), count(DISTINCT b) and the
  // count(e) from ORDER BY. Sorting on that call needs one hidden output slot. key(a) becomes the
  // single group key.
  EXPECT_EQ(Texts(notes.begin() + 2, notes.end()),
            (Texts{"aggregate group keys: __gql_group_0", "aggregate calls: __gql_agg_0, __gql_agg_1, __gql_agg_2",
                   "aggregate DISTINCT uses per-group canonical key sets capped by max_groups",
                   "aggregate ORDER BY materializes 1 hidden output slot(s)", "dropped aliases: a, b, e",
                   "row ops: order_items=1, skip=0, limit=none",
                   "internal cursor key preserved for deterministic paging"}));
  // The detail repeats these numbers: 1 group key, 3 calls and 1 order output. All three Match
  // aliases are dropped.
  EXPECT_EQ(ProjectDetail(grouped, 1),
            "columns=k,n,d; input_rows=n/a; output_rows=n/a; distinct=false; aggregate=true; group_keys=1; "
            "aggregate_calls=3; aggregate_order_outputs=1; aggregate_distinct_keys=n/a; filter=false; "
            "exists_predicates=0; subquery_invocations=n/a; subquery_cache_hits=n/a; order_items=1; skip=0; "
            "limit=none; preserved=; created_scalars=k,n,d; dropped=a,b,e");
  // The hidden ORDER BY column and the cursor key are not columns of the stage.
  EXPECT_EQ(graph_pipeline_visible_aliases(p.output_schema), (Texts{"k", "n", "d"}));
  // The pipeline lists Aggregate first and then Sort for the ORDER BY. No other row op appears.
  const std::vector<GraphExplainRowOp> ops = graph_pipeline_stage_list_explain(grouped.stages);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].kind, "Aggregate");
  EXPECT_EQ(ops[0].detail, "Return group_keys=1 aggregate_calls=3");
  EXPECT_EQ(ops[1].kind, "Sort");

  // count(*) with no other item forms one global group. The notes say so, and the row op reports
  // group_keys=0.
  const CompiledGraphPipeline global = CompileOrDie(Query({MatchAEB(), Stage(With({Item(ECount(), "n")})),
                                                           Stage(Return({Item(EBind("n"), "n")}))}));
  const Texts global_notes = graph_pipeline_project_explain(StageAt(global, 1).project()->projection);
  EXPECT_NE(std::find(global_notes.begin(), global_notes.end(), "aggregate grouping: global group"),
            global_notes.end());
  EXPECT_NE(std::find(global_notes.begin(), global_notes.end(), "aggregate calls: __gql_agg_0"), global_notes.end());
  EXPECT_EQ(graph_pipeline_stage_list_explain(global.stages)[0].detail, "With group_keys=0 aggregate_calls=1");
}

// ExistsBody only wraps Query, so each case reads as the body of an EXISTS.
GraphPipelineQuery ExistsBody(std::vector<GraphPipelineStage> stages) {
  return Query(std::move(stages));
}

// EXISTS notes for a RETURN ... WHERE EXISTS: the body shapes that stop a physical probe, the one
// LIMIT form counted as the body's own, and the uncorrelated case.
TEST(PipelineStageExplain, ExistsNotesShowCorrelationLimitAndProbeShape) {
  // RETURN a WHERE EXISTS { body } with the body importing a, or nothing.
  auto notes_of = [](GraphPipelineQuery body, std::vector<std::string> imports) {
    const CompiledGraphPipeline p = CompileOrDie(
        Query({Match({Anchored("a")}), Stage(Where(Return({Item(EBind("a"), "a")}), EExists(std::move(body), imports)))}));
    const CompiledGraphProjection& projection = StageAt(p, 1).project()->projection;
    EXPECT_EQ(graph_pipeline_visible_aliases(projection.output_schema), (Texts{"a"}));
    Texts out;
    for (const std::string& note : graph_pipeline_project_explain(projection)) {
      if (note.find("EXISTS") != std::string::npos) out.push_back(note);
    }
    return out;
  };
  // These are factories because each case moves its body into the query, so the parts are built
  // fresh every time.
  auto match_am = [] { return Match({Node("a"), Node("m")}, {Edge("a", "m", "x")}); };
  auto ret_m = [] { return Return({Item(EBind("m"), "m")}); };
  // Each expected note is head, then the case's limit and probe flags, then tail. Only the middle
  // part varies between cases.
  const std::string head = "EXISTS subquery __vr_exists_0: mode=correlated, imports=a, internal_limit=";
  const std::string tail = ", invocation_cap=4096, cache=canonical-correlation-key";
  struct Case {
    GraphPipelineQuery body;
    std::string probe_and_limit;  // "{internal_limit}, physical_exists_probe={}"
    std::string stages;
  };
  std::vector<Case> cases;
  // A plain Match followed by RETURN keeps the physical probe. The next four cases each add
  // DISTINCT, a WHERE, an ORDER BY or a second Match, and all four expect the probe to be off.
  cases.push_back({ExistsBody({match_am(), Stage(ret_m())}), "false, physical_exists_probe=true", "Match>Project(Return)"});
  cases.push_back({ExistsBody({match_am(), Stage(Distinct(ret_m()))}), "false, physical_exists_probe=false",
                   "Match>Project(Return)"});
  cases.push_back({ExistsBody({match_am(), Stage(Where(ret_m(), EBool(true)))}), "false, physical_exists_probe=false",
                   "Match>Project(Return)"});
  cases.push_back({ExistsBody({match_am(), Stage(OrderBy(ret_m(), {Asc(EBind("m"))}))}),
                   "false, physical_exists_probe=false", "Match>Project(Return)"});
  cases.push_back({ExistsBody({match_am(), Match({Node("m"), Node("z")}, {Edge("m", "z", "y")}), Stage(ret_m())}),
                   "false, physical_exists_probe=false", "Match>Match>Project(Return)"});
  // A signed LIMIT 0 leaves both the probe and internal_limit=false unchanged.
  cases.push_back({ExistsBody({match_am(), Stage(Limited(ret_m(), std::nullopt, 0))}),
                   "false, physical_exists_probe=true", "Match>Project(Return)"});
  // Only the unsigned literal 1 is the body's own LIMIT 1.
  GraphProjectStage limit_one = ret_m();
  // EUInt builds the unsigned literal, and only this form sets internal_limit=true.
  limit_one.limit = EUInt(1);
  cases.push_back({ExistsBody({match_am(), Stage(limit_one)}), "true, physical_exists_probe=true",
                   "Match>Project(Return)"});
  // The signed literal 1, built through Limited with EInt, does not count as the body's own limit.
  cases.push_back({ExistsBody({match_am(), Stage(Limited(ret_m(), std::nullopt, 1))}),
                   "false, physical_exists_probe=true", "Match>Project(Return)"});
  for (Case& c : cases) {
    const std::string stages = c.stages;
    EXPECT_EQ(notes_of(std::move(c.body), {"a"}),
              (Texts{head + c.probe_and_limit + tail, "EXISTS subquery __vr_exists_0 nested stages: " + stages}))
        << stages;
  }
  // With no imports the note reads mode=uncorrelated and imports=none. The body anchors m itself.
  EXPECT_EQ(notes_of(ExistsBody({Match({Anchored("m")}), Stage(ret_m())}), {}),
            (Texts{"EXISTS subquery __vr_exists_0: mode=uncorrelated, imports=none, internal_limit=false, "
                   "physical_exists_probe=true, invocation_cap=4096, cache=canonical-correlation-key",
                   "EXISTS subquery __vr_exists_0 nested stages: Match>Project(Return)"}));
}

// CALL subquery explain text, notes and pipeline row op, for a body that imports nothing and for
// one that imports a.
TEST(PipelineStageExplain, CallDetailNotesAndRowOp) {
  // With no imports the body anchors x by itself. With imports it starts from a, so the call
  // depends on the outer row.
  auto call_query = [](std::vector<std::string> imports) {
    GraphPipelineQuery body =
        imports.empty() ? Query({Match({Anchored("x")}), Stage(Return({Item(EBind("x"), "x")}))})
                        : Query({Match({Node("a"), Node("x")}, {Edge("a", "x", "r")}), Stage(Return({Item(EBind("x"), "x")}))});
    return Query({Match({Anchored("a")}), Stage(GraphSubqueryStage{std::move(body), std::move(imports)}),
                  Stage(Return({Item(EBind("a"), "a"), Item(EBind("x"), "x")}))});
  };
  // The CALL stage sits at index 1, between the anchoring Match and the RETURN.
  const CompiledGraphPipeline uncorrelated = CompileOrDie(call_query({}));
  const CompiledGraphCallStage& call = *StageAt(uncorrelated, 1).call();
  // With no counters passed, rows, invocations and cache hits read n/a. invocation_cap shows 4096
  // in both the correlated and the uncorrelated case.
  EXPECT_EQ(graph_pipeline_call_explain(call, std::nullopt, std::nullopt, nullptr),
            "mode=inner_apply; correlation=uncorrelated; imports=none; columns=x; input_rows=n/a; output_rows=n/a; "
            "invocations=n/a; cache_hits=n/a; invocation_cap=4096; nested_stages=Match>Project(Return)");
  EXPECT_EQ(graph_pipeline_call_notes(call, nullptr),
            (Texts{"CALL uses native inner-apply subquery execution",
                   "correlation cache key uses shared canonical graph key semantics", "import aliases: none",
                   "output columns: x"}));
  // A nested explain is built by hand. Each stage record holds an index, a kind and a detail, and
  // everything else is left empty.
  GraphPipelineExplain nested;
  nested.stages.push_back(GraphPipelineStageExplain{0, "Match", "m-detail", {}, std::nullopt, {}, {}});
  nested.stages.push_back(GraphPipelineStageExplain{1, "Project(Return)", "p-detail", {}, std::nullopt, {}, {}});
  // Once a nested explain is given, the last note joins each "kind: detail" with " | ".
  EXPECT_EQ(graph_pipeline_call_notes(call, &nested).back(),
            "nested explain stages: Match: m-detail | Project(Return): p-detail");
  // The visible aliases combine the outer a with the call's output column x.
  EXPECT_EQ(graph_pipeline_visible_aliases(call.output_schema), (Texts{"a", "x"}));
  // Only the CALL gives a row op. Its detail names the imports and the nested stages.
  const std::vector<GraphExplainRowOp> ops = graph_pipeline_stage_list_explain(uncorrelated.stages);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].kind, "CallSubquery");
  EXPECT_EQ(ops[0].detail, "imports=none nested_stages=Match>Project(Return)");

  const CompiledGraphPipeline correlated = CompileOrDie(call_query({"a"}));
  // Two positional counters: 2 invocations and 1 cache hit.
  const GraphSubqueryCounters ran{2, 1};
  // 3 input rows and 5 output rows. A CALL can emit more rows than it reads.
  EXPECT_EQ(graph_pipeline_call_explain(*StageAt(correlated, 1).call(), 3, 5, &ran),
            "mode=inner_apply; correlation=correlated; imports=a; columns=x; input_rows=3; output_rows=5; "
            "invocations=2; cache_hits=1; invocation_cap=4096; nested_stages=Match>Project(Return)");
  // Index 2 is the import-aliases note, which comes after the two fixed opening notes.
  EXPECT_EQ(graph_pipeline_call_notes(*StageAt(correlated, 1).call(), nullptr)[2], "import aliases: a");
  EXPECT_EQ(graph_pipeline_stage_list_explain(correlated.stages)[0].detail,
            "imports=a nested_stages=Match>Project(Return)");
}

// Union detail and notes for UNION and UNION ALL. Branches are indexed from zero but numbered from
// one in the notes.
TEST(PipelineStageExplain, UnionDetailAndBranchNotesNumberedFromOne) {
  // Each branch matches a by one node id and returns key(a) as k, so both branches share a single
  // column.
  auto branch = [](std::uint64_t id) {
    GraphNodePattern a = Node("a");
    a.ids = {id};
    return Query({Match({a}), Stage(Return({Item(KeyOf("a"), "k")}))});
  };
  for (const bool all : {false, true}) {
    GraphPipelineQuery q = Query({Stage(GraphUnionStage{{branch(1), branch(2)}, all})});
    // max_groups=9 is shown as dedupe_cap in both modes, even for UNION ALL.
    q.options.max_groups = 9;
    const CompiledGraphPipeline p = CompileOrDie(q);
    // The union is the only top-level stage, at index 0.
    const CompiledGraphUnion& u = *StageAt(p, 0).union_();
    EXPECT_EQ(graph_pipeline_union_detail(u, std::nullopt, std::nullopt),
              fmt::format("branches=2; all={}; columns=k; output_rows=n/a; dedupe_keys=n/a; dedupe_cap=9", all));
    EXPECT_EQ(graph_pipeline_union_detail(u, 4, 3),
              fmt::format("branches=2; all={}; columns=k; output_rows=4; dedupe_keys=3; dedupe_cap=9", all));
    EXPECT_EQ(graph_pipeline_visible_aliases(u.output_schema), (Texts{"k"}));
    // The union stage gives no pipeline-level row op, so branch row ops appear only in the union's
    // own notes.
    EXPECT_TRUE(graph_pipeline_stage_list_explain(p.stages).empty());

    // The branch explains are built by hand. Index 0 turns into "branch 1" and index 1 into
    // "branch 2".
    std::vector<GraphPipelineBranchExplain> branches(2);
    branches[0].index = 0;
    branches[0].stages.push_back(GraphPipelineStageExplain{0, "Match", "d0", {}, std::nullopt, {}, {}});
    branches[0].stages.push_back(GraphPipelineStageExplain{1, "Project(Return)", "d1", {}, std::nullopt, {}, {}});
    branches[0].row_ops.push_back(GraphExplainRowOp{"Limit", "Return LIMIT 1"});
    branches[0].warnings = {"UsingFallbackScan"};
    branches[1].index = 1;  // no stages: no stages note
    branches[1].warnings = {"MissingReadyIndex"};
    // Only the second note depends on the mode: UNION dedupes on its one visible slot, while UNION
    // ALL appends rows in branch order.
    const std::string second =
        all ? "UNION ALL appends branch rows in source branch order"
            : "UNION dedupes 1 visible output slot(s) with canonical row keys and preserves first occurrence order";
    // The fixed notes come first, then each branch's stages, row ops and warnings. Branch 2 has no
    // stages, so it contributes only its warning.
    EXPECT_EQ(graph_pipeline_union_explain(u, branches),
              (Texts{"branch columns: k", second, "internal ordinal key preserves union order for final cursor paging",
                     "branch 1 stages: Match: d0 | Project(Return): d1", "branch 1 row op: Limit: Return LIMIT 1",
                     "branch 1 warning: UsingFallbackScan", "branch 2 warning: MissingReadyIndex"}));
  }
}

// graph_pipeline_visible_aliases drops the cursor key, the union order label, hidden slots and the
// generated __vr_exists_ and __gql_order_ names.
TEST(PipelineStageExplain, VisibleAliasesLeaveInternalColumnsOut) {
  GraphBindingScope scope;
  ASSERT_TRUE(scope.assign_alias("z", GraphRowSlotKind::Node, false));
  // The cursor-key and union-order labels are assigned as internal slots, and neither one shows
  // up.
  ASSERT_TRUE(scope.assign_internal(kGraphPipelineCursorKeyLabel, false));
  ASSERT_TRUE(scope.assign_internal(kGraphUnionOrderLabel, false));
  // These two generated names are assigned as ordinary aliases, yet the expected output still
  // leaves them out.
  ASSERT_TRUE(scope.assign_alias("__vr_exists_0", GraphRowSlotKind::Scalar, true));
  ASSERT_TRUE(scope.assign_alias("__gql_order_1", GraphRowSlotKind::Scalar, true));
  ASSERT_TRUE(scope.assign_hidden("__hidden_edge_occurrence_0", false));
  ASSERT_TRUE(scope.assign_alias("a", GraphRowSlotKind::Scalar, true));
  // z comes before a, so the list keeps assignment order rather than sorting.
  EXPECT_EQ(graph_pipeline_visible_aliases(scope), (Texts{"z", "a"}));
  // An empty scope gives an empty list.
  EXPECT_TRUE(graph_pipeline_visible_aliases(GraphBindingScope{}).empty());
}

}  // namespace
}  // namespace velvaroot
