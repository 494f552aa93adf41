// The diagnostic text of an expression tree, in the style of the value debug texts: variant names with
// their payloads, records as `Name { field: value, ... }`, for example
// Binary { op: Eq, left: Property { alias: "n", key: "age" }, right: UInt(30) }.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rows/expr/expr.hpp"

namespace velvaroot {

// Levels below kGraphMaxNesting are written as "...". An EXISTS subquery is written ExistsSubquery(..).
std::string graph_expr_debug(const GraphExpr& expr);

// Writes the body of an EXISTS subquery whose expression sits at nesting level `depth`. This layer cannot
// see pipeline stages, so the pipelines pass their writer in.
using GraphExistsDebugWriter = void (*)(std::string& out, const GraphSubqueryStage& body, std::size_t depth);

// Appends the text of `expr`, starting at nesting level `depth` (levels count across EXISTS bodies, so a
// subquery nested in a subquery is bounded by the same kGraphMaxNesting). With `exists` set an EXISTS
// subquery is written ExistsSubquery(<body>), else ExistsSubquery(..).
void graph_expr_debug_to(std::string& out, const GraphExpr& expr, GraphExistsDebugWriter exists,
                         std::size_t depth = 0);

// Enumeration names as the debug text writes them (Eq, StartsWith, CreatedAt, NodeIds, Count, ...).
std::string_view graph_binary_op_debug_name(GraphBinaryOp op) noexcept;
std::string_view graph_unary_op_debug_name(GraphUnaryOp op) noexcept;
std::string_view graph_scalar_function_debug_name(GraphScalarFunction f) noexcept;
std::string_view graph_aggregate_function_debug_name(GraphAggregateFunction f) noexcept;
std::string_view graph_node_field_debug_name(GraphNodeField f) noexcept;
std::string_view graph_edge_field_debug_name(GraphEdgeField f) noexcept;
std::string_view graph_path_field_debug_name(GraphPathField f) noexcept;

}  // namespace velvaroot
