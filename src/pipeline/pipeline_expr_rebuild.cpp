/*
 * Takes an expression, dispatches on its kind, and rebuilds each compound node by passing its
 * children, one by one in tree order, to a rewrite function the caller supplies, at the next
 * level. It stops at the first failure. The Rebuild helper carries the function, its context
 * pointer and the child level, so each kind's member builds only its own node. Every kind not
 * handled here comes back as a copy of the input with no call to the rewrite function, so a
 * rewriter that recurses through this function decides alone what happens at those kinds.
 */
#include "pipeline/pipeline_expr_rebuild.hpp"

namespace velvaroot::pipeline_detail {

namespace {

// Holds what every child rewrite needs. `next` is the parent's level plus one, so the rewriter
// sees depth grow by one per compound node: a Binary at level 3 hands both of its operands level
// 4.
struct Rebuild {
  GraphExprRewriteFn rewrite;
  void* ctx;
  std::size_t next;

  Result<GraphExpr> child(const GraphExpr& e) const { return rewrite(ctx, e, next); }

  // Items keep their order. An error from any item drops the partial list and is returned as it
  // came from the rewriter.
  [[gnu::noinline]] Result<GraphExpr> list(const GraphExprList& items) const {
    GraphExprList out;
    out.reserve(items.size());
    for (const GraphExpr& item : items) {
      auto r = child(item);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  [[gnu::noinline]] Result<GraphExpr> map(const GraphExprMap& entries) const {
    GraphExprMap out;
    // Keys are copied unchanged and only the values are rewritten. Keys arrive in the source map's
    // iteration order, which the end() hint follows.
    for (const auto& [key, item] : entries) {
      auto r = child(item);
      if (!r) return r;
      out.emplace_hint(out.end(), key, std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  [[gnu::noinline]] Result<GraphExpr> function(const GraphExprFunction& f) const {
    // The function name is kept, and only the arguments pass through the rewriter.
    GraphExprFunction out{f.name, {}};
    out.args.reserve(f.args.size());
    for (const GraphExpr& arg : f.args) {
      auto r = child(arg);
      if (!r) return r;
      out.args.push_back(std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  [[gnu::noinline]] Result<GraphExpr> aggregate(const GraphExprAggregate& agg) const {
    // The function and the DISTINCT flag are copied. An absent argument stays absent and is never
    // handed to the rewriter.
    GraphExprAggregate out{agg.function, agg.distinct, std::nullopt};
    if (agg.arg) {
      auto r = child(**agg.arg);
      if (!r) return r;
      out.arg.emplace(std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  [[gnu::noinline]] Result<GraphExpr> unary(const GraphExprUnary& u) const {
    auto r = child(*u.expr);
    if (!r) return r;
    return GraphExpr(GraphExprUnary{u.op, Box<GraphExpr>(std::move(*r))});
  }

  [[gnu::noinline]] Result<GraphExpr> binary(const GraphExprBinary& b) const {
    auto l = child(*b.left);
    if (!l) return l;
    auto r = child(*b.right);
    if (!r) return r;
    return GraphExpr(GraphExprBinary{b.op, Box<GraphExpr>(std::move(*l)), Box<GraphExpr>(std::move(*r))});
  }

  // Parts are rewritten in source order: the operand, then each branch's WHEN before its THEN,
  // then ELSE. The error returned is the first failing part in that order.
  [[gnu::noinline]] Result<GraphExpr> case_expr(const GraphExprCase& c) const {
    GraphExprCase out;
    if (c.operand) {
      auto r = child(**c.operand);
      if (!r) return r;
      out.operand.emplace(std::move(*r));
    }
    for (const GraphCaseBranch& branch : c.branches) {
      auto when = child(branch.when);
      if (!when) return when;
      auto then = child(branch.then);
      if (!then) return then;
      out.branches.push_back(GraphCaseBranch{std::move(*when), std::move(*then)});
    }
    if (c.else_expr) {
      auto r = child(**c.else_expr);
      if (!r) return r;
      out.else_expr.emplace(std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  // IS NULL and IS NOT NULL share one builder, and `negated` picks which node wraps the rewritten
  // operand.
  [[gnu::noinline]] Result<GraphExpr> null_test(const GraphExpr& operand, bool negated) const {
    auto r = child(operand);
    if (!r) return r;
    if (negated) return GraphExpr(GraphExprIsNotNull{Box<GraphExpr>(std::move(*r))});
    return GraphExpr(GraphExprIsNull{Box<GraphExpr>(std::move(*r))});
  }
};

}  // namespace

Result<GraphExpr> graph_expr_rebuild_children(const GraphExpr& e, std::size_t level, GraphExprRewriteFn rewrite,
                                              void* ctx) {
  // The child level is computed once here. Checking it against a cap is left to the rewriter, as
  // ItemAliasRewriter does.
  const Rebuild rebuild{rewrite, ctx, level + 1};
  switch (e.kind()) {
    case GraphExprKind::List:
      return rebuild.list(e.as<GraphExprList>());
    case GraphExprKind::Map:
      return rebuild.map(e.as<GraphExprMap>());
    case GraphExprKind::Function:
      return rebuild.function(e.as<GraphExprFunction>());
    case GraphExprKind::AggregateCall:
      return rebuild.aggregate(e.as<GraphExprAggregate>());
    case GraphExprKind::Unary:
      return rebuild.unary(e.as<GraphExprUnary>());
    case GraphExprKind::Binary:
      return rebuild.binary(e.as<GraphExprBinary>());
    case GraphExprKind::Case:
      return rebuild.case_expr(e.as<GraphExprCase>());
    case GraphExprKind::IsNull:
      return rebuild.null_test(*e.as<GraphExprIsNull>().expr, false);
    case GraphExprKind::IsNotNull:
      return rebuild.null_test(*e.as<GraphExprIsNotNull>().expr, true);
    // Every other kind, leaves included, is returned as a copy without calling `rewrite`.
    default:
      return e;
  }
}

}  // namespace velvaroot::pipeline_detail
