/*
 * Turns the binding rows of a cut page into output values, and works out which record fields still
 * need loading before that happens. graph_row_project_row runs graph_row_project_item once per
 * return item. project_expr recurses through literal lists and maps and takes a shortcut for path
 * element functions on a path slot; anything else is evaluated and converted with the item's
 * projection and the output mode. The missing_* helpers reduce a requested need, field by field,
 * against what was already loaded, and graph_output_needs_missing applies them to each of the five
 * need maps.
 */
#include "rows/plan/projection.hpp"

#include <algorithm>
#include <fmt/core.h>
#include <utility>

#include "rows/expr/eval.hpp"
#include "rows/plan/output.hpp"

namespace velvaroot {

namespace {

// Output resolution reads loaded fields from the rows themselves: the page hydrated them in place.
const GraphLoadedNodes& no_loaded_nodes() {
  // Function-local statics give one shared empty map, built on first use, so convert can hand out
  // references without allocating per value.
  static const GraphLoadedNodes empty;
  return empty;
}
const GraphLoadedEdges& no_loaded_edges() {
  static const GraphLoadedEdges empty;
  return empty;
}

// Every value, whether evaluated or read from a path, passes through the item's projection, the
// request's mode and its vector flag here, so the path shortcut and general evaluation produce the
// same output shape.
Result<GraphValue> convert(const GraphRowValue& value, const GraphCompiledProjectItem& item,
                           const GraphOutputOptions& output) {
  return graph_value_to_output(value, item.projection, output.mode, output.include_vectors, no_loaded_nodes(),
                               no_loaded_edges());
}

// Only these four functions have a path shortcut; project_expr's Function case checks this before
// looking at the argument.
bool is_path_element_function(GraphScalarFunction f) noexcept {
  return f == GraphScalarFunction::StartNode || f == GraphScalarFunction::EndNode || f == GraphScalarFunction::Nodes ||
         f == GraphScalarFunction::Relationships;
}

// A path may carry loaded node records for only part of its ids. Past nodes.size(), the binding is
// built as unloaded from the id alone; callers keep i below node_ids.size().
GraphNodeBinding path_node(const GraphPathBinding& path, std::size_t i) {
  return i < path.nodes.size() ? path.nodes[i] : GraphNodeBinding::unloaded(path.node_ids[i]);
}
// Same fallback for edges, keyed by edge_ids.
GraphEdgeBinding path_edge(const GraphPathBinding& path, std::size_t i) {
  return i < path.edges.size() ? path.edges[i] : GraphEdgeBinding::unloaded(path.edge_ids[i]);
}

// startNode, endNode, nodes and relationships of a path slot, taken from the bound path without building a
// path value; each element keeps its record when the page loaded it.
Result<GraphValue> project_path_function(const GraphBindingRow& row, GraphScalarFunction f, const GraphSlotRef& slot,
                                         const GraphCompiledProjectItem& item, const GraphOutputOptions& output) {
  // A failing slot lookup propagates its error, while a null path pointer yields a null value
  // rather than a failure.
  auto bound = row.path_slot(slot.index, slot.kind);
  if (!bound) return fail(std::move(bound.error()));
  const GraphPathBinding* path = *bound;
  if (path == nullptr) return GraphValue{};
  switch (f) {
    case GraphScalarFunction::StartNode:
    case GraphScalarFunction::EndNode: {
      if (path->node_ids.empty()) {
        return fail(EngineError::invalid_operation(fmt::format("graph row function {} received a path with no node ids",
                                                               graph_scalar_function_name(f))));
      }
      // Picks the first or last node id: for node ids [4, 9, 2], startNode uses index 0 and
      // endNode uses index 2.
      const std::size_t at = f == GraphScalarFunction::StartNode ? 0 : path->node_ids.size() - 1;
      return convert(GraphRowValue(path_node(*path, at)), item, output);
    }
    case GraphScalarFunction::Nodes: {
      GraphRowList nodes;
      nodes.reserve(path->node_ids.size());
      for (std::size_t i = 0; i < path->node_ids.size(); ++i) nodes.emplace_back(path_node(*path, i));
      return convert(GraphRowValue(std::move(nodes)), item, output);
    }
    // Only Relationships reaches this branch, because is_path_element_function admits just four
    // functions and the other three are handled above; the list holds one element per edge id.
    default: {
      GraphRowList edges;
      edges.reserve(path->edge_ids.size());
      for (std::size_t i = 0; i < path->edge_ids.size(); ++i) edges.emplace_back(path_edge(*path, i));
      return convert(GraphRowValue(std::move(edges)), item, output);
    }
  }
}

// Literal nesting is bounded: compilation refuses expressions nested beyond kGraphMaxNesting.
Result<GraphValue> project_expr(const GraphBindingRow& row, const CompiledGraphExpr& expr,
                                const GraphCompiledProjectItem& item, const GraphOutputOptions& output,
                                std::size_t depth) {
  // Checked before recursing, so a literal nested too deeply fails with an error instead of
  // growing the stack; depth 0 is the item's top expression.
  if (depth > kGraphMaxNesting) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph row return item nests deeper than {} levels", kGraphMaxNesting)));
  }
  switch (expr.kind()) {
    case CompiledGraphExprKind::List: {
      const CompiledGraphExprList& elements = expr.as<CompiledGraphExprList>();
      GraphValueList out;
      out.reserve(elements.size());
      for (const CompiledGraphExpr& element : elements) {
        // Each element is projected under the same item projection at depth + 1, and the first
        // failing element fails the whole list.
        auto v = project_expr(row, element, item, output, depth + 1);
        if (!v) return fail(std::move(v.error()));
        out.push_back(std::move(*v));
      }
      return GraphValue(std::move(out));
    }
    case CompiledGraphExprKind::Map: {
      // The compiled map is ordered by key bytes, which is the output order.
      GraphValueMap out;
      for (const auto& [key, value_expr] : expr.as<CompiledGraphExprMap>()) {
        auto v = project_expr(row, value_expr, item, output, depth + 1);
        if (!v) return fail(std::move(v.error()));
        // Hinting at the end makes each insert constant time, because keys arrive in ascending
        // order.
        out.emplace_hint(out.end(), key, std::move(*v));
      }
      return GraphValue(std::move(out));
    }
    case CompiledGraphExprKind::Function: {
      const CompiledFunction& call = expr.as<CompiledFunction>();
      // The shortcut needs exactly one argument that is a direct binding to a path slot; any other
      // shape breaks out to general evaluation below.
      if (is_path_element_function(call.name) && call.args.size() == 1 &&
          call.args[0].kind() == CompiledGraphExprKind::Binding) {
        const GraphSlotRef& slot = call.args[0].as<CompiledBinding>().slot;
        if (slot.kind == GraphRowSlotKind::Path) return project_path_function(row, call.name, slot, item, output);
      }
      break;
    }
    default:
      break;
  }
  // Reached for every kind other than literal lists and maps, and for function calls that did not
  // take the path shortcut.
  auto value = graph_row_eval_expr(expr, row);
  if (!value) return fail(std::move(value.error()));
  return convert(*value, item, output);
}

// ---- Needs still to load.

PropertySelection missing_props(const PropertySelection& requested, const PropertySelection& loaded) {
  // Nothing is left to load when nothing is asked or everything is loaded, and asking for all
  // against a partial load needs all again. Otherwise the requested keys absent from the loaded
  // ones remain, in requested order: [a, b, c] against loaded [b] leaves [a, c], and an empty
  // remainder becomes none.
  if (requested.is_none() || loaded.is_all()) return PropertySelection::none();
  if (requested.is_all()) return PropertySelection::all();
  const std::vector<std::string>& want = *requested.key_list();
  const std::vector<std::string>* have = loaded.key_list();
  // When loaded holds no key list, every requested key is still needed.
  if (have == nullptr) return requested;
  std::vector<std::string> rest;
  for (const std::string& key : want) {
    if (std::find(have->begin(), have->end(), key) == have->end()) rest.push_back(key);
  }
  if (rest.empty()) return PropertySelection::none();
  return PropertySelection::keys(std::move(rest));
}

// Each vector kind is needed when it is requested and not yet loaded: requested Both against
// loaded Dense gives Sparse, and requested Dense against loaded Both gives None.
GraphVectorSelection missing_vectors(GraphVectorSelection requested, GraphVectorSelection loaded) noexcept {
  const bool dense = selects_dense(requested) && !selects_dense(loaded);
  const bool sparse = selects_sparse(requested) && !selects_sparse(loaded);
  if (dense && sparse) return GraphVectorSelection::Both;
  if (dense) return GraphVectorSelection::Dense;
  if (sparse) return GraphVectorSelection::Sparse;
  return GraphVectorSelection::None;
}

// An alias never loaded needs its request whole; otherwise nullopt signals that nothing remains,
// which reduce_map uses to drop the entry.
std::optional<GraphNodeNeeds> missing_node(const GraphNodeNeeds& requested, const GraphNodeNeeds* loaded) {
  if (loaded == nullptr) return requested;
  GraphNodeNeeds out;
  out.props = missing_props(requested.props, loaded->props);
  out.key = requested.key && !loaded->key;
  out.created_at = requested.created_at && !loaded->created_at;
  out.vectors = missing_vectors(requested.vectors, loaded->vectors);
  if (out.props.is_none() && !out.key && !out.created_at && out.vectors == GraphVectorSelection::None) {
    return std::nullopt;
  }
  return out;
}

// Works like missing_node, but edges carry only properties and created_at.
std::optional<GraphEdgeNeeds> missing_edge(const GraphEdgeNeeds& requested, const GraphEdgeNeeds* loaded) {
  if (loaded == nullptr) return requested;
  GraphEdgeNeeds out;
  out.props = missing_props(requested.props, loaded->props);
  out.created_at = requested.created_at && !loaded->created_at;
  if (out.props.is_none() && !out.created_at) return std::nullopt;
  return out;
}

template <class T>
const T* part(const std::optional<T>* loaded) {
  return loaded != nullptr && loaded->has_value() ? &**loaded : nullptr;
}

// Each requested part is reduced against the same loaded part, and a part not requested stays
// empty. The result is dropped when no part and neither id flag remains.
std::optional<GraphPathNeeds> missing_path(const GraphPathNeeds& requested, const GraphPathNeeds* loaded) {
  if (loaded == nullptr) return requested;
  GraphPathNeeds out;
  if (requested.start) out.start = missing_node(*requested.start, part(&loaded->start));
  if (requested.end) out.end = missing_node(*requested.end, part(&loaded->end));
  if (requested.nodes) out.nodes = missing_node(*requested.nodes, part(&loaded->nodes));
  if (requested.edges) out.edges = missing_edge(*requested.edges, part(&loaded->edges));
  out.node_ids = requested.node_ids && !loaded->node_ids;
  out.edge_ids = requested.edge_ids && !loaded->edge_ids;
  if (!out.start && !out.end && !out.nodes && !out.edges && !out.node_ids && !out.edge_ids) return std::nullopt;
  return out;
}

template <class Map, class Reduce>
void reduce_map(const Map& requested, const Map& loaded, Map& out, Reduce reduce) {
  for (const auto& [name, needs] : requested) {
    const auto found = loaded.find(name);
    auto rest = reduce(needs, found == loaded.end() ? nullptr : &found->second);
    if (rest) out.emplace_hint(out.end(), name, std::move(*rest));
  }
}

}  // namespace

