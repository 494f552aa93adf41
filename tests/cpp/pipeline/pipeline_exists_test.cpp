// EXISTS subqueries: which bodies a single existence probe can answer (over bodies compiled the way an
// EXISTS body is, from the scope of the aliases it imports), and whole pipelines with EXISTS in a WITH
// filter and in an optional Match's candidate filter over a small store: Person nodes 1..4 keyed "a".."d",
// KNOWS edges 1->2, 1->3, 2->3.
#include <gtest/gtest.h>

#include <limits>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_exists.hpp"
#include "pipeline/pipeline_exists_shape.hpp"
#include "pipeline/pipeline_stage_loop.hpp"
#include "pipeline_compile_testing.hpp"
#include "pipeline_run_testing.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {
namespace {

using namespace pipeline_compile_testing;

// Takes the projection by value and returns the changed copy, so calls nest around a builder, as
// in Limit(Return(...), 1).
GraphProjectStage Limit(GraphProjectStage p, std::uint64_t n) {
  p.limit = EUInt(n);
  return p;
}
// Sets SKIP n the same way. The shape cases show SKIP 1 forces a full run, while SKIP 0 leaves the
// body probe-shaped.
GraphProjectStage Skip(GraphProjectStage p, std::uint64_t n) {
  p.skip = EUInt(n);
  return p;
}
// Marks the projection DISTINCT. In the shape cases this alone turns a probe-shaped body into a
// full run.
GraphProjectStage Distinct(GraphProjectStage p) {
  p.distinct = true;
  return p;
}
// MATCH (n)-[x]->(m), n imported.
GraphPipelineStage Neighbours(std::optional<GraphExpr> where = std::nullopt) {
  // Any filter given here lands on the Match itself. The "match where" case shows that even a
  // constant true filter makes the body a full run.
  return Match({Node("n"), Node("m")}, {Edge("n", "m", "x")}, std::move(where));
}
// The single item is aliased "out". The "call" case reads that alias back through EBind("out")
// after its subquery stage.
GraphPipelineStage ReturnOf(GraphExpr e) {
  return Stage(Return({Item(std::move(e), "out")}));
}
// Always reads the "age" property. The shape test only compiles bodies, so the stored values never
// matter there.
GraphExpr Prop(std::string alias) {
  return EProp(std::move(alias), "age");
}

// Each body is compiled against a scope that imports "n" as a node, the way an EXISTS body is. The
// compiled stages are then classified. Probe means one existence check can answer, EmptyLimit
// means the answer is known to be false, and FullRun means the body must run as a nested pipeline.
TEST(PipelineExistsShape, ProbeShapeOfCompiledBodies) {
  GraphBindingScope imports;
  // Every body below refers to n or to aliases reached from it, so n must be in scope for the
  // compile to succeed.
  ASSERT_TRUE(imports.assign_alias("n", GraphRowSlotKind::Node, false));

  // The shortest path runs from the imported n to node id 2 and binds the path as p. It is built
  // only to show that such a body is classified as a full run.
  GraphShortestPathStage sp;
  sp.output_path_alias = "p";
  sp.from = GraphShortestPathEndpoint{GraphEndpointAlias{"n"}};
  sp.to = GraphShortestPathEndpoint{GraphEndpointNodeId{2}};
  // Two identical branches that each return the imported n. A union body is never probe-shaped
  // here.
  GraphUnionStage u;
  u.branches = {Query({ReturnOf(EBind("n"))}), Query({ReturnOf(EBind("n"))})};

  using S = ExistsProbeShape;
  struct Case {
    const char* name;
    std::vector<GraphPipelineStage> stages;
    S shape;
  };
  // Across these cases, Probe requires a single plain, non-optional Match with no filter, or no
  // Match at all. What follows must be projections with no DISTINCT, WHERE, ORDER BY, SKIP above 0
  // or aggregate. Items may only be bindings, properties, id() of a binding, null tests, or lists
  // built from these. A LIMIT 0 anywhere gives EmptyLimit, even when a later stage would otherwise
  // force a full run.
  const std::vector<Case> cases = {
      {"match then return", {Neighbours(), ReturnOf(EBind("m"))}, S::Probe},
      {"match then with then return",
       {Neighbours(), Stage(With({Item(EBind("m"))})), ReturnOf(EBind("m"))},
       S::Probe},
      {"return only", {ReturnOf(EBind("n"))}, S::Probe},
      {"return of fields, id() and null tests",
       {Neighbours(),
        Stage(Return({Item(Prop("m"), "a"), Item(EFn(GraphScalarFunction::Id, {EBind("x")}), "b"),
                      Item(E(GraphExprIsNull{Box<GraphExpr>(Prop("m"))}), "c"),
                      Item(EList({ENodeField("m", GraphNodeField::Key), EInt(1)}), "d")}))},
       S::Probe},
      {"return limit 1", {Neighbours(), Stage(Limit(Return({Item(EBind("m"))}), 1))}, S::Probe},
      {"return limit 0", {Neighbours(), Stage(Limit(Return({Item(EBind("m"))}), 0))}, S::EmptyLimit},
      {"limit 0 ends the walk before a later DISTINCT",
       {Neighbours(), Stage(Limit(With({Item(EBind("m"))}), 0)), Stage(Distinct(Return({Item(EBind("m"))})))},
       S::EmptyLimit},
      {"limit 0 without a match", {Stage(Limit(Return({Item(EBind("n"))}), 0))}, S::EmptyLimit},
      {"distinct return", {Neighbours(), Stage(Distinct(Return({Item(EBind("m"))})))}, S::FullRun},
      {"return where", {Neighbours(), Stage(Where(Return({Item(EBind("m"))}), EBool(true)))}, S::FullRun},
      {"return order by", {Neighbours(), Stage(OrderBy(Return({Item(EBind("m"))}), {Asc(EBind("m"))}))}, S::FullRun},
      {"return skip 1", {Neighbours(), Stage(Skip(Return({Item(EBind("m"))}), 1))}, S::FullRun},
      {"return skip 0", {Neighbours(), Stage(Skip(Return({Item(EBind("m"))}), 0))}, S::Probe},
      {"aggregate", {Neighbours(), ReturnOf(ECount())}, S::FullRun},
      {"arithmetic item", {Neighbours(), ReturnOf(EBin(GraphBinaryOp::Add, Prop("m"), EInt(1)))}, S::FullRun},
      {"other function", {Neighbours(), ReturnOf(EFn(GraphScalarFunction::Labels, {EBind("m")}))}, S::FullRun},
      {"id of an unsafe argument",
       {Neighbours(), ReturnOf(EFn(GraphScalarFunction::Id, {EFn(GraphScalarFunction::Coalesce, {EBind("m")})}))},
       S::FullRun},
      {"list with an unsafe item",
       {Neighbours(), ReturnOf(EList({Prop("m"), EBin(GraphBinaryOp::Add, EInt(1), EInt(1))}))},
       S::FullRun},
      {"match where", {Neighbours(EBool(true)), ReturnOf(EBind("m"))}, S::FullRun},
      {"optional match", {OptMatch({Node("n"), Node("m")}, {Edge("n", "m", "x")}), ReturnOf(EBind("m"))}, S::FullRun},
      {"optional group piece",
       {Match({Node("n"), Node("m"), Node("k")}, {Edge("n", "m", "x"), Opt({Edge("m", "k", "y")})}),
        ReturnOf(EBind("m"))},
       S::FullRun},
      {"two matches", {Neighbours(), Match({Node("m"), Node("k")}, {Edge("m", "k", "y")}), ReturnOf(EBind("k"))},
       S::FullRun},
      {"with before the match", {Stage(With({Item(EBind("n"))})), Neighbours(), ReturnOf(EBind("m"))}, S::FullRun},
      {"shortest path", {Stage(sp), ReturnOf(EBind("p"))}, S::FullRun},
      {"call", {Stage(GraphSubqueryStage{Query({ReturnOf(EInt(1))}), {}}), ReturnOf(EBind("out"))}, S::FullRun},
      {"union", {Stage(u)}, S::FullRun},
  };
  // The case name goes into every failure message, so a broken case can be found in the shared
  // loop.
  for (const Case& c : cases) {
    auto compiled = graph_pipeline_compile(Query(c.stages), imports, 1);
    ASSERT_TRUE(compiled) << c.name << ": " << compiled.error().display();
    EXPECT_EQ(exists_subquery_probe_shape(compiled->stages), c.shape) << c.name;
  }
  // An empty stage list counts as probe-shaped.
  EXPECT_EQ(exists_subquery_probe_shape({}), S::Probe);
}

// An empty id list leaves the match unrestricted, since Match({Person("a")}) finds all four
// people. A non-empty list limits candidates to those ids: id 3 finds a node and id 99 finds none.
GraphNodePattern Person(std::string alias, std::vector<NodeId> ids = {}) {
  GraphNodePattern n = Node(std::move(alias));
  n.label_filter = NodeLabelFilter{{"Person"}, LabelFilterMode::Any};
  n.ids = std::move(ids);
  return n;
}
// The node key reads as "a".."d" for nodes 1..4, which is what the expected row strings compare
// against.
GraphExpr Key(std::string alias) {
  return ENodeField(std::move(alias), GraphNodeField::Key);
}
// Wraps the expression in a unary NOT. Around an EXISTS this yields the complement of the matching
// rows.
GraphExpr Not(GraphExpr e) {
  return E(GraphExprUnary{GraphUnaryOp::Not, Box<GraphExpr>(std::move(e))});
}
// EXISTS { MATCH (<from>)-[:any]->(<to>) RETURN <to> } importing `from`.
GraphExpr KnowsSomeone(std::string from, bool distinct = false) {
  GraphProjectStage ret = Return({Item(EBind("to_"))});
  ret.distinct = distinct;
  return EExists(Query({Match({Node(from), Node("to_")}, {Edge(from, "to_", "k_")}), Stage(std::move(ret))}), {from});
}
// RETURN keys of `aliases`, ascending by the first.
GraphPipelineStage ReturnKeys(std::vector<std::string> aliases) {
  std::vector<GraphProjectItem> items;
  for (const std::string& a : aliases) items.push_back(Item(Key(a), a));
  return Stage(OrderBy(Return(std::move(items)), {Asc(EBind(aliases.front()))}));
}

// Adds a helper that filters every Person through a WITH ... WHERE and returns the surviving keys.
class PipelineExistsTest : public pipeline_run_testing::PersonStoreTest {
 protected:
  // MATCH (a:Person) WITH a WHERE <filter> RETURN a.key ORDER BY a.
  Result<std::vector<std::string>> people_where(GraphExpr filter, GraphPipelineStats* stats = nullptr,
                                                std::uint64_t max_invocations = 1000) {
    GraphPipelineQuery q = Query({Match({Person("a")}), Stage(Where(With({Item(EBind("a"))}), std::move(filter))),
                                  ReturnKeys({"a"})});
    // The default cap of 1000 is far above the four Person rows, so only tests that pass a smaller
    // cap can hit it.
    q.options.max_subquery_invocations = max_invocations;
    return run(std::move(q), stats);
  }
};

using Rows = std::vector<std::string>;
// Expected rows are the debug form of each key value, not the bare key text.
const std::string kA = R"(String("a"))", kB = R"(String("b"))", kC = R"(String("c"))", kD = R"(String("d"))";

TEST_F(PipelineExistsTest, CorrelatedExistsAndNotExistsInAWithFilter) {
  // Who knows someone: a and b. The probe-shaped body and the same body with DISTINCT (a full nested run)
  // answer alike; NOT EXISTS gives the complement.
  for (bool distinct : {false, true}) {
    SCOPED_TRACE(distinct ? "nested run" : "probe");
    GraphPipelineStats stats;
    auto got = people_where(KnowsSomeone("a", distinct), &stats);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, (Rows{kA, kB}));
    // With edges 1->2, 1->3 and 2->3, only nodes 1 and 2 have outgoing edges. Each of the four
    // rows has its own correlation key, so there are four runs and no cache hits.
    EXPECT_EQ(stats.subquery_invocations, 4u);
    EXPECT_EQ(stats.subquery_cache_hits, 0u);
    auto negated = people_where(Not(KnowsSomeone("a", distinct)));
    ASSERT_TRUE(negated) << negated.error().display();
    EXPECT_EQ(*negated, (Rows{kC, kD}));
  }
  // Known by someone, written the other way round: EXISTS { MATCH (x)-->(a) RETURN x }.
  auto known = people_where(EExists(Query({Match({Node("x_"), Node("a")}, {Edge("x_", "a", "k_")}),
                                           Stage(Return({Item(EBind("x_"))}))}),
                                    {"a"}));
  // Edges 1->2, 1->3 and 2->3 give incoming edges only to nodes 2 and 3, so b and c survive.
  ASSERT_TRUE(known) << known.error().display();
  EXPECT_EQ(*known, (Rows{kB, kC}));
}

