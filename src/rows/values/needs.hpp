// What must be read for graph rows: property selections and the per-alias needs of nodes, edges and paths,
// gathered per purpose (a need class) and merged as a lattice. Records are read late and in batches, only
// as far as something will look at them; only the final output may ask for all properties.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/engine_error.hpp"
#include "common/graph_vector_selection.hpp"
#include "common/records.hpp"

namespace velvaroot {

enum class GraphNeedClass : std::uint8_t { Verifier = 0, Residual = 1, Order = 2, Output = 3 };

// The class's name in messages and explain text: "verifier", "residual", "order", "output".
std::string_view graph_need_class_name(GraphNeedClass cls) noexcept;

struct PropertySelection {
  struct None {};
  struct Keys {
    std::vector<std::string> keys;
  };
  struct All {};
  std::variant<None, Keys, All> selection;

  static PropertySelection none() { return {None{}}; }
  static PropertySelection keys(std::vector<std::string> k) { return {Keys{std::move(k)}}; }
  static PropertySelection all() { return {All{}}; }
  bool is_none() const noexcept { return selection.index() == 0; }
  bool is_all() const noexcept { return selection.index() == 2; }
  const std::vector<std::string>* key_list() const noexcept {
    const Keys* k = std::get_if<Keys>(&selection);
    return k ? &k->keys : nullptr;
  }

  // Keys without duplicates (first occurrence kept, not sorted); refuses an empty key, and All outside
  // the Output class.
  static Result<PropertySelection> resolve(const PropertySelection& selection, GraphNeedClass cls);
  // On success target holds the merged, resolved selection; on failure it is unchanged.
  static Status merge(PropertySelection& target, const PropertySelection& other, GraphNeedClass cls);

  // None, All, or Keys(["a", "b"]).
  std::string debug_repr() const;
  friend bool operator==(const PropertySelection& a, const PropertySelection& b);
};

GraphVectorSelection graph_vector_selection_union(GraphVectorSelection a, GraphVectorSelection b) noexcept;

// Fields of a node that must be read; labels, weight and updated_at come with every node.
struct GraphNodeNeeds {
  PropertySelection props;
  bool key = false;
  bool created_at = false;
  GraphVectorSelection vectors = GraphVectorSelection::None;

  static Status merge(GraphNodeNeeds& target, const GraphNodeNeeds& other, GraphNeedClass cls);
  friend bool operator==(const GraphNodeNeeds&, const GraphNodeNeeds&) = default;
};

struct GraphEdgeNeeds {
  PropertySelection props;
  bool created_at = false;

  static Status merge(GraphEdgeNeeds& target, const GraphEdgeNeeds& other, GraphNeedClass cls);
  friend bool operator==(const GraphEdgeNeeds&, const GraphEdgeNeeds&) = default;
};

struct GraphPathNeeds {
  std::optional<GraphNodeNeeds> start;
  std::optional<GraphNodeNeeds> end;
  std::optional<GraphNodeNeeds> nodes;
  std::optional<GraphEdgeNeeds> edges;
  bool node_ids = false;
  bool edge_ids = false;

  // Parts merged before a failure stay merged.
  static Status merge(GraphPathNeeds& target, const GraphPathNeeds& other, GraphNeedClass cls);
  friend bool operator==(const GraphPathNeeds&, const GraphPathNeeds&) = default;
};

struct GraphOutputNeeds {
  std::map<std::string, GraphNodeNeeds, std::less<>> nodes;
  std::map<std::string, GraphEdgeNeeds, std::less<>> edges;
  std::map<std::string, GraphPathNeeds, std::less<>> paths;
  std::map<std::uint64_t, GraphEdgeNeeds> hidden_edges;
  std::map<std::uint64_t, GraphPathNeeds> hidden_paths;
};

// Checks every selection for the class (nodes, edges, paths in key order, then hidden edges and paths).
Result<GraphOutputNeeds> graph_output_needs_validate(GraphOutputNeeds needs, GraphNeedClass cls);

// The element needs that cover a path's start, end and nodes parts, and its edges part (Output class).
Result<std::optional<GraphNodeNeeds>> graph_node_needs_merge_into(const GraphPathNeeds& path);
Result<std::optional<GraphEdgeNeeds>> graph_edge_needs_merge_into(const GraphPathNeeds& path);

// Per-id needs of a page's final values, merged under Output; the map is unchanged on failure.
Status graph_node_needs_upsert(std::map<NodeId, GraphNodeNeeds>& map, NodeId id, const GraphNodeNeeds& needs);
Status graph_edge_needs_upsert(std::map<EdgeId, GraphEdgeNeeds>& map, EdgeId id, const GraphEdgeNeeds& needs);

}  // namespace velvaroot
