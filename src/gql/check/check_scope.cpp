// Scopes and aliases of a read query: the stage walk, MATCH patterns and anonymous nodes, shortest-path
// endpoints, CALL imports and exports, projections with `*` and WITH replacing the scope, and UNION columns.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "gql/check/check.hpp"

namespace velvaroot {
namespace {

// Checks the scope rules of a read query and turns parsed stages into checked stages.
// gql_check_read_query snapshots the starting scope and hands the stages to gql_check_query_scope,
// which threads one mutable GqlSemanticScope through the MATCH, shortest-path, CALL and projection
// checkers in order, so each stage sees the names the earlier ones left. Pattern binding goes
// through gql_check_match_clause, gql_check_pattern_aliases and gql_bind_node_pattern_alias, all
// of which register names through gql_declare_alias or as invisible anonymous entries. A WITH
// replaces the alias list and map with what it projects, a RETURN leaves them alone, and UNION
// branches are checked from the snapshot and must match the first body's RETURN column names.
const GqlNameSet kNoScopeNames;

// Shared by the query check and gql_query_output_columns, so a pipeline without any RETURN
// projection fails the same way in both.
EngineError missing_return() {
  return EngineError::invalid_operation("GQL read pipeline must end in RETURN");
}

// Deep-copies an optional through gql_clone; an empty optional stays empty.
template <class T>
std::optional<T> clone_opt(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return gql_clone(*value);
}

// Walks the stages from the back and returns the last projection flagged as RETURN, or null when
// none is. Any stages after that RETURN do not change the result.
const GqlCheckedProjection* last_return(const std::vector<GqlCheckedStage>& stages) {
  for (auto it = stages.rbegin(); it != stages.rend(); ++it) {
    const auto* projection = std::get_if<GqlCheckedProjection>(&*it);
    if (projection != nullptr && projection->is_return) return projection;
  }
  return nullptr;
}

// The names as the UNION message lists them: ["a", "b"].
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += gql_escaped_string(names[i]);
  }
  out += "]";
  return out;
}

// An absent property map has nothing to check and passes.
Result<void> check_map_values(GqlSemanticScope& scope, const std::optional<GqlMapLiteral>& map) {
  if (!map) return {};
  return gql_check_property_map_values(scope, map->entries);
}

std::vector<GqlIdentifier> clone_identifiers(const std::vector<GqlIdentifier>& names) {
  return gql_clone_spanned_names(names);
}

// gql_declare_alias appends names to scope.aliases in binding order, which puts a node before the
// relationship that leads to it. The copy taken here keeps the names from earlier stages in front,
// and the pass below appends this stage's names in pattern order.
Result<GqlCheckedMatch> check_match_stage(GqlSemanticScope& scope, const GqlMatchStage& stage) {
  std::vector<std::string> rebuilt = scope.aliases;
  GqlCheckedMatch out;
  for (const auto& clause : stage.clauses) {
    auto checked = gql_check_match_clause(scope, clause);
    if (!checked) return fail(std::move(checked.error()));
    out.clauses.push_back(std::move(*checked));
  }
  // New names follow their position in the patterns, not the order in which they were bound, so that `*`
  // lists (a)-[r]->(b) as a, r, b.
  GqlNameSet listed(rebuilt.begin(), rebuilt.end());
  // Skips absent aliases and invisible anonymous bindings. The set drops names already listed,
  // such as a node alias reused from an earlier stage or pattern.
  auto note = [&](const std::optional<GqlIdentifier>& alias) {
    if (!alias) return;
    const auto found = scope.alias_map.find(alias->name);
    if (found == scope.alias_map.end() || !found->second.visible) return;
    if (listed.insert(alias->name).second) rebuilt.push_back(alias->name);
  };
  for (const auto& clause : out.clauses) {
    for (const auto& pattern : clause.patterns) {
      note(pattern.path_alias);
      // front() is safe because gql_check_pattern_aliases always pushes the start node, and every
      // hop adds one relationship and one node. So nodes.size() is relationships.size() + 1 and
      // nodes[hop + 1] stays in range.
      note(pattern.nodes.front().alias);
      for (std::size_t hop = 0; hop < pattern.relationships.size(); ++hop) {
        note(pattern.relationships[hop].alias);
        note(pattern.nodes[hop + 1].alias);
      }
    }
  }
  // For MATCH (a)-[r]->(b), binding added a, b, r; the walk rebuilds the list as a, r, b.
  scope.aliases = std::move(rebuilt);
  return out;
}

