/*
 * Compiles a graph-row request into a CompiledGraphRowQuery through a fixed order of steps. It
 * checks the nesting cap first, then the relationship cap, the page caps and the parameter
 * references. It then registers aliases (outer scope, node patterns, pieces, fixed paths), types
 * the expressions, checks connectedness, expands and inlines the return items, assigns slots and
 * compiles the expressions. The alias registry filled by the early steps feeds typing, RETURN *
 * expansion and slot assignment, and the first failing step's error is returned. The file also
 * bounds cursor text length for a byte cap and lists the referenced parameters, sorted by name.
 */
#include "rows/plan/compiled_query.hpp"

#include "rows/expr/expr_walk.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <set>

#include "rows/plan/row_slots.hpp"
#include "rows/plan/row_validate.hpp"

namespace velvaroot {

namespace {

// Added to the base64url length of the payload cap in graph_row_max_cursor_text_len.
constexpr std::uint64_t kCursorTokenPrefixLen = 8;  // "vrr32c1_"

// Parameter names in order of first reference; walks stay within kGraphMaxNesting.
class ParamNameCollector {
 public:
  // Depth is 0 at each root expression and grows by one per child level. A Param node is recorded
  // before its children are walked, so names come out in first-reference order. The walk stops at
  // the first child whose walk fails.
  Status expr(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    // Literals and alias reads hold no parameter. An EXISTS subquery's stages are the pipeline's to resolve:
    // this layer only carries them.
    if (e.kind() == GraphExprKind::Param) add(e.as<GraphExprParam>().name);
    return graph_expr_each_child(e, [&](const GraphExpr& child) { return expr(child, depth + 1); });
  }

  // Nested groups are visited before the group's own WHERE. Each WHERE starts again at expression
  // depth 0 because group nesting and expression nesting are counted separately. Edge and
  // variable-length pieces are passed over, so their filters add no names here.
  Status optional_wheres(std::span<const GraphPatternPiece> pieces, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    for (const GraphPatternPiece& p : pieces) {
      const GraphOptionalGroup* g = p.optional();
      if (g == nullptr) continue;
      if (auto st = optional_wheres(g->pieces, depth + 1); !st) return st;
      if (g->where_) {
        if (auto st = expr(*g->where_, 0); !st) return st;
      }
    }
    return {};
  }

  const std::vector<std::string>& names() const noexcept { return names_; }

 private:
  // The set drops repeats while the vector keeps first-reference order: references $b, $a, $b give
  // names_ = [b, a].
  void add(const std::string& name) {
    if (seen_.insert(name).second) names_.push_back(name);
  }

  std::set<std::string, std::less<>> seen_;
  std::vector<std::string> names_;
};


// The request's caller-built trees, checked once against the one nesting cap before any step walks them:
// every later walk then stays within kGraphMaxNesting levels and a fixed stack, and a request nested too
// deeply fails the same way whichever step would have met it first.
class NestingCheck {
 public:
  // Expression depth counts from 0 at each root, as in ParamNameCollector, so both walks refuse
  // the same trees.
  Status expr(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    return graph_expr_each_child(e, [&](const GraphExpr& child) { return expr(child, depth + 1); });
  }

  // Each list or map adds one level and scalars end the walk: a list holding a list of numbers
  // reaches depth 2 at the numbers.
  Status param(const GraphParamValue& v, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    if (v.kind() == GraphParamKind::List) {
      for (const GraphParamValue& item : v.as<GraphParamList>()) {
        if (auto st = param(item, depth + 1); !st) return st;
      }
    } else if (v.kind() == GraphParamKind::Map) {
      for (const auto& [k, item] : v.as<GraphParamMap>()) {
        if (auto st = param(item, depth + 1); !st) return st;
      }
    }
    return {};
  }

  // And and Or nodes recurse into every child and a Not node into its one child when it has one.
  // Every other node is a leaf. Depth counts from 0 at each filter root, separately from
  // expression and group depth.
  template <class Filter>
  Status filter(const Filter& f, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    return std::visit(
        [&](const auto& node) -> Status {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, FilterAnd<Filter>> || std::is_same_v<T, FilterOr<Filter>>) {
            for (const Filter& c : node.children) {
              if (auto st = filter(c, depth + 1); !st) return st;
            }
          } else if constexpr (std::is_same_v<T, FilterNot<Filter>>) {
            if (node.child) return filter(*node.child, depth + 1);
          }
          return {};
        },
        f.node);
  }

