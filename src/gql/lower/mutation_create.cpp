// CREATE paths, the registration of created and merged aliases, the pieces of MERGE and REMOVE items.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "common/label_names.hpp"
#include "gql/lower/mutation_lower.hpp"

namespace velvaroot {
namespace {

// Labels can hold at most this many names; a CREATE naming more can never be stored.
constexpr std::size_t kMaxCreateLabels = 10;

// Refuses reserved names and any name already bound, whatever that binding's origin; on success
// the alias is added to the table and appended to scope.names in registration order.
Result<void> register_alias(GqlMutationScope& scope, const GqlIdentifier& alias, GqlAliasKind kind,
                            GqlAliasOrigin origin) {
  if (gql_is_reserved_alias(alias.name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("'{}' is reserved for internal GQL projection", alias.name),
        alias.span));
  }
  if (scope.aliases.contains(alias.name)) {
    // The message names the origin of the alias being registered, not that of the existing
    // binding.
    const char* what = origin == GqlAliasOrigin::Created ? "created" : "merged";
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("{} alias '{}' is already bound", what, alias.name),
        alias.span));
  }
  scope.aliases.emplace(alias.name, GqlMutationAlias{alias.name, alias.span, false, origin, kind});
  scope.names.push_back(alias.name);
  return {};
}

// The generated name of the next anonymous created node; never one the table holds.
std::string next_anonymous_node(GqlMutationScope& scope) {
  // The counter advances even past skipped names: if __gql_create_node_0 is already bound, it is
  // skipped and __gql_create_node_1 is returned. The returned name is not added to the table.
  for (;;) {
    std::string name = fmt::format("__gql_create_node_{}", scope.create_counter);
    ++scope.create_counter;
    if (!scope.aliases.contains(name)) return name;
  }
}

// Validates one CREATE relationship and builds its edge; previous is the alias of the node before
// it in the path, current the one after.
Result<GqlCreateEdge> lower_create_relationship(GqlMutationScope& scope, const GqlRelationshipPattern& relationship,
                                                const std::string& previous, const std::string& current) {
  // Only Outgoing and Incoming pass; any hop range is refused, and the type list must hold exactly
  // one name.
  if (relationship.direction == Direction::Both) {
    return fail(EngineError::gql_unsupported("undirected CREATE relationship",
                                             "CREATE relationship patterns must be directed", relationship.span));
  }
  if (relationship.hops) {
    return fail(EngineError::gql_unsupported("variable-length CREATE relationship",
                                             "variable-length relationship patterns are not supported in CREATE",
                                             relationship.span));
  }
  if (relationship.types.size() != 1) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DynamicRelationshipTypeNotSupported,
        "CREATE relationship patterns require exactly one static relationship "
        "label",
        relationship.span));
  }
  const GqlIdentifier& label = relationship.types.front();
  // An invalid label token is reported as DynamicRelationshipTypeNotSupported when it comes back
  // as InvalidOperation.
  if (auto valid = gql_check_mutation_label(label, GqlSemanticCode::DynamicRelationshipTypeNotSupported); !valid) {
    return fail(std::move(valid.error()));
  }
  if (relationship.properties) {
    for (const auto& entry : relationship.properties->entries) {
      // elementKey is refused on relationships, as validFrom and validTo are refused on nodes.
      if (entry.key == "elementKey") {
        return fail(EngineError::gql_semantic(
            GqlSemanticCode::InvalidPropertyAccess,
            fmt::format("element map metadata '{}' is valid only for nodes",
                        entry.key),
            entry.key_span));
      }
      // Each value must read no created or merged alias and no extra names, and must be storable
      // as a property.
      if (auto checked = gql_check_mutation_expr(scope, entry.value, {}, false); !checked) return fail(checked.error());
      if (auto checked = gql_check_property_value(scope, entry.value); !checked) return fail(checked.error());
    }
  }
  if (relationship.alias) {
    const GqlIdentifier& alias = *relationship.alias;
    // Checked here for a relationship-specific message; register_alias would also refuse a bound
    // name.
    if (scope.aliases.contains(alias.name)) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::DuplicateAlias,
          fmt::format("CREATE relationship alias '{}' is already bound",
                      alias.name),
          alias.span));
    }
    if (auto registered = gql_register_created_alias(scope, alias, GqlAliasKind::Edge); !registered) {
      return fail(std::move(registered.error()));
    }
    // Endpoints are recorded only for aliased relationships; an anonymous edge leaves
    // scope.incident unchanged.
    gql_record_relationship_endpoints(scope, previous, current, alias.name);
  }
  GqlCreateEdge edge;
  // Incoming swaps the ends: for (a)<-[r]-(b), previous is a and current is b, so the edge runs
  // from b to a.
  const bool outgoing = relationship.direction == Direction::Outgoing;
  edge.from = outgoing ? previous : current;
  edge.to = outgoing ? current : previous;
  edge.label = gql_clone(label);
  if (relationship.properties) edge.properties = gql_clone(*relationship.properties);
  if (relationship.alias) edge.alias = gql_clone(*relationship.alias);
  edge.span = relationship.span;
  return edge;
}

}  // namespace

