/*
 * Validates a graph row request before planning. Piece checks register edge and path aliases in a
 * GraphAliasRegistry and record whether each node, edge and path is nullable. Separate walks bound
 * hop counts, require an anchor for every piece and optional group unless a full scan is allowed,
 * check that fixed patterns are connected, and give each expression a GraphExprClass against the
 * aliases visible to it. Every recursive walk stops at kGraphMaxNesting. Every rejection is an
 * invalid_operation EngineError returned through Status or Result, and the first failure ends the
 * walk.
 */
#include "rows/plan/row_validate.hpp"

#include <fmt/core.h>

#include <map>
#include <set>

namespace velvaroot {

namespace {

using NameSet = GraphAliasRegistry::NameSet;

EngineError invalid(std::string message) {
  return EngineError::invalid_operation(std::move(message));
}

// For kind_word "edge" the message reads "graph row edge alias must be non-empty".
EngineError empty_alias(std::string_view kind_word) {
  return invalid(fmt::format("graph row {} alias must be non-empty", kind_word));
}

bool contains(const NameSet& set, std::string_view name) {
  return set.find(name) != set.end();
}

// Nested optional groups are walked recursively; requests deeper than the graph nesting cap are refused.
Status check_depth(std::size_t depth) {
  // The top level is depth 0, so a depth equal to kGraphMaxNesting is still accepted and only one
  // level more is refused.
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  return {};
}

// Walks one piece in source order and fills the registry as it goes. Node references must already
// be in node_set, while edge and path aliases are introduced here, so the order of calls decides
// which piece first marks a node as nullable.
Status check_piece_at(const GraphPatternPiece& piece, bool in_optional, GraphAliasRegistry& registry,
                      std::size_t depth) {
  if (auto st = check_depth(depth); !st) return st;
  switch (piece.kind()) {
    case GraphPatternPieceKind::Edge: {
      const GraphEdgePattern& e = *piece.edge();
      // Both endpoints are resolved before the edge's own alias is registered, so a bad endpoint
      // is reported ahead of an alias collision.
      if (auto st = graph_row_resolve_node_alias_ref(e.from_alias, in_optional, registry); !st) return st;
      if (auto st = graph_row_resolve_node_alias_ref(e.to_alias, in_optional, registry); !st) return st;
      if (e.alias) return graph_row_register_edge_alias(*e.alias, in_optional, registry);
      return {};
    }
    case GraphPatternPieceKind::Optional:
      // Everything under an optional group, at any depth, is checked with in_optional true; there
      // is no way back to required inside a group.
      for (const GraphPatternPiece& p : piece.optional()->pieces) {
        if (auto st = check_piece_at(p, true, registry, depth + 1); !st) return st;
      }
      return {};
    case GraphPatternPieceKind::VariableLength: {
      const GraphVariableLengthPattern& v = *piece.variable_length();
      if (auto st = graph_row_resolve_node_alias_ref(v.from_alias, in_optional, registry); !st) return st;
      if (auto st = graph_row_resolve_node_alias_ref(v.to_alias, in_optional, registry); !st) return st;
      // A range such as 3..1 is refused here, before any alias on the piece is registered.
      if (v.min_hops > v.max_hops) {
        return fail(invalid(fmt::format("graph row variable-length pattern has min_hops {} greater than max_hops {}",
                                        v.min_hops, v.max_hops)));
      }
      if (v.edge_alias) {
        // An edge alias is accepted only on an exactly one-hop piece; with 1..2 the request fails
        // even if the alias is otherwise valid.
        if (v.min_hops != 1 || v.max_hops != 1) {
          return fail(invalid("graph row variable-length edge_alias is only supported for 1..1 patterns"));
        }
        if (auto st = graph_row_register_edge_alias(*v.edge_alias, in_optional, registry); !st) return st;
      }
      // The path alias is registered after the edge alias, so a piece that gives both the same
      // name fails as a path that collides with an edge.
      if (v.path_alias) return graph_row_register_path_alias(*v.path_alias, in_optional, registry);
      return {};
    }
  }
  return {};
}

// Only variable-length pieces carry a hop bound; fixed edges are skipped. For example, max_hops 5
// against max_path_hops 4 fails, including inside nested optional groups.
Status check_hops_at(std::span<const GraphPatternPiece> pieces, std::uint8_t max_path_hops, std::size_t depth) {
  if (auto st = check_depth(depth); !st) return st;
  for (const GraphPatternPiece& p : pieces) {
    if (const GraphOptionalGroup* g = p.optional()) {
      if (auto st = check_hops_at(g->pieces, max_path_hops, depth + 1); !st) return st;
    } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
      if (v->max_hops > max_path_hops) {
        return fail(invalid(fmt::format("graph row variable-length max_hops {} exceeds max_path_hops {}", v->max_hops,
                                        max_path_hops)));
      }
    }
  }
  return {};
}

// ---- Anchor rules ----

using PatternMap = GraphNodePatternMap;

// Decides, piece by piece, whether a match can start without scanning the whole graph. A piece
// passes when something about it selects a starting point, and then both of its endpoints join the
// anchored set, so later pieces can chain from them. The pattern map and edge-id map are held by
// reference and must outlive the check.
class AnchorCheck {
 public:
  AnchorCheck(const PatternMap& patterns, const GraphExplicitEdgeIds& edge_ids)
      : patterns_(patterns), edge_ids_(edge_ids) {}

