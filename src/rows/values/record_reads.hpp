// The record reads of graph rows: what a node's or edge's needs ask of the read path, and the batch loads
// that carry exactly those fields. Labels, weight and updated_at (and an edge's endpoints, label and
// validity) come with every record; properties, key, created_at and vectors only as the needs say.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "engine/read/projected_lookups.hpp"
#include "engine/read/source_list.hpp"
#include "rows/values/needs.hpp"

namespace velvaroot {

// What one node or edge carries when loaded for graph rows.
using ProjectedNodeRecord = ProjectedNode;
using ProjectedEdgeRecord = ProjectedEdge;

// The read projection of the needs: None reads no property, Keys the listed ones, All every one.
NodeRecordProjection graph_node_read_projection(const GraphNodeNeeds& needs);
EdgeRecordProjection graph_edge_read_projection(const GraphEdgeNeeds& needs);

// One slot per id, in the order of the ids: empty when the id has no visible record in the sources. Read
// and decoding errors of the sources are returned unchanged.
Result<std::vector<std::optional<ProjectedNodeRecord>>> graph_project_nodes_by_ids(const SourceList& sources,
                                                                                   std::span<const NodeId> ids,
                                                                                   const GraphNodeNeeds& needs);
Result<std::vector<std::optional<ProjectedEdgeRecord>>> graph_project_edges_by_ids(const SourceList& sources,
                                                                                   std::span<const EdgeId> ids,
                                                                                   const GraphEdgeNeeds& needs);

}  // namespace velvaroot
