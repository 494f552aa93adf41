// The checks every mutation expression passes: what it may read, and what may be stored as a property value.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gql/lower/mutation_lower.hpp"

namespace velvaroot {
namespace {

// Builds a semantic error at the given span; the refusals below go through it to stay short.
EngineError semantic(GqlSemanticCode code, std::string message, const SourceSpan& span) {
  return EngineError::gql_semantic(code, std::move(message), span);
}

// Empty name set used for element arguments of a call, so those arguments can read only aliases
// from the alias table and no names from extra_names.
const GqlNameSet kNoNames;

// Declared ahead because MutationCallContext calls it and it in turn builds a MutationCallContext
// for function calls.
Result<void> check_expr_at(GqlMutationScope& scope, const GqlExpr& expr, const GqlNameSet& extra_names,
                           bool allow_created, std::uint64_t depth);

// Call context that sends each argument of a function call back into check_expr_at with the same
// scope, names and allow_created flag, one nesting level deeper than the call.
class MutationCallContext final : public GqlFunctionCallContext {
 public:
  MutationCallContext(GqlMutationScope& scope, const GqlNameSet& extra_names, bool allow_created, std::uint64_t depth)
      : scope_(scope), extra_names_(extra_names), allow_created_(allow_created), depth_(depth) {}

  // Element arguments are checked against kNoNames, so a name that passes only through extra_names
  // is refused there with UnknownVariable; other arguments keep extra_names.
  Result<void> check_argument(const GqlExpr& argument, bool element_argument) override {
    return check_expr_at(scope_, argument, element_argument ? kNoNames : extra_names_, allow_created_, depth_ + 1);
  }

  // Answers only from the alias table: a name known only through extra_names yields nullopt here.
  std::optional<GqlAliasKind> alias_kind(std::string_view name) const override {
    const auto found = scope_.aliases.find(name);
    if (found == scope_.aliases.end()) return std::nullopt;
    return found->second.kind;
  }

 private:
  GqlMutationScope& scope_;
  // Held by reference, so the set must outlive the context; kNoNames lives at namespace scope for
  // that reason.
  const GqlNameSet& extra_names_;
  bool allow_created_;
  // Nesting depth of the call itself; arguments are checked at depth_ + 1.
  std::uint64_t depth_;
};

Result<void> check_expr_at(GqlMutationScope& scope, const GqlExpr& expr, const GqlNameSet& extra_names,
                           bool allow_created, std::uint64_t depth) {
  // Checked before any recursion, so a deeply nested expression is refused by gql_check_nesting
  // instead of recursing further.
  if (auto nesting = gql_check_nesting(depth); !nesting) return nesting;
  // Checks a sub-expression one level deeper with the same names and flags.
  auto child = [&](const GqlExpr& e) { return check_expr_at(scope, e, extra_names, allow_created, depth + 1); };
  return std::visit(
      [&](const auto& node) -> Result<void> {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlLiteralExpr>) {
          return {};
        } else if constexpr (std::is_same_v<N, GqlParameterExpr>) {
          // Each parameter must exist in the supplied parameters; parameter_names collects every
          // name used, and try_emplace keeps the span of the first use only.
          if (!scope.params->contains(node.name)) {
            return fail(EngineError::gql_parameter(node.name, "GqlParamValue",
                                                   fmt::format("missing parameter '${}'", node.name), expr.span));
          }
          scope.parameter_names.insert(node.name);
          scope.parameter_spans.try_emplace(node.name, expr.span);
          return {};
        } else if constexpr (std::is_same_v<N, GqlVariableExpr>) {
          // The alias table is searched before extra_names, so a bound alias shadows an extra name
          // of the same spelling.
          const auto found = scope.aliases.find(node.name);
          if (found != scope.aliases.end()) {
            // Read-prefix aliases are always readable; created or merged ones only when
            // allow_created is set.
            if (allow_created || found->second.origin == GqlAliasOrigin::ReadPrefix) return {};
            return fail(semantic(
                GqlSemanticCode::InvalidReturnExpression,
                fmt::format("created or merged alias '{}' cannot be used as a mutation expression source before commit",
                            node.name),
                expr.span));
          }
          // A name outside the alias table passes only when extra_names lists it.
          if (extra_names.contains(node.name)) return {};
          return fail(
              semantic(GqlSemanticCode::UnknownVariable, fmt::format("unknown variable '{}'", node.name), expr.span));
        } else if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          // The object is checked first, so an unknown or refused variable is reported before the
          // path-property error.
          if (auto checked = child(*node.object); !checked) return checked;
          // Only a bare variable object is examined; property access on a path alias is refused,
          // pointing at the key.
          if (const auto* variable = std::get_if<GqlVariableExpr>(&node.object->kind)) {
            const auto found = scope.aliases.find(variable->name);
            if (found != scope.aliases.end() && found->second.kind == GqlAliasKind::Path) {
              return fail(semantic(GqlSemanticCode::InvalidPropertyAccess,
                                   fmt::format("paths do not have properties; use length(p), nodeIds(p), or "
                                               "edgeIds(p) instead of '.{}'",
                                               node.key.name),
                                   node.key.span));
            }
          }
          return {};
        } else if constexpr (std::is_same_v<N, GqlUnaryExpr> || std::is_same_v<N, GqlIsNullExpr>) {
          return child(*node.operand);
        } else if constexpr (std::is_same_v<N, GqlBinaryExpr>) {
          if (auto checked = child(*node.left); !checked) return checked;
          return child(*node.right);
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          // Calls go through the shared call checker with this context, so their arguments come
          // back through check_argument.
          MutationCallContext context(scope, extra_names, allow_created, depth);
          return gql_check_function_call_in(context, node, false);
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          // Aggregates and EXISTS are refused at any depth, including inside function arguments,
          // CASE, lists and maps.
          return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                               "aggregate calls are not supported in mutation expressions or mutation RETURN",
                               node.name_span));
        } else if constexpr (std::is_same_v<N, GqlExistsExpr>) {
          return fail(semantic(GqlSemanticCode::InvalidReturnExpression,
                               "EXISTS subqueries are not supported in mutation expressions or mutation RETURN",
                               expr.span));
        } else {
          // Any expression kind not handled above fails to compile here until it gets its own
          // branch.
          static_assert(std::is_same_v<N, GqlCaseExpr> || std::is_same_v<N, GqlListExpr> ||
                        std::is_same_v<N, GqlMapExpr>);
          // CASE, list and map children are each checked through child.
          return gql_check_children(node, child);
        }
      },
      expr.kind);
}

