/*
 * Registers declared node and edge schemas into a manifest's catalogue, and turns stored catalogue
 * entries back into their public form. One template per kind runs the steps and takes its label
 * token source as a parameter: AllocatorTokens draws on a request's LabelTokenAllocator, while
 * PlanTokens assigns provisional tokens inside a scratch plan, which is then both the manifest and
 * the token source. label_token_plan_from_catalog builds such a plan, and plan_label_id hands out
 * its tokens. The materialize functions map tokens back to names through a registry or catalogue,
 * and materialize_catalog_schemas does this for every cached schema under the registry's shared
 * lock.
 */
#include "engine/ext/schema_registration.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "engine/engine_runtime.hpp"
#include "schema/schema_normalize.hpp"

namespace velvaroot {

namespace {

// The largest schema ID and revision; identity_for refuses once either has reached it, so neither
// ever wraps round to zero.
constexpr std::uint64_t kSchemaIdMax = std::numeric_limits<std::uint64_t>::max();
// The largest label token. The plan code never assigns it; a plan whose next token equals it
// refuses every new name.
constexpr LabelId kLabelMax = std::numeric_limits<LabelId>::max();

// Prefixes "invalid schema: " to every registration refusal raised in this file, such as "invalid
// schema: schema ID space exhausted".
EngineError invalid(std::string message) {
  return EngineError::invalid_operation(fmt::format("invalid schema: {}", message));
}

// Passes when there is no rule. A Required rule needs a configured database dimension, but an
// optional rule passes without one. A rule that gives no dimension passes against any database
// dimension. Example: a rule dimension of 128 against a database dimension of 256 fails with
// "dimension 128 does not match DB dimension 256".
Status check_dense_rule(const std::optional<DenseVectorSchemaRule>& rule, std::optional<std::uint32_t> dimension) {
  if (!rule) return {};
  if (!dimension && rule->presence == SchemaPresence::Required) {
    return fail(invalid("node dense vector requires DbOptions::dense_vector to be configured"));
  }
  if (dimension && rule->dimension && *rule->dimension != *dimension) {
    return fail(invalid(
        fmt::format("node dense vector dimension {} does not match DB dimension {}", *rule->dimension, *dimension)));
  }
  return {};
}

// Searches linearly for the first entry with this label. An existing schema keeps its schema_id
// and created_at_ms and moves from revision r to r+1 (3 becomes 4). A new schema takes
// next_schema_id, revision 1 and now_ms as its creation time. updated_at_ms is always now_ms. This
// function only reads next_schema_id and never advances it.
template <class Entry>
Result<SchemaIdentity> identity_for(const std::vector<Entry>& entries, std::uint64_t next_schema_id, LabelId label,
                                    std::int64_t now_ms, const char* kind) {
  const auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.label_id == label; });
  SchemaIdentity identity;
  if (found != entries.end()) {
    if (found->revision == kSchemaIdMax) return fail(invalid(fmt::format("{} schema revision would overflow", kind)));
    identity.schema_id = found->schema_id;
    identity.revision = found->revision + 1;
    identity.created_at_ms = found->created_at_ms;
  } else {
    if (next_schema_id == kSchemaIdMax) return fail(invalid("schema ID space exhausted"));
    identity.schema_id = next_schema_id;
    identity.revision = 1;
    identity.created_at_ms = now_ms;
  }
  identity.updated_at_ms = now_ms;
  return identity;
}

// Node and edge token sources: the request's allocator, or a scratch plan.
struct AllocatorTokens {
  // Held by reference, so the request's allocator must outlive this wrapper; every token drawn
  // through it stays with the allocator.
  LabelTokenAllocator& allocator;
  Result<LabelId> node(std::string_view name) { return allocator.node_label_token_get_or_allocate(name); }
  Result<LabelId> edge(std::string_view name) { return allocator.edge_label_token_get_or_allocate(name); }
};
struct PlanTokens {
  ManifestState& plan;
  // Resolves names inside the plan itself, so a new name is written into the plan's label map with
  // the plan's next token.
  Result<LabelId> node(std::string_view name) { return plan_node_label_id(plan, name); }
  Result<LabelId> edge(std::string_view name) { return plan_edge_label_id(plan, name); }
};

// The dense check runs first, so a dimension mismatch uses up no token. The token comes before the
// identity because identity_for looks schemas up by token. Every later failure leaves the label's
// token assigned. Tokens is taken by value, which is cheap because both wrappers hold only a
// reference.
template <class Tokens>
Result<RegisteredNodeSchema> register_node(ManifestState& manifest, std::string_view label, const NodeSchema& schema,
                                           std::optional<std::uint32_t> dense_dimension, Tokens tokens,
                                           std::int64_t now_ms) {
  if (Status dense = check_dense_rule(schema.dense_vector, dense_dimension); !dense) return fail(dense.error());
  Result<LabelId> token = tokens.node(label);
  if (!token) return fail(std::move(token.error()));
  auto identity = identity_for(manifest.node_schemas, manifest.next_schema_id, *token, now_ms, "node");
  if (!identity) return fail(std::move(identity.error()));
  if (Status normal = normalize_node_schema(schema); !normal) return fail(normal.error());
  // Node label names that the schema itself mentions go through the same token source, so they can
  // gain tokens too, even if a later step fails.
  auto entry =
      node_schema_to_entry(schema, *token, *identity, [&](std::string_view name) { return tokens.node(name); });
  if (!entry) return fail(std::move(entry.error()));
  if (Status put = catalog_upsert_node_schema(manifest.node_schemas, manifest.next_schema_id, *entry); !put) {
    return fail(put.error());
  }
  return RegisteredNodeSchema{std::move(*entry), *token};
}