// Only one step is allowed, so `(a)-[*]->(b)` passes while a two-relationship chain is refused
// before any alias is looked up.
Result<GqlCheckedShortestPath> check_shortest_path_stage(GqlSemanticScope& scope, const GqlShortestPathStage& stage) {
  if (stage.pattern.steps.size() != 1) {
    return fail(EngineError::invalid_operation("shortest-path pattern must have exactly one relationship"));
  }
  const GqlPatternStep& step = stage.pattern.steps.front();
  // Both endpoints are validated before the path alias is declared, so a failing endpoint leaves
  // the scope unchanged.
  auto start = gql_check_shortest_path_endpoints(scope.alias_map, stage.pattern.start);
  if (!start) return fail(std::move(start.error()));
  auto end = gql_check_shortest_path_endpoints(scope.alias_map, step.node);
  if (!end) return fail(std::move(end.error()));
  if (auto declared = gql_declare_alias(scope, stage.path_alias, GqlAliasKind::Path); !declared) {
    return fail(std::move(declared.error()));
  }
  GqlCheckedShortestPath out;
  out.path_alias = gql_clone(stage.path_alias);
  out.start = std::move(*start);
  out.end = std::move(*end);
  out.types = clone_identifiers(step.relationship.types);
  out.direction = step.relationship.direction;
  // Without a hop range on the relationship, min_hops and max_hops keep the defaults of
  // GqlCheckedShortestPath.
  if (step.relationship.hops) {
    out.min_hops = step.relationship.hops->min_hops;
    out.max_hops = step.relationship.hops->max_hops;
  }
  out.optional = stage.optional;
  out.all = stage.all;
  out.span = stage.span;
  return out;
}

Result<GqlCheckedCall> check_call_stage(GqlSemanticScope& scope, const GqlCallStage& stage) {
  // The subquery is checked against the outer alias list, map and parameters, with its nesting
  // raised by kGqlCheckSubqueryWeight so gql_check_nesting can stop deep CALL chains.
  auto subquery = gql_check_subquery(scope.aliases, scope.alias_map, *stage.query, *scope.params,
                                     scope.nesting + kGqlCheckSubqueryWeight);
  if (!subquery) return fail(std::move(subquery.error()));
  // Every column is tested before any is declared, so a collision is reported the same whatever the order.
  for (const auto& column : subquery->output_columns) {
    // The test runs against the whole alias map, anonymous node names included, and gives a
    // CALL-specific message. A collision between two output columns themselves is caught later by
    // gql_declare_alias as a plain duplicate alias.
    if (scope.alias_map.contains(column.name)) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::DuplicateAlias,
          fmt::format("CALL subquery output '{}' collides with an outer alias",
                      column.name),
          column.span));
    }
  }
  for (const auto& column : subquery->output_columns) {
    if (auto declared = gql_declare_alias(scope, GqlIdentifier{column.name, column.span}, column.kind); !declared) {
      return fail(std::move(declared.error()));
    }
  }
  // Parameter use inside the subquery is credited to the outer scope, so the enclosing query's
  // parameter records cover it.
  scope.referenced_params.insert(subquery->referenced_params.begin(), subquery->referenced_params.end());
  gql_merge_param_spans(scope.param_spans, subquery->param_spans);
  GqlCheckedCall out;
  out.subquery = std::make_unique<GqlCheckedSubquery>(std::move(*subquery));
  out.span = stage.span;
  return out;
}

// Pairs what is run for a projection item with how its column is described in the scope and the
// output.
struct ExplicitColumn {
  GqlCheckedItem item;
  GqlOutputColumn column;
};

