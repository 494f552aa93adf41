// Edge reads of one opened segment: by id, by metadata row, in batches, projected, one property for index
// builds. Row i of `EdgeMetadata` describes the edge at position i of the `EdgeRecords` id index; the record
// carries everything but seq, the row everything but created_at and the properties.
#include <fmt/core.h>

#include "common/msgpack_property.hpp"
#include "segment/edge_record_components.hpp"
#include "segment/segment_reader.hpp"
#include "segment/segment_reader_internal.hpp"

namespace velvaroot {

using segment_reader_detail::batch_shape;
using segment_reader_detail::table_lower_bound_u64;

namespace {
// Every decode failure in this file is reported through this as a corrupt-record error carrying
// the given text.
EngineError corrupt(std::string text) { return EngineError::corrupt_record(std::move(text)); }
}  // namespace

// served first confirms that the EdgeRecords component is usable, so an unavailable component is
// an error while an id missing from the index is an empty optional. A hit carries the id index
// position and the record's offset.
Result<std::optional<NodeRecordHit>> SegmentReader::find_edge_row(EdgeId id) const {
  auto records = served(Held::EdgeRecords, edge_records_);
  if (!records) return fail(std::move(records.error()));
  return record_index_find(*records, id);
}

// The row number is the same position as in the EdgeRecords id index; edge_metadata_row_decode
// does the bounds checks and field decoding.
Result<EdgeMetadataRow> SegmentReader::edge_metadata_row(std::uint64_t row) const {
  auto metadata = served(Held::EdgeMetadata, edge_metadata_);
  if (!metadata) return fail(std::move(metadata.error()));
  return edge_metadata_row_decode(*metadata, row);
}

// Returns edge_metadata_bytes as it stands, without going through served.
std::optional<std::span<const std::uint8_t>> SegmentReader::edge_metadata_payload() const {
  return edge_metadata_bytes();
}

// Reads only the u64 at the start of the row rather than decoding the whole row: row 3 is read at
// kEdgeMetadataHeaderBytes + 3 * kEdgeMetadataRowBytes.
Result<EdgeId> SegmentReader::edge_metadata_row_edge_id(std::uint64_t row) const {
  auto metadata = served(Held::EdgeMetadata, edge_metadata_);
  if (!metadata) return fail(std::move(metadata.error()));
  return read_u64_at(*metadata, offset_at(kEdgeMetadataHeaderBytes, row, kEdgeMetadataRowBytes));
}

// The edge at id-index position `position` whose record lies at `record_offset`, with its row's seq.
Result<EdgeRecord> SegmentReader::decode_edge_at(std::uint64_t position, std::uint64_t record_offset) const {
  auto records = served(Held::EdgeRecords, edge_records_);
  if (!records) return fail(std::move(records.error()));
  // The id comes from the id index, not from the record, and is handed to the record decoder
  // below.
  auto id = record_index_id_at(*records, position);
  if (!id) return fail(std::move(id.error()));
  auto edge = edge_record_metadata_decode(*records, record_offset, *id);
  if (!edge) return fail(std::move(edge.error()));
  // The metadata row at the same position; only its seq is used, and only after the id check.
  auto row = edge_metadata_row(position);
  if (!row) return fail(std::move(row.error()));
  // A row for another id means one of the two tables is damaged; its seq must not be attached to this edge.
  if (row->id != *id) {
    return fail(corrupt(
        fmt::format("edge metadata row {} holds edge {} but the id index holds edge {}", position, row->id, *id)));
  }
  edge->seq = row->seq;
  return edge;
}

Result<std::optional<EdgeRecord>> SegmentReader::read_edge(EdgeId id) const {
  // The deleted set is consulted before any lookup, so a deleted edge reads as absent even though
  // its record is still in the segment.
  if (edge_deleted(id)) return std::optional<EdgeRecord>();
  auto hit = find_edge_row(id);
  if (!hit) return fail(std::move(hit.error()));
  if (!*hit) return std::optional<EdgeRecord>();
  auto edge = decode_edge_at((*hit)->position, (*hit)->record_offset);
  if (!edge) return fail(std::move(edge.error()));
  return std::optional<EdgeRecord>(std::move(*edge));
}

// Writes slots[request.index] only for requests that are found and not deleted; every other slot
// keeps what it held. A forward walk of the id index is used when the requests ascend and
// table_key_range_search judges it cheaper; otherwise there is one search per run of equal ids.
Status SegmentReader::edges_by_ids(std::span<const IdRequest> requests,
                                   std::span<std::optional<EdgeRecord>> slots) const {
  // Needed before batch_shape, which reads requests.front().
  if (requests.empty()) return {};
  // Every request index is checked against the slots here, before any slot is written.
  auto shape = batch_shape(requests, slots.size(), "edge batch");
  if (!shape) return fail(std::move(shape.error()));
  auto records = served(Held::EdgeRecords, edge_records_);
  if (!records) return fail(std::move(records.error()));
  const PayloadBytes payload = *records;
  const std::optional<std::uint64_t> count = record_index_count(payload);
  // A missing or empty id index leaves every slot untouched.
  if (!count || *count == 0) return {};
  const std::uint64_t n = *count;

  bool walk = false;
  // Only ascending requests can share one forward cursor; for any other order, walk stays false.
  if (shape->ascending) {
    auto decided = table_key_range_search(payload, kRecordIndexHeaderBytes, n, kRecordIndexEntryBytes,
                                          shape->distinct, shape->low, shape->high);
    if (!decided) return fail(std::move(decided.error()));
    walk = *decided;
  }
  if (walk) {
    // From the first requested id, not from position 0: the walk is chosen for the span of the requests.
    auto start = table_lower_bound_u64(payload, kRecordIndexHeaderBytes, n, kRecordIndexEntryBytes, shape->low);
    if (!start) return fail(std::move(start.error()));
    std::uint64_t p = *start;
    // p never moves back, which is sound only because the requests ascend. Example: requests 5, 5,
    // 9 over ids 3, 5, 7, 9 start at p = 1, match 5 twice there, then step to p = 3 for 9.
    for (const IdRequest& request : requests) {
      if (edge_deleted(request.id)) continue;
      std::uint64_t at_id = 0;
      while (p < n) {
        auto id = record_index_id_at(payload, p);
        if (!id) return fail(std::move(id.error()));
        at_id = *id;
        if (at_id >= request.id) break;
        ++p;
      }
      // Every remaining request is above the last id, so none of them can match.
      if (p == n) break;
      // The walk stopped on a larger id, so this id is not in the segment.
      if (at_id != request.id) continue;
      // Not advanced past a match: a repeated id finds the same entry again.
      auto offset = record_index_offset_at(payload, p);
      if (!offset) return fail(std::move(offset.error()));
      auto edge = decode_edge_at(p, *offset);
      if (!edge) return fail(std::move(edge.error()));
      slots[request.index] = std::move(*edge);
    }
    return {};
  }

  // Only adjacent repeats reuse the decoded edge: requests 7, 3, 7 search for 7 twice.
  bool have_previous = false;
  std::uint64_t previous_id = 0;
  std::optional<EdgeRecord> previous;
  for (const IdRequest& request : requests) {
    if (edge_deleted(request.id)) continue;
    if (!have_previous || request.id != previous_id) {
      previous.reset();
      auto hit = find_edge_row(request.id);
      if (!hit) return fail(std::move(hit.error()));
      if (*hit) {
        auto edge = decode_edge_at((*hit)->position, (*hit)->record_offset);
        if (!edge) return fail(std::move(edge.error()));
        previous = std::move(*edge);
      }
      have_previous = true;
      previous_id = request.id;
    }
    // Each repeated request gets its own copy of the cached record.
    if (previous) slots[request.index] = *previous;
  }
  return {};
}

// The metadata row supplies every field except created_at and props. record_offset must point at
// this row's edge record, because nothing here compares the record's id with the row's.
Result<ProjectedEdge> SegmentReader::edge_at_row(std::uint64_t row, std::uint64_t record_offset,
                                                 const EdgeReadProjection& projection) const {
  auto meta = edge_metadata_row(row);
  if (!meta) return fail(std::move(meta.error()));
  auto records = served(Held::EdgeRecords, edge_records_);
  if (!records) return fail(std::move(records.error()));
  const PayloadBytes payload = *records;
  ProjectedEdge out;
  out.id = meta->id;
  out.from = meta->from;
  out.to = meta->to;
  out.label_id = meta->label_id;
  out.weight = meta->weight;
  out.updated_at = meta->updated_at;
  out.valid_from = meta->valid_from;
  out.valid_to = meta->valid_to;
  // created_at lives only in the record, so the record bytes are read for it only when it is
  // projected.
  if (projection.created_at) {
    auto created_at = read_i64_at(payload, offset_add(record_offset, kEdgeRecordCreatedAtOffset));
    if (!created_at) return fail(std::move(created_at.error()));
    out.created_at = *created_at;
  }
  // Returns an empty optional when the projection selects no properties, which leaves out.props
  // default-constructed.
  auto props = record_props_block_decode(payload, offset_add(record_offset, kEdgeRecordPropsLengthOffset),
                                         offset_add(record_offset, kEdgeRecordPropsOffset), meta->id, "edge",
                                         projection.props);
  if (!props) return fail(std::move(props.error()));
  if (*props) out.props = std::move(**props);
  return out;
}

// Reads the props length as a u32 at the record's length offset, slices that many bytes, and looks
// up one key with prop_map_msgpack_get instead of decoding the whole map.
Result<std::optional<PropValue>> SegmentReader::edge_record_props_decode(EdgeId id, std::uint64_t record_offset,
                                                                         std::string_view key) const {
  auto records = served(Held::EdgeRecords, edge_records_);
  if (!records) return fail(std::move(records.error()));
  const PayloadBytes payload = *records;
  auto length = read_u32_at(payload, offset_add(record_offset, kEdgeRecordPropsLengthOffset));
  if (!length) return fail(std::move(length.error()));
  const std::uint64_t block_at = offset_add(record_offset, kEdgeRecordPropsOffset);
  auto block = read_byte_slice_at(payload, block_at, *length);
  if (!block) return fail(std::move(block.error()));
  MsgpackDeserializer de(*block);
  auto value = prop_map_msgpack_get(de, key);
  // Decoder errors are rewrapped as corrupt-record errors that name the edge and the block's
  // offset.
  if (!value) {
    return fail(corrupt(
        fmt::format("edge {} targeted props decode at offset {}: {}", id, block_at, value.error().display())));
  }
  return std::move(*value);
}

}  // namespace velvaroot