// With no import list the body does not depend on the row. It runs once, and the other three of
// the four rows are cache hits, whatever the body's shape or answer.
TEST_F(PipelineExistsTest, UncorrelatedExistsRunsOncePerBatch) {
  struct Case {
    const char* name;
    std::vector<GraphPipelineStage> body;
    Rows expected;
  };
  // The cases cover a true probe, a false probe, a body with no Match, an EmptyLimit body that is
  // false despite a matching node, and a DISTINCT body that needs a full run.
  const Case cases[] = {
      {"a match that finds a node", {Match({Person("x_", {3})}), Stage(Return({Item(EBind("x_"))}))},
       {kA, kB, kC, kD}},
      {"a match that finds none", {Match({Person("x_", {99})}), Stage(Return({Item(EBind("x_"))}))}, {}},
      {"a body without a match", {Stage(Return({Item(EInt(1), "one")}))}, {kA, kB, kC, kD}},
      {"LIMIT 0 although the match finds a node",
       {Match({Person("x_", {3})}), Stage(Limit(Return({Item(EBind("x_"))}), 0))},
       {}},
      {"a nested run", {Match({Person("x_", {3})}), Stage(Distinct(Return({Item(Key("x_"))})))}, {kA, kB, kC, kD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphPipelineStats stats;
    // EExists gets no import list here, unlike KnowsSomeone, which passes its alias.
    auto got = people_where(EExists(Query(c.body)), &stats);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(stats.subquery_invocations, 1u);
    EXPECT_EQ(stats.subquery_cache_hits, 3u);
  }
}

// The correlation key of KnowsSomeone("b") is b, which takes the values 2, 3, 3 over the three
// edges. That gives two runs and one hit. Only b = 2 knows someone, so only row (1,2) survives.
TEST_F(PipelineExistsTest, EqualCorrelationKeysShareOneRun) {
  // (a)-->(b) gives a = 1, 1, 2: two distinct keys, one cache hit. Every row gets its key's answer.
  GraphPipelineStats stats;
  auto got = run(Query({Match({Person("a"), Node("b")}, {Edge("a", "b", "e")}),
                        Stage(Where(With({Item(EBind("a")), Item(EBind("b"))}), KnowsSomeone("b"))),
                        ReturnKeys({"a", "b"})}),
                 &stats);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (Rows{kA + " | " + kB}));
  EXPECT_EQ(stats.subquery_invocations, 2u);
  EXPECT_EQ(stats.subquery_cache_hits, 1u);

  // Two predicates in one filter keep their own caches and answers.
  got = run(Query({Match({Person("a"), Node("b")}, {Edge("a", "b", "e")}),
                   Stage(Where(With({Item(EBind("a")), Item(EBind("b"))}),
                               EBin(GraphBinaryOp::And, KnowsSomeone("a"), Not(KnowsSomeone("b"))))),
                   ReturnKeys({"a", "b"})}),
            &stats);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (Rows{kA + " | " + kC, kB + " | " + kC}));
  EXPECT_EQ(stats.subquery_invocations, 4u);
  EXPECT_EQ(stats.subquery_cache_hits, 2u);
}

