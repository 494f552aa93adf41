// Evaluation of compiled graph expressions on one binding row (slots fixed at compile time, parameters
// inlined before it). Evaluation reads only what the row holds and never the store: a field that was not loaded is an
// error, except ids, which every binding carries.
//
// Operands are evaluated left to right; And, Or, CASE and coalesce stop evaluating as soon as the result
// is known, so an operand that would fail is never reached. The first error ends the evaluation.
#pragma once

#include <optional>
#include <string_view>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/expr/expr.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

Result<GraphRowValue> graph_row_eval_expr(const CompiledGraphExpr& expr, const GraphBindingRow& row);

// Building blocks of the evaluator. `name` is what the missing-field message calls the value.
Result<GraphRowValue> graph_node_field_value(std::string_view name, const GraphNodeBinding& binding,
                                             GraphNodeField field);
Result<GraphRowValue> graph_edge_field_value(std::string_view name, const GraphEdgeBinding& binding,
                                             GraphEdgeField field);
GraphRowValue graph_path_field_value(const GraphPathBinding& path, GraphPathField field);
Result<GraphRowValue> graph_expr_eval_element_function(GraphScalarFunction f, const GraphRowValue& value);
// Null is unknown (nullopt); Bool its value; anything else fails.
Result<std::optional<bool>> graph_truth_value(const GraphRowValue& value);

// "graph row node value for {context} is missing loaded field '{field}'" and the edge counterpart.
EngineError graph_node_missing_field_error(std::string_view context, std::string_view field);
EngineError graph_edge_missing_field_error(std::string_view context, std::string_view field);

}  // namespace velvaroot
