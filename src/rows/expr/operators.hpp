// Unary and binary operators of graph expressions on evaluated values: equality, ordering, membership,
// exact integer and float arithmetic and the string predicates. Pure functions; every failure is an
// InvalidOperation whose text the query language relies on too.
//
// Numbers compare and test equal by exact value (Int 2^53 + 1 > Float 2^53; Int 1 = UInt 1 = Float 1.0);
// a NaN or infinite operand of a comparison fails. Null makes most operators Null; And and Or are
// three-valued and evaluated (with short-circuit) by the evaluators, not here.
#pragma once

#include "common/engine_error.hpp"
#include "rows/expr/expr.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

enum class GraphCompare : std::uint8_t { Less, Equal, Greater, Incomparable };

// Applies every binary operator but Or and And (those are refused as an internal fault of the caller).
Result<GraphRowValue> graph_binary_op_apply(GraphBinaryOp op, const GraphRowValue& left, const GraphRowValue& right);
Result<GraphRowValue> graph_row_apply_unary(GraphUnaryOp op, const GraphRowValue& operand);

// The structural equality behind Eq, Neq, In and simple CASE (Null equals Null here).
Result<bool> graph_value_equals(const GraphRowValue& a, const GraphRowValue& b);
// Exact numeric comparison; Incomparable when either operand is not numeric. Fails on NaN or infinity.
Result<GraphCompare> graph_value_compare(const GraphRowValue& a, const GraphRowValue& b);
// The In operator: Null needle or haystack gives Null; Null elements make a miss Null.
Result<GraphRowValue> graph_value_in_list(const GraphRowValue& needle, const GraphRowValue& haystack);

}  // namespace velvaroot
