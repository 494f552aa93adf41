#include "engine/compaction/compaction_driver.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/heap_trim.hpp"
#include "engine/compaction/background_compaction.hpp"
#include "engine/engine_state.hpp"
#include "engine/flush/flush_control.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

void end_foreground(EngineRuntime& runtime) noexcept {
  runtime.foreground_compaction_running = false;
  runtime.flushes_since_compaction = 0;
}

// Ends the foreground state on the paths that leave before the runtime is held for the merge. Declared
// before any RuntimeAccess of the same scope, so that the access is released before it locks.
struct ForegroundEnd {
  DatabaseEngine& engine;
  bool armed = true;
  ~ForegroundEnd() {
    if (!armed) return;
    if (RuntimeAccess access = engine.lock_runtime()) end_foreground(*access.runtime);
  }
};

struct FlushedRuntime {
  RuntimeAccess access;
  // Flush events were applied here without a publication: the caller must publish.
  bool applied = false;
};

// Flushes every memtable into segments and returns the runtime locked with nothing left to flush. The
// foreground flag is set first, so that the flushes applied meanwhile start no background compaction that
// this one would redo at once.
Result<FlushedRuntime> flush_everything(DatabaseEngine& engine,
                                        const std::shared_ptr<const EngineExtensions>& extensions) {
  bool applied = false;
  for (;;) {
    {
      RuntimeAccess access = engine.lock_runtime();
      if (!access) return fail(EngineError::database_closed());
      EngineRuntime& runtime = *access.runtime;
      runtime.foreground_compaction_running = true;
      if (try_apply_all_bg_flushes(runtime, "try_apply_all_bg_flushes")) applied = true;
      if (runtime.active_memtable->is_empty() && runtime.frozen.empty()) {
        return FlushedRuntime{std::move(access), applied};
      }
    }
    auto flushed = request_flush_and_wait(engine, extensions);
    if (!flushed) return fail(std::move(flushed.error()));
  }
}

// Merges every open segment into one and installs it; none with fewer than two. The runtime mutex is held
// throughout except while `progress` runs, so that a progress callback can read the database. `installed`
// tells whether the segment list changed, which may happen with an error (a manifest write that failed
// after its rename).
Result<std::optional<CompactionStats>> compact_open_segments(RuntimeAccess& access,
                                                             const CompactionProgressHook* progress, bool& installed) {
  EngineRuntime& runtime = *access.runtime;
  if (runtime.segments.size() < 2) return std::optional<CompactionStats>{};
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::shared_ptr<const SegmentReader>> inputs = runtime.segments;

  std::vector<ResolvedPrunePolicy> policies;
  {
    std::shared_lock registry_lock(runtime.labels->mutex);
    auto resolved = resolve_all_prune_policy_labels(runtime.manifest.prune_policies, runtime.labels->registry);
    if (!resolved) return fail(std::move(resolved.error()));
    for (auto& [name, policy] : *resolved) policies.push_back(policy);
  }
  const std::vector<SecondaryIndexManifestEntry> declarations = secondary_index_declarations(runtime);

  const std::uint64_t output_id = runtime.next_segment_id++;
  CompactionBuildRequest request;
  request.fs = runtime.fs;
  request.database_dir = runtime.dir;
  request.output_id = output_id;
  request.inputs = inputs;
  request.policies = policies;
  request.dense_vector = runtime.manifest.dense_vector;
  request.declarations = declarations;
  request.extensions = runtime.extensions.get();
  request.sort_budget_bytes = compaction_sort_budget(runtime.flush_options.memtable_flush_threshold);
  // Every memtable was flushed and no write runs meanwhile, so this finds nothing today; it keeps the
  // merge sound should a write ever reach a memtable first.
  request.held_newer = memtable_node_versions(runtime);
  request.started = started;
  if (progress != nullptr && *progress) {
    request.progress = [&access, progress](const CompactionProgressReport& report) {
      // Nothing else changes the segments meanwhile: the gate holds requests back, every flush is done and
      // the foreground flag keeps background compactions from starting.
      access.lock.unlock();
      struct Relock {
        RuntimeAccess& access;
        ~Relock() { access.lock.lock(); }
      } relock{access};
      return (*progress)(report);
    };
  }
  auto built = build_and_install_compaction_output(request);
  if (!built) {
    // Nothing was written under this id: it is given back.
    if (runtime.next_segment_id == output_id + 1) runtime.next_segment_id = output_id;
    return fail(std::move(built.error()));
  }

  std::vector<SegmentInfo> input_infos;
  input_infos.reserve(inputs.size());
  for (const auto& segment : inputs) input_infos.push_back(segment->info());
  CompactionManifestChange change;
  change.inputs = input_infos;
  change.output = built->info;
  change.sidecar_report = &built->sidecar_report;
  auto written = write_compaction_manifest(runtime, change);
  if (!written) {
    CompactionManifestFailure& failure = written.error();
    if (failure.committed) {
      // The manifest in force lists the output: the runtime follows it, keeping the inputs' directories
      // for the previous manifest in case the rename is lost.
      ignore_result(adopt_compaction_manifest(runtime, std::move(*failure.committed)),
                    "the manifest in force already lists the output; the runtime follows it as far as it can");
      swap_in_compaction_output(runtime, input_infos, std::move(built->reader), false);
      installed = true;
    }
    // Otherwise the output stays on disk unlisted (open removes it) and its id is not reused.
    return fail(std::move(failure.error));
  }
  if (!*written) return fail(EngineError::invalid_operation("compaction manifest change was not applied"));
  Status registry = adopt_compaction_manifest(runtime, std::move((*written)->manifest));
  // The manifest in force no longer lists the inputs: the segment list must follow it whatever the index
  // registry says, or a later manifest written from this runtime would list a stale segment as newer.
  swap_in_compaction_output(runtime, input_infos, std::move(built->reader));
  installed = true;
  if (!registry) return fail(std::move(registry.error()));
  return std::optional<CompactionStats>{built->stats};
}