// Children in the order a left-to-right walk meets them.
void push_children_reversed(const GqlExpr& expr, std::vector<const GqlExpr*>& work) {
  // Children are collected in source order and then pushed in reverse, so the leftmost is popped
  // first; for a binary a + b the stack gets b then a, and a is visited before b.
  std::vector<const GqlExpr*> children;
  std::visit(
      [&](const auto& node) {
        using N = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<N, GqlPropertyAccessExpr>) {
          children.push_back(node.object.get());
        } else if constexpr (std::is_same_v<N, GqlUnaryExpr> || std::is_same_v<N, GqlIsNullExpr>) {
          children.push_back(node.operand.get());
        } else if constexpr (std::is_same_v<N, GqlBinaryExpr>) {
          children.push_back(node.left.get());
          children.push_back(node.right.get());
        } else if constexpr (std::is_same_v<N, GqlFunctionCallExpr>) {
          for (const auto& arg : node.args) children.push_back(&arg);
        } else if constexpr (std::is_same_v<N, GqlAggregateExpr>) {
          // Optional children (aggregate argument, CASE operand, ELSE) are added only when
          // present.
          if (node.argument) children.push_back(node.argument.get());
        } else if constexpr (std::is_same_v<N, GqlCaseExpr>) {
          if (node.operand) children.push_back(node.operand.get());
          for (const auto& branch : node.branches) {
            children.push_back(&branch.when_expr);
            children.push_back(&branch.then_expr);
          }
          if (node.else_expr) children.push_back(node.else_expr.get());
        } else if constexpr (std::is_same_v<N, GqlListExpr>) {
          for (const auto& item : node.items) children.push_back(&item);
        } else if constexpr (std::is_same_v<N, GqlMapExpr>) {
          // Only map values are walked; keys are not expressions.
          for (const auto& entry : node.map.entries) children.push_back(&entry.value);
        }
      },
      expr.kind);
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    // Any null child pointer is dropped instead of being pushed.
    if (*it != nullptr) work.push_back(*it);
  }
}

}  // namespace