Result<GraphValue> graph_row_project_item(const GraphBindingRow& row, const GraphCompiledProjectItem& item,
                                          const GraphOutputOptions& output) {
  return project_expr(row, item.expr, item, output, 0);
}

Result<std::vector<GraphValue>> graph_row_project_row(const GraphBindingRow& row,
                                                      std::span<const GraphCompiledProjectItem> items,
                                                      const GraphOutputOptions& output) {
  // The first failing item returns its error, and the values already projected are discarded.
  std::vector<GraphValue> out;
  out.reserve(items.size());
  for (const GraphCompiledProjectItem& item : items) {
    auto v = graph_row_project_item(row, item, output);
    if (!v) return fail(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Reduces the five need maps independently, with hidden edges and hidden paths reusing the edge
// and path reducers.
GraphOutputNeeds graph_output_needs_missing(const GraphOutputNeeds& requested, const GraphOutputNeeds& loaded) {
  GraphOutputNeeds out;
  reduce_map(requested.nodes, loaded.nodes, out.nodes, missing_node);
  reduce_map(requested.edges, loaded.edges, out.edges, missing_edge);
  reduce_map(requested.paths, loaded.paths, out.paths, missing_path);
  reduce_map(requested.hidden_edges, loaded.hidden_edges, out.hidden_edges, missing_edge);
  reduce_map(requested.hidden_paths, loaded.hidden_paths, out.hidden_paths, missing_path);
  return out;
}

// Checks for entries only, across all five maps.
bool graph_output_needs_empty(const GraphOutputNeeds& needs) noexcept {
  return needs.nodes.empty() && needs.edges.empty() && needs.paths.empty() && needs.hidden_edges.empty() &&
         needs.hidden_paths.empty();
}

}  // namespace velvaroot
