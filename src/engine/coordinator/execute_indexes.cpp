// Index declarations on the coordinator: ensure and drop for node and edge property indexes, and the
// failure notices readers send about unusable sidecars.
//
// Order of effects, so that a crash or a failed step never leaves memory ahead of disk: validation and the
// label come first and change nothing; the manifest is written next (under the manifest mutex, reloaded
// from disk); only then are the label token registered, the declaration list installed, the memtables
// changed and the builder told. A failure after the manifest write is returned, and the next open loads
// the declarations from the manifest.
#include <fmt/core.h>

#include <limits>
#include <mutex>
#include <shared_mutex>

#include "engine/engine_runtime.hpp"
#include "engine/ext/index_builder.hpp"
#include "engine/ext/index_runtime.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/coordinator/request_executors.hpp"
#include "index/index_identity.hpp"
#include "memtable/memtable.hpp"

namespace velvaroot {

namespace {

// Outcome of resolving a label name to its token for one ensure request; the caller copies it out
// of the registry lock and uses it after that lock is released.
struct LabelChoice {
  // Meaningful only after a successful resolve; a returned choice never holds token 0.
  LabelId id = 0;
  // A token assigned by this operation, registered only after the manifest holds it.
  bool fresh = false;
};

// The label's token, assigning the next free one for a new name. The caller holds the registry's read lock.
Result<LabelChoice> resolve_or_assign_label(const LabelTokenRegistry& registry, const std::string& name, bool edge) {
  // The name is checked before any lookup, so an invalid name changes neither the registry nor the
  // manifest.
  if (Status valid = validate_label_token_name(name); !valid) return fail(std::move(valid.error()));
  // Node and edge labels have separate token spaces, so the same name can hold different tokens in
  // each.
  const LabelTokenMap& bound = edge ? registry.catalog.edge_labels : registry.catalog.node_labels;
  // A name that is already bound keeps its token and is not fresh, so nothing is registered after
  // the manifest write.
  if (const std::optional<LabelId> id = bound.id_of(name)) return LabelChoice{*id, false};
  // The candidate is the registry's next-free counter; nothing is reserved here, so the registry
  // stays untouched until the manifest holds the token.
  LabelId next = edge ? registry.next_edge_label_id : registry.next_node_label_id;
  // Token 0 is never handed out: a counter of 0, as in an empty registry, yields token 1.
  if (next == 0) next = 1;
  // A candidate already naming another label is reported as exhaustion; no other free token is
  // searched for.
  if (bound.name_of(next) != nullptr) {
    return fail(EngineError::invalid_operation(edge ? "edge-label token ID space exhausted"
                                                    : "node label token ID space exhausted"));
  }
  return LabelChoice{next, true};
}

// Records (name, token) in the manifest's catalogue unless it holds the pair already; a name or token bound
// otherwise there is a conflict.
Status record_label_in_manifest(ManifestState& manifest, const std::string& name, LabelId id, bool edge) {
  // References into the loaded manifest copy, so edits reach the disk only through the caller's
  // write.
  LabelTokenNameMap& tokens = edge ? manifest.edge_label_tokens : manifest.node_label_tokens;
  LabelId& next = edge ? manifest.next_edge_label_id : manifest.next_node_label_id;
  const char* kind = edge ? "edge-label" : "node label";
  // Recording is idempotent: the same (name, token) pair already present leaves both the map and
  // the counter as they are.
  if (const auto found = tokens.find(name); found != tokens.end()) {
    if (found->second == id) return {};
    // For example, the registry resolved the name to 5 but the manifest binds it to 7; the request
    // fails before anything is written.
    return fail(EngineError::manifest(
        fmt::format("{} token conflict: label '{}' is {} in the manifest, not {}", kind, name, found->second, id)));
  }
  // A linear scan, so that one token cannot end up bound to two names.
  for (const auto& [other, token] : tokens) {
    if (token == id) {
      return fail(EngineError::manifest(
          fmt::format("{} token conflict: label_id {} is assigned to both '{}' and '{}'", kind, id, other, name)));
    }
  }
  tokens.emplace(name, id);
  // The counter only moves forward and saturates instead of wrapping to 0: next 4 with id 4 gives
  // 5, while next 9 with id 4 stays 9.
  if (next <= id) next = id == std::numeric_limits<LabelId>::max() ? id : id + 1;
  return {};
}

// A single plain-property field becomes a property target; several fields, or one non-property
// field, become a field-index target. Ensure and drop both build targets here, so equal inputs
// give equal identities.
SecondaryIndexTarget make_target(LabelId label, const std::vector<SecondaryIndexFieldManifest>& fields, bool edge) {
  if (fields.size() == 1) {
    if (const auto* property = std::get_if<SecondaryIndexFieldManifest::Property>(&fields.front().field)) {
      if (edge) return {SecondaryIndexTarget::EdgeProperty{label, property->key}};
      return {SecondaryIndexTarget::NodeProperty{label, property->key}};
    }
  }
  if (edge) return {SecondaryIndexTarget::EdgeFieldIndex{label, fields}};
  return {SecondaryIndexTarget::NodeFieldIndex{label, fields}};
}

// Each counter in the written manifest is lifted to at least the running in-memory value and never
// lowered.
void raise_counters(ManifestState& manifest, const EngineCounters& counters) {
  manifest.next_node_id = std::max(manifest.next_node_id, counters.next_node_id.load());
  manifest.next_edge_id = std::max(manifest.next_edge_id, counters.next_edge_id.load());
  manifest.next_engine_seq = std::max(manifest.next_engine_seq, counters.engine_seq.load());
}

// The active memtable comes first, then each frozen epoch; empty slots are skipped. The raw
// pointers stay owned by the runtime.
std::vector<Memtable*> all_memtables(EngineRuntime& runtime) {
  std::vector<Memtable*> out;
  if (runtime.active_memtable) out.push_back(runtime.active_memtable.get());
  for (FlushEpoch& epoch : runtime.frozen) {
    if (epoch.memtable) out.push_back(epoch.memtable.get());
  }
  return out;
}

// The manifest to rewrite, loaded under the label lock because it reads the label registry. The caller
// holds the manifest mutex.
Result<ManifestState> load_manifest_with_labels(EngineRuntime& runtime) {
  // Lock order is the manifest mutex (held by the caller) and then the label mutex, the same order
  // ensure_index uses.
  std::shared_lock lock(runtime.labels->mutex);
  return load_manifest_for_update(*runtime.fs, runtime.dir, runtime.manifest, runtime.labels->registry,
                                  runtime.active_wal_generation);
}

// A linear search by identity; it returns end() when no entry matches.
std::vector<SecondaryIndexManifestEntry>::iterator find_by_identity(ManifestState& manifest,
                                                                    const SecondaryIndexIdentity& identity) {
  return std::find_if(manifest.secondary_indexes.begin(), manifest.secondary_indexes.end(),
                      [&](const auto& d) { return secondary_index_identity(d) == identity; });
}

// Created: a new entry. Revived: a Failed entry reset to Building. Unchanged: an existing entry in
// any other state.
enum class EnsureOutcome : std::uint8_t { Created, Revived, Unchanged };

// Info chooses the reply type: EdgePropertyIndexInfo gives an edge reply, and any other type gives
// a node reply.
template <class Info>
ExecutedOp ensure_index(EngineRuntime& runtime, const std::string& label,
                        const std::vector<SecondaryIndexFieldManifest>& fields, SecondaryIndexKind kind, bool edge) {
  // The fields are validated before any lock is taken.
  if (Status valid = validate_secondary_index_fields(fields, edge); !valid) return {error_reply(valid.error())};
  LabelChoice choice;
  {
    std::shared_lock lock(runtime.labels->mutex);
    auto resolved = resolve_or_assign_label(runtime.labels->registry, label, edge);
    if (!resolved) return {error_reply(std::move(resolved.error()))};
    choice = *resolved;
  }
  const SecondaryIndexTarget target = make_target(choice.id, fields, edge);
  const SecondaryIndexIdentity identity = secondary_index_identity(target, kind);

  EnsureOutcome outcome = EnsureOutcome::Unchanged;
  SecondaryIndexManifestEntry entry;
  {
    // Held across load, edit, write and caching, so two index operations cannot interleave their
    // manifest rewrites.
    std::lock_guard manifest_lock(*runtime.manifest_mutex);
    Result<ManifestState> loaded = load_manifest_with_labels(runtime);
    if (!loaded) return {error_reply(std::move(loaded.error()))};
    ManifestState& manifest = *loaded;
    // The label is recorded even when the index already exists, so a fresh token always reaches
    // the disk before it is registered.
    if (Status recorded = record_label_in_manifest(manifest, label, choice.id, edge); !recorded) {
      return {error_reply(std::move(recorded.error()))};
    }
    auto found = find_by_identity(manifest, identity);
    if (found != manifest.secondary_indexes.end()) {
      // Only a Failed entry is restarted; an entry in Building or any other state is returned
      // unchanged and nothing is rebuilt.
      if (found->state == SecondaryIndexState::Failed) {
        found->state = SecondaryIndexState::Building;
        found->last_error.reset();
        outcome = EnsureOutcome::Revived;
      }
      entry = *found;
    } else {
      entry = SecondaryIndexManifestEntry{manifest.next_secondary_index_id, target, kind,
                                          SecondaryIndexState::Building, std::nullopt};
      // The id counter stops at its maximum instead of wrapping.
      if (manifest.next_secondary_index_id != std::numeric_limits<std::uint64_t>::max()) {
        ++manifest.next_secondary_index_id;
      }
      manifest.secondary_indexes.push_back(entry);
      outcome = EnsureOutcome::Created;
    }
    raise_counters(manifest, *runtime.counters);
    // On a write failure the function returns before runtime.manifest is replaced, so memory stays
    // at the last written state.
    if (Status written = write_manifest(*runtime.fs, runtime.dir, manifest); !written) {
      return {error_reply(std::move(written.error()))};
    }
    runtime.manifest = std::move(manifest);
  }

  // The token is registered only after the manifest holds it; a failure here reports kNewCatalog
  // because the catalogue on disk has already changed.
  if (choice.fresh) {
    std::unique_lock lock(runtime.labels->mutex);
    Status registered = edge ? register_edge_label_token(runtime.labels->registry, label, choice.id, false, 0)
                             : register_node_label_token(runtime.labels->registry, label, choice.id, false, 0);
    if (!registered) return {error_reply(std::move(registered.error())), PublicationLevel::kNewCatalog};
  }

  PublicationLevel level = choice.fresh ? PublicationLevel::kNewCatalog : PublicationLevel::kNone;
  // With an Unchanged outcome there is no install, no memtable change and no build, but the reply
  // is still built.
  if (outcome != EnsureOutcome::Unchanged) {
    if (Status installed = install_secondary_index_declarations(runtime, runtime.manifest.secondary_indexes);
        !installed) {
      return {error_reply(std::move(installed.error())), level};
    }
    for (Memtable* memtable : all_memtables(runtime)) {
      // A revived id is first cleared from each memtable, so entries left from the failed attempt
      // are not kept next to the new build.
      if (outcome == EnsureOutcome::Revived) memtable->remove_index_entries(entry.index_id);
      memtable->add_index(entry);
    }
    // The builder is told only after the declarations are installed and every memtable carries the
    // index.
    schedule_secondary_index_build(runtime, IndexBuilderMessage{IndexBuilderMessage::Build{entry.index_id}});
    level = PublicationLevel::kRebuildSources;
  }

  // A shared lock so the label names in the reply come from a stable registry.
  std::shared_lock lock(runtime.labels->mutex);
  const LabelTokenMap& names = edge ? runtime.labels->registry.catalog.edge_labels
                                    : runtime.labels->registry.catalog.node_labels;
  Result<Info> info = [&]() -> Result<Info> {
    if constexpr (std::is_same_v<Info, EdgePropertyIndexInfo>) {
      return edge_property_index_info(entry, names);
    } else {
      return node_property_index_info(entry, names);
    }
  }();
  if (!info) return {error_reply(std::move(info.error())), level};
  if constexpr (std::is_same_v<Info, EdgePropertyIndexInfo>) {
    return {core_reply::EdgePropertyIndex{std::make_shared<const EdgePropertyIndexInfo>(std::move(*info))}, level};
  } else {
    return {core_reply::NodePropertyIndex{std::make_shared<const NodePropertyIndexInfo>(std::move(*info))}, level};
  }
}

// Drop mirrors ensure, but it never assigns a token: a label with no token cannot have an index.
ExecutedOp drop_index(EngineRuntime& runtime, const std::string& label,
                      const std::vector<SecondaryIndexFieldManifest>& fields, SecondaryIndexKind kind, bool edge) {
  if (Status valid = validate_secondary_index_fields(fields, edge); !valid) return {error_reply(valid.error())};
  std::optional<LabelId> label_id;
  {
    std::shared_lock lock(runtime.labels->mutex);
    if (Status name_ok = validate_label_token_name(label); !name_ok) return {error_reply(name_ok.error())};
    const LabelTokenMap& bound =
        edge ? runtime.labels->registry.catalog.edge_labels : runtime.labels->registry.catalog.node_labels;
    label_id = bound.id_of(label);
  }
  // An unknown label answers false without reading the manifest and publishes nothing.
  if (!label_id) return {core_reply::Bool{false}};
  const SecondaryIndexIdentity identity = secondary_index_identity(make_target(*label_id, fields, edge), kind);

  std::optional<SecondaryIndexManifestEntry> removed;
  {
    std::lock_guard manifest_lock(*runtime.manifest_mutex);
    Result<ManifestState> loaded = load_manifest_with_labels(runtime);
    if (!loaded) return {error_reply(std::move(loaded.error()))};
    ManifestState& manifest = *loaded;
    auto found = find_by_identity(manifest, identity);
    if (found != manifest.secondary_indexes.end()) {
      removed = *found;
      manifest.secondary_indexes.erase(found);
    }
    // The manifest is written even when no entry matched, so the counters are still raised on
    // disk.
    raise_counters(manifest, *runtime.counters);
    if (Status written = write_manifest(*runtime.fs, runtime.dir, manifest); !written) {
      return {error_reply(std::move(written.error()))};
    }
    runtime.manifest = std::move(manifest);
  }
  // When nothing matched, the reply is false and the publication level stays at its default.
  if (!removed) return {core_reply::Bool{false}};

  // Reached only after a removal is on disk, so even a failure reports kRebuildSources.
  if (Status installed = install_secondary_index_declarations(runtime, runtime.manifest.secondary_indexes);
      !installed) {
    return {error_reply(std::move(installed.error())), PublicationLevel::kRebuildSources};
  }
  for (Memtable* memtable : all_memtables(runtime)) memtable->remove_index_entries(removed->index_id);
  // The removed entry is moved into the purge message; it is not used again after this line.
  schedule_secondary_index_build(runtime, IndexBuilderMessage{IndexBuilderMessage::Purge{std::move(*removed)}});
  return {core_reply::Bool{true}, PublicationLevel::kRebuildSources};
}

}  // namespace

// Returns nullopt when op is none of the index operations handled here.
std::optional<ExecutedOp> execute_index_request(EngineRuntime& runtime,
                                                const std::shared_ptr<const EngineExtensions>& /*extensions*/,
                                                CoreWriteOp& op) {
  if (auto* ensure = std::get_if<core_op::EnsureNodePropertyIndex>(&op)) {
    return ensure_index<NodePropertyIndexInfo>(runtime, ensure->label, ensure->fields, ensure->kind, false);
  }
  if (auto* ensure = std::get_if<core_op::EnsureEdgePropertyIndex>(&op)) {
    return ensure_index<EdgePropertyIndexInfo>(runtime, ensure->label, ensure->fields, ensure->kind, true);
  }
  if (auto* drop = std::get_if<core_op::DropNodePropertyIndex>(&op)) {
    return drop_index(runtime, drop->label, drop->fields, drop->kind, false);
  }
  if (auto* drop = std::get_if<core_op::DropEdgePropertyIndex>(&op)) {
    return drop_index(runtime, drop->label, drop->fields, drop->kind, true);
  }
  // The failure notice is applied by coordinator_apply_index_notice, which also decides the
  // publication level; the reply itself is always Unit.
  if (auto* notice = std::get_if<core_op::ReportSecondaryIndexFailure>(&op)) {
    const PublicationLevel level =
        coordinator_apply_index_notice(runtime, notice->target_kind, notice->index_id, notice->error);
    return ExecutedOp{core_reply::Unit{}, level};
  }
  return std::nullopt;
}

}  // namespace velvaroot
