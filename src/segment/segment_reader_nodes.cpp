// Node reads of one opened segment: by id, by metadata row, in batches, projected, and the property block
// decoders shared with the edge reads. Position i of the `NodeRecords` id index, row i of `NodeMetadata` and
// row i of `NodeVectorMetadata` describe the same node, so a position found in one is used in the others.
#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/core.h>

#include "common/msgpack_property.hpp"
#include "segment/node_vector_components.hpp"
#include "segment/segment_reader.hpp"
#include "segment/segment_reader_internal.hpp"

namespace velvaroot {

namespace segment_reader_detail {

// Reads a row's key at table_offset + row * stride through offset_at, while guided_lower_bound
// chooses which rows to probe. With table_offset 16 and stride 24, row 2's key is at 64. The keys
// must ascend for the bound to hold.
Result<std::uint64_t> table_lower_bound_u64(PayloadBytes payload, std::uint64_t table_offset, std::uint64_t n,
                                            std::uint64_t stride, std::uint64_t key) {
  return guided_lower_bound(n, key,
                            [&](std::uint64_t row) { return read_u64_at(payload, offset_at(table_offset, row, stride)); });
}

// low and high are seeded from the first request, so requests must not be empty.
Result<BatchShape> batch_shape(std::span<const IdRequest> requests, std::size_t slot_count, const char* what) {
  BatchShape shape;
  shape.low = requests.front().id;
  shape.high = requests.front().id;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const IdRequest& r = requests[i];
    // Every index is checked before the function returns, so a failed batch writes no slot.
    if (r.index >= slot_count) {
      return fail(EngineError::invalid_operation(
          fmt::format("{} request index {} out of range for {} slots", what, r.index, slot_count)));
    }
    // Counts changes between neighbours, which equals the number of distinct ids only when equal
    // ids sit together: 4, 7, 4 counts 3.
    if (i == 0 || r.id != requests[i - 1].id) ++shape.distinct;
    // Equal neighbours keep ascending true; any step down clears it.
    if (i > 0 && r.id < requests[i - 1].id) shape.ascending = false;
    shape.low = std::min(shape.low, r.id);
    shape.high = std::max(shape.high, r.id);
  }
  return shape;
}

}  // namespace segment_reader_detail

using segment_reader_detail::batch_shape;
using segment_reader_detail::table_lower_bound_u64;

namespace {

// Failures found by the checks in this file become corrupt-record errors with the given text;
// failures from the byte readers are passed up as they are.
EngineError corrupt(std::string text) { return EngineError::corrupt_record(std::move(text)); }

// The names of a Keys selection as views, without allocating for the usual handful.
class NameViews {
 public:
  // Up to 16 names go into the inline array, and view_ covers just those; more names are copied to
  // heap_ as views. Every view points into the caller's strings, which must outlive this object.
  explicit NameViews(const std::vector<std::string>& names) {
    if (names.size() <= inline_.size()) {
      for (std::size_t i = 0; i < names.size(); ++i) inline_[i] = names[i];
      view_ = std::span<const std::string_view>(inline_.data(), names.size());
    } else {
      heap_.assign(names.begin(), names.end());
      view_ = heap_;
    }
  }
  std::span<const std::string_view> view() const noexcept { return view_; }

 private:
  std::array<std::string_view, 16> inline_{};
  std::vector<std::string_view> heap_;
  std::span<const std::string_view> view_;
};

// The key range and E (the offset after the key) of the record at R; C must be 1..10, else `bad_count`.
struct RecordHead {
  std::uint64_t key_at = 0;
  std::uint16_t key_length = 0;
  std::uint64_t e = 0;
};
template <class BadCount>
Result<RecordHead> read_record_head(PayloadBytes payload, std::uint64_t r, BadCount&& bad_count) {
  auto c = read_u8_at(payload, r);
  if (!c) return fail(std::move(c.error()));
  // The count is rejected before any offset is derived from it, so a damaged count never moves the
  // key reads.
  if (*c == 0 || *c > kMaxNodeLabels) return fail(bad_count(*c));
  RecordHead head;
  const std::uint64_t key_length_at = offset_add(r, 1 + 4 * std::uint64_t{*c});
  auto k = read_u16_at(payload, key_length_at);
  if (!k) return fail(std::move(k.error()));
  head.key_length = *k;
  head.key_at = offset_add(key_length_at, 2);
  head.e = offset_add(head.key_at, *k);
  return head;
}

// Marks the slot Found and copies the row's updated_at, labels and weight; the slot's other fields
// are left as they were.
void fill_slot(NodeMetadataSlot& slot, const NodeMetadataRow& row) noexcept {
  slot.state = NodeMetadataState::Found;
  slot.updated_at = row.updated_at;
  slot.labels = row.labels;
  slot.weight = row.weight;
}

}  // namespace

