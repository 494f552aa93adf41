#include "engine/compaction/background_compaction.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/heap_trim.hpp"
#include "common/thread_name.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/engine_state.hpp"
#include "engine/compaction/compaction_install.hpp"
#include "engine/ext/index_builder.hpp"
#include "engine/manifest/manifest.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Everything the thread works on, moved into it at start.
struct BackgroundCompactionSnapshot {
  FileSystem* fs = nullptr;
  std::string database_dir;
  // Newest first, with the manifest entry each was listed under.
  std::vector<std::shared_ptr<const SegmentReader>> inputs;
  std::vector<SegmentInfo> input_infos;
  std::vector<ResolvedPrunePolicy> policies;
  std::vector<SecondaryIndexManifestEntry> declarations;
  std::optional<DenseVectorConfig> dense_vector;
  std::shared_ptr<const EngineExtensions> extensions;
  std::uint64_t output_id = 0;
  std::size_t sort_budget_bytes = kCompactionSortBudgetBytes;
  // The memtables of the start: their nodes are newer than every input.
  CompactionNodeHeldNewer held_newer;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
  std::shared_ptr<std::atomic<bool>> finished;
  std::weak_ptr<DatabaseEngine> engine;
};

}  // namespace

struct BackgroundCompaction::Outcome {
  bool panicked = false;
  std::optional<Result<CompactionBuildOutcome>> result;
  std::vector<SegmentInfo> inputs;
  FileSystem* fs = nullptr;
  std::string database_dir;
  std::uint64_t output_id = 0;
};

namespace {

Result<CompactionBuildOutcome> run_background_compaction(const BackgroundCompactionSnapshot& snapshot) {
  CompactionBuildRequest request;
  request.fs = snapshot.fs;
  request.database_dir = snapshot.database_dir;
  request.output_id = snapshot.output_id;
  request.inputs = snapshot.inputs;
  request.policies = snapshot.policies;
  request.dense_vector = snapshot.dense_vector;
  request.declarations = snapshot.declarations;
  request.extensions = snapshot.extensions.get();
  request.cancel = snapshot.cancel_requested.get();
  request.held_newer = snapshot.held_newer;
  request.background = true;
  request.sort_budget_bytes = snapshot.sort_budget_bytes;
  request.started = std::chrono::steady_clock::now();
  return build_and_install_compaction_output(request);
}

void background_compaction_main(BackgroundCompactionSnapshot snapshot,
                                std::shared_ptr<BackgroundCompaction::Outcome> outcome) {
  try {
    outcome->result.emplace(run_background_compaction(snapshot));
  } catch (...) {
    outcome->panicked = true;
    // The pipeline's own cleanup did not run: nothing of this output may survive.
    ignore_result(remove_dir_all(*snapshot.fs, output_segment_dir_path(snapshot.database_dir, snapshot.output_id)),
                  "best-effort cleanup after a panic; open sweeps what remains");
    ignore_result(remove_dir_all(*snapshot.fs, segment_dir_path(snapshot.database_dir, snapshot.output_id)),
                  "best-effort cleanup after a panic; open sweeps what remains");
  }
  // The thread's references to the inputs end before the coordinator learns it is done.
  snapshot.inputs.clear();
  // The merge's working set is gone: its pages go back before the next one is built.
  return_free_heap_pages();
  snapshot.finished->store(true, std::memory_order_release);
  if (std::shared_ptr<DatabaseEngine> engine = snapshot.engine.lock()) engine->wake_coordinator();
}

void remove_output(const BackgroundCompaction::Outcome& outcome) {
  ignore_result(remove_dir_all(*outcome.fs, segment_dir_path(outcome.database_dir, outcome.output_id)),
                "best-effort cleanup: an unlisted output directory is swept at open");
}

}  // namespace

BackgroundCompaction::BackgroundCompaction()
    : cancel_requested_(std::make_shared<std::atomic<bool>>(false)),
      finished_(std::make_shared<std::atomic<bool>>(false)),
      outcome_(std::make_shared<Outcome>()) {}

