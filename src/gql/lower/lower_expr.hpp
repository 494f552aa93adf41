// GQL expressions as graph-row expressions: the graph-row and pipeline layers evaluate GraphExpr, so every
// GQL expression a read or a mutation runs goes through gql_lower_expr first. Metadata functions and
// endpoint calls on bound aliases become direct field reads; forms the graph-row layer cannot express are
// refused with GqlSemantic errors at the span of the part at fault.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/render.hpp"
#include "rows/expr/expr.hpp"

namespace velvaroot {

// A copy of `expr` in graph-row form. Nesting deeper than the graph-row layer evaluates is refused with the
// graph-row nesting error before anything deeper is looked at.
Result<GraphExpr> gql_lower_expr(const GqlExpr& expr, const GqlAliasKinds& aliases);

// A field read for id(startNode(r)) / id(endNode(r)) on an edge alias, and for the metadata functions (id,
// elementKey, weight, createdAt, updatedAt, validFrom, validTo) on one node or edge alias where that kind
// has the field; none otherwise, and the caller lowers the call as an ordinary function.
std::optional<GraphExpr> gql_lower_endpoint_call(std::string_view name, std::span<const GqlExpr> arguments,
                                                 const GqlAliasKinds& aliases);

// The graph-row operator of the same name.
GraphBinaryOp gql_graph_binary_op(GqlBinaryOp op) noexcept;
GraphAggregateFunction gql_graph_aggregate(GqlAggregateFunction function) noexcept;

// The field a metadata function reads on a node or an edge; none where that kind has no such field
// (validFrom and validTo on nodes, elementKey on edges) and for Other.
std::optional<GraphNodeField> gql_metadata_node_field(GqlMetadataFunction function) noexcept;
std::optional<GraphEdgeField> gql_metadata_edge_field(GqlMetadataFunction function) noexcept;

// The scalar function a call name selects, ignoring ASCII case; "unsupported GQL scalar function" over
// `span` for any other name.
Result<GraphScalarFunction> gql_scalar_function_from_name(std::string_view name, const SourceSpan& span);

// nodeIds(p) and edgeIds(p) as the path field they read; none for any other function. The argument must be
// one path alias (InvalidReturnExpression otherwise).
Result<std::optional<GraphExpr>> gql_lower_path_id_call(const GqlFunctionCallExpr& call);

}  // namespace velvaroot