  Status piece(const GraphPatternPiece& p, NameSet& anchored, std::size_t depth) {
    if (auto st = check_depth(depth); !st) return st;
    switch (p.kind()) {
      case GraphPatternPieceKind::Edge: {
        const GraphEdgePattern& e = *p.edge();
        // A required fixed edge is anchored by its own label filter or filter, an alias with
        // explicit edge ids, an endpoint already anchored, or an endpoint whose node pattern
        // anchors.
        const bool ok = !e.label_filter.empty() || e.filter.has_value() || (e.alias && bound_edge(*e.alias)) ||
                        contains(anchored, e.from_alias) || contains(anchored, e.to_alias) ||
                        pattern_anchors(e.from_alias) || pattern_anchors(e.to_alias);
        if (!ok) return fail(invalid("graph row required edge pattern requires an anchor or allow_full_scan=true"));
        // For example, after (a)-[:R]->(b) passes, a bare (b)-->(c) that follows it passes because
        // b is now anchored.
        anchored.insert(e.from_alias);
        anchored.insert(e.to_alias);
        return {};
      }
      case GraphPatternPieceKind::VariableLength: {
        const GraphVariableLengthPattern& v = *p.variable_length();
        // Unlike a fixed edge, a variable-length piece counts its own filter only when it is
        // exactly 1..1.
        const bool ok = contains(anchored, v.from_alias) || contains(anchored, v.to_alias) ||
                        (v.edge_alias && bound_edge(*v.edge_alias)) || one_hop_filtered(v) ||
                        pattern_anchors(v.from_alias) || pattern_anchors(v.to_alias);
        if (!ok) {
          // A zero-hop piece from a node to itself is how a lone node pattern is matched: it is the node that
          // wants an anchor, whatever piece carries it.
          if (v.max_hops == 0 && v.from_alias == v.to_alias) {
            return fail(invalid("graph row query requires an anchor or allow_full_scan=true"));
          }
          return fail(invalid("graph row variable-length pattern requires an anchor or allow_full_scan=true"));
        }
        anchored.insert(v.from_alias);
        anchored.insert(v.to_alias);
        return {};
      }
      case GraphPatternPieceKind::Optional: {
        const GraphOptionalGroup& g = *p.optional();
        // A group passes first on correlation, meaning any piece at any depth touching an already
        // anchored alias. Failing that, the pieces are tried in order for an internal anchor,
        // stopping at the first one found.
        auto correlated = group_correlated(g.pieces, anchored, depth + 1);
        if (!correlated) return fail(std::move(correlated.error()));
        bool ok = *correlated;
        for (std::size_t i = 0; !ok && i < g.pieces.size(); ++i) {
          auto internal = internal_anchor(g.pieces[i], anchored, depth + 1);
          if (!internal) return fail(std::move(internal.error()));
          ok = *internal;
        }
        if (!ok) {
          return fail(
              invalid("graph row optional group requires correlation, an internal anchor, or allow_full_scan=true"));
        }
        // The group's own pieces must each pass as required pieces against a copy of the set.
        // Their endpoints then join the outer set, so later pieces may chain from nodes reached
        // only through the group.
        NameSet inner = anchored;
        for (const GraphPatternPiece& q : g.pieces) {
          if (auto st = piece(q, inner, depth + 1); !st) return st;
        }
        anchored.merge(inner);
        return {};
      }
    }
    return {};
  }

 private:
  // An alias with an empty id list does not anchor; only a non-empty list does.
  bool bound_edge(std::string_view alias) const {
    auto it = edge_ids_.find(alias);
    return it != edge_ids_.end() && !it->second.empty();
  }
  bool pattern_anchors(std::string_view alias) const {
    auto it = patterns_.find(alias);
    return it != patterns_.end() && graph_node_pattern_anchored(*it->second);
  }
  static bool one_hop_filtered(const GraphVariableLengthPattern& v) {
    return v.min_hops == 1 && v.max_hops == 1 && (v.filter.has_value() || !v.label_filter.empty());
  }
  // An endpoint outside the anchored set whose own pattern anchors; the from side is tried first, and a to
  // side that is already anchored answers no.
  bool endpoint_anchor(const std::string& from, const std::string& to, const NameSet& anchored) const {
    // For example, with from unanchored and its pattern carrying ids, the answer is true. With
    // both endpoints already anchored the answer is false, since that case is correlation rather
    // than an internal anchor.
    if (!contains(anchored, from) && pattern_anchors(from)) return true;
    if (contains(anchored, to)) return false;
    return pattern_anchors(to);
  }

  // Pieces are scanned in order; the first correlated piece, or an error from a nested group, ends
  // the scan.
  Result<bool> group_correlated(std::span<const GraphPatternPiece> pieces, const NameSet& anchored,
                                std::size_t depth) const {
    if (auto st = check_depth(depth); !st) return fail(std::move(st.error()));
    for (const GraphPatternPiece& p : pieces) {
      if (const GraphEdgePattern* e = p.edge()) {
        if (contains(anchored, e->from_alias) || contains(anchored, e->to_alias)) return true;
      } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
        if (contains(anchored, v->from_alias) || contains(anchored, v->to_alias)) return true;
      } else {
        auto inner = group_correlated(p.optional()->pieces, anchored, depth + 1);
        // An error or a true result is returned at once; a false result lets the scan go on to the
        // next piece.
        if (!inner || *inner) return inner;
      }
    }
    return false;
  }

