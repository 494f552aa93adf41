// Edge record component (`EdgeRecords`, build name "flush.edges") and edge metadata component
// (`EdgeMetadata`, build name "flush.edge_meta").
//
// `EdgeRecords` is the record payload of record_components.hpp (count, 16-byte id index, records). One edge
// record at its record offset R; the edge id is the id of the index entry and is not repeated:
//
//   | offset | width | meaning                                          |
//   |--------|-------|--------------------------------------------------|
//   | R      | 8     | from: source node id (u64)                       |
//   | R + 8  | 8     | to: target node id (u64)                         |
//   | R + 16 | 4     | label_id (u32)                                   |
//   | R + 20 | 8     | created_at (i64, ms)                             |
//   | R + 28 | 8     | updated_at (i64, ms)                             |
//   | R + 36 | 4     | weight (f32)                                     |
//   | R + 40 | 8     | valid_from (i64, ms)                             |
//   | R + 48 | 8     | valid_to (i64, ms; the largest i64 is open-ended) |
//   | R + 56 | 4     | L: property block length (u32)                   |
//   | R + 60 | L     | property map, one MessagePack map                |
//
// `EdgeMetadata`:
//
//   | offset   | width | meaning              |
//   |----------|-------|----------------------|
//   | 0        | 8     | N: row count (u64)   |
//   | 8 + 80i  | 80    | row i                |
//
// Row:
//
//   | offset | width | meaning                                          |
//   |--------|-------|--------------------------------------------------|
//   | 0      | 8     | edge id (u64)                                    |
//   | 8      | 8     | record offset in EdgeRecords (u64)               |
//   | 16     | 4     | record length (u32; 60 + L)                      |
//   | 20     | 8     | from (u64)                                       |
//   | 28     | 8     | to (u64)                                         |
//   | 36     | 4     | label_id (u32)                                   |
//   | 40     | 8     | updated_at (i64)                                 |
//   | 48     | 4     | weight (f32)                                     |
//   | 52     | 8     | valid_from (i64)                                 |
//   | 60     | 8     | valid_to (i64)                                   |
//   | 68     | 8     | seq (u64): engine sequence of the write          |
//   | 76     | 4     | reserved (u32), written 0, not read              |
//
// A segment without edges has both payloads as the 8 bytes of the count 0.
#include "segment/edge_record_components.hpp"

#include <algorithm>
#include <bit>

#include <fmt/core.h>

#include "common/byte_coding.hpp"
#include "common/msgpack_property.hpp"

namespace velvaroot {

namespace {

class EdgeRecordSource final : public RecordPayloadSource {
 public:
  explicit EdgeRecordSource(std::span<const EdgeRecord*> edges) noexcept : edges_(edges) {}
  std::uint64_t count() const override { return edges_.size(); }
  std::uint64_t id_at(std::uint64_t i) const override { return edges_[i]->id; }
  Status encode_at(std::uint64_t i, std::vector<std::uint8_t>& buffer) const override {
    return encode_edge_record(*edges_[i], buffer);
  }
  const char* kind_word() const override { return "edge"; }