// ---- Free decoders -----------------------------------------------------------------------------------

Result<std::optional<std::uint64_t>> table_find_u64_key(PayloadBytes payload, std::uint64_t table_offset,
                                                        std::uint64_t n, std::uint64_t stride, std::uint64_t key) {
  // Computes row * stride + table_offset with overflow checks, failing with a corrupt error
  // instead of wrapping.
  const auto key_at = [&](std::uint64_t row) -> Result<std::uint64_t> {
    std::uint64_t start;
    if (__builtin_mul_overflow(row, stride, &start) || __builtin_add_overflow(start, table_offset, &start)) {
      return fail(corrupt("node metadata fixed entry offset overflow"));
    }
    return read_u64_at(payload, start);
  };
  // Ids are handed out in ascending runs, so a table usually holds a dense span of them and the row
  // interpolated between its first and last id is the sought one: three reads (the first and last stay
  // cached) instead of a bracketing search. The table's bounds are checked as the search checks them.
  if (n > 1) {
    // This is the last entry's offset. The fast path runs only if its 8 bytes lie within the
    // payload, and since the first entry sits at or before it, both loads below stay inside.
    std::uint64_t last_at;
    if (!__builtin_mul_overflow(n - 1, stride, &last_at) && !__builtin_add_overflow(last_at, table_offset, &last_at) &&
        last_at <= payload.size() && payload.size() - last_at >= 8) {
      const std::uint64_t first = load_le<std::uint64_t>(payload.data() + table_offset);
      const std::uint64_t last = load_le<std::uint64_t>(payload.data() + last_at);
      // The table ascends, so a key outside first..last cannot be in it and no search is needed.
      if (key < first || key > last) return std::optional<std::uint64_t>();
      // Equal first and last keys would divide by zero, so that case goes to the search.
      if (last > first) {
        // 128 bits keep (key - first) * (n - 1) from overflowing. Example: first 100, last 199, n
        // 100 and key 150 give 50 * 99 / 99 = 50.
        const unsigned __int128 scaled = static_cast<unsigned __int128>(key - first) * (n - 1);
        const std::uint64_t guess = static_cast<std::uint64_t>(scaled / (last - first));
        // guess <= n - 1, so its entry (and the one before) lies at or before the last one, inside the
        // payload. A key repeated in a damaged table is left to the search, which answers its first row.
        const std::uint8_t* at = payload.data() + table_offset + guess * stride;
        // The guess is taken only if it holds the key and its predecessor does not, which gives
        // the same first row the search would. Any other outcome falls through to the search.
        if (load_le<std::uint64_t>(at) == key && (guess == 0 || load_le<std::uint64_t>(at - stride) != key)) {
          return std::optional<std::uint64_t>(guess);
        }
      }
    }
  }
  // The search handles n of 0 or 1, a failed bounds check and a missed guess: it finds the lower
  // bound, then tests it for equality.
  auto row = guided_lower_bound(n, key, key_at);
  if (!row) return fail(std::move(row.error()));
  // The key is above every row.
  if (*row == n) return std::optional<std::uint64_t>();
  auto at = key_at(*row);
  if (!at) return fail(std::move(at.error()));
  // The lower bound landed on a larger key, so the key is not present.
  if (*at != key) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(*row);
}

