// From validated request to what the runtime executes: parameters inlined as literals, return item
// projections checked against their expression's class, column names, binding slots for every alias and
// anonymous piece, the slots carried from an outer scope, and compiled return and ORDER BY items.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/expr/expr.hpp"
#include "rows/plan/request.hpp"
#include "rows/plan/row_validate.hpp"

namespace velvaroot {

// The literal expression of a parameter value (lists and maps element by element, order kept).
Result<GraphExpr> graph_row_inline_param_value(const GraphParamValue& value);
// Every Param replaced by its value's literal; EXISTS subqueries keep their stages and get the whole map.
Result<GraphExpr> graph_expr_inline_params(const GraphExpr& expr, const GraphParamMap& params);
Result<std::vector<GraphPatternPiece>> graph_row_inline_piece_params(std::span<const GraphPatternPiece> pieces,
                                                                     const GraphParamMap& params);
Result<std::vector<GraphOrderItem>> graph_row_inline_order_params(std::span<const GraphOrderItem> items,
                                                                  const GraphParamMap& params);

// A return item's projection against its expression's class and include_vectors.
Status graph_row_check_selected_projection(const GraphOutputProjection& projection, bool include_vectors,
                                           GraphExprClass cls);
// The item's alias, or the name an unaliased binding, property or field access gets ("n.name").
Result<std::string> graph_row_return_column_name(const GraphProjectItem& item);

// Labels of the slots of anonymous pieces, numbered by one counter over edges and paths.
std::string graph_hidden_edge_occurrence_label(std::uint64_t ordinal);
std::string graph_hidden_path_occurrence_label(std::uint64_t ordinal);
// Walks the pieces depth-first and gives every anonymous edge and variable-length piece its hidden slot,
// nullable inside optional groups. `counter` is advanced past the ordinals it used.
Status graph_row_assign_hidden_occurrences(GraphBindingScope& scope, std::span<const GraphPatternPiece> pieces,
                                           std::uint64_t& counter, bool in_optional);
// The same walk from the top level, under the name the pipeline compiler calls it by.
inline Status graph_hidden_occurrence_slots_assign(GraphBindingScope& scope, std::span<const GraphPatternPiece> pieces,
                                                   std::uint64_t& counter) {
  return graph_row_assign_hidden_occurrences(scope, pieces, counter, false);
}

// The new scope: outer slots first (hidden ones dropped), then node, required edge, optional edge, path and
// scalar aliases, then hidden occurrences.
Result<GraphBindingScope> graph_row_assign_slots(const GraphAliasRegistry& registry,
                                                 std::span<const GraphPatternPiece> pieces,
                                                 const GraphBindingScope* outer_scope);
// Where each outer slot sits in the new scope, in outer order; hidden and missing slots contribute nothing.
std::vector<GraphSlotRef> graph_row_carried_slots(const GraphBindingScope* outer_scope,
                                                  const GraphBindingScope& scope);

Result<GraphCompiledProjectItem> graph_row_compile_project_item(const GraphBindingScope& scope,
                                                                const GraphProjectItem& item);
Result<std::vector<GraphCompiledProjectItem>> graph_row_compile_return_items(const GraphBindingScope& scope,
                                                                             std::span<const GraphProjectItem> items);
Result<std::vector<GraphCompiledOrderItem>> graph_expr_compile_list(const GraphBindingScope& scope,
                                                                    std::span<const GraphOrderItem> items);

}  // namespace velvaroot
