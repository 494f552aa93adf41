// The light values of the projected batch lookups of a SourceList (project_nodes_by_ids,
// project_edges_by_ids, edge_metadata_by_ids): a node or edge carrying only the parts its caller asked for,
// and an edge's fixed fields without its creation time or properties.
//
// Query verification, pattern binding, edge expansion and page hydration need a few fields of many records;
// asking for just those lets a segment skip decoding the record (nodes answered from the metadata row and
// vector components) or the properties (edge metadata never touches the edge record).
#pragma once

#include <cstdint>

#include "common/records.hpp"
#include "memtable/memtable_reads.hpp"

namespace velvaroot {

// What a projected node or edge carries. The memtable and segment readers already share these shapes, so the
// lookups hand them through unchanged.
using NodeRecordProjection = NodeReadProjection;
using EdgeRecordProjection = EdgeReadProjection;

// An edge's fixed fields: a memtable's visible version without its property map, or a segment's row of the
// edge metadata table.
struct EdgeMetadata {
  EdgeId id = 0;
  NodeId from = 0;
  NodeId to = 0;
  LabelId label_id = 0;
  float weight = 0.0f;
  std::int64_t updated_at = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  friend bool operator==(const EdgeMetadata&, const EdgeMetadata&) = default;
};

}  // namespace velvaroot