Result<ExplicitColumn> check_projection_item(GqlSemanticScope& scope, const GqlProjectionItem& item, bool is_return) {
  // The expression is checked against the scope as it stands before this projection, with no extra
  // names allowed.
  if (auto checked =
          gql_check_expr(scope, item.expr, kNoScopeNames, true, false, false);
      !checked) {
    return fail(std::move(checked.error()));
  }
  if (item.alias && gql_is_reserved_alias(item.alias->name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("'{}' is reserved for internal GQL projection",
                    item.alias->name),
        item.alias->span));
  }
  // Only a bare variable naming a bound alias carries that alias's kind into the column; any other
  // expression yields a Scalar column.
  const GqlAliasInfo* bound = nullptr;
  if (const auto* variable = std::get_if<GqlVariableExpr>(&item.expr.kind)) {
    const auto found = scope.alias_map.find(variable->name);
    if (found != scope.alias_map.end()) bound = &found->second;
  }
  GqlOutputColumn column;
  // Naming precedence: an explicit AS alias wins, even with a bound kind, so `RETURN a AS x` for
  // node a gives column x of kind Node. A bare bound variable keeps its own name. A WITH item that
  // is neither is refused. A RETURN item falls back to gql_default_column_name.
  if (item.alias) {
    column = {item.alias->name, item.alias->span, bound != nullptr ? bound->kind : GqlAliasKind::Scalar};
  } else if (bound != nullptr) {
    column = {bound->name, item.span, bound->kind};
  } else if (!is_return) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        "non-variable WITH projections require an explicit AS alias",
        item.span));
  } else {
    column = {gql_default_column_name(item.expr), item.span, GqlAliasKind::Scalar};
  }
  GqlCheckedItem checked{column.name, clone_opt(item.alias), gql_clone(item.expr), item.span};
  return ExplicitColumn{std::move(checked), std::move(column)};
}

