/*
 * Reads and writes the manifest's records as JSON. Each read function resets its output and then
 * decodes one record object through read_manifest_record, one field index per member. Each write
 * function emits the same members in declaration order through PrettyJsonWriter. Enumerations are
 * tied to the k*Names tables by position: the reader casts a variant's index to the enum and the
 * writer indexes the table by the enum's value, so table order and enum order must agree. Index
 * targets and their fields are objects with one member named after the variant, holding a nested
 * record. manifest_record_to_json and manifest_record_from_json wrap one whole record and are
 * explicitly instantiated for the eight record types at the end.
 */
#include "engine/manifest/manifest_records.hpp"

#include <fmt/core.h>

#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "engine/manifest/manifest_json.hpp"

namespace velvaroot {
namespace {

// Upper bound for each element of segment_data_id, so 256 is refused as "invalid value: integer
// `256`, expected u8".
constexpr std::uint64_t kU8Max = std::numeric_limits<std::uint8_t>::max();

// Used both for a value that is not an array and for an array of the wrong length, so the two
// refusals name the same expectation.
constexpr std::string_view kSegmentDataIdExpected = "an array of length 32";

// Name tables for enumerations. Position i is the name of the enum value i, both when reading
// (index cast to the enum) and when writing (enum cast to an index).
constexpr std::array<std::string_view, 2> kFlushEpochStateNames = {"FrozenPendingFlush", "PublishedPendingRetire"};
constexpr std::array<std::string_view, 3> kDenseMetricNames = {"Cosine", "Euclidean", "DotProduct"};
constexpr std::array<std::string_view, 2> kIndexKindNames = {"Equality", "Range"};
constexpr std::array<std::string_view, 3> kIndexStateNames = {"Building", "Ready", "Failed"};
// Order matches the alternatives of SecondaryIndexTarget::target, since write_target picks the
// name with target.index() and read_target builds the alternative from the variant index.
constexpr std::array<std::string_view, 4> kTargetNames = {"NodeProperty", "EdgeProperty", "NodeFieldIndex",
                                                          "EdgeFieldIndex"};
// Order matches the alternatives of SecondaryIndexFieldManifest::field; read_field_manifest's
// switch relies on indices 0, 1 and 2.
constexpr std::array<std::string_view, 3> kFieldNames = {"Property", "NodeMetadata", "EdgeMetadata"};
constexpr std::array<std::string_view, 5> kNodeMetadataNames = {"Id", "Key", "Weight", "CreatedAt", "UpdatedAt"};
constexpr std::array<std::string_view, 8> kEdgeMetadataNames = {"Id",        "From",      "To",        "Weight",
                                                                "CreatedAt", "UpdatedAt", "ValidFrom", "ValidTo"};

// Reads one record object under the shared rules (see read_manifest_record).
template <std::size_t N, class ReadField>
bool read_record(ManifestJsonReader& r, std::string_view expected, const std::array<std::string_view, N>& fields,
                 std::size_t required, ReadField&& read_field) {
  // The fixed-size array converts to the span that read_manifest_record takes, so each record's
  // field table stays a constexpr std::array.
  return read_manifest_record(r, expected, fields, required, read_field);
}

// A null is consumed and leaves `out` empty. Any other value is read into a value-initialized T
// and only then stored, so a failed read leaves `out` as it was. After an earlier refusal
// take_null returns false and read_value fails in turn.
template <class T, class ReadValue>
bool read_optional(ManifestJsonReader& r, std::optional<T>& out, ReadValue&& read_value) {
  if (r.take_null()) {
    out.reset();
    return true;
  }
  T value{};
  if (!read_value(value)) return false;
  out = std::move(value);
  return true;
}

// Accepts either a bare name string or an object whose only member is named after the variant and
// holds null. The returned index is cast straight to Enum.
template <class Enum, std::size_t N>
bool read_unit_enum(ManifestJsonReader& r, const std::array<std::string_view, N>& names, std::string_view enum_name,
                    Enum& out) {
  std::size_t index = 0;
  if (!r.read_unit_variant(names, enum_name, index)) return false;
  out = static_cast<Enum>(index);
  return true;
}

// The digest is read as a JSON array of byte values, one element per byte, in the form
// write_segment_info produces.
bool read_segment_data_id(ManifestJsonReader& r, Sha256Digest& out) {
  // Anything other than an array is refused up front as an invalid type naming "an array of length
  // 32".
  if (r.peek() != '[') return r.invalid_type(kSegmentDataIdExpected);
  if (!r.begin_array(kSegmentDataIdExpected)) return false;
  ManifestJsonReader::Cursor cursor;
  std::size_t count = 0;
  while (true) {
    bool done = false;
    if (!r.next_element(cursor, done)) return false;
    if (done) break;
    // An element beyond the digest's size is refused with "trailing characters" at that element,
    // before its value is read.
    if (count == out.size()) return r.fail("trailing characters");
    std::uint64_t byte = 0;
    if (!r.read_uint(byte, kU8Max, "u8")) return false;
    out[count++] = static_cast<std::uint8_t>(byte);
  }
  // A short array is refused after its closing bracket: for example, three elements give "invalid
  // length 3, expected an array of length 32". Elements already read stay written into `out`.
  if (count < out.size()) return r.fail(fmt::format("invalid length {}, expected {}", count, kSegmentDataIdExpected));
  return true;
}

// A data-carrying variant's body under the record rules.
bool read_field_manifest(ManifestJsonReader& r, SecondaryIndexFieldManifest& out) {
  std::size_t variant = 0;
  // Leaves the reader inside `{ "Name":`, with `variant` set to a position in kFieldNames. That
  // position is at most 2, so the default case below covers EdgeMetadata.
  if (!r.begin_data_variant(kFieldNames, "SecondaryIndexFieldManifest", variant)) return false;
  bool ok = false;
  switch (variant) {
    case 0: {
      SecondaryIndexFieldManifest::Property body;
      ok = read_record(r, "struct variant SecondaryIndexFieldManifest::Property",
                       std::array<std::string_view, 1>{"key"}, 1,
                       [&](std::size_t) { return r.read_string(body.key); });
      // Assigned even when the body's record was refused; the false result still reaches the
      // caller through `ok`.
      out.field = std::move(body);
      break;
    }
    case 1: {
      SecondaryIndexFieldManifest::NodeMetadata body;
      ok = read_record(r, "struct variant SecondaryIndexFieldManifest::NodeMetadata",
                       std::array<std::string_view, 1>{"field"}, 1,
                       [&](std::size_t) {
                         return read_unit_enum(r, kNodeMetadataNames, "NodeMetadataField", body.field);
                       });
      out.field = body;
      break;
    }
    default: {
      SecondaryIndexFieldManifest::EdgeMetadata body;
      ok = read_record(r, "struct variant SecondaryIndexFieldManifest::EdgeMetadata",
                       std::array<std::string_view, 1>{"field"}, 1,
                       [&](std::size_t) {
                         return read_unit_enum(r, kEdgeMetadataNames, "EdgeMetadataField", body.field);
                       });
      out.field = body;
      break;
    }
  }
  // end_data_variant consumes the closing brace of the variant object. It is skipped once the body
  // has failed, so the first refusal is the one kept.
  return ok && r.end_data_variant();
}

bool read_field_list(ManifestJsonReader& r, std::vector<SecondaryIndexFieldManifest>& out) {
  return read_list(r, out, [&](SecondaryIndexFieldManifest& field) { return read_field_manifest(r, field); });
}

bool read_target(ManifestJsonReader& r, SecondaryIndexTarget& out) {
  std::size_t variant = 0;
  if (!r.begin_data_variant(kTargetNames, "SecondaryIndexTarget", variant)) return false;
  // The record's expected text names the variant actually read, e.g. "struct variant
  // SecondaryIndexTarget::NodeFieldIndex".
  const std::string expected = fmt::format("struct variant SecondaryIndexTarget::{}", kTargetNames[variant]);
  LabelId label_id = 0;
  bool ok = false;
  // NodeProperty and EdgeProperty share the fields label_id and prop_key, and the two field-index
  // variants share label_id and fields. Both fields are required in each variant, and label_id
  // must fit a u32.
  if (variant == 0 || variant == 1) {
    std::string prop_key;
    ok = read_record(r, expected, std::array<std::string_view, 2>{"label_id", "prop_key"}, 2,
                     [&](std::size_t i) { return i == 0 ? read_u32(r, label_id) : r.read_string(prop_key); });
    if (variant == 0) {
      out.target = SecondaryIndexTarget::NodeProperty{label_id, std::move(prop_key)};
    } else {
      out.target = SecondaryIndexTarget::EdgeProperty{label_id, std::move(prop_key)};
    }
  } else {
    std::vector<SecondaryIndexFieldManifest> fields;
    ok = read_record(r, expected, std::array<std::string_view, 2>{"label_id", "fields"}, 2,
                     [&](std::size_t i) { return i == 0 ? read_u32(r, label_id) : read_field_list(r, fields); });
    if (variant == 2) {
      out.target = SecondaryIndexTarget::NodeFieldIndex{label_id, std::move(fields)};
    } else {
      out.target = SecondaryIndexTarget::EdgeFieldIndex{label_id, std::move(fields)};
    }
  }
  return ok && r.end_data_variant();
}

// Writes the externally tagged form read_field_manifest reads: an object whose single member is
// the variant's name, holding the body record.
void write_field_manifest(PrettyJsonWriter& w, const SecondaryIndexFieldManifest& field) {
  w.begin_object();
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, SecondaryIndexFieldManifest::Property>) {
          w.key("Property");
          w.begin_object();
          w.key("key");
          w.value_string(body.key);
        } else if constexpr (std::is_same_v<T, SecondaryIndexFieldManifest::NodeMetadata>) {
          w.key("NodeMetadata");
          w.begin_object();
          w.key("field");
          // The enum value indexes the name table, so the name written is the one read_unit_enum
          // maps back to the same value.
          w.value_string(kNodeMetadataNames[static_cast<std::size_t>(body.field)]);
        } else {
          w.key("EdgeMetadata");
          w.begin_object();
          w.key("field");
          w.value_string(kEdgeMetadataNames[static_cast<std::size_t>(body.field)]);
        }
        w.end_object();
      },
      field.field);
  w.end_object();
}

