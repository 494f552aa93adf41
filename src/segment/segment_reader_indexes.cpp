// Index lookups of one opened segment: label postings, keys, adjacency, edge triples, and the counts of the
// optional edge time and weight indexes. The decoding lives in index_component_readers.cpp; this file binds
// it to the segment's payloads, deleted sets and availability registry.
#include "segment/segment_reader.hpp"

namespace velvaroot {

Result<std::optional<LabelPostingList>> SegmentReader::node_label_postings(LabelId label) const {
  return label_index_postings(node_label_index_.bytes(), label);
}

Result<std::optional<LabelPostingList>> SegmentReader::edge_label_postings(LabelId label) const {
  return label_index_postings(edge_label_index_.bytes(), label);
}

Result<std::optional<EdgeId>> SegmentReader::edge_label_posting_at(const LabelPostingList& list,
                                                                   std::uint64_t position) const {
  return label_index_posting_at(edge_label_index_.bytes(), list, position);
}

Result<std::uint64_t> SegmentReader::edge_label_posting_lower_bound(const LabelPostingList& list, EdgeId id) const {
  return label_index_posting_lower_bound(edge_label_index_.bytes(), list, id);
}

Result<std::vector<std::uint64_t>> SegmentReader::node_label_ids_excluding(LabelId label, const IdSet& excluded) const {
  return label_index_postings_excluding(node_label_index_.bytes(), label, excluded);
}

Result<std::vector<std::uint64_t>> SegmentReader::edge_label_ids_excluding(LabelId label, const IdSet& excluded) const {
  return label_index_postings_excluding(edge_label_index_.bytes(), label, excluded);
}

Result<std::vector<KeyAnswer>> SegmentReader::node_by_key(std::span<const KeyRequest> requests) const {
  return key_index_lookup(key_index_.bytes(), requests);
}

Result<std::vector<SegmentAdjacencyCursor>> SegmentReader::adjacency_edges(std::span<const NodeId> nodes,
                                                                           Direction direction,
                                                                           const EdgeLabelFilter& labels) const {
  return velvaroot::adjacency_edges(adjacency_payloads(), nodes, direction, labels);
}

Result<std::optional<EdgeId>> SegmentReader::adjacency_cursor_next(SegmentAdjacencyCursor& cursor) const {
  return segment_adjacency_cursor_next(adjacency_payloads(), {&deleted_edges_, &deleted_nodes_}, cursor);
}

Result<std::vector<NeighborHit>> SegmentReader::collect_neighbors(NodeId node, Direction direction,
                                                                  const EdgeLabelFilter& labels) const {
  return velvaroot::collect_neighbors(adjacency_payloads(), {&deleted_edges_, &deleted_nodes_}, node, direction,
                                      labels);
}

Result<EdgeTripleKey> SegmentReader::edge_triple_index_row(std::uint64_t row) const {
  return velvaroot::edge_triple_index_row(edge_triple_index_.bytes(), row);
}

Status SegmentReader::edge_triple_edges(const EdgeTripleKey& key, std::vector<EdgeId>& out) const {
  return edge_triple_index_edges(edge_triple_index_.bytes(), key, out);
}

bool SegmentReader::segment_has_edge_time_index(std::string_view name) const {
  const std::optional<ComponentKind> kind = edge_time_index_kind(name);
  if (!kind || !edge_field_index(*kind)) return false;
  return cached_component_state(*kind).is_available();
}

std::optional<std::uint64_t> SegmentReader::edge_time_index_range(std::string_view name, std::optional<LabelId> label,
                                                                  const RangeBoundFlags<std::int64_t>& bounds) const {
  if (!segment_has_edge_time_index(name)) return std::nullopt;
  const ComponentKind kind = *edge_time_index_kind(name);
  const CountedTable& table = *edge_field_index(kind);
  auto count = edge_time_index_count(table.payload.bytes(), table.entry_count, label, bounds);
  if (!count) {
    // Damaged: later queries stop using the index instead of failing on it again.
    mark_component_corrupt(kind, count.error().display());
    return std::nullopt;
  }
  return *count;
}

std::optional<std::uint64_t> SegmentReader::edge_weight_range_count(std::optional<LabelId> label,
                                                                    const RangeBoundFlags<float>& bounds) const {
  const std::optional<CountedTable>& table = edge_field_index(ComponentVariant::EdgeWeightIndex);
  if (!table || !cached_component_state(ComponentVariant::EdgeWeightIndex).is_available()) return std::nullopt;
  auto count = edge_weight_index_count(table->payload.bytes(), table->entry_count, label, bounds);
  if (!count) {
    mark_component_corrupt(ComponentVariant::EdgeWeightIndex, count.error().display());
    return std::nullopt;
  }
  return *count;
}

}  // namespace velvaroot
