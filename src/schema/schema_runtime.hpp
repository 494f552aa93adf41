// The compiled schema runtime: the read-only form of one catalogue that record validation consults.
//
// Compilation runs the full catalogue check first, so a catalogue that reaches validation has passed the
// same checks as one read from disk. The flags and label sets let a record that no schema concerns pass
// with a few set lookups; numeric bounds and numeric enum values carry their exact numeric form, so that a
// record check compares Int, UInt and Float values exactly without converting or allocating.
//
// A runtime is never changed after compilation; a publication compiles a new one and the engine swaps it in
// whole. Compiled schemas are shared by reference and may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/engine_error.hpp"
#include "common/property_value_semantics.hpp"
#include "schema/schema_catalog.hpp"

namespace velvaroot {

// The exact value of a finite number; `numeric` false marks an enum value of another kind.
struct ExactNumericKey {
  bool numeric = false;
  ExactNumericForm form;
};

// The key of a finite Int, UInt or Float; a not-numeric key otherwise.
ExactNumericKey exact_numeric_key(const PropValue& value) noexcept;

struct CompiledNumericBound {
  ExactNumericForm key;
  PropValue value;
  bool inclusive = true;
};

struct CompiledEnumValue {
  PropValue value;
  ExactNumericKey key;
};

struct CompiledPropertyRule {
  std::string name;
  bool required = false;
  bool nullable = true;
  std::vector<SchemaValueType> types;
  std::optional<CompiledNumericBound> numeric_min;
  std::optional<CompiledNumericBound> numeric_max;
  std::optional<std::uint64_t> string_min_bytes;
  std::optional<std::uint64_t> string_max_bytes;
  std::optional<std::uint64_t> bytes_min_len;
  std::optional<std::uint64_t> bytes_max_len;
  std::optional<std::uint64_t> array_min_items;
  std::optional<std::uint64_t> array_max_items;
  std::optional<std::uint64_t> map_min_entries;
  std::optional<std::uint64_t> map_max_entries;
  std::vector<CompiledEnumValue> enum_values;
};

struct CompiledNumericRule {
  std::optional<CompiledNumericBound> min;
  std::optional<CompiledNumericBound> max;
  bool finite = true;
};

struct CompiledNodeSchema {
  LabelId label_id = 0;
  std::optional<std::string> label_name;
  std::uint64_t schema_id = 0;
  std::uint64_t revision = 0;
  std::optional<StringFieldSchemaManifestRule> key;
  // Ascending by name bytes, as are the names.
  std::vector<CompiledPropertyRule> properties;
  std::vector<std::string> property_names;
  AdditionalPropertiesMode additional_properties = AdditionalPropertiesMode::Allow;
  std::optional<LabelRuleLists<LabelId>> label_constraints;
  std::optional<CompiledNumericRule> weight;
  std::optional<DenseVectorSchemaManifestRule> dense_vector;
  std::optional<SparseVectorSchemaManifestRule> sparse_vector;
};

struct CompiledEdgeSchema {
  LabelId label_id = 0;
  std::optional<std::string> label_name;
  std::uint64_t schema_id = 0;
  std::uint64_t revision = 0;
  std::vector<CompiledPropertyRule> properties;
  std::vector<std::string> property_names;
  AdditionalPropertiesMode additional_properties = AdditionalPropertiesMode::Allow;
  bool allow_self_loops = true;
  std::optional<LabelRuleLists<LabelId>> from;
  std::optional<LabelRuleLists<LabelId>> to;
  std::optional<CompiledNumericRule> weight;
  std::optional<EdgeValiditySchemaManifestRule> validity;

  bool has_endpoint_rule() const noexcept { return from.has_value() || to.has_value(); }
};

struct SchemaRuntime {
  // Ascending, without repeats.
  std::vector<LabelId> edge_labels_with_endpoint_rules;
  std::unordered_map<LabelId, std::shared_ptr<const CompiledNodeSchema>> node_schemas;
  std::unordered_map<LabelId, std::shared_ptr<const CompiledEdgeSchema>> edge_schemas;
  std::unordered_set<LabelId> node_labels_with_schemas;
  std::unordered_set<LabelId> edge_labels_with_schemas;
  // Every node label token some endpoint rule names.
  std::unordered_set<LabelId> endpoint_node_labels;
  bool empty = true;
  bool has_node_schemas = false;
  bool has_edge_schemas = false;
  bool has_endpoint_rules = false;
  bool has_label_constraints = false;
  bool node_rejects_additional_properties = false;
  bool edge_rejects_additional_properties = false;

  const CompiledNodeSchema* node_schema(LabelId label) const noexcept;
  const CompiledEdgeSchema* edge_schema(LabelId label) const noexcept;
};

// The runtime of a catalogue: schema_catalog_validate's error unchanged, or "invalid schema manifest: {}
// must be a finite numeric scalar" for a bound (ManifestError). A label token without a name in the maps
// leaves the compiled schema without a name; that is no error.
Result<std::shared_ptr<const SchemaRuntime>> compile_schema_runtime(const SchemaCatalogView& catalog);

}  // namespace velvaroot