TEST_F(PipelineExistsTest, InvocationCapFailsBeforeAnyRun) {
  // The body fails whenever it runs; four distinct keys against a cap of three fail on the budget, so no
  // body ran. A cap of four admits the keys and the first run fails.
  const auto overflowing = [] {
    // The arithmetic item makes the body a full run, per the shape test, so the addition is
    // evaluated and overflows whenever the body runs.
    return EExists(Query({Match({Node("a")}), Stage(Return({Item(EBin(GraphBinaryOp::Add, EInt(std::numeric_limits<std::int64_t>::max()),
                                                                       EInt(1)),
                                                                  "big")}))}),
                   {"a"});
  };
  // All four distinct keys are counted against the cap before anything runs, so the budget error
  // wins over the overflow error.
  auto capped = people_where(overflowing(), nullptr, 3);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "graph pipeline EXISTS exceeded max_subquery_invocations 3");
  auto admitted = people_where(overflowing(), nullptr, 4);
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().message(), "graph row integer addition overflowed");

  // Exactly the cap of invocations passes.
  GraphPipelineStats stats;
  // Four distinct keys against a cap of four use the whole budget without exceeding it.
  auto exact = people_where(KnowsSomeone("a"), &stats, 4);
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(stats.subquery_invocations, 4u);
}

