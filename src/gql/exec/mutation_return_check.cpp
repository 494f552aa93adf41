// The static half of a mutation's RETURN tail: RETURN aliases substituted into ORDER BY, SKIP and LIMIT,
// the rules of items and order keys, and the evaluation of SKIP and LIMIT. All of it runs before the write
// transaction opens and reads nothing but the plan and the parameters.
//
// The walks recurse with the expression; every expression here passed the statement's semantic checks,
// which refuse trees nested deeper than kGqlCheckNestingCap, and the Result walks test the depth again.
#include <fmt/format.h>

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "gql/exec/mutation_eval.hpp"
#include "gql/lower/mutation_return_tail.hpp"
#include "gql/check/render.hpp"

namespace velvaroot {
namespace {

// Every semantic refusal in this file is built here, so the code, the message and the span always
// travel together.
EngineError semantic(GqlSemanticCode code, std::string message, const SourceSpan& span) {
  return EngineError::gql_semantic(code, std::move(message), span);
}

// Most refusals of RETURN items, ORDER BY keys, SKIP and LIMIT share the InvalidReturnExpression
// code. The exceptions are property access on a non-alias object, which uses
// InvalidPropertyAccess, and unknown aliases, which use gql_mutation_return_unknown_alias_error.
EngineError invalid_return(std::string message, const SourceSpan& span) {
  return semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
}

EngineError aggregate_error(const SourceSpan& span) {
  return invalid_return("aggregate functions are not supported in mutation RETURN", span);
}

EngineError subquery_error(const SourceSpan& span) {
  return invalid_return("GQL mutation RETURN does not support subquery expressions", span);
}

// Returns a pointer into the table, or nullptr when the name is not a plan alias. The pointer
// stays valid only while the table is left unchanged.
const GqlMutationAlias* find_alias(const GqlMutationAliasTable& aliases, std::string_view name) {
  const auto found = aliases.find(name);
  return found == aliases.end() ? nullptr : &found->second;
}

// Moves a rebuilt child onto the heap as the owning pointer that composite expression nodes hold.
GqlBox<GqlExpr> box(GqlExpr expr) {
  return std::make_unique<GqlExpr>(std::move(expr));
}

// ---- Substitution ----

Result<GqlExpr> substitute(const GqlExpr& expr, const GqlMutationReturnAliasMap& returns,
                           const GqlMutationAliasTable& aliases, std::uint64_t depth) {
  // Builds a copy of expr in which each variable that names a RETURN alias, and no plan alias,
  // becomes a copy of that item's expression. A plan alias wins over a RETURN alias of the same
  // name. Example: with RETURN n.age AS a, ORDER BY a + 1 becomes n.age + 1, while with RETURN n
  // AS n the variable n stays n. The depth guard runs first, so a tree past the cap fails before
  // any recursion.
  if (auto nesting = gql_check_nesting(depth); !nesting) return fail(std::move(nesting.error()));
  auto child = [&](const GqlExpr& e) { return substitute(e, returns, aliases, depth + 1); };
  return std::visit(
      [&](const auto& node) -> Result<GqlExpr> {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlVariableExpr>) {
          // The plan-alias lookup comes first; only a name the plan does not bind is looked up
          // among the RETURN aliases.
          if (find_alias(aliases, node.name) == nullptr) {
            const auto item = returns.find(node.name);
            if (item != returns.end()) {
              // A null entry is how gql_mutation_return_alias_map marks an alias used by two or
              // more items. The ambiguity is only an error when a key actually refers to that
              // alias.
              if (item->second == nullptr) {
                return fail(semantic(
                    GqlSemanticCode::InvalidReturnExpression,
                    fmt::format("return alias '{}' is ambiguous because multiple RETURN items use it", node.name),
                    expr.span));
              }
              // The item's own expression keeps its spans and is not rewritten again.
              return gql_clone(*item->second);
            }
          }
          // Plan aliases and names bound nowhere are copied unchanged. An unknown name is left
          // here for the RETURN and order-key checks to refuse.
          return gql_clone(expr);
        } else if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          // Composite nodes are rebuilt with rewritten children and the original span. The first
          // child that fails aborts the whole rewrite and returns its error.
          auto object = child(*node.object);
          if (!object) return object;
          return GqlExpr(GqlPropertyAccessExpr{box(std::move(*object)), node.key}, expr.span);
        } else if constexpr (std::is_same_v<N, GqlUnaryExpr>) {
          auto operand = child(*node.operand);
          if (!operand) return operand;
          return GqlExpr(GqlUnaryExpr{node.op, box(std::move(*operand))}, expr.span);
        } else if constexpr (std::is_same_v<N, GqlIsNullExpr>) {
          auto operand = child(*node.operand);
          if (!operand) return operand;
          return GqlExpr(GqlIsNullExpr{box(std::move(*operand)), node.negated}, expr.span);
        } else if constexpr (std::is_same_v<N, GqlBinaryExpr>) {
          auto left = child(*node.left);
          if (!left) return left;
          auto right = child(*node.right);
          if (!right) return right;
          return GqlExpr(GqlBinaryExpr{node.op, box(std::move(*left)), box(std::move(*right))}, expr.span);
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          // Keeps the call's name and name span; only the arguments are rewritten, in written
          // order.
          GqlFunctionCallExpr call{node.name, node.name_span, {}};
          call.args.reserve(node.args.size());
          for (const auto& arg : node.args) {
            auto rewritten = child(arg);
            if (!rewritten) return rewritten;
            call.args.push_back(std::move(*rewritten));
          }
          return GqlExpr(std::move(call), expr.span);
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          // Aggregates and EXISTS already fail during substitution. An ORDER BY, SKIP or LIMIT
          // containing one is therefore refused before any of the checks run.
          return fail(aggregate_error(expr.span));
        } else if constexpr (std::is_same_v<N, GqlExistsExpr>) {
          return fail(subquery_error(expr.span));
        } else if constexpr (std::is_same_v<N, GqlCaseExpr>) {
          // CASE is rebuilt in written order: the optional operand first, then each WHEN/THEN
          // pair, then the optional ELSE.
          GqlCaseExpr out;
          if (node.operand) {
            auto operand = child(*node.operand);
            if (!operand) return operand;
            out.operand = box(std::move(*operand));
          }
          for (const auto& branch : node.branches) {
            auto when = child(branch.when_expr);
            if (!when) return when;
            auto then = child(branch.then_expr);
            if (!then) return then;
            out.branches.push_back(GqlCaseBranch{std::move(*when), std::move(*then)});
          }
          if (node.else_expr) {
            auto otherwise = child(*node.else_expr);
            if (!otherwise) return otherwise;
            out.else_expr = box(std::move(*otherwise));
          }
          return GqlExpr(std::move(out), expr.span);
        } else if constexpr (std::is_same_v<N, GqlListExpr>) {
          GqlListExpr out;
          out.items.reserve(node.items.size());
          for (const auto& item : node.items) {
            auto rewritten = child(item);
            if (!rewritten) return rewritten;
            out.items.push_back(std::move(*rewritten));
          }
          return GqlExpr(std::move(out), expr.span);
        } else if constexpr (std::is_same_v<N, GqlMapExpr>) {
          GqlMapExpr out;
          // The map keeps its own span and every key and key span. Only the entry values are
          // rewritten.
          out.map.span = node.map.span;
          out.map.entries.reserve(node.map.entries.size());
          for (const auto& entry : node.map.entries) {
            auto value = child(entry.value);
            if (!value) return value;
            out.map.entries.push_back(GqlMapEntry{entry.key, entry.key_span, std::move(*value), entry.span});
          }
          return GqlExpr(std::move(out), expr.span);
        } else {
          // Leaves, such as literals, have no children to rewrite and are copied whole.
          return gql_clone(expr);
        }
      },
      expr.kind);
}

