/*
 * Evaluates a compiled WHERE expression on one binding row and turns the result into keep, drop or
 * an error.
 */
#include "pipeline/pipeline_row_filter.hpp"

#include "rows/expr/eval.hpp"

namespace velvaroot {

Result<bool> graph_row_eval_where(const CompiledGraphExpr& where, const GraphBindingRow& row) {
  Result<GraphRowValue> value = graph_row_eval_expr(where, row);
  if (!value) return fail(std::move(value.error()));
  // A null result drops the row instead of failing.
  if (value->is_null()) return false;
  if (value->kind() == GraphRowKind::Bool) return value->as<bool>();
  return fail(EngineError::invalid_operation("graph row WHERE expressions must evaluate to a boolean or null"));
}

}  // namespace velvaroot
