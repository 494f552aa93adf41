// Expressions of pipeline stages (projection items, WITH and RETURN filters, ORDER BY keys, SKIP, LIMIT and
// the EXISTS filters of MATCH clauses) as graph expressions, lowered against the alias scope current at that
// point of the pipeline. Unlike the graph-row lowering these keep aggregates as aggregate calls, turn an
// EXISTS subquery into a complete nested pipeline request, and leave property access on a name the scope
// does not know to the pipeline compiler, which reports unknown aliases.
//
// Recursion follows the expression and is cut at kGraphMaxNesting levels; EXISTS bodies nest no deeper than
// max_subquery_depth, and the semantic check of each body bounds it again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/check.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/check/render.hpp"
#include "rows/expr/expr.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

// Every operation takes the scope current at the expression, the bound parameters, the execution options
// and `depth`, the subquery nesting depth of the body the expression stands in (0 at the top level).
Result<GraphExpr> gql_lower_pipeline_expr(const GqlExpr& expr, const GqlAliasKinds& scope, const GqlParamMap& params,
                                          const GqlExecutionOptions& options, std::uint64_t depth);

// One projection item: a bare variable bound as a node, edge or path is returned as its full element, every
// other expression (a scalar alias included) as its value; the column is the item's output name.
Result<GraphProjectItem> gql_lower_projection_item(const GqlCheckedItem& item, const GqlAliasKinds& scope,
                                                   const GqlParamMap& params, const GqlExecutionOptions& options,
                                                   std::uint64_t depth);

// An EXISTS subquery as an ExistsSubquery expression: the body is checked with the scope's aliases in view,
// lowered one level deeper with the aliases it refers to imported, and capped to one row.
Result<GraphExpr> gql_lower_subquery(const GqlQueryBlock& subquery, const GqlAliasKinds& scope,
                                     const GqlParamMap& params, const GqlExecutionOptions& options,
                                     std::uint64_t depth);

// The pieces of the recursive kinds, each lowered like a whole expression.
Result<GraphExprList> gql_lower_call_args(std::span<const GqlExpr> args, const GqlAliasKinds& scope,
                                          const GqlParamMap& params, const GqlExecutionOptions& options,
                                          std::uint64_t depth);
Result<GraphCaseBranch> gql_lower_case_branch(const GqlCaseBranch& branch, const GqlAliasKinds& scope,
                                              const GqlParamMap& params, const GqlExecutionOptions& options,
                                              std::uint64_t depth);
Result<Box<GraphExpr>> gql_lower_boxed_expr(const GqlExpr& expr, const GqlAliasKinds& scope, const GqlParamMap& params,
                                            const GqlExecutionOptions& options, std::uint64_t depth);
// Inserts one entry into `out`; a key met again replaces the earlier value, so the last written entry wins.
Result<void> gql_lower_map_entry(const GqlMapEntry& entry, const GqlAliasKinds& scope, const GqlParamMap& params,
                                 const GqlExecutionOptions& options, std::uint64_t depth, GraphExprMap& out);

// depth + 1, held at the largest value instead of wrapping.
std::uint64_t gql_next_subquery_depth(std::uint64_t depth) noexcept;

// InvalidOperation "GQL subquery depth {} exceeds max_subquery_depth {}" when `next_depth` is beyond the cap.
Result<void> gql_check_subquery_depth(std::uint64_t next_depth, const GqlExecutionOptions& options);

}  // namespace velvaroot