// Returns an empty optional for None, and for Keys with no names, before reading any bytes. All
// decodes the full map and Keys only the named entries. length_offset holds a u32 byte count for
// the block at block_offset, and error texts name kind_word and id.
Result<std::optional<PropMap>> record_props_block_decode(PayloadBytes payload, std::uint64_t length_offset,
                                                         std::uint64_t block_offset, std::uint64_t id,
                                                         const char* kind_word, const PropertyProjection& selection) {
  if (std::holds_alternative<PropertyProjection::None>(selection.value)) return std::optional<PropMap>();
  const auto* keys = std::get_if<PropertyProjection::Keys>(&selection.value);
  // An empty Keys selection is treated like None, so the block is not even bounds-checked.
  if (keys != nullptr && keys->names.empty()) return std::optional<PropMap>();
  auto length = read_u32_at(payload, length_offset);
  if (!length) return fail(std::move(length.error()));
  auto block = read_byte_slice_at(payload, block_offset, *length);
  if (!block) return fail(std::move(block.error()));
  MsgpackDeserializer de(*block);
  if (keys == nullptr) {
    auto props = prop_map_from_msgpack(de);
    if (!props) {
      return fail(corrupt(fmt::format("{} {} full props decode at offset {}: {}", kind_word, id, block_offset,
                                      props.error().display())));
    }
    return std::optional<PropMap>(std::move(*props));
  }
  // Views over the requested names, kept inline when there are up to 16 of them.
  const NameViews names(keys->names);
  auto props = prop_map_msgpack_project(de, names.view());
  if (!props) {
    return fail(corrupt(fmt::format("{} {} projected props decode at offset {}: {}", kind_word, id, block_offset,
                                    props.error().display())));
  }
  return std::optional<PropMap>(std::move(*props));
}

// Decodes only the key, created_at and props that the projection asks for. Offsets are relative to
// E from read_record_head: created_at is an i64 at E, the props length a u32 at E + 20, and the
// props block starts at E + 24.
Result<NodeRecordFields> node_record_fields_decode(PayloadBytes payload, std::uint64_t record_offset, NodeId id,
                                                   const NodeReadProjection& projection) {
  auto head = read_record_head(payload, record_offset, [id](std::uint8_t c) {
    return corrupt(fmt::format("node {} selected-field decode has invalid label count {}", id, c));
  });
  if (!head) return fail(std::move(head.error()));
  NodeRecordFields fields;
  if (projection.key) {
    auto key = read_byte_slice_at(payload, head->key_at, head->key_length);
    if (!key) return fail(std::move(key.error()));
    // A truthy result from msgpack_check_utf8 is treated as invalid UTF-8 and fails the whole
    // read.
    if (msgpack_check_utf8(*key)) {
      return fail(corrupt(fmt::format("invalid UTF-8 in node key at offset {}", head->key_at)));
    }
    // The key is copied into an owned string.
    fields.key.emplace(reinterpret_cast<const char*>(key->data()), key->size());
  }
  if (projection.created_at) {
    auto created_at = read_i64_at(payload, head->e);
    if (!created_at) return fail(std::move(created_at.error()));
    fields.created_at = *created_at;
  }
  // This call is always made: with no props selected it returns an empty optional without reading.
  auto props = record_props_block_decode(payload, offset_add(head->e, 20), offset_add(head->e, 24), id, "node",
                                         projection.props);
  if (!props) return fail(std::move(props.error()));
  fields.props = std::move(*props);
  return fields;
}

// ---- SegmentReader: nodes ----------------------------------------------------------------------------

Result<std::optional<NodeRecordHit>> SegmentReader::find_node_record(NodeId id) const {
  // served checks NodeRecords. The hit gives the id index position shared with NodeMetadata and
  // NodeVectorMetadata, plus the record offset.
  auto records = served(Held::NodeRecords, node_records_);
  if (!records) return fail(std::move(records.error()));
  return record_index_find(*records, id);
}

// Parses the table header on every call. A payload that parses to nothing is an error here, while
// the batch read below just returns.
Result<NodeMetadataRow> SegmentReader::node_metadata(std::uint64_t position) const {
  auto metadata = served(Held::NodeMetadata, node_metadata_);
  if (!metadata) return fail(std::move(metadata.error()));
  const PayloadBytes payload = *metadata;
  auto table = NodeMetadataTable::parse(payload);
  if (!table) return fail(std::move(table.error()));
  if (!*table) return fail(corrupt("node metadata payload is missing"));
  return NodeMetadataTable::row(payload, **table, position);
}

