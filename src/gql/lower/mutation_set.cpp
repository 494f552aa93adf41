// SET items (also the ON CREATE and ON MATCH actions of MERGE), target resolution, and the RETURN tail.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "gql/lower/mutation_lower.hpp"

namespace velvaroot {
namespace {

// Shared value check for every SET kind that carries a value. It runs the general
// mutation-expression check with merge_action, then the commit-assigned read ban for MERGE actions
// only, then the property-value check. The first failure is returned.
Result<void> check_set_value(GqlMutationScope& scope, const GqlExpr& value, bool merge_action) {
  if (auto checked = gql_check_mutation_expr(scope, value, {}, merge_action); !checked) return checked;
  if (merge_action) {
    if (auto checked = gql_check_merge_action_reads(scope, value); !checked) return checked;
  }
  return gql_check_property_value(scope, value);
}

// Which metadata a SET may write on which kind of element; the refusal text when it may not.
std::optional<std::string> metadata_refusal(GqlMetadataFunction function, const GqlMutationAlias& target) {
  const std::string_view name = gql_metadata_function_name(function);
  const bool node = target.kind == GqlAliasKind::Node;
  // The refusal texts are built in lambdas, so only the one chosen is ever formatted.
  auto not_valid = [&] {
    return fmt::format("{}() is not valid for {} alias '{}'", name, node ? "node" : "edge", target.name);
  };
  auto read_only = [&] { return fmt::format("SET target '{}({})' is read-only metadata", name, target.name); };
  // Weight may be set on any target. ValidFrom and ValidTo are refused on nodes. ElementKey is
  // read-only on nodes and refused as not valid on edges. Id, CreatedAt, UpdatedAt and Other all
  // fall through to the read-only refusal.
  switch (function) {
    case GqlMetadataFunction::Weight:
      return std::nullopt;
    case GqlMetadataFunction::ValidFrom:
    case GqlMetadataFunction::ValidTo:
      if (node) return not_valid();
      return std::nullopt;
    case GqlMetadataFunction::ElementKey:
      return node ? read_only() : not_valid();
    case GqlMetadataFunction::Id:
    case GqlMetadataFunction::CreatedAt:
    case GqlMetadataFunction::UpdatedAt:
    case GqlMetadataFunction::Other:
      break;
  }
  return read_only();
}

// Every kind resolves its target alias first, so an unknown, deleted, path or scalar alias fails
// before any kind-specific check. Label items carry no value, so they skip check_set_value.
Result<GqlMutationSetItem> lower_set_item(GqlMutationScope& scope, const GqlSetItem& item, bool merge_action) {
  return std::visit(
      [&](const auto& source) -> Result<GqlMutationSetItem> {
        using S = std::decay_t<decltype(source)>;
        auto target = gql_resolve_mutation_target(scope, source.target);
        if (!target) return fail(std::move(target.error()));
        if constexpr (std::is_same_v<S, GqlSetProperty>) {
          if (auto checked = check_set_value(scope, source.value, merge_action); !checked) return fail(checked.error());
          return GqlMutationSetProperty{gql_clone(source.target), target->kind, gql_clone(source.key),
                                        gql_clone(source.value), source.span};
        } else if constexpr (std::is_same_v<S, GqlSetMetadata>) {
          // The name is lowered with gql_ascii_lower before lookup, while the error messages keep
          // the spelling written in the query.
          const GqlMetadataFunction function = gql_metadata_function_from_name(gql_ascii_lower(source.function.name));
          // This catches Other before metadata_refusal, which would report it only as read-only
          // metadata; here it is reported as unknown.
          if (function == GqlMetadataFunction::Other) {
            return fail(EngineError::gql_semantic(
                GqlSemanticCode::InvalidPropertyAccess,
                fmt::format("unknown metadata function '{}' in SET",
                            source.function.name),
                source.function.span));
          }
          // The target rule is checked before the value, so a disallowed metadata write is
          // reported even when the value would also fail.
          if (auto refusal = metadata_refusal(function, *target)) {
            return fail(EngineError::gql_semantic(
                GqlSemanticCode::InvalidPropertyAccess, std::move(*refusal),
                source.function.span));
          }
          if (auto checked = check_set_value(scope, source.value, merge_action); !checked) return fail(checked.error());
          return GqlMutationSetMetadata{gql_clone(source.target), target->kind, function, source.function.span,
                                        gql_clone(source.value),  source.span};
        } else if constexpr (std::is_same_v<S, GqlSetMapMerge>) {
          if (auto checked = check_set_value(scope, source.value, merge_action); !checked) return fail(checked.error());
          return GqlMutationSetMapMerge{gql_clone(source.target), target->kind, gql_clone(source.value), source.span};
        } else {
          static_assert(std::is_same_v<S, GqlSetLabel>);
          // Label writes on an edge target are refused here. Path and scalar targets were already
          // refused by gql_resolve_mutation_target.
          if (target->kind == GqlAliasKind::Edge) {
            return fail(EngineError::gql_semantic(
                GqlSemanticCode::InvalidPropertyAccess,
                "SET node labels require a node alias", source.target.span));
          }
          // Any error from the label check is returned unchanged.
          if (auto valid = gql_check_mutation_label(source.label, GqlSemanticCode::DynamicLabelNotSupported); !valid) {
            return fail(std::move(valid.error()));
          }
          // No alias kind is stored, since label items only get here for non-edge targets.
          return GqlMutationSetLabel{gql_clone(source.target), gql_clone(source.label), source.span};
        }
      },
      item);
}

}  // namespace

// Checks run in a fixed order, and each has its own code: an unknown alias, then an alias deleted
// earlier in the statement, then a path or scalar alias. On success, the scope's alias entry is
// returned by value.
Result<GqlMutationAlias> gql_resolve_mutation_target(const GqlMutationScope& scope, const GqlIdentifier& target) {
  const auto found = scope.aliases.find(target.name);
  if (found == scope.aliases.end()) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::UnknownVariable,
        fmt::format("unknown mutation target alias '{}'", target.name),
        target.span));
  }
  if (scope.deleted.contains(target.name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        fmt::format(
            "mutation target alias '{}' was deleted earlier in this statement",
            target.name),
        target.span));
  }
  if (found->second.kind == GqlAliasKind::Path || found->second.kind == GqlAliasKind::Scalar) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidPropertyAccess,
        fmt::format("{} aliases cannot be mutation targets",
                    found->second.kind == GqlAliasKind::Path ? "path"
                                                             : "scalar"),
        target.span));
  }
  return found->second;
}