  Result<bool> internal_anchor(const GraphPatternPiece& p, const NameSet& anchored, std::size_t depth) const {
    if (auto st = check_depth(depth); !st) return fail(std::move(st.error()));
    // Here only a label filter counts for a fixed edge; a non-label filter on the edge does not
    // make a group internally anchored, as it does for a required edge.
    if (const GraphEdgePattern* e = p.edge()) {
      return !e->label_filter.empty() || (e->alias && bound_edge(*e->alias)) ||
             endpoint_anchor(e->from_alias, e->to_alias, anchored);
    }
    if (const GraphVariableLengthPattern* v = p.variable_length()) {
      return (v->edge_alias && bound_edge(*v->edge_alias)) || one_hop_filtered(*v) ||
             endpoint_anchor(v->from_alias, v->to_alias, anchored);
    }
    // A nested group is internally anchored when any of its pieces is, at any depth.
    for (const GraphPatternPiece& q : p.optional()->pieces) {
      auto inner = internal_anchor(q, anchored, depth + 1);
      if (!inner || *inner) return inner;
    }
    return false;
  }

  const PatternMap& patterns_;
  const GraphExplicitEdgeIds& edge_ids_;
};

// ---- Typing ----

using C = GraphExprClass;

// For example, operator_error("NOT", Node) gives "graph row operator NOT expects scalar operands,
// got a node".
EngineError operator_error(std::string_view op, GraphExprClass cls) {
  return invalid(fmt::format("graph row operator {} expects scalar operands, got {}", op, graph_expr_class_word(cls)));
}

EngineError function_arg_error(GraphScalarFunction f, std::string_view expected, GraphExprClass cls) {
  return invalid(fmt::format("graph row function {} expects {}, got {}", graph_row_function_word(f), expected,
                             graph_expr_class_word(cls)));
}

// Gives each expression a GraphExprClass from the aliases in the typing scope and the supplied
// parameters. It fails on unknown aliases, missing params, misplaced classes, and on aggregates
// and EXISTS, which this typing does not accept. The depth argument grows by one per nested
// expression and is checked against kGraphMaxNesting on entry.
class Typer {
 public:
  Typer(const GraphTypingScope& scope, const GraphParamMap& params) : scope_(scope), params_(params) {}

  // The dispatch frame stays small: every case with locals runs in its own non-inlined frame, so a deep
  // expression costs little stack per level (sanitizer builds give each local its own padded slot).
  Result<C> type(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    switch (e.kind()) {
      case GraphExprKind::Null:
      case GraphExprKind::Bool:
      case GraphExprKind::Int:
      case GraphExprKind::UInt:
      case GraphExprKind::Float:
      case GraphExprKind::String:
      case GraphExprKind::Bytes:
        return C::Scalar;
      case GraphExprKind::List:
        return list(e.as<GraphExprList>(), depth);
      case GraphExprKind::Map:
        return map(e.as<GraphExprMap>(), depth);
      case GraphExprKind::Param:
        // A parameter is typed by the kind of its supplied value, so a name absent from the map
        // fails here rather than at run time.
        return param(e.as<GraphExprParam>().name);
      case GraphExprKind::Binding:
        return binding(e.as<GraphExprBinding>().alias);
      case GraphExprKind::Property:
        return property(e.as<GraphExprProperty>().alias);
      case GraphExprKind::NodeField:
        return node_field(e.as<GraphExprNodeField>());
      case GraphExprKind::EdgeField:
        return edge_field(e.as<GraphExprEdgeField>());
      case GraphExprKind::PathField:
        return path_field(e.as<GraphExprPathField>());
      case GraphExprKind::Function:
        return function(e.as<GraphExprFunction>(), depth);
      case GraphExprKind::AggregateCall:
        return fail(invalid("aggregate expressions require graph pipeline projection execution"));
      case GraphExprKind::ExistsSubquery:
        return fail(invalid("EXISTS subqueries require graph pipeline predicate execution"));
      case GraphExprKind::Unary:
        return unary(e.as<GraphExprUnary>(), depth);
      case GraphExprKind::Binary:
        return binary(e.as<GraphExprBinary>(), depth);
      case GraphExprKind::Case:
        return case_class(e.as<GraphExprCase>(), depth);
      case GraphExprKind::IsNull:
        // IS NULL and IS NOT NULL accept an operand of any class, but the operand must still type.
        return scalar_of(*e.as<GraphExprIsNull>().expr, depth);
      case GraphExprKind::IsNotNull:
        return scalar_of(*e.as<GraphExprIsNotNull>().expr, depth);
    }
    return C::Scalar;
  }

 private:
  // Only the values are typed; the result is Map whatever the values are.
  [[gnu::noinline]] Result<C> map(const GraphExprMap& entries, std::size_t depth) {
    for (const auto& [k, v] : entries) {
      if (auto t = type(v, depth + 1); !t) return t;
    }
    return C::Map;
  }

  [[gnu::noinline]] Result<C> param(const std::string& name) const {
    auto it = params_.find(name);
    if (it == params_.end()) {
      return fail(invalid(fmt::format("graph row expression references missing param '{}'", name)));
    }
    if (it->second.kind() == GraphParamKind::List) return C::List;
    if (it->second.kind() == GraphParamKind::Map) return C::Map;
    return C::Scalar;
  }

  [[gnu::noinline]] Result<C> binding(const std::string& alias) const {
    auto kind = alias_kind(alias);
    if (!kind) return fail(unknown(alias));
    return *kind;
  }

  [[gnu::noinline]] Result<C> property(const std::string& alias) const {
    auto kind = alias_kind(alias);
    if (!kind) return fail(unknown(alias));
    // Property access is refused only on path aliases; node, edge and scalar aliases all give a
    // scalar here.
    if (*kind == C::Path) {
      return fail(invalid(fmt::format("graph row property expression cannot reference path alias '{}'", alias)));
    }
    // A scalar alias is a projected value; a map's entry is read at run time, other values fail there.
    return C::Scalar;
  }