// The items variant has three shapes: `*` alone, `*` followed by explicit items, or explicit items
// only. star_span and explicit_items record which shape this projection has.
Result<GqlCheckedProjection> check_projection_stage(GqlSemanticScope& scope, const GqlProjection& projection) {
  const std::vector<GqlProjectionItem>* explicit_items = nullptr;
  const SourceSpan* star_span = nullptr;
  if (const auto* all = std::get_if<GqlProjectAll>(&projection.items)) {
    star_span = &all->star_span;
  } else if (const auto* mixed = std::get_if<GqlProjectAllWithItems>(&projection.items)) {
    star_span = &mixed->star_span;
    explicit_items = &mixed->items;
  } else {
    explicit_items = &std::get<GqlProjectItems>(projection.items).items;
  }

  std::vector<ExplicitColumn> explicit_columns;
  if (explicit_items != nullptr) {
    // Explicit items are checked before any scope change, so they may use every name bound by
    // earlier stages.
    for (const auto& item : *explicit_items) {
      auto column = check_projection_item(scope, item, projection.is_return);
      if (!column) return fail(std::move(column.error()));
      explicit_columns.push_back(std::move(*column));
    }
  }


  GqlCheckedProjection out;
  if (explicit_items == nullptr) {
    // `*` alone is kept as the raw list of scope names rather than expanded into items.
    out.items = GqlCheckedNames{scope.aliases};
  } else {
    GqlCheckedItems items;
    // With `*` plus items, the expanded star items come first and the explicit items follow in
    // written order.
    if (star_span != nullptr) items.items = gql_expand_star_items(scope, *star_span);
    for (auto& column : explicit_columns) items.items.push_back(std::move(column.item));
    out.items = std::move(items);
  }

  std::vector<std::string> new_aliases;
  GqlAliasMap new_alias_map;
  if (projection.is_return) {
    // A row dict holds one value per name, so two columns of one name would lose one of them.
    GqlNameSet output_names;
    // Star columns list only the visible names, in scope order, ahead of the explicit columns; for
    // example `RETURN *, a` with a in scope fails as a duplicate column.
    if (star_span != nullptr) {
      for (const auto& name : scope.aliases) {
        const auto found = scope.alias_map.find(name);
        if (found == scope.alias_map.end() || !found->second.visible) continue;
        const GqlAliasInfo& info = found->second;
        output_names.insert(info.name);
        out.output_columns.push_back({info.name, info.span, info.kind});
      }
    }
    for (const auto& column : explicit_columns) {
      if (!output_names.insert(column.column.name).second) {
        const std::string& name = column.column.name;
        // An aliased item is blamed at its alias span with the alias message. An unaliased one is
        // blamed at the item span with advice to add AS.
        if (column.item.alias) {
          return fail(EngineError::gql_semantic(
              GqlSemanticCode::DuplicateAlias,
              fmt::format("duplicate projection alias '{}'", name),
              column.column.span));
        }
        return fail(EngineError::gql_semantic(
            GqlSemanticCode::DuplicateAlias,
            fmt::format("duplicate column name '{}': give each RETURN item its "
                        "own name with AS",
                        name),
            column.item.span));
      }
      out.output_columns.push_back(column.column);
    }
  } else {
    // WITH builds a fresh alias list and map from its columns through
    // gql_check_projection_aliases. That call also refuses reserved names and repeats, so `WITH *,
    // a` with a in scope fails there.
    GqlNameSet output_names;
    if (star_span != nullptr) {
      for (const auto& name : scope.aliases) {
        const auto found = scope.alias_map.find(name);
        if (found == scope.alias_map.end() || !found->second.visible) continue;
        const GqlAliasInfo& info = found->second;
        if (auto declared = gql_check_projection_aliases(new_aliases, new_alias_map, output_names, out.output_columns,
                                                         info.name, info.kind, info.span);
            !declared) {
          return fail(std::move(declared.error()));
        }
      }
    }
    for (const auto& column : explicit_columns) {
      if (auto declared = gql_check_projection_aliases(new_aliases, new_alias_map, output_names, out.output_columns,
                                                       column.column.name, column.column.kind, column.column.span);
          !declared) {
        return fail(std::move(declared.error()));
      }
    }
  }

  // With `*` the grouping keys are unknown, so any aggregate in an explicit item or an ORDER BY
  // key is refused. For example, `WITH *, count(x) AS c` fails here.
  if (star_span != nullptr) {
    bool aggregate = false;
    if (explicit_items != nullptr) {
      for (const auto& item : *explicit_items) aggregate = aggregate || gql_expr_contains_aggregate(item.expr);
    }
    for (const auto& key : projection.order_by) aggregate = aggregate || gql_expr_contains_aggregate(key.expr);
    if (aggregate) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression,
          "* projections cannot be mixed with aggregate calls",
          projection.span));
    }
  }

  // Everything the WITH does not project leaves the scope, anonymous nodes included; the counter and the
  // parameter records stay.
  if (!projection.is_return) {
    // The swap happens before ORDER BY, SKIP, LIMIT and WHERE are checked. Those clauses of a WITH
    // therefore see only the projected names, while those of a RETURN still see the earlier scope.
    scope.aliases = std::move(new_aliases);
    scope.alias_map = std::move(new_alias_map);
  }

  // Star-expanded items carry an alias too, so their names are collected here along with explicit
  // AS aliases.
  GqlNameSet item_aliases;
  if (const auto* items = std::get_if<GqlCheckedItems>(&out.items)) {
    for (const auto& item : items->items) {
      if (item.alias) item_aliases.insert(item.alias->name);
    }
  }
  for (const auto& key : projection.order_by) {
    // ORDER BY keys may name the item aliases as well as scope names.
    if (auto checked = gql_check_expr(scope, key.expr, item_aliases, true, false, false); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  // Grouping is checked only for explicit items without `*`, since the star case with aggregates
  // has already been refused.
  if (explicit_items != nullptr && star_span == nullptr) {
    if (auto grouped = gql_check_grouping(*explicit_items, projection.order_by, projection.distinct); !grouped) {
      return fail(std::move(grouped.error()));
    }
  }
  for (const auto* bound : {&projection.skip, &projection.limit}) {
    if (!*bound) continue;
    if (auto checked = gql_check_expr(scope, **bound, item_aliases, false, false, false); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  // The WHERE of a projection is checked against the scope after any WITH swap, with no item
  // aliases added, then its condition operands are checked separately.
  if (projection.where_clause) {
    if (auto checked = gql_check_expr(scope, *projection.where_clause,
                                      kNoScopeNames, false, false, true);
        !checked) {
      return fail(std::move(checked.error()));
    }
    if (auto checked = gql_check_condition_operands(scope, *projection.where_clause); !checked) {
      return fail(std::move(checked.error()));
    }
  }

  // The checked projection takes deep copies of the clause expressions, so it does not depend on
  // the parsed tree.
  out.distinct_span = projection.distinct_span;
  out.order_by = gql_clone(projection.order_by);
  out.where_clause = clone_opt(projection.where_clause);
  out.skip = clone_opt(projection.skip);
  out.limit = clone_opt(projection.limit);
  out.span = projection.span;
  out.is_return = projection.is_return;
  out.distinct = projection.distinct;
  return out;
}

}  // namespace

// Accepts depths up to and including kGqlCheckNestingCap and fails with an invalid-operation error
// above it.
Result<void> gql_check_nesting(std::uint64_t nesting) {
  if (nesting <= kGqlCheckNestingCap) return {};
  return fail(EngineError::invalid_operation(
      fmt::format("GQL syntax tree nests deeper than the "
                  "EngineError::gql_semantic checks allow ({} levels)",
                  kGqlCheckNestingCap)));
}

// Builds a scope over the given parameters from copies of the alias list and map at the given
// nesting. Counters and parameter records start at whatever GqlSemanticScope's constructor sets.
GqlSemanticScope gql_fresh_scope(const std::vector<std::string>& aliases, const GqlAliasMap& alias_map,
                                 const GqlParamMap& params, std::uint64_t nesting) {
  GqlSemanticScope scope(params);
  scope.aliases = aliases;
  scope.alias_map = alias_map;
  scope.nesting = nesting;
  return scope;
}

Result<GqlCheckedQuery> gql_check_read_query(GqlSemanticScope& scope, const GqlQueryBlock& query) {
  // The depth check runs before any stage, so a too-deep query fails without touching the scope.
  if (auto deep = gql_check_nesting(scope.nesting); !deep) return fail(std::move(deep.error()));
  // Snapshots of the starting scope taken before the body mutates it, and reused for every UNION
  // branch.
  const std::vector<std::string> start_aliases = scope.aliases;
  const GqlAliasMap start_alias_map = scope.alias_map;

  GqlCheckedQuery out;
  auto stages = gql_check_query_scope(scope, query.stages);
  if (!stages) return fail(std::move(stages.error()));
  out.stages = std::move(*stages);
  const GqlCheckedProjection* reference = last_return(out.stages);
  if (reference == nullptr) return fail(missing_return());
  // The first body's last RETURN sets the column names that every branch must reproduce.
  const std::vector<std::string> reference_names = gql_return_column_names(reference->items);

  for (const auto& branch : query.unions) {
    // Each branch starts from the scope the query started with, not from the one the first body left.
    GqlSemanticScope branch_scope = gql_fresh_scope(start_aliases, start_alias_map, *scope.params, scope.nesting);
    auto branch_stages = gql_check_query_scope(branch_scope, branch.stages);
    if (!branch_stages) return fail(std::move(branch_stages.error()));
    const GqlCheckedProjection* branch_return = last_return(*branch_stages);
    if (branch_return == nullptr) return fail(missing_return());
    const std::vector<std::string> names = gql_return_column_names(branch_return->items);
    // The count is compared first to give the clearer message. The lists are then compared in
    // order, so `RETURN b, a` against `RETURN a, b` fails the second test.
    if (names.size() != reference_names.size()) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression,
          fmt::format("UNION branch returns {} column(s), expected {}",
                      names.size(), reference_names.size()),
          branch.span));
    }
    if (names != reference_names) {
      return fail(EngineError::gql_semantic(
          GqlSemanticCode::InvalidReturnExpression,
          fmt::format("UNION branch columns {} do not match {}",
                      quoted_names(names), quoted_names(reference_names)),
          branch.span));
    }
    // Only parameter records flow back from a branch; its aliases are dropped with branch_scope.
    // On success, the caller's scope reflects the first body's stages.
    scope.referenced_params.insert(branch_scope.referenced_params.begin(), branch_scope.referenced_params.end());
    gql_merge_param_spans(scope.param_spans, branch_scope.param_spans);
    // Each branch keeps its own checked stages, spans and ALL flag in the order the branches
    // appear.
    out.unions.push_back({std::move(*branch_stages), branch.span, branch.union_span, branch.all});
  }
  return out;
}