// label_id() is written before visiting the body, which matches the field order both variant
// records declare.
void write_target(PrettyJsonWriter& w, const SecondaryIndexTarget& target) {
  w.begin_object();
  // The active alternative's index selects the member name, in the same order read_target uses to
  // rebuild the alternative.
  w.key(kTargetNames[target.target.index()]);
  w.begin_object();
  w.key("label_id");
  w.value_uint(target.label_id());
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, SecondaryIndexTarget::NodeProperty> ||
                      std::is_same_v<T, SecondaryIndexTarget::EdgeProperty>) {
          w.key("prop_key");
          w.value_string(body.prop_key);
        } else {
          w.key("fields");
          w.begin_array();
          for (const SecondaryIndexFieldManifest& field : body.fields) write_field_manifest(w, field);
          w.end_array();
        }
      },
      target.target);
  w.end_object();
  w.end_object();
}

}  // namespace

// Each name table entry views a string literal, so data() is a null-terminated C string for any
// enum value that has a table entry.
const char* flush_epoch_state_name(FlushEpochState state) noexcept {
  return kFlushEpochStateNames[static_cast<std::size_t>(state)].data();
}
const char* dense_metric_name(DenseMetric metric) noexcept {
  return kDenseMetricNames[static_cast<std::size_t>(metric)].data();
}
const char* secondary_index_kind_name(SecondaryIndexKind kind) noexcept {
  return kIndexKindNames[static_cast<std::size_t>(kind)].data();
}
const char* secondary_index_state_name(SecondaryIndexState state) noexcept {
  return kIndexStateNames[static_cast<std::size_t>(state)].data();
}

