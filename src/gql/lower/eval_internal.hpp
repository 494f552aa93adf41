// Shared by the evaluator's source files only: the recursive walk with its depth count. Every nested
// evaluation goes through one GqlEvaluator so the depth cap holds across operators, CASE and calls.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "common/engine_error.hpp"
#include "gql/lower/eval.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

namespace gql_eval_detail {

// What an expression evaluates to when it does not fail.
using Item = std::variant<GqlValue, GqlBoundAlias>;

EngineError semantic(std::string message, const SourceSpan& span);

// The value of an item, or "alias '{}' ({}) cannot be used as an implicit scalar value" at `span`.
Result<GqlValue> require_value(Item&& item, const SourceSpan& span);

// Plain value to graph-row evaluation value; nullopt when an element is inside. Graph-row errors (nesting)
// are returned as the error.
Result<std::optional<GraphRowValue>> to_row_value(const GqlValue& value);
// A graph-row result back to a GqlValue at `span`.
Result<GqlValue> from_row_value(const GraphRowValue& value, const SourceSpan& span);

class GqlEvaluator {
 public:
  explicit GqlEvaluator(const GqlEvalContext& context) noexcept : context_(context) {}

  const GqlEvalContext& context() const noexcept { return context_; }

  Result<Item> eval(const GqlExpr& expr);
  Result<GqlValue> eval_value(const GqlExpr& expr);
  Result<std::optional<bool>> eval_boolean(const GqlExpr& expr);

  Result<Item> binary(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right);
  Result<Item> case_expr(const GqlExpr* operand, std::span<const GqlCaseBranch> branches, const GqlExpr* else_expr,
                         const SourceSpan& span);
  Result<Item> call(const GqlFunctionCallExpr& call, const SourceSpan& span);
  Result<Item> scalar_function(GraphScalarFunction function, std::string_view name, std::span<const GqlExpr> args,
                               const SourceSpan& span);

 private:
  // Each step below runs in a frame of its own: sanitizer builds keep every local of a function in its
  // frame, so a step that stays on the stack while its children are evaluated holds only what it must.
  Result<Item> eval_kind(const GqlExpr& expr);
  [[gnu::noinline]] Result<Item> parameter(const std::string& name, const SourceSpan& span);
  [[gnu::noinline]] Result<Item> variable(const std::string& name, const SourceSpan& span);
  [[gnu::noinline]] Result<Item> is_null(const GqlIsNullExpr& test);
  [[gnu::noinline]] Result<Item> list(const GqlListExpr& list);
  [[gnu::noinline]] Result<Item> map(const GqlMapExpr& map);
  [[gnu::noinline]] Result<Item> property(const GqlPropertyAccessExpr& access, const SourceSpan& span);
  [[gnu::noinline]] Result<Item> unary(const GqlUnaryExpr& unary);
  [[gnu::noinline]] Result<Item> and_or(GqlBinaryOp op, const GqlExpr& left, const GqlExpr& right);
  [[gnu::noinline]] Result<bool> branch_selected(const GqlValue* subject, const GqlCaseBranch& branch,
                                                 const SourceSpan& span);
  [[gnu::noinline]] Result<Item> metadata_call(const GqlFunctionCallExpr& call, const SourceSpan& span);
  [[gnu::noinline]] Result<GraphRowValue> function_argument(const GqlExpr& arg);

  const GqlEvalContext& context_;
  std::size_t depth_ = 0;
};

GqlEvalOutcome to_outcome(Result<Item> result);

// Results built out of line, so the temporaries stay out of the recursive frames: Null for unknown.
Result<Item> truth_result(std::optional<bool> truth);
Result<Item> list_result(GqlValueList&& items);
Result<Item> map_result(GqlValueMap&& entries);

}  // namespace gql_eval_detail
}  // namespace velvaroot
