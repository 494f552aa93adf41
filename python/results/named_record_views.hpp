// The engine's named records (labels already resolved to names) as the values behind NodeView and
// EdgeView. Weights are widened here so that an attribute reads the exact stored 32-bit value.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "api/database_lookups.hpp"
#include "results/record_views.hpp"

namespace velvaroot::py {

// Scalar fields are copied, but labels, key, both vectors and props are moved out, so the caller's
// record is left moved-from and should not be read again.
inline NodeViewValue node_view_value(NamedNodeRecord&& node) {
  NodeViewValue view;
  view.id = node.id;
  view.labels = std::move(node.labels);
  view.key = std::move(node.key);
  view.created_at = node.created_at;
  view.updated_at = node.updated_at;
  view.weight = static_cast<double>(node.weight);
  view.dense_vector = std::move(node.dense_vector);
  view.sparse_vector = std::move(node.sparse_vector);
  view.props = std::move(node.props);
  return view;
}

// The record's from and to become from_id and to_id; label and props are moved, so the source
// record is left moved-from.
inline EdgeViewValue edge_view_value(NamedEdgeRecord&& edge) {
  EdgeViewValue view;
  view.id = edge.id;
  view.from_id = edge.from;
  view.to_id = edge.to;
  view.label = std::move(edge.label);
  view.created_at = edge.created_at;
  view.updated_at = edge.updated_at;
  view.weight = static_cast<double>(edge.weight);
  view.valid_from = edge.valid_from;
  view.valid_to = edge.valid_to;
  view.props = std::move(edge.props);
  return view;
}

// One output slot is made per input slot, so positions match the input. For example, [record,
// nullopt, record] becomes [view, empty, view], and an absent record stays absent instead of being
// dropped.
inline std::vector<std::optional<NodeViewValue>> node_view_values(std::vector<std::optional<NamedNodeRecord>>&& nodes) {
  std::vector<std::optional<NodeViewValue>> out;
  // Reserving the input's size means emplace_back never reallocates during the loop.
  out.reserve(nodes.size());
  for (std::optional<NamedNodeRecord>& node : nodes) {
    if (node) {
      out.emplace_back(node_view_value(std::move(*node)));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

// Works like node_view_values: order and gaps are kept, and every present record is moved into its
// EdgeViewValue.
inline std::vector<std::optional<EdgeViewValue>> edge_view_values(std::vector<std::optional<NamedEdgeRecord>>&& edges) {
  std::vector<std::optional<EdgeViewValue>> out;
  out.reserve(edges.size());
  for (std::optional<NamedEdgeRecord>& edge : edges) {
    if (edge) {
      out.emplace_back(edge_view_value(std::move(*edge)));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

}  // namespace velvaroot::py
