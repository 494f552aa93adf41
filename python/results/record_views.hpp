// The values behind NodeView, EdgeView and Subgraph: one node or edge record as Python sees it, with
// label tokens already resolved to names, and the records of an extracted subgraph.
//
// The read methods fill these from engine records and the label catalogue of the read view they used,
// so a view never needs the database again: it stays readable after the database is closed.
// Instances are made with create_py_object(g_node_view_class, ...) and its twins (py_classes.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/values.hpp"

namespace velvaroot::py {

struct NodeViewValue {
  std::uint64_t id = 0;
  // In the order of the node's label set.
  std::vector<std::string> labels;
  std::string key;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // The engine keeps 32-bit weights; held widened so the attribute reads the exact stored value.
  double weight = 0.0;
  std::optional<std::vector<float>> dense_vector;
  std::optional<std::vector<SparseEntry>> sparse_vector;
  PropMap props;
};

struct EdgeViewValue {
  std::uint64_t id = 0;
  std::uint64_t from_id = 0;
  std::uint64_t to_id = 0;
  std::string label;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  double weight = 0.0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  PropMap props;
};

struct SubgraphValue {
  std::vector<NodeViewValue> nodes;
  std::vector<EdgeViewValue> edges;
};

}  // namespace velvaroot::py
