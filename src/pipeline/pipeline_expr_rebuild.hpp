// Rebuilding an expression tree with some of its parts replaced, for the compiler's rewrites (aggregate calls
// and group keys into column reads, EXISTS subqueries into their Bool columns). Each compound kind is
// rebuilt in a frame of its own, so a rewrite recursing through deep trees keeps small frames.
#pragma once

#include <cstddef>

#include "common/engine_error.hpp"
#include "rows/expr/expr.hpp"

namespace velvaroot::pipeline_detail {

// Rewrites one child at `level`; `ctx` is the rewriter.
using GraphExprRewriteFn = Result<GraphExpr> (*)(void* ctx, const GraphExpr& child, std::size_t level);

// A list, map, function call, aggregate call (its argument), unary or binary operation, CASE, IS NULL or IS
// NOT NULL rebuilt with every child rewritten at `level` + 1, in tree order; the first failure is returned.
// Any other kind is copied.
Result<GraphExpr> graph_expr_rebuild_children(const GraphExpr& e, std::size_t level, GraphExprRewriteFn rewrite,
                                              void* ctx);

}  // namespace velvaroot::pipeline_detail
