/*
 * Lowers checked MATCH patterns into graph pattern pieces plus native node and edge filters.
 * Constant entries of a property map become filters, each with a note describing it. Other entries
 * become equality predicates appended to the context's residual list, to be checked per row. The
 * context is shared state: params are read from it, while notes and residual are only appended to
 * and are not rolled back when an error is returned part way. gql_lower_pattern picks a fixed edge
 * piece or a variable-length piece for each relationship. gql_lower_fixed_path and
 * gql_index_edge_pieces then read the pieces it produced. Shape checks decide whether stages hold
 * EXISTS or CALL, whether a query is a plain MATCH ... RETURN, and whether edge label alternatives
 * must be refused.
 */
#include "gql/lower/lower_pattern.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <variant>

#include "gql/lower/lower_const.hpp"

namespace velvaroot {
namespace {

// Wraps any error value in std::unexpected so that it converts to a failing Result of any value
// type.
template <class T>
std::unexpected<EngineError> fail(T&& error) {
  return std::unexpected(EngineError(std::forward<T>(error)));
}

// Moves the expression onto the heap so it can sit in a boxed child slot.
GqlBox<GqlExpr> box(GqlExpr e) {
  return std::make_unique<GqlExpr>(std::move(e));
}

GqlExpr variable(std::string_view alias, const SourceSpan& span) {
  return GqlExpr(GqlVariableExpr{std::string(alias)}, span);
}

// Builds `name(alias)`, giving the call, its name and its argument the same span. It is used for
// the metadata calls and for labels(n).
GqlExpr call(std::string_view name, std::string_view alias, const SourceSpan& span) {
  std::vector<GqlExpr> args;
  args.push_back(variable(alias, span));
  return GqlExpr(GqlFunctionCallExpr{std::string(name), span, std::move(args)}, span);
}

// The value is cloned because the map entry still belongs to the pattern tree, which stays intact.
GqlExpr equality(GqlExpr left, const GqlExpr& value, const SourceSpan& span) {
  return GqlExpr(GqlBinaryExpr{GqlBinaryOp::Eq, box(std::move(left)), box(gql_clone(value))}, span);
}

// These keys appear in notes and residual predicates as `key(alias)` rather than `alias.key`.
// Other keys, id among them, are treated as ordinary properties.
bool is_metadata_key(std::string_view key) {
  return key == "elementKey" || key == "weight" || key == "validFrom" || key == "validTo";
}

// Text in double quotes with backslash escapes, as element keys appear in notes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Any expression of `roots` holding an EXISTS subquery, found with a work list (no recursion over the tree).
bool exprs_contain_exists(std::vector<const GqlExpr*> work) {
  // The vector taken by value serves as the stack. Each popped node pushes its children and is
  // then tested itself. Literals, parameters and variables push nothing.
  while (!work.empty()) {
    const GqlExpr* e = work.back();
    work.pop_back();
    // Null entries come from boxed children that are absent, such as a CASE without an operand or
    // ELSE, or an aggregate without an argument.
    if (e == nullptr) continue;
    std::visit(
        [&](const auto& k) {
          using T = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<T, GqlPropertyAccessExpr>) {
            work.push_back(k.object.get());
          } else if constexpr (std::is_same_v<T, GqlUnaryExpr>) {
            work.push_back(k.operand.get());
          } else if constexpr (std::is_same_v<T, GqlBinaryExpr>) {
            work.push_back(k.left.get());
            work.push_back(k.right.get());
          } else if constexpr (std::is_same_v<T, GqlIsNullExpr>) {
            work.push_back(k.operand.get());
          } else if constexpr (std::is_same_v<T, GqlFunctionCallExpr>) {
            for (const auto& a : k.args) work.push_back(&a);
          } else if constexpr (std::is_same_v<T, GqlAggregateExpr>) {
            work.push_back(k.argument.get());
          } else if constexpr (std::is_same_v<T, GqlCaseExpr>) {
            work.push_back(k.operand.get());
            work.push_back(k.else_expr.get());
            for (const auto& b : k.branches) {
              work.push_back(&b.when_expr);
              work.push_back(&b.then_expr);
            }
          } else if constexpr (std::is_same_v<T, GqlListExpr>) {
            for (const auto& i : k.items) work.push_back(&i);
          } else if constexpr (std::is_same_v<T, GqlMapExpr>) {
            for (const auto& entry : k.map.entries) work.push_back(&entry.value);
          }
        },
        e->kind);
    // The test follows the push, but returning true here abandons whatever is still on the stack.
    // The inside of an EXISTS is never walked.
    if (std::holds_alternative<GqlExistsExpr>(e->kind)) return true;
  }
  return false;
}

// Only the values are pushed, since keys are plain strings.
void push_map(const std::optional<GqlMapLiteral>& map, std::vector<const GqlExpr*>& out) {
  if (!map) return;
  for (const auto& entry : map->entries) out.push_back(&entry.value);
}

// Labels hold no expressions, so only the property map is searched.
void push_node(const GqlNodePattern& node, std::vector<const GqlExpr*>& out) {
  push_map(node.properties, out);
}

// Example: [] gives none, [a] gives a unchanged, and [a, b] gives And{a, b}, keeping the order.
template <class Filter>
std::optional<Filter> combine(std::vector<Filter> filters) {
  if (filters.empty()) return std::nullopt;
  if (filters.size() == 1) return std::move(filters.front());
  return Filter{FilterAnd<Filter>{std::move(filters)}};
}

// All relationship type names become the label filter, and the endpoints and direction come from
// the checked relationship. Single-hop path-shaped relationships pass 1 and 1 as the hop bounds.
GraphPatternPiece variable_length_piece(const GqlCheckedRelationship& rel, std::optional<std::string> path_alias,
                                        std::optional<std::string> edge_alias, std::optional<EdgeFilter> filter,
                                        std::uint8_t min_hops, std::uint8_t max_hops) {
  GraphVariableLengthPattern p;
  p.path_alias = std::move(path_alias);
  p.edge_alias = std::move(edge_alias);
  p.from_alias = rel.start_binding;
  p.to_alias = rel.end_binding;
  p.direction = rel.direction;
  for (const auto& t : rel.types) p.label_filter.push_back(t.name);
  p.filter = std::move(filter);
  p.min_hops = min_hops;
  p.max_hops = max_hops;
  return GraphPatternPiece{std::move(p)};
}

}  // namespace