// Items are lowered in order, and the first failure ends the loop. That error goes to the
// out-parameter, and only the items before it are returned: for items a, b and c where b fails,
// the result is [a]. Callers must test error, not the vector's size.
std::vector<GqlMutationSetItem> gql_lower_set_items(GqlMutationScope& scope, const std::vector<GqlSetItem>& items,
                                                    bool merge_action, std::optional<EngineError>& error) {
  std::vector<GqlMutationSetItem> out;
  for (const auto& item : items) {
    auto lowered = lower_set_item(scope, item, merge_action);
    if (!lowered) {
      error = std::move(lowered.error());
      break;
    }
    out.push_back(std::move(*lowered));
  }
  return out;
}

// The walker callback returns false to skip a node's subtree. Only id, created-at and updated-at
// calls are examined. The alias is taken from an endpoint-id form when gql_match_endpoint_id_call
// recognises one, else from a first argument that is a plain variable. A node or edge alias that
// did not come from the read prefix is refused.
Result<void> gql_check_merge_action_reads(const GqlMutationScope& scope, const GqlExpr& expr) {
  std::optional<EngineError> error;
  gql_walk_mutation_expr(expr, [&](const GqlExpr& node) {
    // Once an error is recorded, every later node is skipped, so the first offending call is the
    // one reported.
    if (error) return false;
    // Aggregate and EXISTS subtrees are not entered, so calls inside them are not checked here.
    if (std::holds_alternative<GqlAggregateExpr>(node.kind) || std::holds_alternative<GqlExistsExpr>(node.kind)) {
      return false;
    }
    const auto* call = std::get_if<GqlFunctionCallExpr>(&node.kind);
    if (call == nullptr) return true;
    const GqlMetadataFunction function = gql_metadata_function_from_name(gql_ascii_lower(call->name));
    if (function != GqlMetadataFunction::Id && function != GqlMetadataFunction::CreatedAt &&
        function != GqlMetadataFunction::UpdatedAt) {
      return true;
    }
    std::string variable;
    if (auto endpoint = gql_match_endpoint_id_call(call->name, call->args)) {
      variable = std::move(endpoint->variable);
    } else if (!call->args.empty()) {
      if (const auto* first = std::get_if<GqlVariableExpr>(&call->args.front().kind)) variable = first->name;
    }
    const auto found = scope.aliases.find(variable);
    if (found != scope.aliases.end() && found->second.origin != GqlAliasOrigin::ReadPrefix &&
        (found->second.kind == GqlAliasKind::Node || found->second.kind == GqlAliasKind::Edge)) {
      error = EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression,
          fmt::format("MERGE action expression cannot read commit-assigned "
                      "{}() from alias '{}' before commit",
                      call->name, variable),
          call->name_span);
      return false;
    }
    return true;
  });
  if (error) return fail(std::move(*error));
  return {};
}

