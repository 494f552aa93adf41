// The final ORDER BY, SKIP and LIMIT of a graph-row read: RETURN aliases substituted into their
// expressions, SKIP and LIMIT evaluated to non-negative integers that do not depend on the row, and order
// keys lowered into graph-row order items.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/check.hpp"
#include "gql/check/params.hpp"
#include "gql/check/render.hpp"
#include "gql/check/value.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

// RETURN alias -> a copy of its item's expression, or none when several items use the alias.
using GqlReturnAliasMap = std::map<std::string, std::optional<GqlExpr>, std::less<>>;

// Empty for RETURN *; items without an alias are skipped.
GqlReturnAliasMap gql_return_alias_map(const GqlCheckedProjectionItems& items);

// A copy of `expr` with RETURN aliases replaced by their expressions. A name of `scope` always means the
// scope's alias; nothing inside EXISTS is substituted.
Result<GqlExpr> gql_return_aliases(const GqlExpr& expr, const GqlReturnAliasMap& aliases, const GqlAliasKinds& scope);

// Whether `expr` reads a property, a metadata field or an endpoint of an alias of `scope`.
bool gql_expr_reads_row(const GqlExpr& expr, const GqlAliasKinds& scope);

// Evaluates an expression outside any row; a bare alias reference is refused.
Result<GqlValue> gql_eval_constant_value(const GqlExpr& expr, const GqlAliasKinds& scope, const GqlParamMap& params);

// SKIP or LIMIT (already substituted) as a non-negative integer; `clause` is "SKIP" or "LIMIT".
Result<std::uint64_t> gql_eval_skip_limit_value(const GqlExpr& expr, const GqlAliasKinds& scope,
                                                const GqlParamMap& params, std::string_view clause);

// One graph-row order item per ORDER BY item, in order; the first error stops.
Result<std::vector<GraphOrderItem>> gql_lower_order_items(const std::vector<GqlOrderItem>& items,
                                                          const GqlAliasKinds& scope);

}  // namespace velvaroot