// A CALL stage counts as a hit at once. Only MATCH and projection stages are searched; other stage
// kinds add nothing. The search covers WHERE, pattern property maps, projected items, ORDER BY
// keys, SKIP and LIMIT.
bool gql_stages_contain_exists(const std::vector<GqlStage>& stages) {
  std::vector<const GqlExpr*> work;
  for (const GqlStage& stage : stages) {
    if (std::holds_alternative<GqlCallStage>(stage)) return true;
    if (const auto* match = std::get_if<GqlMatchStage>(&stage)) {
      for (const auto& clause : match->clauses) {
        if (clause.where_clause) work.push_back(&*clause.where_clause);
        for (const auto& pattern : clause.patterns) {
          push_node(pattern.start, work);
          for (const auto& step : pattern.steps) {
            push_map(step.relationship.properties, work);
            push_node(step.node, work);
          }
        }
      }
    } else if (const auto* projection = std::get_if<GqlProjection>(&stage)) {
      std::visit(
          [&](const auto& items) {
            // RETURN * has no item expressions to push.
            if constexpr (!std::is_same_v<std::decay_t<decltype(items)>, GqlProjectAll>) {
              for (const auto& item : items.items) work.push_back(&item.expr);
            }
          },
          projection->items);
      if (projection->where_clause) work.push_back(&*projection->where_clause);
      for (const auto& key : projection->order_by) work.push_back(&key.expr);
      if (projection->skip) work.push_back(&*projection->skip);
      if (projection->limit) work.push_back(&*projection->limit);
    }
  }
  return exprs_contain_exists(std::move(work));
}

// Accepts only a body without unions and with exactly two stages: a MATCH with at least one
// clause, then a RETURN without DISTINCT or WHERE. A body ending in WITH fails because is_return
// is false.
bool gql_is_graph_row_shape(const GqlQuery& query) {
  const GqlQueryBlock& body = query.body;
  if (!body.unions.empty() || body.stages.size() != 2) return false;
  const auto* match = std::get_if<GqlMatchStage>(&body.stages[0]);
  const auto* projection = std::get_if<GqlProjection>(&body.stages[1]);
  if (match == nullptr || match->clauses.empty() || projection == nullptr) return false;
  if (!projection->is_return || projection->distinct || projection->where_clause) return false;
  // The parser records the leading MATCH clauses beside the body; a body that differs from them was not
  // read as one simple MATCH ... RETURN.
  return gql_match_clauses_eq(query.match_clauses, match->clauses);
}

