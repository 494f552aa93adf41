/*
 * Works out which fields of nodes, edges and paths a graph-row query reads, sorted into four need
 * classes: verifier (pattern filters), residual (WHERE clauses), order (ORDER BY) and output
 * (returned values). graph_row_collect_output_needs fills a fresh GraphOutputNeeds for each class,
 * merges it into that class's accumulator, and validates all four at the end. filter_reads scans
 * filter trees. PieceFilterNeeds keys anonymous pieces by an ordinal counted in walk order, which
 * must match the numbering graph_row_assign_hidden_occurrences used to build the scope.
 * ProjectionNeeds adds what each return item's projection implies for the elements it returns.
 */
#include "rows/plan/row_needs.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "rows/expr/compiled_expr.hpp"

namespace velvaroot {

namespace {

// Shorthand that wraps a message as an invalid-operation engine error.
EngineError invalid(std::string message) {
  return EngineError::invalid_operation(std::move(message));
}

// Inserts `add` under `key`, or merges it into the entry there; a failed merge leaves the entry as it was.
template <class Map, class Key, class Needs>
Status add_entry(Map& map, const Key& key, const Needs& add, GraphNeedClass cls) {
  auto it = map.find(key);
  if (it == map.end()) {
    map.emplace(key, add);
    return {};
  }
  // The merge runs on a copy so that a failing Needs::merge cannot leave the stored entry
  // half-updated.
  Needs merged = it->second;
  if (auto st = Needs::merge(merged, add, cls); !st) return st;
  it->second = std::move(merged);
  return {};
}

// Stops at the first failing key, but entries merged before it stay in `into`;
// graph_output_needs_merge passes a copy so the caller's map is unaffected.
template <class Map>
Status merge_map(Map& into, const Map& from, GraphNeedClass cls) {
  for (const auto& [key, value] : from) {
    if (auto st = add_entry(into, key, value, cls); !st) return st;
  }
  return {};
}

// What a filter reads: the tested property keys (first occurrence kept), the key and created_at flags.
struct FilterReads {
  // Property keys in the order they are first tested; property() drops repeats with a linear
  // search.
  std::vector<std::string> keys;
  // Set when any key-equality or key-in test appears anywhere in the tree.
  bool key = false;
  bool created_at = false;

  void property(const std::string& k) {
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }
  // An empty key list becomes PropertySelection::none() rather than a selection of zero keys.
  PropertySelection selection() const {
    return keys.empty() ? PropertySelection::none() : PropertySelection::keys(keys);
  }
};

template <class Filter>
Status filter_reads(const Filter& filter, FilterReads& out, std::size_t depth) {
  // Each And, Or or Not level adds one to depth, starting from 0 at the root; the scan fails once
  // depth passes kGraphMaxNesting.
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  return std::visit(
      [&](const auto& f) -> Status {
        using T = std::decay_t<decltype(f)>;
        // The alternative held by filter.node picks the branch at compile time; types matched by
        // no branch fall through to the empty status.
        if constexpr (std::is_same_v<T, FilterKeyEquals> || std::is_same_v<T, FilterKeyIn>) {
          out.key = true;
        } else if constexpr (std::is_same_v<T, FilterCreatedAtRange>) {
          out.created_at = true;
        } else if constexpr (std::is_same_v<T, FilterPropertyEquals> || std::is_same_v<T, FilterPropertyValues> ||
                             std::is_same_v<T, FilterPropertyRange> || std::is_same_v<T, FilterPropertyExists> ||
                             std::is_same_v<T, FilterPropertyMissing>) {
          out.property(f.property);
        } else if constexpr (std::is_same_v<T, FilterAnd<Filter>> || std::is_same_v<T, FilterOr<Filter>>) {
          // Children are scanned in order and share `out`, so a key tested in two branches is
          // recorded once.
          for (const Filter& c : f.children) {
            if (auto st = filter_reads(c, out, depth + 1); !st) return st;
          }
        } else if constexpr (std::is_same_v<T, FilterNot<Filter>>) {
          // A Not with no child reads nothing.
          if (f.child) return filter_reads(*f.child, out, depth + 1);
        }
        return {};  // id, weight, update time and validity tests read no loadable field
      },
      filter.node);
}

// Node filter needs carry the key and created_at flags but never ask for vectors.
Result<GraphNodeNeeds> node_filter_needs(const NodeFilter& filter) {
  FilterReads reads;
  if (auto st = filter_reads(filter, reads, 0); !st) return fail(std::move(st.error()));
  return GraphNodeNeeds{reads.selection(), reads.key, reads.created_at, GraphVectorSelection::None};
}

// GraphEdgeNeeds has no key flag, so a key test found in an edge filter adds nothing to the
// result.
Result<GraphEdgeNeeds> edge_filter_needs(const EdgeFilter& filter) {
  FilterReads reads;
  if (auto st = filter_reads(filter, reads, 0); !st) return fail(std::move(st.error()));
  return GraphEdgeNeeds{reads.selection(), reads.created_at};
}

// Collects verifier needs from edge and variable-length filters, recursing into optional groups,
// and writes them into the shared `out_`.
class PieceFilterNeeds {
 public:
  PieceFilterNeeds(const GraphBindingScope& scope, GraphOutputNeeds& out) : scope_(scope), out_(out) {}