// Stages are checked strictly in order against one shared scope, and the walk stops at the first
// failing stage. An empty stage list yields an empty result.
Result<std::vector<GqlCheckedStage>> gql_check_query_scope(GqlSemanticScope& scope,
                                                           const std::vector<GqlStage>& stages) {
  std::vector<GqlCheckedStage> out;
  out.reserve(stages.size());
  for (const auto& stage : stages) {
    Result<GqlCheckedStage> checked = std::visit(
        [&](const auto& s) -> Result<GqlCheckedStage> {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, GqlMatchStage>) {
            return check_match_stage(scope, s);
          } else if constexpr (std::is_same_v<S, GqlShortestPathStage>) {
            return check_shortest_path_stage(scope, s);
          } else if constexpr (std::is_same_v<S, GqlCallStage>) {
            return check_call_stage(scope, s);
          } else {
            // Every variant other than MATCH, shortest path and CALL is a projection, whether WITH
            // or RETURN.
            return check_projection_stage(scope, s);
          }
        },
        stage);
    if (!checked) return fail(std::move(checked.error()));
    out.push_back(std::move(*checked));
  }
  return out;
}

// The output columns are those of the last RETURN, as check_projection_stage recorded them.
Result<std::vector<GqlOutputColumn>> gql_query_output_columns(const std::vector<GqlCheckedStage>& stages) {
  const GqlCheckedProjection* found = last_return(stages);
  if (found == nullptr) return fail(missing_return());
  return found->output_columns;
}

