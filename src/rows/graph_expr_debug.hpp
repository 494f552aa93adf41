// The diagnostic text of an expression tree, in the style of the value debug texts: variant names with
// their payloads, records as `Name { field: value, ... }`, for example
// Binary { op: Eq, left: Property { alias: "n", key: "age" }, right: UInt(30) }.
#pragma once

#include <string>
#include <string_view>

#include "rows/graph_expr.hpp"

namespace velvaroot {

// Levels below kGraphMaxNesting are written as "...".
std::string graph_expr_debug(const GraphExpr& expr);

// Enumeration names as the debug text writes them (Eq, StartsWith, CreatedAt, NodeIds, Count, ...).
std::string_view graph_binary_op_debug_name(GraphBinaryOp op) noexcept;
std::string_view graph_unary_op_debug_name(GraphUnaryOp op) noexcept;
std::string_view graph_scalar_function_debug_name(GraphScalarFunction f) noexcept;
std::string_view graph_aggregate_function_debug_name(GraphAggregateFunction f) noexcept;
std::string_view graph_node_field_debug_name(GraphNodeField f) noexcept;
std::string_view graph_edge_field_debug_name(GraphEdgeField f) noexcept;
std::string_view graph_path_field_debug_name(GraphPathField f) noexcept;

}  // namespace velvaroot
