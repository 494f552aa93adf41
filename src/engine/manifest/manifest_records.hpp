// The records inside the database manifest and their JSON forms: `SegmentInfo`, `FlushEpochMeta` with
// `FlushEpochState`, `PrunePolicy`, `DenseVectorConfig` with `HnswConfig` and `DenseMetric`, the secondary
// index declarations, and the node and edge schema entries.
//
// Representation rules shared by every record:
//   - A record is a JSON object of its fields, written in declaration order. Readers take members in any
//     order, skip unknown members (which must still be well-formed JSON), refuse a field given twice
//     ("duplicate field `{}`") and a missing required field, the first absent one in declaration order
//     ("missing field `{}`"). An "or null" field reads absent and null alike as no value.
//   - An enumeration without data is its variant name as a string; readers also take {"Name": null}.
//     Other names are refused with "unknown variant `{}`, expected {}". An enumeration with data is
//     {"Name": data}; a bare string naming such a variant is refused.
//   - Integers must be JSON integers within the field's width; a 32-bit float field takes any number,
//     rounded to the nearest float, and is written as its shortest round-trip text (null when not finite).
//   - A value of the wrong JSON type is "invalid type: {found}, expected {what}", with "struct {Record}"
//     for records. Every refusal ends the reading of the whole manifest and carries its line and column.
//
// Schema entries are the schema catalogue's own types; their JSON form lives in engine/schema_manifest_form.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/index_declaration.hpp"
#include "common/records.hpp"
#include "engine/ext/vector_validation.hpp"
#include "schema/schema_catalog.hpp"
#include "segment/segment_info.hpp"

namespace velvaroot {

class ManifestJsonReader;
class PrettyJsonWriter;

// Variant order is part of the format.
enum class FlushEpochState : std::uint8_t {
  // The memtable is frozen; its log generation is kept until its segment is published.
  FrozenPendingFlush = 0,
  // The segment is published; the log generation awaits deletion.
  PublishedPendingRetire = 1,
};

// One flush epoch that is not yet retired.
struct FlushEpochMeta {
  std::uint64_t epoch_id = 0;
  std::uint64_t wal_generation_id = 0;
  FlushEpochState state = FlushEpochState::FrozenPendingFlush;
  // The segment recorded for the epoch; the freeze writes none.
  std::optional<std::uint64_t> segment_id;

  friend bool operator==(const FlushEpochMeta&, const FlushEpochMeta&) = default;
};

// One pruning policy; its name is its key in the manifest. The readers accept any values, all three
// unset included: the checks belong to setting a policy (catalogue_state.hpp).
struct PrunePolicy {
  std::optional<std::int64_t> max_age_ms;
  std::optional<float> max_weight;
  // Node label the policy is bound to.
  std::optional<std::string> label;

  friend bool operator==(const PrunePolicy&, const PrunePolicy&) = default;
};

const char* flush_epoch_state_name(FlushEpochState state) noexcept;
const char* dense_metric_name(DenseMetric metric) noexcept;
const char* secondary_index_kind_name(SecondaryIndexKind kind) noexcept;
const char* secondary_index_state_name(SecondaryIndexState state) noexcept;

// The per-record readers and writers that the manifest reader and writer are made of. A reader consumes
// one JSON value into `out` and returns false on refusal, the refusal being kept by the reader.
bool read_segment_info(ManifestJsonReader& reader, SegmentInfo& out);
bool read_flush_epoch_meta(ManifestJsonReader& reader, FlushEpochMeta& out);
bool read_prune_policy(ManifestJsonReader& reader, PrunePolicy& out);
bool read_dense_vector_config(ManifestJsonReader& reader, DenseVectorConfig& out);
bool read_hnsw_config(ManifestJsonReader& reader, HnswConfig& out);
bool read_secondary_index_entry(ManifestJsonReader& reader, SecondaryIndexManifestEntry& out);
bool read_node_schema_entry(ManifestJsonReader& reader, NodeSchemaManifestEntry& out);
bool read_edge_schema_entry(ManifestJsonReader& reader, EdgeSchemaManifestEntry& out);

void write_segment_info(PrettyJsonWriter& writer, const SegmentInfo& record);
void write_flush_epoch_meta(PrettyJsonWriter& writer, const FlushEpochMeta& record);
void write_prune_policy(PrettyJsonWriter& writer, const PrunePolicy& record);
void write_dense_vector_config(PrettyJsonWriter& writer, const DenseVectorConfig& record);
void write_hnsw_config(PrettyJsonWriter& writer, const HnswConfig& record);
void write_secondary_index_entry(PrettyJsonWriter& writer, const SecondaryIndexManifestEntry& record);
void write_node_schema_entry(PrettyJsonWriter& writer, const NodeSchemaManifestEntry& record);
void write_edge_schema_entry(PrettyJsonWriter& writer, const EdgeSchemaManifestEntry& record);

// One record on its own, for tools and tests: the pretty text of the record as a whole document, and the
// reading of a text that holds exactly one record (white space around it allowed). The refusal is the
// reader's message with " at line {} column {}". Instantiated for every record type above.
template <class Record>
std::string manifest_record_to_json(const Record& record);
template <class Record>
std::expected<Record, std::string> manifest_record_from_json(std::string_view text);

}  // namespace velvaroot
