// The first pass of mutation lowering: the read part, the alias table, one operation per clause, RETURN.
#include "gql/lower/mutation_plan.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "gql/lower/mutation_lower.hpp"

namespace velvaroot {
namespace {

// The read shape that runs as one graph-row request: one Match stage then a plain RETURN, with the query's
// MATCH copies equal to that stage's clauses. Only for such a prefix do its MATCH clauses say which alias
// came from an OPTIONAL MATCH and which relationships touch which nodes.
bool has_simple_read_shape(const GqlQuery& query) {
  const auto& stages = query.body.stages;
  // Exactly two stages, the one Match stage and the terminal RETURN that
  // gql_assemble_mutation_prefix appends; any UNION or a query-level DISTINCT rules the shape out.
  if (!query.body.unions.empty() || stages.size() != 2 || query.return_distinct) return false;
  const auto* match = std::get_if<GqlMatchStage>(&stages[0]);
  const auto* projection = std::get_if<GqlProjection>(&stages[1]);
  if (match == nullptr || projection == nullptr) return false;
  if (!projection->is_return || projection->distinct || projection->where_clause) return false;
  // With a read part, the stages come from the read part while match_clauses hold copies of the
  // statement's MATCH clauses, so the shape holds only when both describe the same clauses.
  return gql_eq(query.match_clauses, match->clauses);
}

// Builds the read query for the statement's read part, checks it as a read statement and keeps its
// checked stages, its output columns and its parameter references; any check failure ends the
// lowering.
Result<GqlMutationPrefix> prepare_prefix(const GqlMutationStatement& statement, const GqlParamMap& params) {
  GqlProjection terminal;
  // The terminal is RETURN * so that every alias visible at the end of the read part becomes an
  // output column the mutation clauses can use.
  terminal.items = GqlProjectAll{statement.span};
  terminal.span = statement.span;
  terminal.is_return = true;
  GqlMutationPrefix prefix;
  prefix.query = gql_assemble_mutation_prefix(statement, std::move(terminal));
  // The prefix must pass the checks of a read statement on its own. Of the prepared read the mutation side
  // keeps only what it needs later: the checked stages, the aliases visible at the terminal RETURN * and the
  // referenced parameters.
  GqlSemanticScope scope(params);
  auto checked = gql_check_read_query(scope, prefix.query.body);
  if (!checked) return fail(std::move(checked.error()));
  // The output columns computed from the checked stages become `prefix.scope`, the aliases visible
  // at the terminal RETURN *.
  auto columns = gql_query_output_columns(checked->stages);
  if (!columns) return fail(std::move(columns.error()));
  prefix.checked = std::move(*checked);
  prefix.scope = std::move(*columns);
  // The parameters the read part references, and their spans, are kept so seed_scope_from_prefix
  // can start the mutation scope with them.
  prefix.referenced_params = std::move(scope.referenced_params);
  prefix.param_spans = std::move(scope.param_spans);
  return prefix;
}

// The first registration of a name wins, so the optional flag it was given first stays; names are
// appended to `scope.names` in registration order.
void add_prefix_alias(GqlMutationScope& scope, const GqlOutputColumn& column, bool optional) {
  if (scope.aliases.contains(column.name)) return;
  scope.aliases.emplace(column.name,
                        GqlMutationAlias{column.name, column.span, optional, GqlAliasOrigin::ReadPrefix, column.kind});
  scope.names.push_back(column.name);
}

// Seeds the alias table in two passes. The first walks the MATCH patterns and marks each visible
// alias with its clause's OPTIONAL flag. The second adds every remaining output column as not
// optional. For OPTIONAL MATCH (a)-[r]->(b) with columns a, r and b, all three are optional. A
// column that appears in no pattern, for example one from a WITH, is not optional.
void seed_scope_from_prefix(GqlMutationScope& scope, const GqlMutationPrefix& prefix) {
  std::map<std::string_view, const GqlOutputColumn*> visible;
  for (const auto& column : prefix.scope) visible.emplace(column.name, &column);
  const GqlCheckedMatch* match = nullptr;
  // The pattern walk runs only for the simple shape whose first checked stage is a match; for any
  // other read part, every column is registered as not optional.
  if (has_simple_read_shape(prefix.query) && !prefix.checked.stages.empty()) {
    match = std::get_if<GqlCheckedMatch>(&prefix.checked.stages.front());
  }
  if (match != nullptr) {
    auto meet = [&](const std::optional<GqlIdentifier>& alias, bool optional) {
      if (!alias) return;
      const auto found = visible.find(alias->name);
      if (found != visible.end()) add_prefix_alias(scope, *found->second, optional);
    };
    for (const auto& clause : match->clauses) {
      for (const auto& pattern : clause.patterns) {
        meet(pattern.path_alias, clause.optional);
        // Visits node i and then relationship i. The bound check covers the last node, which has
        // no relationship after it.
        for (std::size_t i = 0; i < pattern.nodes.size(); ++i) {
          meet(pattern.nodes[i].alias, clause.optional);
          if (i < pattern.relationships.size()) meet(pattern.relationships[i].alias, clause.optional);
        }
      }
    }
  }
  // Output columns the pattern walk did not reach, or all of them when it did not run, are
  // registered here as not optional.
  for (const auto& column : prefix.scope) add_prefix_alias(scope, column, false);
  if (match != nullptr) {
    for (const auto& clause : match->clauses) {
      for (const auto& pattern : clause.patterns) {
        for (const auto& relationship : pattern.relationships) {
          if (!relationship.alias) continue;
          // Each named relationship is entered under its checked start and end bindings, so that a
          // later DETACH DELETE of either node also marks the relationship as deleted.
          gql_record_relationship_endpoints(scope, relationship.start_binding, relationship.end_binding,
                                            relationship.alias->name);
        }
      }
    }
  }
  // The mutation scope starts with the read part's parameters; the mutation expression checks add
  // further parameters to the same set.
  scope.parameter_names = prefix.referenced_params;
  scope.parameter_spans = prefix.param_spans;
}

// Checks run in a fixed order: alias present, alias unbound, exactly one label, the label rules,
// then a one-entry property map keyed elementKey, then the value checks. The alias is registered
// only after all of these pass, so the key value cannot refer to the node being merged.
Result<GqlMutationMerge> lower_merge_node(GqlMutationScope& scope, const GqlNodePattern& node) {
  if (!node.alias) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::UnknownVariable,
        "MERGE node pattern requires an alias", node.span));
  }
  const GqlIdentifier& alias = *node.alias;
  if (scope.aliases.contains(alias.name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("MERGE node alias '{}' is already bound", alias.name),
        alias.span));
  }
  if (node.labels.size() != 1) {
    // For example, a pattern with no labels fails as "unlabeled node MERGE" and one with two
    // labels as "multi-label node MERGE".
    return fail(EngineError::gql_unsupported(node.labels.empty() ? "unlabeled node MERGE" : "multi-label node MERGE",
                                             "MERGE node patterns require exactly one static label", node.span));
  }
  if (auto valid = gql_check_mutation_label(node.labels.front(), GqlSemanticCode::DynamicLabelNotSupported); !valid) {
    return fail(std::move(valid.error()));
  }
  if (!node.properties) return fail(gql_unkeyed_node_merge_error(node.span));
  if (node.properties->entries.size() != 1) {
    return fail(EngineError::gql_unsupported("node MERGE property-map identity",
                                             "MERGE node identity supports only {elementKey: expr}",
                                             node.properties->span));
  }
  const GqlMapEntry& entry = node.properties->entries.front();
  if (gql_merge_identity_key_class(entry.key) != GqlMergeIdentityKeyClass::ElementKey) {
    return fail(EngineError::gql_unsupported("node MERGE non-key identity property",
                                             "MERGE node identity entry must be named elementKey", entry.key_span));
  }
  // With allow_created false, the identity value may not read aliases created or merged earlier in
  // the statement.
  if (auto checked = gql_check_mutation_expr(scope, entry.value, {}, false); !checked) return fail(checked.error());
  if (auto checked = gql_check_property_value(scope, entry.value); !checked) return fail(checked.error());
  if (auto registered = gql_register_merged_alias(scope, alias, GqlAliasKind::Node); !registered) {
    return fail(std::move(registered.error()));
  }
  GqlMutationMerge merge;
  merge.target = GqlMergeNodeTarget{gql_clone(alias), gql_clone(node.labels.front()), gql_clone(entry.value)};
  return merge;
}