  Status walk(std::span<const GraphPatternPiece> pieces, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    constexpr GraphNeedClass kCls = GraphNeedClass::Verifier;
    for (const GraphPatternPiece& p : pieces) {
      if (const GraphEdgePattern* e = p.edge()) {
        const bool hidden = !e->alias;
        // The ordinal is taken before the filter check, so anonymous pieces without a filter still
        // use up a number. For example, an unfiltered anonymous edge followed by a filtered one
        // gives the filtered edge ordinal 1.
        const std::uint64_t ordinal = hidden ? counter_++ : 0;
        if (!e->filter) continue;
        auto needs = edge_filter_needs(*e->filter);
        if (!needs) return fail(std::move(needs.error()));
        if (!hidden) {
          // Aliased edges are keyed by alias; filters of repeated aliases merge into one entry.
          if (auto st = add_entry(out_.edges, *e->alias, *needs, kCls); !st) return st;
          continue;
        }
        // The ordinal must name a hidden occurrence slot in the scope, otherwise the needs could
        // not be tied to any row slot.
        if (auto st = check_ordinal(ordinal); !st) return st;
        if (auto st = add_entry(out_.hidden_edges, ordinal, *needs, kCls); !st) return st;
      } else if (const GraphVariableLengthPattern* v = p.variable_length()) {
        const bool hidden = !v->edge_alias && !v->path_alias;
        const std::uint64_t ordinal = hidden ? counter_++ : 0;
        if (!v->filter) continue;
        auto needs = edge_filter_needs(*v->filter);
        if (!needs) return fail(std::move(needs.error()));
        // An edge alias takes precedence: when both aliases are present, the filter is recorded
        // only against the edge alias.
        if (v->edge_alias) {
          if (auto st = add_entry(out_.edges, *v->edge_alias, *needs, kCls); !st) return st;
          continue;
        }
        // With no edge alias, the filter applies to the edges of the path, so it goes into the
        // path needs' edge part.
        GraphPathNeeds path;
        path.edges = std::move(*needs);
        if (v->path_alias) {
          if (auto st = add_entry(out_.paths, *v->path_alias, path, kCls); !st) return st;
          continue;
        }
        if (auto st = check_ordinal(ordinal); !st) return st;
        path.edge_ids = true;  // the anonymous piece's filter is checked on the edges the ids name
        if (auto st = add_entry(out_.hidden_paths, ordinal, path, kCls); !st) return st;
      } else {
        // Anything that is neither an edge nor a variable-length piece is treated as an optional
        // group. Its pieces are walked one level deeper with the same counter.
        if (auto st = walk(p.optional()->pieces, depth + 1); !st) return st;
      }
    }
    return {};
  }

 private:
  // Resolves the ordinal as a HiddenOccurrence slot reference in the binding scope.
  Status check_ordinal(std::uint64_t ordinal) const {
    if (!scope_.resolve(GraphSlotRef{ordinal, GraphRowSlotKind::HiddenOccurrence})) {
      return fail(invalid(fmt::format("graph row hidden occurrence slot {} is missing from binding schema", ordinal)));
    }
    return {};
  }