// Runs `visit` over the direct children of `expr` in written order (subqueries are not entered); stops at
// the first false.
template <class Visit>
bool for_each_child(const GqlExpr& expr, Visit&& visit) {
  // An aggregate is entered through its argument, and a missing argument counts as nothing to
  // visit. EXISTS and leaves hit the final branch and report success without visiting anything.
  return std::visit(
      [&](const auto& node) -> bool {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          return visit(*node.object);
        } else if constexpr (std::is_same_v<N, GqlUnaryExpr> || std::is_same_v<N, GqlIsNullExpr>) {
          return visit(*node.operand);
        } else if constexpr (std::is_same_v<N, GqlBinaryExpr>) {
          // The && short-circuits, so the right operand is not visited once the left one has
          // stopped the walk.
          return visit(*node.left) && visit(*node.right);
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          for (const auto& arg : node.args) {
            if (!visit(arg)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          return !node.argument || visit(*node.argument);
        } else if constexpr (std::is_same_v<N, GqlCaseExpr>) {
          if (node.operand && !visit(*node.operand)) return false;
          for (const auto& branch : node.branches) {
            if (!visit(branch.when_expr) || !visit(branch.then_expr)) return false;
          }
          return !node.else_expr || visit(*node.else_expr);
        } else if constexpr (std::is_same_v<N, GqlListExpr>) {
          for (const auto& item : node.items) {
            if (!visit(item)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<N, GqlMapExpr>) {
          for (const auto& entry : node.map.entries) {
            if (!visit(entry.value)) return false;
          }
          return true;
        } else {
          return true;
        }
      },
      expr.kind);
}

// Runs a Result-returning check over the children of `expr`; the first failure wins.
template <class Check>
Status check_children(const GqlExpr& expr, Check&& check) {
  // A default Status is success, so a leaf with no children yields success.
  Status status;
  for_each_child(expr, [&](const GqlExpr& child) {
    status = check(child);
    // Returning false stops for_each_child at the first failure, which leaves that failure in
    // status.
    return status.has_value();
  });
  return status;
}

// True when some variable anywhere in expr, outside subqueries, names a plan alias, so its value
// can differ from row to row. gql_eval_mutation_skip_limit applies it to the substituted
// expression to refuse a SKIP or LIMIT that reads a row.
bool reads_scope(const GqlExpr& expr, const GqlMutationAliasTable& aliases, std::uint64_t depth) {
  if (depth > kGqlCheckNestingCap) return false;
  if (const auto* variable = std::get_if<GqlVariableExpr>(&expr.kind)) {
    return find_alias(aliases, variable->name) != nullptr;
  }
  bool found = false;
  for_each_child(expr, [&](const GqlExpr& child) {
    // found takes each child's answer in turn. Returning its negation stops the walk at the first
    // child that reads the scope.
    found = reads_scope(child, aliases, depth + 1);
    return !found;
  });
  return found;
}

// ---- The general RETURN rule ----

bool metadata_allowed(GqlMetadataFunction function, GqlAliasKind kind) {
  // Node aliases take every metadata function except ValidFrom and ValidTo. Edge aliases take
  // every one except ElementKey. Path and scalar aliases take none.
  if (kind == GqlAliasKind::Node) {
    return function != GqlMetadataFunction::ValidFrom && function != GqlMetadataFunction::ValidTo;
  }
  if (kind == GqlAliasKind::Edge) return function != GqlMetadataFunction::ElementKey;
  return false;
}

// Names arrive already lower-cased. check_return_call requires a path alias for each of these
// names when the call's argument is a bare variable.
bool is_path_function(std::string_view lower) {
  return lower == "nodes" || lower == "length" || lower == "nodeids" || lower == "edgeids" || lower == "startnode" ||
         lower == "endnode" || lower == "relationships";
}

// Declared ahead because check_return_call and check_return_expr recurse into each other.
Status check_return_expr(const GqlMutationPlan& plan, const GqlExpr& expr, std::uint64_t depth);

Status check_return_call(const GqlMutationPlan& plan, const GqlExpr& expr, const GqlFunctionCallExpr& call,
                         std::uint64_t depth) {
  // Checks a call in three tiers, matching its name in ASCII lower case, so LABELS(n) and
  // labels(n) are the same function. First, functions in the evaluator's scalar table pass an
  // arity check and take any RETURN-legal arguments. Second, id(startNode(x)) and id(endNode(x))
  // need x to be an edge alias. Third, every other function takes exactly one bare alias of a kind
  // it accepts.
  const std::string lower = gql_ascii_lower(call.name);
  if (gql_mutation_scalar_function_code(lower) != kGqlMutationNotScalarFunction) {
    // For scalar functions the arguments are checked one level deeper with the full RETURN rule,
    // so nested aliases, aggregates and EXISTS are still caught.
    if (auto arity = gql_check_scalar_function_arity(lower, call, call.args.size()); !arity) return arity;
    for (const auto& arg : call.args) {
      if (auto checked = check_return_expr(plan, arg, depth + 1); !checked) return checked;
    }
    return {};
  }
  // Every non-scalar call must have exactly one argument. For example, labels(n, m) fails here
  // before its name is looked at.
  if (call.args.size() != 1) {
    return fail(invalid_return(fmt::format("function '{}' expects exactly one argument", call.name), expr.span));
  }
  if (auto endpoint = gql_match_endpoint_id_call(call.name, call.args)) {
    // The matcher has already accepted a nested one-argument call, so the inner variable is
    // reached directly. Errors for the endpoint form point at that x, not at the whole call.
    const GqlExpr& inner = std::get<GqlFunctionCallExpr>(call.args.front().kind).args.front();
    const GqlMutationAlias* alias = find_alias(plan.aliases, endpoint->variable);
    if (alias == nullptr) return fail(gql_mutation_return_unknown_alias_error(inner.span));
    if (alias->kind != GqlAliasKind::Edge) {
      return fail(invalid_return("startNode()/endNode() inside id() expects an edge alias", inner.span));
    }
    return {};
  }
  const GqlExpr& arg = call.args.front();
  const auto* variable = std::get_if<GqlVariableExpr>(&arg.kind);
  // Arguments such as labels(n.friend) or length(1) are refused here; only a bare variable is
  // accepted.
  if (variable == nullptr) {
    return fail(invalid_return(fmt::format("function '{}' expects a bound alias argument", call.name), arg.span));
  }
  const GqlMutationAlias* alias = find_alias(plan.aliases, variable->name);
  if (alias == nullptr) return fail(gql_mutation_return_unknown_alias_error(arg.span));
  bool allowed = false;
  // Metadata functions are tried first, then type (edges), labels (nodes) and the path functions
  // (paths). Example: labels(e) with e bound as an edge gives allowed false and the "unsupported
  // alias kind" error.
  const GqlMetadataFunction metadata = gql_metadata_function_from_name(lower);
  if (metadata != GqlMetadataFunction::Other) {
    allowed = metadata_allowed(metadata, alias->kind);
  } else if (lower == "type") {
    allowed = alias->kind == GqlAliasKind::Edge;
  } else if (lower == "labels") {
    allowed = alias->kind == GqlAliasKind::Node;
  } else if (is_path_function(lower)) {
    allowed = alias->kind == GqlAliasKind::Path;
  } else {
    // Unknown names reach this branch only after passing the argument-count and bare-alias tests.
    // So foo(n) with n bound reports an unsupported function, while foo(1) reports that a bound
    // alias argument is expected.
    return fail(invalid_return("unsupported GQL scalar function", expr.span));
  }
  if (allowed) return {};
  return fail(invalid_return(fmt::format("function '{}' received an unsupported alias kind", lower), expr.span));
}

// The RETURN item rule. Every variable must name a plan alias, and property access is allowed only
// on a bare alias or a map literal. Calls go through check_return_call, aggregates and EXISTS are
// refused, and every other kind recurses into its children one level deeper.
Status check_return_expr(const GqlMutationPlan& plan, const GqlExpr& expr, std::uint64_t depth) {
  if (auto nesting = gql_check_nesting(depth); !nesting) return nesting;
  auto child = [&](const GqlExpr& e) { return check_return_expr(plan, e, depth + 1); };
  return std::visit(
      [&](const auto& node) -> Status {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlVariableExpr>) {
          if (find_alias(plan.aliases, node.name) == nullptr) {
            return fail(gql_mutation_return_unknown_alias_error(expr.span));
          }
          return {};
        } else if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          // For n.key with n bound, the key and the alias kind are not examined here.
          const GqlExpr& object = *node.object;
          if (const auto* variable = std::get_if<GqlVariableExpr>(&object.kind)) {
            if (find_alias(plan.aliases, variable->name) == nullptr) {
              return fail(gql_mutation_return_unknown_alias_error(object.span));
            }
            return {};
          }
          // For {a: 1}.a the map literal is checked through its entry values. Any other object,
          // such as (a + b).x, is refused.
          if (std::holds_alternative<GqlMapExpr>(object.kind)) return check_children(object, child);
          return fail(semantic(GqlSemanticCode::InvalidPropertyAccess,
                               "GQL mutation RETURN property access supports only bound aliases", expr.span));
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          // The depth is passed unchanged; check_return_call adds one when it descends into the
          // arguments.
          return check_return_call(plan, expr, node, depth);
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          return fail(aggregate_error(expr.span));
        } else if constexpr (std::is_same_v<N, GqlExistsExpr>) {
          return fail(subquery_error(expr.span));
        } else {
          return check_children(expr, child);
        }
      },
      expr.kind);
}

// Refuses commit-assigned metadata of created elements anywhere except as a whole RETURN item. top
// is true only for the root of an item. Example: for a created n, RETURN id(n) passes, but RETURN
// id(n) + 1, or any ORDER BY key that uses id(n), fails.
Status check_created_metadata(const GqlMutationPlan& plan, const GqlExpr& expr, bool top, std::uint64_t depth) {
  if (auto nesting = gql_check_nesting(depth); !nesting) return nesting;
  if (gql_is_created_metadata_call(plan.aliases, expr)) {
    if (top) return {};
    return fail(
        invalid_return("commit-assigned created alias metadata cannot be used inside rich mutation RETURN "
                       "expressions",
                       expr.span));
  }
  // Aggregates and EXISTS are refused here with the same errors as the RETURN rule.
  if (std::holds_alternative<GqlAggregateExpr>(expr.kind)) return fail(aggregate_error(expr.span));
  if (std::holds_alternative<GqlExistsExpr>(expr.kind)) return fail(subquery_error(expr.span));
  // Children are never top, so a metadata call nested at any depth is refused.
  return check_children(expr, [&](const GqlExpr& e) { return check_created_metadata(plan, e, false, depth + 1); });
}

// Calls with these names are refused outright as ORDER BY keys. length, type and the metadata
// functions are absent from the list and stay allowed.
bool is_order_refused_function(std::string_view lower) {
  return lower == "nodes" || lower == "labels" || lower == "nodeids" || lower == "edgeids" || lower == "startnode" ||
         lower == "endnode" || lower == "relationships";
}

// Statically refuses keys that can never give an order atom: bare node or edge aliases, the listed
// calls, aggregates, EXISTS, and list and map literals. Bare path and scalar aliases stay allowed,
// since gql_mutation_order_atom orders paths. Most errors point at the whole ORDER BY item; an
// aggregate error points at the aggregate itself.
Status check_order_key(const GqlMutationPlan& plan, const GqlExpr& expr, const SourceSpan& order_span,
                       std::uint64_t depth) {
  if (auto nesting = gql_check_nesting(depth); !nesting) return nesting;
  auto child = [&](const GqlExpr& e) { return check_order_key(plan, e, order_span, depth + 1); };
  return std::visit(
      [&](const auto& node) -> Status {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlVariableExpr>) {
          const GqlMutationAlias* alias = find_alias(plan.aliases, node.name);
          if (alias != nullptr && (alias->kind == GqlAliasKind::Node || alias->kind == GqlAliasKind::Edge)) {
            return fail(gql_order_key_error(order_span));
          }
          return {};
        } else if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          // n.x is accepted without checking the kind. Any other object is walked as a key in its
          // own right, so {a: 1}.a is refused because the walk reaches the map literal.
          if (std::holds_alternative<GqlVariableExpr>(node.object->kind)) return {};
          return child(*node.object);
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          // The endpoint test comes first so that id(startNode(e)) stays allowed even though
          // startnode is on the refused list.
          if (!gql_match_endpoint_id_call(node.name, node.args) &&
              is_order_refused_function(gql_ascii_lower(node.name))) {
            return fail(gql_order_key_error(order_span));
          }
          // Other calls yield scalars; their shape and arguments follow the RETURN item rule.
          return check_return_expr(plan, expr, depth);
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          return fail(gql_order_key_error(expr.span));
        } else if constexpr (std::is_same_v<N, GqlExistsExpr> || std::is_same_v<N, GqlListExpr> ||
                             std::is_same_v<N, GqlMapExpr>) {
          return fail(gql_order_key_error(order_span));
        } else {
          return check_children(expr, child);
        }
      },
      expr.kind);
}

}  // namespace