// For `*` alone the names are the scope list stored at check time; otherwise they are each item's
// column name in item order.
std::vector<std::string> gql_return_column_names(const GqlCheckedProjectionItems& items) {
  if (const auto* names = std::get_if<GqlCheckedNames>(&items)) return names->names;
  std::vector<std::string> out;
  for (const auto& item : std::get<GqlCheckedItems>(items).items) out.push_back(item.name);
  return out;
}

// Item expressions and aliases are deep-copied through gql_clone and clone_opt; the `*` name list
// is copied as a whole.
GqlCheckedProjectionItems gql_clone_return_items(const GqlCheckedProjectionItems& items) {
  if (const auto* names = std::get_if<GqlCheckedNames>(&items)) return *names;
  GqlCheckedItems out;
  for (const auto& item : std::get<GqlCheckedItems>(items).items) {
    out.items.push_back({item.name, clone_opt(item.alias), gql_clone(item.expr), item.span});
  }
  return out;
}

// Rebuilds each clause field by field, sending property maps and WHERE through clone_opt, since
// the checked pattern types are assembled here rather than copied whole.
std::vector<GqlCheckedMatchClause> gql_clone_checked_match_clauses(const std::vector<GqlCheckedMatchClause>& clauses) {
  std::vector<GqlCheckedMatchClause> out;
  out.reserve(clauses.size());
  for (const auto& clause : clauses) {
    GqlCheckedMatchClause copy;
    for (const auto& pattern : clause.patterns) {
      GqlCheckedPattern p;
      p.path_alias = pattern.path_alias;
      for (const auto& node : pattern.nodes) {
        p.nodes.push_back({node.binding, node.labels, node.alias, clone_opt(node.properties), node.span});
      }
      for (const auto& rel : pattern.relationships) {
        p.relationships.push_back({rel.hops, rel.types, rel.alias, clone_opt(rel.properties), rel.direction, rel.span,
                                   rel.start_binding, rel.end_binding});
      }
      p.span = pattern.span;
      copy.patterns.push_back(std::move(p));
    }
    copy.where_clause = clone_opt(clause.where_clause);
    copy.span = clause.span;
    copy.optional = clause.optional;
    out.push_back(std::move(copy));
  }
  return out;
}

// The reserved-name test runs first, so a reserved name gives the reserved message even if it is
// also bound. The contains test covers invisible anonymous names as well.
Result<void> gql_declare_alias(GqlSemanticScope& scope, const GqlIdentifier& identifier, GqlAliasKind kind) {
  if (gql_is_reserved_alias(identifier.name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("'{}' is reserved for internal GQL projection",
                    identifier.name),
        identifier.span));
  }
  if (scope.alias_map.contains(identifier.name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("duplicate alias '{}'", identifier.name), identifier.span));
  }
  // A declared name is visible and goes into both the map and the ordered list that `*` and MATCH
  // reordering read.
  scope.alias_map.emplace(identifier.name, GqlAliasInfo{identifier.name, identifier.span, true, kind});
  scope.aliases.push_back(identifier.name);
  return {};
}

