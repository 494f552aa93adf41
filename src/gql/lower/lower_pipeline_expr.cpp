/*
 * Lowers checked GQL expressions into graph expressions for pipeline stages, using a private
 * walker whose `one` overloads are picked by std::visit on the expression kind. Each public entry
 * builds a fresh walker over the caller's scope, parameters, options and subquery depth, and
 * starts it at nesting 0. Leaf kinds go to the general lowering, while compound kinds lower their
 * children one nesting level deeper and stop at the first failure. An EXISTS expression leaves
 * this walk: its body is checked again, lowered as a whole query one subquery depth deeper, and
 * wrapped as a nested request that imports the aliases it uses.
 */
#include "gql/lower/lower_pipeline_expr.hpp"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "gql/lower/lower_const.hpp"
#include "gql/lower/lower_expr.hpp"
#include "gql/lower/lower_pipeline.hpp"
#include "pipeline/pipeline_request.hpp"

namespace velvaroot {

namespace {

// The recursive walk. `nesting` counts expression levels within this body only: each EXISTS body starts a
// walk of its own, and the subquery depth cap bounds how many of those stack up.
class PipelineExprLowering {
 public:
  PipelineExprLowering(const GqlAliasKinds& scope, const GqlParamMap& params, const GqlExecutionOptions& options,
                       std::uint64_t depth)
      : scope_(scope), params_(params), options_(options), depth_(depth) {}

  // The nesting cap is tested before dispatch, so an expression at exactly kGraphMaxNesting still
  // lowers and one level past it fails. The dispatch then calls the `one` overload for the
  // alternative held in e.kind.
  Result<GraphExpr> lower(const GqlExpr& e, std::size_t nesting) {
    if (nesting > kGraphMaxNesting) return fail(graph_nesting_error());
    return std::visit([&](const auto& k) { return one(e, k, nesting); }, e.kind);
  }

  // Items are lowered at the nesting the caller passes, since callers have already added one, and
  // they keep their order. The first failure drops every item lowered so far, and an empty list
  // gives an empty list.
  Result<GraphExprList> args(std::span<const GqlExpr> list, std::size_t nesting) {
    GraphExprList out;
    out.reserve(list.size());
    for (const GqlExpr& arg : list) {
      auto lowered = lower(arg, nesting);
      if (!lowered) return fail(std::move(lowered.error()));
      out.push_back(std::move(*lowered));
    }
    return out;
  }

  // WHEN is lowered before THEN, so an error in WHEN is the one reported even when THEN would also
  // fail.
  Result<GraphCaseBranch> case_branch(const GqlCaseBranch& branch, std::size_t nesting) {
    auto when = lower(branch.when_expr, nesting);
    if (!when) return fail(std::move(when.error()));
    auto then = lower(branch.then_expr, nesting);
    if (!then) return fail(std::move(then.error()));
    return GraphCaseBranch{std::move(*when), std::move(*then)};
  }

  Result<Box<GraphExpr>> boxed(const GqlExpr& e, std::size_t nesting) {
    auto lowered = lower(e, nesting);
    if (!lowered) return fail(std::move(lowered.error()));
    return Box<GraphExpr>(std::move(*lowered));
  }

  // The value goes into the caller's map in place, so when a later entry fails, the entries
  // written before it are still in `out`.
  Result<void> map_entry(const GqlMapEntry& entry, std::size_t nesting, GraphExprMap& out) {
    auto lowered = lower(entry.value, nesting);
    if (!lowered) return fail(std::move(lowered.error()));
    out.insert_or_assign(entry.key, std::move(*lowered));
    return {};
  }

 private:
  // Literals, parameters and variables: the general lowering has them, and they have no children.
  Result<GraphExpr> one(const GqlExpr& e, const GqlLiteralExpr&, std::size_t) { return gql_lower_expr(e, scope_); }
  Result<GraphExpr> one(const GqlExpr& e, const GqlParameterExpr&, std::size_t) { return gql_lower_expr(e, scope_); }
  Result<GraphExpr> one(const GqlExpr& e, const GqlVariableExpr&, std::size_t) { return gql_lower_expr(e, scope_); }