// Every origin except ReadPrefix counts as created. Aliases bound by the read prefix are the only
// ones treated as existing before the statement.
bool gql_mutation_alias_created(const GqlMutationAlias& alias) noexcept {
  return alias.origin != GqlAliasOrigin::ReadPrefix;
}

// Flattens the plan's return form into items. Explicit items are copied, with each expression
// cloned. RETURN * becomes one bare-variable item per name, spanned at the alias, or with an empty
// span when the name is missing from the table. A plan with neither form yields an empty vector.
std::vector<GqlMutationReturnItem> gql_mutation_return_items(const GqlMutationPlan& plan) {
  std::vector<GqlMutationReturnItem> out;
  if (const auto* items = std::get_if<GqlMutationReturnItems>(&plan.return_plan)) {
    out.reserve(items->items.size());
    for (const auto& item : items->items) {
      out.push_back(GqlMutationReturnItem{item.column, item.alias, gql_clone(item.expr), item.span});
    }
  } else if (const auto* star = std::get_if<GqlMutationReturnStar>(&plan.return_plan)) {
    out.reserve(star->names.size());
    for (const auto& name : star->names) {
      const GqlMutationAlias* alias = find_alias(plan.aliases, name);
      const SourceSpan span = alias != nullptr ? alias->span : SourceSpan{};
      out.push_back(GqlMutationReturnItem{name, GqlIdentifier{name, span}, GqlExpr(GqlVariableExpr{name}, span), span});
    }
  }
  return out;
}

