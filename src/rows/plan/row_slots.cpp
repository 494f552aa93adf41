/*
 * Rewrites expressions, order items and pattern pieces with every parameter reference replaced by
 * a literal built from its value, and builds the binding scope for a graph-row query.
 * graph_row_assign_slots copies an outer scope's slots, then adds registry aliases, then numbers a
 * hidden occurrence slot for each anonymous edge or variable-length piece. It also checks that
 * return projections fit their expression's class and derives return column names. Return and
 * order items are then compiled against the finished scope with graph_expr_compile. Every
 * recursive walk fails once its depth passes kGraphMaxNesting.
 */
#include "rows/plan/row_slots.hpp"

#include <fmt/core.h>

namespace velvaroot {

namespace {

// Shorthand that wraps a message as an invalid-operation engine error.
EngineError invalid(std::string message) {
  return EngineError::invalid_operation(std::move(message));
}

// Declared ahead because list and map values call back into it.
Result<GraphExpr> param_literal(const GraphParamValue& value, std::size_t depth);

// Lists and maps in their own frames: the recursive frame of param_literal stays small.
[[gnu::noinline]] Result<GraphExpr> param_list_literal(const GraphParamList& items, std::size_t depth) {
  GraphExprList out;
  out.reserve(items.size());
  for (const GraphParamValue& item : items) {
    auto e = param_literal(item, depth + 1);
    // The first item that fails ends the conversion, and its error is returned as is.
    if (!e) return e;
    out.push_back(std::move(*e));
  }
  return GraphExpr(std::move(out));
}

[[gnu::noinline]] Result<GraphExpr> param_map_literal(const GraphParamMap& entries, std::size_t depth) {
  GraphExprMap out;
  for (const auto& [k, item] : entries) {
    auto e = param_literal(item, depth + 1);
    if (!e) return e;
    // The end hint matches when both maps sort keys alike; if they do not, emplace_hint still
    // inserts in the right place, only without the speedup.
    out.emplace_hint(out.end(), k, std::move(*e));
  }
  return GraphExpr(std::move(out));
}

Result<GraphExpr> param_literal(const GraphParamValue& value, std::size_t depth) {
  // Each nested list or map level adds one to depth, so deeply nested parameter values fail
  // instead of recursing further.
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  switch (value.kind()) {
    case GraphParamKind::Null:
      // A null parameter becomes a default-constructed GraphExpr.
      return GraphExpr{};
    case GraphParamKind::Bool:
      return GraphExpr(value.as<bool>());
    case GraphParamKind::Int:
      return GraphExpr(value.as<std::int64_t>());
    case GraphParamKind::UInt:
      return GraphExpr(value.as<std::uint64_t>());
    case GraphParamKind::Float:
      return GraphExpr(value.as<double>());
    case GraphParamKind::String:
      return GraphExpr(value.as<std::string>());
    case GraphParamKind::Bytes:
      return GraphExpr(value.as<GraphBytes>());
    case GraphParamKind::List:
      return param_list_literal(value.as<GraphParamList>(), depth);
    case GraphParamKind::Map:
      return param_map_literal(value.as<GraphParamMap>(), depth);
  }
  // Reached only for a kind outside the enumerators listed above, which also yields a default
  // GraphExpr.
  return GraphExpr{};
}

// Rebuilds an expression tree node by node, substituting parameter values; it holds only a
// reference to the parameter map.
class Inliner {
 public:
  explicit Inliner(const GraphParamMap& params) : params_(params) {}

