// The schema catalogue: node and edge schemas as the manifest stores them (label tokens), the same schemas as
// callers declare and read them (label names), and the checks and normal form every stored catalogue keeps.
//
// A catalogue is four members of the database manifest: schema_catalog_version, next_schema_id, node_schemas
// and edge_schemas. The manifest layer owns those members; the operations here take them by reference
// (SchemaCatalogRef) together with the manifest's label token maps, so that this layer never needs the
// manifest type itself.
//
// Invariants of a loaded and checked catalogue (the limits are the system's):
//   - version 1 whenever an entry exists; next_schema_id greater than every schema_id; schema ids unique across
//     node and edge entries;
//   - at most one entry per label token in each list, lists ascending by label_id, no label_id 0, and every
//     label_id named by the manifest's node (edge) label token map;
//   - label rule lists sorted ascending without repeats, at most 64 tokens, no 0, every token a node label of
//     the manifest, all_of and none_of disjoint; a rule with three empty lists is stored absent;
//   - at most 1024 properties, names 1 to 1024 UTF-8 bytes; each pair of bounds non-empty; enum lists of at
//     most 1024 values whose compact JSON texts add up to at most 65536 bytes; the compact JSON of one entry at
//     most 1048576 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value.hpp"
#include "common/records.hpp"