  // Edge and variable-length filters start at filter depth 0. A piece that is neither is taken as
  // an optional group: its pieces are walked one group level deeper and its WHERE from expression
  // depth 0.
  Status pieces(std::span<const GraphPatternPiece> list, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    for (const GraphPatternPiece& p : list) {
      if (const GraphEdgePattern* e = p.edge()) {
        if (e->filter) {
          if (auto st = filter(*e->filter, 0); !st) return st;
        }
      } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
        if (v->filter) {
          if (auto st = filter(*v->filter, 0); !st) return st;
        }
      } else {
        const GraphOptionalGroup& g = *p.optional();
        if (auto st = pieces(g.pieces, depth + 1); !st) return st;
        if (g.where_) {
          if (auto st = expr(*g.where_, 0); !st) return st;
        }
      }
    }
    return {};
  }

  // Every parameter value in the request is walked, including ones no expression references, so an
  // over-deep unused parameter still fails.
  Status query(const GraphRowQuery& q) {
    for (const GraphNodePattern& n : q.nodes) {
      if (n.filter) {
        if (auto st = filter(*n.filter, 0); !st) return st;
      }
    }
    if (auto st = pieces(q.pieces, 0); !st) return st;
    if (q.where_) {
      if (auto st = expr(*q.where_, 0); !st) return st;
    }
    for (const GraphOrderItem& item : q.order_by) {
      if (auto st = expr(item.expr, 0); !st) return st;
    }
    if (q.return_items) {
      for (const GraphProjectItem& item : *q.return_items) {
        if (auto st = expr(item.expr, 0); !st) return st;
      }
    }
    for (const auto& [name, value] : q.params) {
      if (auto st = param(value, 0); !st) return st;
    }
    return {};
  }
};

EngineError invalid(std::string message) {
  return EngineError::invalid_operation(std::move(message));
}

std::string_view slot_kind_word(GraphRowSlotKind kind) {
  return graph_slot_kind_word(kind);
}

// The aliases an outer pipeline scope brings, registered without duplicate or collision tests.
Status register_outer_scope(const GraphBindingScope& outer, GraphAliasRegistry& reg) {
  // Slots without an alias and hidden occurrences are skipped. insert_or_assign lets a later slot
  // with the same alias set the recorded nullability.
  for (const GraphBindingSlot& slot : outer.slots()) {
    if (!slot.alias || slot.kind == GraphRowSlotKind::HiddenOccurrence) continue;
    const std::string& a = *slot.alias;
    if (a.empty()) return fail(invalid(fmt::format("graph row {} alias must be non-empty", slot_kind_word(slot.kind))));
    switch (slot.kind) {
      case GraphRowSlotKind::Node:
        // Outer node aliases also go into outer_node_aliases, so register_node_patterns accepts a
        // node pattern of the same name as correlated instead of as a second introduction.
        reg.node_set.insert(a);
        reg.outer_node_aliases.insert(a);
        reg.node_nullable.insert_or_assign(a, slot.nullable);
        reg.node_aliases.push_back(a);
        break;
      case GraphRowSlotKind::Edge:
        // Nullable outer edges count as optional aliases and the others as required ones.
        reg.edge_set.insert(a);
        reg.edge_nullable.insert_or_assign(a, slot.nullable);
        (slot.nullable ? reg.optional_aliases : reg.required_edge_aliases).push_back(a);
        break;
      case GraphRowSlotKind::Path:
        reg.path_set.insert(a);
        reg.path_nullable.insert_or_assign(a, slot.nullable);
        reg.path_aliases.push_back(a);
        break;
      case GraphRowSlotKind::Scalar:
        reg.scalar_set.insert(a);
        reg.scalar_aliases.push_back(a);
        break;
      case GraphRowSlotKind::HiddenOccurrence:
        break;
    }
  }
  return {};
}

// `seen` is local, so an alias listed twice in this query's nodes fails even when the outer scope
// supplies it. A name already used for an outer edge, path or scalar fails as a collision. A name
// already used for an outer node is accepted once and not appended again.
Status register_node_patterns(std::span<const GraphNodePattern> nodes, GraphAliasRegistry& reg) {
  GraphAliasRegistry::NameSet seen;
  for (const GraphNodePattern& n : nodes) {
    const std::string& a = n.alias;
    if (a.empty()) return fail(invalid("graph row node alias must be non-empty"));
    const auto twice = [&] {
      return fail(invalid(fmt::format("graph row node alias '{}' is introduced more than once", a)));
    };
    if (!seen.insert(a).second) return twice();
    if (reg.edge_set.contains(a) || reg.path_set.contains(a) || reg.scalar_set.contains(a)) {
      return fail(invalid(fmt::format("graph row node alias '{}' collides with an existing non-node alias", a)));
    }
    if (reg.outer_node_aliases.contains(a)) continue;  // correlated with the outer scope
    if (!reg.node_set.insert(a).second) return twice();
    reg.node_aliases.push_back(a);
  }
  return {};
}

}  // namespace