// Maps each RETURN alias to its item's expression. A repeated alias sets the entry to nullptr, and
// a third use finds the key taken and sets it to nullptr again. Example: RETURN a.x AS k, b.y AS k
// gives k → nullptr. The pointers point into plan.return_plan, so the map must not outlive the
// plan or survive changes to its items. RETURN * and unaliased items add nothing.
GqlMutationReturnAliasMap gql_mutation_return_alias_map(const GqlMutationPlan& plan) {
  GqlMutationReturnAliasMap out;
  const auto* items = std::get_if<GqlMutationReturnItems>(&plan.return_plan);
  if (items == nullptr) return out;
  for (const auto& item : items->items) {
    if (!item.alias) continue;
    auto [slot, inserted] = out.try_emplace(item.alias->name, &item.expr);
    if (!inserted) slot->second = nullptr;
  }
  return out;
}

Result<GqlExpr> gql_mutation_substitute_return_aliases(const GqlExpr& expr, const GqlMutationReturnAliasMap& returns,
                                                       const GqlMutationAliasTable& aliases) {
  return substitute(expr, returns, aliases, 0);
}

bool gql_expr_reads_mutation_scope(const GqlExpr& expr, const GqlMutationAliasTable& aliases) {
  return reads_scope(expr, aliases, 0);
}