  [[gnu::noinline]] Result<C> node_field(const GraphExprNodeField& f) const {
    if (auto st = field_alias(f.alias, C::Node, "graph row node field references non-node alias '{}'"); !st) {
      return fail(std::move(st.error()));
    }
    // Only the labels field yields a list; every other node field is scalar.
    return f.field == GraphNodeField::Labels ? C::List : C::Scalar;
  }

  [[gnu::noinline]] Result<C> edge_field(const GraphExprEdgeField& f) const {
    if (auto st = field_alias(f.alias, C::Edge, "graph row edge field references non-edge alias '{}'"); !st) {
      return fail(std::move(st.error()));
    }
    return C::Scalar;
  }

  [[gnu::noinline]] Result<C> path_field(const GraphExprPathField& f) const {
    if (auto st = field_alias(f.alias, C::Path, "graph row path field references non-path alias '{}'"); !st) {
      return fail(std::move(st.error()));
    }
    // Only length is scalar; every other path field is a list.
    return f.field == GraphPathField::Length ? C::Scalar : C::List;
  }

  [[gnu::noinline]] Result<C> unary(const GraphExprUnary& u, std::size_t depth) {
    auto t = type(*u.expr, depth + 1);
    if (!t) return t;
    // The error names NOT for the NOT operator and "-" for every other unary operator.
    if (*t != C::Scalar) return fail(operator_error(u.op == GraphUnaryOp::Not ? "NOT" : "-", *t));
    return C::Scalar;
  }

  [[gnu::noinline]] Result<C> binary(const GraphExprBinary& b, std::size_t depth) {
    auto l = type(*b.left, depth + 1);
    if (!l) return l;
    auto r = type(*b.right, depth + 1);
    if (!r) return r;
    // Equality, inequality and IN accept operands of any class, so n = m on two nodes passes,
    // while n < m fails naming "<" and "a node". The left operand is checked before the right.
    if (b.op != GraphBinaryOp::Eq && b.op != GraphBinaryOp::Neq && b.op != GraphBinaryOp::In) {
      if (*l != C::Scalar) return fail(operator_error(graph_row_binary_op_word(b.op), *l));
      if (*r != C::Scalar) return fail(operator_error(graph_row_binary_op_word(b.op), *r));
    }
    return C::Scalar;
  }

  [[gnu::noinline]] Result<C> scalar_of(const GraphExpr& operand, std::size_t depth) {
    if (auto t = type(operand, depth + 1); !t) return t;
    return C::Scalar;
  }

  static EngineError unknown(const std::string& alias) {
    return invalid(fmt::format("graph row expression references unknown alias '{}'", alias));
  }

  // Sets are searched in the order nodes, edges, paths, scalars, so the first set holding the name
  // decides its class. A null set pointer is skipped, so an alias in that category reads as
  // unknown.
  std::optional<C> alias_kind(std::string_view alias) const {
    if (scope_.nodes && contains(*scope_.nodes, alias)) return C::Node;
    if (scope_.edges && contains(*scope_.edges, alias)) return C::Edge;
    if (scope_.paths && contains(*scope_.paths, alias)) return C::Path;
    if (scope_.scalars && contains(*scope_.scalars, alias)) return C::Scalar;
    return std::nullopt;
  }

  // An unknown alias and an alias of the wrong class fail with different messages; the wrong-class
  // text comes from the caller.
  Status field_alias(const std::string& alias, C want, fmt::format_string<const std::string&> wrong) const {
    auto kind = alias_kind(alias);
    if (!kind) return fail(unknown(alias));
    if (*kind != want) return fail(invalid(fmt::format(wrong, alias)));
    return {};
  }

  [[gnu::noinline]] Result<C> list(const GraphExprList& items, std::size_t depth) {
    // An empty list is a plain List, never a node or edge list.
    if (items.empty()) return C::List;
    bool all_nodes = true;
    bool all_edges = true;
    // Every item is typed even after the list is known to be mixed, so an error in a later item
    // still surfaces. For example, [a, b] over two nodes gives NodeList, while [a, 1] gives List.
    for (const GraphExpr& item : items) {
      auto t = type(item, depth + 1);
      if (!t) return t;
      all_nodes = all_nodes && *t == C::Node;
      all_edges = all_edges && *t == C::Edge;
    }
    if (all_nodes) return C::NodeList;
    if (all_edges) return C::EdgeList;
    return C::List;
  }

  // Arity is checked against the catalogue entry before any argument is typed.
  [[gnu::noinline]] Result<C> function(const GraphExprFunction& fn, std::size_t depth) {
    using F = GraphScalarFunction;
    const std::size_t n = fn.args.size();
    const FunctionArity arity = function_entry(fn.name).arity;
    if (!function_arity_accepts(arity, n)) {
      const std::string_view count_text = function_arity_text(arity);
      return fail(invalid(fmt::format("graph row function {} expects {}", graph_row_function_word(fn.name), count_text)));
    }
    // What each argument must be, and the class of the call.
    auto element_arg = [&](std::initializer_list<C> accepted, std::string_view expected, C result) -> Result<C> {
      auto t = type(fn.args[0], depth + 1);
      if (!t) return t;
      for (C a : accepted) {
        if (*t == a) return result;
      }
      return fail(function_arg_error(fn.name, expected, *t));
    };
    switch (fn.name) {
      case F::Id:
        return element_arg({C::Node, C::Edge}, "a node or edge", C::Scalar);
      case F::Labels:
        return element_arg({C::Node}, "a node", C::List);
      case F::Type:
        return element_arg({C::Edge}, "an edge", C::Scalar);
      case F::Length:
        return element_arg({C::Path}, "a path", C::Scalar);
      case F::StartNode:
      case F::EndNode:
        return element_arg({C::Path}, "a path", C::Node);
      case F::Nodes:
        return element_arg({C::Path}, "a path", C::NodeList);
      case F::Relationships:
        return element_arg({C::Path}, "a path", C::EdgeList);
      default:
        break;
    }
    for (const GraphExpr& a : fn.args) {
      auto t = type(a, depth + 1);
      if (!t) return t;
      const bool element = graph_expr_class_is_element(*t);
      const bool typed_list = *t == C::NodeList || *t == C::EdgeList;
      // Other functions refuse nodes, edges and paths. Typed lists are refused too except by size,
      // so size(nodes(p)) passes.
      if (element || (typed_list && fn.name != F::Size)) {
        return fail(function_arg_error(fn.name, "scalar, list, map, or null input", *t));
      }
    }
    return C::Scalar;
  }