  // Only a bare variable may be the object, so a chained access such as `(a.b).c` is refused at
  // the span of `a.b`, not at the key.
  Result<GraphExpr> one(const GqlExpr&, const GqlPropertyAccessExpr& k, std::size_t) {
    const auto* variable = std::get_if<GqlVariableExpr>(&k.object->kind);
    if (variable == nullptr) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidPropertyAccess,
          "graph-row lowering supports property access only on bound aliases",
          k.object->span));
    }
    const auto found = scope_.find(variable->name);
    // A path alias is refused here, but a name missing from the scope is not, because the lookup
    // only rejects a found Path.
    if (found != scope_.end() && found->second == GqlAliasKind::Path) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidPropertyAccess,
          fmt::format("paths do not have properties; use length(p), "
                      "nodeIds(p), or edgeIds(p) "
                      "instead of '.{}'",
                      k.key.name),
          k.key.span));
    }
    // A projected value (a map from WITH) reads its entry at run time; a node or edge alias its property.
    // A name the scope does not hold is the pipeline compiler's to resolve or report.
    return GraphExpr(GraphExprProperty{variable->name, k.key.name});
  }

  Result<GraphExpr> one(const GqlExpr&, const GqlUnaryExpr& k, std::size_t nesting) {
    auto operand = boxed(*k.operand, nesting + 1);
    if (!operand) return fail(std::move(operand.error()));
    // Only Not maps to Not; every other unary operator becomes Neg.
    const GraphUnaryOp op = k.op == GqlUnaryOp::Not ? GraphUnaryOp::Not : GraphUnaryOp::Neg;
    return GraphExpr(GraphExprUnary{op, std::move(*operand)});
  }

  Result<GraphExpr> one(const GqlExpr&, const GqlBinaryExpr& k, std::size_t nesting) {
    auto left = boxed(*k.left, nesting + 1);
    if (!left) return fail(std::move(left.error()));
    auto right = boxed(*k.right, nesting + 1);
    if (!right) return fail(std::move(right.error()));
    return GraphExpr(GraphExprBinary{gql_graph_binary_op(k.op), std::move(*left), std::move(*right)});
  }

  Result<GraphExpr> one(const GqlExpr&, const GqlIsNullExpr& k, std::size_t nesting) {
    auto operand = boxed(*k.operand, nesting + 1);
    if (!operand) return fail(std::move(operand.error()));
    if (k.negated) return GraphExpr(GraphExprIsNotNull{std::move(*operand)});
    return GraphExpr(GraphExprIsNull{std::move(*operand)});
  }

  // Three lookups run in a fixed order: endpoint calls, then path-id calls, then scalar functions.
  // The first two take the raw arguments, so they skip this walk's nesting count; only the scalar
  // path lowers arguments one level deeper.
  Result<GraphExpr> one(const GqlExpr&, const GqlFunctionCallExpr& k, std::size_t nesting) {
    if (auto field = gql_lower_endpoint_call(k.name, k.args, scope_)) return std::move(*field);
    // The path-id lookup returns a Result of an optional, so this branch runs on an error or on a
    // match, and an empty optional falls through to the scalar function lookup.
    if (auto path_ids = gql_lower_path_id_call(k); !path_ids || *path_ids) {
      if (!path_ids) return fail(std::move(path_ids.error()));
      return std::move(**path_ids);
    }
    auto function = gql_scalar_function_from_name(k.name, k.name_span);
    if (!function) return fail(std::move(function.error()));
    auto lowered = args(k.args, nesting + 1);
    if (!lowered) return fail(std::move(lowered.error()));
    return GraphExpr(GraphExprFunction{*function, std::move(*lowered)});
  }

  // Aggregates stay aggregate calls here; when there is no argument, `arg` stays empty instead of
  // holding a placeholder expression.
  Result<GraphExpr> one(const GqlExpr&, const GqlAggregateExpr& k, std::size_t nesting) {
    GraphExprAggregate out{gql_graph_aggregate(k.function), k.distinct, std::nullopt};
    if (k.argument) {
      auto arg = boxed(*k.argument, nesting + 1);
      if (!arg) return fail(std::move(arg.error()));
      out.arg.emplace(std::move(*arg));
    }
    return GraphExpr(std::move(out));
  }

  // Nesting is not passed on because the body is lowered by its own walks; `depth_` is the current
  // subquery depth, and gql_lower_subquery adds the one level.
  Result<GraphExpr> one(const GqlExpr&, const GqlExistsExpr& k, std::size_t) {
    return gql_lower_subquery(*k.query, scope_, params_, options_, depth_);
  }

  // The operand, every branch and the ELSE are each lowered one level below the CASE, and they are
  // lowered in that order, so the first failing part in source order decides the error.
  Result<GraphExpr> one(const GqlExpr&, const GqlCaseExpr& k, std::size_t nesting) {
    GraphExprCase out;
    if (k.operand) {
      auto operand = boxed(*k.operand, nesting + 1);
      if (!operand) return fail(std::move(operand.error()));
      out.operand.emplace(std::move(*operand));
    }
    out.branches.reserve(k.branches.size());
    for (const GqlCaseBranch& branch : k.branches) {
      auto lowered = case_branch(branch, nesting + 1);
      if (!lowered) return fail(std::move(lowered.error()));
      out.branches.push_back(std::move(*lowered));
    }
    if (k.else_expr) {
      auto otherwise = boxed(*k.else_expr, nesting + 1);
      if (!otherwise) return fail(std::move(otherwise.error()));
      out.else_expr.emplace(std::move(*otherwise));
    }
    return GraphExpr(std::move(out));
  }

  Result<GraphExpr> one(const GqlExpr&, const GqlListExpr& k, std::size_t nesting) {
    auto items = args(k.items, nesting + 1);
    if (!items) return fail(std::move(items.error()));
    return GraphExpr(std::move(*items));
  }

  Result<GraphExpr> one(const GqlExpr&, const GqlMapExpr& k, std::size_t nesting) {
    GraphExprMap map;
    for (const GqlMapEntry& entry : k.map.entries) {
      if (auto ok = map_entry(entry, nesting + 1, map); !ok) return fail(std::move(ok.error()));
    }
    return GraphExpr(std::move(map));
  }

  // These members are references, so a walker is only valid while its arguments live. Each public
  // entry builds one and uses it within a single expression.
  const GqlAliasKinds& scope_;
  const GqlParamMap& params_;
  const GqlExecutionOptions& options_;
  std::uint64_t depth_;
};

}  // namespace