// Called only when the pattern has exactly one step, so `steps.front()` always exists.
Result<GqlMutationMerge> lower_merge_relationship(GqlMutationScope& scope, const GqlPathPattern& pattern) {
  const GqlRelationshipPattern& relationship = pattern.steps.front().relationship;
  auto unsupported = [&](const char* feature, const char* message) {
    return fail(EngineError::gql_unsupported(feature, message, relationship.span));
  };
  if (relationship.direction == Direction::Both) {
    return unsupported("undirected relationship MERGE", "MERGE relationship patterns must be directed");
  }
  if (relationship.hops) {
    return unsupported("variable-length MERGE", "variable-length relationship patterns are not supported in MERGE");
  }
  if (relationship.properties) {
    return unsupported("relationship MERGE properties",
                       "MERGE relationship patterns do not support identity properties; use ON CREATE SET");
  }
  if (relationship.types.size() != 1) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DynamicRelationshipTypeNotSupported,
        "MERGE relationship patterns require exactly one static relationship "
        "label",
        relationship.span));
  }
  // The label rules report at the type's own span, as everywhere else a label is checked.
  if (auto valid =
          gql_check_mutation_label(relationship.types.front(), GqlSemanticCode::DynamicRelationshipTypeNotSupported);
      !valid) {
    return fail(std::move(valid.error()));
  }
  if (!relationship.alias) return fail(gql_missing_relationship_alias_error(relationship.span));
  const GqlIdentifier& alias = *relationship.alias;
  if (scope.aliases.contains(alias.name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("MERGE relationship alias '{}' is already bound",
                    alias.name),
        alias.span));
  }
  // Both endpoints must already be bound node aliases that are not deleted; they are resolved
  // before the relationship alias is registered.
  auto start = gql_lower_merge_endpoint(scope, pattern.start);
  if (!start) return fail(std::move(start.error()));
  auto end = gql_lower_merge_endpoint(scope, pattern.steps.front().node);
  if (!end) return fail(std::move(end.error()));
  // Incoming patterns are normalised so that `start` is the tail: (a)<-[r:T]-(b) gives start b and
  // end a.
  if (relationship.direction == Direction::Incoming) std::swap(*start, *end);
  if (auto registered = gql_register_merged_alias(scope, alias, GqlAliasKind::Edge); !registered) {
    return fail(std::move(registered.error()));
  }
  // The merged edge is entered under both endpoints, just like a read-part relationship.
  gql_record_relationship_endpoints(scope, *start, *end, alias.name);
  GqlMutationMerge merge;
  merge.target = GqlMergeRelationshipTarget{gql_clone(alias), gql_clone(relationship.types.front()), *start, *end};
  return merge;
}