Result<std::optional<CompactionStats>> run_foreground_compaction(
    DatabaseEngine& engine, const std::shared_ptr<const EngineExtensions>& extensions,
    const CompactionProgressHook* progress) {
  ForegroundEnd end{engine};
  auto flushed = flush_everything(engine, extensions);
  if (!flushed) return fail(std::move(flushed.error()));
  RuntimeAccess access = std::move(flushed->access);
  EngineRuntime& runtime = *access.runtime;
  end.armed = false;

  // A background compaction merging these segments would be replaced by this one at once: publish it
  // first, so that this one merges its output.
  bool changed = flushed->applied;
  if (finish_running_background_compactions(runtime)) changed = true;
  if (try_apply_all_bg_flushes(runtime, "try_apply_all_bg_flushes")) changed = true;

  // The flushed memtables are freed only when no published view holds them any more: the view goes out
  // before the merge, and the merge waits until the releasing thread has dropped the views it replaced.
  // A failed publication here is tried again after the merge.
  if (changed && engine.publish_read_view(runtime, PublicationLevel::kRebuildSources)) changed = false;
  engine.drain_retired_views();
  // The flushes just freed their memtables and build buffers; the merge builds a working set of its own,
  // often on other threads' arenas, so the freed pages go back first rather than add to its peak.
  return_free_heap_pages();
  bool installed = false;
  Result<std::optional<CompactionStats>> result = compact_open_segments(access, progress, installed);
  return_free_heap_pages();
  end_foreground(runtime);
  if (installed) changed = true;
  // On the coordinator, the inputs' directories go after the reply (the coordinator removes them then);
  // a compaction with progress has no reply to wait for.
  if (installed && progress == nullptr) runtime.segment_dir_removals_held = true;
  Status published =
      engine.publish_read_view(runtime, changed ? PublicationLevel::kRebuildSources : PublicationLevel::kNone);
  if (!published) return fail(std::move(published.error()));
  return result;
}

}  // namespace

Result<std::optional<CompactionStats>> compact_on_request(DatabaseEngine& engine,
                                                          const std::shared_ptr<const EngineExtensions>& extensions) {
  return run_foreground_compaction(engine, extensions, nullptr);
}

Result<std::optional<CompactionStats>> compact_with_progress(DatabaseEngine& engine,
                                                             const CompactionProgressHook& progress) {
  if (Status gate = engine.acquire_compaction_gate(); !gate) return fail(std::move(gate.error()));
  struct GateRelease {
    DatabaseEngine& engine;
    ~GateRelease() { engine.release_compaction_gate(); }
  } release{engine};
  std::shared_ptr<const EngineExtensions> extensions;
  {
    RuntimeAccess access = engine.lock_runtime();
    if (!access) return fail(EngineError::database_closed());
    extensions = access.runtime->extensions;
  }
  return run_foreground_compaction(engine, extensions, &progress);
}

}  // namespace velvaroot