Result<std::optional<std::vector<float>>> SegmentReader::node_dense_vector(std::uint64_t offset,
                                                                          std::uint32_t count) const {
  // A count of 0 returns no vector without touching the blob component, so a node with no values
  // never needs it.
  if (count == 0) return std::optional<std::vector<float>>();
  auto blob = checked_payload(ComponentVariant::NodeDenseVectorBlob);
  if (!blob) return fail(std::move(blob.error()));
  auto values = dense_vector_decode(*blob, offset, count);
  if (!values) return fail(std::move(values.error()));
  return std::optional<std::vector<float>>(std::move(*values));
}

Result<std::optional<std::vector<SparseEntry>>> SegmentReader::node_sparse_vector(std::uint64_t offset,
                                                                                  std::uint32_t count) const {
  if (count == 0) return std::optional<std::vector<SparseEntry>>();
  auto blob = checked_payload(ComponentVariant::NodeSparseVectorBlob);
  if (!blob) return fail(std::move(blob.error()));
  auto pairs = sparse_vector_decode(*blob, offset, count);
  if (!pairs) return fail(std::move(pairs.error()));
  return std::optional<std::vector<SparseEntry>>(std::move(*pairs));
}

// Attaches the dense and/or sparse vector that the row's flags select.
Status SegmentReader::node_vectors(std::uint64_t position, NodeRecord& node) const {
  auto checked_meta = checked_payload(ComponentVariant::NodeVectorMetadata);
  if (!checked_meta) return fail(std::move(checked_meta.error()));
  const PayloadBytes meta = *checked_meta;
  // An empty NodeVectorMetadata payload leaves node unchanged.
  if (meta.empty()) return {};
  auto row = node_vector_metadata_row(meta, position);
  if (!row) return fail(std::move(row.error()));
  if (row->flags & kNodeVectorDenseFlag) {
    auto dense = node_dense_vector(row->dense_offset, row->dense_count);
    if (!dense) return fail(std::move(dense.error()));
    node.dense_vector = std::move(*dense);
  }
  if (row->flags & kNodeVectorSparseFlag) {
    auto sparse = node_sparse_vector(row->sparse_offset, row->sparse_count);
    if (!sparse) return fail(std::move(sparse.error()));
    node.sparse_vector = std::move(*sparse);
  }
  return {};
}

Result<std::optional<NodeRecord>> SegmentReader::get_node(NodeId id) const {
  // Deleted ids read as absent before any lookup.
  if (node_deleted(id)) return std::optional<NodeRecord>();
  auto hit = find_node_record(id);
  if (!hit) return fail(std::move(hit.error()));
  if (!*hit) return std::optional<NodeRecord>();
  // find_node_record checked the records.
  auto decoded = node_record_decode(node_records_.bytes(), (*hit)->record_offset, id);
  if (!decoded) return fail(std::move(decoded.error()));
  NodeRecord node = std::move(decoded->record);
  // Vectors are read before the seq check; a failure in either step aborts the whole read.
  if (auto ok = node_vectors((*hit)->position, node); !ok) return fail(std::move(ok.error()));
  auto row = node_metadata((*hit)->position);
  if (!row) return fail(std::move(row.error()));
  // The position is shared by both tables; a row for another id means one of them is damaged, and its seq
  // would be attached to the wrong node.
  if (row->id != id) {
    return fail(corrupt(fmt::format("node metadata row {} holds node {} but the id index holds node {}",
                                    (*hit)->position, row->id, id)));
  }
  node.seq = row->seq;
  return std::optional<NodeRecord>(std::move(node));
}