// Built with gql_unsupported rather than gql_semantic, so its error kind differs from the other
// refusals in this file.
EngineError gql_mutation_return_unknown_alias_error(const SourceSpan& span) {
  return EngineError::gql_unsupported("GQL mutation RETURN", "GQL mutation RETURN references an unknown alias", span);
}

// One message serves both the static key checks here and the value-time refusals of
// gql_mutation_order_atom, so the user sees the same text either way.
EngineError gql_order_key_error(const SourceSpan& span) {
  return invalid_return(
      "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not "
      "orderable",
      span);
}

Status gql_check_mutation_return_expr(const GqlMutationPlan& plan, const GqlExpr& expr) {
  return check_return_expr(plan, expr, 0);
}

// top tells whether expr is the root of a RETURN item; ORDER BY keys pass false.
Status gql_check_created_metadata_use(const GqlMutationPlan& plan, const GqlExpr& expr, bool top) {
  return check_created_metadata(plan, expr, top, 0);
}

Status gql_check_mutation_order_key(const GqlMutationPlan& plan, const GqlExpr& expr, const SourceSpan& order_span) {
  return check_order_key(plan, expr, order_span, 0);
}

// True for id(x), createdAt(x), updatedAt(x), id(startNode(x)) or id(endNode(x)) when x names a
// created node or edge alias. Read-prefix aliases, path or scalar aliases, a non-variable
// argument, and any call without exactly one argument all give false.
bool gql_is_created_metadata_call(const GqlMutationAliasTable& aliases, const GqlExpr& expr) {
  const auto* call = std::get_if<GqlFunctionCallExpr>(&expr.kind);
  if (call == nullptr || call->args.size() != 1) return false;
  std::string_view name;
  const auto endpoint = gql_match_endpoint_id_call(call->name, call->args);
  if (endpoint) {
    name = endpoint->variable;
  } else {
    const GqlMetadataFunction function = gql_metadata_function_from_name(gql_ascii_lower(call->name));
    if (function != GqlMetadataFunction::Id && function != GqlMetadataFunction::CreatedAt &&
        function != GqlMetadataFunction::UpdatedAt) {
      return false;
    }
    const auto* variable = std::get_if<GqlVariableExpr>(&call->args.front().kind);
    if (variable == nullptr) return false;
    name = variable->name;
  }
  const GqlMutationAlias* alias = find_alias(aliases, name);
  return alias != nullptr && gql_mutation_alias_created(*alias) &&
         (alias->kind == GqlAliasKind::Node || alias->kind == GqlAliasKind::Edge);
}

