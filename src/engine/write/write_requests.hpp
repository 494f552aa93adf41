// The payloads and results of the multi-record write requests: graph patches and explicit prune requests.
// The single-record requests and the batch inputs are the core_op structs of the coordinator; a node input
// is an upsert_node request, an edge input an upsert_edge request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/records.hpp"
#include "engine/coordinator/coordinator.hpp"

namespace velvaroot {

// One node to upsert: label names (one to ten), key, properties, weight and optional vectors.
using NodeInput = core_op::UpsertNode;
// One edge to upsert: endpoints, label name, properties, weight and optional validity bounds.
using EdgeInput = core_op::UpsertEdge;
// An explicit prune request: at least one of max_age_ms and max_weight, optionally limited to one label.
using PruneRequest = core_op::Prune;

struct EdgeInvalidation {
  EdgeId edge_id = 0;
  std::int64_t valid_to = 0;
};

// Several kinds of change written as one atomic commit, planned in this order: node upserts, edge
// upserts, invalidations, edge deletions, node deletions (each with its incident edges).
struct GraphPatchRequest {
  std::vector<NodeInput> upsert_nodes;
  std::vector<EdgeInput> upsert_edges;
  std::vector<EdgeInvalidation> invalidate_edges;
  std::vector<NodeId> delete_node_ids;
  std::vector<EdgeId> delete_edge_ids;
};

// The ids of the patch's upserts, each list in input order.
struct GraphPatchResult {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  friend bool operator==(const GraphPatchResult&, const GraphPatchResult&) = default;
};

struct PruneResult {
  std::uint64_t nodes_pruned = 0;
  std::uint64_t edges_pruned = 0;
  friend bool operator==(const PruneResult&, const PruneResult&) = default;
};

}  // namespace velvaroot