// Saturating means a depth at the largest value stays there, and the cap check that follows still
// sees a value above any smaller cap.
std::uint64_t gql_next_subquery_depth(std::uint64_t depth) noexcept {
  return depth == std::numeric_limits<std::uint64_t>::max() ? depth : depth + 1;
}

// next_depth is allowed while it does not pass the cap. With max_subquery_depth 2, depth 1 gives
// next depth 2 and passes, while depth 2 gives next depth 3 and fails.
Result<void> gql_check_subquery_depth(std::uint64_t next_depth, const GqlExecutionOptions& options) {
  if (options.max_subquery_depth >= next_depth) return {};
  return fail(EngineError::invalid_operation(
      fmt::format("GQL subquery depth {} exceeds max_subquery_depth {}", next_depth, options.max_subquery_depth)));
}

Result<GraphExpr> gql_lower_pipeline_expr(const GqlExpr& expr, const GqlAliasKinds& scope, const GqlParamMap& params,
                                          const GqlExecutionOptions& options, std::uint64_t depth) {
  return PipelineExprLowering(scope, params, options, depth).lower(expr, 0);
}

// The default output form is GraphOutputAuto. Only a bare variable whose scope kind is not Scalar
// switches to Full; a property or call over a node, or a name missing from the scope, keeps Auto.
Result<GraphProjectItem> gql_lower_projection_item(const GqlCheckedItem& item, const GqlAliasKinds& scope,
                                                   const GqlParamMap& params, const GqlExecutionOptions& options,
                                                   std::uint64_t depth) {
  auto expr = gql_lower_pipeline_expr(item.expr, scope, params, options, depth);
  if (!expr) return fail(std::move(expr.error()));
  GraphProjectItem out{std::move(*expr), item.name, GraphOutputAuto{}};
  if (const auto* variable = std::get_if<GqlVariableExpr>(&item.expr.kind)) {
    const auto found = scope.find(variable->name);
    if (found != scope.end() && found->second != GqlAliasKind::Scalar) out.projection = GraphElementDetail::Full;
  }
  return out;
}