Result<GqlMutationOp> lower_merge(GqlMutationScope& scope, const GqlMergeClause& clause) {
  const GqlPathPattern& pattern = clause.pattern;
  if (pattern.variable) {
    return fail(EngineError::gql_unsupported("MERGE path assignment", "MERGE path assignment is not supported",
                                             pattern.variable->span));
  }
  // Two or more steps means a pattern of more than one hop; zero steps is a node MERGE and one
  // step is a relationship MERGE.
  if (pattern.steps.size() >= 2) {
    return fail(EngineError::gql_unsupported(
        "general pattern MERGE", "MERGE supports only keyed node patterns and single-hop relationship patterns",
        pattern.span));
  }
  auto merge =
      pattern.steps.empty() ? lower_merge_node(scope, pattern.start) : lower_merge_relationship(scope, pattern);
  if (!merge) return fail(std::move(merge.error()));
  merge->span = clause.span;
  // ON CREATE is lowered before ON MATCH. Both are lowered as MERGE actions and after the alias is
  // registered, so each action can target the merged element.
  for (auto [action, items] : {std::pair{&clause.on_create, &merge->on_create}, {&clause.on_match, &merge->on_match}}) {
    if (!*action) continue;
    auto lowered = gql_lower_set_clause(scope, (*action)->items, (*action)->span, true);
    if (!lowered) return fail(std::move(lowered.error()));
    *items = std::move(lowered->items);
  }
  return GqlMutationOp{std::move(*merge)};
}

