// The graph-row request of a lowered read: built from the lowered nodes and pieces and the execution
// options, checked for an anchor (a start that is not a full scan), and finalized with the residual WHERE
// and the RETURN items.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/check/check.hpp"
#include "gql/lower/lower_pattern.hpp"
#include "gql/check/options.hpp"
#include "pipeline/pipeline_request.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

// A read lowered to one graph-row request, with the named fixed paths and the explicit edge ids by
// relationship alias that travel beside it.
struct GqlGraphRowTarget {
  GraphRowQuery query;
  std::vector<GraphFixedPathAlias> fixed_paths;
  GraphExplicitEdgeIds edge_ids;
};

using GqlReadTarget = std::variant<GqlGraphRowTarget, GraphPipelineQuery>;

// What finalization needs of the checked statement: its RETURN items and every alias it binds.
struct GqlReturnSource {
  const GqlCheckedProjectionItems* items = nullptr;
  const GqlAliasMap* aliases = nullptr;
};

// The initial request: no WHERE, no return items, no order; paging and caps from the options.
GqlReadTarget gql_build_graph_row_target(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces,
                                         const GqlParamMap& params, const GqlExecutionOptions& options);

// Copies of the edge patterns of the top-level Edge pieces, in order.
std::vector<GraphEdgePattern> gql_collect_edge_patterns(const std::vector<GraphPatternPiece>& pieces);

// Whether the pattern can start from something narrower than every node: labels, ids, keys, a filter that
// matches nothing, or an edge label or an edge filter served by an index.
bool gql_pattern_has_anchor(const std::vector<GraphNodePattern>& nodes, const std::vector<GraphEdgePattern>& edges);

// The residual predicates folded left to right with AND; none without any.
Result<std::optional<GraphExpr>> gql_lower_residual_where(const GqlLoweringContext& context);

// One RETURN item: a bare bound variable is returned as its full element.
Result<GraphProjectItem> gql_lower_return_item(const GqlExpr& expr, const std::string& name,
                                               const GqlAliasMap& aliases);

// Sets the request's WHERE, return items and include_plan flag; a failing step leaves the target as it was.
Result<void> gql_finalize_graph_row_target(const GqlLoweringContext& context, const GqlReturnSource& source,
                                           bool include_plan, GqlReadTarget& target);

}  // namespace velvaroot