  // Compound cases run in their own non-inlined frames so that the recursive dispatch frame stays small.
  Result<GraphExpr> expr(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    switch (e.kind()) {
      case GraphExprKind::Param:
        // The literal built from a parameter value starts its own depth count at 0, separate from
        // the expression's depth.
        return param(e.as<GraphExprParam>().name);
      case GraphExprKind::List:
        return list(e.as<GraphExprList>(), depth);
      case GraphExprKind::Map:
        return map(e.as<GraphExprMap>(), depth);
      case GraphExprKind::Function:
        return function(e.as<GraphExprFunction>(), depth);
      case GraphExprKind::AggregateCall:
        return aggregate(e.as<GraphExprAggregate>(), depth);
      case GraphExprKind::Unary:
        return unary(e.as<GraphExprUnary>(), depth);
      case GraphExprKind::Binary:
        return binary(e.as<GraphExprBinary>(), depth);
      case GraphExprKind::Case:
        return case_expr(e.as<GraphExprCase>(), depth);
      case GraphExprKind::IsNull:
        return is_null(*e.as<GraphExprIsNull>().expr, depth, false);
      case GraphExprKind::IsNotNull:
        return is_null(*e.as<GraphExprIsNotNull>().expr, depth, true);
      default:
        // Literals and alias reads are copied. An EXISTS subquery is carried as it is: its stages belong to
        // the pipeline, which resolves their parameters when it compiles them.
        return e;
    }
  }

  // Only optional groups are rebuilt, with their nested pieces and WHERE inlined. Edge and
  // variable-length pieces are copied unchanged, filters included.
  Result<std::vector<GraphPatternPiece>> pieces(std::span<const GraphPatternPiece> in, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    std::vector<GraphPatternPiece> out;
    out.reserve(in.size());
    for (const GraphPatternPiece& p : in) {
      const GraphOptionalGroup* g = p.optional();
      if (g == nullptr) {
        out.push_back(p);
        continue;
      }
      GraphOptionalGroup group;
      auto inner = pieces(g->pieces, depth + 1);
      if (!inner) return fail(std::move(inner.error()));
      group.pieces = std::move(*inner);
      if (g->where_) {
        // Each group's WHERE is inlined starting from depth 0, not from the piece depth.
        auto w = expr(*g->where_, 0);
        if (!w) return fail(std::move(w.error()));
        group.where_ = std::move(*w);
      }
      out.push_back(GraphPatternPiece{std::move(group)});
    }
    return out;
  }


 private:
  [[gnu::noinline]] Result<GraphExpr> param(const std::string& name) {
    auto it = params_.find(name);
    if (it == params_.end()) {
      // A reference to a name absent from the map fails the whole inlining.
      return fail(invalid(fmt::format("graph row expression references missing param '{}'", name)));
    }
    return param_literal(it->second, 0);
  }