  const GraphBindingScope& scope_;
  GraphOutputNeeds& out_;
  // Persists across recursive walk calls, so ordinals run in pre-order over the whole piece tree,
  // starting at 0.
  std::uint64_t counter_ = 0;
};

// Optional-group WHERE clauses, nested groups before the group's own clause.
Status optional_where_needs(std::span<const GraphPatternPiece> pieces, const GraphBindingScope& scope,
                            GraphOutputNeeds& out, std::size_t depth) {
  // Depth rises by one per nested optional group.
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  for (const GraphPatternPiece& p : pieces) {
    const GraphOptionalGroup* g = p.optional();
    if (g == nullptr) continue;
    // Nested groups are handled before this group's own WHERE. Needs from both land in the same
    // `out` under the Residual class.
    if (auto st = optional_where_needs(g->pieces, scope, out, depth + 1); !st) return st;
    if (g->where_) {
      if (auto st = graph_expr_collect_needs(*g->where_, scope, out, GraphNeedClass::Residual); !st) return st;
    }
  }
  return {};
}

// Everything a node can provide: all properties, key and created_at. Both vector sets are included
// only when include_vectors is true.
GraphNodeNeeds full_node(bool include_vectors) {
  return GraphNodeNeeds{PropertySelection::all(), true, true,
                        include_vectors ? GraphVectorSelection::Both : GraphVectorSelection::None};
}
// All properties plus created_at, the only two fields GraphEdgeNeeds holds.
GraphEdgeNeeds full_edge() {
  return GraphEdgeNeeds{PropertySelection::all(), true};
}

// What a returned element needs under the item's projection.
class ProjectionNeeds {
 public:
  // Holds references to scope, projection and out, so all three must outlive the object.
  ProjectionNeeds(const GraphBindingScope& scope, const GraphOutputProjection& projection, GraphOutputMode mode,
                  bool include_vectors, GraphOutputNeeds& out)
      : scope_(scope), projection_(projection), mode_(mode), include_vectors_(include_vectors), out_(out) {}

  // Descends only into lists, maps, case results and aggregate arguments, and acts on bindings and
  // function calls; every other expression kind adds nothing here.
  Status walk(const GraphExpr& e, std::size_t depth) {
    if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
    switch (e.kind()) {
      case GraphExprKind::List:
        return list(e.as<GraphExprList>(), depth);
      case GraphExprKind::Map:
        return map(e.as<GraphExprMap>(), depth);
      case GraphExprKind::Case:
        return case_results(e.as<GraphExprCase>(), depth);
      case GraphExprKind::AggregateCall: {
        const auto& a = e.as<GraphExprAggregate>();
        // An aggregate with no argument adds nothing.
        return a.arg ? walk(**a.arg, depth + 1) : Status{};
      }
      case GraphExprKind::Binding:
        return binding(e.as<GraphExprBinding>().alias);
      case GraphExprKind::Function:
        return function(e.as<GraphExprFunction>());
      default:
        return {};
    }
  }

 private:
  // Cases with locals run in their own frames: the recursive dispatch frame stays small.
  [[gnu::noinline]] Status list(const GraphExprList& items, std::size_t depth) {
    for (const GraphExpr& item : items) {
      if (auto st = walk(item, depth + 1); !st) return st;
    }
    return {};
  }
  [[gnu::noinline]] Status map(const GraphExprMap& entries, std::size_t depth) {
    for (const auto& [k, item] : entries) {
      if (auto st = walk(item, depth + 1); !st) return st;
    }
    return {};
  }
  [[gnu::noinline]] Status case_results(const GraphExprCase& c, std::size_t depth) {
    // Only the then-results and the else-result are walked, since those are what the case can
    // return; when-conditions and the operand are not.
    for (const GraphCaseBranch& br : c.branches) {
      if (auto st = walk(br.then, depth + 1); !st) return st;
    }
    return c.else_expr ? walk(**c.else_expr, depth + 1) : Status{};
  }