 private:
  std::span<const EdgeRecord*> edges_;
};

}  // namespace

Status encode_edge_record(const EdgeRecord& edge, std::vector<std::uint8_t>& buffer) {
  buffer.clear();
  append_le(buffer, edge.from);
  append_le(buffer, edge.to);
  append_le(buffer, edge.label_id);
  append_i64(buffer, edge.created_at);
  append_i64(buffer, edge.updated_at);
  append_f32(buffer, edge.weight);
  append_i64(buffer, edge.valid_from);
  append_i64(buffer, edge.valid_to);
  return append_property_block(edge.props, "edge", buffer);
}

Status write_edge_records_payload(std::span<const EdgeRecord*> edges, PayloadSink& sink,
                                  std::vector<RecordRef>& refs, CpuThreadPool* pool) {
  const auto by_id = [](const EdgeRecord* a, const EdgeRecord* b) { return a->id < b->id; };
  // A flush hands its records over in id order already.
  if (!std::is_sorted(edges.begin(), edges.end(), by_id)) std::sort(edges.begin(), edges.end(), by_id);
  return write_record_payload(EdgeRecordSource(edges), sink, refs, pool);
}

Result<EdgeRecord> edge_record_metadata_decode(PayloadBytes payload, std::uint64_t record_offset, EdgeId id) {
  const std::uint64_t r = record_offset;
  EdgeRecord edge;
  edge.id = id;
  {
    auto from = read_u64_at(payload, r);
    if (!from) return fail(std::move(from.error()));
    auto to = read_u64_at(payload, offset_add(r, 8));
    if (!to) return fail(std::move(to.error()));
    auto label = read_u32_at(payload, offset_add(r, 16));
    if (!label) return fail(std::move(label.error()));
    auto created_at = read_i64_at(payload, offset_add(r, kEdgeRecordCreatedAtOffset));
    if (!created_at) return fail(std::move(created_at.error()));
    auto updated_at = read_i64_at(payload, offset_add(r, 28));
    if (!updated_at) return fail(std::move(updated_at.error()));
    auto weight = read_f32_at(payload, offset_add(r, 36));
    if (!weight) return fail(std::move(weight.error()));
    auto valid_from = read_i64_at(payload, offset_add(r, 40));
    if (!valid_from) return fail(std::move(valid_from.error()));
    auto valid_to = read_i64_at(payload, offset_add(r, 48));
    if (!valid_to) return fail(std::move(valid_to.error()));
    edge.from = *from;
    edge.to = *to;
    edge.label_id = *label;
    edge.created_at = *created_at;
    edge.updated_at = *updated_at;
    edge.weight = *weight;
    edge.valid_from = *valid_from;
    edge.valid_to = *valid_to;
  }
  auto block_length = read_u32_at(payload, offset_add(r, kEdgeRecordPropsLengthOffset));
  if (!block_length) return fail(std::move(block_length.error()));
  const std::uint64_t block_at = offset_add(r, kEdgeRecordPropsOffset);
  auto block = read_byte_slice_at(payload, block_at, *block_length);
  if (!block) return fail(std::move(block.error()));
  auto props = prop_map_decode_msgpack(*block);
  if (!props) {
    return fail(EngineError::corrupt_record(
        fmt::format("edge props decode at offset {}: {}", block_at, props.error().display())));
  }
  edge.props = std::move(*props);
  return edge;
}

Result<EdgeMetadataRow> edge_metadata_row_decode(PayloadBytes payload, std::uint64_t i) {
  const std::uint64_t r = offset_at(kEdgeMetadataHeaderBytes, i, kEdgeMetadataRowBytes);
  EdgeMetadataRow row;
  // Every walk over a segment's edges reads its rows here, a million at a time: a row whose fields lie
  // wholly inside the payload is loaded without a check per field; only one that does not takes the
  // checked reads, which name the fault.
  constexpr std::uint64_t kFieldBytes = 76;
  if (r <= payload.size() && payload.size() - r >= kFieldBytes) {
    const std::uint8_t* at = payload.data() + r;
    row.id = load_le<std::uint64_t>(at);
    row.record_offset = load_le<std::uint64_t>(at + 8);
    row.record_length = load_le<std::uint32_t>(at + 16);
    row.from = load_le<std::uint64_t>(at + 20);
    row.to = load_le<std::uint64_t>(at + 28);
    row.label_id = load_le<std::uint32_t>(at + 36);
    row.updated_at = static_cast<std::int64_t>(load_le<std::uint64_t>(at + 40));
    row.weight = std::bit_cast<float>(load_le<std::uint32_t>(at + 48));
    row.valid_from = static_cast<std::int64_t>(load_le<std::uint64_t>(at + 52));
    row.valid_to = static_cast<std::int64_t>(load_le<std::uint64_t>(at + 60));
    row.seq = load_le<std::uint64_t>(at + 68);
    return row;
  }
  auto id = read_u64_at(payload, r);
  if (!id) return fail(std::move(id.error()));
  auto record_offset = read_u64_at(payload, offset_add(r, 8));
  if (!record_offset) return fail(std::move(record_offset.error()));
  auto record_length = read_u32_at(payload, offset_add(r, 16));
  if (!record_length) return fail(std::move(record_length.error()));
  auto from = read_u64_at(payload, offset_add(r, 20));
  if (!from) return fail(std::move(from.error()));
  auto to = read_u64_at(payload, offset_add(r, 28));
  if (!to) return fail(std::move(to.error()));
  auto label = read_u32_at(payload, offset_add(r, 36));
  if (!label) return fail(std::move(label.error()));
  auto updated_at = read_i64_at(payload, offset_add(r, 40));
  if (!updated_at) return fail(std::move(updated_at.error()));
  auto weight = read_f32_at(payload, offset_add(r, 48));
  if (!weight) return fail(std::move(weight.error()));
  auto valid_from = read_i64_at(payload, offset_add(r, 52));
  if (!valid_from) return fail(std::move(valid_from.error()));
  auto valid_to = read_i64_at(payload, offset_add(r, 60));
  if (!valid_to) return fail(std::move(valid_to.error()));
  auto seq = read_u64_at(payload, offset_add(r, 68));
  if (!seq) return fail(std::move(seq.error()));
  row.id = *id;
  row.record_offset = *record_offset;
  row.record_length = *record_length;
  row.from = *from;
  row.to = *to;
  row.label_id = *label;
  row.updated_at = *updated_at;
  row.weight = *weight;
  row.valid_from = *valid_from;
  row.valid_to = *valid_to;
  row.seq = *seq;
  return row;
}

void encode_edge_metadata_row(const EdgeMetadataRow& row, std::uint8_t* out) {
  store_le(out, row.id);
  store_le(out + 8, row.record_offset);
  store_le(out + 16, row.record_length);
  store_le(out + 20, row.from);
  store_le(out + 28, row.to);
  store_le(out + 36, row.label_id);
  put_i64(out + 40, row.updated_at);
  put_f32(out + 48, row.weight);
  put_i64(out + 52, row.valid_from);
  put_i64(out + 60, row.valid_to);
  store_le(out + 68, row.seq);
  store_le(out + 76, std::uint32_t{0});
}

Status write_edge_metadata_payload(std::uint64_t count,
                                   const std::function<Result<EdgeMetadataRow>(std::uint64_t)>& row_at,
                                   PayloadSink& sink) {
  PayloadChunkWriter writer(sink);
  if (auto s = writer.put_u64(count); !s) return s;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto row = row_at(i);
    if (!row) return fail(std::move(row.error()));
    std::uint8_t bytes[kEdgeMetadataRowBytes];
    encode_edge_metadata_row(*row, bytes);
    if (auto s = writer.put(bytes); !s) return s;
  }
  return writer.flush();
}

Status write_edge_metadata_payload(std::span<const RecordRef> refs,
                                   const std::function<const EdgeRecord*(EdgeId)>& lookup, PayloadSink& sink) {
  return write_edge_metadata_payload(
      refs.size(),
      [&](std::uint64_t i) -> Result<EdgeMetadataRow> {
        const RecordRef& ref = refs[i];
        const EdgeRecord* edge = lookup(ref.id);
        if (edge == nullptr) {
          return fail(EngineError::corrupt_record(fmt::format("edge {} not found for metadata", ref.id)));
        }
        EdgeMetadataRow row;
        row.id = ref.id;
        row.record_offset = ref.record_offset;
        row.record_length = ref.record_length;
        row.from = edge->from;
        row.to = edge->to;
        row.label_id = edge->label_id;
        row.updated_at = edge->updated_at;
        row.weight = edge->weight;
        row.valid_from = edge->valid_from;
        row.valid_to = edge->valid_to;
        row.seq = edge->seq;
        return row;
      },
      sink);
}

}  // namespace velvaroot