// Why a target of this kind cannot be deleted by this form of DELETE; none when it can.
const char* delete_refusal(GqlAliasKind kind, bool detach) {
  // Nodes need DETACH DELETE, edges refuse it, and paths are always refused. Scalar, and any value
  // outside the listed kinds, falls through to the final refusal.
  switch (kind) {
    case GqlAliasKind::Node:
      return detach ? nullptr : "DELETE of node aliases requires DETACH DELETE";
    case GqlAliasKind::Edge:
      return detach ? "DETACH DELETE accepts node aliases only" : nullptr;
    case GqlAliasKind::Path:
      return "path aliases cannot be deleted";
    case GqlAliasKind::Scalar:
      break;
  }
  return "scalar aliases cannot be deleted";
}

// Each target is checked in order and the first failure ends the clause; targets accepted earlier
// in the clause are already marked as deleted when later ones are checked.
Result<GqlMutationOp> lower_delete(GqlMutationScope& scope, const GqlDeleteClause& clause) {
  GqlMutationDelete out;
  out.detach = clause.detach;
  out.span = clause.span;
  for (const auto& target : clause.targets) {
    const auto* variable = std::get_if<GqlVariableExpr>(&target.kind);
    // A bare variable goes straight to the alias lookup, whose message names the DELETE; the generic
    // expression check would only say "unknown variable" for the same fault.
    if (variable == nullptr) {
      // A non-variable target first goes through the expression check, so that faults such as an
      // unknown name inside it are reported as such; an expression that passes is still refused.
      if (auto checked = gql_check_mutation_expr(scope, target, {}, true); !checked) return fail(checked.error());
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression,
          "DELETE targets must be bound node or edge aliases", target.span));
    }
    // The lookup covers read-part, created and merged aliases alike, all of which share one table.
    const auto found = scope.aliases.find(variable->name);
    if (found == scope.aliases.end()) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::UnknownVariable,
          fmt::format("unknown DELETE target alias '{}'", variable->name),
          target.span));
    }
    const GqlAliasKind kind = found->second.kind;
    if (const char* refusal = delete_refusal(kind, clause.detach)) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression, refusal, target.span));
    }
    out.targets.push_back(GqlDeleteTarget{variable->name, target.span, kind});
    scope.deleted.insert(variable->name);
    // Deleting a node also marks every relationship recorded as incident to it, so that later SET,
    // REMOVE or MERGE clauses that need a live target refuse those edges.
    if (kind == GqlAliasKind::Node) {
      if (const auto edges = scope.incident.find(variable->name); edges != scope.incident.end()) {
        scope.deleted.insert(edges->second.begin(), edges->second.end());
      }
    }
  }
  return GqlMutationOp{std::move(out)};
}

// Dispatches on the clause kind; every clause sees the aliases and deletions recorded by the
// clauses before it.
Result<GqlMutationOp> lower_clause(GqlMutationScope& scope, const GqlMutationClause& clause) {
  return std::visit(
      [&](const auto& source) -> Result<GqlMutationOp> {
        using C = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<C, GqlCreateClause>) {
          auto paths = gql_lower_create_paths(scope, source.patterns);
          if (!paths) return fail(std::move(paths.error()));
          return GqlMutationOp{GqlMutationCreate{std::move(*paths), source.span}};
        } else if constexpr (std::is_same_v<C, GqlMergeClause>) {
          return lower_merge(scope, source);
        } else if constexpr (std::is_same_v<C, GqlSetClause>) {
          auto lowered = gql_lower_set_clause(scope, source.items, source.span, false);
          if (!lowered) return fail(std::move(lowered.error()));
          return GqlMutationOp{GqlMutationSet{std::move(lowered->items), lowered->span}};
        } else if constexpr (std::is_same_v<C, GqlRemoveClause>) {
          auto items = gql_lower_remove_items(scope, source.items);
          if (!items) return fail(std::move(items.error()));
          return GqlMutationOp{GqlMutationRemove{std::move(*items), source.span}};
        } else {
          // Whatever alternative is left must be DELETE, so a new clause kind in the variant fails
          // to compile until it is handled here.
          static_assert(std::is_same_v<C, GqlDeleteClause>);
          return lower_delete(scope, source);
        }
      },
      clause);
}