  // A simple CASE types its operand first, and an operand error ends the typing.
  [[gnu::noinline]] Result<C> case_class(const GraphExprCase& c, std::size_t depth) {
    if (c.operand) {
      if (auto t = type(**c.operand, depth + 1); !t) return t;
    }
    std::optional<C> cls;
    auto take = [&](C next) {
      // The first branch sets the class. A scalar result such as null is replaced by any later
      // class, and an element is replaced by a later collection; otherwise the first non-scalar
      // class stays. For example, THEN 1 ELSE n gives Node, THEN n ELSE [1] gives List, and THEN
      // [1] ELSE n also gives List.
      if (!cls || *cls == C::Scalar || (graph_expr_class_is_element(*cls) && graph_expr_class_is_collection(next))) {
        cls = next;
      }
    };
    for (const GraphCaseBranch& br : c.branches) {
      auto w = type(br.when, depth + 1);
      if (!w) return w;
      // A searched CASE needs scalar WHEN conditions; with an operand, WHEN values may be of any
      // class.
      if (!c.operand && *w != C::Scalar) return fail(operator_error("CASE WHEN", *w));
      auto t = type(br.then, depth + 1);
      if (!t) return t;
      take(*t);
    }
    if (c.else_expr) {
      auto t = type(**c.else_expr, depth + 1);
      if (!t) return t;
      take(*t);
    }
    // A CASE with no branches and no ELSE is typed as Scalar.
    return cls.value_or(C::Scalar);
  }

  const GraphTypingScope& scope_;
  const GraphParamMap& params_;
};

// ---- Optional-group WHERE visibility ----

void collect_endpoints(std::span<const GraphPatternPiece> pieces, NameSet& out, std::size_t depth) {
  if (depth > kGraphMaxNesting) return;  // the driver refused deeper pieces before any check ran
  for (const GraphPatternPiece& p : pieces) {
    if (const GraphEdgePattern* e = p.edge()) {
      out.insert(e->from_alias);
      out.insert(e->to_alias);
    } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
      out.insert(v->from_alias);
      out.insert(v->to_alias);
    } else {
      collect_endpoints(p.optional()->pieces, out, depth + 1);
    }
  }
}

// The node, edge and path aliases that an optional group's WHERE may reference at the point it is
// typed.
struct Visible {
  NameSet nodes;
  NameSet edges;
  NameSet paths;
};

// Walks pieces in order and builds up what is visible. Each optional group's WHERE is typed
// against everything gathered before the group plus the group's own pieces, but never against
// later sibling pieces. Fixed path aliases become visible right after the piece they follow, in
// their own scope.
class OptionalWhereWalk {
 public:
  OptionalWhereWalk(std::span<const GraphFixedPathAlias> fixed_paths, const GraphParamMap& params)
      : fixed_paths_(fixed_paths), params_(params) {}

  Status walk(std::span<const GraphPatternPiece> pieces, std::vector<std::uint64_t>& scope_path, Visible& vis) {
    // The scope path holds one index per enclosing group, so its length is the nesting depth.
    if (auto st = check_depth(scope_path.size()); !st) return st;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const GraphPatternPiece& p = pieces[i];
      if (const GraphEdgePattern* e = p.edge()) {
        vis.nodes.insert(e->from_alias);
        vis.nodes.insert(e->to_alias);
        if (e->alias) vis.edges.insert(*e->alias);
      } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
        vis.nodes.insert(v->from_alias);
        vis.nodes.insert(v->to_alias);
        if (v->edge_alias) vis.edges.insert(*v->edge_alias);
        if (v->path_alias) vis.paths.insert(*v->path_alias);
      } else {
        const GraphOptionalGroup& g = *p.optional();
        // The group works on a copy, and its aliases join the outer set only after its WHERE has
        // been typed.
        Visible inner = vis;
        scope_path.push_back(i);
        auto st = walk(g.pieces, scope_path, inner);
        scope_path.pop_back();
        if (!st) return st;
        if (g.where_) {
          // The scalar set pointer is null, so a scalar alias named in an optional WHERE is
          // reported as an unknown alias.
          const GraphTypingScope scope{&inner.nodes, &inner.edges, &inner.paths, nullptr};
          if (auto t = Typer(scope, params_).type(*g.where_, 0); !t) return fail(std::move(t.error()));
        }
        vis.nodes.merge(inner.nodes);
        vis.edges.merge(inner.edges);
        vis.paths.merge(inner.paths);
      }
      for (const GraphFixedPathAlias& f : fixed_paths_) {
        // For example, a fixed path with scope {0} and after_piece_index 2 becomes visible after
        // the third piece inside the group at top-level index 0.
        if (f.after_piece_index == i && f.scope == scope_path) vis.paths.insert(f.alias);
      }
    }
    return {};
  }

 private:
  std::span<const GraphFixedPathAlias> fixed_paths_;
  const GraphParamMap& params_;
};

}  // namespace

