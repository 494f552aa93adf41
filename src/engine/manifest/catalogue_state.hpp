// Catalogue state across the manifest boundary: whether a parsed manifest may be used at all, how the live
// label tokens reach a manifest about to be written, the pruning policies the catalogue holds, and the
// snapshot the background index builder works from.
//
// The catalogue (label tokens, index declarations, schemas, segment entries, prune policies) lives twice:
// in the manifest on disk and in the engine's runtime structures. Every manifest read from disk passes
// validate_manifest_catalog before anything uses it, so a manifest that would break a later publication is
// refused at the door instead.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/index_declaration.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/manifest/manifest.hpp"
#include "segment/component_digest.hpp"

namespace velvaroot {

// Checks, in this order, stopping at the first failure (all ManifestError unless noted):
//   1. label_token_schema_version: 0 is "database manifest is missing label token schema; recreate the
//      database", anything but 1 "unsupported label token schema version: expected 1, got {}";
//   2. validate_label_token_map for "node label", then "edge label";
//   2a. the schema catalogue's full check (schema_catalog_validate, its ManifestError);
//   3. each secondary index in order: a repeated index_id ("duplicate secondary index id {} in manifest"),
//      the target's own check (its InvalidOperation, unchanged), a label the token maps lack ("secondary
//      index {} references missing node label label_id {}", or "... missing edge-label label_id {}"), a
//      repeated declaration identity ("duplicate secondary index declaration for {target}");
//   4. each segment: format version 10 and a data id that is not all zero, else "unsupported segment
//      manifest entry for segment {}; rebuild the database";
//   5. each prune policy, in name order: a label must be a node label of the manifest, else "prune policy
//      references missing node label '{}'". Such a policy would fail every publication that resolves the
//      policies, so it is kept out of the engine from the start.
// Changes nothing and takes no lock.
Status validate_manifest_catalog(const ManifestState& manifest);

// One label space of a manifest, entries visited in name order: a name breaking the label-name rules is
// "{kind} token name '{}' is invalid: {display of the rule's error}", token 0 "{kind} token '{}' uses reserved
// label_id 0", a token used by an earlier name "{kind} token conflict: label_id {} is assigned to both '{}'
// and '{}'"; finally `next` must exceed the largest token (0 for an empty map): "{kind} next token id {}
// must be greater than max assigned id {}". `kind` is "node label" or "edge label"; all ManifestError.
Status validate_label_token_map(std::string_view kind, const LabelTokenNameMap& tokens, LabelId next);

// Carries live tokens into a reloaded manifest without writing anything the log alone still holds: a
// registry binding goes in when the manifest already maps the name to that token, or when the registry
// recorded the generation that assigned it and that generation is at most `bound`. Manifest entries are
// never removed or changed to another token; the next counters rise to at least the largest manifest
// token + 1 (1 for none, saturating) and never fall. Sets label_token_schema_version to 1.
// The caller holds the registry's read lock (and the manifest mutex).
void merge_label_tokens_into_manifest(ManifestState& manifest, const LabelTokenRegistry& registry,
                                      std::optional<std::uint64_t> bound);

// Makes the manifest's token maps and next counters exactly the registry's (dropping tokens the registry
// does not know), label_token_schema_version 1. The caller holds the registry's read lock.
void write_label_tokens_to_manifest(ManifestState& manifest, const LabelTokenRegistry& registry);

// The schema catalogue's load step over a parsed manifest (schema/schema_catalog.hpp): version, next schema
// id and label rules brought to normal form. Returns whether the manifest changed, so that open can write
// the normalised manifest back.
Result<bool> schema_catalog_load(ManifestState& manifest);

// The manifest's catalogue members and label token maps, for the schema layer's checks and compilation.
SchemaCatalogView schema_catalog_view(const ManifestState& manifest);

// ---------------------------------------------------------------------------------------------------------
// Prune policies.

// Checks a policy before it is stored, in this order: a set label passes the label-name rules; at least
// one limit is set ("Prune policy must set at least max_age_ms or max_weight"); a set max_age_ms is > 0
// ("max_age_ms must be positive"); a set max_weight is >= 0.0, which refuses NaN ("max_weight must be
// non-negative and not NaN"). All InvalidOperation.
Status validate_prune_policy(const PrunePolicy& policy);

// A policy with its label resolved to a node label token (none when the policy is unbound).
struct ResolvedPrunePolicy {
  std::optional<std::int64_t> max_age_ms;
  std::optional<float> max_weight;
  std::optional<LabelId> node_label_id;
  friend bool operator==(const ResolvedPrunePolicy&, const ResolvedPrunePolicy&) = default;
};

// Resolves the label through the registry's node names: the label-name rule's error, or ManifestError
// "prune policy references missing node label '{}'" for a name without a token.
Result<ResolvedPrunePolicy> resolve_prune_policy_label(const PrunePolicy& policy,
                                                       const LabelTokenRegistry& registry);
// Every policy in name order, or the first error. The caller holds the registry's read lock.
Result<std::vector<std::pair<std::string, ResolvedPrunePolicy>>> resolve_all_prune_policy_labels(
    const PrunePolicyMap& policies, const LabelTokenRegistry& registry);

// Inserts or replaces the policy `name` in a manifest about to be written: validate_prune_policy, then the
// label must be a node label the registry or the manifest knows (else "prune policy references missing node
// label '{}'"); the manifest's own token serves for a label the update created and has not registered yet.
// A label known to the registry but not yet to the manifest (first written by a data write in the active
// log generation) is copied into the manifest's node tokens with the policy, so that the written manifest
// never holds a policy whose label it lacks. On failure the manifest is unchanged.
Status put_prune_policy(ManifestState& manifest, const LabelTokenRegistry& registry, std::string name,
                        PrunePolicy policy);

// ---------------------------------------------------------------------------------------------------------
// Index builder snapshots.

// What the background index builder asks to build: one declaration by index id, the fingerprint it computed
// over that Ready declaration, and the segments it found lacking sidecars.
struct SecondaryIndexBuildRequest {
  std::vector<std::uint64_t> segment_ids;
  std::uint64_t index_id = 0;
  SecondaryIndexTarget target;
  std::uint64_t fingerprint = 0;
  LabelId label_id = 0;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};

// A consistent view of what to build, taken under the manifest mutex.
struct SecondaryIndexBuildPlan {
  // Every Ready declaration, ascending index_id.
  std::vector<SecondaryIndexManifestEntry> ready_declarations;
  // The requested segments still in the manifest, ascending, with their records in the same order.
  std::vector<std::uint64_t> segment_ids;
  std::vector<SegmentInfo> segments;
  // Every declaration, in manifest order, and the requested one.
  std::vector<SecondaryIndexManifestEntry> declarations;
  SecondaryIndexManifestEntry declaration;
  std::optional<DenseVectorConfig> dense_vector;
};

// The declaration is Ready and still the one the request was made for: same index id, target, kind and
// label, and the fingerprint of this Ready declaration equals the request's.
bool declared_index_fingerprint_matches(const SecondaryIndexBuildRequest& request,
                                        const SecondaryIndexManifestEntry& declaration,
                                        DeclarationFingerprintFn declaration_fingerprint);

// Holds `manifest_mutex` for the whole call, reloads the manifest (none: ManifestError "manifest missing")
// and returns the plan, or nothing when there is nothing to build: the declaration is gone, changed or not
// Ready, or none of the requested segments is still in the manifest.
Result<std::optional<SecondaryIndexBuildPlan>> plan_secondary_index_build(
    FileSystem& fs, const std::string& dir, std::mutex& manifest_mutex, const SecondaryIndexBuildRequest& request,
    DeclarationFingerprintFn declaration_fingerprint);

}  // namespace velvaroot