// Follows register_node's order, without the dense check.
template <class Tokens>
Result<RegisteredEdgeSchema> register_edge(ManifestState& manifest, std::string_view label, const EdgeSchema& schema,
                                           Tokens tokens, std::int64_t now_ms) {
  Result<LabelId> token = tokens.edge(label);
  if (!token) return fail(std::move(token.error()));
  auto identity = identity_for(manifest.edge_schemas, manifest.next_schema_id, *token, now_ms, "edge");
  if (!identity) return fail(std::move(identity.error()));
  if (Status normal = normalize_edge_schema(schema); !normal) return fail(normal.error());
  auto entry =
      edge_schema_to_entry(schema, *token, *identity, [&](std::string_view name) { return tokens.node(name); });
  if (!entry) return fail(std::move(entry.error()));
  if (Status put = catalog_upsert_edge_schema(manifest.edge_schemas, manifest.next_schema_id, *entry); !put) {
    return fail(put.error());
  }
  return RegisteredEdgeSchema{std::move(*entry), *token};
}

// A name already bound returns its token without being checked against the name rules again. A new
// name is first validated, then takes next, and next is incremented. Example: with next at 7, a
// new name gets 7 and next becomes 8. Once next equals kLabelMax the name is refused with the
// caller's message.
Result<LabelId> plan_label_id(LabelTokenNameMap& tokens, LabelId& next, std::string_view name, const char* exhausted) {
  if (const auto found = tokens.find(name); found != tokens.end()) return found->second;
  if (Status valid = validate_label_token_name(name); !valid) return fail(valid.error());
  if (next == kLabelMax) return fail(EngineError::invalid_operation(exhausted));
  const LabelId token = next++;
  tokens.emplace(std::string(name), token);
  return token;
}

// Returns 1 for an empty map. For {a:3, b:9} it returns 10. When the largest token is already
// kLabelMax it stays at kLabelMax, so plan_label_id refuses any new name from then on.
LabelId next_after_largest(const LabelTokenNameMap& tokens) {
  LabelId largest = 0;
  for (const auto& [name, token] : tokens) largest = std::max(largest, token);
  if (largest == kLabelMax) return kLabelMax;
  return largest + 1;
}

}  // namespace

Result<RegisteredNodeSchema> register_node_schema(ManifestState& manifest, std::string_view label,
                                                  const NodeSchema& schema,
                                                  std::optional<std::uint32_t> dense_dimension,
                                                  LabelTokenAllocator& assignments, std::int64_t now_ms) {
  // Passes the caller's allocator as the token source, so any new label tokens go into that
  // allocator.
  return register_node(manifest, label, schema, dense_dimension, AllocatorTokens{assignments}, now_ms);
}

Result<RegisteredEdgeSchema> register_edge_schema(ManifestState& manifest, std::string_view label,
                                                  const EdgeSchema& schema, LabelTokenAllocator& assignments,
                                                  std::int64_t now_ms) {
  return register_edge(manifest, label, schema, AllocatorTokens{assignments}, now_ms);
}

Result<RegisteredNodeSchema> register_node_schema_in_plan(ManifestState& plan, std::string_view label,
                                                          const NodeSchema& schema,
                                                          std::optional<std::uint32_t> dense_dimension,
                                                          std::int64_t now_ms) {
  // The plan serves as both arguments: schemas are installed in it and names resolved against its
  // own label maps.
  return register_node(plan, label, schema, dense_dimension, PlanTokens{plan}, now_ms);
}

Result<RegisteredEdgeSchema> register_edge_schema_in_plan(ManifestState& plan, std::string_view label,
                                                          const EdgeSchema& schema, std::int64_t now_ms) {
  return register_edge(plan, label, schema, PlanTokens{plan}, now_ms);
}

