/*
 * Checks that GraphNodeColumns turns reads of a node's properties into reads of scalar columns
 * without changing any result, and that it refuses expressions needing more than those properties.
 * The fixture builds one row where n is loaded. column_row derives a second row from it where n is
 * unloaded and the properties sit in column slots filled through bind. Each test compiles an
 * expression against the shared scope, calls rewrite on a fresh or shared GraphNodeColumns, and
 * evaluates or inspects the outcome. Note that rewrite must run before column_row, because
 * column_row sizes and fills the slots from keys(), which rewrite builds.
 */
#include <gtest/gtest.h>

#include "rows/exec/node_columns.hpp"
#include "rows/expr/eval.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using Op = GraphBinaryOp;
using Fn = GraphScalarFunction;

// A property read rewritten to a column must evaluate as the read of the loaded node does, value or error,
// and an expression that needs the node itself must be refused. The loaded row binds n with its
// properties; the column row binds n unloaded and carries the same properties, as a chunk's reader gives
// them, in scalar slots past the scope's.
class GraphNodeColumnsTest : public testing::Test {
 protected:
  // The aliases are assigned in the order n, m, x, so the indices used below assume n and m are
  // node slots 0 and 1 and x is scalar slot 0.
  void SetUp() override {
    ASSERT_TRUE(scope.assign_alias("n", GraphRowSlotKind::Node, false));
    ASSERT_TRUE(scope.assign_alias("m", GraphRowSlotKind::Node, false));
    ASSERT_TRUE(scope.assign_alias("x", GraphRowSlotKind::Scalar, false));
    loaded = GraphBindingRow::for_scope(scope);
    GraphNodeValue nv;
    nv.labels = std::vector<std::string>{"Person"};
    nv.key = "ada";
    nv.props = props;
    // Only n (id 7) carries labels, key and props; m (id 8) is bound unloaded, so it has no
    // properties to read.
    ASSERT_TRUE(graph_row_bind_node_slot(loaded, 0, GraphRowSlotKind::Node, GraphNodeBinding::with_value(7, nv)));
    ASSERT_TRUE(graph_row_bind_node_slot(loaded, 1, GraphRowSlotKind::Node, GraphNodeBinding::unloaded(8)));
    loaded.scalars[0] = GraphSlot<GraphRowValue>::bound(I(5));
  }

  // The column row for the keys `columns` holds, filled from the loaded node's properties.
  GraphBindingRow column_row(const GraphNodeColumns& columns) {
    // The copy keeps m and x exactly as the loaded row has them; only n is swapped for an unloaded
    // binding with the same id 7, so a rewritten read can succeed only through the columns.
    GraphBindingRow row = loaded;
    row.nodes[0] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(7));
    // Column slots begin at first_scalar(). For example, one scope scalar and keys {"age", "tags"}
    // grow the row to 1 + 2 = 3 scalar slots.
    row.scalars.resize(columns.first_scalar() + columns.keys().size());
    std::vector<GraphRowValue> values;
    for (const std::string& key : columns.keys()) {
      auto it = props.find(key);
      // A key the node does not have gets a default GraphRowValue, while "gone" is present with an
      // empty GraphValue and goes through the same conversion as every other property.
      values.push_back(it == props.end() ? GraphRowValue{} : *graph_row_value_from_value(it->second));
    }
    // The values are passed in keys() order, together with the node slot and the id 7 they belong
    // to.
    columns.bind(row, GraphSlotRef{0, GraphRowSlotKind::Node}, 7, values);
    return row;
  }

  // "gone" is present but empty, while "missing" is not in the map at all; the cases read both, so
  // the two kinds of absence are each compared against the loaded node.
  GraphValueMap props{{"age", GraphValue(std::int64_t{36})},
                      {"name", GraphValue(std::string("ada"))},
                      {"score", GraphValue(2.5)},
                      {"ok", GraphValue(true)},
                      {"tags", GraphValue(GraphValueList{GraphValue(std::int64_t{1}), GraphValue(std::int64_t{2})})},
                      {"gone", GraphValue()}};
  GraphBindingScope scope;
  GraphBindingRow loaded;
};