// Evaluates SKIP or LIMIT once for the whole statement. RETURN aliases are substituted first, so
// RETURN 5 AS k allows LIMIT k. The result must not read any plan alias, so RETURN n.x AS k with
// LIMIT k fails. clause names the clause in the messages.
Result<std::uint64_t> gql_eval_mutation_skip_limit(const GqlExpr& expr, const GqlMutationPlan& plan,
                                                   const GqlMutationReturnAliasMap& returns, const GqlParamMap& params,
                                                   bool include_vectors, std::string_view clause) {
  auto prepared = gql_mutation_substitute_return_aliases(expr, returns, plan.aliases);
  if (!prepared) return fail(std::move(prepared.error()));
  // The error points at the clause's written expression, not at the substituted copy.
  if (gql_expr_reads_mutation_scope(*prepared, plan.aliases)) {
    return fail(invalid_return(fmt::format("{} must be a row-independent non-negative integer", clause), expr.span));
  }
  // The context sets only the plan and include_vectors for the evaluation; the value depends on
  // nothing but the parameters.
  GqlMutationReturnContext context;
  context.plan = &plan;
  context.include_vectors = include_vectors;
  auto value = gql_mutation_eval_expr(*prepared, params, context);
  if (!value) return fail(std::move(value.error()));
  // Only integer kinds pass: UInt as is, Int when zero or more. Example: $n = 3 gives 3, while $n
  // = -1, 2.0 or null fails with "must evaluate to a non-negative integer".
  if (value->kind() == GqlValueKind::UInt) return value->as<std::uint64_t>();
  if (value->kind() == GqlValueKind::Int && value->as<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->as<std::int64_t>());
  }
  return fail(invalid_return(fmt::format("{} must evaluate to a non-negative integer", clause), expr.span));
}