ManifestState label_token_plan_from_catalog(const std::vector<NodeSchemaManifestEntry>& node_schemas,
                                            const std::vector<EdgeSchemaManifestEntry>& edge_schemas,
                                            std::uint64_t next_schema_id,
                                            const LabelTokenRegistry::NameMap& node_labels,
                                            const LabelTokenRegistry::NameMap& edge_labels) {
  // Starts from a default ManifestState, so every field not set below keeps its default.
  ManifestState plan;
  plan.schema_catalog_version = 1;
  plan.label_token_schema_version = 1;
  // Copies the bindings into the plan's own map type, so provisional tokens added later never
  // touch the caller's maps.
  plan.node_label_tokens = LabelTokenNameMap(node_labels.begin(), node_labels.end());
  plan.edge_label_tokens = LabelTokenNameMap(edge_labels.begin(), edge_labels.end());
  plan.next_node_label_id = next_after_largest(plan.node_label_tokens);
  plan.next_edge_label_id = next_after_largest(plan.edge_label_tokens);
  plan.node_schemas = node_schemas;
  plan.edge_schemas = edge_schemas;
  plan.next_schema_id = next_schema_id;
  return plan;
}

Result<LabelId> plan_node_label_id(ManifestState& plan, std::string_view name) {
  return plan_label_id(plan.node_label_tokens, plan.next_node_label_id, name, "node label token ID space exhausted");
}

Result<LabelId> plan_edge_label_id(ManifestState& plan, std::string_view name) {
  return plan_label_id(plan.edge_label_tokens, plan.next_edge_label_id, name, "edge-label token ID space exhausted");
}

Status check_graph_schema_duplicate_targets(const GraphSchema& schema, std::string_view operation) {
  // The set holds views into schema's labels, which stay valid while schema is alive. Clearing it
  // between the two loops keeps node and edge labels apart, so one label may appear once among the
  // node schemas and once among the edge schemas.
  std::set<std::string_view> seen;
  for (const auto& [label, body] : schema.node_schemas) {
    if (!seen.insert(label).second) {
      return fail(EngineError::invalid_operation(
          fmt::format("invalid graph schema: duplicate node target '{}' in {}", label, operation)));
    }
  }
  seen.clear();
  for (const auto& [label, body] : schema.edge_schemas) {
    if (!seen.insert(label).second) {
      return fail(EngineError::invalid_operation(
          fmt::format("invalid graph schema: duplicate edge target '{}' in {}", label, operation)));
    }
  }
  return {};
}

Result<NodeSchemaInfo> node_schema_materialize_with_catalog(const NodeSchemaManifestEntry& entry,
                                                            const LabelCatalog& catalog) {
  // Passes a resolver that maps a token to its node label name through the catalogue.
  return node_schema_materialize(entry, [&](LabelId id) { return catalog.node_labels.name_of(id); });
}

Result<EdgeSchemaInfo> edge_schema_materialize_with_catalog(const EdgeSchemaManifestEntry& entry,
                                                            const LabelCatalog& catalog) {
  // Needs two resolvers: one for the edge's own label in the edge label table, and one for
  // endpoint labels in the node label table.
  return edge_schema_materialize(
      entry, [&](LabelId id) { return catalog.edge_labels.name_of(id); },
      [&](LabelId id) { return catalog.node_labels.name_of(id); });
}

Result<NodeSchemaInfo> node_schema_materialize_with_registry(const NodeSchemaManifestEntry& entry,
                                                             const LabelTokenRegistry& registry) {
  // Uses the registry's catalogue, so the result is the same as
  // node_schema_materialize_with_catalog on that catalogue.
  return node_schema_materialize_with_catalog(entry, registry.catalog);
}

Result<EdgeSchemaInfo> edge_schema_materialize_with_registry(const EdgeSchemaManifestEntry& entry,
                                                             const LabelTokenRegistry& registry) {
  return edge_schema_materialize_with_catalog(entry, registry.catalog);
}

Result<MaterializedSchemas> materialize_catalog_schemas(const EngineRuntime& runtime) {
  // The shared lock is held until the function returns, so every name is resolved against one
  // consistent registry while writers wait.
  std::shared_lock lock(runtime.labels->mutex);
  const LabelTokenRegistry& registry = runtime.labels->registry;
  MaterializedSchemas out;
  // Reserves the full count, because each catalogue entry gives at most one result.
  out.node_schemas.reserve(runtime.manifest.node_schemas.size());
  out.edge_schemas.reserve(runtime.manifest.edge_schemas.size());
  for (const NodeSchemaManifestEntry& entry : runtime.manifest.node_schemas) {
    auto info = node_schema_materialize_with_registry(entry, registry);
    // The first entry that fails to materialize ends the call, and the partial lists are
    // discarded.
    if (!info) return fail(std::move(info.error()));
    out.node_schemas.push_back(std::move(*info));
  }
  for (const EdgeSchemaManifestEntry& entry : runtime.manifest.edge_schemas) {
    auto info = edge_schema_materialize_with_registry(entry, registry);
    if (!info) return fail(std::move(info.error()));
    out.edge_schemas.push_back(std::move(*info));
  }
  // The manifest's entry order is not kept; both lists are returned ordered by label name.
  const auto by_label = [](const auto& a, const auto& b) { return a.label < b.label; };
  std::sort(out.node_schemas.begin(), out.node_schemas.end(), by_label);
  std::sort(out.edge_schemas.begin(), out.edge_schemas.end(), by_label);
  return out;
}

}  // namespace velvaroot