// Only InvalidOperation failures from label validation become a semantic error with the given code
// at the label span; any other error kind is passed through unchanged.
Result<void> gql_check_mutation_label(const GqlIdentifier& label, GqlSemanticCode code) {
  auto valid = validate_label_token_name(label.name);
  if (valid) return {};
  if (valid.error().kind() == ErrorKind::InvalidOperation) {
    return fail(
        EngineError::gql_semantic(code, valid.error().message(), label.span));
  }
  return fail(std::move(valid.error()));
}

Result<void> gql_register_created_alias(GqlMutationScope& scope, const GqlIdentifier& alias, GqlAliasKind kind) {
  return register_alias(scope, alias, kind, GqlAliasOrigin::Created);
}

Result<void> gql_register_merged_alias(GqlMutationScope& scope, const GqlIdentifier& alias, GqlAliasKind kind) {
  return register_alias(scope, alias, kind, GqlAliasOrigin::Merged);
}

// Adds the relationship to the incident set of both nodes, creating a set on first use; for a
// self-loop both names are the same and the second emplace changes nothing.
void gql_record_relationship_endpoints(GqlMutationScope& scope, std::string_view endpoint, std::string_view other,
                                       std::string_view relationship) {
  for (const std::string_view node : {endpoint, other}) {
    auto found = scope.incident.find(node);
    if (found == scope.incident.end()) found = scope.incident.emplace(std::string(node), GqlNameSet{}).first;
    found->second.emplace(relationship);
  }
}

// A node to be created needs one to kMaxCreateLabels valid, distinct labels and a property map
// that contains elementKey and neither validFrom nor validTo.
Result<void> gql_check_create_node(GqlMutationScope& scope, const GqlNodePattern& node) {
  if (node.labels.empty()) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        "CREATE node patterns require at least one static label", node.span));
  }
  if (node.labels.size() > kMaxCreateLabels) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        fmt::format("CREATE node patterns may contain at most {} labels",
                    kMaxCreateLabels),
        node.span));
  }
  for (std::size_t i = 0; i < node.labels.size(); ++i) {
    const GqlIdentifier& label = node.labels[i];
    if (auto valid = gql_check_mutation_label(label, GqlSemanticCode::DynamicLabelNotSupported); !valid) return valid;
    // Each label is compared with all earlier ones, so the error points at the later copy of a
    // duplicate.
    for (std::size_t j = 0; j < i; ++j) {
      if (node.labels[j].name == label.name) {
        return fail(EngineError::gql_semantic(
            GqlSemanticCode::DuplicateAlias,
            fmt::format("duplicate CREATE node label '{}'", label.name),
            label.span));
      }
    }
  }
  if (!node.properties) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        "CREATE node patterns require a property map containing elementKey",
        node.span));
  }
  bool has_key = false;
  for (const auto& entry : node.properties->entries) {
    if (entry.key == "validFrom" || entry.key == "validTo") {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidPropertyAccess,
          fmt::format(
              "element map metadata '{}' is valid only for relationships",
              entry.key),
          entry.key_span));
    }
    // Every entry, elementKey included, passes both value checks before its key is counted.
    if (auto checked = gql_check_mutation_expr(scope, entry.value, {}, false); !checked) return checked;
    if (auto checked = gql_check_property_value(scope, entry.value); !checked) return checked;
    has_key = has_key || entry.key == "elementKey";
  }
  if (!has_key) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        "CREATE node property map must contain elementKey",
        node.properties->span));
  }
  return {};
}