// Builds the RETURN spec in a fixed order: items, alias map, substituted ORDER BY keys, item
// checks, key checks, then SKIP and LIMIT. Keys are checked after substitution. So ORDER BY k with
// RETURN n AS k is checked as ORDER BY n and refused as a node key.
Result<GqlMutationReturnSpec> gql_mutation_return_spec(const GqlMutationPlan& plan, const GqlParamMap& params,
                                                       const GqlExecutionOptions& options) {
  GqlMutationReturnSpec spec;
  const auto& tail = plan.statement.return_tail;
  // Without a RETURN tail, the spec is returned default-constructed and none of the checks run.
  if (!tail) return spec;
  spec.present = true;
  spec.distinct = tail->distinct;
  spec.items = gql_mutation_return_items(plan);
  const GqlMutationReturnAliasMap returns = gql_mutation_return_alias_map(plan);
  spec.order_keys.reserve(tail->order_by.size());
  for (const auto& item : tail->order_by) {
    // A substitution failure, such as an ambiguous alias, an aggregate or EXISTS, ends the whole
    // spec.
    auto prepared = gql_mutation_substitute_return_aliases(item.expr, returns, plan.aliases);
    if (!prepared) return fail(std::move(prepared.error()));
    spec.order_keys.push_back(GqlMutationOrderKey{std::move(*prepared), item.span, item.descending});
  }
  for (const auto& item : spec.items) {
    if (auto checked = gql_check_mutation_return_expr(plan, item.expr); !checked) return fail(checked.error());
    // Items are checked with top true, so a created element's metadata may form a whole item.
    if (auto checked = gql_check_created_metadata_use(plan, item.expr, true); !checked) return fail(checked.error());
  }
  for (const auto& key : spec.order_keys) {
    if (auto checked = gql_check_mutation_order_key(plan, key.expr, key.span); !checked) return fail(checked.error());
    // Keys pass top false, so created metadata is refused anywhere in a key, including its root.
    if (auto checked = gql_check_created_metadata_use(plan, key.expr, false); !checked) {
      // A key that is itself such a call is no orderable atom before the commit: say so in ORDER BY terms.
      if (checked.error().kind() == ErrorKind::GqlSemantic && gql_is_created_metadata_call(plan.aliases, key.expr)) {
        return fail(gql_order_key_error(key.span));
      }
      return fail(checked.error());
    }
  }
  if (tail->skip) {
    auto skip = gql_eval_mutation_skip_limit(*tail->skip, plan, returns, params, options.include_vectors, "SKIP");
    if (!skip) return fail(std::move(skip.error()));
    // SKIP is compared with options.max_skip here; LIMIT is stored as evaluated. Example: with
    // max_skip = 1000, SKIP 1001 fails, and the message names both numbers.
    if (*skip > options.max_skip) {
      return fail(invalid_return(fmt::format("SKIP/OFFSET value {} exceeds max_skip={}", *skip, options.max_skip),
                                 tail->skip->span));
    }
    spec.skip = *skip;
  }
  if (tail->limit) {
    auto limit = gql_eval_mutation_skip_limit(*tail->limit, plan, returns, params, options.include_vectors, "LIMIT");
    if (!limit) return fail(std::move(limit.error()));
    spec.limit = *limit;
  }
  return spec;
}

}  // namespace velvaroot