TEST_F(GraphNodeColumnsTest, RewrittenReadsEvaluateAsTheLoadedNode) {
  // The cases cover plain reads, arithmetic, boolean logic with a division by zero on one side,
  // functions, lists with a repeated key, and operations that fail. Whatever the loaded evaluation
  // yields, value or error, the rewritten one must yield the same.
  const GraphExpr cases[] = {
      EProp("n", "age"),
      EProp("n", "missing"),
      EProp("n", "gone"),
      EBin(Op::Add, EProp("n", "age"), EInt(1)),
      EBin(Op::And, EBin(Op::Eq, EProp("n", "name"), EStr("ada")), EBin(Op::Gt, EProp("n", "score"), EInt(2))),
      EBin(Op::Or, EProp("n", "ok"), EBin(Op::Div, EInt(1), EInt(0))),
      EFn(Fn::Size, {EProp("n", "tags")}),
      EFn(Fn::Coalesce, {EProp("n", "missing"), EProp("n", "name")}),
      EList({EProp("n", "age"), EProp("n", "tags"), EProp("n", "age")}),
      EBin(Op::Div, EProp("n", "age"), EInt(0)),
      EBin(Op::Add, EProp("n", "name"), EInt(1)),
      EBin(Op::Lt, EProp("n", "tags"), EProp("n", "name")),
  };
  for (const GraphExpr& expr : cases) {
    auto compiled = graph_expr_compile(expr, scope);
    ASSERT_TRUE(compiled) << compiled.error().message();
    // A fresh GraphNodeColumns for each case keeps keys from earlier cases out of the slot layout.
    // Its first scalar slot is the scope's scalar count, which is 1 here because of x.
    GraphNodeColumns columns(scope.count(GraphRowSlotKind::Scalar));
    auto rewritten = columns.rewrite(*compiled, GraphSlotRef{0, GraphRowSlotKind::Node});
    ASSERT_TRUE(rewritten.has_value());
    const auto want = graph_row_eval_expr(*compiled, loaded);
    // column_row is called only after rewrite, because the slots it fills come from the keys that
    // rewrite recorded.
    const auto got = graph_row_eval_expr(*rewritten, column_row(columns));
    // Error texts are compared first; the values are compared only when the loaded evaluation
    // succeeded.
    ASSERT_EQ(error_text(got), error_text(want));
    if (want) EXPECT_TRUE(graph_row_value_eq(*got, *want)) << got->debug_repr() << " vs " << want->debug_repr();
  }
}

TEST_F(GraphNodeColumnsTest, KeysAreListedOnceInFirstReadOrder) {
  // Only the recorded key order is checked here, so no row is built for the first scalar slot 4.
  GraphNodeColumns columns(4);
  const GraphSlotRef n{0, GraphRowSlotKind::Node};
  // One columns object sees all three rewrites: "b" then "a" in the first, "b" again in the
  // second, "c" in the third. The repeated "b" must not be listed twice.
  for (const GraphExpr& expr : {EBin(Op::Add, EProp("n", "b"), EProp("n", "a")), EProp("n", "b"), EProp("n", "c")}) {
    auto compiled = graph_expr_compile(expr, scope);
    ASSERT_TRUE(compiled);
    ASSERT_TRUE(columns.rewrite(*compiled, n).has_value());
  }
  EXPECT_EQ(columns.keys(), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(GraphNodeColumnsTest, ExpressionsThatNeedTheNodeAreRefused) {
  // Refused are the bare node, its key field, labels and id of n, reads of the other node m, and
  // any mix of a property read of n with m, with the scalar x, or with n itself inside a list.
  const GraphExpr cases[] = {
      EBind("n"),
      ENodeField("n", GraphNodeField::Key),
      EFn(Fn::Labels, {EBind("n")}),
      EFn(Fn::Id, {EBind("n")}),
      EProp("m", "age"),
      EBin(Op::Add, EProp("n", "age"), EProp("m", "age")),
      EBin(Op::Add, EProp("n", "age"), EBind("x")),
      EList({EProp("n", "age"), EBind("n")}),
  };
  for (const GraphExpr& expr : cases) {
    auto compiled = graph_expr_compile(expr, scope);
    ASSERT_TRUE(compiled) << compiled.error().message();
    GraphNodeColumns columns(scope.count(GraphRowSlotKind::Scalar));
    // A refusal is an empty result rather than an error.
    EXPECT_FALSE(columns.rewrite(*compiled, GraphSlotRef{0, GraphRowSlotKind::Node}).has_value());
  }
}

}  // namespace
}  // namespace velvaroot
