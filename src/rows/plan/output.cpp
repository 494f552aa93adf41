/*
 * Turns graph row values into output values for returned rows. graph_value_to_output first
 * resolves every node, edge and path binding against the loaded node and edge tables. It then
 * picks a conversion from the projection (ids only, an element detail level, or selected fields),
 * and uses the output mode only when the projection is none of these. All three conversions share
 * one recursive walk that rebuilds lists and maps element by element under the kGraphMaxNesting
 * limit and hands every other value to a per-conversion leaf function. Missing loaded data
 * surfaces as a missing-field error naming the field. graph_needs_from_selection works out, from a
 * path selection, what must be loaded for the nodes and edges.
 */
#include "rows/plan/output.hpp"

#include "rows/values/binding.hpp"
#include "rows/expr/eval.hpp"

namespace velvaroot {

namespace {

// Reported when a value's kind has no matching alternative in the selected projection, or when a
// non-null scalar meets a selected projection.
EngineError kind_mismatch() {
  return EngineError::invalid_operation("graph row selected projection kind does not match expression value");
}

// ---------------------------------------------------------------------------------------------------
// Resolution.

template <class Binding, class Table>
Binding resolve_binding(const Binding& b, const Table& table) {
  // When the id is not in the table, the binding comes back unchanged, with whatever value pointer
  // it already had (possibly null). When found, the table's mapped value is copied into a new
  // shared const object, so the table must map ids to the binding's value type.
  auto it = table.find(b.id);
  if (it == table.end()) return b;
  using Value = typename Table::mapped_type;
  return Binding{b.id, std::make_shared<const Value>(it->second)};
}

// Depth starts at 0 and grows by one per list or map level. For example, the elements of a list
// inside a list are visited at depth 2, and the walk fails once a level exceeds kGraphMaxNesting.
// Scalars and any other kinds pass through untouched.
Result<GraphRowValue> resolve(const GraphRowValue& v, const GraphLoadedNodes& nodes, const GraphLoadedEdges& edges,
                              std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  switch (v.kind()) {
    case GraphRowKind::List: {
      GraphRowList out;
      out.reserve(v.as<GraphRowList>().size());
      for (const GraphRowValue& e : v.as<GraphRowList>()) {
        auto r = resolve(e, nodes, edges, depth + 1);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return GraphRowValue(std::move(out));
    }
    case GraphRowKind::Map: {
      GraphRowMap out;
      for (const auto& [k, e] : v.as<GraphRowMap>()) {
        auto r = resolve(e, nodes, edges, depth + 1);
        if (!r) return r;
        // Keys arrive in the source map's iteration order, so each one is hinted at the end of the
        // output map.
        out.emplace_hint(out.end(), k, std::move(*r));
      }
      return GraphRowValue(std::move(out));
    }
    case GraphRowKind::Node:
      return GraphRowValue(resolve_binding(v.as<GraphNodeBinding>(), nodes));
    case GraphRowKind::Edge:
      return GraphRowValue(resolve_binding(v.as<GraphEdgeBinding>(), edges));
    case GraphRowKind::Path: {
      const GraphPathBinding& p = v.as<GraphPathBinding>();
      std::vector<GraphNodeBinding> node_entries;
      node_entries.reserve(p.nodes.size());
      for (const GraphNodeBinding& n : p.nodes) node_entries.push_back(resolve_binding(n, nodes));
      std::vector<GraphEdgeBinding> edge_entries;
      edge_entries.reserve(p.edges.size());
      for (const GraphEdgeBinding& e : p.edges) edge_entries.push_back(resolve_binding(e, edges));
      // The path is rebuilt with its original node and edge id sequences but with the resolved
      // bindings. A failure from the builder is returned as this value's error.
      auto path =
          graph_row_build_synthetic_path(p.node_ids, p.edge_ids, std::move(node_entries), std::move(edge_entries));
      if (!path) return fail(std::move(path.error()));
      return GraphRowValue(std::move(*path));
    }
    default:
      return v;
  }
}

// Scalars copy to the output variant of the same name; nullopt for the other kinds.
std::optional<GraphValue> scalar_output(const GraphRowValue& v) {
  switch (v.kind()) {
    case GraphRowKind::Null:
      return GraphValue{};
    case GraphRowKind::Bool:
      return GraphValue(v.as<bool>());
    case GraphRowKind::Int:
      return GraphValue(v.as<std::int64_t>());
    case GraphRowKind::UInt:
      return GraphValue(v.as<std::uint64_t>());
    case GraphRowKind::Float:
      return GraphValue(v.as<double>());
    case GraphRowKind::String:
      return GraphValue(v.as<std::string>());
    case GraphRowKind::Bytes:
      return GraphValue(v.as<GraphBytes>());
    default:
      return std::nullopt;
  }
}

// Only the id sequences are kept; the trailing node and edge members stay unset, which is what
// id-only and IdOnly-detail paths return.
GraphPathValue path_ids(const GraphPathBinding& p) {
  return GraphPathValue{p.node_ids, p.edge_ids, {}, {}};
}

// Lists and maps element by element with the same conversion; `leaf` converts everything else.
template <class Leaf>
Result<GraphValue> convert(const GraphRowValue& v, std::size_t depth, Leaf& leaf) {
  // This mirrors the nesting limit in resolve, so a value that resolved at some depth converts at
  // the same depths.
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  if (v.kind() == GraphRowKind::List) {
    GraphValueList out;
    out.reserve(v.as<GraphRowList>().size());
    for (const GraphRowValue& e : v.as<GraphRowList>()) {
      auto c = convert(e, depth + 1, leaf);
      if (!c) return c;
      out.push_back(std::move(*c));
    }
    return GraphValue(std::move(out));
  }
  if (v.kind() == GraphRowKind::Map) {
    GraphValueMap out;
    for (const auto& [k, e] : v.as<GraphRowMap>()) {
      auto c = convert(e, depth + 1, leaf);
      if (!c) return c;
      out.emplace_hint(out.end(), k, std::move(*c));
    }
    return GraphValue(std::move(out));
  }
  // Everything that is not a list or map reaches the leaf, including null and plain scalars, so
  // each leaf must handle those itself.
  return leaf(v);
}

// Produces an empty (successful) status when the optional holds a value. Otherwise it builds the
// error from the given factory, using the context text and field name.
template <class T>
Status require(const std::optional<T>& field, EngineError (*missing)(std::string_view, std::string_view),
               std::string_view context, std::string_view name) {
  if (!field) return fail(missing(context, name));
  return {};
}

}  // namespace

Result<GraphRowValue> graph_value_resolve_for_output(const GraphRowValue& value, const GraphLoadedNodes& nodes,
                                                     const GraphLoadedEdges& edges) {
  return resolve(value, nodes, edges, 0);
}

Result<GraphValue> graph_value_to_id_output(const GraphRowValue& value) {
  // Scalars copy as they are, and nodes and edges become bare id values. Any remaining kind is
  // read as a path and reduced to its id sequences.
  auto leaf = [](const GraphRowValue& v) -> Result<GraphValue> {
    if (auto s = scalar_output(v)) return std::move(*s);
    if (v.kind() == GraphRowKind::Node) return GraphValue::node_id(v.as<GraphNodeBinding>().id);
    if (v.kind() == GraphRowKind::Edge) return GraphValue::edge_id(v.as<GraphEdgeBinding>().id);
    return GraphValue(path_ids(v.as<GraphPathBinding>()));
  };
  return convert(value, 0, leaf);
}

// The detail level decides what is required. IdOnly returns just the id. Compact needs labels and
// key. Full also needs props, weight, created_at and updated_at. The context text tells compact
// and full apart in the error message.
Result<GraphNodeValue> graph_node_element_output(const GraphNodeBinding& binding, GraphElementDetail detail,
                                                 bool include_vectors) {
  GraphNodeValue out;
  out.id = binding.id;
  if (detail == GraphElementDetail::IdOnly) return out;
  const std::string_view context = detail == GraphElementDetail::Compact ? "compact node element" : "full node element";
  const GraphNodeValue* v = binding.value.get();
  // A binding whose value was never loaded, for example one that resolve did not find in the
  // table, fails here for any detail above IdOnly.
  if (v == nullptr) return fail(graph_node_missing_field_error(context, "element"));
  if (auto st = require(v->labels, graph_node_missing_field_error, context, "labels"); !st) return fail(st.error());
  if (auto st = require(v->key, graph_node_missing_field_error, context, "key"); !st) return fail(st.error());
  out.labels = v->labels;
  out.key = v->key;
  if (detail == GraphElementDetail::Compact) return out;
  if (auto st = require(v->props, graph_node_missing_field_error, context, "props"); !st) return fail(st.error());
  if (auto st = require(v->weight, graph_node_missing_field_error, context, "weight"); !st) return fail(st.error());
  if (auto st = require(v->created_at, graph_node_missing_field_error, context, "created_at"); !st) {
    return fail(st.error());
  }
  if (auto st = require(v->updated_at, graph_node_missing_field_error, context, "updated_at"); !st) {
    return fail(st.error());
  }
  out.props = v->props;
  out.weight = v->weight;
  out.created_at = v->created_at;
  out.updated_at = v->updated_at;
  // Vectors are copied only on request and are never required, so an absent vector stays absent
  // without an error.
  if (include_vectors) {
    out.dense_vector = v->dense_vector;
    out.sparse_vector = v->sparse_vector;
  }
  return out;
}

Result<GraphEdgeValue> graph_edge_element_output(const GraphEdgeBinding& binding, GraphElementDetail detail) {
  GraphEdgeValue out;
  out.id = binding.id;
  if (detail == GraphElementDetail::IdOnly) return out;
  const std::string_view context = detail == GraphElementDetail::Compact ? "compact edge element" : "full edge element";
  const GraphEdgeValue* v = binding.value.get();
  if (v == nullptr) return fail(graph_edge_missing_field_error(context, "element"));
  auto req = [&](const auto& field, std::string_view name) {
    return require(field, graph_edge_missing_field_error, context, name);
  };
  // All three checks are built before the loop runs, but only the first failure in the order from,
  // to, label is reported.
  for (auto st : {req(v->from, "from"), req(v->to, "to"), req(v->label, "label")}) {
    if (!st) return fail(st.error());
  }
  out.from = v->from;
  out.to = v->to;
  out.label = v->label;
  if (detail == GraphElementDetail::Compact) return out;
  for (auto st : {req(v->props, "props"), req(v->weight, "weight"), req(v->created_at, "created_at"),
                  req(v->updated_at, "updated_at"), req(v->valid_from, "valid_from"), req(v->valid_to, "valid_to")}) {
    if (!st) return fail(st.error());
  }
  // Full detail copies the whole loaded value instead of going field by field, so fields of the
  // edge value not checked above come along too. The id is then taken from the binding.
  GraphEdgeValue full = *v;
  full.id = binding.id;
  return full;
}

Result<GraphValue> graph_value_to_element_output(const GraphRowValue& value, GraphElementDetail detail,
                                                 bool include_vectors) {
  // For paths, IdOnly stops at the id sequences. Other levels fill the nodes and edges lists with
  // element outputs at the same detail, and the first element that fails aborts the whole value.
  auto leaf = [&](const GraphRowValue& v) -> Result<GraphValue> {
    if (auto s = scalar_output(v)) return std::move(*s);
    if (v.kind() == GraphRowKind::Node) {
      auto n = graph_node_element_output(v.as<GraphNodeBinding>(), detail, include_vectors);
      if (!n) return fail(std::move(n.error()));
      return GraphValue(std::move(*n));
    }
    if (v.kind() == GraphRowKind::Edge) {
      auto e = graph_edge_element_output(v.as<GraphEdgeBinding>(), detail);
      if (!e) return fail(std::move(e.error()));
      return GraphValue(std::move(*e));
    }
    const GraphPathBinding& p = v.as<GraphPathBinding>();
    GraphPathValue out = path_ids(p);
    if (detail == GraphElementDetail::IdOnly) return GraphValue(std::move(out));
    out.nodes.emplace();
    out.nodes->reserve(p.nodes.size());
    for (const GraphNodeBinding& n : p.nodes) {
      auto node = graph_node_element_output(n, detail, include_vectors);
      if (!node) return fail(std::move(node.error()));
      out.nodes->push_back(std::move(*node));
    }
    out.edges.emplace();
    out.edges->reserve(p.edges.size());
    for (const GraphEdgeBinding& e : p.edges) {
      auto edge = graph_edge_element_output(e, detail);
      if (!edge) return fail(std::move(edge.error()));
      out.edges->push_back(std::move(*edge));
    }
    return GraphValue(std::move(out));
  };
  return convert(value, 0, leaf);
}

// When the selection is all, props are copied whole. A key list keeps only listed keys present in
// props, silently skipping the rest, so props {a:1, b:2} with keys [b, c] give {b:2}. Any other
// selection yields an empty map.
GraphValueMap graph_props_select(const GraphValueMap& props, const PropertySelection& selection) {
  if (selection.is_all()) return props;
  GraphValueMap out;
  if (const auto* keys = selection.key_list()) {
    for (const std::string& k : *keys) {
      auto it = props.find(k);
      if (it != props.end()) out.insert(*it);
    }
  }
  return out;
}

// The id is copied whenever it is selected, even without a loaded value. Every other selected
// field needs the loaded value and that field present, or it fails naming the field; fields not
// selected stay unset.
Result<GraphNodeValue> graph_selected_node_output(const GraphNodeBinding& binding, const GraphSelectedNodeProjection& n,
                                                  bool include_vectors) {
  constexpr std::string_view context = "selected node";
  const GraphNodeValue* v = binding.value.get();
  GraphNodeValue out;
  if (n.id) out.id = binding.id;
  auto missing = [&](std::string_view field) { return fail(graph_node_missing_field_error(context, field)); };
  auto take = [&](bool selected, const auto& field, auto& target, std::string_view name) -> Status {
    if (!selected) return {};
    if (v == nullptr || !field) return missing(name);
    target = field;
    return {};
  };
  // The conditional builds an optional temporary so that take is never handed a field read through
  // a null pointer; take then rejects a null value itself.
  if (auto st = take(n.labels, v ? v->labels : std::nullopt, out.labels, "labels"); !st) return fail(st.error());
  if (auto st = take(n.key, v ? v->key : std::nullopt, out.key, "key"); !st) return fail(st.error());
  // Props selection is checked with is_none rather than a flag; the chosen keys are filtered by
  // graph_props_select.
  if (!n.props.is_none()) {
    if (v == nullptr || !v->props) return missing("props");
    out.props = graph_props_select(*v->props, n.props);
  }
  if (auto st = take(n.weight, v ? v->weight : std::nullopt, out.weight, "weight"); !st) return fail(st.error());
  if (auto st = take(n.created_at, v ? v->created_at : std::nullopt, out.created_at, "created_at"); !st) {
    return fail(st.error());
  }
  if (auto st = take(n.updated_at, v ? v->updated_at : std::nullopt, out.updated_at, "updated_at"); !st) {
    return fail(st.error());
  }
  // Vectors need both include_vectors and a matching selection. Only the loaded value is required;
  // its vector fields are copied even when empty.
  if (include_vectors) {
    if (selects_dense(n.vectors)) {
      if (v == nullptr) return missing("element");
      out.dense_vector = v->dense_vector;
    }
    if (selects_sparse(n.vectors)) {
      if (v == nullptr) return missing("element");
      out.sparse_vector = v->sparse_vector;
    }
  }
  return out;
}

// Works like the selected node output, with from, to, label and the validity times as extra
// selectable fields, and no vectors.
Result<GraphEdgeValue> graph_selected_edge_output(const GraphEdgeBinding& binding,
                                                  const GraphSelectedEdgeProjection& e) {
  constexpr std::string_view context = "selected edge";
  const GraphEdgeValue* v = binding.value.get();
  GraphEdgeValue out;
  if (e.id) out.id = binding.id;
  auto take = [&](bool selected, const auto& field, auto& target, std::string_view name) -> Status {
    if (!selected) return {};
    if (v == nullptr || !field) return fail(graph_edge_missing_field_error(context, name));
    target = field;
    return {};
  };
  using OptId = std::optional<NodeId>;
  using OptTime = std::optional<std::int64_t>;
  if (auto st = take(e.from, v ? v->from : OptId{}, out.from, "from"); !st) return fail(st.error());
  if (auto st = take(e.to, v ? v->to : OptId{}, out.to, "to"); !st) return fail(st.error());
  // The explicit optional types give both branches of each conditional the same type as the loaded
  // field.
  if (auto st = take(e.label, v ? v->label : std::optional<std::string>{}, out.label, "label"); !st) {
    return fail(st.error());
  }
  if (!e.props.is_none()) {
    if (v == nullptr || !v->props) return fail(graph_edge_missing_field_error(context, "props"));
    out.props = graph_props_select(*v->props, e.props);
  }
  if (auto st = take(e.weight, v ? v->weight : std::optional<float>{}, out.weight, "weight"); !st) {
    return fail(st.error());
  }
  if (auto st = take(e.created_at, v ? v->created_at : OptTime{}, out.created_at, "created_at"); !st) {
    return fail(st.error());
  }
  if (auto st = take(e.updated_at, v ? v->updated_at : OptTime{}, out.updated_at, "updated_at"); !st) {
    return fail(st.error());
  }
  if (auto st = take(e.valid_from, v ? v->valid_from : OptTime{}, out.valid_from, "valid_from"); !st) {
    return fail(st.error());
  }
  if (auto st = take(e.valid_to, v ? v->valid_to : OptTime{}, out.valid_to, "valid_to"); !st) {
    return fail(st.error());
  }
  return out;
}

Result<GraphValue> graph_value_to_selected_output(const GraphRowValue& value, const GraphSelectedProjection& projection,
                                                  bool include_vectors) {
  // Null stays null. A node, edge or path needs the matching alternative in the selection, and any
  // other scalar fails as a kind mismatch. For paths, id sequences are copied only when selected,
  // and the nodes or edges lists appear only when their sub-selection is present.
  auto leaf = [&](const GraphRowValue& v) -> Result<GraphValue> {
    switch (v.kind()) {
      case GraphRowKind::Null:
        return GraphValue{};
      case GraphRowKind::Node: {
        const auto* n = std::get_if<GraphSelectedNodeProjection>(&projection);
        if (n == nullptr) return fail(kind_mismatch());
        auto out = graph_selected_node_output(v.as<GraphNodeBinding>(), *n, include_vectors);
        if (!out) return fail(std::move(out.error()));
        return GraphValue(std::move(*out));
      }
      case GraphRowKind::Edge: {
        const auto* e = std::get_if<GraphSelectedEdgeProjection>(&projection);
        if (e == nullptr) return fail(kind_mismatch());
        auto out = graph_selected_edge_output(v.as<GraphEdgeBinding>(), *e);
        if (!out) return fail(std::move(out.error()));
        return GraphValue(std::move(*out));
      }
      case GraphRowKind::Path: {
        const auto* p = std::get_if<GraphSelectedPathProjection>(&projection);
        if (p == nullptr) return fail(kind_mismatch());
        const GraphPathBinding& path = v.as<GraphPathBinding>();
        GraphPathValue out;
        if (p->node_ids) out.node_ids = path.node_ids;
        if (p->edge_ids) out.edge_ids = path.edge_ids;
        if (p->nodes) {
          out.nodes.emplace();
          for (const GraphNodeBinding& n : path.nodes) {
            auto node = graph_selected_node_output(n, *p->nodes, include_vectors);
            if (!node) return fail(std::move(node.error()));
            out.nodes->push_back(std::move(*node));
          }
        }
        if (p->edges) {
          out.edges.emplace();
          for (const GraphEdgeBinding& e : path.edges) {
            auto edge = graph_selected_edge_output(e, *p->edges);
            if (!edge) return fail(std::move(edge.error()));
            out.edges->push_back(std::move(*edge));
          }
        }
        return GraphValue(std::move(out));
      }
      default:
        return fail(kind_mismatch());
    }
  };
  return convert(value, 0, leaf);
}

Result<GraphValue> graph_value_to_output(const GraphRowValue& value, const GraphOutputProjection& projection,
                                         GraphOutputMode mode, bool include_vectors, const GraphLoadedNodes& nodes,
                                         const GraphLoadedEdges& edges) {
  // Resolving first gives the element conversions the loaded values. A value that is null after
  // resolution outputs null whatever the projection.
  auto resolved = graph_value_resolve_for_output(value, nodes, edges);
  if (!resolved) return fail(std::move(resolved.error()));
  if (resolved->is_null()) return GraphValue{};
  // An explicit projection takes precedence over the mode; the mode decides only when the
  // projection holds none of the three handled alternatives.
  if (std::holds_alternative<GraphOutputIdOnly>(projection)) return graph_value_to_id_output(*resolved);
  if (const auto* d = std::get_if<GraphElementDetail>(&projection)) {
    return graph_value_to_element_output(*resolved, *d, include_vectors);
  }
  if (const auto* s = std::get_if<GraphSelectedProjection>(&projection)) {
    return graph_value_to_selected_output(*resolved, *s, include_vectors);
  }
  switch (mode) {
    case GraphOutputMode::Ids:
      return graph_value_to_id_output(*resolved);
    case GraphOutputMode::Elements:
      return graph_value_to_element_output(*resolved, GraphElementDetail::Full, include_vectors);
    case GraphOutputMode::Projected:
      break;
  }
  // Projected mode has no default conversion, so it needs a selected projection and fails without
  // one.
  return fail(EngineError::invalid_operation("graph row projected output mode requires selected return projections"));
}

// Node needs are recorded only when the node selection asks for more than ids: labels, key,
// weight, created_at, updated_at, props or vectors. The same goes for edges. When anything is
// needed, the matching id flag is also set. A selection of only node_ids and edge_ids returns
// nullopt.
std::optional<GraphPathNeeds> graph_needs_from_selection(const GraphSelectedPathProjection& projection) {
  GraphPathNeeds needs;
  if (const auto& n = projection.nodes) {
    if (n->labels || n->key || n->weight || n->created_at || n->updated_at || !n->props.is_none() ||
        n->vectors != GraphVectorSelection::None) {
      // Only props, key, created_at and vectors are passed into the node needs; labels, weight and
      // updated_at count only toward deciding whether any needs exist.
      needs.nodes = GraphNodeNeeds{n->props, n->key, n->created_at, n->vectors};
      needs.node_ids = true;
    }
  }
  if (const auto& e = projection.edges) {
    if (e->from || e->to || e->label || e->weight || e->created_at || e->updated_at || e->valid_from || e->valid_to ||
        !e->props.is_none()) {
      needs.edges = GraphEdgeNeeds{e->props, e->created_at};
      needs.edge_ids = true;
    }
  }
  if (!needs.nodes && !needs.edges) return std::nullopt;
  return needs;
}

}  // namespace velvaroot