Result<GqlCheckedNode> gql_bind_node_pattern_alias(GqlSemanticScope& scope, const GqlNodePattern& node) {
  GqlCheckedNode out;
  // An unnamed node gets an internal name from the scope counter. The name is stored as invisible
  // and kept out of scope.aliases, so `*` never lists it.
  if (!node.alias) {
    // The copied map of a subquery may already hold the first names: skip them rather than rebind.
    do {
      out.binding = "__gql_anon_node_" + std::to_string(scope.anon_counter);
      ++scope.anon_counter;
    } while (scope.alias_map.contains(out.binding));
    // The counter advances past every name tried, so later anonymous nodes in the same scope never
    // reuse a skipped number.
    scope.alias_map.emplace(out.binding, GqlAliasInfo{out.binding, SourceSpan{0, 0, 1, 1}, false, GqlAliasKind::Node});
  } else {
    const auto found = scope.alias_map.find(node.alias->name);
    // Naming an existing node alias reuses that binding rather than declaring it again, so (a),
    // (a)-->(b) refers to one node twice.
    if (found != scope.alias_map.end()) {
      // The internal name of an anonymous node is not the user's to name: refused like any reserved name.
      if (!found->second.visible) {
        return fail(EngineError::gql_semantic(
            GqlSemanticCode::DuplicateAlias,
            fmt::format("'{}' is reserved for internal GQL projection",
                        node.alias->name),
            node.alias->span));
      }
      // An existing alias of any other kind cannot stand for a node. For example, with r bound as
      // an edge, a later (r) is refused.
      if (found->second.kind != GqlAliasKind::Node) {
        return fail(EngineError::gql_semantic(
            GqlSemanticCode::DuplicateAlias,
            fmt::format("alias '{}' is already bound as {}", node.alias->name,
                        gql_alias_kind_name(found->second.kind)),
            node.alias->span));
      }
    } else if (auto declared = gql_declare_alias(scope, *node.alias, GqlAliasKind::Node); !declared) {
      return fail(std::move(declared.error()));
    }
    out.binding = node.alias->name;
    out.alias = gql_clone(*node.alias);
  }
  out.labels = clone_identifiers(node.labels);
  out.properties = clone_opt(node.properties);
  out.span = node.span;
  return out;
}

Result<GqlCheckedPattern> gql_check_pattern_aliases(GqlSemanticScope& scope, const GqlPathPattern& pattern) {
  GqlCheckedPattern out;
  // The path variable is declared before any node, so a node named like the path fails as a
  // duplicate alias.
  if (pattern.variable) {
    if (auto declared = gql_declare_alias(scope, *pattern.variable, GqlAliasKind::Path); !declared) {
      return fail(std::move(declared.error()));
    }
    out.path_alias = gql_clone(*pattern.variable);
  }
  auto first = gql_bind_node_pattern_alias(scope, pattern.start);
  if (!first) return fail(std::move(first.error()));
  out.nodes.push_back(std::move(*first));
  for (const auto& step : pattern.steps) {
    // The node binds before the relationship: in (a)-[r]->(r) the relationship is the one refused.
    auto node = gql_bind_node_pattern_alias(scope, step.node);
    if (!node) return fail(std::move(node.error()));
    const GqlRelationshipPattern& rel = step.relationship;
    if (rel.alias) {
      // A relationship alias is accepted only with no hop range or with a range of exactly 1..1.
      // So -[r*1..1]-> passes while -[r*1..3]-> is refused.
      if (rel.hops && (rel.hops->min_hops != 1 || rel.hops->max_hops != 1)) {
        return fail(EngineError::gql_unsupported(
            "multi-hop relationship-list aliases",
            "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the path "
            "alias and inspect edge_ids instead",
            rel.alias->span));
      }
      // Relationship aliases are always declared fresh, so naming an already bound alias,
      // including a node, fails.
      if (auto declared = gql_declare_alias(scope, *rel.alias, GqlAliasKind::Edge); !declared) {
        return fail(std::move(declared.error()));
      }
    }
    GqlCheckedRelationship checked;
    checked.hops = rel.hops;
    checked.types = clone_identifiers(rel.types);
    checked.alias = clone_opt(rel.alias);
    checked.properties = clone_opt(rel.properties);
    checked.direction = rel.direction;
    checked.span = rel.span;
    // The endpoints use the node bindings, which are the internal names for anonymous nodes, so
    // every relationship has both ends named.
    checked.start_binding = out.nodes.back().binding;
    checked.end_binding = node->binding;
    out.relationships.push_back(std::move(checked));
    out.nodes.push_back(std::move(*node));
  }
  out.span = pattern.span;
  return out;
}