Result<GraphExpr> gql_lower_subquery(const GqlQueryBlock& subquery, const GqlAliasKinds& scope,
                                     const GqlParamMap& params, const GqlExecutionOptions& options,
                                     std::uint64_t depth) {
  // The depth is checked before the body is checked or lowered, so too deep a nesting fails
  // without any work on the body.
  const std::uint64_t next_depth = gql_next_subquery_depth(depth);
  if (auto ok = gql_check_subquery_depth(next_depth, options); !ok) return fail(std::move(ok.error()));

  // The enclosing scope as the check sees it. Lowering keeps no binding spans, so every name gets the neutral
  // span; the internal names of anonymous nodes stay out of the body's `*`.
  std::vector<std::string> outer_aliases;
  GqlAliasMap outer_alias_map;
  for (const auto& [name, kind] : scope) {
    outer_aliases.push_back(name);
    // The third field marks whether the alias counts as user-visible; reserved internal names get
    // false so that `*` in the body leaves them out.
    outer_alias_map.emplace(name, GqlAliasInfo{name, SourceSpan{0, 0, 1, 1}, !gql_is_reserved_alias(name), kind});
  }
  // The statement's own check already walked this body at least as deep; this nesting never refuses more.
  const std::uint64_t nesting = next_depth > kGqlCheckNestingCap ? kGqlCheckNestingCap : next_depth;
  auto checked = gql_check_subquery(std::move(outer_aliases), std::move(outer_alias_map), subquery, params, nesting);
  if (!checked) return fail(std::move(checked.error()));

  // Only the imports the check reports that the enclosing scope also holds get a kind here. Every
  // reported import is still listed in import_aliases below.
  GqlAliasKinds imported;
  for (const auto& name : checked->imports) {
    if (const auto found = scope.find(name); found != scope.end()) imported.emplace(name, found->second);
  }
  // The body is lowered as a whole query with its UNIONs at next_depth, so EXISTS bodies nested
  // inside it are checked against the cap one level further down.
  auto body = gql_lower_union(checked->query, params, options, next_depth, std::move(imported));
  if (!body) return fail(std::move(body.error()));
  // The lowered stages are capped before they become the request, in addition to the limit of 1
  // that the Exists request kind sets.
  gql_cap_exists_pipeline(body->stages);

  auto stage = std::make_shared<GraphSubqueryStage>();
  stage->query = gql_nested_pipeline_query(std::move(body->stages), params, options, GqlNestedQueryKind::Exists);
  stage->import_aliases = std::move(checked->imports);
  return GraphExpr(GraphExprExists{std::move(stage)});
}

// Each of these wrappers starts a new walker at nesting 0, so a piece lowered on its own gets the
// full nesting budget whatever its position in a larger tree.
Result<GraphExprList> gql_lower_call_args(std::span<const GqlExpr> args, const GqlAliasKinds& scope,
                                          const GqlParamMap& params, const GqlExecutionOptions& options,
                                          std::uint64_t depth) {
  return PipelineExprLowering(scope, params, options, depth).args(args, 0);
}

Result<GraphCaseBranch> gql_lower_case_branch(const GqlCaseBranch& branch, const GqlAliasKinds& scope,
                                              const GqlParamMap& params, const GqlExecutionOptions& options,
                                              std::uint64_t depth) {
  return PipelineExprLowering(scope, params, options, depth).case_branch(branch, 0);
}

Result<Box<GraphExpr>> gql_lower_boxed_expr(const GqlExpr& expr, const GqlAliasKinds& scope, const GqlParamMap& params,
                                            const GqlExecutionOptions& options, std::uint64_t depth) {
  return PipelineExprLowering(scope, params, options, depth).boxed(expr, 0);
}

Result<void> gql_lower_map_entry(const GqlMapEntry& entry, const GqlAliasKinds& scope, const GqlParamMap& params,
                                 const GqlExecutionOptions& options, std::uint64_t depth, GraphExprMap& out) {
  return PipelineExprLowering(scope, params, options, depth).map_entry(entry, 0, out);
}

}  // namespace velvaroot