// Worked example: a cap of 10 bytes gives full = 3 * 4 = 12, rem = 1, tail = 2, extra = 2 + 8 =
// 10, so the result is 22. That is 14 base64url characters plus the prefix. At 3 * 2^62, full
// would be 2^64, which is why caps from there on return no bound.
std::optional<std::uint64_t> graph_row_max_cursor_text_len(std::uint64_t max_cursor_bytes) noexcept {
  constexpr std::uint64_t kNoCheckFrom = std::uint64_t{3} << 62;
  if (max_cursor_bytes >= kNoCheckFrom) return std::nullopt;
  // Below 3 * 2^62 the full groups give fewer than 2^64 characters; only the tail and prefix can overflow.
  const std::uint64_t full = (max_cursor_bytes / 3) * 4;
  const std::uint64_t rem = max_cursor_bytes % 3;
  const std::uint64_t tail = rem == 0 ? 0 : rem + 1;
  const std::uint64_t extra = tail + kCursorTokenPrefixLen;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates at the largest uint64 instead of wrapping when the tail and prefix push the sum past
  // it.
  return full > kMax - extra ? kMax : full + extra;
}

// The limit is the effective one from graph_page_effective_limit, not a raw field. Limit errors
// are InvalidOperation and the size error is InvalidCursor. The cursor text is only measured here;
// decoding happens elsewhere, and with no bound for the cap its size is not checked.
Status graph_row_check_page(const GraphPageRequest& page, const GraphRowOptions& options) {
  const std::uint64_t limit = graph_page_effective_limit(page, options);
  if (limit == 0) return fail(EngineError::invalid_operation("graph row page limit must be > 0"));
  if (limit > options.max_page_limit) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph row page limit {} exceeds max_page_limit {}", limit, options.max_page_limit)));
  }
  if (page.cursor) {
    const auto max_len = graph_row_max_cursor_text_len(options.max_cursor_bytes);
    if (max_len && page.cursor->size() > *max_len) {
      return fail(EngineError::invalid_cursor(fmt::format(
          "encoded graph row cursor is too large to decode within max_cursor_bytes {}", options.max_cursor_bytes)));
    }
  }
  return {};
}

