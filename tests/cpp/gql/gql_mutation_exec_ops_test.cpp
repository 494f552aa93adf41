// Mutation operations' statement-local work against a real database: statements lowered from text, input
// rows made from hand-made read-part cells, targets loaded from the snapshot, SET items applied, the
// resulting replacements and staged operations committed through a write transaction, and the change
// counters and exact errors checked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/txn/write_txn.hpp"
#include "engine/write_testing.hpp"
#include "gql/lower/lower_const.hpp"
#include "gql/exec/mutation_ops.hpp"
#include "gql/gql_mutation_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;
using testing::as_database;
using testing::edge_input;
using testing::edge_of;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_input;
using testing::node_of;
using testing::open_or_die;
using testing::value_or_die;

// Checks both the error kind, which must be InvalidOperation, and the exact message text, so any
// change to the engine's wording fails the test that expects it.
void ExpectInvalid(const EngineError& error, std::string_view message) {
  EXPECT_EQ(error.kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(error.message(), message);
}

// Builds a PropMap by calling set for each pair in the given order, moving each value in rather
// than copying it.
PropMap Props(std::vector<std::pair<std::string, PropValue>> entries) {
  PropMap map;
  for (auto& [key, value] : entries) map.set(key, std::move(value));
  return map;
}

// Renders all twelve change counters in one fixed order, each behind a short tag: nc, nu and nd
// for nodes created, updated and deleted; ec, eu and ed for edges; la and lr for labels added and
// removed; ps and pr for properties set and removed; sn for skipped null targets; dt for duplicate
// targets. One string comparison then checks every counter at once, and a failure prints which
// field differs.
std::string CountsText(const GqlMutationChangeCounts& c) {
  return fmt::format("nc{} nu{} nd{} ec{} eu{} ed{} la{} lr{} ps{} pr{} sn{} dt{}", c.nodes_created, c.nodes_updated,
                     c.nodes_deleted, c.edges_created, c.edges_updated, c.edges_deleted, c.labels_added,
                     c.labels_removed, c.properties_set, c.properties_removed, c.skipped_null_targets,
                     c.duplicate_targets);
}

// Covers each GraphValue kind. Scalars map to the PropValue of the same kind, and node and edge
// ids become unsigned integers. Lists and maps convert element by element. A non-finite float, or
// a graph element or path, is refused wherever it sits, including inside a list or map.
TEST(GqlMutationExecValues, PropertyConversion) {
  // An empty error means the conversion must succeed and produce prop; otherwise prop is nullopt
  // and error holds the exact message.
  struct Case {
    GraphValue value;
    std::optional<PropValue> prop;
    std::string error;
  };
  // In the map row the source map is written b before a and the expected map a before b, so the
  // comparison does not depend on the order the keys were written.
  const std::vector<Case> cases = {
      {GraphValue::null(), PropValue::null(), ""},
      {GraphValue(true), PropValue::boolean(true), ""},
      {GraphValue(std::int64_t{-4}), PropValue::integer(-4), ""},
      {GraphValue(std::uint64_t{4}), PropValue::uinteger(4), ""},
      {GraphValue::node_id(9), PropValue::uinteger(9), ""},
      {GraphValue::edge_id(3), PropValue::uinteger(3), ""},
      {GraphValue(2.5), PropValue::floating(2.5), ""},
      {GraphValue(std::string("s")), PropValue::string("s"), ""},
      {GraphValue(GraphBytes{1, 2}), PropValue::bytes({1, 2}), ""},
      {GraphValue(GraphValueList{GraphValue(std::int64_t{1}), GraphValue(0.5), GraphValue(std::string("a"))}),
       PropValue::array({PropValue::integer(1), PropValue::floating(0.5), PropValue::string("a")}), ""},
      {GraphValue(GraphValueMap{{"b", GraphValue(std::int64_t{2})}, {"a", GraphValue::null()}}),
       PropValue::map(Props({{"a", PropValue::null()}, {"b", PropValue::integer(2)}})), ""},
      {GraphValue(std::nan("")), std::nullopt, "GQL CREATE property floats must be finite"},
      {GraphValue(GraphValueList{GraphValue(INFINITY)}), std::nullopt, "GQL CREATE property floats must be finite"},
      {GraphValue(GraphNodeValue{}), std::nullopt, "GQL CREATE properties cannot store graph elements or paths"},
      {GraphValue(GraphValueMap{{"p", GraphValue(GraphPathValue{})}}), std::nullopt,
       "GQL CREATE properties cannot store graph elements or paths"},
  };
  for (const auto& c : cases) {
    // The debug form of the input is attached to any failure, so a failing row of the table can be
    // identified.
    SCOPED_TRACE(c.value.debug_repr());
    auto got = gql_value_to_prop_value(c.value);
    // Failing rows assert only the error, then skip the value comparison, because their prop is
    // nullopt and must not be dereferenced.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      ExpectInvalid(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    // Reached only by rows with an empty error, and each of those rows supplies a prop, so
    // dereferencing c.prop is valid here.
    EXPECT_EQ(*got, *c.prop) << got->debug_repr();
  }
}

// Runs every value through both the SET and the CREATE weight converters. An int, an unsigned int
// or a double within f32 range converts, with rounding: UINT64_MAX becomes its nearest float.
// Values beyond the f32 range fail. Infinity and NaN fail with "must be finite". Non-numbers,
// including null, fail with "must be a finite number".
TEST(GqlMutationExecValues, WeightsForSetAndCreate) {
  struct Case {
    GraphValue value;
    std::optional<float> weight;
    std::string error;  // with {} for the clause
  };
  // A double just above FLT_MAX rounds to FLT_MAX instead of being refused, while 1e300 and -1e39
  // lie far enough outside to fail the range check.
  const std::vector<Case> cases = {
      {GraphValue(std::int64_t{2}), 2.0f, ""},
      {GraphValue(0.1), 0.1f, ""},
      {GraphValue(std::uint64_t{UINT64_MAX}), static_cast<float>(UINT64_MAX), ""},
      {GraphValue(-3.5), -3.5f, ""},
      // Just above the largest float still rounds to it.
      {GraphValue(static_cast<double>(FLT_MAX) * (1.0 + 1e-9)), FLT_MAX, ""},
      {GraphValue(1e300), std::nullopt, "GQL {} node weight is out of f32 range"},
      {GraphValue(-1e39), std::nullopt, "GQL {} node weight is out of f32 range"},
      {GraphValue(INFINITY), std::nullopt, "GQL {} node weight must be finite"},
      {GraphValue(std::nan("")), std::nullopt, "GQL {} node weight must be finite"},
      {GraphValue(std::string("2")), std::nullopt, "GQL {} node weight must be a finite number"},
      {GraphValue::null(), std::nullopt, "GQL {} node weight must be a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.debug_repr());
    // Each case is checked for both clauses, which shows the two converters share their rules and
    // differ only in the clause name in the message.
    for (const char* clause : {"SET", "CREATE"}) {
      auto got = std::string_view(clause) == "SET" ? gql_set_weight_to_f32(c.value, "node weight")
                                                   : gql_create_weight_to_f32(c.value, "node weight");
      if (!c.error.empty()) {
        ASSERT_FALSE(got.has_value());
        // The expected text is built at run time from the case's template, so fmt::runtime is
        // needed to accept a format string that is not a compile-time constant.
        ExpectInvalid(got.error(), fmt::format(fmt::runtime(c.error), clause));
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
      EXPECT_EQ(*got, *c.weight);
    }
  }
  // The label argument is copied into the message, so passing "edge weight" yields "GQL SET edge
  // weight ..." instead of the node wording.
  auto edge = gql_set_weight_to_f32(GraphValue(1e300), "edge weight");
  ASSERT_FALSE(edge.has_value());
  ExpectInvalid(edge.error(), "GQL SET edge weight is out of f32 range");
}

// A map of scalars converts into a GraphValue map. A node, an edge nested in a list, or a path
// nested in a map is refused with one and the same InvalidOperation message.
TEST(GqlMutationExecValues, EvaluatedValuesRefuseElementsAtAnyDepth) {
  GqlValueMap map;
  map.emplace("b", GqlValue(std::int64_t{2}));
  map.emplace("a", GqlValue(std::string("x")));
  auto converted = gql_mutation_value_to_graph_value(GqlValue(map));
  ASSERT_TRUE(converted.has_value());
  ASSERT_EQ(converted->kind(), GraphValueKind::Map);
  const auto& entries = converted->as<GraphValueMap>();
  ASSERT_EQ(entries.size(), 2u);
  // The first entry is "a" even though "b" was emplaced first, so the converted map is not
  // iterated in insertion order.
  EXPECT_EQ(entries.begin()->first, "a");

  // One refusal at the top level, one inside a list and one inside a map show that the check
  // descends into containers.
  const std::vector<GqlValue> refused = {GqlValue(GqlNodeValue{}), GqlValue(GqlValueList{GqlValue(GqlEdgeValue{})}),
                                         GqlValue(GqlValueMap{{"p", GqlValue(GqlPathValue{})}})};
  for (const auto& value : refused) {
    auto got = gql_mutation_value_to_graph_value(value);
    ASSERT_FALSE(got.has_value());
    ExpectInvalid(got.error(), "GQL CREATE operation expression cannot produce graph elements");
  }
}

// Equality keeps the value kind: int 1 differs from uint 1 and from float 1.0. Floats compare by
// numeric value, so 0.0 equals -0.0 and NaN never equals itself, even when both sides are NaN.
// Arrays must match in length and element by element, and maps must match in their keys.
TEST(GqlMutationExecValues, PropertyEqualityKeepsKindsAndComparesFloatsByValue) {
  EXPECT_TRUE(gql_prop_value_equal(PropValue::floating(0.0), PropValue::floating(-0.0)));
  EXPECT_FALSE(gql_prop_value_equal(PropValue::integer(1), PropValue::uinteger(1)));
  EXPECT_FALSE(gql_prop_value_equal(PropValue::integer(1), PropValue::floating(1.0)));
  EXPECT_FALSE(gql_prop_value_equal(PropValue::floating(std::nan("")), PropValue::floating(std::nan(""))));
  // The -0.0 and 0.0 rule also holds inside arrays, because elements are compared with the same
  // float rule.
  EXPECT_TRUE(gql_prop_value_equal(PropValue::array({PropValue::floating(-0.0)}),
                                   PropValue::array({PropValue::floating(0.0)})));
  EXPECT_FALSE(gql_prop_value_equal(PropValue::array({PropValue::integer(1)}),
                                    PropValue::array({PropValue::integer(1), PropValue::integer(2)})));
  // The maps hold the same value under different keys, so a comparison of values alone would not
  // tell them apart.
  EXPECT_FALSE(gql_prop_map_equal(Props({{"a", PropValue::integer(1)}}), Props({{"b", PropValue::integer(1)}})));
  // Nesting beyond the evaluation cap still compares: the walk keeps its own stack.
  PropValue deep_a = PropValue::integer(1);
  PropValue deep_b = PropValue::integer(1);
  // Each pass wraps the previous value in a one-element array, giving two separately built chains
  // 1000 arrays deep that hold the integer 1 at the bottom.
  for (int i = 0; i < 1000; ++i) {
    PropArray a;
    a.push_back(std::move(deep_a));
    deep_a = PropValue::array(std::move(a));
    PropArray b;
    b.push_back(std::move(deep_b));
    deep_b = PropValue::array(std::move(b));
  }
  EXPECT_TRUE(gql_prop_value_equal(deep_a, deep_b));
}

TEST(GqlMutationExecValues, ItemValuesComeFromTheRowOrTheEvaluator) {
  // The SET value m.y reads m, the node this MERGE creates, so it cannot be worked out with the
  // row's other cells and has to be evaluated while the operations run.
  const std::string text = "MATCH (a:L) MERGE (m:L {elementKey: 'z'}) ON CREATE SET m.x = m.y";
  auto lowered = Lower(text);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().debug_repr();
  auto plan = gql_lower_mutation_rows(std::move(*lowered), {}, GqlExecutionOptions{});
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
  // The plan has two expressions: ref 0, the elementKey value 'z', which the row carries, and ref
  // 1, the action expression m.y.
  ASSERT_EQ(plan->expressions.size(), 2u);
  ASSERT_TRUE(plan->expressions[1].reads_created_alias);

  // row.values is resized to one slot and not yet filled, so ref 0 exists in the plan but the row
  // has no value for it.
  GqlMutationInputRow row;
  row.values.resize(1);
  const GqlMutationActionEvaluator none;
  // Ref 2 is past the end of the plan's two expressions, so the lookup fails before the row is
  // read.
  auto missing_plan = gql_eval_merge_action(*plan, row, 2, none);
  ASSERT_FALSE(missing_plan.has_value());
  ExpectInvalid(missing_plan.error(), "GQL mutation expression ref #2 is missing from the execution plan");
  auto missing_row = gql_eval_merge_action(*plan, row, 0, none);
  ASSERT_FALSE(missing_row.has_value());
  ExpectInvalid(missing_row.error(), "GQL mutation expression ref #0 is missing from execution row");
  // Once the slot is filled, ref 0 is copied out of the row and comes back equal to the stored
  // string.
  row.values[0] = GraphValue(std::string("z"));
  auto copied = gql_eval_merge_action(*plan, row, 0, none);
  ASSERT_TRUE(copied.has_value());
  EXPECT_TRUE(graph_value_eq(*copied, GraphValue(std::string("z"))));

  // Evaluated while the operations run: the evaluator's value, elements refused.
  int calls = 0;
  // Builds an evaluator that always returns the given value, counts its calls and checks that it
  // is only asked for expression 1, the one marked as reading the created alias.
  auto evaluate_to = [&](GqlValue value) {
    // value is captured by copy so each evaluator keeps its own result; calls is captured by
    // reference so all three evaluators add to the same counter.
    return GqlMutationActionEvaluator([&calls, value](const GqlMutationExpr& entry, const GqlMutationInputRow&) {
      ++calls;
      EXPECT_EQ(entry.index, 1u);
      return Result<GqlValue>(value);
    });
  };
  auto number = gql_eval_merge_action(*plan, row, 1, evaluate_to(GqlValue(std::int64_t{5})));
  ASSERT_TRUE(number.has_value());
  EXPECT_TRUE(graph_value_eq(*number, GraphValue(std::int64_t{5})));
  // A node result is refused as a semantic error with the InvalidReturnExpression code, and its
  // span points at the three characters of "m.y" in the statement text.
  auto node = gql_eval_merge_action(*plan, row, 1, evaluate_to(GqlValue(GqlNodeValue{})));
  ASSERT_FALSE(node.has_value());
  EXPECT_EQ(node.error().kind(), ErrorKind::GqlSemantic);
  EXPECT_EQ(node.error().semantic_code(), GqlSemanticCode::InvalidReturnExpression);
  EXPECT_EQ(node.error().message(), "GQL MERGE action expression must produce a scalar, list, map, or null value");
  EXPECT_EQ(node.error().span(), OneLine(At{Pos(text, "m.y"), 3}));
  // A node nested in a list gets the InvalidOperation conversion message instead, so only a
  // top-level element produces the semantic error with a span.
  auto nested = gql_eval_merge_action(*plan, row, 1, evaluate_to(GqlValue(GqlValueList{GqlValue(GqlNodeValue{})})));
  ASSERT_FALSE(nested.has_value());
  ExpectInvalid(nested.error(), "GQL CREATE operation expression cannot produce graph elements");
  // One call each for the number, the node and the nested list; the three calls using none were
  // answered without counting.
  EXPECT_EQ(calls, 3);
}

// ---- Against a database ----

class GqlMutationExecOps : public ::testing::Test {
 protected:
  // Each test opens a fresh engine in a new temporary directory. Alice is a Person with float x
  // 1.0 and int age 30, bob is a Person with no properties, and knows_ is a KNOWS edge from alice
  // to bob with since 1.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    PropMap props = Props({{"x", PropValue::floating(1.0)}, {"age", PropValue::integer(30)}});
    alice_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "alice", props)));
    bob_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "bob")));
    knows_ = value_or_die(upsert_edge(as_database(engine_),
                                      edge_input(alice_, bob_, "KNOWS", Props({{"since", PropValue::integer(1)}}))));
  }

  // Holds whatever a run reached before it stopped, so a test can inspect the state and rows of a
  // success, or the status of the first failing step.
  struct Run {
    GqlMutationState state;
    std::vector<GqlMutationInputRow> rows;
    Status status;
  };

  // Lowers `text`, makes one input row per entry of `bindings` (the read part's cells), loads the targets
  // every SET item names and applies each SET operation to every row.
  Run RunSet(std::string_view text, std::vector<std::vector<GraphValue>> bindings, const GqlParamMap& params = {}) {
    Run run;
    auto lowered = Lower(text, params);
    if (!lowered) {
      run.status = fail(std::move(lowered.error()));
      return run;
    }
    // The plan is kept in plan_ so that tests can walk its ops after the run; RemoveItems applies
    // the REMOVE operations from it.
    auto plan = gql_lower_mutation_rows(std::move(*lowered), params, GqlExecutionOptions{});
    if (!plan) {
      run.status = fail(std::move(plan.error()));
      return run;
    }
    plan_ = std::move(*plan);
    // The parameters are converted to graph values so that expressions built only from them can be
    // filled into the rows.
    const GraphParamMap graph_params = gql_params_to_graph_values(params);
    // Makes one row per bindings entry and fills every expression the rows need from the read-part
    // cells and the parameters.
    auto rows = gql_mutation_prefix_rows(bindings, plan_, plan_.expressions.size(), gql_mutation_row_expr_needs(plan_),
                                         graph_params);
    if (!rows) {
      run.status = fail(std::move(rows.error()));
      return run;
    }
    run.rows = std::move(*rows);
    // Targets are read from one snapshot through the read guard and copied into state before any
    // item runs, so SET items work on those copies and not on the store.
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard.has_value());
    auto loaded = gql_preload_mutation_targets(plan_, run.rows, guard->view(), run.state);
    if (!loaded) {
      run.status = fail(std::move(loaded.error()));
      return run;
    }
    // Only SET operations are applied here; REMOVE and the other operations are left to the
    // caller. Each SET operation runs over every row before the next one starts.
    for (const auto& op : plan_.ops) {
      const auto* set = std::get_if<GqlMutationSet>(&op);
      if (set == nullptr) continue;
      for (auto& row : run.rows) {
        run.status = gql_apply_set_items(set->items, row, plan_, {}, run.state);
        // Stops at the first failing row; changes that earlier rows made remain in run.state.
        if (!run.status) return run;
      }
    }
    return run;
  }

  // Commits the replacements of a finished run and answers the stored node.
  Status Commit(GqlMutationState& state) {
    // Collecting the replacements also adds to state.op_count, which the node test checks after
    // Commit.
    auto replacements = gql_collect_target_replacements(state);
    if (!replacements) return fail(std::move(replacements.error()));
    auto txn = WriteTxn::begin(as_database(engine_));
    if (!txn) return fail(std::move(txn.error()));
    // The created records are staged first and the deletes appended after them, so one stage call
    // receives the creations before the deletions that may name them by local alias.
    auto ops = gql_stage_created_records(state.created_nodes, state.created_edges);
    auto deletes = gql_stage_deletes(state.created_nodes, state.created_edges, state.deletes);
    if (!deletes) return fail(std::move(deletes.error()));
    for (auto& op : *deletes) ops.push_back(std::move(op));
    // stage is skipped when nothing was created or deleted, so a run that only changes loaded
    // targets commits just its replacements.
    if (!ops.empty()) {
      if (auto staged = txn->stage(std::move(ops)); !staged) return staged;
    }
    // Each replacement is added after staging; the first one that fails stops the commit and its
    // status is returned.
    for (auto& replacement : *replacements) {
      if (auto added = txn->add_replacement(std::move(replacement)); !added) return added;
    }
    auto committed = txn->commit();
    if (!committed) return fail(std::move(committed.error()));
    return {};
  }

  // Wraps an id as an unsigned GraphValue, the cell form these tests use for a bound node or edge.
  GraphValue Id(std::uint64_t id) { return GraphValue(id); }

  // Reopened for each test in SetUp, so commits made by one test are not visible to another.
  EngineHandle engine_;
  // The plan of the latest RunSet call; each call replaces it.
  GqlMutationPlan plan_;
  // Ids assigned by the store in SetUp.
  NodeId alice_ = 0, bob_ = 0;
  EdgeId knows_ = 0;
};