// Only one relationship between two bare nodes (no labels, no properties) is examined; every other
// pattern passes.
Result<void> gql_check_pure_edge_label_alternatives(const std::vector<GqlCheckedMatchClause>& clauses,
                                                    const GqlCheckedPattern& pattern, const GqlParamMap& params) {
  if (pattern.nodes.size() != 2 || pattern.relationships.size() != 1) return {};
  for (const auto& node : pattern.nodes) {
    if (!node.labels.empty() || node.properties) return {};
  }
  const GqlCheckedRelationship& rel = pattern.relationships.front();
  static constexpr std::string_view kTail =
      "; tracked for a future graph-row pure-edge enhancement so self-loop semantics stay exact";
  if (rel.types.size() >= 2) {
    return fail(EngineError::gql_unsupported(
        "edge label alternatives",
        std::string("relationship type alternatives on a pure edge match require graph-row pure-edge "
                    "label-alternative support") +
            std::string(kTail),
        rel.span));
  }
  // A typed or unnamed relationship passes at this point. Only an aliased, untyped relationship
  // goes on to have WHERE examined.
  if (!rel.alias || rel.types.size() == 1) return {};
  const GqlExpr* where = nullptr;
  // Only the first clause that has a WHERE is examined.
  for (const auto& clause : clauses) {
    if (clause.where_clause) {
      where = &*clause.where_clause;
      break;
    }
  }
  if (where == nullptr) return {};
  // Left operand first, with a work list: a long AND chain must not deepen the stack.
  std::vector<const GqlExpr*> work{where};
  // Only AND chains are followed. Any other binary operator except IN, and any non-binary node, is
  // skipped without walking its children, so `type(r) IN [...]` under an OR or NOT is not found.
  while (!work.empty()) {
    const GqlExpr* e = work.back();
    work.pop_back();
    const auto* bin = std::get_if<GqlBinaryExpr>(&e->kind);
    if (bin == nullptr) continue;
    if (bin->op == GqlBinaryOp::And) {
      // The right side is pushed first so that the left side is popped and examined first.
      work.push_back(bin->right.get());
      work.push_back(bin->left.get());
      continue;
    }
    if (bin->op != GqlBinaryOp::In) continue;
    const auto* fn = std::get_if<GqlFunctionCallExpr>(&bin->left->kind);
    if (fn == nullptr || fn->args.size() != 1) continue;
    std::string lower = fn->name;
    // Lowercased byte by byte, so TYPE(r) and Type(r) both match.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "type") continue;
    const auto* var = std::get_if<GqlVariableExpr>(&fn->args.front().kind);
    if (var == nullptr || var->name != rel.alias->name) continue;
    // An unbound or non-list parameter fails the whole check here. A list that is not constant
    // yields none and is skipped.
    auto list = gql_lower_in_list(*bin->right, params);
    if (!list) return fail(std::move(list.error()));
    if (!*list) continue;
    auto strings = gql_strings_from_values(**list);
    // Repeated strings are dropped first, so ['A', 'A'] counts as one label and passes. A list
    // holding a non-string gives none and also passes.
    if (strings && strings->size() > 1) {
      return fail(EngineError::gql_unsupported(
          "edge label alternatives",
          std::string("type(r) IN with multiple relationship labels on a pure edge match requires graph-row "
                      "pure-edge label-alternative support") +
              std::string(kTail),
          where->span));
    }
  }
  return {};
}

// Example: the entry {weight: 3} on alias r gives `weight(r) = 3`, with every part at the entry's
// span.
GqlExpr gql_build_metadata_equality(std::string_view alias, const GqlMapEntry& entry) {
  return equality(call(entry.key, alias, entry.span), entry.value, entry.span);
}

// Example: the entry {name: 'x'} on alias n gives `n.name = 'x'`.
GqlExpr gql_build_property_equality(std::string_view alias, const GqlMapEntry& entry) {
  GqlExpr access(GqlPropertyAccessExpr{box(variable(alias, entry.span)), GqlIdentifier{entry.key, entry.span}},
                 entry.span);
  return equality(std::move(access), entry.value, entry.span);
}

