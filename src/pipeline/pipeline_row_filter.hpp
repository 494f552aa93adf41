// The two evaluators every row-producing stage shares: whether a binding row passes a WHERE expression,
// and the ORDER BY atoms a row sorts by. Both only read the row and the compiled expressions.
#pragma once

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/expr/order.hpp"

namespace velvaroot {

// True or false for a boolean result; null is false (the row is dropped). Any other value fails with
// InvalidOperation "graph row WHERE expressions must evaluate to a boolean or null"; evaluation errors
// pass through unchanged.
Result<bool> graph_row_eval_where(const CompiledGraphExpr& where, const GraphBindingRow& row);

// The ORDER BY atoms of a row are graph_row_order_values (rows/expr/order.hpp): one atom per
// expression, lists, maps and non-finite floats refused, the first error ending it.

}  // namespace velvaroot