  bool element_full() const {
    // Auto counts as full only in output mode Elements; otherwise only an explicit Full detail
    // does.
    if (std::holds_alternative<GraphOutputAuto>(projection_)) return mode_ == GraphOutputMode::Elements;
    const auto* d = std::get_if<GraphElementDetail>(&projection_);
    return d != nullptr && *d == GraphElementDetail::Full;
  }
  bool element_compact() const {
    const auto* d = std::get_if<GraphElementDetail>(&projection_);
    return d != nullptr && *d == GraphElementDetail::Compact;
  }
  const GraphSelectedProjection* selected() const { return std::get_if<GraphSelectedProjection>(&projection_); }

  // Returns nullopt when nothing at all is selected. Any selected field yields needs, even labels,
  // weight or updated_at, which GraphNodeNeeds has no flags for; selecting only labels gives needs
  // with no properties, no key and no created_at.
  static std::optional<GraphNodeNeeds> selected_node(const GraphSelectedNodeProjection& n) {
    if (!(n.labels || n.key || !n.props.is_none() || n.weight || n.created_at || n.updated_at ||
          n.vectors != GraphVectorSelection::None)) {
      return std::nullopt;
    }
    return GraphNodeNeeds{n.props, n.key, n.created_at, n.vectors};
  }
  // As for nodes: any selected edge field produces needs, but only props and created_at are
  // carried over.
  static std::optional<GraphEdgeNeeds> selected_edge(const GraphSelectedEdgeProjection& e) {
    if (!(e.from || e.to || e.label || !e.props.is_none() || e.weight || e.created_at || e.updated_at ||
          e.valid_from || e.valid_to)) {
      return std::nullopt;
    }
    return GraphEdgeNeeds{e.props, e.created_at};
  }

  // The node and edge needs the projection implies for one element.
 public:
  // A selected projection for another element kind gives nullopt. Compact needs only the key, and
  // neither full nor compact gives nullopt.
  std::optional<GraphNodeNeeds> implied_node() const {
    if (const auto* s = selected()) {
      if (const auto* n = std::get_if<GraphSelectedNodeProjection>(s)) return selected_node(*n);
      return std::nullopt;
    }
    if (element_full()) return full_node(include_vectors_);
    if (element_compact()) return GraphNodeNeeds{PropertySelection::none(), true, false, GraphVectorSelection::None};
    return std::nullopt;
  }
  std::optional<GraphEdgeNeeds> implied_edge() const {
    if (const auto* s = selected()) {
      if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(s)) return selected_edge(*e);
      return std::nullopt;
    }
    if (element_full()) return full_edge();
    // Compact edges need only what a default GraphEdgeNeeds asks for.
    if (element_compact()) return GraphEdgeNeeds{};
    return std::nullopt;
  }

 private:

  // Fails on an alias the scope does not know. A selected projection is recorded by its own
  // element kind, whatever kind the alias's slot is.
  [[gnu::noinline]] Status binding(const std::string& alias) {
    auto ref = scope_.lookup(alias);
    if (!ref) return fail(invalid(fmt::format("graph row return references unknown alias '{}'", alias)));
    constexpr GraphNeedClass kCls = GraphNeedClass::Output;
    if (const auto* s = selected()) {
      if (const auto* n = std::get_if<GraphSelectedNodeProjection>(s)) {
        auto needs = selected_node(*n);
        return needs ? add_entry(out_.nodes, alias, *needs, kCls) : Status{};
      }
      if (const auto* e = std::get_if<GraphSelectedEdgeProjection>(s)) {
        auto needs = selected_edge(*e);
        return needs ? add_entry(out_.edges, alias, *needs, kCls) : Status{};
      }
      // The remaining selected alternative is taken to be a path projection, and its needs come
      // from graph_needs_from_selection.
      auto needs = graph_needs_from_selection(std::get<GraphSelectedPathProjection>(*s));
      return needs ? add_entry(out_.paths, alias, *needs, kCls) : Status{};
    }
    const bool full = element_full();
    const bool compact = element_compact();
    // IdOnly, and Auto outside mode Elements, need nothing beyond the element ids.
    if (!full && !compact) return {};
    switch (ref->kind) {
      case GraphRowSlotKind::Node:
        // implied_node has a value here because there is no selected projection and full or
        // compact holds; the same applies to implied_edge below.
        return add_entry(out_.nodes, alias, *implied_node(), kCls);
      case GraphRowSlotKind::Edge:
        return add_entry(out_.edges, alias, *implied_edge(), kCls);
      // A returned path needs node and edge fields under the same projection, plus both id lists
      // to assemble it.
      case GraphRowSlotKind::Path: {
        GraphPathNeeds path;
        path.nodes = implied_node();
        path.edges = implied_edge();
        path.node_ids = true;
        path.edge_ids = true;
        return add_entry(out_.paths, alias, path, kCls);
      }
      default:
        return {};  // scalar slots carry their own value
    }
  }