// ---------------------------------------------------------------------------------------------------------
// Readers

bool read_segment_info(ManifestJsonReader& r, SegmentInfo& out) {
  // The first three fields are required. An absent segment_format_version or segment_data_id keeps
  // the SegmentInfo{} value assigned just below.
  static constexpr std::array<std::string_view, 5> kFields = {"id", "node_count", "edge_count",
                                                              "segment_format_version", "segment_data_id"};
  // Reset so that absent optional fields come from the default record and not from whatever `out`
  // held before. The same reset opens every reader below.
  out = SegmentInfo{};
  return read_record(r, "struct SegmentInfo", kFields, 3, [&](std::size_t i) {
    switch (i) {
      case 0: return read_u64(r, out.id);
      case 1: return read_u64(r, out.node_count);
      case 2: return read_u64(r, out.edge_count);
      case 3: return read_u32(r, out.segment_format_version);
      default: return read_segment_data_id(r, out.segment_data_id);
    }
  });
}

bool read_flush_epoch_meta(ManifestJsonReader& r, FlushEpochMeta& out) {
  // segment_id is the only optional field. When absent it stays empty from the reset; an explicit
  // null also empties it.
  static constexpr std::array<std::string_view, 4> kFields = {"epoch_id", "wal_generation_id", "state", "segment_id"};
  out = FlushEpochMeta{};
  return read_record(r, "struct FlushEpochMeta", kFields, 3, [&](std::size_t i) {
    switch (i) {
      case 0: return read_u64(r, out.epoch_id);
      case 1: return read_u64(r, out.wal_generation_id);
      case 2: return read_unit_enum(r, kFlushEpochStateNames, "FlushEpochState", out.state);
      default: return read_optional(r, out.segment_id, [&](std::uint64_t& v) { return read_u64(r, v); });
    }
  });
}