// Three cases: an anonymous node gets a generated name, an unbound alias is registered as a new
// node, and a bound alias becomes an existing endpoint with create set to false. endpoint tells
// whether the node touches a relationship of this path; chain holds the aliases created earlier in
// the same pattern.
Result<GqlCreateNode> gql_lower_create_node(GqlMutationScope& scope, const GqlNodePattern& node, bool endpoint,
                                            const GqlNameSet& chain) {
  GqlCreateNode out;
  out.span = node.span;
  if (!node.alias) {
    if (auto checked = gql_check_create_node(scope, node); !checked) return fail(std::move(checked.error()));
    // The generated name is not registered, so nothing later in the statement can refer to this
    // node.
    out.alias = next_anonymous_node(scope);
    out.labels = gql_clone(node.labels);
    // Dereferencing is sound because gql_check_create_node refused a missing property map.
    out.properties = gql_clone(*node.properties);
    return out;
  }
  const GqlIdentifier& alias = *node.alias;
  const auto found = scope.aliases.find(alias.name);
  if (found == scope.aliases.end()) {
    if (auto checked = gql_check_create_node(scope, node); !checked) return fail(std::move(checked.error()));
    if (auto registered = gql_register_created_alias(scope, alias, GqlAliasKind::Node); !registered) {
      return fail(std::move(registered.error()));
    }
    out.alias = alias.name;
    out.labels = gql_clone(node.labels);
    out.properties = gql_clone(*node.properties);
    return out;
  }
  const GqlMutationAlias& bound = found->second;
  // A reused alias must be a node that has not been deleted earlier in the statement.
  if (bound.kind != GqlAliasKind::Node) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("CREATE endpoint alias '{}' is bound as {}, not a node",
                    alias.name, gql_alias_kind_name(bound.kind)),
        alias.span));
  }
  if (scope.deleted.contains(alias.name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        fmt::format(
            "CREATE endpoint alias '{}' was deleted earlier in this statement",
            alias.name),
        alias.span));
  }
  // A reused endpoint must be bare; a created alias written with labels or properties gets the
  // already-bound message, any other origin the SET hint.
  if (!node.labels.empty() || node.properties) {
    if (bound.origin == GqlAliasOrigin::Created) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::DuplicateAlias,
          fmt::format("created node alias '{}' is already bound", alias.name),
          alias.span));
    }
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        fmt::format("bound CREATE endpoint '{}' must be bare; use SET for "
                    "labels or properties",
                    alias.name),
        node.span));
  }
  // A bound alias standing alone, as in CREATE (a), is refused; it must be incident to a
  // relationship of this pattern.
  if (!endpoint) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        fmt::format(
            "existing CREATE endpoint '{}' must be incident to a relationship",
            alias.name),
        node.span));
  }
  // A created alias may be reused only inside its own pattern: in CREATE (a {elementKey:
  // 1})-[:R]->(b {elementKey: 2}), (a)-[:S]->(b) the second pattern starts with an empty chain, so
  // a is refused. Read-prefix and merged aliases may be reused anywhere.
  if (bound.origin == GqlAliasOrigin::Created && !chain.contains(alias.name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("created node alias '{}' cannot be reused outside its "
                    "CREATE pattern chain",
                    alias.name),
        alias.span));
  }
  out.alias = alias.name;
  // Marks an existing node; labels and properties stay empty.
  out.create = false;
  return out;
}

Result<std::vector<GqlCreatePath>> gql_lower_create_paths(GqlMutationScope& scope,
                                                          const std::vector<GqlPathPattern>& patterns) {
  std::vector<GqlCreatePath> paths;
  for (const auto& pattern : patterns) {
    if (pattern.variable) {
      return fail(EngineError::gql_unsupported("CREATE path assignment", "CREATE path assignment is not supported",
                                               pattern.variable->span));
    }
    GqlNameSet chain;
    GqlCreatePath path;
    // The start node counts as an endpoint only when the pattern has steps, so a lone bound alias
    // fails in gql_lower_create_node.
    auto first = gql_lower_create_node(scope, pattern.start, !pattern.steps.empty(), chain);
    if (!first) return fail(std::move(first.error()));
    // Only nodes created in this pattern join its chain.
    if (first->create) chain.insert(first->alias);
    path.nodes.push_back(std::move(*first));
    for (const auto& step : pattern.steps) {
      auto node = gql_lower_create_node(scope, step.node, true, chain);
      if (!node) return fail(std::move(node.error()));
      // The node is lowered before its relationship, so its alias already exists when the edge
      // takes the aliases of the previous and current nodes.
      auto edge = lower_create_relationship(scope, step.relationship, path.nodes.back().alias, node->alias);
      if (!edge) return fail(std::move(edge.error()));
      if (node->create) chain.insert(node->alias);
      path.nodes.push_back(std::move(*node));
      path.edges.push_back(std::move(*edge));
    }
    paths.push_back(std::move(path));
  }
  return paths;
}

// Exact, case-sensitive key match; any other spelling is Other.
GqlMergeIdentityKeyClass gql_merge_identity_key_class(std::string_view key) noexcept {
  if (key == "elementKey") return GqlMergeIdentityKeyClass::ElementKey;
  if (key == "weight") return GqlMergeIdentityKeyClass::Weight;
  if (key == "validFrom") return GqlMergeIdentityKeyClass::ValidFrom;
  if (key == "validTo") return GqlMergeIdentityKeyClass::ValidTo;
  return GqlMergeIdentityKeyClass::Other;
}

