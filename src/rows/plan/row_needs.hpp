// The needs of a compiled graph-row query, grouped by purpose: what the filters of node patterns and pieces
// read (verifier), what WHERE clauses read (residual), what ORDER BY reads (order) and what the returned
// values need (output). The runtime loads exactly these fields, late and in batches.
#pragma once

#include <span>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/values/needs.hpp"
#include "rows/plan/output.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

struct GraphNeedGroups {
  GraphOutputNeeds verifier;
  GraphOutputNeeds residual;
  GraphOutputNeeds order;
  GraphOutputNeeds output;
};

// Merges every entry of `incoming` into `acc` under `cls` (nodes, edges, paths, hidden edges, hidden
// paths, each in key order). On failure `acc` is exactly as it was.
Status graph_output_needs_merge(GraphOutputNeeds& acc, const GraphOutputNeeds& incoming, GraphNeedClass cls);

// Checks the four sets in class order; the first failure wins.
Result<GraphNeedGroups> graph_need_groups_validate(GraphOutputNeeds verifier, GraphOutputNeeds residual,
                                                  GraphOutputNeeds order, GraphOutputNeeds output);

// The needs of a query from its node pattern and piece filters, its WHERE clauses, its ORDER BY items and
// its return items (expressions with their projections). `return_items` are the resolved items (after
// RETURN * and parameter inlining); the pipeline passes empty patterns, pieces, WHERE and order.
Result<GraphNeedGroups> graph_row_collect_output_needs(const GraphBindingScope& scope,
                                                       std::span<const GraphNodePattern> nodes,
                                                       std::span<const GraphPatternPiece> pieces,
                                                       const GraphExpr* where_, std::span<const GraphOrderItem> order_by,
                                                       std::span<const GraphProjectItem> return_items,
                                                       GraphOutputMode mode, bool include_vectors);

// What one returned node or edge needs under a projection and output mode: nothing for ids (none), the
// element fields for Compact, everything for Full (and Auto in mode Elements), the selected fields for a
// selected projection of that element kind.
std::optional<GraphNodeNeeds> graph_projection_node_needs(const GraphOutputProjection& projection,
                                                          GraphOutputMode mode, bool include_vectors);
std::optional<GraphEdgeNeeds> graph_projection_edge_needs(const GraphOutputProjection& projection,
                                                          GraphOutputMode mode);

}  // namespace velvaroot