bool read_prune_policy(ManifestJsonReader& r, PrunePolicy& out) {
  // required is 0, so `{}` is accepted and yields a policy with every limit empty. Each member may
  // also be null.
  static constexpr std::array<std::string_view, 3> kFields = {"max_age_ms", "max_weight", "label"};
  out = PrunePolicy{};
  return read_record(r, "struct PrunePolicy", kFields, 0, [&](std::size_t i) {
    switch (i) {
      // max_age_ms is a signed 64-bit integer; a fraction or exponent is refused by read_int.
      case 0: return read_optional(r, out.max_age_ms, [&](std::int64_t& v) { return r.read_int(v, "i64"); });
      case 1: return read_optional(r, out.max_weight, [&](float& v) { return r.read_f32(v); });
      default: return read_optional(r, out.label, [&](std::string& v) { return r.read_string(v); });
    }
  });
}

bool read_hnsw_config(ManifestJsonReader& r, HnswConfig& out) {
  static constexpr std::array<std::string_view, 2> kFields = {"m", "ef_construction"};
  out = HnswConfig{};
  // Both members are required and must fit a u16, so 70000 is refused as "invalid value: integer
  // `70000`, expected u16".
  return read_record(r, "struct HnswConfig", kFields, 2, [&](std::size_t i) {
    return i == 0 ? read_u16(r, out.m) : read_u16(r, out.ef_construction);
  });
}

bool read_dense_vector_config(ManifestJsonReader& r, DenseVectorConfig& out) {
  static constexpr std::array<std::string_view, 3> kFields = {"dimension", "metric", "hnsw"};
  // An absent `hnsw` keeps HnswConfig's defaults (m 16, ef_construction 200).
  out = DenseVectorConfig{};
  return read_record(r, "struct DenseVectorConfig", kFields, 2, [&](std::size_t i) {
    switch (i) {
      case 0: return read_u32(r, out.dimension);
      case 1: return read_unit_enum(r, kDenseMetricNames, "DenseMetric", out.metric);
      default: return read_hnsw_config(r, out.hnsw);
    }
  });
}

