// The edge record component (`EdgeRecords`) and its fixed-width companion (`EdgeMetadata`): encoders that
// stream the payloads and the decoders of one row and one record. Byte tables at the top of
// edge_record_components.cpp.
//
// Row i of `EdgeMetadata` describes the edge at position i of the `EdgeRecords` id index; readers use a
// position found in the index directly as the row number. The row has everything but created_at and the
// properties; the record has everything but seq.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "segment/payload_reader.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

inline constexpr std::uint64_t kEdgeRecordFixedBytes = 60;  // a record is 60 + L bytes
inline constexpr std::uint64_t kEdgeMetadataHeaderBytes = 8;
inline constexpr std::uint64_t kEdgeMetadataRowBytes = 80;
// Field offsets within a record that readers use without decoding the whole record.
inline constexpr std::uint64_t kEdgeRecordCreatedAtOffset = 20;
inline constexpr std::uint64_t kEdgeRecordPropsLengthOffset = 56;
inline constexpr std::uint64_t kEdgeRecordPropsOffset = 60;

// ---- EdgeRecords -------------------------------------------------------------------------------------

// Replaces `buffer` with the record of `edge` (everything but its id and seq). A property map the
// MessagePack encoder refuses is its SerializationError; `buffer` is then unspecified.
Status encode_edge_record(const EdgeRecord& edge, std::vector<std::uint8_t>& buffer);

// Sorts `edges` by id (ascending, unsigned) in place and streams the `EdgeRecords` payload into `sink`;
// `refs` receives (id, record offset, record length) per edge in id order, for `EdgeMetadata`.
Status write_edge_records_payload(std::span<const EdgeRecord*> edges, PayloadSink& sink,
                                  std::vector<RecordRef>& refs, CpuThreadPool* pool = nullptr);

// Decodes the record at `record_offset` for edge `id` (seq 0: the record does not carry it). Field reads
// report the readers' messages; a property block that is not a property map is "edge props decode at offset
// {R + 60}: {decoder error}". Bytes after the map inside the block are not examined.
Result<EdgeRecord> edge_record_metadata_decode(PayloadBytes payload, std::uint64_t record_offset, EdgeId id);

// ---- EdgeMetadata ------------------------------------------------------------------------------------

struct EdgeMetadataRow {
  EdgeId id = 0;
  std::uint64_t record_offset = 0;
  NodeId from = 0;
  NodeId to = 0;
  std::int64_t updated_at = 0;
  std::int64_t valid_from = 0;
  std::int64_t valid_to = 0;
  std::uint32_t record_length = 0;
  LabelId label_id = 0;
  float weight = 0.0f;
  SeqNo seq = 0;
  friend bool operator==(const EdgeMetadataRow&, const EdgeMetadataRow&) = default;
};

// Row i, read field by field from 8 + 80i in stored order, stopping at the first read that fails. The row
// count is not compared: a row past the end fails with the reader message of its first missing field.
Result<EdgeMetadataRow> edge_metadata_row_decode(PayloadBytes payload, std::uint64_t i);

// The 80 bytes of one row (reserved u32 zero).
void encode_edge_metadata_row(const EdgeMetadataRow& row, std::uint8_t* out);

// Writes an `EdgeMetadata` payload of `count` rows from `row_at(i)` (the compaction's merged rows).
Status write_edge_metadata_payload(std::uint64_t count,
                                   const std::function<Result<EdgeMetadataRow>(std::uint64_t)>& row_at,
                                   PayloadSink& sink);

// The flush's form: rows from the references of `EdgeRecords` and the flushed versions, looked up by id
// (`lookup` answers nullptr for an id it lacks: "edge {} not found for metadata", CorruptRecord).
Status write_edge_metadata_payload(std::span<const RecordRef> refs,
                                   const std::function<const EdgeRecord*(EdgeId)>& lookup, PayloadSink& sink);

}  // namespace velvaroot