// These words are only used in error text; the final return covers a value outside the
// enumerators.
std::string_view graph_expr_class_word(GraphExprClass cls) noexcept {
  switch (cls) {
    case C::Scalar:
      return "a scalar";
    case C::List:
      return "a list";
    case C::NodeList:
      return "a node list";
    case C::EdgeList:
      return "an edge list";
    case C::Map:
      return "a map";
    case C::Node:
      return "a node";
    case C::Edge:
      return "an edge";
    case C::Path:
      return "a path";
  }
  return "a scalar";
}

bool graph_expr_class_is_collection(GraphExprClass cls) noexcept {
  return cls == C::List || cls == C::NodeList || cls == C::EdgeList || cls == C::Map;
}

bool graph_expr_class_is_element(GraphExprClass cls) noexcept {
  return cls == C::Node || cls == C::Edge || cls == C::Path;
}

std::string_view graph_row_function_word(GraphScalarFunction f) noexcept {
  const auto i = static_cast<std::size_t>(f);
  // An out-of-range enum value reads as "unknown" instead of indexing past the catalogue.
  return i < kFunctionCatalogue.size() ? kFunctionCatalogue[i].request_name : std::string_view("unknown");
}

std::string_view graph_row_binary_op_word(GraphBinaryOp op) noexcept {
  // The table is indexed by the enum's value, so its order must follow the declaration order of
  // GraphBinaryOp; anything past the end reads as "?".
  static constexpr std::string_view kWords[] = {"OR", "AND", "=", "<>", "<",           "<=",        ">",       ">=",
                                                "IN", "+",   "-", "*",  "/", "STARTS WITH", "ENDS WITH", "CONTAINS"};
  const auto i = static_cast<std::size_t>(op);
  return i < std::size(kWords) ? kWords[i] : std::string_view("?");
}

// The first reference to a node records its nullability, and later references leave it unchanged.
// A node first met inside an optional group stays nullable even if a required piece uses it later,
// and it is added to optional_aliases only once.
Status graph_row_resolve_node_alias_ref(std::string_view alias, bool in_optional, GraphAliasRegistry& registry) {
  if (!contains(registry.node_set, alias)) {
    return fail(invalid(fmt::format("graph row pattern references unknown node alias '{}'", alias)));
  }
  if (registry.node_nullable.find(alias) == registry.node_nullable.end()) {
    registry.node_nullable.emplace(std::string(alias), in_optional);
    if (in_optional) registry.optional_aliases.emplace_back(alias);
  }
  return {};
}

// Collisions are checked against nodes, then scalars, then paths, then earlier edges, and the
// first match decides the message. An optional edge goes to optional_aliases, and a required edge
// goes to required_edge_aliases.
Status graph_row_register_edge_alias(std::string_view alias, bool in_optional, GraphAliasRegistry& registry) {
  if (alias.empty()) return fail(empty_alias("edge"));
  if (contains(registry.node_set, alias)) {
    return fail(invalid(fmt::format("graph row edge alias '{}' collides with a node alias", alias)));
  }
  if (contains(registry.scalar_set, alias)) {
    return fail(invalid(fmt::format("graph row edge alias '{}' collides with a scalar alias", alias)));
  }
  if (contains(registry.path_set, alias)) {
    return fail(invalid(fmt::format("graph row edge alias '{}' collides with a path alias", alias)));
  }
  if (contains(registry.edge_set, alias)) {
    return fail(invalid(fmt::format("graph row edge alias '{}' is introduced more than once", alias)));
  }
  registry.edge_set.emplace(alias);
  registry.edge_nullable.emplace(std::string(alias), in_optional);
  (in_optional ? registry.optional_aliases : registry.required_edge_aliases).emplace_back(alias);
  return {};
}

// Every path alias lands in path_aliases whether optional or not; only path_nullable records the
// difference.
Status graph_row_register_path_alias(std::string_view alias, bool in_optional, GraphAliasRegistry& registry) {
  if (alias.empty()) return fail(empty_alias("path"));
  if (contains(registry.node_set, alias) || contains(registry.edge_set, alias) ||
      contains(registry.scalar_set, alias)) {
    return fail(
        invalid(fmt::format("graph row path alias '{}' collides with a node, edge, or scalar alias", alias)));
  }
  if (contains(registry.path_set, alias)) {
    return fail(invalid(fmt::format("graph row path alias '{}' is introduced more than once", alias)));
  }
  registry.path_set.emplace(alias);
  registry.path_nullable.emplace(std::string(alias), in_optional);
  registry.path_aliases.emplace_back(alias);
  return {};
}

Status graph_row_check_piece(const GraphPatternPiece& piece, bool in_optional, GraphAliasRegistry& registry) {
  return check_piece_at(piece, in_optional, registry, 0);
}

