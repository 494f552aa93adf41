// Index lookups of one opened segment: label postings, keys, adjacency, edge triples, and the counts of the
// optional edge time and weight indexes. The decoding lives in index_component_readers.cpp; this file binds
// it to the segment's payloads, deleted sets and availability registry.
#include "segment/segment_reader.hpp"

namespace velvaroot {

// served checks that the node label index is available; label_index_postings then decodes the list
// for the label, or answers an empty optional.
Result<std::optional<LabelPostingList>> SegmentReader::node_label_postings(LabelId label) const {
  auto index = served(Held::NodeLabelIndex, node_label_index_);
  if (!index) return fail(std::move(index.error()));
  return label_index_postings(*index, label);
}

Result<std::optional<LabelPostingList>> SegmentReader::edge_label_postings(LabelId label) const {
  auto index = served(Held::EdgeLabelIndex, edge_label_index_);
  if (!index) return fail(std::move(index.error()));
  return label_index_postings(*index, label);
}

// Reads the entry at position inside list against the edge label index payload, so list is
// expected to come from edge_label_postings on this reader.
Result<std::optional<EdgeId>> SegmentReader::edge_label_posting_at(const LabelPostingList& list,
                                                                   std::uint64_t position) const {
  auto index = served(Held::EdgeLabelIndex, edge_label_index_);
  if (!index) return fail(std::move(index.error()));
  return label_index_posting_at(*index, list, position);
}

// Gives the position in list of the first posting whose id is not below id, as
// label_index_posting_lower_bound decodes it.
Result<std::uint64_t> SegmentReader::edge_label_posting_lower_bound(const LabelPostingList& list, EdgeId id) const {
  auto index = served(Held::EdgeLabelIndex, edge_label_index_);
  if (!index) return fail(std::move(index.error()));
  return label_index_posting_lower_bound(*index, list, id);
}

// Returns the label's postings with the ids in excluded removed, decoded against the node label
// index.
Result<std::vector<std::uint64_t>> SegmentReader::node_label_ids_excluding(LabelId label, const IdSet& excluded) const {
  auto index = served(Held::NodeLabelIndex, node_label_index_);
  if (!index) return fail(std::move(index.error()));
  return label_index_postings_excluding(*index, label, excluded);
}

Result<std::vector<std::uint64_t>> SegmentReader::edge_label_ids_excluding(LabelId label, const IdSet& excluded) const {
  auto index = served(Held::EdgeLabelIndex, edge_label_index_);
  if (!index) return fail(std::move(index.error()));
  return label_index_postings_excluding(*index, label, excluded);
}

// All key requests are answered by one key_index_lookup over the key index payload.
Result<std::vector<KeyAnswer>> SegmentReader::node_by_key(std::span<const KeyRequest> requests) const {
  auto index = served(Held::KeyIndex, key_index_);
  if (!index) return fail(std::move(index.error()));
  return key_index_lookup(*index, requests);
}

// Each side needs both its index and its postings to be available. A side that the direction does
// not walk stays default in out and is never served.
Result<AdjacencyPayloads> SegmentReader::checked_adjacency_payloads(Direction direction) const {
  // Only the side a read walks is checked: Both walks the two.
  AdjacencyPayloads out;
  // Taken for Outgoing and Both.
  if (direction != Direction::Incoming) {
    auto index = served(Held::AdjOutIndex, adj_out_index_);
    if (!index) return fail(std::move(index.error()));
    auto postings = served(Held::AdjOutPostings, adj_out_postings_);
    if (!postings) return fail(std::move(postings.error()));
    out.out_index = *index;
    out.out_postings = *postings;
  }
  // Taken for Incoming and Both.
  if (direction != Direction::Outgoing) {
    auto index = served(Held::AdjInIndex, adj_in_index_);
    if (!index) return fail(std::move(index.error()));
    auto postings = served(Held::AdjInPostings, adj_in_postings_);
    if (!postings) return fail(std::move(postings.error()));
    out.in_index = *index;
    out.in_postings = *postings;
  }
  return out;
}

// Checks only the sides that direction walks, then builds the cursors from those payloads.
Result<std::vector<SegmentAdjacencyCursor>> SegmentReader::adjacency_edges(std::span<const NodeId> nodes,
                                                                           Direction direction,
                                                                           const EdgeLabelFilter& labels) const {
  auto payloads = checked_adjacency_payloads(direction);
  if (!payloads) return fail(std::move(payloads.error()));
  return velvaroot::adjacency_edges(*payloads, nodes, direction, labels);
}

// A cursor direction of kAdjacencyDirectionOut maps to Outgoing and any other value to Incoming,
// so only one side is rechecked per step. The deleted edge and node sets are passed along with the
// payloads.
Result<std::optional<EdgeId>> SegmentReader::adjacency_cursor_next(SegmentAdjacencyCursor& cursor) const {
  // One atomic load once adjacency_edges has checked the side the cursor walks.
  auto payloads =
      checked_adjacency_payloads(cursor.direction == kAdjacencyDirectionOut ? Direction::Outgoing : Direction::Incoming);
  if (!payloads) return fail(std::move(payloads.error()));
  return segment_adjacency_cursor_next(*payloads, {&deleted_edges_, &deleted_nodes_}, cursor);
}

// Makes the same checks as adjacency_edges, then gathers the node's neighbours in one call that is
// given both deleted sets.
Result<std::vector<NeighborHit>> SegmentReader::collect_neighbors(NodeId node, Direction direction,
                                                                  const EdgeLabelFilter& labels) const {
  auto payloads = checked_adjacency_payloads(direction);
  if (!payloads) return fail(std::move(payloads.error()));
  return velvaroot::collect_neighbors(*payloads, {&deleted_edges_, &deleted_nodes_}, node, direction, labels);
}

// Decodes one row of the edge triple index after served confirms the component.
Result<EdgeTripleKey> SegmentReader::edge_triple_index_row(std::uint64_t row) const {
  auto index = served(Held::EdgeTripleIndex, edge_triple_index_);
  if (!index) return fail(std::move(index.error()));
  return velvaroot::edge_triple_index_row(*index, row);
}

// Fills out with the edges stored under key, as edge_triple_index_edges decodes them.
Status SegmentReader::edge_triple_edges(const EdgeTripleKey& key, std::vector<EdgeId>& out) const {
  auto index = served(Held::EdgeTripleIndex, edge_triple_index_);
  if (!index) return fail(std::move(index.error()));
  return edge_triple_index_edges(*index, key, out);
}

// Returns false for a name that maps to no kind, for a kind with no table, and for a table whose
// cached state is not available, which includes one marked corrupt below.
bool SegmentReader::segment_has_edge_time_index(std::string_view name) const {
  const std::optional<ComponentKind> kind = edge_time_index_kind(name);
  if (!kind || !edge_field_index(*kind)) return false;
  return cached_component_state(*kind).is_available();
}

// nullopt means the index cannot answer; it is not a count of zero.
std::optional<std::uint64_t> SegmentReader::edge_time_index_range(std::string_view name, std::optional<LabelId> label,
                                                                  const RangeBoundFlags<std::int64_t>& bounds) const {
  if (!segment_has_edge_time_index(name)) return std::nullopt;
  // segment_has_edge_time_index has already confirmed both the kind and the table, so both are
  // dereferenced directly.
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

// Follows the same rules as edge_time_index_range for the single weight index: nullopt when the
// table is missing, unavailable or found damaged.
std::optional<std::uint64_t> SegmentReader::edge_weight_range_count(std::optional<LabelId> label,
                                                                    const RangeBoundFlags<float>& bounds) const {
  const std::optional<CountedTable>& table = edge_field_index(ComponentVariant::EdgeWeightIndex);
  if (!table || !cached_component_state(ComponentVariant::EdgeWeightIndex).is_available()) return std::nullopt;
  auto count = edge_weight_index_count(table->payload.bytes(), table->entry_count, label, bounds);
  if (!count) {
    // Marking the component corrupt makes the availability check above fail on later calls.
    mark_component_corrupt(ComponentVariant::EdgeWeightIndex, count.error().display());
    return std::nullopt;
  }
  return *count;
}

}  // namespace velvaroot