TEST_F(PipelineExistsTest, BudgetIsSharedAndCheckedPerKeyPass) {
  // Straight through the evaluator: five rows, four distinct keys, a fresh budget of three. The fourth new
  // key fails before any run, so the budget stops at its limit; an empty batch uses none.
  GraphPipelineQuery q =
      Query({Match({Person("a")}), Stage(Where(With({Item(EBind("a"))}), KnowsSomeone("a"))), ReturnKeys({"a"})});
  q.options.allow_full_scan = true;
  auto compiled = graph_pipeline_compile(q);
  ASSERT_TRUE(compiled) << compiled.error().display();
  // Stage 0 is the Match and stage 1 is the WITH. The EXISTS predicates are attached to the WITH
  // projection.
  const CompiledGraphProjection& with = compiled->stages[1].project()->projection;
  ASSERT_EQ(with.exists_predicates.size(), 1u);
  const QueryReadContext ctx(*view_, view_->published_seq());
  std::vector<GraphBindingRow> rows;
  // Node 2 appears twice, so the five rows carry four distinct keys.
  for (NodeId id : {1, 2, 2, 3, 4}) {
    GraphBindingRow row = GraphBindingRow::for_scope(with.output_schema);
    const auto slot = with.output_schema.lookup("a");
    ASSERT_TRUE(slot);
    // Rows bind only the node id, unloaded. The evaluator must work from the id alone.
    ASSERT_TRUE(graph_row_bind_node_slot(row, slot->index, slot->kind, GraphNodeBinding::unloaded(id)));
    rows.push_back(std::move(row));
  }
  // The second field is what has been used so far; the checks below read it back as used.
  GraphSubqueryBudget budget{3, 0};
  auto failed = graph_pipeline_exists_eval(ctx, with.output_schema, with.exists_predicates, rows, 5000, budget);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "graph pipeline EXISTS exceeded max_subquery_invocations 3");
  // Three keys were admitted and the fourth failed, so the counter stays at the limit rather than
  // going past it.
  EXPECT_EQ(budget.used, 3u);

  GraphSubqueryBudget fresh{4, 0};
  // Nodes 1, 2, 3 and 4 run once each, and the repeated 2 is the one cache hit.
  auto answered = graph_pipeline_exists_eval(ctx, with.output_schema, with.exists_predicates, rows, 5000, fresh);
  ASSERT_TRUE(answered) << answered.error().display();
  EXPECT_EQ(fresh.used, 4u);
  EXPECT_EQ(answered->subquery_invocations, 4u);
  EXPECT_EQ(answered->subquery_cache_hits, 1u);
  std::vector<std::string> answers;
  for (const GraphBindingRow& row : rows) {
    // Each row receives its answer as a Bool in the predicate's target slot, in the rows' own
    // order.
    auto v = row.slot_value(with.exists_predicates[0].target.index, with.exists_predicates[0].target.kind);
    ASSERT_TRUE(v);
    answers.push_back(v->debug_repr());
  }
  // Nodes 1 and 2 have outgoing edges and 3 and 4 do not. Both rows for node 2 share the one
  // cached answer.
  EXPECT_EQ(answers, (Rows{"Bool(true)", "Bool(true)", "Bool(true)", "Bool(false)", "Bool(false)"}));

  // The budget is already used up, yet an empty batch succeeds because no key needs a run.
  GraphSubqueryBudget untouched{1, 1};
  std::vector<GraphBindingRow> none;
  auto empty = graph_pipeline_exists_eval(ctx, with.output_schema, with.exists_predicates, none, 5000, untouched);
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(empty->subquery_invocations, 0u);
}