// Each scope index must pick an optional group, descending one level each time, and the edge and
// after-piece indexes are then read in that innermost group. For example, node_aliases [a, b, c]
// with edge indexes [0, 1] need piece 0 to be a to b and piece 1 to be b to c, with
// after_piece_index at least 1.
Status graph_row_check_fixed_path(const GraphFixedPathAlias& path, std::span<const GraphPatternPiece> pieces,
                                  GraphAliasRegistry& registry) {
  std::span<const GraphPatternPiece> current = pieces;
  for (std::uint64_t index : path.scope) {
    if (index >= current.size()) {
      return fail(invalid(fmt::format("graph row fixed path scope references out-of-range piece {}", index)));
    }
    const GraphOptionalGroup* g = current[index].optional();
    if (g == nullptr) {
      return fail(invalid(fmt::format("graph row fixed path scope references non-optional piece {}", index)));
    }
    current = g->pieces;
  }
  if (path.edge_piece_indexes.empty()) {
    return fail(invalid(fmt::format("graph row fixed path alias '{}' requires at least one edge", path.alias)));
  }
  if (path.node_aliases.size() != path.edge_piece_indexes.size() + 1) {
    return fail(invalid(fmt::format(
        "graph row fixed path alias '{}' must have exactly one more node alias than edge reference", path.alias)));
  }
  if (path.after_piece_index >= current.size()) {
    return fail(invalid(fmt::format("graph row fixed path alias '{}' references out-of-range after_piece_index {}",
                                    path.alias, path.after_piece_index)));
  }
  // Any non-empty scope places the path, and the nodes it resolves, inside an optional group.
  const bool in_optional = !path.scope.empty();
  for (const std::string& node : path.node_aliases) {
    if (auto st = graph_row_resolve_node_alias_ref(node, in_optional, registry); !st) return st;
  }
  for (std::size_t k = 0; k < path.edge_piece_indexes.size(); ++k) {
    const std::uint64_t index = path.edge_piece_indexes[k];
    if (index > path.after_piece_index) {
      return fail(invalid(fmt::format("graph row fixed path alias '{}' has edge piece {} after composition point {}",
                                      path.alias, index, path.after_piece_index)));
    }
    const GraphEdgePattern* e = current[index].edge();
    if (e == nullptr) {
      return fail(
          invalid(fmt::format("graph row fixed path alias '{}' references non-fixed edge piece {}", path.alias, index)));
    }
    if (e->from_alias != path.node_aliases[k] || e->to_alias != path.node_aliases[k + 1]) {
      return fail(invalid(fmt::format(
          "graph row fixed path alias '{}' edge piece {} does not match source-order node aliases", path.alias, index)));
    }
  }
  return graph_row_register_path_alias(path.alias, in_optional, registry);
}

Status graph_row_check_hops(std::span<const GraphPatternPiece> pieces, std::uint8_t max_path_hops) {
  return check_hops_at(pieces, max_path_hops, 0);
}

// An empty label list does not anchor; ids, keys, a filter or at least one label do.
bool graph_node_pattern_anchored(const GraphNodePattern& pattern) noexcept {
  return !pattern.ids.empty() || !pattern.keys.empty() || pattern.filter.has_value() ||
         (pattern.label_filter && !pattern.label_filter->labels.empty());
}

// Returns the from alias of the first fixed or variable-length piece met depth-first, skipping
// empty groups; nullopt means no group holds any piece.
std::optional<std::string_view> graph_row_optional_seed_alias(std::span<const GraphPatternPiece> pieces) {
  // Depth-first, as the alias rules meet references; nesting was bounded when the request was validated.
  for (const GraphPatternPiece& piece : pieces) {
    if (const auto* edge = piece.edge()) return std::string_view(edge->from_alias);
    if (const auto* vl = piece.variable_length()) return std::string_view(vl->from_alias);
    if (auto inner = graph_row_optional_seed_alias(piece.optional()->pieces)) return inner;
  }
  return std::nullopt;
}

// Applies only when nothing is carried in, no full scan is allowed, and the first piece is an
// optional group. That group's seed node must then have an anchored pattern; a group holding no
// pieces passes.
Status graph_row_check_seed_anchor(const GraphRowQuery& query, bool carries_rows) {
  if (carries_rows || query.options.allow_full_scan || query.pieces.empty()) return {};
  const GraphOptionalGroup* group = query.pieces.front().optional();
  if (group == nullptr) return {};
  auto alias = graph_row_optional_seed_alias(group->pieces);
  if (!alias) return {};
  for (const GraphNodePattern& n : query.nodes) {
    if (n.alias == *alias && graph_node_pattern_anchored(n)) return {};
  }
  return fail(invalid("graph row query requires an anchor or allow_full_scan=true"));
}

Status graph_row_check_anchor_requirements(const GraphPatternPiece& piece, const GraphNodePatternMap& patterns,
                                           const GraphExplicitEdgeIds& explicit_edge_ids, NameSet& anchored) {
  return AnchorCheck(patterns, explicit_edge_ids).piece(piece, anchored, 0);
}

void graph_row_collect_piece_endpoints(std::span<const GraphPatternPiece> pieces, NameSet& out) {
  collect_endpoints(pieces, out, 0);
}

// With no pieces, at most one node may be new to this scope, and that node needs an anchor unless
// a full scan is allowed. With pieces, the anchored set starts from the outer nodes and the
// anchored patterns, and pieces are checked in order, so an earlier piece can anchor a later one.
Status graph_row_check_anchors(const GraphRowQuery& query, const GraphExplicitEdgeIds& explicit_edge_ids,
                               const NameSet& outer_node_aliases) {
  if (query.pieces.empty()) {
    const GraphNodePattern* free = nullptr;
    std::size_t free_count = 0;
    for (const GraphNodePattern& n : query.nodes) {
      if (contains(outer_node_aliases, n.alias)) continue;
      ++free_count;
      free = &n;
    }
    // For example, two new nodes with no piece joining them are refused, even when both are
    // anchored.
    if (free_count >= 2) {
      return fail(invalid("graph row queries with multiple unconnected node aliases are out of scope"));
    }
    if (free == nullptr || query.options.allow_full_scan || graph_node_pattern_anchored(*free)) return {};
    return fail(invalid("graph row query requires an anchor or allow_full_scan=true"));
  }
  if (query.options.allow_full_scan) return {};
  PatternMap patterns;
  NameSet anchored = outer_node_aliases;
  for (const GraphNodePattern& n : query.nodes) {
    // The map holds pointers into query.nodes, so it is only valid while the query lives, which
    // covers this call.
    patterns.emplace(n.alias, &n);
    if (graph_node_pattern_anchored(n)) anchored.insert(n.alias);
  }
  AnchorCheck check(patterns, explicit_edge_ids);
  for (const GraphPatternPiece& p : query.pieces) {
    if (auto st = check.piece(p, anchored, 0); !st) return st;
  }
  return {};
}