  [[gnu::noinline]] Status function(const GraphExprFunction& fn) {
    using F = GraphScalarFunction;
    // Acts only on calls whose first argument is a plain binding to a path slot; any other call
    // adds nothing here.
    if (fn.args.empty() || fn.args[0].kind() != GraphExprKind::Binding) return {};
    const std::string& alias = fn.args[0].as<GraphExprBinding>().alias;
    auto ref = scope_.lookup(alias);
    if (!ref || ref->kind != GraphRowSlotKind::Path) return {};
    GraphPathNeeds path;
    switch (fn.name) {
      case F::StartNode:
      case F::EndNode:
      case F::Nodes: {
        auto node = implied_node();
        if (!node) return {};
        (fn.name == F::StartNode ? path.start : fn.name == F::EndNode ? path.end : path.nodes) = std::move(*node);
        path.node_ids = true;
        break;
      }
      case F::Relationships: {
        auto edge = implied_edge();
        if (!edge) return {};
        path.edges = std::move(*edge);
        path.edge_ids = true;
        break;
      }
      default:
        return {};
    }
    // Recorded as Output, merging with any other needs on the same path alias.
    return add_entry(out_.paths, alias, path, GraphNeedClass::Output);
  }

  const GraphBindingScope& scope_;
  const GraphOutputProjection& projection_;
  GraphOutputMode mode_;
  bool include_vectors_;
  GraphOutputNeeds& out_;
};

}  // namespace

Status graph_output_needs_merge(GraphOutputNeeds& acc, const GraphOutputNeeds& incoming, GraphNeedClass cls) {
  // Works on a copy and assigns only after all five maps merge, so on failure `acc` is untouched.
  // The maps merge in the order nodes, edges, paths, hidden edges, hidden paths.
  GraphOutputNeeds copy = acc;
  if (auto st = merge_map(copy.nodes, incoming.nodes, cls); !st) return st;
  if (auto st = merge_map(copy.edges, incoming.edges, cls); !st) return st;
  if (auto st = merge_map(copy.paths, incoming.paths, cls); !st) return st;
  if (auto st = merge_map(copy.hidden_edges, incoming.hidden_edges, cls); !st) return st;
  if (auto st = merge_map(copy.hidden_paths, incoming.hidden_paths, cls); !st) return st;
  acc = std::move(copy);
  return {};
}

Result<GraphNeedGroups> graph_need_groups_validate(GraphOutputNeeds verifier, GraphOutputNeeds residual,
                                                  GraphOutputNeeds order, GraphOutputNeeds output) {
  // The groups are filled only after all four validations succeed; the first failure, in class
  // order, is returned.
  GraphNeedGroups groups;
  auto v = graph_output_needs_validate(std::move(verifier), GraphNeedClass::Verifier);
  if (!v) return fail(std::move(v.error()));
  auto r = graph_output_needs_validate(std::move(residual), GraphNeedClass::Residual);
  if (!r) return fail(std::move(r.error()));
  auto o = graph_output_needs_validate(std::move(order), GraphNeedClass::Order);
  if (!o) return fail(std::move(o.error()));
  auto out = graph_output_needs_validate(std::move(output), GraphNeedClass::Output);
  if (!out) return fail(std::move(out.error()));
  groups.verifier = std::move(*v);
  groups.residual = std::move(*r);
  groups.order = std::move(*o);
  groups.output = std::move(*out);
  return groups;
}