bool read_secondary_index_entry(ManifestJsonReader& r, SecondaryIndexManifestEntry& out) {
  // index_id, target, kind and state are required; last_error may be absent or null.
  static constexpr std::array<std::string_view, 5> kFields = {"index_id", "target", "kind", "state", "last_error"};
  out = SecondaryIndexManifestEntry{};
  return read_record(r, "struct SecondaryIndexManifestEntry", kFields, 4, [&](std::size_t i) {
    switch (i) {
      case 0: return read_u64(r, out.index_id);
      case 1: return read_target(r, out.target);
      case 2: return read_unit_enum(r, kIndexKindNames, "SecondaryIndexKind", out.kind);
      case 3: return read_unit_enum(r, kIndexStateNames, "SecondaryIndexState", out.state);
      default: return read_optional(r, out.last_error, [&](std::string& v) { return r.read_string(v); });
    }
  });
}

// ---------------------------------------------------------------------------------------------------------
// Writers

void write_segment_info(PrettyJsonWriter& w, const SegmentInfo& s) {
  // Members are written in the order of read_segment_info's field table, including the two
  // optional ones, so the text always holds all five.
  w.begin_object();
  w.key("id");
  w.value_uint(s.id);
  w.key("node_count");
  w.value_uint(s.node_count);
  w.key("edge_count");
  w.value_uint(s.edge_count);
  w.key("segment_format_version");
  w.value_uint(s.segment_format_version);
  w.key("segment_data_id");
  w.begin_array();
  // Each digest byte becomes one array element on its own line, the form read_segment_data_id
  // reads back.
  for (const std::uint8_t byte : s.segment_data_id) w.value_uint(byte);
  w.end_array();
  w.end_object();
}

void write_flush_epoch_meta(PrettyJsonWriter& w, const FlushEpochMeta& e) {
  w.begin_object();
  w.key("epoch_id");
  w.value_uint(e.epoch_id);
  w.key("wal_generation_id");
  w.value_uint(e.wal_generation_id);
  w.key("state");
  // Unit enumerations are written as bare name strings, one of the two forms read_unit_variant
  // accepts.
  w.value_string(flush_epoch_state_name(e.state));
  w.key("segment_id");
  // An empty segment_id is written as an explicit null rather than left out, and read_optional
  // maps null back to empty.
  if (e.segment_id) {
    w.value_uint(*e.segment_id);
  } else {
    w.value_null();
  }
  w.end_object();
}

void write_prune_policy(PrettyJsonWriter& w, const PrunePolicy& p) {
  w.begin_object();
  w.key("max_age_ms");
  if (p.max_age_ms) {
    w.value_int(*p.max_age_ms);
  } else {
    w.value_null();
  }
  w.key("max_weight");
  if (p.max_weight) {
    w.value_f32(*p.max_weight);  // null when not finite, which reads back as no weight limit
  } else {
    w.value_null();
  }
  w.key("label");
  if (p.label) {
    w.value_string(*p.label);
  } else {
    w.value_null();
  }
  w.end_object();
}

void write_hnsw_config(PrettyJsonWriter& w, const HnswConfig& h) {
  w.begin_object();
  w.key("m");
  w.value_uint(h.m);
  w.key("ef_construction");
  w.value_uint(h.ef_construction);
  w.end_object();
}

void write_dense_vector_config(PrettyJsonWriter& w, const DenseVectorConfig& d) {
  w.begin_object();
  w.key("dimension");
  w.value_uint(d.dimension);
  w.key("metric");
  w.value_string(dense_metric_name(d.metric));
  w.key("hnsw");
  // The hnsw member is always written, even when it holds HnswConfig's defaults.
  write_hnsw_config(w, d.hnsw);
  w.end_object();
}