Result<GraphExprClass> graph_row_type_expr(const GraphExpr& expr, const GraphTypingScope& scope,
                                           const GraphParamMap& params) {
  return Typer(scope, params).type(expr, 0);
}

Status graph_row_type_optional_wheres(std::span<const GraphPatternPiece> pieces,
                                      std::span<const GraphFixedPathAlias> fixed_paths, const NameSet& node_set,
                                      const GraphParamMap& params) {
  // Only nodes that never appear as a piece endpoint start visible; endpoints become visible as
  // the walk reaches their pieces.
  NameSet endpoints;
  collect_endpoints(pieces, endpoints, 0);
  Visible vis;
  for (const std::string& n : node_set) {
    if (!contains(endpoints, n)) vis.nodes.insert(n);
  }
  std::vector<std::uint64_t> scope_path;
  return OptionalWhereWalk(fixed_paths, params).walk(pieces, scope_path, vis);
}

Status graph_row_type_order_by(std::span<const GraphOrderItem> order_by, const GraphTypingScope& scope,
                               const GraphParamMap& params) {
  for (const GraphOrderItem& item : order_by) {
    auto t = graph_row_type_expr(item.expr, scope, params);
    if (!t) return fail(std::move(t.error()));
    // Lists and maps are refused as sort keys; nodes, edges and paths pass this check.
    if (graph_expr_class_is_collection(*t)) {
      return fail(invalid("graph row order expression must not be a list or map value"));
    }
  }
  return {};
}

Status graph_row_check_connected(const GraphRowQuery& query, const NameSet& outer_node_aliases) {
  // The check applies only when every piece is a fixed edge; any optional or variable-length piece
  // skips it.
  if (query.pieces.empty()) return {};
  for (const GraphPatternPiece& p : query.pieces) {
    if (p.kind() != GraphPatternPieceKind::Edge) return {};
  }
  NameSet pattern_aliases;
  for (const GraphNodePattern& n : query.nodes) pattern_aliases.insert(n.alias);
  std::map<std::string_view, std::vector<std::string_view>> links;
  for (const GraphPatternPiece& p : query.pieces) {
    const GraphEdgePattern& e = *p.edge();
    // Edges touching a name that is not among the query's node patterns add no link.
    if (!contains(pattern_aliases, e.from_alias) || !contains(pattern_aliases, e.to_alias)) continue;
    links[e.from_alias].push_back(e.to_alias);
    links[e.to_alias].push_back(e.from_alias);
  }
  // Breadth-first over the links with an explicit queue: the pattern's size never sets the stack depth.
  std::set<std::string_view> reached;
  std::vector<std::string_view> queue;
  // Starting from the first edge's from alias, every node pattern not from the outer scope must be
  // reached. For example, with a to b and c to d, c is never reached and the query fails.
  const std::string_view start = query.pieces.front().edge()->from_alias;
  reached.insert(start);
  queue.push_back(start);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    auto it = links.find(queue[head]);
    if (it == links.end()) continue;
    for (std::string_view next : it->second) {
      if (reached.insert(next).second) queue.push_back(next);
    }
  }
  for (const GraphNodePattern& n : query.nodes) {
    if (!contains(outer_node_aliases, n.alias) && reached.find(n.alias) == reached.end()) {
      return fail(invalid("graph row required fixed patterns must be connected"));
    }
  }
  return {};
}

// The item projects the alias's binding under the same column name, with automatic projection.
GraphProjectItem graph_project_item_for_alias(std::string_view alias) {
  GraphProjectItem item;
  item.expr = GraphExpr(GraphExprBinding{std::string(alias)});
  item.alias = std::string(alias);
  item.projection = GraphOutputAuto{};
  return item;
}

// The column order for RETURN * is: non-nullable nodes in node_aliases order, then required edges,
// paths, optional aliases, and scalars. A node that no piece ever referenced has no nullability
// entry and is treated as required. Nullable nodes are left out of the first loop because they
// come through optional_aliases.
Result<std::vector<GraphProjectItem>> graph_row_expand_return_star(const GraphAliasRegistry& registry) {
  std::vector<GraphProjectItem> items;
  for (const std::string& n : registry.node_aliases) {
    auto it = registry.node_nullable.find(n);
    if (it == registry.node_nullable.end() || !it->second) items.push_back(graph_project_item_for_alias(n));
  }
  for (const auto* list : {&registry.required_edge_aliases, &registry.path_aliases, &registry.optional_aliases,
                           &registry.scalar_aliases}) {
    for (const std::string& a : *list) items.push_back(graph_project_item_for_alias(a));
  }
  // A query with no user-visible alias at all cannot expand RETURN * and fails.
  if (items.empty()) return fail(invalid("graph row RETURN * requires at least one user-visible alias"));
  return items;
}

}  // namespace velvaroot
