/*
 * Provides RETURN-clause helpers: a map from RETURN aliases to their expressions, substitution of
 * those aliases into other expressions, a test of whether an expression reads the current row,
 * constant and SKIP/LIMIT evaluation, and ORDER BY lowering. gql_return_alias_map builds the map
 * that gql_return_aliases consumes. gql_eval_skip_limit_value first refuses any row read through
 * the graph-row evaluation context, then evaluates through gql_eval_constant_value and
 * range-checks the result. Substitution rebuilds a clone recursively under a depth cap, while the
 * row-read test walks with an explicit work list.
 */
#include "gql/lower/lower_return.hpp"

#include <cctype>

#include "gql/lower/eval.hpp"
#include "gql/lower/hidden_columns.hpp"
#include "gql/lower/lower_expr.hpp"

namespace velvaroot {
namespace {

EngineError return_error(std::string message, const SourceSpan& span) {
  return EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

GqlBox<GqlExpr> boxed(GqlExpr e) {
  return std::make_unique<GqlExpr>(std::move(e));
}

// The rebuild follows the tree's nesting, which the parser caps; this bound only stops hand-built trees.
constexpr std::size_t kSubstituteDepthCap = kGqlEvalMaxDepth;

struct Substitute {
  const GqlReturnAliasMap& aliases;
  const GqlAliasKinds& scope;

  // An absent optional child, such as a missing CASE operand or aggregate argument, stays absent
  // and is not an error.
  Result<GqlBox<GqlExpr>> child(const GqlBox<GqlExpr>& e, std::size_t depth) {
    if (!e) return GqlBox<GqlExpr>();
    auto out = run(*e, depth + 1);
    if (!out) return std::unexpected(std::move(out.error()));
    return boxed(std::move(*out));
  }

  // Substitution is a single pass: the aliased expression is cloned as it is and not substituted
  // again. So with `RETURN a.x AS y`, the key `y + 1` becomes `a.x + 1`, and an alias whose
  // expression names another alias keeps that name.
  Result<GqlExpr> run(const GqlExpr& expr, std::size_t depth) {
    if (depth > kSubstituteDepthCap) {
      return std::unexpected(EngineError::invalid_operation("GQL expression nesting exceeds the lowering depth cap"));
    }
    if (const auto* var = std::get_if<GqlVariableExpr>(&expr.kind)) {
      // A RETURN alias shadows the pattern variable of the same name, as it does in a bare ORDER BY key.
      auto found = aliases.find(var->name);
      if (found == aliases.end()) return gql_clone(expr);
      if (!found->second) {
        return std::unexpected(return_error(
            "return alias '" + var->name + "' is ambiguous because multiple RETURN items use it", expr.span));
      }
      return gql_clone(*found->second);
    }
    // EXISTS is cloned whole, so RETURN aliases are never substituted inside a subquery body.
    if (std::holds_alternative<GqlLiteralExpr>(expr.kind) || std::holds_alternative<GqlParameterExpr>(expr.kind) ||
        std::holds_alternative<GqlExistsExpr>(expr.kind)) {
      return gql_clone(expr);
    }
    // The whole node is cloned first and then its child slots are overwritten in place. Kinds with
    // no children listed below keep the clone unchanged.
    GqlExpr out = gql_clone(expr);
    Result<void> ok = std::visit(
        [&](auto& k) -> Result<void> {
          using T = std::decay_t<decltype(k)>;
          // Both helpers add one depth level: `redo` through `child` for boxed slots, and
          // `redo_value` directly for inline values such as call arguments, CASE branches, list
          // items and map values.
          auto redo = [&](GqlBox<GqlExpr>& slot) -> Result<void> {
            auto next = child(slot, depth);
            if (!next) return std::unexpected(std::move(next.error()));
            slot = std::move(*next);
            return {};
          };
          auto redo_value = [&](GqlExpr& slot) -> Result<void> {
            auto next = run(slot, depth + 1);
            if (!next) return std::unexpected(std::move(next.error()));
            slot = std::move(*next);
            return {};
          };
          if constexpr (std::is_same_v<T, GqlPropertyAccessExpr>) {
            return redo(k.object);
          } else if constexpr (std::is_same_v<T, GqlUnaryExpr> || std::is_same_v<T, GqlIsNullExpr>) {
            return redo(k.operand);
          } else if constexpr (std::is_same_v<T, GqlBinaryExpr>) {
            if (auto r = redo(k.left); !r) return r;
            return redo(k.right);
          } else if constexpr (std::is_same_v<T, GqlFunctionCallExpr>) {
            for (auto& a : k.args) {
              if (auto r = redo_value(a); !r) return r;
            }
            return {};
          } else if constexpr (std::is_same_v<T, GqlAggregateExpr>) {
            return redo(k.argument);
          } else if constexpr (std::is_same_v<T, GqlCaseExpr>) {
            if (auto r = redo(k.operand); !r) return r;
            for (auto& b : k.branches) {
              if (auto r = redo_value(b.when_expr); !r) return r;
              if (auto r = redo_value(b.then_expr); !r) return r;
            }
            return redo(k.else_expr);
          } else if constexpr (std::is_same_v<T, GqlListExpr>) {
            for (auto& i : k.items) {
              if (auto r = redo_value(i); !r) return r;
            }
            return {};
          } else if constexpr (std::is_same_v<T, GqlMapExpr>) {
            for (auto& entry : k.map.entries) {
              if (auto r = redo_value(entry.value); !r) return r;
            }
            return {};
          } else {
            return {};
          }
        },
        out.kind);
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
  }
};

}  // namespace

// Anything other than a GqlCheckedItems list gives an empty map, and items without an alias are
// skipped. A name used a second time is set to empty, and a third use fails try_emplace and clears
// it again. For example, `RETURN a AS x, b AS x` leaves `x` ambiguous.
GqlReturnAliasMap gql_return_alias_map(const GqlCheckedProjectionItems& items) {
  GqlReturnAliasMap out;
  const auto* list = std::get_if<GqlCheckedItems>(&items);
  if (list == nullptr) return out;
  for (const auto& item : list->items) {
    if (!item.alias) continue;
    auto [at, inserted] = out.try_emplace(item.alias->name, std::nullopt);
    if (inserted) {
      at->second = gql_clone(item.expr);
    } else {
      at->second.reset();  // ambiguous from now on
    }
  }
  return out;
}

Result<GqlExpr> gql_return_aliases(const GqlExpr& expr, const GqlReturnAliasMap& aliases, const GqlAliasKinds& scope) {
  return Substitute{aliases, scope}.run(expr, 0);
}

// A row read is a property access on a bound variable, an endpoint-id call on a bound variable, or
// a metadata function whose single argument is a bound variable. A bare variable on its own does
// not count, and EXISTS bodies are not entered. Null slots from absent optional children are
// skipped.
bool gql_expr_reads_row(const GqlExpr& expr, const GqlAliasKinds& scope) {
  std::vector<const GqlExpr*> work{&expr};
  auto bound = [&](const GqlExpr& e) {
    const auto* var = std::get_if<GqlVariableExpr>(&e.kind);
    return var != nullptr && scope.contains(var->name);
  };
  while (!work.empty()) {
    const GqlExpr* e = work.back();
    work.pop_back();
    if (e == nullptr) continue;
    if (const auto* access = std::get_if<GqlPropertyAccessExpr>(&e->kind)) {
      if (bound(*access->object)) return true;
      // When the object is not a bound variable, the walk goes on into it, so `(a.b).c` is found
      // through the inner `a.b`.
      work.push_back(access->object.get());
    } else if (const auto* call = std::get_if<GqlFunctionCallExpr>(&e->kind)) {
      if (auto endpoint = gql_match_endpoint_id_call(call->name, call->args)) {
        if (scope.contains(endpoint->variable)) return true;
      }
      // The name is lowered to ASCII lower case first, so metadata functions match in any letter
      // case; a metadata call with zero or several arguments only has its arguments walked.
      const bool metadata = gql_metadata_function_from_name(gql_ascii_lower(call->name)) != GqlMetadataFunction::Other;
      if (metadata && call->args.size() == 1 && bound(call->args.front())) return true;
      for (const auto& a : call->args) work.push_back(&a);
    } else if (const auto* u = std::get_if<GqlUnaryExpr>(&e->kind)) {
      work.push_back(u->operand.get());
    } else if (const auto* b = std::get_if<GqlBinaryExpr>(&e->kind)) {
      work.push_back(b->left.get());
      work.push_back(b->right.get());
    } else if (const auto* n = std::get_if<GqlIsNullExpr>(&e->kind)) {
      work.push_back(n->operand.get());
    } else if (const auto* agg = std::get_if<GqlAggregateExpr>(&e->kind)) {
      work.push_back(agg->argument.get());
    } else if (const auto* c = std::get_if<GqlCaseExpr>(&e->kind)) {
      work.push_back(c->operand.get());
      work.push_back(c->else_expr.get());
      for (const auto& br : c->branches) {
        work.push_back(&br.when_expr);
        work.push_back(&br.then_expr);
      }
    } else if (const auto* l = std::get_if<GqlListExpr>(&e->kind)) {
      for (const auto& i : l->items) work.push_back(&i);
    } else if (const auto* m = std::get_if<GqlMapExpr>(&e->kind)) {
      for (const auto& entry : m->map.entries) work.push_back(&entry.value);
    }
  }
  return false;
}

// A result that is a bound node or edge alias is refused, because only a value can be a constant;
// evaluator errors are passed through unchanged.
Result<GqlValue> gql_eval_constant_value(const GqlExpr& expr, const GqlAliasKinds& scope, const GqlParamMap& params) {
  GqlEvalContext context;
  context.aliases = &scope;
  context.params = &params;
  GqlEvalOutcome outcome = gql_eval_expr(expr, context);
  if (auto* error = std::get_if<EngineError>(&outcome)) return std::unexpected(std::move(*error));
  if (std::holds_alternative<GqlBoundAlias>(outcome)) {
    return std::unexpected(
        return_error("bound node and edge aliases are valid return values only when projected as elements", expr.span));
  }
  return std::move(std::get<GqlValue>(outcome));
}

Result<std::uint64_t> gql_eval_skip_limit_value(const GqlExpr& expr, const GqlAliasKinds& scope,
                                                const GqlParamMap& params, std::string_view clause) {
  // The reads are those the evaluator would make of a row: labels() and type() count, as do properties,
  // metadata and endpoints of bound nodes and edges.
  auto context = gql_graph_row_eval_context(&expr, scope, {});
  if (!context) return std::unexpected(std::move(context.error()));
  // Any recorded read fails with the "row-independent" message before evaluation is attempted.
  if (!context->reads.empty()) {
    return std::unexpected(
        return_error(std::string(clause) + " must be a row-independent non-negative integer", expr.span));
  }
  auto value = gql_eval_constant_value(expr, scope, params);
  if (!value) return std::unexpected(std::move(value.error()));
  // A signed result is accepted only when non-negative and an unsigned one always, so with clause
  // "LIMIT" a value of -1 or a float fails with "LIMIT must evaluate to a non-negative integer".
  if (const auto* i = std::get_if<std::int64_t>(&value->storage()); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  if (const auto* u = std::get_if<std::uint64_t>(&value->storage())) return *u;
  return std::unexpected(return_error(std::string(clause) + " must evaluate to a non-negative integer", expr.span));
}

// Keys go through the general lowering and keep their order; the first key that fails ends the
// call, and the descending flag picks Desc, otherwise Asc.
Result<std::vector<GraphOrderItem>> gql_lower_order_items(const std::vector<GqlOrderItem>& items,
                                                          const GqlAliasKinds& scope) {
  std::vector<GraphOrderItem> out;
  for (const auto& item : items) {
    auto lowered = gql_lower_expr(item.expr, scope);
    if (!lowered) return std::unexpected(std::move(lowered.error()));
    out.push_back({std::move(*lowered), item.descending ? GraphOrderDirection::Desc : GraphOrderDirection::Asc});
  }
  return out;
}

}  // namespace velvaroot
