// Output conversion: evaluation values (whose nodes and edges may carry only ids) become output cells.
// First the bindings take the values the page loaded for output (looked up by id), then the value is
// written in one of three forms: ids, elements with a fixed field set, or exactly the selected fields.
// A field a form needs that was not loaded is an error; a field a form does not produce is absent.
#pragma once

#include <optional>
#include <unordered_map>
#include <variant>

#include "common/engine_error.hpp"
#include "common/graph_vector_selection.hpp"
#include "rows/values/needs.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

enum class GraphElementDetail : std::uint8_t { IdOnly, Compact, Full };
enum class GraphOutputMode : std::uint8_t { Ids, Elements, Projected };

struct GraphSelectedNodeProjection {
  bool id = false;
  bool labels = false;
  bool key = false;
  PropertySelection props;
  bool weight = false;
  bool created_at = false;
  bool updated_at = false;
  GraphVectorSelection vectors = GraphVectorSelection::None;
};

struct GraphSelectedEdgeProjection {
  bool id = false;
  bool from = false;
  bool to = false;
  bool label = false;
  PropertySelection props;
  bool weight = false;
  bool created_at = false;
  bool updated_at = false;
  bool valid_from = false;
  bool valid_to = false;
};

struct GraphSelectedPathProjection {
  std::optional<GraphSelectedNodeProjection> nodes;
  std::optional<GraphSelectedEdgeProjection> edges;
  bool node_ids = false;
  bool edge_ids = false;
};

using GraphSelectedProjection =
    std::variant<GraphSelectedNodeProjection, GraphSelectedEdgeProjection, GraphSelectedPathProjection>;

struct GraphOutputAuto {};
struct GraphOutputIdOnly {};
using GraphOutputProjection =
    std::variant<GraphOutputAuto, GraphOutputIdOnly, GraphElementDetail, GraphSelectedProjection>;

// The values a page loaded for output, by id.
using GraphLoadedNodes = std::unordered_map<NodeId, GraphNodeValue>;
using GraphLoadedEdges = std::unordered_map<EdgeId, GraphEdgeValue>;

// Bindings whose id the tables hold take a copy of the loaded value (replacing what they carried); paths are
// rebuilt from their resolved entries.
Result<GraphRowValue> graph_value_resolve_for_output(const GraphRowValue& value, const GraphLoadedNodes& nodes,
                                                     const GraphLoadedEdges& edges);

// Nodes and edges become bare ids, paths their id lists. Values nested beyond kGraphMaxNesting fail.
Result<GraphValue> graph_value_to_id_output(const GraphRowValue& value);
Result<GraphValue> graph_value_to_element_output(const GraphRowValue& value, GraphElementDetail detail,
                                                 bool include_vectors);
Result<GraphValue> graph_value_to_selected_output(const GraphRowValue& value, const GraphSelectedProjection& projection,
                                                  bool include_vectors);

Result<GraphNodeValue> graph_node_element_output(const GraphNodeBinding& binding, GraphElementDetail detail,
                                                 bool include_vectors);
Result<GraphEdgeValue> graph_edge_element_output(const GraphEdgeBinding& binding, GraphElementDetail detail);
Result<GraphNodeValue> graph_selected_node_output(const GraphNodeBinding& binding,
                                                  const GraphSelectedNodeProjection& projection, bool include_vectors);
Result<GraphEdgeValue> graph_selected_edge_output(const GraphEdgeBinding& binding,
                                                  const GraphSelectedEdgeProjection& projection);
// The listed keys the map holds (absent keys left out), or the whole map for All; nothing for None.
GraphValueMap graph_props_select(const GraphValueMap& props, const PropertySelection& selection);

// How one return value leaves a page: resolved first, Null stays Null, then by the item's projection, with
// Auto following the request's output mode (Projected refuses Auto items).
Result<GraphValue> graph_value_to_output(const GraphRowValue& value, const GraphOutputProjection& projection,
                                         GraphOutputMode mode, bool include_vectors, const GraphLoadedNodes& nodes,
                                         const GraphLoadedEdges& edges);

// The needs of a path returned with a selected projection; none when it selects nothing beyond ids.
std::optional<GraphPathNeeds> graph_needs_from_selection(const GraphSelectedPathProjection& projection);

}  // namespace velvaroot