// Writes slots[request.index] for requests that are found and not deleted, with the same two paths
// as edges_by_ids. The walk leaves the slots of missing ids as they were, while the search path
// marks them Absent. Deleted ids leave their slots unchanged on both paths.
Status SegmentReader::node_metadata_rows_for_ids(std::span<const IdRequest> requests,
                                                 std::span<NodeMetadataSlot> slots) const {
  if (requests.empty()) return {};
  auto shape = batch_shape(requests, slots.size(), "node metadata batch");
  if (!shape) return fail(std::move(shape.error()));
  auto metadata = served(Held::NodeMetadata, node_metadata_);
  if (!metadata) return fail(std::move(metadata.error()));
  const PayloadBytes payload = *metadata;
  auto parsed = NodeMetadataTable::parse(payload);
  if (!parsed) return fail(std::move(parsed.error()));
  // With no table or no rows, no slot is written.
  if (!*parsed || (*parsed)->row_count == 0) return {};
  const NodeMetadataTable& table = **parsed;
  const std::uint64_t n = table.row_count;
  // Each fixed entry starts with the node id, which both the walk and table_find_u64_key read as
  // the key.
  const std::uint64_t stride = kNodeMetadataFixedEntryBytes;

  bool walk = false;
  if (shape->ascending) {
    auto decided =
        table_key_range_search(payload, table.fixed_table_offset, n, stride, shape->distinct, shape->low, shape->high);
    if (!decided) return fail(std::move(decided.error()));
    walk = *decided;
  }
  if (walk) {
    // The walk starts at the first requested id rather than at row 0: the cost rule only compares the
    // span of the requested ids with the searches it saves.
    auto start = table_lower_bound_u64(payload, table.fixed_table_offset, n, stride, shape->low);
    if (!start) return fail(std::move(start.error()));
    // p only moves forward, which holds because the requests ascend; a repeated id stops on the
    // same row again.
    std::uint64_t p = *start;
    for (const IdRequest& request : requests) {
      if (node_deleted(request.id)) continue;
      std::uint64_t at_id = 0;
      while (p < n) {
        auto id = read_u64_at(payload, offset_at(table.fixed_table_offset, p, stride));
        if (!id) return fail(std::move(id.error()));
        at_id = *id;
        if (at_id >= request.id) break;
        ++p;
      }
      // All remaining requests are above the last id.
      if (p == n) break;
      if (at_id != request.id) continue;
      auto row = NodeMetadataTable::row(payload, table, p);
      if (!row) return fail(std::move(row.error()));
      fill_slot(slots[request.index], *row);
    }
    return {};
  }

  bool have_previous = false;
  std::uint64_t previous_id = 0;
  std::optional<NodeMetadataRow> previous_row;
  for (const IdRequest& request : requests) {
    if (node_deleted(request.id)) continue;
    // Only adjacent repeats reuse previous_row, as in edges_by_ids.
    if (!have_previous || request.id != previous_id) {
      // Tries the interpolated row first, then falls back to the search.
      auto found = table_find_u64_key(payload, table.fixed_table_offset, n, stride, request.id);
      if (!found) return fail(std::move(found.error()));
      previous_row.reset();
      if (*found) {
        auto row = NodeMetadataTable::row(payload, table, **found);
        if (!row) return fail(std::move(row.error()));
        previous_row = std::move(*row);
      }
      have_previous = true;
      previous_id = request.id;
    }
    if (previous_row) {
      fill_slot(slots[request.index], *previous_row);
    } else {
      slots[request.index].state = NodeMetadataState::Absent;
    }
  }
  return {};
}