// Labels use All mode, so a node must carry every listed label to match.
Result<GraphNodePattern> gql_lower_node_pattern(GqlLoweringContext& context, const GqlCheckedNode& node) {
  GraphNodePattern out;
  out.alias = node.binding;
  if (!node.labels.empty()) {
    NodeLabelFilter labels;
    labels.mode = LabelFilterMode::All;
    for (const auto& label : node.labels) labels.labels.push_back(label.name);
    out.label_filter = std::move(labels);
  }
  std::vector<NodeFilter> filters;
  if (node.properties) {
    for (const GqlMapEntry& entry : node.properties->entries) {
      // Entries are handled in written order; an error here leaves any notes and residuals pushed
      // for earlier entries in the context.
      if (entry.key == "validFrom" || entry.key == "validTo") {
        return fail(EngineError::gql_semantic(
            GqlSemanticCode::InvalidPropertyAccess,
            "element map metadata '" + entry.key + "' is valid only for relationships", entry.span));
      }
      // Every entry's value is evaluated here, even for keys that end up residual, so an unbound
      // parameter fails regardless of key.
      auto value = gql_const_prop_value(entry.value, context.params);
      if (!value) return fail(std::move(value.error()));
      if (entry.key == "weight") {
        // Nodes have no indexed weight filter; the predicate is checked per row.
        context.residual.push_back(gql_build_metadata_equality(node.binding, entry));
      } else if (entry.key == "elementKey") {
        // A non-constant or non-string elementKey goes to the residual predicates instead.
        if (*value && (*value)->kind() == PropKind::String) {
          const std::string& key = (*value)->as_string();
          context.notes.push_back({node.binding, "elementKey(" + node.binding + ") = " + quoted(key), 0});
          // Under exactly one label the key names at most one node: an anchor, as elementKey(n) = k in WHERE
          // becomes, instead of a filter over a label scan.
          if (out.label_filter && out.label_filter->labels.size() == 1 && out.keys.empty()) {
            out.keys.push_back(NodeKeyQuery{out.label_filter->labels.front(), key});
          } else {
            filters.push_back(NodeFilter{FilterKeyEquals{key}});
          }
        } else {
          context.residual.push_back(gql_build_metadata_equality(node.binding, entry));
        }
      } else if (*value && !(*value)->is_null()) {
        context.notes.push_back({node.binding, node.binding + "." + entry.key + " = " + (*value)->debug_repr(), 0});
        // The note takes debug_repr before the value is moved into the filter.
        filters.push_back(NodeFilter{FilterPropertyEquals{entry.key, std::move(**value)}});
      } else {
        context.residual.push_back(gql_build_property_equality(node.binding, entry));
      }
    }
  }
  // Filters are ANDed in entry order; with none, the filter stays empty.
  out.filter = combine(std::move(filters));
  return out;
}

// Gives the same node constraints as predicates instead of filters. Each label becomes `label IN
// labels(n)`, built as a literal from the label name. weight and elementKey become metadata
// equalities and every other key a property equality. validFrom and validTo are refused, as in
// gql_lower_node_pattern.
Result<std::vector<GqlExpr>> gql_node_pattern_predicates(const GqlCheckedNode& node) {
  std::vector<GqlExpr> out;
  for (const auto& label : node.labels) {
    GqlExpr name(GqlLiteralExpr{GqlLiteral(std::in_place_index<4>, label.name)}, label.span);
    out.emplace_back(
        GqlBinaryExpr{GqlBinaryOp::In, box(std::move(name)), box(call("labels", node.binding, label.span))},
        label.span);
  }
  if (!node.properties) return out;
  for (const GqlMapEntry& entry : node.properties->entries) {
    if (entry.key == "validFrom" || entry.key == "validTo") {
      return fail(EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                            "element map metadata '" + entry.key + "' is valid only for relationships",
                                            entry.span));
    }
    if (entry.key == "weight" || entry.key == "elementKey") {
      out.push_back(gql_build_metadata_equality(node.binding, entry));
    } else {
      out.push_back(gql_build_property_equality(node.binding, entry));
    }
  }
  return out;
}