Result<GqlMutationReturn> lower_return(GqlMutationScope& scope, const GqlReturnTail& tail,
                                       const std::vector<GqlMutationOp>& ops) {
  // A DELETE anywhere in the statement, not just one directly before RETURN, rules out RETURN.
  for (const auto& op : ops) {
    if (std::holds_alternative<GqlMutationDelete>(op)) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression,
          "RETURN after DELETE or DETACH DELETE is not supported", tail.span));
    }
  }
  auto plan = gql_lower_return_tail(scope, tail.items);
  if (!plan) return fail(std::move(plan.error()));
  // Aliases given to RETURN items may be read by ORDER BY, SKIP and LIMIT as extra names; only the
  // explicit item form supplies them, and other forms add none.
  GqlNameSet item_names;
  if (const auto* items = std::get_if<GqlMutationReturnItems>(&*plan)) {
    for (const auto& item : items->items) {
      if (item.alias) item_names.insert(item.alias->name);
    }
  }
  for (const auto& key : tail.order_by) {
    // Order keys may read aliases created or merged by the statement, since RETURN comes after
    // every operation.
    if (auto checked = gql_check_mutation_expr(scope, key.expr, item_names, true); !checked) {
      return fail(checked.error());
    }
  }
  // SKIP and LIMIT are optional expressions and are checked only when present, under the same
  // rules as the order keys.
  for (const auto* bound : {&tail.skip, &tail.limit}) {
    if (!*bound) continue;
    if (auto checked = gql_check_mutation_expr(scope, **bound, item_names, true); !checked) {
      return fail(checked.error());
    }
  }
  return plan;
}

}  // namespace

GqlQuery gql_assemble_mutation_prefix(const GqlMutationStatement& statement, GqlProjection terminal) {
  GqlQuery query;
  // The query-level return items and span are copies of the terminal, so the query describes the
  // same RETURN as its last stage.
  query.return_items = gql_clone(terminal.items);
  query.return_span = terminal.span;
  query.return_distinct = false;
  query.match_clauses = gql_clone(statement.match_clauses);
  query.span = statement.span;
  if (statement.read_prefix) {
    query.body.stages = gql_clone(statement.read_prefix->stages);
    query.body.unions = gql_clone(statement.read_prefix->unions);
    query.body.span = statement.read_prefix->span;
  } else {
    // Without a read part, the one Match stage holds the same clauses as match_clauses, which the
    // simple-shape test compares.
    query.body.stages.emplace_back(GqlMatchStage{gql_clone(statement.match_clauses)});
    query.body.span = statement.span;
  }
  // The terminal always becomes the last stage, after the read part's own stages.
  query.body.stages.emplace_back(std::move(terminal));
  return query;
}

Result<GqlMutationPlan> gql_lower_mutation(GqlMutationStatement statement, const GqlParamMap& params) {
  for (const auto& clause : statement.match_clauses) {
    // Each read-part MATCH clause must hold exactly one pattern; the check runs before any other
    // lowering.
    if (clause.patterns.size() != 1) {
      return fail(EngineError::gql_unsupported(
          "comma-separated mutation read-prefix pattern lists",
          "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH clauses instead",
          clause.span));
    }
  }
  GqlMutationPlan plan;
  GqlMutationScope scope(params);
  // A read part is prepared only when the statement has MATCH clauses or a read prefix; otherwise
  // the scope starts empty apart from its parameter map.
  if (!statement.match_clauses.empty() || statement.read_prefix) {
    auto prefix = prepare_prefix(statement, params);
    if (!prefix) return fail(std::move(prefix.error()));
    seed_scope_from_prefix(scope, *prefix);
    plan.prefix = std::move(*prefix);
  }
  // Clauses are lowered in source order into one operation each, and the first failure returns
  // without a plan.
  for (const auto& clause : statement.clauses) {
    auto op = lower_clause(scope, clause);
    if (!op) return fail(std::move(op.error()));
    plan.ops.push_back(std::move(*op));
  }
  if (statement.return_tail) {
    // The RETURN is lowered after every operation, so that it sees all created and merged aliases
    // and all DELETE operations.
    auto lowered = lower_return(scope, *statement.return_tail, plan.ops);
    if (!lowered) return fail(std::move(lowered.error()));
    plan.return_plan = std::move(*lowered);
  }
  // The statement moves into the plan only after lowering, which reads it by reference throughout.
  plan.statement = std::move(statement);
  plan.parameter_names.assign(scope.parameter_names.begin(), scope.parameter_names.end());
  plan.aliases = std::move(scope.aliases);
  plan.parameter_spans = std::move(scope.parameter_spans);
  return plan;
}

}  // namespace velvaroot
