// Scalar functions of graph expressions (coalesce, conversions, numeric rounding, string and list
// functions) on evaluated arguments. The element functions (id, labels, ..., relationships) work on
// bindings and are evaluated by the evaluators; they never reach graph_scalar_function_apply.
#pragma once

#include <span>

#include "common/engine_error.hpp"
#include "rows/expr/expr.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

// Arity first, then the argument's kind and value, then the result check. Failures are InvalidOperation.
Result<GraphRowValue> graph_scalar_function_apply(GraphScalarFunction f, std::span<const GraphRowValue> args);

// Accepts a value with no node, edge or path and no non-finite float anywhere in it (lists and map values
// are searched in order). Applied to what coalesce, head and last return.
Status graph_scalar_function_result_check(GraphScalarFunction f, const GraphRowValue& value);

// The steps behind apply, one argument each.
Result<GraphRowValue> graph_numeric_rounding(GraphScalarFunction f, const GraphRowValue& x);
Result<GraphRowValue> graph_string_function(GraphScalarFunction f, const GraphRowValue& x);
Result<GraphRowValue> graph_list_head_last(GraphScalarFunction f, const GraphRowValue& x);

// The positional text of toString: shortest round-trip digits, no exponent, no fraction for whole values
// (1.0 gives "1", 1e21 a one and 21 zeros, -0.0 "-0"). The caller has checked that x is finite.
std::string graph_float_to_positional(double x);

}  // namespace velvaroot
