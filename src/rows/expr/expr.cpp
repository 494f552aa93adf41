/*
 * Converts request parameters and stored graph values into evaluation values, and names scalar and
 * aggregate functions. Parameter conversion is a plain recursive copy that cannot fail.
 * Stored-value conversion tracks depth against kGraphMaxNesting and fails on values nested too
 * deep, on node or edge values without an id, and on paths whose ids cannot form a binding. Node
 * and edge ids become bindings with nothing loaded, so later field reads on them fail while id()
 * still succeeds.
 */
#include "rows/expr/expr.hpp"

namespace velvaroot {

// The name is taken from the function catalogue entry, the same table that supplies arities.
std::string_view graph_scalar_function_name(GraphScalarFunction f) noexcept { return function_entry(f).gql_name; }

std::string_view graph_aggregate_function_name(GraphAggregateFunction f) noexcept {
  // Indexed by enumerator value, so the order must match GraphAggregateFunction exactly; a new
  // enumerator needs its name appended here.
  static constexpr std::string_view kNames[] = {"count", "sum", "avg", "min", "max", "collect"};
  return kNames[static_cast<std::size_t>(f)];
}

GraphRowValue graph_row_value_from_param(const GraphParamValue& value) {
  // Parameters are bounded in depth where they are built (the request conversion), like stored values.
  switch (value.kind()) {
    case GraphParamKind::Null:
      return {};
    case GraphParamKind::Bool:
      return value.as<bool>();
    case GraphParamKind::Int:
      return value.as<std::int64_t>();
    case GraphParamKind::UInt:
      return value.as<std::uint64_t>();
    case GraphParamKind::Float:
      return value.as<double>();
    case GraphParamKind::String:
      return value.as<std::string>();
    case GraphParamKind::Bytes:
      return value.as<GraphBytes>();
    // Elements are converted recursively in order, with no depth check at this level.
    case GraphParamKind::List: {
      GraphRowList out;
      out.reserve(value.as<GraphParamList>().size());
      for (const GraphParamValue& e : value.as<GraphParamList>()) out.push_back(graph_row_value_from_param(e));
      return out;
    }
    case GraphParamKind::Map: {
      GraphRowMap out;
      for (const auto& [k, v] : value.as<GraphParamMap>())
        out.emplace_hint(out.end(), k, graph_row_value_from_param(v));
      return out;
    }
  }
  // Reached only for a kind value outside the enumerators; yields Null.
  return {};
}

namespace {

Result<GraphRowValue> from_value(const GraphValue& value, std::size_t depth) {
  // Depth rises by one per list or map level from 0 at the root; exceeding the limit fails the
  // whole conversion.
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  switch (value.kind()) {
    case GraphValueKind::Null:
      return GraphRowValue{};
    case GraphValueKind::Bool:
      return GraphRowValue(value.as<bool>());
    case GraphValueKind::Int:
      return GraphRowValue(value.as<std::int64_t>());
    case GraphValueKind::UInt:
      return GraphRowValue(value.as<std::uint64_t>());
    case GraphValueKind::Float:
      return GraphRowValue(value.as<double>());
    case GraphValueKind::String:
      return GraphRowValue(value.as<std::string>());
    case GraphValueKind::Bytes:
      return GraphRowValue(value.as<GraphBytes>());
    case GraphValueKind::List: {
      GraphRowList out;
      out.reserve(value.as<GraphValueList>().size());
      for (const GraphValue& e : value.as<GraphValueList>()) {
        auto v = from_value(e, depth + 1);
        // The first failing element ends the conversion with its error.
        if (!v) return fail(std::move(v.error()));
        out.push_back(std::move(*v));
      }
      return GraphRowValue(std::move(out));
    }
    case GraphValueKind::Map: {
      GraphRowMap out;
      for (const auto& [k, e] : value.as<GraphValueMap>()) {
        auto v = from_value(e, depth + 1);
        if (!v) return fail(std::move(v.error()));
        out.emplace_hint(out.end(), k, std::move(*v));
      }
      return GraphRowValue(std::move(out));
    }
    case GraphValueKind::NodeId:
      // An id reference becomes a binding with nothing loaded: id() works on it, while labels or
      // properties fail as not loaded.
      return GraphRowValue(GraphNodeBinding::unloaded(value.as<GraphNodeIdRef>().id));
    case GraphValueKind::EdgeId:
      return GraphRowValue(GraphEdgeBinding::unloaded(value.as<GraphEdgeIdRef>().id));
    case GraphValueKind::Node: {
      const GraphNodeValue& node = value.as<GraphNodeValue>();
      // Bindings are keyed by id, so a node value without one cannot become a binding.
      if (!node.id) {
        return fail(
            EngineError::invalid_operation("graph row synthetic node values used in expressions must include id"));
      }
      return GraphRowValue(GraphNodeBinding::with_value(*node.id, node));
    }
    case GraphValueKind::Edge: {
      const GraphEdgeValue& edge = value.as<GraphEdgeValue>();
      if (!edge.id) {
        return fail(
            EngineError::invalid_operation("graph row synthetic edge values used in expressions must include id"));
      }
      return GraphRowValue(GraphEdgeBinding::with_value(*edge.id, edge));
    }
    case GraphValueKind::Path: {
      const GraphPathValue& path = value.as<GraphPathValue>();
      // The path becomes a binding built from its ids with no entries loaded; any failure to build
      // it is passed on.
      auto binding = graph_path_binding_from_ids(path.node_ids, path.edge_ids);
      if (!binding) return fail(std::move(binding.error()));
      return GraphRowValue(std::move(*binding));
    }
  }
  return GraphRowValue{};
}

}  // namespace

Result<GraphRowValue> graph_row_value_from_value(const GraphValue& value) {
  return from_value(value, 0);
}

}  // namespace velvaroot
