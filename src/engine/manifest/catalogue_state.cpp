/*
 * Checks a decoded manifest's catalogue (label token maps, schemas, secondary index declarations,
 * segment entries and prune policies), failing at the first inconsistency with a Manifest error.
 * Label tokens move from a LabelTokenRegistry into a manifest either by merging, where the
 * manifest's own bindings win and only names at or below a generation bound are added, or by
 * replacing both maps outright. Prune policies are validated, then their label is resolved against
 * the registry or, failing that, the manifest itself before being stored. Build planning reloads
 * the manifest under the caller's manifest mutex and turns a build request into a plan, returning
 * no plan rather than an error when the request no longer matches.
 */
#include "engine/manifest/catalogue_state.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>

#include "common/label_names.hpp"

namespace velvaroot {
namespace {

// Saturates at the largest LabelId instead of wrapping to 0.
LabelId next_label_after(LabelId id) noexcept {
  return id == std::numeric_limits<LabelId>::max() ? id : id + 1;
}

// What makes two declarations the same declaration: label, edge flag, kind and field list, so a
// single-property target equals a one-field compound target on the same key.
struct DeclarationIdentity {
  LabelId label_id;
  bool is_edge;
  SecondaryIndexKind kind;
  std::vector<SecondaryIndexFieldManifest> fields;
  friend bool operator==(const DeclarationIdentity&, const DeclarationIdentity&) = default;
};

// The edge flag is the negation of is_node, and field_list() puts single-property and compound
// targets into the same form.
DeclarationIdentity identity_of(const SecondaryIndexManifestEntry& entry) {
  return {entry.target.label_id(), !entry.target.is_node(), entry.kind, entry.target.field_list()};
}

// Adds registry names that the manifest lacks, but only those with a recorded generation at or
// below `bound`. With no bound, or for names registered without generation tracking, nothing is
// added, though `next` is still raised.
void merge_space(LabelTokenNameMap& tokens, LabelId& next, const LabelTokenRegistry::NameMap& names,
                   const LabelTokenRegistry::GenerationMap& generations, std::optional<std::uint64_t> bound) {
  for (const auto& [name, token] : names) {
    const auto existing = tokens.find(name);
    if (existing != tokens.end()) continue;  // the manifest's own binding (equal or not) stays as it is
    const auto generation = generations.find(name);
    if (bound && generation != generations.end() && generation->second <= *bound) tokens.emplace(name, token);
  }
  // `next` is raised to one past the largest token and never lowered: tokens {1, 4} with next 3
  // give 5; with next 8 it stays 8; an empty map needs only 1.
  LabelId largest = 0;
  for (const auto& [name, token] : tokens) largest = std::max(largest, token);
  const LabelId needed = tokens.empty() ? 1 : next_label_after(largest);
  next = std::max(next, needed);
}

}  // namespace

// Every name must pass the label name rules, no token may be 0, no two names may share a token,
// and `next` must exceed the largest token.
Status validate_label_token_map(std::string_view kind, const LabelTokenNameMap& tokens, LabelId next) {
  LabelId largest = 0;
  std::map<LabelId, std::string_view> first_name_of;
  for (const auto& [name, token] : tokens) {
    if (auto valid = validate_label_token_name(name); !valid) {
      return fail(EngineError::manifest(
          fmt::format("{} token name '{}' is invalid: {}", kind, name, valid.error().display())));
    }
    if (token == 0) {
      return fail(EngineError::manifest(fmt::format("{} token '{}' uses reserved label_id 0", kind, name)));
    }
    // Keeps the first name seen for each token, so the conflict message names both holders of the
    // token.
    const auto [it, inserted] = first_name_of.emplace(token, name);
    if (!inserted) {
      return fail(EngineError::manifest(fmt::format("{} token conflict: label_id {} is assigned to both '{}' and '{}'",
                                                    kind, token, it->second, name)));
    }
    largest = std::max(largest, token);
  }
  // Tokens {2, 7} need next of at least 8; next 7 is refused.
  if (next <= largest) {
    return fail(EngineError::manifest(
        fmt::format("{} next token id {} must be greater than max assigned id {}", kind, next, largest)));
  }
  return {};
}

// The schema version is checked before anything else. A version of 0 gets its own message asking
// for the database to be recreated.
Status validate_manifest_catalog(const ManifestState& m) {
  if (m.label_token_schema_version == 0) {
    return fail(EngineError::manifest("database manifest is missing label token schema; recreate the database"));
  }
  if (m.label_token_schema_version != 1) {
    return fail(EngineError::manifest(
        fmt::format("unsupported label token schema version: expected 1, got {}", m.label_token_schema_version)));
  }
  if (auto ok = validate_label_token_map("node label", m.node_label_tokens, m.next_node_label_id); !ok) return ok;
  if (auto ok = validate_label_token_map("edge label", m.edge_label_tokens, m.next_edge_label_id); !ok) return ok;

  if (Status schemas = schema_catalog_validate(schema_catalog_view(m)); !schemas) return schemas;

  std::unordered_set<std::uint64_t> seen_ids;
  std::vector<DeclarationIdentity> seen_identities;
  std::set<LabelId> node_tokens;
  std::set<LabelId> edge_tokens;
  for (const auto& [name, token] : m.node_label_tokens) node_tokens.insert(token);
  for (const auto& [name, token] : m.edge_label_tokens) edge_tokens.insert(token);
  // Each declaration needs a unique index id and a valid target. Its label must exist in the token
  // space matching its target, and its identity must be new.
  for (const SecondaryIndexManifestEntry& entry : m.secondary_indexes) {
    if (!seen_ids.insert(entry.index_id).second) {
      return fail(EngineError::manifest(fmt::format("duplicate secondary index id {} in manifest", entry.index_id)));
    }
    if (auto ok = entry.target.validate(); !ok) return ok;
    const LabelId label = entry.target.label_id();
    if (entry.target.is_node() && !node_tokens.contains(label)) {
      return fail(EngineError::manifest(
          fmt::format("secondary index {} references missing node label label_id {}", entry.index_id, label)));
    }
    if (!entry.target.is_node() && !edge_tokens.contains(label)) {
      return fail(EngineError::manifest(
          fmt::format("secondary index {} references missing edge-label label_id {}", entry.index_id, label)));
    }
    DeclarationIdentity identity = identity_of(entry);
    // A linear search, since DeclarationIdentity has equality but no ordering or hash. A one-field
    // compound target on the same key therefore duplicates a single-property target.
    if (std::find(seen_identities.begin(), seen_identities.end(), identity) != seen_identities.end()) {
      return fail(EngineError::manifest(
          fmt::format("duplicate secondary index declaration for {}", entry.target.display())));
    }
    seen_identities.push_back(std::move(identity));
  }

  constexpr Sha256Digest kNoDataId{};
  // Every listed segment must have the current segment format version and a data id other than
  // kNoDataId; otherwise the whole manifest is refused.
  for (const SegmentInfo& segment : m.segments) {
    if (segment.segment_format_version != kSegmentFormatVersion || segment.segment_data_id == kNoDataId) {
      return fail(EngineError::manifest(
          fmt::format("unsupported segment manifest entry for segment {}; rebuild the database", segment.id)));
    }
  }

  for (const auto& [name, policy] : m.prune_policies) {
    // Only node label names are checked: a policy label is looked up in the node token map by
    // name.
    if (policy.label && !m.node_label_tokens.contains(*policy.label)) {
      return fail(EngineError::manifest(fmt::format("prune policy references missing node label '{}'", *policy.label)));
    }
  }
  return {};
}

// Sets the schema version to 1 even when no token is added.
void merge_label_tokens_into_manifest(ManifestState& manifest, const LabelTokenRegistry& registry,
                                      std::optional<std::uint64_t> bound) {
  manifest.label_token_schema_version = 1;
  merge_space(manifest.node_label_tokens, manifest.next_node_label_id, registry.node_names,
              registry.node_label_generations, bound);
  merge_space(manifest.edge_label_tokens, manifest.next_edge_label_id, registry.edge_names,
              registry.edge_label_generations, bound);
}

// Replaces both maps and both counters wholesale. Generations and any bound play no part, and
// manifest-only bindings are dropped.
void write_label_tokens_to_manifest(ManifestState& manifest, const LabelTokenRegistry& registry) {
  manifest.label_token_schema_version = 1;
  manifest.node_label_tokens = LabelTokenNameMap(registry.node_names.begin(), registry.node_names.end());
  manifest.edge_label_tokens = LabelTokenNameMap(registry.edge_names.begin(), registry.edge_names.end());
  manifest.next_node_label_id = registry.next_node_label_id;
  manifest.next_edge_label_id = registry.next_edge_label_id;
}

// Passes the manifest's schema fields by reference so the shared loader can change them in place.
Result<bool> schema_catalog_load(ManifestState& manifest) {
  return schema_catalog_load(SchemaCatalogRef{manifest.schema_catalog_version, manifest.next_schema_id,
                                              manifest.node_schemas, manifest.edge_schemas});
}

SchemaCatalogView schema_catalog_view(const ManifestState& manifest) {
  return SchemaCatalogView{manifest.schema_catalog_version, manifest.node_schemas, manifest.edge_schemas,
                           manifest.node_label_tokens, manifest.edge_label_tokens};
}

// ---------------------------------------------------------------------------------------------------------
// Prune policies

Status validate_prune_policy(const PrunePolicy& policy) {
  // A policy needs at least one limit. An age limit must be above 0 and a weight limit at least 0.
  if (policy.label) {
    if (auto valid = validate_label_token_name(*policy.label); !valid) return valid;
  }
  if (!policy.max_age_ms && !policy.max_weight) {
    return fail(EngineError::invalid_operation("Prune policy must set at least max_age_ms or max_weight"));
  }
  if (policy.max_age_ms && *policy.max_age_ms <= 0) {
    return fail(EngineError::invalid_operation("max_age_ms must be positive"));
  }
  // Written as a negated comparison so that NaN, for which every comparison is false, is rejected
  // too.
  if (policy.max_weight && !(*policy.max_weight >= 0.0f)) {
    return fail(EngineError::invalid_operation("max_weight must be non-negative and not NaN"));
  }
  return {};
}

Result<ResolvedPrunePolicy> resolve_prune_policy_label(const PrunePolicy& policy,
                                                       const LabelTokenRegistry& registry) {
  // A policy without a label resolves to its limits alone.
  ResolvedPrunePolicy resolved{policy.max_age_ms, policy.max_weight, std::nullopt};
  if (!policy.label) return resolved;
  if (auto valid = validate_label_token_name(*policy.label); !valid) return fail(std::move(valid.error()));
  // Only the registry's node label names are consulted.
  const auto it = registry.node_names.find(*policy.label);
  if (it == registry.node_names.end()) {
    return fail(EngineError::manifest(fmt::format("prune policy references missing node label '{}'", *policy.label)));
  }
  resolved.node_label_id = it->second;
  return resolved;
}

Result<std::vector<std::pair<std::string, ResolvedPrunePolicy>>> resolve_all_prune_policy_labels(
    const PrunePolicyMap& policies, const LabelTokenRegistry& registry) {
  std::vector<std::pair<std::string, ResolvedPrunePolicy>> out;
  // Stops at the first unresolvable policy. The output follows the policy map's iteration order.
  for (const auto& [name, policy] : policies) {
    auto resolved = resolve_prune_policy_label(policy, registry);
    if (!resolved) return fail(std::move(resolved.error()));
    out.emplace_back(name, *resolved);
  }
  return out;
}

Status put_prune_policy(ManifestState& manifest, const LabelTokenRegistry& registry, std::string name,
                        PrunePolicy policy) {
  if (auto valid = validate_prune_policy(policy); !valid) return valid;
  auto resolved = resolve_prune_policy_label(policy, registry);
  // Only a missing label gets the fallback: its binding is taken from the manifest, where this
  // same update may have added it ahead of the registry.
  if (!resolved && policy.label) {
    // A label that this very update added to the manifest is registered only once the manifest is written.
    if (const auto added = manifest.node_label_tokens.find(*policy.label); added != manifest.node_label_tokens.end()) {
      resolved = ResolvedPrunePolicy{policy.max_age_ms, policy.max_weight, added->second};
    }
  }
  if (!resolved) return fail(std::move(resolved.error()));
  // When the policy names a label, the manifest must end up holding exactly this name-to-token
  // binding.
  if (resolved->node_label_id) {
    const LabelId token = *resolved->node_label_id;
    const auto in_manifest = manifest.node_label_tokens.find(*policy.label);
    if (in_manifest == manifest.node_label_tokens.end()) {
      // The registry is the authority and no other name holds this token there, but check the manifest
      // too: writing a conflict would make the manifest unreadable.
      for (const auto& [other, other_token] : manifest.node_label_tokens) {
        if (other_token == token) {
          return fail(EngineError::manifest(
              fmt::format("node label token conflict: label_id {} is assigned to both '{}' and '{}'", token, other,
                          *policy.label)));
        }
      }
      manifest.node_label_tokens.emplace(*policy.label, token);
      // Raises the manifest counter past the new token: token 9 with next 4 gives 10.
      manifest.next_node_label_id = std::max(manifest.next_node_label_id, next_label_after(token));
      manifest.label_token_schema_version = 1;
    } else if (in_manifest->second != token) {
      return fail(EngineError::manifest(
          fmt::format("node label token conflict: label '{}' is assigned to both label_id {} and {}", *policy.label,
                      in_manifest->second, token)));
    }
  }
  // A policy under an existing name is replaced.
  manifest.prune_policies.insert_or_assign(std::move(name), std::move(policy));
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Index builder snapshots

bool declared_index_fingerprint_matches(const SecondaryIndexBuildRequest& request,
                                        const SecondaryIndexManifestEntry& declaration,
                                        DeclarationFingerprintFn declaration_fingerprint) {
  // Every field of the request must match a Ready declaration. The fingerprint callback runs only
  // when all earlier comparisons hold.
  return declaration.state == SecondaryIndexState::Ready && declaration.index_id == request.index_id &&
         declaration.target == request.target && declaration.kind == request.kind &&
         declaration.target.label_id() == request.label_id &&
         declaration_fingerprint(declaration) == request.fingerprint;
}

Result<std::optional<SecondaryIndexBuildPlan>> plan_secondary_index_build(
    FileSystem& fs, const std::string& dir, std::mutex& manifest_mutex, const SecondaryIndexBuildRequest& request,
    DeclarationFingerprintFn declaration_fingerprint) {
  // No manifest write may fall between the reload and the plan built from it.
  const std::lock_guard lock(manifest_mutex);
  auto loaded = load_manifest(fs, dir);
  if (!loaded) return fail(std::move(loaded.error()));
  // load_manifest succeeding with no manifest is reported as an error here.
  if (!*loaded) return fail(EngineError::manifest("manifest missing"));
  const ManifestState& m = (*loaded)->manifest;

  const auto found = std::find_if(m.secondary_indexes.begin(), m.secondary_indexes.end(),
                                  [&](const auto& d) { return d.index_id == request.index_id; });
  // A missing or changed declaration, an empty request or no surviving segment yields no plan and
  // no error.
  if (found == m.secondary_indexes.end()) return std::optional<SecondaryIndexBuildPlan>();
  if (!declared_index_fingerprint_matches(request, *found, declaration_fingerprint)) {
    return std::optional<SecondaryIndexBuildPlan>();
  }
  if (request.segment_ids.empty()) return std::optional<SecondaryIndexBuildPlan>();

  SecondaryIndexBuildPlan plan;
  // Requested ids absent from the manifest are dropped, and duplicate ids collapse into one.
  const std::set<std::uint64_t> requested(request.segment_ids.begin(), request.segment_ids.end());
  for (const SegmentInfo& segment : m.segments) {
    if (requested.contains(segment.id)) plan.segments.push_back(segment);
  }
  if (plan.segments.empty()) return std::optional<SecondaryIndexBuildPlan>();
  // Segments and their ids come out in ascending id order, whatever order the request or manifest
  // used.
  std::sort(plan.segments.begin(), plan.segments.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  for (const SegmentInfo& segment : plan.segments) plan.segment_ids.push_back(segment.id);

  // Ready declarations are sorted by index id. `declarations` keeps every declaration in manifest
  // order, whatever its state.
  for (const SecondaryIndexManifestEntry& d : m.secondary_indexes) {
    if (d.state == SecondaryIndexState::Ready) plan.ready_declarations.push_back(d);
  }
  std::sort(plan.ready_declarations.begin(), plan.ready_declarations.end(),
            [](const auto& a, const auto& b) { return a.index_id < b.index_id; });
  plan.declarations = m.secondary_indexes;
  plan.declaration = *found;
  plan.dense_vector = m.dense_vector;
  return std::optional<SecondaryIndexBuildPlan>(std::move(plan));
}

}  // namespace velvaroot
