/*
 * Checks that graph row expressions compile against a binding scope and then evaluate on a bound
 * row. The fixture assigns aliases, sizes a row from the scope, and fills each slot with a loaded,
 * unloaded, null or unbound value, so every case can reach each of these states. Each table case
 * compiles and evaluates in one call, and is checked by its error text first and its value only on
 * success. Later cases cover how binding merges or refuses repeated values, how rows collect node
 * ids, how synthetic paths are checked, and how reading an expression records the fields it needs.
 */
#include <gtest/gtest.h>

#include "rows/expr/eval.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using Op = GraphBinaryOp;
using Fn = GraphScalarFunction;

// A row with a loaded node n, a not-loaded node m, a null node o, an unbound node u, an edge e, a path p
// (nodes not loaded), a null path q, a scalar s holding a node, a scalar x holding 5, and one hidden slot.
class GraphRowEvalTest : public testing::Test {
 protected:
  // Slots are numbered per kind in the order aliases are assigned. So n, m, o and u are node slots
  // 0 to 3, e is edge slot 0, p and q are path slots 0 and 1, and s and x are scalar slots 0 and
  // 1.
  void SetUp() override {
    auto assign = [&](const char* alias, GraphRowSlotKind kind) { ASSERT_TRUE(scope.assign_alias(alias, kind, true)); };
    assign("n", GraphRowSlotKind::Node);
    assign("m", GraphRowSlotKind::Node);
    assign("o", GraphRowSlotKind::Node);
    assign("u", GraphRowSlotKind::Node);
    assign("e", GraphRowSlotKind::Edge);
    assign("p", GraphRowSlotKind::Path);
    assign("q", GraphRowSlotKind::Path);
    assign("s", GraphRowSlotKind::Scalar);
    assign("x", GraphRowSlotKind::Scalar);
    // Occupies hidden slot 0. The slot cases below show that its name is not a usable alias.
    ASSERT_TRUE(scope.assign_hidden("__hidden_edge_occurrence_0", false));
    // The row is built after every assignment, so it has one slot for each alias and for the
    // hidden occurrence.
    row = GraphBindingRow::for_scope(scope);

    GraphNodeValue nv;
    nv.labels = std::vector<std::string>{"Person"};
    nv.key = "ada";
    nv.props = GraphValueMap{{"age", GraphValue(std::int64_t{36})}, {"tags", GraphValue(GraphValueList{})}};
    nv.weight = 0.5f;
    nv.updated_at = 100;
    // n gets node id 1 and a full value. m gets id 2 with no value, so reading its key, props or
    // labels fails while reading its id succeeds.
    ASSERT_TRUE(graph_row_bind_node_slot(row, 0, GraphRowSlotKind::Node, GraphNodeBinding::with_value(1, nv)));
    ASSERT_TRUE(graph_row_bind_node_slot(row, 1, GraphRowSlotKind::Node, GraphNodeBinding::unloaded(2)));
    // o is made null directly rather than through binding. u is never touched, so it stays unbound
    // and reading it reports slot 3.
    row.nodes[2] = GraphSlot<GraphNodeBinding>::null();
    GraphEdgeValue ev;
    ev.label = "KNOWS";
    ev.from = 1;
    ev.to = 2;
    ev.props = GraphValueMap{{"since", GraphValue(std::uint64_t{2001})}};
    ASSERT_TRUE(graph_row_bind_edge_slot(row, 0, GraphRowSlotKind::Edge, GraphEdgeBinding::with_value(9, ev)));
    // One edge between two nodes, so the path length is 1. Its node entries carry ids only, so
    // reading labels of its start or end node fails.
    ASSERT_TRUE(graph_row_bind_path_slot(row, 0, GraphRowSlotKind::Path, *graph_path_binding_from_ids({1, 2}, {9})));
    // q is null, so functions of q yield null instead of failing.
    row.paths[1] = GraphSlot<GraphPathBinding>::null();
    // s holds a copy of n's binding. Property access through s therefore reads age 36, while the
    // id function still refuses it.
    row.scalars[0] = GraphSlot<GraphRowValue>::bound(GraphRowValue(row.nodes[0].content));
    row.scalars[1] = GraphSlot<GraphRowValue>::bound(I(5));
    row.hidden[0] = GraphSlot<GraphHiddenOccurrence>::bound(GraphEdgeOccurrence{9});
  }