// Each item is checked with the same flag a MERGE action passes. The column is the alias or a
// default name from the expression. Reserved aliases are refused, and a column may appear only
// once: RETURN a AS x, b AS x fails on the second item.
Result<std::vector<GqlMutationReturnItem>> gql_lower_mutation_return(GqlMutationScope& scope,
                                                                     const std::vector<GqlProjectionItem>& items) {
  std::vector<GqlMutationReturnItem> out;
  GqlNameSet columns;
  for (const auto& item : items) {
    if (auto checked = gql_check_mutation_expr(scope, item.expr, {}, true); !checked) return fail(checked.error());
    std::string column;
    if (item.alias) {
      if (gql_is_reserved_alias(item.alias->name)) {
        return fail(EngineError::gql_semantic(
            GqlSemanticCode::DuplicateAlias,
            fmt::format("'{}' is reserved for internal GQL projection",
                        item.alias->name),
            item.alias->span));
      }
      column = item.alias->name;
    } else {
      column = gql_default_column_name(item.expr);
    }
    // insert reports false in second when the name is already present, which catches a clash
    // between an explicit alias and a default name too.
    if (!columns.insert(column).second) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::DuplicateAlias,
          fmt::format("duplicate mutation RETURN alias '{}'", column),
          item.span));
    }
    out.push_back(GqlMutationReturnItem{std::move(column),
                                        item.alias ? std::optional(gql_clone(*item.alias)) : std::nullopt,
                                        gql_clone(item.expr), item.span});
  }
  return out;
}

Result<GqlMutationReturn> gql_lower_return_tail(GqlMutationScope& scope, const GqlProjectionItems& items) {
  // A plain star returns the scope's names as they are, with no item checks.
  if (std::holds_alternative<GqlProjectAll>(items)) return GqlMutationReturnStar{scope.names};
  if (const auto* mixed = std::get_if<GqlProjectAllWithItems>(&items)) {
    GqlMutationReturnItems out;
    // Star names come first, in scope.names order. Each is a variable expression named after its
    // alias and carries the star's span; explicit items follow.
    for (const auto& name : scope.names) {
      out.items.push_back(GqlMutationReturnItem{name, GqlIdentifier{name, mixed->star_span},
                                                GqlExpr(GqlVariableExpr{name}, mixed->star_span), mixed->star_span});
    }
    auto explicit_items = gql_lower_mutation_return(scope, mixed->items);
    if (!explicit_items) return fail(std::move(explicit_items.error()));
    for (auto& item : *explicit_items) out.items.push_back(std::move(item));
    return out;
  }
  // The remaining form is the explicit item list.
  auto lowered = gql_lower_mutation_return(scope, std::get<GqlProjectItems>(items).items);
  if (!lowered) return fail(std::move(lowered.error()));
  return GqlMutationReturnItems{std::move(*lowered)};
}

}  // namespace velvaroot
