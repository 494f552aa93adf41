// The WHERE evaluator of pipeline stages and the order values of a row.
#include <gtest/gtest.h>

#include "pipeline/pipeline_row_filter.hpp"
#include "rows/rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;

// In a scope with one scalar alias x, a true WHERE keeps the row, while false and null drop it.
// Any other value fails with InvalidOperation and the fixed message in `refused`.
TEST(GraphPipelineRowFilter, WhereKeepsTrueDropsFalseAndNullAndRefusesOtherValues) {
  GraphBindingScope scope;
  ASSERT_TRUE(scope.assign_alias("x", GraphRowSlotKind::Scalar, true));
  const std::string refused = "graph row WHERE expressions must evaluate to a boolean or null";
  const struct {
    const char* name;
    GraphRowValue x;
    GraphExpr where;
    std::optional<bool> passes;  // none: fails
    // An empty message means the error must be some other message than `refused`; see the check at
    // the end of the loop.
    std::string message;
  } cases[] = {
      {"true", B(true), EBind("x"), true, ""},
      {"false", B(false), EBind("x"), false, ""},
      {"null", N(), EBind("x"), false, ""},
      {"null comparison", N(), EBin(GraphBinaryOp::Gt, EBind("x"), EInt(1)), false, ""},
      {"comparison", I(3), EBin(GraphBinaryOp::Gt, EBind("x"), EInt(1)), true, ""},
      {"integer", I(1), EBind("x"), std::nullopt, refused},
      {"string", S("true"), EBind("x"), std::nullopt, refused},
      {"list", L({B(true)}), EBind("x"), std::nullopt, refused},
      // An evaluation error comes out as it is, not as the WHERE message.
      {"evaluation error", S("a"), EBin(GraphBinaryOp::Div, EInt(1), EInt(0)), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Every case must compile, including the division by zero, whose error only appears at
    // evaluation.
    auto compiled = graph_expr_compile(c.where, scope);
    ASSERT_TRUE(compiled) << c.name << ": " << compiled.error().message();
    // Each case gets a fresh row. x is the only alias assigned, so its value sits in scalar slot
    // 0.
    GraphBindingRow row = GraphBindingRow::for_scope(scope);
    // A null input becomes a null slot rather than a bound value.
    row.scalars[0] = c.x.is_null() ? GraphSlot<GraphRowValue>::null() : GraphSlot<GraphRowValue>::bound(c.x);
    auto r = graph_row_eval_where(*compiled, row);
    if (c.passes) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, *c.passes) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation) << c.name;
      // For the division case the error must pass through unchanged: equality with `refused` would
      // mean it was reworded as the WHERE message.
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message(), c.message) << c.name;
      } else {
        EXPECT_NE(r.error().message(), refused) << c.name;
      }
    }
  }
}

// graph_row_order_values returns one sort atom per compiled expression, in order. It returns an
// empty vector for no expressions, and the first unorderable value fails the whole call.
TEST(GraphPipelineRowFilter, OrderValuesAreOneAtomPerExpressionOrTheFirstError) {
  GraphBindingScope scope;
  ASSERT_TRUE(scope.assign_alias("x", GraphRowSlotKind::Scalar, false));
  GraphBindingRow row = GraphBindingRow::for_scope(scope);
  // x is bound to a one-element list, so EBind("x") evaluates to a list.
  row.scalars[0] = GraphSlot<GraphRowValue>::bound(L({I(1)}));
  auto number = graph_expr_compile(EInt(2), scope);
  auto list = graph_expr_compile(EBind("x"), scope);
  ASSERT_TRUE(number && list);
  // No expressions is a success with an empty result, not an error.
  auto none = graph_row_order_values({}, row);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The same compiled constant given twice still yields two atoms, and the integer 2 becomes a
  // Number atom.
  const CompiledGraphExpr one[] = {*number, *number};
  auto two = graph_row_order_values(one, row);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].kind, GraphSortAtomKind::Number);
  // A list is not orderable: the whole call fails, whatever came before it.
  const CompiledGraphExpr with_list[] = {*number, *list};
  auto refused = graph_row_order_values(with_list, row);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
}

}  // namespace
}  // namespace velvaroot
