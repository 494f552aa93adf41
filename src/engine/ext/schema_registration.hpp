// Registering declared schemas into a catalogue, and turning stored schemas back into their public form.
//
// A registration gives a declared schema its label token, its identity (schema_id, revision, creation and
// update times), checks and converts it and installs the entry into the catalogue of the manifest state it
// is given. It runs in two settings:
//   - for real, on the coordinator, into a private copy of the engine's manifest, with label names resolved
//     through the request's LabelTokenAllocator (new names get the next free tokens, which become real only
//     when the publication's manifest write succeeds);
//   - without side effects, into a scratch label plan built from a label and schema catalogue, where new
//     names get provisional tokens above every token the catalogue knows.
// Steps, the first failure ending the registration with the catalogue fields unchanged: (node only) the
// dense rule against the database's dimension; the label's token; the identity; normalize_*_schema; the
// conversion; the upsert. Tokens handed out before a failure stay in the allocator or the plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/write/write_label_tokens.hpp"
#include "schema/schema_catalog.hpp"

namespace velvaroot {

struct EngineRuntime;

template <class Entry>
struct RegisteredSchema {
  Entry entry;
  LabelId label_id = 0;
};
using RegisteredNodeSchema = RegisteredSchema<NodeSchemaManifestEntry>;
using RegisteredEdgeSchema = RegisteredSchema<EdgeSchemaManifestEntry>;

// `dense_dimension`: the database's dense vector dimension, none without a configuration. Refuses "invalid
// schema: node dense vector requires DbOptions::dense_vector to be configured", "invalid schema: node dense
// vector dimension {} does not match DB dimension {}", "invalid schema: node schema revision would overflow",
// "invalid schema: schema ID space exhausted", the normalisation's and the allocator's errors.
Result<RegisteredNodeSchema> register_node_schema(ManifestState& manifest, std::string_view label,
                                                  const NodeSchema& schema,
                                                  std::optional<std::uint32_t> dense_dimension,
                                                  LabelTokenAllocator& assignments, std::int64_t now_ms);
Result<RegisteredEdgeSchema> register_edge_schema(ManifestState& manifest, std::string_view label,
                                                  const EdgeSchema& schema, LabelTokenAllocator& assignments,
                                                  std::int64_t now_ms);

// The same registrations into a scratch label plan, which is both the manifest and the token source.
Result<RegisteredNodeSchema> register_node_schema_in_plan(ManifestState& plan, std::string_view label,
                                                          const NodeSchema& schema,
                                                          std::optional<std::uint32_t> dense_dimension,
                                                          std::int64_t now_ms);
Result<RegisteredEdgeSchema> register_edge_schema_in_plan(ManifestState& plan, std::string_view label,
                                                          const EdgeSchema& schema, std::int64_t now_ms);

// A scratch label plan: the given label bindings (next tokens one above the largest, 1 for none, kept at
// u32::MAX), the given schema entries and next_schema_id, catalogue version 1, nothing else. Never written.
ManifestState label_token_plan_from_catalog(const std::vector<NodeSchemaManifestEntry>& node_schemas,
                                            const std::vector<EdgeSchemaManifestEntry>& edge_schemas,
                                            std::uint64_t next_schema_id,
                                            const LabelTokenRegistry::NameMap& node_labels,
                                            const LabelTokenRegistry::NameMap& edge_labels);

// The token of a name in a plan, assigned when the name has none: the label name rules' error, "node label
// token ID space exhausted" ("edge-label token ID space exhausted") once the next token is u32::MAX.
Result<LabelId> plan_node_label_id(ManifestState& plan, std::string_view name);
Result<LabelId> plan_edge_label_id(ManifestState& plan, std::string_view name);

// "invalid graph schema: duplicate {node|edge} target '{}' in {operation}" for the first label named twice
// among the node schemas (checked first) or among the edge schemas (InvalidOperation).
Status check_graph_schema_duplicate_targets(const GraphSchema& schema, std::string_view operation);

// Public forms with names from a registry's maps (token to name).
Result<NodeSchemaInfo> node_schema_materialize_with_registry(const NodeSchemaManifestEntry& entry,
                                                             const LabelTokenRegistry& registry);
Result<EdgeSchemaInfo> edge_schema_materialize_with_registry(const EdgeSchemaManifestEntry& entry,
                                                             const LabelTokenRegistry& registry);
// The same with a read view's label catalogue.
Result<NodeSchemaInfo> node_schema_materialize_with_catalog(const NodeSchemaManifestEntry& entry,
                                                            const LabelCatalog& catalog);
Result<EdgeSchemaInfo> edge_schema_materialize_with_catalog(const EdgeSchemaManifestEntry& entry,
                                                            const LabelCatalog& catalog);

// Every schema of the engine's cached manifest in public form, each list sorted by label name, under the
// registry's read lock. Coordinator thread.
struct MaterializedSchemas {
  std::vector<NodeSchemaInfo> node_schemas;
  std::vector<EdgeSchemaInfo> edge_schemas;
};
Result<MaterializedSchemas> materialize_catalog_schemas(const EngineRuntime& runtime);

}  // namespace velvaroot