// Pre-order depth-first walk with an explicit stack, so expression depth does not grow the call
// stack; visit returns true to descend into a node's children and false to skip them.
void gql_walk_mutation_expr(const GqlExpr& expr, const std::function<bool(const GqlExpr&)>& visit) {
  std::vector<const GqlExpr*> work{&expr};
  while (!work.empty()) {
    const GqlExpr* current = work.back();
    work.pop_back();
    if (visit(*current)) push_children_reversed(*current, work);
  }
}

// Full check of one expression, starting at nesting depth 0.
Result<void> gql_check_mutation_expr(GqlMutationScope& scope, const GqlExpr& expr, const GqlNameSet& extra_names,
                                     bool allow_created) {
  return check_expr_at(scope, expr, extra_names, allow_created, 0);
}

// Checks a call that stands on its own, with the same context as a call inside an expression but
// at depth 0.
Result<void> gql_check_mutation_function_call(GqlMutationScope& scope, const GqlFunctionCallExpr& call,
                                              const GqlNameSet& extra_names, bool allow_created) {
  MutationCallContext context(scope, extra_names, allow_created, 0);
  return gql_check_function_call_in(context, call, false);
}

// Decides whether an expression yields a storable scalar; unbound variables are not refused here,
// that is left to gql_check_mutation_expr.
Result<void> gql_check_property_value(const GqlMutationScope& scope, const GqlExpr& expr) {
  std::optional<EngineError> error;
  auto refuse = [&](std::string message, const SourceSpan& span) {
    error = semantic(GqlSemanticCode::InvalidReturnExpression, std::move(message), span);
  };
  // Pre-order is the order a depth-first check meets its failures: every refusal is decided at the node
  // itself, before its children.
  gql_walk_mutation_expr(expr, [&](const GqlExpr& node) {
    // Once a refusal is recorded every later node is skipped, so only the first refusal in walk
    // order is reported.
    if (error) return false;
    if (const auto* variable = std::get_if<GqlVariableExpr>(&node.kind)) {
      const auto found = scope.aliases.find(variable->name);
      // Any bound alias other than a scalar is refused; variables have no children, so the walk
      // stops either way.
      if (found != scope.aliases.end() && found->second.kind != GqlAliasKind::Scalar) {
        refuse(fmt::format("{} alias '{}' cannot be used as a property value", gql_alias_kind_name(found->second.kind),
                           variable->name),
               node.span);
      }
      return false;
    }
    // A property access is accepted without looking at its object, since a property read is itself
    // a value.
    if (std::holds_alternative<GqlPropertyAccessExpr>(node.kind)) return false;
    if (const auto* call = std::get_if<GqlFunctionCallExpr>(&node.kind)) {
      const std::string lower = gql_ascii_lower(call->name);
      // Names are compared in ASCII lower case, so StartNode or NODES are refused as well.
      if (lower == "startnode" || lower == "endnode" || lower == "nodes" || lower == "relationships") {
        refuse(fmt::format("function '{}' returns graph elements and cannot be used as a property value", call->name),
               call->name_span);
        return false;
      }
      // Arguments of scalar functions are walked further; any other call is accepted without
      // descending into its arguments.
      return gql_is_scalar_function_name(lower);
    }
    if (const auto* aggregate = std::get_if<GqlAggregateExpr>(&node.kind)) {
      refuse("aggregate functions cannot be used as property values", aggregate->name_span);
      return false;
    }
    if (std::holds_alternative<GqlExistsExpr>(node.kind)) {
      refuse("EXISTS subqueries cannot be used as property values", node.span);
      return false;
    }
    // Literals, parameters, operators, CASE, lists and maps descend into their children.
    return true;
  });
  if (error) return fail(std::move(*error));
  return {};
}

// True when some variable names an alias that did not come from the read prefix, that is a created
// or merged one; unbound names do not count.
bool gql_expr_reads_created_alias(const GqlExpr& expr, const GqlMutationAliasTable& aliases) {
  bool hit = false;
  gql_walk_mutation_expr(expr, [&](const GqlExpr& node) {
    // After the first hit nothing else is visited, so hit is never reset to false.
    if (hit) return false;
    if (const auto* variable = std::get_if<GqlVariableExpr>(&node.kind)) {
      const auto found = aliases.find(variable->name);
      hit = found != aliases.end() && found->second.origin != GqlAliasOrigin::ReadPrefix;
      return false;
    }
    // EXISTS subqueries are not entered, so names used only inside them do not count.
    return !std::holds_alternative<GqlExistsExpr>(node.kind);
  });
  return hit;
}

}  // namespace velvaroot