TEST_F(GqlMutationExecOps, SetItemsOnAnExistingNode) {
  struct Case {
    std::string text;
    std::string counts;
    // The row's affected flag as the items left it, read before any final marking of affected
    // rows.
    bool affected;
    PropMap props;  // alice's properties after commit
    float weight = 1.0f;
    std::vector<std::string> labels = {"Person"};
  };
  const PropValue x = PropValue::floating(1.0);
  const PropValue age = PropValue::integer(30);
  // Setting a value equal to the stored one, or null on an absent key, changes nothing. Null on a
  // present key removes it. Extra items on a target already touched count as duplicate targets, so
  // three items on alice give dt2. Setting age to 31 and then back to 30 gives dt1, marks the row
  // affected, and leaves nothing to update or replace.
  const std::vector<Case> cases = {
      // Int 1 over Float 1.0 is a change: kinds differ.
      {"MATCH (n) SET n.x = 1", "nc0 nu1 nd0 ec0 eu0 ed0 la0 lr0 ps1 pr0 sn0 dt0", true,
       Props({{"x", PropValue::integer(1)}, {"age", age}})},
      {"MATCH (n) SET n.age = 30", "nc0 nu0 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt0", false,
       Props({{"x", x}, {"age", age}})},
      {"MATCH (n) SET n.nope = null", "nc0 nu0 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt0", false,
       Props({{"x", x}, {"age", age}})},
      {"MATCH (n) SET n.age = null", "nc0 nu1 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr1 sn0 dt0", true, Props({{"x", x}})},
      {"MATCH (n) SET n += {age: null, b: 2}", "nc0 nu1 nd0 ec0 eu0 ed0 la0 lr0 ps1 pr1 sn0 dt0", true,
       Props({{"x", x}, {"b", PropValue::integer(2)}})},
      {"MATCH (n) SET n += {}", "nc0 nu0 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt0", false,
       Props({{"x", x}, {"age", age}})},
      {"MATCH (n) SET n.l = [1, 2.5, 'a']", "nc0 nu1 nd0 ec0 eu0 ed0 la0 lr0 ps1 pr0 sn0 dt0", true,
       Props({{"x", x},
              {"age", age},
              {"l", PropValue::array({PropValue::integer(1), PropValue::floating(2.5), PropValue::string("a")})}})},
      {"MATCH (n) SET weight(n) = 2", "nc0 nu1 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt0", true,
       Props({{"x", x}, {"age", age}}), 2.0f},
      {"MATCH (n) SET n:Person", "nc0 nu0 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt0", false,
       Props({{"x", x}, {"age", age}})},
      {"MATCH (n) SET n:Admin",
       "nc0 nu1 nd0 ec0 eu0 ed0 la1 lr0 ps0 pr0 sn0 dt0",
       true,
       Props({{"x", x}, {"age", age}}),
       1.0f,
       {"Admin", "Person"}},
      // A change undone later in the statement leaves nothing to replace.
      {"MATCH (n) SET n.age = 31 SET n.age = 30", "nc0 nu0 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt1", true,
       Props({{"x", x}, {"age", age}})},
      {"MATCH (n) SET n.a = 1, n.b = 2, n.c = 3", "nc0 nu1 nd0 ec0 eu0 ed0 la0 lr0 ps3 pr0 sn0 dt2", true,
       Props({{"x", x},
              {"age", age},
              {"a", PropValue::integer(1)},
              {"b", PropValue::integer(2)},
              {"c", PropValue::integer(3)}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts from alice as SetUp stored her.
    ASSERT_TRUE(upsert_node(as_database(engine_), node_input({"Person"}, "alice", Props({{"x", x}, {"age", age}}))));
    // A single row whose one cell binds n to alice.
    Run run = RunSet(c.text, {{Id(alice_)}});
    ASSERT_TRUE(run.status.has_value()) << run.status.error().debug_repr();
    EXPECT_EQ(CountsText(gql_mutation_change_counts(run.state)), c.counts);
    EXPECT_EQ(run.rows[0].affected, c.affected);
    EXPECT_TRUE(run.rows[0].touched_created_nodes.empty());
    // Read before Commit. A changed working copy yields exactly one replacement, which is why
    // op_count is 1 only in that case.
    const bool changed = gql_node_target_changed(run.state.node_targets.at(alice_));
    ASSERT_TRUE(Commit(run.state).has_value());
    EXPECT_EQ(run.state.op_count, changed ? 1u : 0u);
    auto stored = node_of(engine_, alice_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->props, c.props) << PropValue::map(stored->props).debug_repr();
    EXPECT_EQ(stored->weight, c.weight);
    // Only the number of labels is compared, not the label names.
    EXPECT_EQ(stored->labels.count(), c.labels.size());
  }
}

TEST_F(GqlMutationExecOps, SetItemsOnAnExistingEdge) {
  struct Case {
    std::string text;
    std::string counts;
    std::string error;
  };
  // A property, validTo, weight, and a += that repeats the stored since value, which counts as no
  // change. validFrom must be an integer, so a string or null is refused, and += needs a map.
  const std::vector<Case> cases = {
      {"MATCH ()-[r]->() SET r.since = 2", "nc0 nu0 nd0 ec0 eu1 ed0 la0 lr0 ps1 pr0 sn0 dt0", ""},
      {"MATCH ()-[r]->() SET validTo(r) = -1", "nc0 nu0 nd0 ec0 eu1 ed0 la0 lr0 ps0 pr0 sn0 dt0", ""},
      {"MATCH ()-[r]->() SET weight(r) = 4", "nc0 nu0 nd0 ec0 eu1 ed0 la0 lr0 ps0 pr0 sn0 dt0", ""},
      {"MATCH ()-[r]->() SET r += {since: 1}", "nc0 nu0 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt0", ""},
      {"MATCH ()-[r]->() SET weight(r) = 1e300", "", "GQL SET edge weight is out of f32 range"},
      {"MATCH ()-[r]->() SET validFrom(r) = 'x'", "", "GQL SET validFrom must be an integer epoch millis value"},
      {"MATCH ()-[r]->() SET validFrom(r) = null", "", "GQL SET validFrom must be an integer epoch millis value"},
      {"MATCH ()-[r]->() SET r += 5", "", "GQL SET += requires a map value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Run run = RunSet(c.text, {{Id(knows_)}});
    if (!c.error.empty()) {
      ASSERT_FALSE(run.status.has_value());
      ExpectInvalid(run.status.error(), c.error);
      continue;
    }
    ASSERT_TRUE(run.status.has_value()) << run.status.error().debug_repr();
    EXPECT_EQ(CountsText(gql_mutation_change_counts(run.state)), c.counts);
  }
  // A negative window is accepted and reaches the store.
  Run run = RunSet("MATCH ()-[r]->() SET validFrom(r) = -10, validTo(r) = -1, r.since = 7", {{Id(knows_)}});
  // A validity window from -10 to -1 satisfies valid_from < valid_to, so negative epoch millis are
  // accepted.
  ASSERT_TRUE(run.status.has_value()) << run.status.error().debug_repr();
  GqlCreatedNodeKeys keys;
  // The result check runs before the commit, as the final check on the statement's values, and
  // passes here.
  ASSERT_TRUE(gql_check_mutation_results(run.state, keys).has_value());
  auto committed = Commit(run.state);
  ASSERT_TRUE(committed.has_value()) << committed.error().debug_repr();
  auto stored = edge_of(engine_, knows_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->valid_from, -10);
  EXPECT_EQ(stored->valid_to, -1);
  EXPECT_EQ(stored->props, Props({{"since", PropValue::integer(7)}}));
}

TEST_F(GqlMutationExecOps, UnsignedValidityBeyondI64AndParameterWeights) {
  GqlParamMap params;
  // 1 << 63 is one more than the largest int64 value, so as a validity time it cannot be stored
  // and is refused.
  params.emplace("big", GqlParamValue{std::uint64_t{1} << 63});
  params.emplace("ok", GqlParamValue{std::uint64_t{5}});
  params.emplace("s", GqlParamValue{std::string("heavy")});
  Run big = RunSet("MATCH ()-[r]->() SET validTo(r) = $big", {{Id(knows_)}}, params);
  ASSERT_FALSE(big.status.has_value());
  ExpectInvalid(big.status.error(), "GQL SET validTo is out of i64 range");
  // An unsigned parameter small enough to fit in int64 is accepted and stored as the signed value
  // 5 in the working copy.
  Run ok = RunSet("MATCH ()-[r]->() SET validFrom(r) = $ok", {{Id(knows_)}}, params);
  ASSERT_TRUE(ok.status.has_value()) << ok.status.error().debug_repr();
  EXPECT_EQ(ok.state.edge_targets.at(knows_).working.valid_from, 5);
  // A string parameter is refused with the same message as a string literal.
  Run text = RunSet("MATCH (n) SET weight(n) = $s", {{Id(alice_)}}, params);
  ASSERT_FALSE(text.status.has_value());
  ExpectInvalid(text.status.error(), "GQL SET node weight must be a finite number");
}

TEST_F(GqlMutationExecOps, NullBoundTargetsAreSkippedAndCounted) {
  // In a row where n is null even a bad item is skipped; where n is bound it fails.
  Run skipped =
      RunSet("MATCH (a) OPTIONAL MATCH (a)-->(n) SET n += 5, n.x = 1", {{GraphValue::null()}, {GraphValue::null()}});
  // Two rows times two items give four skipped null targets. Even n += 5, which is invalid, is
  // skipped and raises no error while n is null.
  ASSERT_TRUE(skipped.status.has_value()) << skipped.status.error().debug_repr();
  EXPECT_EQ(CountsText(gql_mutation_change_counts(skipped.state)), "nc0 nu0 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn4 dt0");
  // A row whose only targets were skipped is not marked affected.
  EXPECT_FALSE(skipped.rows[0].affected);
  // The second row binds n to bob, so the same += item is evaluated and fails.
  Run bound = RunSet("MATCH (a) OPTIONAL MATCH (a)-->(n) SET n += 5", {{GraphValue::null()}, {Id(bob_)}});
  ASSERT_FALSE(bound.status.has_value());
  ExpectInvalid(bound.status.error(), "GQL SET += requires a map value");
}

// Builds a row and a plan by hand. The plan has one expression, so value ref 0 resolves to the
// row's value 5. n and r are matched, c is created node 0, and k points at created edge 4. Each
// case applies one item to a fresh state and expects one exact error.
TEST_F(GqlMutationExecOps, MetadataAndTargetFailures) {
  GqlMutationInputRow row;
  row.values = {GraphValue(std::int64_t{5})};
  row.matched_nodes.emplace("n", alice_);
  row.matched_edges.emplace("r", knows_);
  // Created node 0 exists in every case's state, so c resolves.
  row.created_node_aliases.emplace("c", 0);
  // The state's created edge list stays empty, so index 4 has nothing to resolve to.
  row.created_edge_aliases.emplace("k", 4);
  GqlMutationPlan plan;
  plan.expressions.push_back(GqlMutationExpr{});
  // Builds a metadata SET item for an alias, kind and function, reading its value from expression
  // ref 0.
  auto metadata = [](std::string alias, GqlAliasKind kind, GqlMetadataFunction function) {
    GqlMutationSetMetadata item;
    item.target = GqlIdentifier{std::move(alias), {}};
    item.target_kind = kind;
    item.function = function;
    // The value is an index into plan.expressions, not a literal.
    item.value = std::uint64_t{0};
    return GqlMutationSetItem(std::move(item));
  };
  auto property = [](std::string alias, GqlAliasKind kind) {
    GqlMutationSetProperty item;
    item.target = GqlIdentifier{std::move(alias), {}};
    item.target_kind = kind;
    item.key = GqlIdentifier{"x", {}};
    item.value = std::uint64_t{0};
    return GqlMutationSetItem(std::move(item));
  };
  struct Case {
    std::function<GqlMutationSetItem()> item;
    std::string error;
  };
  // createdAt, validTo and updatedAt cannot be written on nodes, whether the node was loaded (n)
  // or created (c), and id cannot be written on edges.
  const std::vector<Case> cases = {
      {[&] { return metadata("n", GqlAliasKind::Node, GqlMetadataFunction::CreatedAt); },
       "GQL SET metadata createdAt() is not writable for nodes"},
      {[&] { return metadata("n", GqlAliasKind::Node, GqlMetadataFunction::ValidTo); },
       "GQL SET metadata validTo() is not writable for nodes"},
      {[&] { return metadata("c", GqlAliasKind::Node, GqlMetadataFunction::UpdatedAt); },
       "GQL SET metadata updatedAt() is not writable for nodes"},
      {[&] { return metadata("r", GqlAliasKind::Edge, GqlMetadataFunction::Id); },
       "GQL SET metadata id() is not writable for edges"},
      // The loaded targets lack n and r; the created lists lack k.
      {[&] { return property("n", GqlAliasKind::Node); }, "GQL existing mutation target is missing"},
      {[&] { return property("r", GqlAliasKind::Edge); }, "GQL existing mutation target is missing"},
      {[&] { return property("k", GqlAliasKind::Edge); }, "GQL created mutation target is missing"},
      {[&] { return property("p", GqlAliasKind::Path); }, "path aliases are not scalar mutation targets"},
      {[&] { return property("s", GqlAliasKind::Scalar); }, "scalar aliases are not mutation targets"},
      {[&] { return property("gone", GqlAliasKind::Node); },
       "GQL mutation node target alias 'gone' was not materialized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    GqlMutationState state;
    // Each case gets a fresh state so no case sees changes from another.
    state.created_nodes.push_back(GqlCreatedNode{{"L"}, "k", {}, 1.0f, TxnLocalRef::of_alias("c0")});
    std::vector<GqlMutationSetItem> items;
    items.push_back(c.item());
    // Only the metadata cases load alice and knows_, so their failures come from the writability
    // rule and not from a target that is not loaded.
    if (std::holds_alternative<GqlMutationSetMetadata>(items[0])) {
      auto guard = engine_->begin_read();
      state.node_targets = value_or_die(gql_load_node_targets(guard->view(), {alice_}));
      state.edge_targets = value_or_die(gql_load_edge_targets(guard->view(), {knows_}));
    }
    // Each case works on its own copy of the row, so flags or touched sets written by one case do
    // not carry into the next.
    GqlMutationInputRow copy = row;
    auto status = gql_apply_set_items(items, copy, plan, {}, state);
    ASSERT_FALSE(status.has_value());
    ExpectInvalid(status.error(), c.error);
  }
}

TEST_F(GqlMutationExecOps, CreatedRecordsTakeItemsAndStageThroughATransaction) {
  GqlMutationState state;
  // The two created nodes are named by transaction-local aliases, which is how the staged edges
  // and deletes refer to them before they have ids.
  state.created_nodes.push_back(
      GqlCreatedNode{{"City"}, "paris", {}, 1.0f, TxnLocalRef::of_alias("__gql_merge_node_0_0")});
  state.created_nodes.push_back(
      GqlCreatedNode{{"City"}, "gone", {}, 1.0f, TxnLocalRef::of_alias("__gql_merge_node_0_1")});
  GqlMutationInputRow row;
  row.matched_nodes.emplace("a", alice_);
  // o is matched but bound to no node, the way an optional match leaves it.
  row.matched_nodes.emplace("o", std::nullopt);
  row.created_node_aliases.emplace("c", 0);
  // A matched alias resolves to the stored id, a created alias to its local ref, a null-bound
  // alias to an empty endpoint, and an unknown alias to an error.
  auto from = gql_resolve_create_endpoint(row, "a", state.created_nodes);
  auto to = gql_resolve_create_endpoint(row, "c", state.created_nodes);
  auto null = gql_resolve_create_endpoint(row, "o", state.created_nodes);
  auto unknown = gql_resolve_create_endpoint(row, "zz", state.created_nodes);
  ASSERT_TRUE(from.has_value() && to.has_value() && null.has_value());
  EXPECT_EQ(**from, TxnNodeRef::id(alice_));
  EXPECT_EQ(**to, TxnNodeRef::local(TxnLocalRef::of_alias("__gql_merge_node_0_0")));
  // The null endpoint is a success that holds no node ref, not an error.
  EXPECT_FALSE(null->has_value());
  ASSERT_FALSE(unknown.has_value());
  ExpectInvalid(unknown.error(), "GQL CREATE endpoint alias 'zz' was not materialized");

  GqlCreatedEdge lives;
  lives.from = **from;
  lives.to = **to;
  lives.label = "LIVES_IN";
  // valid_from 10 set at creation must survive staging and commit, as the final checks confirm.
  lives.valid_from = 10;
  lives.local = TxnLocalRef::of_alias("__gql_create_edge_0_0_0_0");
  state.created_edges.push_back(lives);
  // A second edge with its own label and local alias, deleted later in the same statement.
  GqlCreatedEdge temp = lives;
  temp.label = "TEMP";
  temp.local = TxnLocalRef::of_alias("__gql_create_edge_0_0_0_1");
  state.created_edges.push_back(temp);
  row.created_edge_aliases.emplace("e", 0);

  // SET on the created node and edge: the created records change and the row remembers them.
  GqlMutationPlan plan;
  plan.expressions.resize(2);
  // Ref 0 gives the int 3 for the pop property and ref 1 the float 0.25 for the edge weight.
  row.values = {GraphValue(std::int64_t{3}), GraphValue(0.25)};
  GqlMutationSetProperty on_node;
  on_node.target = GqlIdentifier{"c", {}};
  on_node.key = GqlIdentifier{"pop", {}};
  on_node.value = std::uint64_t{0};
  GqlMutationSetMetadata on_edge;
  on_edge.target = GqlIdentifier{"e", {}};
  on_edge.target_kind = GqlAliasKind::Edge;
  on_edge.function = GqlMetadataFunction::Weight;
  on_edge.value = std::uint64_t{1};
  // A label added to the created node is appended after the labels it was created with.
  GqlMutationSetLabel label;
  label.target = GqlIdentifier{"c", {}};
  label.label = GqlIdentifier{"Capital", {}};
  std::vector<GqlMutationSetItem> items;
  items.emplace_back(std::move(on_node));
  items.emplace_back(std::move(on_edge));
  items.emplace_back(std::move(label));
  // All three items land on the created records themselves, not on loaded targets.
  ASSERT_TRUE(gql_apply_set_items(items, row, plan, {}, state).has_value());
  // Each touched created record is remembered once by its index, even though node 0 is targeted by
  // two items.
  EXPECT_EQ(row.touched_created_nodes, (std::set<std::uint64_t>{0}));
  EXPECT_EQ(row.touched_created_edges, (std::set<std::uint64_t>{0}));
  EXPECT_TRUE(row.affected);
  EXPECT_EQ(state.created_nodes[0].labels, (std::vector<std::string>{"City", "Capital"}));

  // The second node and edge are created and deleted in the same statement.
  state.deletes.created_nodes = {1};
  // Index 1 of each list is deleted, the second node and the TEMP edge.
  state.deletes.created_edges = {1};
  // Only the kept records count as created. la2 counts City and Capital on paris, eu0 shows that
  // the weight set on a created edge is not counted as an edge update, and dt1 comes from the
  // second item on node 0.
  EXPECT_EQ(CountsText(gql_mutation_change_counts(state)), "nc1 nu0 nd0 ec1 eu0 ed0 la2 lr0 ps1 pr0 sn0 dt1");
  // One create operation per created record, four in all, including the two that are deleted
  // again.
  auto staged = gql_stage_created_records(state.created_nodes, state.created_edges);
  ASSERT_EQ(staged.size(), 4u);
  // The deletes name the created edge before the created node, so the edge goes before its
  // endpoint.
  auto deletes = gql_stage_deletes(state.created_nodes, state.created_edges, state.deletes);
  ASSERT_TRUE(deletes.has_value());
  ASSERT_EQ(deletes->size(), 2u);
  EXPECT_EQ(std::get<txn_op::DeleteEdge>((*deletes)[0]).target,
            TxnEdgeRef::local(TxnLocalRef::of_alias("__gql_create_edge_0_0_0_1")));
  EXPECT_EQ(std::get<txn_op::DeleteNode>((*deletes)[1]).target,
            TxnNodeRef::local(TxnLocalRef::of_alias("__gql_merge_node_0_1")));

  auto txn = WriteTxn::begin(as_database(engine_));
  ASSERT_TRUE(txn.has_value()) << txn.error().debug_repr();
  // Creations and deletions go to the transaction in one stage call, creations first.
  for (auto& op : *deletes) staged.push_back(std::move(op));
  ASSERT_TRUE(txn->stage(std::move(staged)).has_value());
  auto committed = txn->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().debug_repr();
  // The commit result maps each local alias to the id the store assigned, which is how the created
  // node is found afterwards.
  const auto paris = committed->node_aliases.find(TxnLocalRef::of_alias("__gql_merge_node_0_0"));
  ASSERT_NE(paris, committed->node_aliases.end());
  auto city = node_of(engine_, paris->second);
  ASSERT_TRUE(city.has_value());
  EXPECT_EQ(city->key, "paris");
  EXPECT_EQ(city->props, Props({{"pop", PropValue::integer(3)}}));
  EXPECT_EQ(city->labels.count(), 2u);
  const auto edge = committed->edge_aliases.find(TxnLocalRef::of_alias("__gql_create_edge_0_0_0_0"));
  ASSERT_NE(edge, committed->edge_aliases.end());
  auto stored = edge_of(engine_, edge->second);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->from, alice_);
  EXPECT_EQ(stored->to, paris->second);
  // The weight is the 0.25 from the SET item, and valid_from is the 10 given at creation.
  EXPECT_EQ(stored->weight, 0.25f);
  EXPECT_EQ(stored->valid_from, 10);
  // The deleted ones never reached the store.
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard.has_value());
  // Looks up the id of the City label so the deleted node can be searched for by label and key.
  const LabelId city_label = *guard->view().labels->node_labels.id_of("City");
  const std::vector<NodeKeyRequest> keys = {NodeKeyRequest{city_label, "gone"}};
  // Reads at the published sequence, so the lookup sees the commit just made; one slot is returned
  // per requested key.
  auto gone = SourceList::of_view(guard->view(), guard->view().published_seq()).nodes_by_keys(keys);
  ASSERT_TRUE(gone.has_value());
  ASSERT_EQ(gone->size(), 1u);
  // An empty slot means no City node with key "gone" exists.
  EXPECT_FALSE((*gone)[0].has_value());
}

TEST_F(GqlMutationExecOps, DeletesSkipDetachedEdgesAndKeepTheirOrder) {
  GqlMutationState state;
  state.created_nodes.push_back(GqlCreatedNode{{"L"}, "k", {}, 1.0f, TxnLocalRef::of_alias("n0")});
  GqlCreatedEdge anonymous;
  anonymous.from = TxnNodeRef::id(alice_);
  anonymous.to = TxnNodeRef::id(bob_);
  anonymous.label = "T";
  state.created_edges.push_back(anonymous);
  // 99 is listed both to delete and as detached, and a detached existing edge is left out of the
  // staged deletes.
  state.deletes.existing_edges = {knows_, 99};
  state.deletes.detached_existing_edges = {99};
  // The nodes are listed bob first, but the staged deletes come out in ascending id order after
  // the edge deletes.
  state.deletes.existing_nodes = {bob_, alice_};
  // Three operations: knows_, then the two nodes; the created edge is not deleted yet.
  auto ops = gql_stage_deletes(state.created_nodes, state.created_edges, state.deletes);
  ASSERT_TRUE(ops.has_value());
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ(std::get<txn_op::DeleteEdge>((*ops)[0]).target, TxnEdgeRef::id(knows_));
  EXPECT_EQ(std::get<txn_op::DeleteNode>((*ops)[1]).target, TxnNodeRef::id(std::min(alice_, bob_)));
  EXPECT_EQ(std::get<txn_op::DeleteNode>((*ops)[2]).target, TxnNodeRef::id(std::max(alice_, bob_)));

  // Deleting created edge 0 fails because that edge was built without a local alias, so it cannot
  // be referred to within the transaction.
  state.deletes.created_edges = {0};
  auto unaliased = gql_stage_deletes(state.created_nodes, state.created_edges, state.deletes);
  ASSERT_FALSE(unaliased.has_value());
  ExpectInvalid(unaliased.error(), "GQL DELETE of a created edge requires an aliased transaction local");
  // Marked as detached, the same created edge is skipped and needs no alias.
  state.deletes.detached_created_edges = {0};
  EXPECT_TRUE(gql_stage_deletes(state.created_nodes, state.created_edges, state.deletes).has_value());
  // Index 3 is past the single created node, so the lookup fails.
  state.deletes.created_nodes = {3};
  auto beyond = gql_stage_deletes(state.created_nodes, state.created_edges, state.deletes);
  ASSERT_FALSE(beyond.has_value());
  ExpectInvalid(beyond.error(), "GQL created mutation target is missing");
}

TEST_F(GqlMutationExecOps, ReplacementsFollowFirstTouchAndTheOperationCap) {
  // Three rows bind bob, alice, bob, so bob is set twice and alice once.
  Run run = RunSet("MATCH (n) SET n.z = 1", {{Id(bob_)}, {Id(alice_)}, {Id(bob_)}});
  ASSERT_TRUE(run.status.has_value()) << run.status.error().debug_repr();
  // touched_nodes keeps first-touch order and records bob only once.
  EXPECT_EQ(run.state.book.touched_nodes, (std::vector<NodeId>{bob_, alice_}));
  // Collecting replacements changes op_count, so each check works on its own copy of the run's
  // state.
  GqlMutationState copy = run.state;
  auto replacements = gql_collect_target_replacements(copy);
  ASSERT_TRUE(replacements.has_value());
  ASSERT_EQ(replacements->size(), 2u);
  // Replacements follow the touched order, and each carries the stored key, as alice's shows.
  EXPECT_EQ(std::get<txn_replacement::Node>((*replacements)[0]).node_id, bob_);
  EXPECT_EQ(std::get<txn_replacement::Node>((*replacements)[1]).node_id, alice_);
  EXPECT_EQ(std::get<txn_replacement::Node>((*replacements)[1]).key, "alice");
  // One operation per replacement.
  EXPECT_EQ(copy.op_count, 2u);

  // A deleted node is never replaced.
  copy = run.state;
  // bob is deleted, so only alice is replaced. The counters show one update, one delete, and dt1
  // from the second row's repeat on bob.
  copy.deletes.existing_nodes = {bob_};
  replacements = gql_collect_target_replacements(copy);
  ASSERT_TRUE(replacements.has_value());
  ASSERT_EQ(replacements->size(), 1u);
  EXPECT_EQ(CountsText(gql_mutation_change_counts(copy)), "nc0 nu1 nd1 ec0 eu0 ed0 la0 lr0 ps1 pr0 sn0 dt1");

  // Three operations were counted before; the cap is three: the first changed node is the fourth.
  copy = run.state;
  // With 3 operations already counted and a cap of 3, bob's replacement would be operation 4 and
  // is refused, with the attempted count in the message.
  copy.op_count = 3;
  copy.max_mutation_ops = 3;
  auto capped = gql_collect_target_replacements(copy);
  ASSERT_FALSE(capped.has_value());
  ExpectInvalid(capped.error(), "GQL mutation max_mutation_ops exceeded: attempted 4, cap 3");
}

TEST_F(GqlMutationExecOps, RemoveItems) {
  struct Case {
    std::string text;
    std::string counts;
    std::string error;
  };
  // Removing an absent property or label changes nothing. Swapping Admin in and Person out counts
  // one of each, plus dt1 for the second item on the same node. Removing the only label fails.
  const std::vector<Case> cases = {
      {"MATCH (n) REMOVE n.age", "nc0 nu1 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr1 sn0 dt0", ""},
      {"MATCH (n) REMOVE n.nope", "nc0 nu0 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt0", ""},
      {"MATCH (n) REMOVE n:Admin", "nc0 nu0 nd0 ec0 eu0 ed0 la0 lr0 ps0 pr0 sn0 dt0", ""},
      {"MATCH (n) SET n:Admin REMOVE n:Person", "nc0 nu1 nd0 ec0 eu0 ed0 la1 lr1 ps0 pr0 sn0 dt1", ""},
      {"MATCH (n) REMOVE n:Person", "", "cannot remove the last node label"},
      {"MATCH ()-[r]->() REMOVE r.since", "nc0 nu0 nd0 ec0 eu1 ed0 la0 lr0 ps0 pr1 sn0 dt0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Statements with an edge pattern bind knows_; the others bind alice.
    const bool edge = c.text.find("[r]") != std::string::npos;
    Run run = RunSet(c.text, {{Id(edge ? knows_ : alice_)}});
    ASSERT_TRUE(run.status.has_value()) << run.status.error().debug_repr();
    Status status = {};
    // plan_ is the plan RunSet just stored. REMOVE operations run here, after RunSet has applied
    // the SET operations.
    for (const auto& op : plan_.ops) {
      const auto* remove = std::get_if<GqlMutationRemove>(&op);
      if (remove == nullptr) continue;
      // Only row 0 exists, since each case binds a single row.
      status = gql_apply_remove_items(remove->items, run.rows[0], run.state);
      if (!status) break;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(status.has_value());
      ExpectInvalid(status.error(), c.error);
      continue;
    }
    ASSERT_TRUE(status.has_value()) << status.error().debug_repr();
    EXPECT_EQ(CountsText(gql_mutation_change_counts(run.state)), c.counts);
  }

  // On created records: the changed index is remembered; labels go with every occurrence.
  GqlMutationState state;
  // Created with label A twice, to show how duplicate labels are removed.
  state.created_nodes.push_back(
      GqlCreatedNode{{"A", "B", "A"}, "k", Props({{"x", PropValue::integer(1)}}), 1.0f, TxnLocalRef::of_alias("n0")});
  GqlMutationInputRow row;
  row.created_node_aliases.emplace("c", 0);
  row.matched_edges.emplace("r", knows_);
  std::vector<GqlMutationRemoveItem> items;
  // Removing A drops every occurrence and leaves only B.
  items.emplace_back(GqlMutationRemoveLabel{GqlIdentifier{"c", {}}, GqlIdentifier{"A", {}}, {}});
  items.emplace_back(GqlMutationRemoveProperty{GqlIdentifier{"c", {}}, GqlAliasKind::Node, GqlIdentifier{"x", {}}, {}});
  // Both items target created node 0, so its index is recorded in the row's touched set.
  ASSERT_TRUE(gql_apply_remove_items(items, row, state).has_value());
  EXPECT_EQ(state.created_nodes[0].labels, (std::vector<std::string>{"B"}));
  EXPECT_TRUE(state.created_nodes[0].props.empty());
  EXPECT_EQ(row.touched_created_nodes, (std::set<std::uint64_t>{0}));
  std::vector<GqlMutationRemoveItem> on_edge;
  // r is a matched edge, so a label removal on it is refused.
  on_edge.emplace_back(GqlMutationRemoveLabel{GqlIdentifier{"r", {}}, GqlIdentifier{"A", {}}, {}});
  auto refused = gql_apply_remove_items(on_edge, row, state);
  ASSERT_FALSE(refused.has_value());
  ExpectInvalid(refused.error(), "REMOVE node labels require a node target");
}

TEST(GqlMutationExecFinal, ResultChecksAffectedRowsAndTotals) {
  GqlMutationState state;
  // The first node holds two labels and the second one, with distinct keys.
  state.created_nodes.push_back(GqlCreatedNode{{"L", "M"}, "k", {}, 1.0f, TxnLocalRef::of_alias("n0")});
  state.created_nodes.push_back(GqlCreatedNode{{"M"}, "j", {}, 1.0f, TxnLocalRef::of_alias("n1")});
  GqlCreatedNodeKeys keys;
  // keys is filled with one (label, key) pair for each label of each created node, and the
  // comparison shows them in sorted order.
  ASSERT_TRUE(gql_check_mutation_results(state, keys).has_value());
  EXPECT_EQ(keys, (GqlCreatedNodeKeys{{"L", "k"}, {"M", "j"}, {"M", "k"}}));
  // A SET label later gave the second node a pair the first one holds.
  state.created_nodes[1] = GqlCreatedNode{{"M", "L"}, "k", {}, 1.0f, TxnLocalRef::of_alias("n1")};
  // keys is cleared before each call because the check adds to it.
  keys.clear();
  // Node 1 now has key k with M first, and node 0 already holds (M, k), so the error names that
  // pair.
  auto duplicate = gql_check_mutation_results(state, keys);
  ASSERT_FALSE(duplicate.has_value());
  ExpectInvalid(duplicate.error(), "duplicate node CREATE target (M, k) in one statement");

  GqlMutationState windows;
  GqlCreatedEdge edge;
  // A window with valid_from equal to valid_to is empty, and the check needs valid_from strictly
  // below valid_to.
  edge.valid_from = 5;
  edge.valid_to = 5;
  windows.created_edges.push_back(edge);
  keys.clear();
  auto window = gql_check_mutation_results(windows, keys);
  ASSERT_FALSE(window.has_value());
  ExpectInvalid(window.error(), "GQL SET edge validity window requires valid_from < valid_to");
  windows.created_edges.clear();
  // The same window rule applies to the working copy of a loaded edge, here with 9 above 3.
  GqlEdgeTargetState loaded;
  loaded.working.valid_from = 9;
  loaded.working.valid_to = 3;
  windows.edge_targets.emplace(1, loaded);
  window = gql_check_mutation_results(windows, keys);
  ASSERT_FALSE(window.has_value());
  ExpectInvalid(window.error(), "GQL SET edge validity window requires valid_from < valid_to");

  // Affected rows: what survives the statement decides, not what an item once touched.
  GqlMutationState done;
  // Two created nodes; index 1 is deleted below. Node 10 is loaded and unchanged, node 11 changed,
  // node 12 deleted.
  done.created_nodes.resize(2);
  GqlNodeTargetState same;
  same.stored.props = Props({{"a", PropValue::integer(1)}});
  same.working.props = same.stored.props;
  GqlNodeTargetState changed = same;
  changed.working.props = Props({{"a", PropValue::integer(2)}});
  done.node_targets.emplace(10, same);
  done.node_targets.emplace(11, changed);
  done.deletes.created_nodes = {1};
  done.deletes.existing_nodes = {12};
  std::vector<GqlMutationInputRow> rows(6);
  rows[0].created_node_indexes = {0};         // created and kept
  rows[1].created_node_indexes = {1};         // created and deleted again
  rows[2].matched_nodes = {{"n", 10}};        // loaded, unchanged
  rows[3].matched_nodes = {{"n", 11}};        // loaded, changed
  rows[4].matched_nodes = {{"n", 12}};        // deleted
  rows[5].created_node_aliases = {{"c", 1}};  // bound to a node deleted later
  rows[2].affected = true;                    // touched, but the change was undone
  // Rows 0, 3, 4 and 5 count. Row 1's node was created and deleted again, and row 2's target ended
  // unchanged, so the flag set on row 2 earlier is cleared.
  EXPECT_EQ(gql_mark_affected_rows(rows, done), 4u);
  std::vector<bool> flags;
  for (const auto& row : rows) flags.push_back(row.affected);
  EXPECT_EQ(flags, (std::vector<bool>{true, false, false, true, true, true}));

  // The total counts a node created and deleted twice; above the cap it fails with the total.
  done.deletes.existing_edges = {1, 2};
  // A cap equal to the total passes; only a total above the cap fails.
  done.max_mutation_ops = 7;
  auto total = gql_mutation_op_total(done, 1);
  ASSERT_TRUE(total.has_value());
  EXPECT_EQ(*total, 7u);  // 2 created + 1 replacement + 1 node + 1 created node + 2 edges
  // One below the total, so the same count of 7 is refused and reported as attempted.
  done.max_mutation_ops = 6;
  auto over = gql_mutation_op_total(done, 1);
  ASSERT_FALSE(over.has_value());
  ExpectInvalid(over.error(), "GQL mutation max_mutation_ops exceeded: attempted 7, cap 6");

  // The per-step counter fails before the step: at cap 0 the first step is refused with attempted 1.
  GqlMutationState capped;
  capped.max_mutation_ops = 0;
  // The counter is checked before it is raised, so a refused step leaves op_count at 0.
  auto first = gql_mutation_count_op(capped);
  ASSERT_FALSE(first.has_value());
  ExpectInvalid(first.error(), "GQL mutation max_mutation_ops exceeded: attempted 1, cap 0");
  EXPECT_EQ(capped.op_count, 0u);
}

TEST(GqlMutationExecFinal, TargetIdsComeFromItemTargetsAndActionReads) {
  // SET names a and o, REMOVE names r, and the ON CREATE action reads m and b.
  const std::string text =
      "MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-->(o) SET a.x = 1, o:Seen REMOVE r.y "
      "MERGE (m:L {elementKey: 'k'}) ON CREATE SET m.x = m.y + b.w";
  auto lowered = Lower(text);
  ASSERT_TRUE(lowered.has_value()) << lowered.error().debug_repr();
  auto plan = gql_lower_mutation_rows(std::move(*lowered), {}, GqlExecutionOptions{});
  ASSERT_TRUE(plan.has_value()) << plan.error().debug_repr();
  std::vector<GqlMutationInputRow> rows(2);
  // o is null in row 0 and r is null in row 1; null bindings add no ids.
  rows[0].matched_nodes = {{"a", 1}, {"b", 2}, {"o", std::nullopt}};
  rows[0].matched_edges = {{"r", 5}};
  rows[1].matched_nodes = {{"a", 3}, {"b", 20}, {"o", 4}};
  rows[1].matched_edges = {{"r", std::nullopt}};
  // A created alias of the same name as nothing in the read part is never looked up.
  rows[1].created_node_aliases = {{"m", 0}};
  // Node ids come from a, b and o across both rows, and the edge id comes from r in row 0. m is
  // created, not read from the store, so it is never added.
  const GqlMutationTargetIds ids = gql_collect_mutation_target_ids(*plan, rows);
  EXPECT_EQ(ids.nodes, (std::set<NodeId>{1, 2, 3, 4, 20}));
  EXPECT_EQ(ids.edges, (std::set<EdgeId>{5}));

  // Without the action reading b, b is not loaded.
  auto plain = Lower("MATCH (a)-[r]->(b) SET a.x = 1");
  // Here only a is a target and nothing reads b or r.
  ASSERT_TRUE(plain.has_value());
  auto plain_plan = gql_lower_mutation_rows(std::move(*plain), {}, GqlExecutionOptions{});
  ASSERT_TRUE(plain_plan.has_value());
  // The same rows now give only a's ids, 1 and 3, and no edge ids.
  const GqlMutationTargetIds only_a = gql_collect_mutation_target_ids(*plain_plan, rows);
  EXPECT_EQ(only_a.nodes, (std::set<NodeId>{1, 3}));
  EXPECT_TRUE(only_a.edges.empty());
}

}  // namespace
}  // namespace velvaroot