void write_secondary_index_entry(PrettyJsonWriter& w, const SecondaryIndexManifestEntry& e) {
  w.begin_object();
  w.key("index_id");
  w.value_uint(e.index_id);
  w.key("target");
  write_target(w, e.target);
  w.key("kind");
  w.value_string(secondary_index_kind_name(e.kind));
  w.key("state");
  w.value_string(secondary_index_state_name(e.state));
  w.key("last_error");
  // An absent last_error is written as null, which reads back as empty just as an absent member
  // would.
  if (e.last_error) {
    w.value_string(*e.last_error);
  } else {
    w.value_null();
  }
  w.end_object();
}

// ---------------------------------------------------------------------------------------------------------
// Single records

namespace {

// Overloads let the templates below pick each record's reader and writer by the record's type.
bool read_any(ManifestJsonReader& r, SegmentInfo& v) { return read_segment_info(r, v); }
bool read_any(ManifestJsonReader& r, FlushEpochMeta& v) { return read_flush_epoch_meta(r, v); }
bool read_any(ManifestJsonReader& r, PrunePolicy& v) { return read_prune_policy(r, v); }
bool read_any(ManifestJsonReader& r, DenseVectorConfig& v) { return read_dense_vector_config(r, v); }
bool read_any(ManifestJsonReader& r, HnswConfig& v) { return read_hnsw_config(r, v); }
bool read_any(ManifestJsonReader& r, SecondaryIndexManifestEntry& v) { return read_secondary_index_entry(r, v); }
bool read_any(ManifestJsonReader& r, NodeSchemaManifestEntry& v) { return read_node_schema_entry(r, v); }
bool read_any(ManifestJsonReader& r, EdgeSchemaManifestEntry& v) { return read_edge_schema_entry(r, v); }

void write_any(PrettyJsonWriter& w, const SegmentInfo& v) { write_segment_info(w, v); }
void write_any(PrettyJsonWriter& w, const FlushEpochMeta& v) { write_flush_epoch_meta(w, v); }
void write_any(PrettyJsonWriter& w, const PrunePolicy& v) { write_prune_policy(w, v); }
void write_any(PrettyJsonWriter& w, const DenseVectorConfig& v) { write_dense_vector_config(w, v); }
void write_any(PrettyJsonWriter& w, const HnswConfig& v) { write_hnsw_config(w, v); }
void write_any(PrettyJsonWriter& w, const SecondaryIndexManifestEntry& v) { write_secondary_index_entry(w, v); }
void write_any(PrettyJsonWriter& w, const NodeSchemaManifestEntry& v) { write_node_schema_entry(w, v); }
void write_any(PrettyJsonWriter& w, const EdgeSchemaManifestEntry& v) { write_edge_schema_entry(w, v); }

}  // namespace

template <class Record>
std::string manifest_record_to_json(const Record& record) {
  std::string out;
  PrettyJsonWriter writer(out);
  write_any(writer, record);
  return out;
}

template <class Record>
std::expected<Record, std::string> manifest_record_from_json(std::string_view text) {
  ManifestJsonReader reader(text);
  Record record{};
  if (!read_any(reader, record) || !reader.finish_document()) {
    return std::unexpected(reader.error() ? reader.error()->display() : std::string("unknown reader failure"));
  }
  return record;
}

// Explicit instantiations for each record type, so the two templates defined here can be called
// with any of these types from other files.
#define VELVAROOT_MANIFEST_RECORD(T)                                    \
  template std::string manifest_record_to_json<T>(const T&);           \
  template std::expected<T, std::string> manifest_record_from_json<T>(std::string_view);
VELVAROOT_MANIFEST_RECORD(SegmentInfo)
VELVAROOT_MANIFEST_RECORD(FlushEpochMeta)
VELVAROOT_MANIFEST_RECORD(PrunePolicy)
VELVAROOT_MANIFEST_RECORD(DenseVectorConfig)
VELVAROOT_MANIFEST_RECORD(HnswConfig)
VELVAROOT_MANIFEST_RECORD(SecondaryIndexManifestEntry)
VELVAROOT_MANIFEST_RECORD(NodeSchemaManifestEntry)
VELVAROOT_MANIFEST_RECORD(EdgeSchemaManifestEntry)
#undef VELVAROOT_MANIFEST_RECORD

}  // namespace velvaroot