// Unlike nodes, a constant becomes native only where the filter can hold it. Example: {weight:
// 16777217} cannot be held exactly by a 32-bit float, so it is not made native. On a named r it
// becomes the residual weight(r) = 16777217; on an anonymous relationship it fails.
Result<void> gql_lower_relationship_properties(GqlLoweringContext& context, std::string_view alias,
                                               const std::optional<GqlMapLiteral>& properties,
                                               std::vector<EdgeFilter>& filters) {
  if (!properties) return {};
  // The anonymous sentinel alias marks a relationship with no name; notes then show a placeholder
  // instead of it.
  const bool anonymous = alias == kGqlAnonymousEdgeAlias;
  const std::string shown = anonymous ? std::string("<anonymous relationship>") : std::string(alias);
  for (const GqlMapEntry& entry : properties->entries) {
    if (entry.key == "elementKey") {
      return fail(EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                            "element map metadata 'elementKey' is valid only for nodes", entry.span));
    }
    auto value = gql_const_prop_value(entry.value, context.params);
    if (!value) return fail(std::move(value.error()));
    bool native = false;
    if (*value) {
      const PropValue& v = **value;
      if (entry.key == "weight") {
        if (auto w = gql_exact_weight(v)) {
          // Equal lower and upper bounds turn the range filter into an exact match.
          filters.push_back(EdgeFilter{FilterEdgeWeightBounds{*w, *w}});
          native = true;
        }
      } else if (entry.key == "validFrom" || entry.key == "validTo") {
        if (auto ms = gql_exact_millis(v)) {
          if (entry.key == "validFrom") {
            filters.push_back(EdgeFilter{FilterValidFromBounds{*ms, *ms}});
          } else {
            filters.push_back(EdgeFilter{FilterValidToBounds{*ms, *ms}});
          }
          native = true;
        }
      } else if (!v.is_null()) {
        filters.push_back(EdgeFilter{FilterPropertyEquals{entry.key, v}});
        native = true;
      }
      if (native) {
        // Example notes: `weight(r) = ...` or `r.since = ...`. The third field is 1 here and 0 in
        // node notes.
        std::string target = is_metadata_key(entry.key) ? entry.key + "(" + shown + ")" : shown + "." + entry.key;
        context.notes.push_back({shown, target + " = " + v.debug_repr(), 1});
      }
    }
    // Values that are not constant, nulls, and constants no filter can hold exactly all reach the
    // residual path below.
    if (native) continue;
    if (anonymous) {
      // An anonymous relationship has no name a residual predicate could refer to.
      return fail(EngineError::gql_semantic(GqlSemanticCode::InvalidPropertyAccess,
                                            "anonymous relationship property constraints must lower to native filters",
                                            entry.value.span));
    }
    context.residual.push_back(is_metadata_key(entry.key) ? gql_build_metadata_equality(alias, entry)
                                                          : gql_build_property_equality(alias, entry));
  }
  return {};
}

Result<std::vector<GraphPatternPiece>> gql_lower_pattern(GqlLoweringContext& context, const GqlCheckedPattern& pattern,
                                                         bool force_piece) {
  std::vector<GraphPatternPiece> pieces;
  const std::optional<std::string> path_alias =
      pattern.path_alias ? std::optional<std::string>(pattern.path_alias->name) : std::nullopt;
  if (pattern.relationships.empty()) {
    // A pattern without relationships produces no piece unless one is forced or a path alias needs
    // binding. In that case it becomes a zero-hop piece from the first node to itself.
    if (!force_piece && !path_alias) return pieces;
    if (pattern.nodes.empty()) {
      return fail(EngineError::gql_semantic(GqlSemanticCode::InvalidReturnExpression,
                                            "node-only pattern requires a node pattern", pattern.span));
    }
    GraphVariableLengthPattern zero;
    zero.path_alias = path_alias;
    zero.from_alias = pattern.nodes.front().binding;
    zero.to_alias = zero.from_alias;
    zero.direction = Direction::Outgoing;
    zero.min_hops = 0;
    zero.max_hops = 0;
    pieces.push_back(GraphPatternPiece{std::move(zero)});
    return pieces;
  }
  const bool any_variable =
      std::ranges::any_of(pattern.relationships, [](const auto& r) { return r.hops.has_value(); });
  // Example: p = (a)-[r]->(b) is path-shaped, as is any path with a variable-length step. p =
  // (a)-->(b)-->(c) is not: it keeps fixed edges, and gql_lower_fixed_path builds its path.
  const bool path_shaped = path_alias && (pattern.relationships.size() == 1 || any_variable);
  for (const GqlCheckedRelationship& rel : pattern.relationships) {
    std::vector<EdgeFilter> filters;
    // Example: [r*1..3] is refused and [r*1..1] is allowed.
    if (rel.hops && rel.alias && (rel.hops->min_hops != 1 || rel.hops->max_hops != 1)) {
      return fail(EngineError::gql_unsupported(
          "multi-hop relationship-list aliases",
          "relationship aliases on variable-length patterns are supported only for exactly 1..1; return the path "
          "alias and inspect edge_ids instead",
          rel.span));
    }
    // An anonymous variable-length relationship keeps its own hop bounds. Its properties must all
    // lower natively, since no residual can name it.
    if (rel.hops && !rel.alias) {
      if (auto ok = gql_lower_relationship_properties(context, kGqlAnonymousEdgeAlias, rel.properties, filters); !ok) {
        return fail(std::move(ok.error()));
      }
      pieces.push_back(variable_length_piece(rel, path_alias, std::nullopt, combine(std::move(filters)),
                                             rel.hops->min_hops, rel.hops->max_hops));
      continue;
    }
    // A relationship reaching here with hops is aliased and 1..1, so every piece made here spans
    // exactly one hop.
    if (rel.hops || path_shaped) {
      std::string_view alias = rel.alias ? std::string_view(rel.alias->name) : kGqlAnonymousEdgeAlias;
      if (auto ok = gql_lower_relationship_properties(context, alias, rel.properties, filters); !ok) {
        return fail(std::move(ok.error()));
      }
      std::optional<std::string> edge_alias = rel.alias ? std::optional<std::string>(rel.alias->name) : std::nullopt;
      pieces.push_back(
          variable_length_piece(rel, path_alias, std::move(edge_alias), combine(std::move(filters)), 1, 1));
      continue;
    }
    // An unnamed edge without properties skips this step. An unnamed edge with properties uses the
    // sentinel alias, so any property that cannot be native fails.
    if (rel.alias || rel.properties) {
      std::string_view alias = rel.alias ? std::string_view(rel.alias->name) : kGqlAnonymousEdgeAlias;
      if (auto ok = gql_lower_relationship_properties(context, alias, rel.properties, filters); !ok) {
        return fail(std::move(ok.error()));
      }
    }
    GraphEdgePattern edge;
    if (rel.alias) edge.alias = rel.alias->name;
    edge.from_alias = rel.start_binding;
    edge.to_alias = rel.end_binding;
    edge.direction = rel.direction;
    for (const auto& t : rel.types) edge.label_filter.push_back(t.name);
    edge.filter = combine(std::move(filters));
    pieces.push_back(GraphPatternPiece{std::move(edge)});
  }
  return pieces;
}