  [[gnu::noinline]] Result<GraphExpr> list(const GraphExprList& items, std::size_t depth) {
    GraphExprList out;
    out.reserve(items.size());
    for (const GraphExpr& item : items) {
      auto r = expr(item, depth + 1);
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  [[gnu::noinline]] Result<GraphExpr> map(const GraphExprMap& entries, std::size_t depth) {
    GraphExprMap out;
    for (const auto& [k, item] : entries) {
      auto r = expr(item, depth + 1);
      if (!r) return r;
      out.emplace_hint(out.end(), k, std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  [[gnu::noinline]] Result<GraphExpr> function(const GraphExprFunction& fn, std::size_t depth) {
    // The function name is kept and each argument is rebuilt in order.
    GraphExprFunction out{fn.name, {}};
    out.args.reserve(fn.args.size());
    for (const GraphExpr& a : fn.args) {
      auto r = expr(a, depth + 1);
      if (!r) return r;
      out.args.push_back(std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  [[gnu::noinline]] Result<GraphExpr> aggregate(const GraphExprAggregate& a, std::size_t depth) {
    // The aggregate function and its distinct flag are copied; only the optional argument is
    // rebuilt.
    GraphExprAggregate out{a.function, a.distinct, std::nullopt};
    if (a.arg) {
      auto r = expr(**a.arg, depth + 1);
      if (!r) return r;
      out.arg.emplace(std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  [[gnu::noinline]] Result<GraphExpr> unary(const GraphExprUnary& u, std::size_t depth) {
    auto r = expr(*u.expr, depth + 1);
    if (!r) return r;
    return GraphExpr(GraphExprUnary{u.op, Box<GraphExpr>(std::move(*r))});
  }

  [[gnu::noinline]] Result<GraphExpr> binary(const GraphExprBinary& b, std::size_t depth) {
    // The left side is rebuilt first, so an error on the left is reported even if the right side
    // would also fail.
    auto l = expr(*b.left, depth + 1);
    if (!l) return l;
    auto r = expr(*b.right, depth + 1);
    if (!r) return r;
    return GraphExpr(GraphExprBinary{b.op, Box<GraphExpr>(std::move(*l)), Box<GraphExpr>(std::move(*r))});
  }

  [[gnu::noinline]] Result<GraphExpr> case_expr(const GraphExprCase& c, std::size_t depth) {
    GraphExprCase out;
    // The optional operand, each when/then pair and the optional else are rebuilt in source order.
    if (c.operand) {
      auto r = expr(**c.operand, depth + 1);
      if (!r) return r;
      out.operand.emplace(std::move(*r));
    }
    out.branches.reserve(c.branches.size());
    for (const GraphCaseBranch& br : c.branches) {
      auto w = expr(br.when, depth + 1);
      if (!w) return w;
      auto t = expr(br.then, depth + 1);
      if (!t) return t;
      out.branches.push_back(GraphCaseBranch{std::move(*w), std::move(*t)});
    }
    if (c.else_expr) {
      auto r = expr(**c.else_expr, depth + 1);
      if (!r) return r;
      out.else_expr.emplace(std::move(*r));
    }
    return GraphExpr(std::move(out));
  }

  [[gnu::noinline]] Result<GraphExpr> is_null(const GraphExpr& operand, std::size_t depth, bool negated) {
    auto r = expr(operand, depth + 1);
    if (!r) return r;
    // The negated flag only chooses whether IS NOT NULL or IS NULL is rebuilt around the inlined
    // operand.
    if (negated) return GraphExpr(GraphExprIsNotNull{Box<GraphExpr>(std::move(*r))});
    return GraphExpr(GraphExprIsNull{Box<GraphExpr>(std::move(*r))});
  }

  // Must outlive the Inliner.
  const GraphParamMap& params_;
};

EngineError projection_error(std::string_view what, std::string_view expected, GraphExprClass cls) {
  // For example: "graph row selected edge projection expects an edge or edge list, got " followed
  // by the class word.
  return invalid(fmt::format("graph row {} expects {}, got {}", what, expected, graph_expr_class_word(cls)));
}

// These words form return column names such as "n.created_at"; a value outside the enumerators
// falls back to "id".
std::string_view node_field_word(GraphNodeField f) {
  switch (f) {
    case GraphNodeField::Id:
      return "id";
    case GraphNodeField::Labels:
      return "labels";
    case GraphNodeField::Key:
      return "key";
    case GraphNodeField::Weight:
      return "weight";
    case GraphNodeField::CreatedAt:
      return "created_at";
    case GraphNodeField::UpdatedAt:
      return "updated_at";
  }
  return "id";
}

std::string_view edge_field_word(GraphEdgeField f) {
  switch (f) {
    case GraphEdgeField::Id:
      return "id";
    case GraphEdgeField::From:
      return "from";
    case GraphEdgeField::To:
      return "to";
    case GraphEdgeField::Label:
      return "label";
    case GraphEdgeField::Weight:
      return "weight";
    case GraphEdgeField::CreatedAt:
      return "created_at";
    case GraphEdgeField::UpdatedAt:
      return "updated_at";
    case GraphEdgeField::ValidFrom:
      return "valid_from";
    case GraphEdgeField::ValidTo:
      return "valid_to";
  }
  return "id";
}

// Path field names used in column names; an unlisted value falls back to "length".
std::string_view path_field_word(GraphPathField f) {
  switch (f) {
    case GraphPathField::NodeIds:
      return "node_ids";
    case GraphPathField::EdgeIds:
      return "edge_ids";
    case GraphPathField::Length:
      return "length";
  }
  return "length";
}

// True when the alias already has a slot in this scope.
bool has_slot(const GraphBindingScope& scope, std::string_view alias) {
  return scope.lookup(alias).has_value();
}

}  // namespace

Result<GraphExpr> graph_row_inline_param_value(const GraphParamValue& value) {
  // Top-level parameter values start at depth 0.
  return param_literal(value, 0);
}

Result<GraphExpr> graph_expr_inline_params(const GraphExpr& expr, const GraphParamMap& params) {
  return Inliner(params).expr(expr, 0);
}

Result<std::vector<GraphPatternPiece>> graph_row_inline_piece_params(std::span<const GraphPatternPiece> pieces,
                                                                     const GraphParamMap& params) {
  return Inliner(params).pieces(pieces, 0);
}

// One Inliner serves every item. Each item keeps its sort direction, and the first failure ends
// the loop.
Result<std::vector<GraphOrderItem>> graph_row_inline_order_params(std::span<const GraphOrderItem> items,
                                                                  const GraphParamMap& params) {
  std::vector<GraphOrderItem> out;
  out.reserve(items.size());
  Inliner inliner(params);
  for (const GraphOrderItem& item : items) {
    auto e = inliner.expr(item.expr, 0);
    if (!e) return fail(std::move(e.error()));
    out.push_back(GraphOrderItem{std::move(*e), item.direction});
  }
  return out;
}

Status graph_row_check_selected_projection(const GraphOutputProjection& projection, bool include_vectors,
                                           GraphExprClass cls) {
  using C = GraphExprClass;
  const auto* selected = std::get_if<GraphSelectedProjection>(&projection);
  // Selected vector fields, on a node or on a path's node selection, are rejected unless
  // include_vectors is true. This check runs before the class checks.
  if (selected != nullptr && !include_vectors) {
    bool vectors = false;
    if (const auto* n = std::get_if<GraphSelectedNodeProjection>(selected)) {
      vectors = n->vectors != GraphVectorSelection::None;
    } else if (const auto* p = std::get_if<GraphSelectedPathProjection>(selected)) {
      vectors = p->nodes && p->nodes->vectors != GraphVectorSelection::None;
    }
    if (vectors) return fail(invalid("graph row selected vector projection requires include_vectors=true"));
  }
  if (std::holds_alternative<GraphElementDetail>(projection)) {
    // Element details (Full, Compact) accept any node, edge or path, single or in a list.
    if (cls == C::Node || cls == C::Edge || cls == C::Path || cls == C::NodeList || cls == C::EdgeList) return {};
    return fail(projection_error("element projection", "a node, edge, or path", cls));
  }
  if (selected == nullptr) return {};  // Auto and IdOnly take any class
  // A selected node projection needs a node or node list, and a selected edge projection needs an
  // edge or edge list.
  if (std::holds_alternative<GraphSelectedNodeProjection>(*selected)) {
    if (cls == C::Node || cls == C::NodeList) return {};
    return fail(projection_error("selected node projection", "a node or node list", cls));
  }
  if (std::holds_alternative<GraphSelectedEdgeProjection>(*selected)) {
    if (cls == C::Edge || cls == C::EdgeList) return {};
    return fail(projection_error("selected edge projection", "an edge or edge list", cls));
  }
  // The only selected alternative left is a path projection, which accepts only a single path.
  if (cls == C::Path) return {};
  return fail(projection_error("selected path projection", "a path", cls));
}

Result<std::string> graph_row_return_column_name(const GraphProjectItem& item) {
  // An explicit alias wins, but an empty one is rejected.
  if (item.alias) {
    if (item.alias->empty()) return fail(invalid("graph row return alias must be non-empty"));
    return *item.alias;
  }
  const GraphExpr& e = item.expr;
  switch (e.kind()) {
    case GraphExprKind::Binding:
      return e.as<GraphExprBinding>().alias;
    case GraphExprKind::Property: {
      const auto& p = e.as<GraphExprProperty>();
      // For example, property key name on alias n gives the column "n.name".
      return p.alias + "." + p.key;
    }
    case GraphExprKind::NodeField: {
      const auto& f = e.as<GraphExprNodeField>();
      return f.alias + "." + std::string(node_field_word(f.field));
    }
    case GraphExprKind::EdgeField: {
      const auto& f = e.as<GraphExprEdgeField>();
      return f.alias + "." + std::string(edge_field_word(f.field));
    }
    case GraphExprKind::PathField: {
      const auto& f = e.as<GraphExprPathField>();
      return f.alias + "." + std::string(path_field_word(f.field));
    }
    default:
      return fail(invalid("graph row complex return expressions require an alias"));
  }
}

// Edge and path labels draw on one counter, so ordinal 3 yields "__hidden_edge_occurrence_3" and
// no path label can also use 3.
std::string graph_hidden_edge_occurrence_label(std::uint64_t ordinal) {
  return fmt::format("__hidden_edge_occurrence_{}", ordinal);
}

std::string graph_hidden_path_occurrence_label(std::uint64_t ordinal) {
  return fmt::format("__hidden_path_occurrence_{}", ordinal);
}

namespace {

// Numbers anonymous pieces in pre-order: an edge without an alias, or a variable-length piece with
// neither alias, gets the next counter value. This must match the ordinals PieceFilterNeeds::walk
// computes, or its check_ordinal lookups fail.
Status assign_hidden_at(GraphBindingScope& scope, std::span<const GraphPatternPiece> pieces, std::uint64_t& counter,
                        bool in_optional, std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  for (const GraphPatternPiece& p : pieces) {
    if (const GraphEdgePattern* e = p.edge()) {
      if (e->alias) continue;
      if (auto r = scope.assign_hidden(graph_hidden_edge_occurrence_label(counter), in_optional); !r) {
        return fail(std::move(r.error()));
      }
      ++counter;
    } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
      if (v->path_alias || v->edge_alias) continue;
      if (auto r = scope.assign_hidden(graph_hidden_path_occurrence_label(counter), in_optional); !r) {
        return fail(std::move(r.error()));
      }
      ++counter;
    } else {
      // Everything inside an optional group, at any depth, gets nullable hidden slots.
      if (auto st = assign_hidden_at(scope, p.optional()->pieces, counter, true, depth + 1); !st) return st;
    }
  }
  return {};
}

}  // namespace

// The counter is passed by reference, so it ends past the last ordinal used and can continue
// numbering on a later call.
Status graph_row_assign_hidden_occurrences(GraphBindingScope& scope, std::span<const GraphPatternPiece> pieces,
                                           std::uint64_t& counter, bool in_optional) {
  return assign_hidden_at(scope, pieces, counter, in_optional, 0);
}

Result<GraphBindingScope> graph_row_assign_slots(const GraphAliasRegistry& registry,
                                                 std::span<const GraphPatternPiece> pieces,
                                                 const GraphBindingScope* outer_scope) {
  // Slots are assigned in a fixed order: outer scope first, then nodes, required edges, optional
  // edges, paths and scalars, then hidden occurrences.
  GraphBindingScope scope;
  if (outer_scope != nullptr) {
    for (const GraphBindingSlot& slot : outer_scope->slots()) {
      // Hidden occurrences of the outer scope are skipped, since the new pieces get their own
      // numbering from 0.
      if (slot.kind == GraphRowSlotKind::HiddenOccurrence) continue;
      // Aliased slots keep their kind and nullability. Unaliased scalars are reassigned under
      // their label, and other unaliased slots are dropped; the empty GraphSlotRef only fills the
      // result.
      Result<GraphSlotRef> r = slot.alias ? scope.assign_alias(*slot.alias, slot.kind, slot.nullable)
                               : slot.kind == GraphRowSlotKind::Scalar ? scope.assign_internal(slot.label, slot.nullable)
                                                                       : Result<GraphSlotRef>(GraphSlotRef{});
      if (!r) return fail(std::move(r.error()));
    }
  }
  // An alias missing from the map counts as not nullable.
  auto nullable_in = [](const GraphAliasRegistry::NullableMap& map, const std::string& alias) {
    auto it = map.find(alias);
    return it != map.end() && it->second;
  };
  auto assign = [&](const std::string& alias, GraphRowSlotKind kind, bool nullable) -> Status {
    // An alias that already has a slot keeps its first assignment, whether from the outer scope or
    // an earlier category.
    if (has_slot(scope, alias)) return {};
    if (auto r = scope.assign_alias(alias, kind, nullable); !r) return fail(std::move(r.error()));
    return {};
  };
  for (const std::string& a : registry.node_aliases) {
    if (auto st = assign(a, GraphRowSlotKind::Node, nullable_in(registry.node_nullable, a)); !st) {
      return fail(std::move(st.error()));
    }
  }
  for (const std::string& a : registry.required_edge_aliases) {
    if (auto st = assign(a, GraphRowSlotKind::Edge, false); !st) return fail(std::move(st.error()));
  }
  for (const std::string& a : registry.optional_aliases) {
    // Optional aliases become edge slots only if they are in edge_set; these edge slots are always
    // nullable.
    if (registry.edge_set.find(a) == registry.edge_set.end()) continue;
    if (auto st = assign(a, GraphRowSlotKind::Edge, true); !st) return fail(std::move(st.error()));
  }
  for (const std::string& a : registry.path_aliases) {
    if (auto st = assign(a, GraphRowSlotKind::Path, nullable_in(registry.path_nullable, a)); !st) {
      return fail(std::move(st.error()));
    }
  }
  for (const std::string& a : registry.scalar_aliases) {
    // Scalar aliases are always assigned as nullable.
    if (auto st = assign(a, GraphRowSlotKind::Scalar, true); !st) return fail(std::move(st.error()));
  }
  std::uint64_t counter = 0;
  if (auto st = graph_row_assign_hidden_occurrences(scope, pieces, counter, false); !st) {
    return fail(std::move(st.error()));
  }
  return scope;
}

// Lists, in the outer scope's slot order, where each carried outer slot lives in the new scope.
// Aliased slots are found by lookup and left out if missing; unaliased scalars match by label, and
// other slots are skipped.
std::vector<GraphSlotRef> graph_row_carried_slots(const GraphBindingScope* outer_scope,
                                                  const GraphBindingScope& scope) {
  std::vector<GraphSlotRef> out;
  if (outer_scope == nullptr) return out;
  for (const GraphBindingSlot& slot : outer_scope->slots()) {
    if (slot.kind == GraphRowSlotKind::HiddenOccurrence) continue;
    if (slot.alias) {
      if (auto ref = scope.lookup(*slot.alias)) out.push_back(*ref);
      continue;
    }
    if (slot.kind != GraphRowSlotKind::Scalar) continue;
    // A linear scan that takes the first unaliased scalar with the same label.
    for (const GraphBindingSlot& mine : scope.slots()) {
      if (mine.kind == GraphRowSlotKind::Scalar && !mine.alias && mine.label == slot.label) {
        out.push_back(GraphSlotRef{mine.index, mine.kind});
        break;
      }
    }
  }
  return out;
}

Result<GraphCompiledProjectItem> graph_row_compile_project_item(const GraphBindingScope& scope,
                                                                const GraphProjectItem& item) {
  // The expression is compiled against the given scope; the projection is copied unchanged.
  auto e = graph_expr_compile(item.expr, scope);
  if (!e) return fail(std::move(e.error()));
  return GraphCompiledProjectItem{std::move(*e), item.projection};
}

Result<std::vector<GraphCompiledProjectItem>> graph_row_compile_return_items(const GraphBindingScope& scope,
                                                                             std::span<const GraphProjectItem> items) {
  std::vector<GraphCompiledProjectItem> out;
  out.reserve(items.size());
  // Items are compiled in order, and the first failure ends the loop.
  for (const GraphProjectItem& item : items) {
    auto c = graph_row_compile_project_item(scope, item);
    if (!c) return fail(std::move(c.error()));
    out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<GraphCompiledOrderItem>> graph_expr_compile_list(const GraphBindingScope& scope,
                                                                    std::span<const GraphOrderItem> items) {
  std::vector<GraphCompiledOrderItem> out;
  out.reserve(items.size());
  // Each order item keeps its direction; the first compile failure is returned.
  for (const GraphOrderItem& item : items) {
    auto e = graph_expr_compile(item.expr, scope);
    if (!e) return fail(std::move(e.error()));
    out.push_back(GraphCompiledOrderItem{std::move(*e), item.direction});
  }
  return out;
}

}  // namespace velvaroot
