// Mutation input rows: page rows of the read part (made by hand in the column layout that the lowering of
// real statements plans) converted into input rows, and row-time evaluation of the expressions the read
// part does not compute.
#include <gtest/gtest.h>

#include "gql/lower/lower_const.hpp"
#include "gql/exec/mutation_exec_rows.hpp"
#include "gql/gql_mutation_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;

// Lowers the text and then runs the rows stage with the same parameters and default execution
// options. On either failure it records a non-fatal failure and returns a default plan, so the
// calling test keeps going and fails on its own checks; ColumnNames, for instance, gives an empty
// list when there is no read prefix.
GqlMutationPlan Finish(std::string_view text, const GqlParamMap& params = {}) {
  auto plan = Lower(text, params);
  if (!plan) {
    ADD_FAILURE() << plan.error().debug_repr();
    return {};
  }
  auto finished = gql_lower_mutation_rows(std::move(*plan), params, GqlExecutionOptions{});
  if (!finished) {
    ADD_FAILURE() << finished.error().debug_repr();
    return {};
  }
  return std::move(*finished);
}

// Flattens the names of each read-prefix column in column order. These are the positions that
// Convert's cells must follow. A path column gives two names, node ids then edge ids, as PathCells
// shows.
std::vector<std::string> ColumnNames(const GqlMutationPlan& plan) {
  std::vector<std::string> names;
  if (!plan.read_prefix) return names;
  for (const auto& column : plan.read_prefix->columns) {
    for (auto& name : gql_mutation_column_names(column)) names.push_back(std::move(name));
  }
  return names;
}

// Recomputes the row-time needs from the plan on every call and converts the parameters to graph
// values. It then passes the cells, matched by position to ColumnNames, with one value slot per
// plan expression.
Result<GqlMutationInputRow> Convert(const GqlMutationPlan& plan, std::vector<GraphValue> cells,
                                    const GqlParamMap& params = {}) {
  const auto needs = gql_mutation_row_expr_needs(plan);
  const GraphParamMap graph_params = gql_params_to_graph_values(params);
  return gql_mutation_prefix_row(cells, plan, plan.expressions.size(), needs, graph_params);
}

// Builds a List of signed Int cells, the untyped id form; for example, Ids({7}) prints as
// List([Int(7)]).
GraphValue Ids(std::initializer_list<std::int64_t> ids) {
  GraphValueList list;
  for (auto id : ids) list.emplace_back(id);
  return GraphValue(std::move(list));
}

// Because ASSERT_FALSE is inside a void helper, a success here only leaves the helper; the
// caller's loop goes on to its next case.
void ExpectInvalid(const Result<GqlMutationInputRow>& got, std::string_view message) {
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(got.error().message(), message);
}