Result<std::vector<GraphFixedPathAlias>> gql_lower_fixed_path(const GqlCheckedPattern& pattern,
                                                              const std::vector<GraphPatternPiece>& pieces,
                                                              const std::vector<std::uint64_t>& scope,
                                                              std::uint64_t first_piece) {
  std::vector<GraphFixedPathAlias> out;
  // A path with zero or one relationship is already bound by gql_lower_pattern's variable-length
  // piece, so nothing is added here.
  if (!pattern.path_alias || pattern.relationships.size() <= 1) return out;
  if (std::ranges::any_of(pattern.relationships, [](const auto& r) { return r.hops.has_value(); })) {
    return fail(EngineError::gql_unsupported(
        "path assignment",
        "path assignment across multiple relationship patterns with a variable-length segment is not supported; "
        "use one bounded relationship pattern for variable-length path assignment",
        pattern.path_alias->span));
  }
  // The pieces must be one fixed edge per relationship. That holds when gql_lower_pattern lowered
  // a multi-relationship, fixed-length pattern that is not path-shaped.
  if (pieces.size() != pattern.relationships.size() ||
      !std::ranges::all_of(pieces, [](const auto& p) { return p.edge() != nullptr; })) {
    return fail(EngineError::invalid_operation("GQL fixed path lowering expected fixed edge pieces"));
  }
  GraphFixedPathAlias path;
  path.alias = pattern.path_alias->name;
  path.scope = scope;
  for (const auto& node : pattern.nodes) path.node_aliases.push_back(node.binding);
  // The pieces are taken to sit at first_piece onward in the caller's full list. Example:
  // first_piece 4 and three pieces give edge indexes 4, 5 and 6, and after_piece_index 6.
  for (std::uint64_t k = 0; k < pieces.size(); ++k) path.edge_piece_indexes.push_back(first_piece + k);
  // Here pieces.size() equals the relationship count, which is at least 2, so the subtraction
  // cannot wrap.
  path.after_piece_index = first_piece + pieces.size() - 1;
  out.push_back(std::move(path));
  return out;
}

// Maps each edge alias to the index of its piece. Anonymous edges and variable-length pieces are
// left out; emplace keeps the first index if an alias repeats.
std::map<std::string, std::size_t, std::less<>> gql_index_edge_pieces(const std::vector<GraphPatternPiece>& pieces) {
  std::map<std::string, std::size_t, std::less<>> out;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const GraphEdgePattern* edge = pieces[k].edge();
    if (edge != nullptr && edge->alias) out.emplace(*edge->alias, k);
  }
  return out;
}

}  // namespace velvaroot
