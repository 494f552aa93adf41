/*
 * Turns graph-row needs into the read projections the source list takes, then runs the batch id
 * lookups with them. Node and edge reads share one translation of a property selection, so a
 * change to how selections map affects both record kinds alike.
 */
#include "rows/values/record_reads.hpp"

#include <utility>

namespace velvaroot {

namespace {

// All is checked first, then a key list. A selection that is neither reads no property.
PropertyProjection property_projection(const PropertySelection& selection) {
  if (selection.is_all()) return PropertyProjection::all();
  if (const std::vector<std::string>* keys = selection.key_list()) return PropertyProjection::keys(*keys);
  return PropertyProjection::none();
}

}  // namespace

NodeRecordProjection graph_node_read_projection(const GraphNodeNeeds& needs) {
  NodeRecordProjection p;
  p.props = property_projection(needs.props);
  p.key = needs.key;
  p.created_at = needs.created_at;
  p.vectors = needs.vectors;
  return p;
}

EdgeRecordProjection graph_edge_read_projection(const GraphEdgeNeeds& needs) {
  EdgeRecordProjection p;
  p.props = property_projection(needs.props);
  p.created_at = needs.created_at;
  return p;
}

Result<std::vector<std::optional<ProjectedNodeRecord>>> graph_project_nodes_by_ids(const SourceList& sources,
                                                                                   std::span<const NodeId> ids,
                                                                                   const GraphNodeNeeds& needs) {
  // The projection is built once per call. The sources' result, error included, is passed back as
  // is.
  return sources.project_nodes_by_ids(ids, graph_node_read_projection(needs));
}

Result<std::vector<std::optional<ProjectedEdgeRecord>>> graph_project_edges_by_ids(const SourceList& sources,
                                                                                   std::span<const EdgeId> ids,
                                                                                   const GraphEdgeNeeds& needs) {
  return sources.project_edges_by_ids(ids, graph_edge_read_projection(needs));
}

}  // namespace velvaroot