EngineError gql_unkeyed_node_merge_error(const SourceSpan& node_span) {
  return EngineError::gql_unsupported(
      "unkeyed node MERGE", "MERGE node patterns require exactly one identity entry named elementKey", node_span);
}

EngineError gql_missing_relationship_alias_error(const SourceSpan& relationship_span) {
  return EngineError::gql_semantic(
      GqlSemanticCode::UnknownVariable,
      "MERGE relationship pattern requires an alias", relationship_span);
}

// A MERGE relationship endpoint must be a bare, bound, undeleted node alias; the order of checks
// picks the message, so (:L) gets the bare message rather than the alias one.
Result<std::string> gql_lower_merge_endpoint(const GqlMutationScope& scope, const GqlNodePattern& node) {
  if (!node.labels.empty() || node.properties) {
    return fail(EngineError::gql_unsupported("relationship MERGE endpoint pattern",
                                             "MERGE relationship endpoints must be bare bound node aliases",
                                             node.span));
  }
  if (!node.alias) {
    return fail(EngineError::gql_unsupported("relationship MERGE endpoint pattern",
                                             "MERGE relationship endpoints must be bound node aliases", node.span));
  }
  const GqlIdentifier& alias = *node.alias;
  const auto found = scope.aliases.find(alias.name);
  if (found == scope.aliases.end()) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::UnknownVariable,
        fmt::format("unknown MERGE relationship endpoint alias '{}'",
                    alias.name),
        alias.span));
  }
  if (found->second.kind != GqlAliasKind::Node) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        fmt::format(
            "MERGE relationship endpoint '{}' is bound as {}, not a node",
            alias.name, gql_alias_kind_name(found->second.kind)),
        alias.span));
  }
  if (scope.deleted.contains(alias.name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        fmt::format("MERGE relationship endpoint '{}' was deleted earlier in "
                    "this statement",
                    alias.name),
        alias.span));
  }
  return alias.name;
}

// gql_lower_set_items reports through the error out-parameter; when it is set the lowered items
// are discarded.
Result<GqlLoweredSetClause> gql_lower_set_clause(GqlMutationScope& scope, const std::vector<GqlSetItem>& items,
                                                 const SourceSpan& span, bool merge_action) {
  std::optional<EngineError> error;
  GqlLoweredSetClause out{gql_lower_set_items(scope, items, merge_action, error), span};
  if (error) return fail(std::move(*error));
  return out;
}

// Items are lowered in order and the first failure ends the whole list.
Result<std::vector<GqlMutationRemoveItem>> gql_lower_remove_items(const GqlMutationScope& scope,
                                                                  const std::vector<GqlRemoveItem>& items) {
  std::vector<GqlMutationRemoveItem> out;
  for (const auto& item : items) {
    if (const auto* label = std::get_if<GqlRemoveLabel>(&item)) {
      auto target = gql_resolve_mutation_target(scope, label->target);
      if (!target) return fail(std::move(target.error()));
      // Labels can be removed only from node targets.
      if (target->kind != GqlAliasKind::Node) {
        return fail(EngineError::gql_semantic(
            GqlSemanticCode::InvalidPropertyAccess,
            "REMOVE node labels require a node alias", label->target.span));
      }
      if (auto valid = gql_check_mutation_label(label->label, GqlSemanticCode::DynamicLabelNotSupported); !valid) {
        return fail(std::move(valid.error()));
      }
      out.emplace_back(GqlMutationRemoveLabel{gql_clone(label->target), gql_clone(label->label), label->span});
      continue;
    }
    const auto& property = std::get<GqlRemoveProperty>(item);
    // A path or scalar target gets the message that names REMOVE; target resolution would only say that
    // such aliases are no mutation targets at all.
    if (const auto bound = scope.aliases.find(property.target.name);
        bound != scope.aliases.end() && !scope.deleted.contains(property.target.name) &&
        bound->second.kind != GqlAliasKind::Node && bound->second.kind != GqlAliasKind::Edge) {
      // Deleted aliases and unbound names skip this check and get their error from
      // gql_resolve_mutation_target.
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidPropertyAccess,
          fmt::format(
              "REMOVE property target '{}' must be a node or edge alias",
              property.target.name),
          property.target.span));
    }
    auto target = gql_resolve_mutation_target(scope, property.target);
    if (!target) return fail(std::move(target.error()));
    // The resolved target kind is stored with the item, telling a node property from an edge
    // property.
    out.emplace_back(
        GqlMutationRemoveProperty{gql_clone(property.target), target->kind, gql_clone(property.key), property.span});
  }
  return out;
}

}  // namespace velvaroot