TEST_F(PipelineExistsTest, UnionBodyStopsAtTheFirstBranchWithARow) {
  // Branch three holds an EXISTS of its own: it counts one more invocation whenever that branch runs.
  const auto body = [](NodeId second) {
    // Branch one never finds a node (id 99). Whether branch two finds one depends on `second`.
    // Branch three always finds node 4, but only passes through its own EXISTS.
    GraphUnionStage u;
    u.branches = {Query({Match({Person("x", {99})}), Stage(Return({Item(EBind("x"))}))}),
                  Query({Match({Person("x", {second})}), Stage(Return({Item(EBind("x"))}))}),
                  Query({Match({Person("x", {4})}),
                         Stage(Where(With({Item(EBind("x"))}), EExists(Query({Stage(Return({Item(EInt(1), "one")}))})))),
                         Stage(Return({Item(EBind("x"))}))})};
    return EExists(Query({Stage(std::move(u))}));
  };
  GraphPipelineStats stats;
  // Node 2 exists, so branch two supplies a row and branch three never runs. The single invocation
  // is the outer, uncorrelated EXISTS, shared by all four rows.
  auto got = people_where(body(2), &stats);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (Rows{kA, kB, kC, kD}));
  EXPECT_EQ(stats.subquery_invocations, 1u);

  // The second branch finds nothing: the third runs, and its own EXISTS makes the answer true.
  got = people_where(body(98), &stats);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (Rows{kA, kB, kC, kD}));
  EXPECT_EQ(stats.subquery_invocations, 2u);
}