// The metadata row supplies id, labels, updated_at and weight, and the record is read only for
// key, created_at or props. position indexes NodeVectorMetadata and must be the position of row,
// because nothing here checks it.
Result<ProjectedNode> SegmentReader::node_at_row(std::uint64_t position, const NodeMetadataRow& row,
                                                 const NodeReadProjection& projection) const {
  ProjectedNode out;
  out.id = row.id;
  out.labels = row.labels;
  out.updated_at = row.updated_at;
  out.weight = row.weight;
  // An empty Keys selection still counts as wanting props here, so the record head is decoded even
  // though record_props_block_decode then returns nothing.
  const bool wants_props = !std::holds_alternative<PropertyProjection::None>(projection.props.value);
  if (projection.key || projection.created_at || wants_props) {
    auto records = served(Held::NodeRecords, node_records_);
    if (!records) return fail(std::move(records.error()));
    auto fields = node_record_fields_decode(*records, row.record_offset, row.id, projection);
    if (!fields) return fail(std::move(fields.error()));
    out.key = std::move(fields->key);
    out.created_at = fields->created_at;
    if (fields->props) out.props = std::move(*fields->props);
  }
  const bool dense = selects_dense(projection.vectors);
  const bool sparse = selects_sparse(projection.vectors);
  // Without a vector selection, the vector metadata is never touched.
  if (!dense && !sparse) return out;
  auto checked_meta = checked_payload(ComponentVariant::NodeVectorMetadata);
  if (!checked_meta) return fail(std::move(checked_meta.error()));
  const PayloadBytes meta = *checked_meta;
  // Empty vector metadata means that no node in this segment has vectors.
  if (!meta.empty()) {
    auto vrow = node_vector_metadata_row(meta, position);
    if (!vrow) return fail(std::move(vrow.error()));
    if (dense && (vrow->flags & kNodeVectorDenseFlag)) {
      auto values = node_dense_vector(vrow->dense_offset, vrow->dense_count);
      if (!values) return fail(std::move(values.error()));
      out.dense_vector = std::move(*values);
    }
    if (sparse && (vrow->flags & kNodeVectorSparseFlag)) {
      auto pairs = node_sparse_vector(vrow->sparse_offset, vrow->sparse_count);
      if (!pairs) return fail(std::move(pairs.error()));
      out.sparse_vector = std::move(*pairs);
    }
  }
  return out;
}

// Works like node_at_row without vectors, but props come back as the raw msgpack block sliced from
// the record, not decoded, so a Keys selection gets the whole block rather than only the named
// entries.
Result<NodeRowView> SegmentReader::node_view_at_row(const NodeMetadataRow& row,
                                                   const NodeReadProjection& projection) const {
  NodeRowView out;
  out.id = row.id;
  out.labels = row.labels;
  out.updated_at = row.updated_at;
  out.weight = row.weight;
  const auto* keys = std::get_if<PropertyProjection::Keys>(&projection.props.value);
  // Unlike node_at_row, an empty Keys list counts as not wanting props, so such a projection can
  // skip the record entirely.
  const bool wants_props = std::holds_alternative<PropertyProjection::All>(projection.props.value) ||
                           (keys != nullptr && !keys->names.empty());
  if (!projection.key && !projection.created_at && !wants_props) return out;
  auto records = served(Held::NodeRecords, node_records_);
  if (!records) return fail(std::move(records.error()));
  const PayloadBytes payload = *records;
  auto head = read_record_head(payload, row.record_offset, [&row](std::uint8_t c) {
    return corrupt(fmt::format("node {} selected-field decode has invalid label count {}", row.id, c));
  });
  if (!head) return fail(std::move(head.error()));
  if (projection.key) {
    auto key = read_byte_slice_at(payload, head->key_at, head->key_length);
    if (!key) return fail(std::move(key.error()));
    if (msgpack_check_utf8(*key)) {
      return fail(corrupt(fmt::format("invalid UTF-8 in node key at offset {}", head->key_at)));
    }
    out.key.emplace(reinterpret_cast<const char*>(key->data()), key->size());
  }
  if (projection.created_at) {
    auto created_at = read_i64_at(payload, head->e);
    if (!created_at) return fail(std::move(created_at.error()));
    out.created_at = *created_at;
  }
  if (wants_props) {
    auto length = read_u32_at(payload, offset_add(head->e, 20));
    if (!length) return fail(std::move(length.error()));
    auto block = read_byte_slice_at(payload, offset_add(head->e, 24), *length);
    if (!block) return fail(std::move(block.error()));
    out.props = *block;
  }
  return out;
}

