// The node record component (`NodeRecords`) and its fixed-width companion (`NodeMetadata`): encoders that
// stream the payloads, and the decoders that every reader runs before it uses a row or a record. The byte
// tables are at the top of node_record_components.cpp.
//
// Position i of the `NodeRecords` id index, row i of `NodeMetadata` and row i of `NodeVectorMetadata`
// describe the same node; readers use a position found in one directly in the others. All decoders are
// pure functions over immutable bytes and may run on any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "common/records.hpp"
#include "segment/payload_reader.hpp"
#include "segment/record_components.hpp"

namespace velvaroot {

// ---- Node label sets ---------------------------------------------------------------------------------

// Checks label tokens read from stored bytes, in the order given (nothing is sorted): none at all is
// "node label set must contain at least one label", a 0 is "node label token ID 0 is reserved", a token not
// above its predecessor is "node label IDs must be sorted ascending and unique" (the zero test first for
// each token), more than ten is "node label set must contain at most 10 labels". All InvalidOperation;
// callers wrap them into their own corruption text.
Result<NodeLabelSet> node_label_set_check(std::span<const LabelId> tokens);

// ---- NodeRecords -------------------------------------------------------------------------------------

// Replaces `buffer` with the record of `node` (everything but its id, vectors and seq). A key of 65536
// bytes or more is "node key exceeds maximum length of 65535 bytes"; an empty label set (a record no reader
// would accept) is "node label set must contain at least one label"; a property map the MessagePack encoder
// refuses is its error. All SerializationError; `buffer` is then unspecified.
Status encode_node_record(const NodeRecord& node, std::vector<std::uint8_t>& buffer);

// Sorts `nodes` by id (ascending, unsigned) in place and streams the `NodeRecords` payload into `sink`;
// `refs` receives (id, record offset, record length) per node in id order, for `NodeMetadata`. Ids must be
// unique (see write_record_payload).
Status write_node_records_payload(std::span<const NodeRecord*> nodes, PayloadSink& sink,
                                  std::vector<RecordRef>& refs, CpuThreadPool* pool = nullptr);

struct DecodedNodeRecord {
  NodeRecord record;        // no vectors, seq 0
  std::uint64_t end_offset = 0;  // the first byte after the record
};

// Decodes the record at `record_offset` of a `NodeRecords` payload for node `id`. Corrupt-record messages:
// the readers' own, "node record {id} has invalid label count {c}", "node record {id} label IDs must be
// sorted ascending and unique", "invalid label set on node record {id}: {check error}", "invalid UTF-8 in
// node key at offset {o}", "node props decode at offset {o}: {decoder error}".
Result<DecodedNodeRecord> node_record_decode(PayloadBytes payload, std::uint64_t record_offset, NodeId id);

// ---- NodeMetadata ------------------------------------------------------------------------------------

inline constexpr std::uint16_t kNodeMetadataFixedEntryBytes = 48;
inline constexpr std::uint16_t kNodeMetadataLabelOffsetEntryBytes = 8;
inline constexpr std::uint64_t kNodeMetadataHeaderBytes = 48;

// One decoded row.
struct NodeMetadataRow {
  NodeId id = 0;
  std::uint64_t record_offset = 0;
  std::int64_t updated_at = 0;
  SeqNo seq = 0;
  std::uint32_t record_length = 0;
  NodeLabelSet labels;
  float weight = 0.0f;
  std::uint16_t key_length = 0;
  friend bool operator==(const NodeMetadataRow&, const NodeMetadataRow&) = default;
};

// The checked header of a `NodeMetadata` payload.
struct NodeMetadataTable {
  std::uint64_t row_count = 0;
  std::uint16_t fixed_entry_size = kNodeMetadataFixedEntryBytes;
  std::uint16_t label_offset_entry_size = kNodeMetadataLabelOffsetEntryBytes;
  std::uint64_t fixed_table_offset = kNodeMetadataHeaderBytes;
  std::uint64_t label_offset_table_offset = kNodeMetadataHeaderBytes;
  std::uint64_t label_id_offset = kNodeMetadataHeaderBytes;
  std::uint64_t label_id_count = 0;

  // No table (nullopt) for a payload shorter than 8 bytes; an empty table for a count of 0, whatever
  // follows; otherwise the header with its three areas checked against the payload, label offset 0 equal
  // to 0 and label offset N equal to T. Errors are CorruptRecord with the texts in the .cpp.
  static Result<std::optional<NodeMetadataTable>> parse(PayloadBytes payload);
  // Row i, its label range checked against the table and its labels against node_label_set_check.
  static Result<NodeMetadataRow> row(PayloadBytes payload, const NodeMetadataTable& table, std::uint64_t i);

  friend bool operator==(const NodeMetadataTable&, const NodeMetadataTable&) = default;
};

// Writes a `NodeMetadata` payload of `count` rows; `row_at(i)` yields row i and is called several times
// per row (labels are counted, then rows, label offsets and tokens are written in turn), so nothing per
// node is held. A row with an empty label set, which no reader would accept, is refused with "node {id}
// metadata has no labels" (CorruptRecord). When 48 * (N + 1) or 56 * (N + 1) does not fit in 64 bits the
// write stops with "node metadata offset overflow" or "node metadata label ID offset overflow". The first
// error of `row_at` or the sink is returned.
Status write_node_metadata_payload(std::uint64_t count,
                                   const std::function<Result<NodeMetadataRow>(std::uint64_t)>& row_at,
                                   PayloadSink& sink);
// The same payload, errors and faults, with `row_at(i)` called twice per row (labels are counted, then the
// rows written, their label counts and tokens kept for the two tables behind them): for a sink that holds
// the payload in memory anyway, as this holds a byte a node and 4 a label more until it returns.
Status write_node_metadata_payload_in_two_passes(std::uint64_t count,
                                                 const std::function<Result<NodeMetadataRow>(std::uint64_t)>& row_at,
                                                 PayloadSink& sink);

// The flush's form: rows from the node references of `NodeRecords` and the flushed versions, looked up by
// id (`lookup` answers nullptr for an id it lacks: "node {} not found for metadata").
Status write_node_metadata_payload(std::span<const RecordRef> refs,
                                   const std::function<const NodeRecord*(NodeId)>& lookup, PayloadSink& sink);

}  // namespace velvaroot