TEST_F(PipelineExistsTest, RunBranchesWithoutStartingRows) {
  // A union body and a probe-shaped body answer false without reading; a body of shape 2 still runs.
  GraphBindingScope imports;
  ASSERT_TRUE(imports.assign_alias("n", GraphRowSlotKind::Node, false));
  GraphUnionStage u;
  u.branches = {Query({Stage(Return({Item(EBind("n"))}))}), Query({Stage(Return({Item(EBind("n"))}))})};
  struct Case {
    const char* name;
    GraphPipelineQuery body;
    std::uint64_t materialized;
  };
  // In every case the body is given no starting rows, so each must answer false and let no row
  // into the pipeline, whatever its shape.
  const Case cases[] = {
      {"union", Query({Stage(u)}), 0},
      {"probe", Query({Match({Node("n"), Node("m")}, {Edge("n", "m", "x")}), Stage(Return({Item(EBind("m"))}))}), 0},
      {"return only", Query({Stage(Return({Item(EBind("n"))}))}), 0},
      {"nested run", Query({Stage(Distinct(Return({Item(EBind("n"))})))}), 0},
  };
  const QueryReadContext ctx(*view_, view_->published_seq());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto compiled = graph_pipeline_compile(c.body, imports, 1);
    ASSERT_TRUE(compiled) << compiled.error().display();
    GraphSubqueryBudget budget{10, 0};
    // The epoch passed in, 7, comes back as the run's effective epoch, even though nothing was
    // read.
    auto got = graph_pipeline_run_branches(ctx, *compiled, 7, {}, budget);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_FALSE(got->answer);
    EXPECT_EQ(got->stats.rows_entered_pipeline, 0u);
    EXPECT_EQ(got->stats.effective_at_epoch, 7);
  }
  // With one starting row a body without a Match answers true, through the trivial road.
  auto compiled = graph_pipeline_compile(cases[2].body, imports, 1);
  ASSERT_TRUE(compiled);
  // The single imported alias n sits in slot 0 of the initial schema. It is bound to node 1
  // without loading the node.
  GraphBindingRow row = GraphBindingRow::for_scope(compiled->initial_schema);
  ASSERT_TRUE(graph_row_bind_node_slot(row, 0, GraphRowSlotKind::Node, GraphNodeBinding::unloaded(1)));
  std::vector<GraphBindingRow> start;
  start.push_back(std::move(row));
  GraphSubqueryBudget budget{10, 0};
  auto got = graph_pipeline_run_branches(ctx, *compiled, 7, std::move(start), budget);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->answer);
  EXPECT_EQ(got->stats.rows_entered_pipeline, 1u);
  EXPECT_EQ(got->stats.rows_returned, 1u);
}