// Reads the record head, then the props block at E + 24 with its u32 length at E + 20, and
// projects only the given names from it.
Result<PropMap> SegmentReader::node_record_props_decode(NodeId id, std::uint64_t record_offset,
                                                        std::span<const std::string_view> names) const {
  auto records = served(Held::NodeRecords, node_records_);
  if (!records) return fail(std::move(records.error()));
  const PayloadBytes payload = *records;
  auto head = read_record_head(payload, record_offset, [id](std::uint8_t c) {
    return corrupt(fmt::format("node {} targeted props decode has invalid label count {}", id, c));
  });
  if (!head) return fail(std::move(head.error()));
  // The key slice is read only to confirm that it lies within the payload; its bytes are
  // discarded.
  if (auto key = read_byte_slice_at(payload, head->key_at, head->key_length); !key) return fail(std::move(key.error()));
  auto length = read_u32_at(payload, offset_add(head->e, 20));
  if (!length) return fail(std::move(length.error()));
  const std::uint64_t block_at = offset_add(head->e, 24);
  auto block = read_byte_slice_at(payload, block_at, *length);
  if (!block) return fail(std::move(block.error()));
  MsgpackDeserializer de(*block);
  auto props = prop_map_msgpack_project(de, names);
  // Decoder errors become corrupt-record errors that name the node and the block's offset.
  if (!props) {
    return fail(corrupt(
        fmt::format("node {} targeted props decode at offset {}: {}", id, block_at, props.error().display())));
  }
  return std::move(*props);
}

Result<std::optional<NodeId>> SegmentReader::node_id_at(std::uint64_t index) const {
  // Positions at or beyond node_count_ answer no id without touching the records.
  if (index >= node_count_) return std::optional<NodeId>();
  auto records = served(Held::NodeRecords, node_records_);
  if (!records) return fail(std::move(records.error()));
  auto id = record_index_id_at(*records, index);
  if (!id) return fail(std::move(id.error()));
  return std::optional<NodeId>(*id);
}

namespace {

// Reads only positions 0 and n - 1; in an ascending id index these hold the lowest and highest
// ids.
std::optional<IdRange> id_index_range(PayloadBytes payload) noexcept {
  const std::optional<std::uint64_t> n = record_index_count(payload);
  if (!n || *n == 0) return std::nullopt;
  auto first = record_index_id_at(payload, 0);
  auto last = record_index_id_at(payload, *n - 1);
  // An id index that cannot be read has no range to offer; the caller moves on to the next segment.
  if (!first || !last) return std::nullopt;
  return IdRange{*first, *last};
}

// Returns the first range found from cursor on, skipping null segments and segments without a
// range. cursor ends just past the segment that answered, so the next call resumes there. Example:
// for [null, A with no range, B], starting at 0 returns B's range with cursor 3. At the end it
// returns nullopt with cursor equal to the size.
std::optional<IdRange> next_range(std::span<const SegmentReader* const> segments, std::size_t& cursor,
                                  std::optional<IdRange> (SegmentReader::*range)() const noexcept) {
  while (cursor < segments.size()) {
    const SegmentReader* segment = segments[cursor++];
    if (segment == nullptr) continue;
    if (auto r = (segment->*range)()) return r;
  }
  return std::nullopt;
}

}  // namespace

// A damaged id index has no range to offer (the accessors give empty bytes); the reads that follow meet
// the damage themselves.
std::optional<IdRange> SegmentReader::node_id_range() const noexcept { return id_index_range(node_records_payload()); }
std::optional<IdRange> SegmentReader::edge_id_range() const noexcept { return id_index_range(edge_records_payload()); }

std::optional<IdRange> segment_node_id_range(std::span<const SegmentReader* const> segments, std::size_t& cursor) {
  // node_id_range is the member checked on each segment.
  return next_range(segments, cursor, &SegmentReader::node_id_range);
}
std::optional<IdRange> segment_edge_id_range(std::span<const SegmentReader* const> segments, std::size_t& cursor) {
  return next_range(segments, cursor, &SegmentReader::edge_id_range);
}

// A set segment answers through node_id_at. Otherwise ids is read, and an index past its end gives
// an empty optional.
Result<std::optional<std::uint64_t>> id_source_at(const IdSource& source, std::uint64_t index) {
  if (source.segment != nullptr) return source.segment->node_id_at(index);
  if (index >= source.ids.size()) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(source.ids[index]);
}

}  // namespace velvaroot