namespace velvaroot {

inline constexpr std::size_t kSchemaMaxProperties = 1024;
inline constexpr std::size_t kSchemaMaxPropertyNameBytes = 1024;
inline constexpr std::size_t kSchemaMaxEnumValues = 1024;
inline constexpr std::uint64_t kSchemaMaxEnumBytes = 65536;
inline constexpr std::size_t kSchemaMaxRuleLabels = 64;
inline constexpr std::uint64_t kSchemaMaxEntryBytes = 1048576;

// Variant positions are part of the stored form.
enum class SchemaValueType : std::uint8_t { Bool = 0, Int, UInt, Float, Number, String, Bytes, Array, Map };
enum class SchemaPresence : std::uint8_t { Optional = 0, Required, Forbidden };
enum class AdditionalPropertiesMode : std::uint8_t { Allow = 0, Reject };

// Variant names as stored and shown ("Number", "Forbidden", "Reject").
const char* schema_value_type_name(SchemaValueType type) noexcept;
const char* schema_presence_name(SchemaPresence presence) noexcept;
const char* additional_properties_name(AdditionalPropertiesMode mode) noexcept;

// ---------------------------------------------------------------------------------------------------------
// Rules shared by the stored and the declared form. A declared bound may hold any value until it is checked;
// a stored one always holds a finite Int, UInt or Float.

struct SchemaNumericBoundManifest {
  PropValue value;
  bool inclusive = true;
  friend bool operator==(const SchemaNumericBoundManifest&, const SchemaNumericBoundManifest&) = default;
};

struct PropertySchemaManifestRule {
  bool required = false;
  bool nullable = true;
  // Empty accepts every kind.
  std::vector<SchemaValueType> types;
  std::optional<SchemaNumericBoundManifest> numeric_min;
  std::optional<SchemaNumericBoundManifest> numeric_max;
  std::optional<std::uint64_t> string_min_bytes;
  std::optional<std::uint64_t> string_max_bytes;
  std::optional<std::uint64_t> bytes_min_len;
  std::optional<std::uint64_t> bytes_max_len;
  std::optional<std::uint64_t> array_min_items;
  std::optional<std::uint64_t> array_max_items;
  std::optional<std::uint64_t> map_min_entries;
  std::optional<std::uint64_t> map_max_entries;
  std::vector<PropValue> enum_values;
  friend bool operator==(const PropertySchemaManifestRule&, const PropertySchemaManifestRule&) = default;
};

// Ordered by name bytes, which is the order the rules are checked and written in.
using PropertySchemaManifestMap = std::map<std::string, PropertySchemaManifestRule, std::less<>>;

struct NumericFieldSchemaManifestRule {
  std::optional<SchemaNumericBoundManifest> min;
  std::optional<SchemaNumericBoundManifest> max;
  bool finite = true;
  friend bool operator==(const NumericFieldSchemaManifestRule&, const NumericFieldSchemaManifestRule&) = default;
};

struct StringFieldSchemaManifestRule {
  std::optional<std::uint64_t> min_bytes;
  std::optional<std::uint64_t> max_bytes;
  std::vector<std::string> enum_values;
  friend bool operator==(const StringFieldSchemaManifestRule&, const StringFieldSchemaManifestRule&) = default;
};

// The three lists of a label rule; T is a label token (stored) or a label name (declared).
template <class T>
struct LabelRuleLists {
  std::vector<T> all_of;
  std::vector<T> any_of;
  std::vector<T> none_of;
  bool all_empty() const noexcept { return all_of.empty() && any_of.empty() && none_of.empty(); }
  friend bool operator==(const LabelRuleLists&, const LabelRuleLists&) = default;
};

// Two distinct stored types of one shape: the node's own label set rule and an edge endpoint rule.
struct NodeLabelConstraintManifestRule : LabelRuleLists<LabelId> {};
struct EndpointLabelManifestRule : LabelRuleLists<LabelId> {};

struct DenseVectorSchemaManifestRule {
  SchemaPresence presence = SchemaPresence::Optional;
  std::optional<std::uint32_t> dimension;
  friend bool operator==(const DenseVectorSchemaManifestRule&, const DenseVectorSchemaManifestRule&) = default;
};

struct SparseVectorSchemaManifestRule {
  SchemaPresence presence = SchemaPresence::Optional;
  std::optional<std::uint64_t> min_entries;
  std::optional<std::uint64_t> max_entries;
  std::optional<std::uint32_t> max_dimension_id;
  friend bool operator==(const SparseVectorSchemaManifestRule&, const SparseVectorSchemaManifestRule&) = default;
};

struct EdgeValiditySchemaManifestRule {
  bool require_valid_from_before_valid_to = false;
  std::optional<std::int64_t> valid_from_min;
  std::optional<std::int64_t> valid_from_max;
  std::optional<std::int64_t> valid_to_min;
  std::optional<std::int64_t> valid_to_max;
  bool allow_open_ended_valid_to = true;
  friend bool operator==(const EdgeValiditySchemaManifestRule&, const EdgeValiditySchemaManifestRule&) = default;
};

// ---------------------------------------------------------------------------------------------------------
// Stored entries.

struct NodeSchemaManifestEntry {
  std::uint64_t schema_id = 0;
  std::uint64_t revision = 0;
  LabelId label_id = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  AdditionalPropertiesMode additional_properties = AdditionalPropertiesMode::Allow;
  PropertySchemaManifestMap properties;
  std::optional<StringFieldSchemaManifestRule> key;
  std::optional<NodeLabelConstraintManifestRule> label_constraints;
  std::optional<NumericFieldSchemaManifestRule> weight;
  std::optional<DenseVectorSchemaManifestRule> dense_vector;
  std::optional<SparseVectorSchemaManifestRule> sparse_vector;
  friend bool operator==(const NodeSchemaManifestEntry&, const NodeSchemaManifestEntry&) = default;
};

struct EdgeSchemaManifestEntry {
  std::uint64_t schema_id = 0;
  std::uint64_t revision = 0;
  LabelId label_id = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  AdditionalPropertiesMode additional_properties = AdditionalPropertiesMode::Allow;
  PropertySchemaManifestMap properties;
  std::optional<EndpointLabelManifestRule> from;
  std::optional<EndpointLabelManifestRule> to;
  bool allow_self_loops = true;
  std::optional<NumericFieldSchemaManifestRule> weight;
  std::optional<EdgeValiditySchemaManifestRule> validity;
  friend bool operator==(const EdgeSchemaManifestEntry&, const EdgeSchemaManifestEntry&) = default;
};

// ---------------------------------------------------------------------------------------------------------
// Declared forms: the stored rules with label names in place of tokens, and a dense dimension that the
// checks bound to 32 bits.

using SchemaNumericBound = SchemaNumericBoundManifest;
using PropertySchemaRule = PropertySchemaManifestRule;
using PropertySchemaMap = PropertySchemaManifestMap;
using NumericFieldSchemaRule = NumericFieldSchemaManifestRule;
using StringFieldSchemaRule = StringFieldSchemaManifestRule;
using SparseVectorSchemaRule = SparseVectorSchemaManifestRule;
using EdgeValiditySchemaRule = EdgeValiditySchemaManifestRule;
struct NodeLabelConstraintRule : LabelRuleLists<std::string> {};
struct EndpointLabelRule : LabelRuleLists<std::string> {};

struct DenseVectorSchemaRule {
  std::optional<std::uint64_t> dimension;
  SchemaPresence presence = SchemaPresence::Optional;
  friend bool operator==(const DenseVectorSchemaRule&, const DenseVectorSchemaRule&) = default;
};

struct NodeSchema {
  std::optional<StringFieldSchemaRule> key;
  std::optional<DenseVectorSchemaRule> dense_vector;
  std::optional<SparseVectorSchemaRule> sparse_vector;
  std::optional<NodeLabelConstraintRule> label_constraints;
  std::optional<NumericFieldSchemaRule> weight;
  PropertySchemaMap properties;
  AdditionalPropertiesMode additional_properties = AdditionalPropertiesMode::Allow;
  friend bool operator==(const NodeSchema&, const NodeSchema&) = default;
};

struct EdgeSchema {
  std::optional<EdgeValiditySchemaRule> validity;
  std::optional<EndpointLabelRule> from;
  std::optional<EndpointLabelRule> to;
  std::optional<NumericFieldSchemaRule> weight;
  PropertySchemaMap properties;
  AdditionalPropertiesMode additional_properties = AdditionalPropertiesMode::Allow;
  bool allow_self_loops = true;
  friend bool operator==(const EdgeSchema&, const EdgeSchema&) = default;
};

// A whole graph's schemas in the caller's order.
struct GraphSchema {
  std::vector<std::pair<std::string, NodeSchema>> node_schemas;
  std::vector<std::pair<std::string, EdgeSchema>> edge_schemas;
};

// A stored schema in its public form.
struct NodeSchemaInfo {
  std::string label;
  NodeSchema schema;
  friend bool operator==(const NodeSchemaInfo&, const NodeSchemaInfo&) = default;
};
struct EdgeSchemaInfo {
  std::string label;
  EdgeSchema schema;
  friend bool operator==(const EdgeSchemaInfo&, const EdgeSchemaInfo&) = default;
};

// ---------------------------------------------------------------------------------------------------------
// The catalogue members of a manifest and the checks over them.

using SchemaLabelNameMap = std::map<std::string, LabelId, std::less<>>;

struct SchemaCatalogRef {
  std::uint32_t& version;
  std::uint64_t& next_schema_id;
  std::vector<NodeSchemaManifestEntry>& node_schemas;
  std::vector<EdgeSchemaManifestEntry>& edge_schemas;
};

struct SchemaCatalogView {
  std::uint32_t version = 0;
  const std::vector<NodeSchemaManifestEntry>& node_schemas;
  const std::vector<EdgeSchemaManifestEntry>& edge_schemas;
  const SchemaLabelNameMap& node_label_tokens;
  const SchemaLabelNameMap& edge_label_tokens;
};

// Brings a freshly read catalogue to its normal form. In this order: entries under version 0 are
// "invalid schema manifest: schema_catalog_version 0 cannot contain schema entries"; a version other than 0
// and 1 "invalid schema manifest: unsupported schema catalog version {}"; version 0 becomes 1; next_schema_id
// becomes the largest schema_id + 1 (1 for none or a largest of 0; "invalid schema manifest: next_schema_id
// would overflow" at the u64 maximum), lowering a larger stored value too; every label rule is normalised.
// Returns whether anything changed; fails (ManifestError) before changing anything.
Result<bool> schema_catalog_load(SchemaCatalogRef catalog);

// The full check of a catalogue; changes nothing. Every failure is a ManifestError, the first in entry
// order, node entries before edge entries.
Status schema_catalog_validate(const SchemaCatalogView& catalog);

// Sorts each list ascending and drops repeats; a rule left with three empty lists becomes absent. Returns
// whether it changed anything.
template <class Rule>
bool label_rule_normalize(std::optional<Rule>& rule);

// "invalid schema manifest: {context} numeric bound must be a finite numeric scalar", "... numeric bounds
// must be finite numeric values", "... numeric bounds define an empty range" (ManifestError).
Status check_numeric_bounds(std::string_view context, const std::optional<SchemaNumericBoundManifest>& lower,
                            const std::optional<SchemaNumericBoundManifest>& upper);
// "invalid schema manifest: {context} enum has too many values", "... enum contains a non-finite float",
// "... enum value cannot serialize: {}", "... enum literals exceed 65536 bytes" (ManifestError).
Status check_enum_values(std::string_view context, const std::vector<PropValue>& values);

// The compact JSON of an entry (no white space; every key in stored order; null for absent values; property
// values in their compact JSON form). The stored manifest lays the same text out in its pretty form.
void node_schema_entry_compact_json(const NodeSchemaManifestEntry& entry, std::string& out);
void edge_schema_entry_compact_json(const EdgeSchemaManifestEntry& entry, std::string& out);

// Installs an entry: removes every entry of its label_id, appends it and sorts by label_id (stable). For a
// label that had none, next_schema_id rises to at least schema_id + 1 ("invalid schema: next schema ID would
// overflow", InvalidOperation, for schema_id u64::MAX, changing nothing).
Status catalog_upsert_node_schema(std::vector<NodeSchemaManifestEntry>& node_schemas, std::uint64_t& next_schema_id,
                                  NodeSchemaManifestEntry entry);
Status catalog_upsert_edge_schema(std::vector<EdgeSchemaManifestEntry>& edge_schemas, std::uint64_t& next_schema_id,
                                  EdgeSchemaManifestEntry entry);

}  // namespace velvaroot