  // Compiles against the fixture's scope, then evaluates on its row.
  Result<GraphRowValue> compiled(const GraphExpr& e) {
    auto c = graph_expr_compile(e, scope);
    if (!c) return fail(c.error());
    return graph_row_eval_expr(*c, row);
  }

  GraphBindingScope scope;
  GraphBindingRow row;
};

// Each case expects either an error text or a value. An empty text means success.
TEST_F(GraphRowEvalTest, ThreeValuedLogicAndShortCircuit) {
  // A right operand that would fail if it were evaluated: a division by zero.
  const GraphExpr boom = EBin(Op::Div, EInt(1), EInt(0));
  const GraphExpr five = EInt(5);
  struct Case {
    const char* name;
    GraphExpr expr;
    GraphRowValue expected;
    std::string error;
  };
  // Raised for non-boolean, non-null operands. "false and 5" still returns false because the right
  // side is skipped, but "false or 5" must evaluate 5 and is refused.
  const std::string boolean = "graph row boolean operators require boolean or null operands";
  // Null follows three-valued logic: null AND false is false, null OR true is true, and the other
  // mixes give null. A simple CASE never matches a null operand against a null WHEN, so it falls
  // to ELSE. The float 1.0 matches the unsigned 1 across numeric types.
  const Case cases[] = {
      {"false and boom", EBin(Op::And, EBool(false), boom), B(false), ""},
      {"true or boom", EBin(Op::Or, EBool(true), boom), B(true), ""},
      {"false and 5", EBin(Op::And, EBool(false), five), B(false), ""},
      {"true or 5", EBin(Op::Or, EBool(true), five), B(true), ""},
      {"false or 5", EBin(Op::Or, EBool(false), five), N(), boolean},
      {"1 and true", EBin(Op::And, EInt(1), EBool(true)), N(), boolean},
      {"null and false", EBin(Op::And, ENull(), EBool(false)), B(false), ""},
      {"null and true", EBin(Op::And, ENull(), EBool(true)), N(), ""},
      {"null or false", EBin(Op::Or, ENull(), EBool(false)), N(), ""},
      {"null or true", EBin(Op::Or, ENull(), EBool(true)), B(true), ""},
      {"true and null", EBin(Op::And, EBool(true), ENull()), N(), ""},
      {"false or false", EBin(Op::Or, EBool(false), EBool(false)), B(false), ""},
      {"case stops at the first match",
       E(GraphExprCase{
           std::nullopt, {GraphCaseBranch{EBool(true), EInt(1)}, GraphCaseBranch{EBool(true), boom}}, std::nullopt}),
       I(1), ""},
      {"simple case null operand",
       E(GraphExprCase{Box<GraphExpr>(ENull()), {GraphCaseBranch{ENull(), EInt(1)}}, Box<GraphExpr>(EInt(2))}), I(2),
       ""},
      {"simple case numeric match",
       E(GraphExprCase{Box<GraphExpr>(E(1.0)),
                       {GraphCaseBranch{EInt(2), EInt(0)}, GraphCaseBranch{E(std::uint64_t{1}), EInt(1)}},
                       std::nullopt}),
       I(1), ""},
      {"searched case skips null when",
       E(GraphExprCase{
           std::nullopt, {GraphCaseBranch{ENull(), EInt(1)}, GraphCaseBranch{EBool(true), EInt(2)}}, std::nullopt}),
       I(2), ""},
      {"searched case refuses int when",
       E(GraphExprCase{std::nullopt, {GraphCaseBranch{EInt(1), EInt(1)}}, std::nullopt}), N(), boolean},
      {"no branch no else", E(GraphExprCase{std::nullopt, {GraphCaseBranch{EBool(false), EInt(1)}}, std::nullopt}), N(),
       ""},
      {"coalesce lazy", EFn(Fn::Coalesce, {ENull(), EInt(3), boom}), I(3), ""},
      {"is null", E(GraphExprIsNull{Box<GraphExpr>(ENull())}), B(true), ""},
      {"is not null", E(GraphExprIsNotNull{Box<GraphExpr>(EInt(0))}), B(true), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compiled(c.expr);
    // A fatal check, so a case that fails when it should not (or the reverse) stops here instead
    // of reading a missing value.
    ASSERT_EQ(error_text(r), c.error);
    if (r) {
      EXPECT_TRUE(graph_row_value_eq(*r, c.expected)) << r->debug_repr();
    }
  }
  // An aggregate is refused when compiled, even in a branch that would not be taken.
  const GraphExpr agg_case = E(GraphExprCase{
      std::nullopt, {GraphCaseBranch{EBool(false), EAgg(GraphAggregateFunction::Sum)}}, Box<GraphExpr>(EInt(4))});
  // The aggregate sits in a branch whose condition is false, yet compilation still rejects it.
  EXPECT_EQ(error_text(compiled(agg_case)), "aggregate expressions require graph pipeline projection execution");
}

// Shared table row shape for the slot and field cases.
struct SlotCase {
  const char* name;
  GraphExpr expr;
  GraphRowValue expected;
  std::string error;  // of compile or evaluation; "" = success with `expected`
};

TEST_F(GraphRowEvalTest, SlotsFieldsAndElementFunctions) {
  // Builds the missing-field message. The first argument names where the node came from, such as a
  // bound node, a function argument or a path-derived argument.
  auto node_missing = [](const char* who, const char* field) {
    return fmt::format("graph row node value for {} is missing loaded field '{}'", who, field);
  };
  // Property access on a null node gives null, but on an unloaded node it fails and on an unbound
  // slot it names the slot. Path aliases are refused at compile time even when null. The "id of
  // scalar node" case expects an error, so its U(1) is never compared. In the "in list" case, the
  // integer 36 equals the float 36.0.
  const SlotCase cases[] = {
      {"property", EProp("n", "age"), I(36), ""},
      {"absent property", EProp("n", "nope"), N(), ""},
      {"property of null node", EProp("o", "age"), N(), ""},
      {"property of unloaded", EProp("m", "age"), N(), node_missing("bound node", "props")},
      {"property of unbound", EProp("u", "age"), N(), "graph row node slot 3 is unbound"},
      {"edge property keeps uint", EProp("e", "since"), U(2001), ""},
      {"property of null path", EProp("q", "age"), N(),
       "graph row property expression cannot reference path alias 'q'"},
      {"property of path", EProp("p", "age"), N(), "graph row property expression cannot reference path alias 'p'"},
      {"property of scalar node", EProp("s", "age"), I(36), ""},
      {"unknown alias", EBind("zz"), N(), "graph row references unknown binding 'zz'"},
      {"hidden labels are not aliases", EBind("__hidden_edge_occurrence_0"), N(),
       "graph row references unknown binding '__hidden_edge_occurrence_0'"},
      {"id of unloaded", ENodeField("m", GraphNodeField::Id), U(2), ""},
      {"key of unloaded", ENodeField("m", GraphNodeField::Key), N(), node_missing("bound node", "key")},
      {"weight widened", ENodeField("n", GraphNodeField::Weight), F(0.5), ""},
      {"labels", EFn(Fn::Labels, {EBind("n")}), L({S("Person")}), ""},
      {"labels of unloaded", EFn(Fn::Labels, {EBind("m")}), N(), node_missing("function argument", "labels")},
      {"type", EFn(Fn::Type, {EBind("e")}), S("KNOWS"), ""},
      {"id of scalar node", EFn(Fn::Id, {EBind("s")}), U(1), "graph row function id expects a node or edge"},
      {"id of int", EFn(Fn::Id, {EBind("x")}), N(), "graph row function id expects a node or edge"},
      {"length", EFn(Fn::Length, {EBind("p")}), U(1), ""},
      {"length of null path", EFn(Fn::Length, {EBind("q")}), N(), ""},
      {"path length field", EPathField("p", GraphPathField::Length), U(1), ""},
      {"node ids field", EPathField("p", GraphPathField::NodeIds), L({U(1), U(2)}), ""},
      {"nodes carry ids", EFn(Fn::Nodes, {EBind("p")}), L({NodeRef(1), NodeRef(2)}), ""},
      {"relationships", EFn(Fn::Relationships, {EBind("p")}), L({EdgeRef(9)}), ""},
      {"end node", EFn(Fn::EndNode, {EBind("p")}), NodeRef(2), ""},
      {"labels of start node needs the entry", EFn(Fn::Labels, {EFn(Fn::StartNode, {EBind("p")})}), N(),
       node_missing("path-derived function argument", "labels")},
      {"labels of start node of null path", EFn(Fn::Labels, {EFn(Fn::StartNode, {EBind("q")})}), N(), ""},
      {"labels wrong arity", EFn(Fn::Labels, {}), N(), "graph row function labels expects exactly one argument"},
      {"param", EBin(Op::Add, EParam("limit"), EInt(1)), N(),
       "graph row param 'limit' must be resolved before expression binding"},
      {"aggregate", EAgg(GraphAggregateFunction::Count), N(),
       "aggregate expressions require graph pipeline projection execution"},
      {"in list", EBin(Op::In, EProp("n", "age"), EList({EInt(1), E(36.0)})), B(true), ""},
  };
  for (const SlotCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = compiled(c.expr);
    // The error text is checked before the value, as in the logic table.
    ASSERT_EQ(error_text(k), c.error);
    if (k) {
      EXPECT_TRUE(graph_row_value_eq(*k, c.expected)) << k->debug_repr();
    }
  }
}

// Each expression is built directly and evaluated without compiling, so only the evaluator's own
// checks on slot kind and index apply.
TEST_F(GraphRowEvalTest, CompiledSlotReadsCheckKindAndBounds) {
  // Hand-built slot references that a compiler would never produce: the readers still refuse them.
  struct Case {
    CompiledGraphExpr expr;
    std::string error;
  };
  const Case cases[] = {
      {CompiledGraphExpr(CompiledBinding{{0, GraphRowSlotKind::HiddenOccurrence}}),
       "graph row hidden occurrence slots are not expression bindings"},
      {CompiledGraphExpr(CompiledBinding{{7, GraphRowSlotKind::Edge}}), "graph row edge slot 7 is out of bounds"},
      {CompiledGraphExpr(CompiledNodeField{{0, GraphRowSlotKind::Edge}, GraphNodeField::Id}),
       "graph row binding slot has kind Edge, expected Node"},
      {CompiledGraphExpr(CompiledProperty{{1, GraphRowSlotKind::Scalar}, "a"}),
       "property access requires a map or bound alias"},
      {CompiledGraphExpr(CompiledProperty{{1, GraphRowSlotKind::Path}, "a"}),
       "graph row property expression cannot reference path bindings"},
  };
  // The fixture row has one edge slot, so index 7 is out of bounds. Scalar slot 1 holds the
  // integer 5, not a map, so property access on it fails.
  for (const Case& c : cases) EXPECT_EQ(error_text(graph_row_eval_expr(c.expr, row)), c.error);
}

TEST_F(GraphRowEvalTest, DeepExpressionsFailInsteadOfOverflowingTheStack) {
  GraphExpr deep = EInt(1);
  // Ten levels past the limit, so compiling must return the nesting error rather than recurse
  // without bound.
  for (std::size_t i = 0; i < kGraphMaxNesting + 10; ++i)
    deep = E(GraphExprUnary{GraphUnaryOp::Neg, Box<GraphExpr>(std::move(deep))});
  EXPECT_EQ(error_text(graph_expr_compile(deep, scope)), graph_nesting_error().message());

  // Just inside the limit evaluates (an even number of negations gives the value back).
  GraphExpr ok = EInt(7);
  // The largest even count not above the limit, for example 100 for a limit of 100 or of 101. An
  // even number of negations turns 7 back into 7.
  for (std::size_t i = 0; i < kGraphMaxNesting - (kGraphMaxNesting % 2); ++i) {
    ok = E(GraphExprUnary{GraphUnaryOp::Neg, Box<GraphExpr>(std::move(ok))});
  }
  auto r = compiled(ok);
  // Prints the error message when compiling or evaluating fails.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(graph_row_value_eq(*r, I(7)));
}

TEST_F(GraphRowEvalTest, PathEntriesLoadedByRebindingAreRead) {
  // Binding the same path again merges loaded entries into the stored one, position by position.
  GraphPathBinding loaded = *graph_path_binding_from_ids({1, 2}, {9});
  GraphNodeValue start;
  start.labels = std::vector<std::string>{"Start"};
  // Only entry 0 gets a value. Entry 1 stays id-only, so end-node labels still fail below.
  loaded.nodes[0] = GraphNodeBinding::with_value(1, start);
  // Rebinding the slot with this binding brings the loaded start node into the path already stored
  // there.
  ASSERT_TRUE(graph_row_bind_path_slot(row, 0, GraphRowSlotKind::Path, loaded));
  const GraphExpr start_labels = EFn(Fn::Labels, {EFn(Fn::StartNode, {EBind("p")})});
  const GraphExpr end_labels = EFn(Fn::Labels, {EFn(Fn::EndNode, {EBind("p")})});
  auto r = compiled(start_labels);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(graph_row_value_eq(*r, L({S("Start")})));
  EXPECT_EQ(error_text(compiled(end_labels)),
            "graph row node value for path-derived function argument is missing loaded field 'labels'");
  // The merged entry carries its id, filled in from the entry.
  EXPECT_EQ(*row.paths[0].content.nodes[0].value->id, 1u);
}

// Works without the fixture: one node alias and one path alias give node slot 0 and path slot 0.
TEST(GraphRowBinding, BindingMergesAndRefusesConflicts) {
  GraphBindingScope scope;
  ASSERT_TRUE(scope.assign_alias("n", GraphRowSlotKind::Node, true));
  ASSERT_TRUE(scope.assign_alias("p", GraphRowSlotKind::Path, true));
  // A second assignment of the same alias is refused even with a different kind.
  EXPECT_EQ(error_text(scope.assign_alias("n", GraphRowSlotKind::Edge, false)),
            "graph row binding alias 'n' is already assigned a slot");
  EXPECT_EQ(error_text(scope.assign_alias("", GraphRowSlotKind::Edge, false)),
            "graph row binding alias must be non-empty");
  // Internal names occupy a slot but lookup does not find them, as with hidden occurrences.
  ASSERT_TRUE(scope.assign_internal("__internal", false));
  EXPECT_FALSE(scope.lookup("__internal"));
  GraphBindingRow row = GraphBindingRow::for_scope(scope);

  GraphNodeValue with_key;
  with_key.key = "k";
  with_key.props = GraphValueMap{{"a", GraphValue(std::int64_t{1})}};
  GraphNodeValue with_props;
  with_props.props = GraphValueMap{{"a", GraphValue(std::int64_t{2})}, {"b", GraphValue(true)}};
  // Both bindings use id 5, so the second merges into the first. The key comes from the first
  // value, "a" keeps its first value 1, "b" is added, and the id is filled in from the binding.
  ASSERT_TRUE(graph_row_bind_node_slot(row, 0, GraphRowSlotKind::Node, GraphNodeBinding::with_value(5, with_key)));
  ASSERT_TRUE(graph_row_bind_node_slot(row, 0, GraphRowSlotKind::Node, GraphNodeBinding::with_value(5, with_props)));
  const GraphNodeValue& merged = *row.nodes[0].content.value;
  EXPECT_EQ(*merged.key, "k");
  EXPECT_EQ(*merged.id, 5u);
  EXPECT_EQ(GraphValue(*merged.props).debug_repr(), "Map({\"a\": Int(1), \"b\": Bool(true)})");

  // A different id in the same slot is a conflict rather than a merge.
  EXPECT_EQ(error_text(graph_row_bind_node_slot(row, 0, GraphRowSlotKind::Node, GraphNodeBinding::unloaded(6))),
            "graph row conflicting node binding");
  GraphNodeValue wrong_id;
  // A value whose own id differs from its binding's id is refused.
  wrong_id.id = 8;
  EXPECT_EQ(
      error_text(graph_row_bind_node_slot(row, 0, GraphRowSlotKind::Node, GraphNodeBinding::with_value(5, wrong_id))),
      "graph row node element id 8 does not match binding id 5");
  EXPECT_EQ(error_text(graph_row_bind_node_slot(row, 0, GraphRowSlotKind::Edge, GraphNodeBinding::unloaded(5))),
            "graph row binding slot has kind Edge, expected Node");
  // The scope has one node alias, so index 3 does not exist.
  EXPECT_EQ(error_text(graph_row_bind_node_slot(row, 3, GraphRowSlotKind::Node, GraphNodeBinding::unloaded(5))),
            "graph row node slot 3 is out of bounds");

  ASSERT_TRUE(graph_row_bind_path_slot(row, 0, GraphRowSlotKind::Path, *graph_path_binding_from_ids({1, 2}, {3})));
  // Same node ids but a different edge id, so the paths conflict.
  EXPECT_EQ(
      error_text(graph_row_bind_path_slot(row, 0, GraphRowSlotKind::Path, *graph_path_binding_from_ids({1, 2}, {4}))),
      "graph row conflicting path binding");
  // A null path slot cannot be filled by binding later.
  row.paths[0] = GraphSlot<GraphPathBinding>::null();
  EXPECT_EQ(error_text(graph_row_bind_path_slot(row, 0, GraphRowSlotKind::Path, *graph_path_binding_from_ids({1}, {}))),
            "graph row null path binding cannot be rebound");

  GraphBindingRow other = GraphBindingRow::for_scope(scope);
  ASSERT_TRUE(graph_row_bind_node_slot(other, 0, GraphRowSlotKind::Node, GraphNodeBinding::unloaded(2)));
  GraphBindingRow null_row = GraphBindingRow::for_scope(scope);
  null_row.nodes[0] = GraphSlot<GraphNodeBinding>::null();
  // Ids 5, 2, null, 5 and unbound. The result is 2 and 5: ascending, with the duplicate 5 removed,
  // and nothing taken from the null or unbound slots.
  const GraphBindingRow rows[] = {row, other, null_row, row, GraphBindingRow::for_scope(scope)};
  EXPECT_EQ(*graph_rows_collect_node_ids(rows, 0, GraphRowSlotKind::Node), (std::vector<NodeId>{2, 5}));
  // Slot bounds are checked even when collecting over many rows.
  EXPECT_EQ(error_text(graph_rows_collect_node_ids(rows, 1, GraphRowSlotKind::Node)),
            "graph row node slot 1 is out of bounds");

  // Two node ids need exactly one edge id, so two edge ids are refused.
  EXPECT_EQ(error_text(graph_row_build_synthetic_path({1, 2}, {3, 4}, {}, {})),
            "graph row path must have exactly one more node id than edge id, got 2 node id(s) and 2 edge id(s)");
  // When values are given, their count must equal the count of ids.
  EXPECT_EQ(error_text(graph_row_build_synthetic_path({1, 2}, {3}, {GraphNodeBinding::unloaded(1)}, {})),
            "graph row synthetic path has 2 node ids but 1 node values");
  // Values in reverse order of the ids are refused.
  EXPECT_EQ(error_text(graph_row_build_synthetic_path({1, 2}, {3},
                                                      {GraphNodeBinding::unloaded(2), GraphNodeBinding::unloaded(1)},
                                                      {GraphEdgeBinding::unloaded(3)})),
            "graph row synthetic path node values must match node id order");
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

using namespace rows_testing;
using Fn = GraphScalarFunction;

// Collection walks an expression and merges what it reads into the needs maps, keyed by alias.
TEST(GraphRowNeedsCollection, ExpressionsRecordTheFieldsTheyRead) {
  GraphBindingScope scope;
  for (auto [alias, kind] : {std::pair{"n", GraphRowSlotKind::Node}, std::pair{"e", GraphRowSlotKind::Edge},
                             std::pair{"p", GraphRowSlotKind::Path}, std::pair{"s", GraphRowSlotKind::Scalar}}) {
    // Aliases are assigned with false here, where the evaluation fixture passes true.
    ASSERT_TRUE(scope.assign_alias(alias, kind, false));
  }
  GraphOutputNeeds needs;
  // Every call merges into the same needs object, so the expectations below see the union of all
  // calls.
  auto collect = [&](const GraphExpr& e) {
    return graph_expr_collect_needs(e, scope, needs, GraphNeedClass::Residual);
  };
  // The same property read twice yields one "age" key.
  ASSERT_TRUE(collect(EBin(GraphBinaryOp::And, EProp("n", "age"), EProp("n", "age"))));
  ASSERT_TRUE(collect(ENodeField("n", GraphNodeField::CreatedAt)));
  ASSERT_TRUE(collect(ENodeField("n", GraphNodeField::Id)));
  // Collection does not fail for these aliases, and neither adds an entry, as the size checks
  // below confirm.
  ASSERT_TRUE(collect(EProp("s", "x"))) << "a scalar alias adds nothing; compilation refuses it";
  ASSERT_TRUE(collect(EProp("zz", "x"))) << "an unknown alias adds nothing; compilation reports it";
  ASSERT_TRUE(collect(EFn(Fn::Labels, {EFn(Fn::StartNode, {EBind("p")})})));
  ASSERT_TRUE(collect(EFn(Fn::Type, {EBind("e")})));
  // Path property access is refused during collection with the same text compilation uses.
  EXPECT_EQ(error_text(collect(EProp("p", "x"))), "graph row property expression cannot reference path alias 'p'");

  // Only n is recorded among nodes, because s and zz contributed nothing.
  ASSERT_EQ(needs.nodes.size(), 1u);
  EXPECT_EQ(needs.nodes["n"],
            (GraphNodeNeeds{PropertySelection::keys({"age"}), false, true, GraphVectorSelection::None}));
  ASSERT_EQ(needs.edges.size(), 1u);
  // Reading an edge's type leaves its needs at their defaults.
  EXPECT_EQ(needs.edges["e"], GraphEdgeNeeds{});
  GraphPathNeeds want_path;
  want_path.start = GraphNodeNeeds{};
  want_path.node_ids = true;
  // The path entry comes from labels(startNode(p)): a default start-node entry plus the node id
  // list.
  EXPECT_EQ(needs.paths["p"], want_path);

  // labels(head(nodes(p))): only the inner nodes(p) adds its id list; the outer labels adds nothing.
  GraphOutputNeeds fresh;
  // A fresh needs object, so only this expression contributes.
  ASSERT_TRUE(graph_expr_collect_needs(EFn(Fn::Labels, {EFn(Fn::Head, {EFn(Fn::Nodes, {EBind("p")})})}), scope, fresh,
                                       GraphNeedClass::Output));
  ASSERT_EQ(fresh.paths.size(), 1u);
  GraphPathNeeds ids_only;
  ids_only.node_ids = true;
  EXPECT_EQ(fresh.paths["p"], ids_only);

  // A merge the class refuses leaves the entry as it was.
  GraphOutputNeeds with_all;
  // A preset entry selecting all properties, which the Order class refuses to merge into.
  with_all.nodes["n"] = GraphNodeNeeds{PropertySelection::all(), false, false, GraphVectorSelection::None};
  EXPECT_EQ(error_text(graph_expr_collect_needs(EProp("n", "k"), scope, with_all, GraphNeedClass::Order)),
            "PropertySelection::All is only valid for final output needs, not order needs");
  // The refused merge changed nothing: the selection still covers all properties.
  EXPECT_TRUE(with_all.nodes["n"].props.is_all());
}

}  // namespace
}  // namespace velvaroot