TEST_F(PipelineExistsTest, ExistsInAnOptionalCandidateFilter) {
  // OPTIONAL MATCH (a)-->(b) keeping only the b who know someone: a keeps b; b's only candidate (c) fails
  // and is nulled; c and d find nothing. Candidates b, c, c: two runs, one cache hit.
  GraphPipelineStage opt = OptMatch({Node("a"), Node("b")}, {Edge("a", "b", "e")});
  // std::get throws if the stage is not a Match stage. This writes the filter that each optional
  // candidate b must pass.
  std::get<GraphPipelineMatchStage>(opt.stage).optional_candidate_where = KnowsSomeone("b");
  GraphPipelineStats stats;
  auto got = run(Query({Match({Person("a")}), Stage(With({Item(EBind("a"))})), opt, ReturnKeys({"a", "b"})}), &stats);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (Rows{kA + " | " + kB, kB + " | Null", kC + " | Null", kD + " | Null"}));
  EXPECT_EQ(stats.subquery_invocations, 2u);
  EXPECT_EQ(stats.subquery_cache_hits, 1u);

  // NOT EXISTS keeps the other candidates.
  std::get<GraphPipelineMatchStage>(opt.stage).optional_candidate_where = Not(KnowsSomeone("b"));
  got = run(Query({Match({Person("a")}), Stage(With({Item(EBind("a"))})), opt, ReturnKeys({"a", "b"})}));
  ASSERT_TRUE(got) << got.error().display();
  // a loses b, who knows c, and keeps c. b keeps c. c and d still have no candidates and come out
  // null.
  EXPECT_EQ(*got, (Rows{kA + " | " + kC, kB + " | " + kC, kC + " | Null", kD + " | Null"}));
}

}  // namespace
}  // namespace velvaroot