BackgroundCompaction::~BackgroundCompaction() {
  if (thread_.joinable()) {
    request_cancel();
    join();
  }
}

void BackgroundCompaction::join() noexcept {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

Status start_background_compaction(EngineRuntime& runtime) {
  if (runtime.foreground_compaction_running || runtime.background_compaction || runtime.background_compaction_stopped) {
    return {};
  }
  const std::uint32_t threshold = runtime.flush_options.compact_after_n_flushes;
  if (threshold == 0 || runtime.flushes_since_compaction < threshold || runtime.segments.size() < 2) return {};

  BackgroundCompactionSnapshot snapshot;
  for (const auto& segment : runtime.segments) {
    const auto& listed = runtime.manifest.segments;
    auto entry = std::find_if(listed.begin(), listed.end(),
                              [&](const SegmentInfo& info) { return info.id == segment->segment_id(); });
    if (entry == listed.end()) {
      return fail(EngineError::manifest("background compaction snapshot missing root segment info"));
    }
    snapshot.inputs.push_back(segment);
    snapshot.input_infos.push_back(*entry);
  }
  snapshot.output_id = runtime.next_segment_id++;
  runtime.flushes_since_compaction = 0;
  {
    std::shared_lock registry_lock(runtime.labels->mutex);
    auto resolved = resolve_all_prune_policy_labels(runtime.manifest.prune_policies, runtime.labels->registry);
    if (!resolved) return fail(std::move(resolved.error()));
    for (auto& [name, policy] : *resolved) snapshot.policies.push_back(policy);
  }
  snapshot.fs = runtime.fs;
  snapshot.database_dir = runtime.dir;
  snapshot.dense_vector = runtime.manifest.dense_vector;
  snapshot.declarations = secondary_index_declarations(runtime);
  snapshot.extensions = runtime.extensions;
  snapshot.sort_budget_bytes = compaction_sort_budget(runtime.flush_options.memtable_flush_threshold);
  snapshot.engine = runtime.engine;
  snapshot.held_newer = memtable_node_versions(runtime);

  auto handle = std::make_shared<BackgroundCompaction>();
  snapshot.cancel_requested = handle->cancel_requested_;
  snapshot.finished = handle->finished_;
  handle->outcome_->inputs = snapshot.input_infos;
  handle->outcome_->fs = runtime.fs;
  handle->outcome_->database_dir = runtime.dir;
  handle->outcome_->output_id = snapshot.output_id;
  try {
    handle->thread_ = start_engine_thread(
        "vr-compaction", [snapshot = std::move(snapshot), outcome = handle->outcome_]() mutable {
          background_compaction_main(std::move(snapshot), std::move(outcome));
        });
  } catch (const std::system_error& error) {
    // The segments stay as they are; the next flush tries again.
    EngineError failure = EngineError::io_message(fmt::format("failed to spawn compaction thread: {}", error.what()));
    runtime.background_errors->report(BackgroundSource::Compaction,
                                      fmt::format("Background compaction failed: {}", failure.display()));
    return fail(std::move(failure));
  }
  runtime.background_compaction = std::move(handle);
  return {};
}

std::optional<CompactionStats> finish_background_compaction(EngineRuntime& runtime,
                                                            std::shared_ptr<BackgroundCompaction> handle) {
  if (!handle) return std::nullopt;
  handle->join();
  BackgroundCompaction::Outcome& outcome = *handle->outcome_;
  if (outcome.panicked || !outcome.result) {
    runtime.background_errors->report(BackgroundSource::Compaction, "Background compaction thread panicked");
    return std::nullopt;
  }
  if (!*outcome.result) {
    runtime.background_errors->report(
        BackgroundSource::Compaction,
        fmt::format("Background compaction failed: {}", outcome.result->error().display()));
    return std::nullopt;
  }
  CompactionBuildOutcome built = std::move(**outcome.result);
  outcome.result.reset();
  // Writes went on while the thread merged: a node it pruned may have been written since, and reads now
  // show its edges through that version. The output cannot be mended, so it is dropped like one whose
  // inputs were replaced; the next compaction sees the new version and keeps the node.
  if (pruned_nodes_written_since(runtime, built.pruned_node_ids, outcome.inputs)) {
    built.reader.reset();
    remove_output(outcome);
    return std::nullopt;
  }

  CompactionManifestChange change;
  change.inputs = outcome.inputs;
  change.verify_inputs = true;
  change.output = built.info;
  change.sidecar_report = &built.sidecar_report;
  change.built_ids = &built.built_ids;
  auto written = write_compaction_manifest(runtime, change);
  if (!written) {
    CompactionManifestFailure& failure = written.error();
    const char* stage = failure.stage == CompactionManifestFailure::Stage::Load ? "load" : "write";
    runtime.background_errors->report(
        BackgroundSource::Compaction,
        fmt::format("Background compaction: manifest {} failed: {}", stage, failure.error.display()));
    if (failure.committed) {
      // The manifest in force lists the output: the runtime follows it, and the inputs' directories stay
      // for the previous manifest in case the rename is lost.
      ignore_result(adopt_compaction_manifest(runtime, std::move(*failure.committed)),
                    "the manifest in force already lists the output; the runtime follows it as far as it can");
      swap_in_compaction_output(runtime, outcome.inputs, std::move(built.reader), false);
      return built.stats;
    }
    built.reader.reset();
    remove_output(outcome);
    return std::nullopt;
  }
  if (!*written) {
    // A foreground compaction replaced an input meanwhile: this result merged data that is gone.
    built.reader.reset();
    remove_output(outcome);
    return std::nullopt;
  }
  CompactionManifestWritten& published = **written;
  if (Status installed = adopt_compaction_manifest(runtime, std::move(published.manifest)); !installed) {
    runtime.background_errors->report(BackgroundSource::Compaction, 
        fmt::format("Background compaction: secondary index runtime sync failed: {}", installed.error().display()));
  }
  swap_in_compaction_output(runtime, outcome.inputs, std::move(built.reader));
  for (std::uint64_t id : published.equality_to_build) {
    schedule_secondary_index_build(runtime, IndexBuilderMessage{IndexBuilderMessage::Build{id}});
  }
  for (std::uint64_t id : published.range_to_build) {
    schedule_secondary_index_build(runtime, IndexBuilderMessage{IndexBuilderMessage::Build{id}});
  }
  // Flushes applied while this one ran may already call for the next.
  ignore_result(start_background_compaction(runtime),
                "a compaction that cannot start now is tried again after the next flush");
  return built.stats;
}

BackgroundCompactionIntake take_in_finished_background_compaction(EngineRuntime& runtime) {
  BackgroundCompactionIntake intake;
  if (!runtime.background_compaction || !runtime.background_compaction->finished()) return intake;
  intake.taken = true;
  intake.stats = finish_background_compaction(runtime, std::move(runtime.background_compaction));
  return intake;
}

bool finish_running_background_compactions(EngineRuntime& runtime) {
  bool installed = false;
  while (runtime.background_compaction) {
    if (finish_background_compaction(runtime, std::move(runtime.background_compaction))) installed = true;
  }
  return installed;
}

void cancel_background_compaction(EngineRuntime& runtime) {
  runtime.background_compaction_stopped = true;
  std::shared_ptr<BackgroundCompaction> handle = std::move(runtime.background_compaction);
  if (!handle) return;
  handle->request_cancel();
  handle->join();
  BackgroundCompaction::Outcome& outcome = *handle->outcome_;
  // A result completed before the thread saw the flag was installed under its final name; no manifest
  // lists it, so it goes with the rest.
  if (outcome.result && *outcome.result) {
    outcome.result->value().reader.reset();
    remove_output(outcome);
  }
  outcome.result.reset();
}

}  // namespace velvaroot