// Only WHERE, ORDER BY, return items and optional-group WHERE clauses are searched; node and edge
// filters are not. Parameters in query.params that nothing references are left out. A missing name
// fails with the first missing one in reference order, before sorting.
Result<GraphParamBindings> graph_row_resolve_params(const GraphRowQuery& query) {
  ParamNameCollector names;
  if (query.where_) {
    if (auto st = names.expr(*query.where_, 0); !st) return fail(std::move(st.error()));
  }
  for (const GraphOrderItem& item : query.order_by) {
    if (auto st = names.expr(item.expr, 0); !st) return fail(std::move(st.error()));
  }
  if (query.return_items) {
    for (const GraphProjectItem& item : *query.return_items) {
      if (auto st = names.expr(item.expr, 0); !st) return fail(std::move(st.error()));
    }
  }
  if (auto st = names.optional_wheres(query.pieces, 0); !st) return fail(std::move(st.error()));

  GraphParamBindings out;
  out.reserve(names.names().size());
  for (const std::string& name : names.names()) {
    auto it = query.params.find(name);
    if (it == query.params.end()) {
      return fail(EngineError::invalid_operation(
          fmt::format("graph row expression references missing param '{}'", name)));
    }
    out.emplace_back(name, it->second);
  }
  // Sorted by name after lookup: references $z then $a give [a, z], whatever the order of first
  // reference.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

namespace {

// Moves the error out of `r`. Callers pass only a result that has already failed.
template <class T>
std::unexpected<EngineError> error_of(Result<T>& r) {
  return fail(std::move(r.error()));
}

// The most relationships (fixed edges and variable-length pieces, optional groups included) one graph-row
// query may hold. Choosing where a pattern starts weighs every node as the anchor, and for each anchor
// orders the expansion greedily over the edges still open, so planning grows faster than the square of the
// pattern's length (256 hops took 2.5 s, 8,000 took minutes), while real patterns hold a handful of
// relationships (the language front end refuses more at parse). A longer pattern is refused before anything
// else about it is examined.
constexpr std::size_t kGraphRowMaxRelationships = 64;

// Each edge or variable-length piece counts one and an optional group adds its inner count. The
// loop stops adding once the count passes `limit`, so a huge pattern is not walked to its end.
// With limit 64 and 65 plain pieces, the count reaches 65 and the next piece ends the walk. Any
// result above the limit means refusal.
std::size_t count_relationships(std::span<const GraphPatternPiece> pieces, std::size_t limit) {
  std::size_t count = 0;
  // Groups nest at most as deep as NestingCheck allows, which has run first.
  for (const GraphPatternPiece& p : pieces) {
    if (count > limit) break;
    if (const GraphOptionalGroup* g = p.optional()) {
      count += count_relationships(g->pieces, limit);
    } else {
      ++count;
    }
  }
  return count;
}

}  // namespace

Result<CompiledGraphRowQuery> graph_row_compile_query(const GraphRowQuery& query,
                                                      const GraphExplicitEdgeIds& explicit_edge_ids,
                                                      std::optional<std::uint64_t> logical_row_limit,
                                                      std::span<const GraphFixedPathAlias> fixed_paths,
                                                      const GraphBindingScope* outer_scope) {
  // Runs first so that every later walk over the request's trees is bounded by kGraphMaxNesting.
  if (auto st = NestingCheck().query(query); !st) return error_of(st);
  if (const std::size_t n = count_relationships(query.pieces, kGraphRowMaxRelationships);
      n > kGraphRowMaxRelationships) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph row pattern holds more than {} relationships, the most one query may hold (planning "
                    "time grows faster than the square of their number)",
                    kGraphRowMaxRelationships)));
  }
  if (auto st = graph_row_check_page(query.page, query.options); !st) return error_of(st);
  // Parameters are resolved against the request's original trees, before any inlining.
  auto params = graph_row_resolve_params(query);
  if (!params) return error_of(params);

  GraphAliasRegistry reg;
  // The outer scope is registered before the node patterns. A node alias it shares is then
  // correlated, and one that names an outer edge, path or scalar collides.
  if (outer_scope != nullptr) {
    if (auto st = register_outer_scope(*outer_scope, reg); !st) return error_of(st);
  }
  if (auto st = register_node_patterns(query.nodes, reg); !st) return error_of(st);
  for (const GraphPatternPiece& p : query.pieces) {
    if (auto st = graph_row_check_piece(p, false, reg); !st) return error_of(st);
  }
  for (const GraphFixedPathAlias& f : fixed_paths) {
    if (auto st = graph_row_check_fixed_path(f, query.pieces, reg); !st) return error_of(st);
  }
  if (auto st = graph_row_check_hops(query.pieces, query.options.max_path_hops); !st) return error_of(st);
  // Node aliases that no earlier step marked default to non-nullable. try_emplace keeps an
  // existing entry, so a nullable outer node stays nullable.
  for (const std::string& a : reg.node_aliases) reg.node_nullable.try_emplace(a, false);
  if (auto st = graph_row_check_anchors(query, explicit_edge_ids, reg.outer_node_aliases); !st) return error_of(st);
  // True only when the outer scope has at least one slot that is not a hidden occurrence. A scope
  // made only of hidden occurrences counts as bringing no rows.
  const bool carries_rows =
      outer_scope != nullptr && std::ranges::any_of(outer_scope->slots(), [](const GraphBindingSlot& slot) {
        return slot.kind != GraphRowSlotKind::HiddenOccurrence;
      });
  if (auto st = graph_row_check_seed_anchor(query, carries_rows); !st) return error_of(st);
  // Optional-group WHERE clauses are typed against the node set and fixed paths before the general
  // typing scope is built from the full registry.
  if (auto st = graph_row_type_optional_wheres(query.pieces, fixed_paths, reg.node_set, query.params); !st) {
    return error_of(st);
  }
  const GraphTypingScope typing = GraphTypingScope::of(reg);
  if (query.where_) {
    if (auto t = graph_row_type_expr(*query.where_, typing, query.params); !t) return error_of(t);
  }
  if (auto st = graph_row_type_order_by(query.order_by, typing, query.params); !st) return error_of(st);
  if (auto st = graph_row_check_connected(query, reg.outer_node_aliases); !st) return error_of(st);

  std::vector<GraphProjectItem> items;
  // Absent return items mean RETURN * and are expanded from the registry. A present but empty list
  // is refused.
  if (!query.return_items) {
    auto star = graph_row_expand_return_star(reg);
    if (!star) return error_of(star);
    items = std::move(*star);
  } else if (query.return_items->empty()) {
    return fail(invalid("graph row return_items must not be empty"));
  } else {
    items = *query.return_items;
  }

  // Parameters are inlined only after typing, which read them from query.params. The original
  // WHERE, ORDER BY and return items are still kept unchanged in the output next to the inlined
  // ones.
  for (GraphProjectItem& item : items) {
    auto e = graph_expr_inline_params(item.expr, query.params);
    if (!e) return error_of(e);
    item.expr = std::move(*e);
  }
  auto pieces = graph_row_inline_piece_params(query.pieces, query.params);
  if (!pieces) return error_of(pieces);
  std::optional<GraphExpr> where;
  if (query.where_) {
    auto w = graph_expr_inline_params(*query.where_, query.params);
    if (!w) return error_of(w);
    where = std::move(*w);
  }
  auto order = graph_row_inline_order_params(query.order_by, query.params);
  if (!order) return error_of(order);

  // In projected mode every return item must select a projection; an Auto projection fails the
  // whole request.
  if (query.output.mode == GraphOutputMode::Projected) {
    for (const GraphProjectItem& item : items) {
      if (std::holds_alternative<GraphOutputAuto>(item.projection)) {
        return fail(invalid("graph row projected output mode requires selected return projections"));
      }
    }
  }
  std::vector<std::string> columns;
  columns.reserve(items.size());
  for (const GraphProjectItem& item : items) {
    // Each inlined item is typed again so that its projection can be checked against the result
    // class and include_vectors. One column name comes from each item, so columns stays aligned
    // with the resolved items.
    auto cls = graph_row_type_expr(item.expr, typing, query.params);
    if (!cls) return error_of(cls);
    if (auto st = graph_row_check_selected_projection(item.projection, query.output.include_vectors, *cls); !st) {
      return error_of(st);
    }
    auto name = graph_row_return_column_name(item);
    if (!name) return error_of(name);
    columns.push_back(std::move(*name));
  }

  // Slots are assigned from the inlined pieces. carried records where each outer slot landed in
  // the new scope.
  auto scope = graph_row_assign_slots(reg, *pieces, outer_scope);
  if (!scope) return error_of(scope);
  std::vector<GraphSlotRef> carried = graph_row_carried_slots(outer_scope, *scope);

  auto compiled_items = graph_row_compile_return_items(*scope, items);
  if (!compiled_items) return error_of(compiled_items);
  auto compiled_order = graph_expr_compile_list(*scope, *order);
  if (!compiled_order) return error_of(compiled_order);
  std::optional<CompiledGraphExpr> compiled_where;
  if (where) {
    auto w = graph_expr_compile(*where, *scope);
    if (!w) return error_of(w);
    compiled_where = std::move(*w);
  }

  // Needs are collected from the inlined trees, which are the ones the compiled expressions were
  // built from.
  auto needs = graph_row_collect_output_needs(*scope, query.nodes, *pieces, where ? &*where : nullptr, *order, items,
                                              query.output.mode, query.output.include_vectors);
  if (!needs) return error_of(needs);

  CompiledGraphRowQuery out;
  out.logical_row_limit = logical_row_limit;
  out.at_epoch = query.at_epoch;
  out.scope = std::move(*scope);
  out.carried_slots = std::move(carried);
  out.nodes = query.nodes;
  out.pieces = std::move(*pieces);
  out.fixed_paths.assign(fixed_paths.begin(), fixed_paths.end());
  out.explicit_edge_ids = explicit_edge_ids;
  out.where_ = query.where_;
  out.compiled_where = std::move(compiled_where);
  out.order_by = query.order_by;
  out.resolved_order_by = std::move(*order);
  out.compiled_order_by = std::move(*compiled_order);
  out.return_items = query.return_items;
  out.resolved_return_items = std::move(items);
  out.compiled_return_items = std::move(*compiled_items);
  out.columns = std::move(columns);
  out.params = std::move(*params);
  out.page = query.page;
  out.skip = query.page.skip;
  // The same effective limit that graph_row_check_page accepted, so it is above 0 and within
  // max_page_limit.
  out.page_limit = graph_page_effective_limit(query.page, query.options);
  out.options = query.options;
  out.output = query.output;
  out.output_needs = std::move(*needs);
  return out;
}

Result<CompiledGraphRowQuery> graph_row_compile_standalone(const GraphRowQuery& query) {
  return graph_row_compile_query(query, GraphExplicitEdgeIds{}, std::nullopt, {}, nullptr);
}

}  // namespace velvaroot