Result<GraphNeedGroups> graph_row_collect_output_needs(const GraphBindingScope& scope,
                                                       std::span<const GraphNodePattern> nodes,
                                                       std::span<const GraphPatternPiece> pieces,
                                                       const GraphExpr* where_, std::span<const GraphOrderItem> order_by,
                                                       std::span<const GraphProjectItem> return_items,
                                                       GraphOutputMode mode, bool include_vectors) {
  // Each class gets its own accumulator. `fresh` is reused as scratch and reset between phases.
  GraphOutputNeeds verifier, residual, order, output;

  GraphOutputNeeds fresh;
  for (const GraphNodePattern& n : nodes) {
    if (!n.filter) continue;
    auto needs = node_filter_needs(*n.filter);
    if (!needs) return fail(std::move(needs.error()));
    // Node filters are keyed by pattern alias; the same alias filtered twice merges into one
    // entry.
    if (auto st = add_entry(fresh.nodes, n.alias, *needs, GraphNeedClass::Verifier); !st) {
      return fail(std::move(st.error()));
    }
  }
  // A new PieceFilterNeeds starts counting ordinals at 0, the same start graph_row_assign_slots
  // uses for hidden occurrences.
  if (auto st = PieceFilterNeeds(scope, fresh).walk(pieces, 0); !st) return fail(std::move(st.error()));
  if (auto st = graph_output_needs_merge(verifier, fresh, GraphNeedClass::Verifier); !st) {
    return fail(std::move(st.error()));
  }

  fresh = {};
  if (where_ != nullptr) {
    if (auto st = graph_expr_collect_needs(*where_, scope, fresh, GraphNeedClass::Residual); !st) {
      return fail(std::move(st.error()));
    }
  }
  // Optional-group WHERE clauses are added after the top-level WHERE, all under the Residual
  // class.
  if (auto st = optional_where_needs(pieces, scope, fresh, 0); !st) return fail(std::move(st.error()));
  if (auto st = graph_output_needs_merge(residual, fresh, GraphNeedClass::Residual); !st) {
    return fail(std::move(st.error()));
  }

  fresh = {};
  for (const GraphOrderItem& item : order_by) {
    if (auto st = graph_expr_collect_needs(item.expr, scope, fresh, GraphNeedClass::Order); !st) {
      return fail(std::move(st.error()));
    }
  }
  if (auto st = graph_output_needs_merge(order, fresh, GraphNeedClass::Order); !st) return fail(std::move(st.error()));

  fresh = {};
  for (const GraphProjectItem& item : return_items) {
    // Each return item adds two sets of needs: what its expression reads, then what its projection
    // implies for the elements it returns.
    if (auto st = graph_expr_collect_needs(item.expr, scope, fresh, GraphNeedClass::Output); !st) {
      return fail(std::move(st.error()));
    }
    if (auto st = ProjectionNeeds(scope, item.projection, mode, include_vectors, fresh).walk(item.expr, 0); !st) {
      return fail(std::move(st.error()));
    }
  }
  if (auto st = graph_output_needs_merge(output, fresh, GraphNeedClass::Output); !st) {
    return fail(std::move(st.error()));
  }

  // The accumulators move into validation, so each class is validated only after all its needs
  // have been merged.
  return graph_need_groups_validate(std::move(verifier), std::move(residual), std::move(order), std::move(output));
}

std::optional<GraphNodeNeeds> graph_projection_node_needs(const GraphOutputProjection& projection,
                                                          GraphOutputMode mode, bool include_vectors) {
  // implied_node uses neither the scope nor the output needs, so an empty scope and a throwaway
  // output are enough.
  const GraphBindingScope scope;
  GraphOutputNeeds unused;
  return ProjectionNeeds(scope, projection, mode, include_vectors, unused).implied_node();
}

std::optional<GraphEdgeNeeds> graph_projection_edge_needs(const GraphOutputProjection& projection,
                                                          GraphOutputMode mode) {
  const GraphBindingScope scope;
  GraphOutputNeeds unused;
  // include_vectors is passed as false because edge needs never carry vectors.
  return ProjectionNeeds(scope, projection, mode, false, unused).implied_edge();
}

}  // namespace velvaroot