// The plan has columns id_a and id_r. Null, UInt, non-negative Int, and node or edge ids are
// accepted for a node alias, because the id tag is not checked against the alias kind. A negative
// Int, Float, String or List is refused, and the message shows the cell.
TEST(GqlMutationExecRows, IdCellsBecomeMatchedIdsOrFailWithTheValue) {
  const GqlMutationPlan plan = Finish("MATCH (a)-[r]->(b) SET a.x = 1, r.y = 2");
  ASSERT_EQ(ColumnNames(plan), (std::vector<std::string>{"_gql_mut_id_a", "_gql_mut_id_r"}));
  struct Case {
    GraphValue cell;
    std::optional<std::uint64_t> id;  // for an accepted cell
    std::string error;                // for a refused one
  };
  const std::vector<Case> cases = {
      {GraphValue::null(), std::nullopt, ""},
      {GraphValue(std::uint64_t{7}), 7, ""},
      {GraphValue(std::int64_t{7}), 7, ""},
      {GraphValue(std::int64_t{0}), 0, ""},
      {GraphValue::node_id(9), 9, ""},
      {GraphValue::edge_id(11), 11, ""},
      {GraphValue(std::uint64_t{UINT64_MAX}), UINT64_MAX, ""},
      {GraphValue(std::int64_t{-1}), std::nullopt, "mutation read-prefix alias 'a' returned non-id value Int(-1)"},
      {GraphValue(1.0), std::nullopt, "mutation read-prefix alias 'a' returned non-id value Float(1.0)"},
      {GraphValue(std::string("7")), std::nullopt,
       "mutation read-prefix alias 'a' returned non-id value String(\"7\")"},
      {Ids({7}), std::nullopt, "mutation read-prefix alias 'a' returned non-id value List([Int(7)])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell.debug_repr());
    auto row = Convert(plan, {c.cell, GraphValue(std::uint64_t{3})});
    if (!c.error.empty()) {
      // The message embeds the value's debug form; compare against the form the value itself prints.
      const std::string expected = "mutation read-prefix alias 'a' returned non-id value " + c.cell.debug_repr();
      ExpectInvalid(row, expected);
      // Also pins the literal in the table, so a change to the message prefix or to the value's
      // debug form shows up in both places.
      EXPECT_EQ(expected, c.error);
      continue;
    }
    ASSERT_TRUE(row.has_value()) << row.error().debug_repr();
    // A null cell still leaves an entry for a, holding no id, so the key must be present before
    // the comparison with c.id.
    ASSERT_TRUE(row->matched_nodes.contains("a"));
    EXPECT_EQ(row->matched_nodes.at("a"), c.id);
    EXPECT_EQ(row->matched_edges.at("r"), std::optional<std::uint64_t>(3));
    // This plan has no path or scalar columns, so those maps stay empty on every accepted row.
    EXPECT_TRUE(row->paths.empty());
    EXPECT_TRUE(row->scalars.empty());
  }
}

// Only x is planned as a column, because DETACH DELETE targets x alone. A null cell, as an
// unmatched OPTIONAL MATCH leaves it, still puts x in the row, with no id.
TEST(GqlMutationExecRows, OptionalAliasThatMatchedNothingIsPresentWithoutId) {
  const GqlMutationPlan plan = Finish("MATCH (a) OPTIONAL MATCH (a)-[e]->(x) DETACH DELETE x");
  ASSERT_EQ(ColumnNames(plan), (std::vector<std::string>{"_gql_mut_id_x"}));
  auto row = Convert(plan, {GraphValue::null()});
  ASSERT_TRUE(row.has_value()) << row.error().debug_repr();
  ASSERT_EQ(row->matched_nodes.size(), 1u);
  EXPECT_FALSE(row->matched_nodes.at("x").has_value());
}

// Path p takes two columns, node ids then edge ids. A path resolves only when both cells are lists
// of valid ids.
TEST(GqlMutationExecRows, PathCells) {
  const GqlMutationPlan plan = Finish("MATCH p = (a)-->(b) CREATE (:L {elementKey: 'k'}) RETURN p");
  ASSERT_EQ(ColumnNames(plan), (std::vector<std::string>{"_gql_mut_path_nodes_p", "_gql_mut_path_edges_p"}));
  struct Case {
    GraphValue nodes;
    GraphValue edges;
    std::optional<GqlMutationPathIds> path;
    std::string error;
  };
  const GraphValueList typed_nodes = {GraphValue::node_id(1), GraphValue::node_id(2)};
  const GraphValueList typed_edges = {GraphValue::edge_id(5)};
  // An edge-tagged id used as a node id, for the last case.
  const GraphValueList crossed = {GraphValue::edge_id(1)};
  const std::vector<Case> cases = {
      {Ids({1, 2}), Ids({5}), GqlMutationPathIds{{1, 2}, {5}}, ""},
      {GraphValue(typed_nodes), GraphValue(typed_edges), GqlMutationPathIds{{1, 2}, {5}}, ""},
      {Ids({4}), Ids({}), GqlMutationPathIds{{4}, {}}, ""},
      // Either cell null: the whole path is absent, even when the other is a good list.
      {GraphValue::null(), Ids({5}), std::nullopt, ""},
      {Ids({1, 2}), GraphValue::null(), std::nullopt, ""},
      {GraphValue(std::int64_t{1}), Ids({5}), std::nullopt,
       "mutation read-prefix path alias 'p' returned non-list node_ids value Int(1)"},
      {Ids({1, 2}), GraphValue(std::string("x")), std::nullopt,
       "mutation read-prefix path alias 'p' returned non-list edge_ids value String(\"x\")"},
      {Ids({1, -2}), Ids({5}), std::nullopt, "mutation read-prefix alias 'p' returned non-id value Int(-2)"},
      {Ids({1, 2}), GraphValue(GraphValueList{GraphValue(1.5)}), std::nullopt,
       "mutation read-prefix alias 'p' returned non-id value Float(1.5)"},
      {GraphValue(GraphValueList{GraphValue::node_id(1), GraphValue::null()}), Ids({5}), std::nullopt,
       "mutation read-prefix path alias 'p' returned null node_ids entry"},
      {Ids({1, 2}), GraphValue(GraphValueList{GraphValue::null()}), std::nullopt,
       "mutation read-prefix path alias 'p' returned null edge_ids entry"},
      // The id tag is not checked against the column.
      {GraphValue(crossed), GraphValue(GraphValueList{GraphValue::node_id(8)}), GqlMutationPathIds{{1}, {8}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes.debug_repr() + " / " + c.edges.debug_repr());
    // Cells go in column order: node list first, then edge list.
    auto row = Convert(plan, {c.nodes, c.edges});
    if (!c.error.empty()) {
      ExpectInvalid(row, c.error);
      continue;
    }
    ASSERT_TRUE(row.has_value()) << row.error().debug_repr();
    ASSERT_TRUE(row->paths.contains("p"));
    // The comparison is against an optional, so the null-cell cases expect the key to be present
    // with no path.
    EXPECT_EQ(row->paths.at("p"), c.path);
    // The CREATE's elementKey is a constant, evaluated for the row.
    ASSERT_EQ(row->values.size(), 1u);
    // This holds even when the path is absent: the constant is evaluated for every row whatever
    // the read-prefix cells hold.
    ASSERT_TRUE(row->values[0].has_value());
    EXPECT_TRUE(graph_value_eq(*row->values[0], GraphValue(std::string("k"))));
  }
}

// Each case supplies only a prefix of a full row. The messages show the check order: id columns,
// then path node columns, path edge columns, scalar columns and expression columns. With one cell
// for the a,r plan, the missing r is reported as an internal column.
TEST(GqlMutationExecRows, MissingCellsNameTheColumnKind) {
  struct Case {
    std::string text;
    std::size_t cells;  // the first `cells` cells of a full row are supplied
    std::string error;
  };
  const std::vector<Case> cases = {
      {"MATCH (a)-[r]->(b) SET a.x = 1, r.y = 2", 0, "mutation read prefix returned fewer internal columns than planned"},
      {"MATCH (a)-[r]->(b) SET a.x = 1, r.y = 2", 1, "mutation read prefix returned fewer internal columns than planned"},
      {"MATCH p = (a)-->(b) CREATE (:L {elementKey: 'k'}) RETURN p", 0,
       "mutation read prefix returned fewer path node columns than planned"},
      {"MATCH p = (a)-->(b) CREATE (:L {elementKey: 'k'}) RETURN p", 1,
       "mutation read prefix returned fewer path edge columns than planned"},
      {"MATCH (a:L) WITH a, 5 AS k SET a.x = k", 1, "mutation read prefix returned fewer scalar columns than planned"},
      {"MATCH (a:L) WITH a, 5 AS k SET a.x = k", 2,
       "mutation read prefix returned fewer expression columns than planned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.cells));
    const GqlMutationPlan plan = Finish(c.text);
    std::vector<GraphValue> cells;
    // Every supplied cell is Int(1), which is a valid id and a valid scalar, so only the cell
    // count can fail.
    for (std::size_t i = 0; i < c.cells; ++i) cells.emplace_back(Ids({1}).as<GraphValueList>().front());
    ExpectInvalid(Convert(plan, cells), c.error);
  }
}

TEST(GqlMutationExecRows, ScalarAndExpressionColumnsAndExtraCells) {
  // Columns follow the plan: id a, then scalar k, then the SET expression, giving three cells plus
  // one extra.
  const GqlMutationPlan plan = Finish("MATCH (a:L) WITH a, 5 AS k SET a.x = k");
  ASSERT_EQ(ColumnNames(plan), (std::vector<std::string>{"_gql_mut_id_a", "_gql_mut_scalar_k", "_gql_mut_expr_0"}));
  // The expression cell is taken as the read part computed it, even when it disagrees with the scalar: the
  // expression is not evaluated a second time. Cells beyond the plan are ignored.
  auto row = Convert(plan, {GraphValue(std::int64_t{4}), GraphValue(std::int64_t{5}), GraphValue(std::string("s")),
                            GraphValue(std::int64_t{99})});
  ASSERT_TRUE(row.has_value()) << row.error().debug_repr();
  // Int(4) in the id column becomes node id 4.
  EXPECT_EQ(row->matched_nodes.at("a"), std::optional<std::uint64_t>(4));
  EXPECT_TRUE(graph_value_eq(row->scalars.at("k"), GraphValue(std::int64_t{5})));
  ASSERT_EQ(row->values.size(), 1u);
  // Slot 0 holds "s" from the expression cell, not k's 5 and not 5 recomputed.
  EXPECT_TRUE(graph_value_eq(*row->values[0], GraphValue(std::string("s"))));
}

TEST(GqlMutationExecRows, ExpressionColumnNotReevaluatedWhenItNeedsTheStore) {
  // a.y + 1 needs the loaded node a; evaluating it here would fail, so the value must come from the cell.
  const GqlMutationPlan plan = Finish("MATCH (a:L) SET a.x = a.y + 1");
  ASSERT_EQ(ColumnNames(plan), (std::vector<std::string>{"_gql_mut_id_a", "_gql_mut_expr_0"}));
  // The needs come from the plan alone; no row-time slots means Convert copies every value from
  // the cells.
  const auto needs = gql_mutation_row_expr_needs(plan);
  EXPECT_TRUE(needs.slots.empty());
  auto row = Convert(plan, {GraphValue(std::int64_t{1}), GraphValue(std::int64_t{42})});
  ASSERT_TRUE(row.has_value()) << row.error().debug_repr();
  EXPECT_TRUE(graph_value_eq(*row->values[0], GraphValue(std::int64_t{42})));
}

// Only slots whose expressions use just constants and parameters are listed, and none of these
// cases needs an alias. A property read such as a.y + 1 gives no slot, and in the last case the
// RETURN, ORDER BY and SKIP add none beside the SET's $p.
TEST(GqlMutationExecRows, RowTimeSlotsAreConstantsAndParametersOnly) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> slots;
  };
  const std::vector<Case> cases = {
      {"MATCH (a:L) SET a.x = 1", {0}},
      {"MATCH (a:L) SET a.x = a.y + 1", {}},
      {"CREATE (n:L {elementKey: 'k', x: $p})", {0, 1}},
      // The action value reads the merged alias: only its MERGE can evaluate it.
      {"MATCH (a:L) WITH a, 5 AS k MERGE (m:L {elementKey: 'z'}) ON CREATE SET m.x = k + m.y", {0}},
      {"MATCH (a)-[r]->(b) SET a.x = $p RETURN b.name AS n ORDER BY r.w SKIP $s", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both parameters are passed to every case, including those that use neither.
    const GqlMutationPlan plan = Finish(c.text, Params({"p", "s"}));
    const auto needs = gql_mutation_row_expr_needs(plan);
    EXPECT_EQ(needs.slots, c.slots);
    EXPECT_TRUE(needs.aliases.empty());
  }
}

// With no read prefix, gql_mutation_empty_input_row makes a row with one slot per expression and
// evaluates the needed ones. With p = 40 the values are "kx", 40 + 2 = 42 and [1, 40].
TEST(GqlMutationExecRows, StatementWithoutReadPartEvaluatesItsValues) {
  GqlParamMap params;
  params.emplace("p", GqlParamValue{std::int64_t{40}});
  const GqlMutationPlan plan = Finish("CREATE (n:L {elementKey: 'kx', v: $p + 2, w: [1, $p]})", params);
  EXPECT_FALSE(plan.read_prefix.has_value());
  const auto needs = gql_mutation_row_expr_needs(plan);
  auto row = gql_mutation_empty_input_row(plan.expressions.size(), plan.expressions, needs,
                                          gql_params_to_graph_values(params));
  ASSERT_TRUE(row.has_value()) << row.error().debug_repr();
  ASSERT_EQ(row->values.size(), 3u);
  EXPECT_TRUE(graph_value_eq(*row->values[0], GraphValue(std::string("kx"))));
  EXPECT_TRUE(graph_value_eq(*row->values[1], GraphValue(std::int64_t{42})));
  EXPECT_TRUE(graph_value_eq(*row->values[2],
                             GraphValue(GraphValueList{GraphValue(std::int64_t{1}), GraphValue(std::int64_t{40})})));
  EXPECT_TRUE(row->matched_nodes.empty());
  // Building the row marks nothing as affected.
  EXPECT_FALSE(row->affected);

  // A value already present is kept: evaluation fills unset slots only.
  GqlMutationInputRow preset;
  preset.values.resize(3);
  preset.values[1] = GraphValue(std::string("kept"));
  // This overload takes the slots and aliases as separate arguments rather than the needs object.
  ASSERT_TRUE(gql_eval_mutation_row_exprs(preset, plan.expressions, needs.slots, needs.aliases,
                                          gql_params_to_graph_values(params))
                  .has_value());
  EXPECT_TRUE(graph_value_eq(*preset.values[1], GraphValue(std::string("kept"))));
  EXPECT_TRUE(graph_value_eq(*preset.values[0], GraphValue(std::string("kx"))));
}

TEST(GqlMutationExecRows, RowTimeEvaluationBindsTheNeededAliases) {
  // Slot 0 reads a scalar alias and slot 1 a node id; both come from the row, bound once.
  const GqlMutationPlan plan = Finish("MATCH (a:L) WITH a, 5 AS k SET a.x = k + 1, a.y = id(a)");
  // The row is built by hand instead of through Convert, with a slot for each plan expression and
  // the two aliases the expressions read.
  GqlMutationInputRow row;
  row.values.resize(plan.expressions.size());
  row.matched_nodes.emplace("a", 12);
  row.scalars.emplace("k", GraphValue(std::int64_t{5}));
  const std::vector<std::uint64_t> slots = {0, 1};
  const GqlNameSet aliases = {"a", "k"};
  auto status = gql_eval_mutation_row_exprs(row, plan.expressions, slots, aliases, {});
  ASSERT_TRUE(status.has_value()) << status.error().debug_repr();
  // k = 5 from the row, so k + 1 gives 6.
  EXPECT_TRUE(graph_value_eq(*row.values[0], GraphValue(std::int64_t{6})));
  ASSERT_TRUE(row.values[1].has_value());
  // id() comes back as a plain number; its exact integer kind is the graph-row layer's business.
  const GraphValue& id = *row.values[1];
  // Either UInt 12 or Int 12 passes, because only the number is fixed.
  const bool twelve = (id.kind() == GraphValueKind::UInt && id.as<std::uint64_t>() == 12) ||
                      (id.kind() == GraphValueKind::Int && id.as<std::int64_t>() == 12);
  EXPECT_TRUE(twelve) << id.debug_repr();

  // A slot the plan does not have.
  GqlMutationInputRow other;
  const std::vector<std::uint64_t> missing = {7};
  // Slot 7 is past the plan's expressions; the error names the slot id rather than an alias.
  auto refused = gql_eval_mutation_row_exprs(other, plan.expressions, missing, {}, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(refused.error().message(), "mutation operation expression id 7 is not available");
}

TEST(GqlMutationExecRows, CompiledExpressionsAreReusedOnlyForRowsBindingAlike) {
  // One statement's needs carry the compiled expressions from row to row; a row that binds the needed
  // alias differently (here: not at all) must get its own compilation, and the next row the right one again.
  const GqlMutationPlan plan = Finish("MATCH (a:L) WITH a, 5 AS k SET a.x = k + $p", Params({"p"}));
  // The needs object is built by hand: one slot (0), one alias (k), every row_independent entry
  // false and shared_values sized to the expression count. The whole object is then given to the
  // overload that takes it, unchanged for every row.
  GqlMutationRowExprNeeds needs;
  needs.slots = {0};
  needs.aliases = {"k"};
  needs.row_independent.assign(plan.expressions.size(), false);
  needs.shared_values.resize(plan.expressions.size());
  const GraphParamMap params{{"p", GraphParamValue(std::int64_t{100})}};
  struct Case {
    std::optional<std::int64_t> k;  // none: the row lacks k
    std::int64_t expected;
    std::string error;
  };
  // With p = 100: k = 5 gives 105, k = 7 gives 107, a row without k fails, and k = 1 then gives
  // 101. This shows that the failed row did not leave a wrong compilation behind.
  const Case cases[] = {
      {5, 105, ""},
      {7, 107, ""},
      {std::nullopt, 0, "graph row references unknown binding 'k'"},
      {1, 101, ""},
  };
  for (const Case& c : cases) {
    // Shows -1 for the row that lacks k.
    SCOPED_TRACE(c.k ? *c.k : -1);
    GqlMutationInputRow row;
    row.values.resize(plan.expressions.size());
    if (c.k) row.scalars.emplace("k", GraphValue(*c.k));
    auto status = gql_eval_mutation_row_exprs(row, plan.expressions, needs, params);
    if (!c.error.empty()) {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(status.has_value()) << status.error().debug_repr();
    EXPECT_TRUE(graph_value_eq(*row.values[0], GraphValue(c.expected))) << row.values[0]->debug_repr();
  }
}

// Unloaded node and edge bindings, and a path holding one node id, are each refused with the same
// CREATE message; a string and null pass through as graph values.
TEST(GqlMutationExecRows, OperationValuesRefuseGraphElements) {
  GraphPathBinding path;
  path.node_ids = {1};
  const std::vector<GraphRowValue> refused = {GraphRowValue(GraphNodeBinding::unloaded(1)),
                                              GraphRowValue(GraphEdgeBinding::unloaded(2)), GraphRowValue(path)};
  for (const auto& value : refused) {
    auto got = gql_operation_value_from_graph(value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(got.error().message(), "GQL CREATE operation expression cannot produce graph elements");
  }
  auto text = gql_operation_value_from_graph(GraphRowValue("t"));
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(graph_value_eq(*text, GraphValue(std::string("t"))));
  auto null = gql_operation_value_from_graph(GraphRowValue::null());
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->is_null());
}

TEST(GqlMutationExecRows, SequenceStopsAtTheFirstBadRow) {
  const GqlMutationPlan plan = Finish("MATCH (a:L) SET a.x = 1");
  const std::vector<std::vector<GraphValue>> page = {
      {GraphValue(std::int64_t{1})}, {GraphValue(std::int64_t{-5})}, {GraphValue(std::int64_t{3})}};
  const auto needs = gql_mutation_row_expr_needs(plan);
  const GraphParamMap params;
  // Rows are produced one at a time by next(). An engaged outer optional means a row result was
  // produced; an empty one means the sequence has ended.
  GqlMutationPrefixRows sequence(page, plan, plan.expressions.size(), needs, params);
  auto first = sequence.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->matched_nodes.at("a"), std::optional<std::uint64_t>(1));
  // Slot 0 is the constant 1 from SET a.x = 1, evaluated at row time.
  EXPECT_TRUE(graph_value_eq(*(*first)->values[0], GraphValue(std::int64_t{1})));
  auto second = sequence.next();
  ASSERT_TRUE(second.has_value());
  ExpectInvalid(*second, "mutation read-prefix alias 'a' returned non-id value Int(-5)");
  // After the failing row the sequence ends, so the valid third row is never produced.
  EXPECT_FALSE(sequence.next().has_value());

  // The all-at-once form fails the whole page with the first row error.
  auto all = gql_mutation_prefix_rows(page, plan, plan.expressions.size(), needs, params);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(), "mutation read-prefix alias 'a' returned non-id value Int(-5)");

  // Int 1 and UInt 2 both convert, giving two rows in page order.
  const std::vector<std::vector<GraphValue>> good = {{GraphValue(std::int64_t{1})}, {GraphValue(std::uint64_t{2})}};
  auto rows = gql_mutation_prefix_rows(good, plan, plan.expressions.size(), needs, params);
  ASSERT_TRUE(rows.has_value()) << rows.error().debug_repr();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].matched_nodes.at("a"), std::optional<std::uint64_t>(2));
}

}  // namespace
}  // namespace velvaroot