Result<GqlCheckedMatchClause> gql_check_match_clause(GqlSemanticScope& scope, const GqlMatchClause& clause) {
  GqlCheckedMatchClause out;
  // All patterns bind before any expression is checked, so WHERE and property maps may name an alias that a
  // later pattern of the same clause binds.
  for (const auto& pattern : clause.patterns) {
    auto checked = gql_check_pattern_aliases(scope, pattern);
    if (!checked) return fail(std::move(checked.error()));
    out.patterns.push_back(std::move(*checked));
  }
  if (clause.where_clause) {
    if (auto checked = gql_check_expr(scope, *clause.where_clause,
                                      kNoScopeNames, false, false, true);
        !checked) {
      return fail(std::move(checked.error()));
    }
    if (auto checked = gql_check_condition_operands(scope, *clause.where_clause); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  // Property map values are checked after WHERE and against the full clause scope, so (a {k:
  // b.x}), (b) is accepted when b binds later in the clause.
  for (const auto& pattern : clause.patterns) {
    if (auto checked = check_map_values(scope, pattern.start.properties); !checked)
      return fail(std::move(checked.error()));
    for (const auto& step : pattern.steps) {
      if (auto checked = check_map_values(scope, step.relationship.properties); !checked) {
        return fail(std::move(checked.error()));
      }
      if (auto checked = check_map_values(scope, step.node.properties); !checked) {
        return fail(std::move(checked.error()));
      }
    }
  }
  out.where_clause = clone_opt(clause.where_clause);
  out.span = clause.span;
  out.optional = clause.optional;
  return out;
}

// The checks run in a fixed order: labels or properties, a missing alias, an unbound alias, then a
// non-node kind. On success the alias name is returned for use as the endpoint binding.
Result<std::string> gql_check_shortest_path_endpoints(const GqlAliasMap& alias_map, const GqlNodePattern& node) {
  if (!node.labels.empty() || node.properties) {
    return fail(EngineError::gql_unsupported(
        "shortest-path endpoint lookup",
        "shortest-path endpoints must be bound node aliases; bind label/key endpoints in an earlier MATCH", node.span));
  }
  if (!node.alias) {
    return fail(EngineError::gql_unsupported(
        "shortest-path endpoint scan",
        "shortest-path endpoints must be bound node aliases; broad endpoint scans are not supported", node.span));
  }
  const auto found = alias_map.find(node.alias->name);
  if (found == alias_map.end()) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::UnknownVariable,
        fmt::format("shortest-path endpoint '{}' must be bound before "
                    "shortest-path MATCH",
                    node.alias->name),
        node.alias->span));
  }
  if (found->second.kind != GqlAliasKind::Node) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::InvalidReturnExpression,
        fmt::format("shortest-path endpoint '{}' must be a node alias",
                    node.alias->name),
        node.alias->span));
  }
  return node.alias->name;
}

Result<void> gql_check_projection_aliases(std::vector<std::string>& new_aliases, GqlAliasMap& new_alias_map,
                                          GqlNameSet& output_names, std::vector<GqlOutputColumn>& output_columns,
                                          std::string_view name, GqlAliasKind kind, const SourceSpan& span) {
  // Reserved names are refused before the duplicate test, and that test uses output_names, which
  // covers only this projection's columns and not the old scope.
  if (gql_is_reserved_alias(name)) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("'{}' is reserved for internal GQL projection", name),
        span));
  }
  if (!output_names.emplace(name).second) {
    return fail(EngineError::gql_semantic(
        GqlSemanticCode::DuplicateAlias,
        fmt::format("duplicate projection alias '{}'", name), span));
  }
  std::string owned(name);
  // new_alias_map belongs to this projection alone, and output_names already blocks repeats, so
  // each name is stored once, visible, with its column kind.
  new_alias_map.insert_or_assign(owned, GqlAliasInfo{owned, span, true, kind});
  new_aliases.push_back(owned);
  output_columns.push_back({std::move(owned), span, kind});
  return {};
}

// Walks the scope list in order, skipping names missing from the map or invisible. Each name
// becomes a variable item aliased with itself, all carrying the span of the `*`.
std::vector<GqlCheckedItem> gql_expand_star_items(const GqlSemanticScope& scope, const SourceSpan& star_span) {
  std::vector<GqlCheckedItem> out;
  for (const auto& name : scope.aliases) {
    const auto found = scope.alias_map.find(name);
    if (found == scope.alias_map.end() || !found->second.visible) continue;
    out.push_back({name, GqlIdentifier{name, star_span}, GqlExpr(GqlVariableExpr{name}, star_span), star_span});
  }
  return out;
}

// Only the values are checked, each as an expression in the current scope; the keys are not
// examined here.
Result<void> gql_check_property_map_values(GqlSemanticScope& scope, const std::vector<GqlMapEntry>& entries) {
  for (const auto& entry : entries) {
    if (auto checked = gql_check_expr(scope, entry.value, kNoScopeNames, false,
                                      false, false);
        !checked) {
      return fail(std::move(checked.error()));
    }
  }
  return {};
}

void gql_merge_param_spans(GqlParamSpans& target, const GqlParamSpans& source) {
  // For a name present on both sides, the source span replaces the target's.
  for (const auto& [name, span] : source) target.insert_or_assign(name, span);
}

}  // namespace velvaroot
