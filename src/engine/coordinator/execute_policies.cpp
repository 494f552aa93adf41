// Prune policies on the coordinator: storing and removing a named policy rewrites the manifest, then the
// sources are rebuilt so the next published view applies the new set at read time.
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "engine/manifest/catalogue_state.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/coordinator/request_executors.hpp"
#include "engine/write/write_label_tokens.hpp"

namespace velvaroot {

namespace {

// Loads the on-disk manifest, lets `change` edit it, writes it and makes it the in-memory copy. `change`
// answers whether anything changed; nothing is written when it did not.
template <class Change>
Result<bool> rewrite_manifest(EngineRuntime& runtime, Change&& change) {
  std::lock_guard manifest_lock(*runtime.manifest_mutex);
  auto manifest = reload_manifest_for_rewrite(runtime);
  if (!manifest) return fail(std::move(manifest.error()));
  auto changed = change(*manifest);
  if (!changed) return fail(std::move(changed.error()));
  if (!*changed) return false;
  if (auto written = write_manifest(*runtime.fs, runtime.dir, *manifest); !written) {
    return fail(std::move(written.error()));
  }
  runtime.manifest = std::move(*manifest);
  return true;
}

ExecutedOp set_policy(EngineRuntime& runtime, core_op::SetPrunePolicy& op) {
  // Checked before the manifest is touched, so a refused policy costs no manifest read.
  if (auto valid = validate_prune_policy(op.policy); !valid) return {error_reply(std::move(valid.error()))};
  // A label no node carries yet is created with the policy, as a data write would create it: its token is
  // written into the manifest with the policy and registered once that write succeeded, so the next view
  // resolves the policy. Nothing is allocated for good when the update fails.
  std::vector<LabelTokenPair> new_labels;
  if (op.policy.label) {
    std::shared_lock registry_lock(runtime.labels->mutex);
    LabelTokenAllocator allocator(runtime.labels->registry);
    if (auto token = allocator.node_label_token_get_or_allocate(*op.policy.label); !token) {
      return {error_reply(std::move(token.error()))};
    }
    new_labels = allocator.pending_node_tokens();
  }
  if (const auto stored = runtime.manifest.prune_policies.find(op.name);
      stored != runtime.manifest.prune_policies.end() && stored->second == op.policy) {
    return {core_reply::Unit{}};
  }
  auto done = rewrite_manifest(runtime, [&](ManifestState& manifest) -> Result<bool> {
    if (Status merged = label_token_conflict_check(manifest, new_labels, {}); !merged) {
      return fail(std::move(merged.error()));
    }
    std::shared_lock registry_lock(runtime.labels->mutex);
    if (auto put = put_prune_policy(manifest, runtime.labels->registry, op.name, op.policy); !put) {
      return fail(std::move(put.error()));
    }
    return true;
  });
  if (!done) return {error_reply(std::move(done.error()))};
  if (Status registered = label_registry_register_tokens(runtime, new_labels, {}); !registered) {
    return {error_reply(std::move(registered.error()))};
  }
  return {core_reply::Unit{}, PublicationLevel::kRebuildSources};
}

ExecutedOp remove_policy(EngineRuntime& runtime, const core_op::RemovePrunePolicy& op) {
  if (!runtime.manifest.prune_policies.contains(op.name)) return {core_reply::Bool{false}};
  auto done = rewrite_manifest(runtime, [&](ManifestState& manifest) -> Result<bool> {
    return manifest.prune_policies.erase(op.name) > 0;
  });
  if (!done) return {error_reply(std::move(done.error()))};
  return {core_reply::Bool{*done}, *done ? PublicationLevel::kRebuildSources : PublicationLevel::kNone};
}

}  // namespace

std::optional<ExecutedOp> execute_policy_request(EngineRuntime& runtime,
                                                 const std::shared_ptr<const EngineExtensions>& /*extensions*/,
                                                 CoreWriteOp& op) {
  if (auto* set = std::get_if<core_op::SetPrunePolicy>(&op)) return set_policy(runtime, *set);
  if (auto* remove = std::get_if<core_op::RemovePrunePolicy>(&op)) return remove_policy(runtime, *remove);
  return std::nullopt;
}

}  // namespace velvaroot
