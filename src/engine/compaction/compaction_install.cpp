#include "engine/compaction/compaction_install.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <shared_mutex>
#include <utility>

#include "common/clock.hpp"
#include "common/interrupt.hpp"
#include "common/mapped_pages.hpp"
#include "engine/engine_extensions.hpp"
#include "engine/flush/flush_control.hpp"
#include "engine/ext/index_runtime.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/ext/sparse_vector_extensions.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "memtable/memtable.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// (first id, last id) of a record component's id index: a u64 count n, then n (id, offset) pairs of 8
// bytes each in ascending id order. None when the payload cannot hold what its count says. The three values
// are read from the file: loads through the map would leave pages of every input resident until the merge
// passes them.
std::optional<IdRange> record_id_range(PayloadBytes payload) {
  if (payload.size() < 8) return std::nullopt;
  const std::uint64_t count = read_mapped_u64(payload);
  if (count == 0) return std::nullopt;
  if (count > std::numeric_limits<std::uint64_t>::max() / 16 || payload.size() < count * 16) return std::nullopt;
  return IdRange{read_mapped_u64(payload.subspan(8)), read_mapped_u64(payload.subspan(8 + 16 * (count - 1)))};
}

bool ranges_overlap(std::vector<IdRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const IdRange& a, const IdRange& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i - 1].last >= ranges[i].first) return true;
  }
  return false;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t leading_count(PayloadBytes payload) {
  if (payload.size() < 8) return 0;
  return read_mapped_u64(payload);
}

CompactionWriterEnv writer_env(FileSystem& fs, const EngineExtensions* extensions, const std::atomic<bool>* cancel) {
  CompactionWriterEnv env;
  env.fs = &fs;
  if (extensions != nullptr) {
    env.declaration_fingerprint = extensions->flush_sidecar_hooks.declaration_fingerprint;
    // An output carries the vector indexes its inputs' flushes gave them, or compaction would turn indexed
    // vector search into scans.
    env.dense_hnsw = extensions->flush_sidecar_hooks.dense_hnsw;
    if (extensions->flush_sidecar_hooks.sparse_postings) env.sparse_postings = &compaction_write_sparse_postings;
    // A database whose flushes give segments planner statistics gives them to compaction outputs too, or
    // every compaction would leave the planners without numbers for the data it merged.
    if (extensions->flush_planner_stats_hooks.collect) {
      env.index_stats = index_sidecar_stats_fns();
      env.planner_stats_hooks = compaction_planner_stats_hooks();
    }
  }
  // A compaction on the caller's thread also ends when its caller is interrupted.
  env.cancelled = [cancel] {
    return (cancel != nullptr && cancel->load(std::memory_order_relaxed)) || stop_requested() != StopReason::None;
  };
  return env;
}

void mark_failed(std::vector<SecondaryIndexManifestEntry>& declarations, SecondaryIndexKind kind,
                 const std::vector<IndexBuildFailure>& failures) {
  for (const IndexBuildFailure& failure : failures) {
    for (SecondaryIndexManifestEntry& declaration : declarations) {
      if (declaration.kind != kind || declaration.index_id != failure.index_id) continue;
      declaration.state = SecondaryIndexState::Failed;
      declaration.last_error = failure.reason;
    }
  }
}

// A declaration the output has no sidecar for cannot stay Ready: reads would trust a sidecar that is not
// there. It goes back to Building so that the index builder covers the new segment.
std::vector<std::uint64_t> reset_unbuilt(std::vector<SecondaryIndexManifestEntry>& declarations,
                                         SecondaryIndexKind kind, const std::set<std::uint64_t>& built) {
  std::vector<std::uint64_t> ids;
  for (SecondaryIndexManifestEntry& declaration : declarations) {
    if (declaration.kind != kind || declaration.state == SecondaryIndexState::Failed) continue;
    if (built.contains(declaration.index_id)) continue;
    declaration.state = SecondaryIndexState::Building;
    declaration.last_error.reset();
    ids.push_back(declaration.index_id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Runs the output write on a thread of its own while the compacting thread answers the write's progress
// reports, so that a progress callback is called on the thread that asked for the compaction (as all its
// other reports are) and while the output is being written, not only before. The writer waits for each
// answer: the reports arrive in step with the records copied, never batched after the fact. Stages that
// copy no records (the output's indexes and sidecars) are reported every kQuietReport as well, without
// waiting for the writer, so that the reports are spaced through the whole write and a callback can stop
// it at any point.
class WriteReportRelay {
 public:
  // What `answer` is given for a report of a quiet stretch: nothing new was copied.
  static constexpr std::uint64_t kNoChange = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::chrono::milliseconds kQuietReport{100};

  // Writer side, from any thread of the write: hands over one report and waits for its answer; false
  // at once after a quiet report was answered false.
  bool relay(std::uint64_t copied) {
    if (stopped()) return false;
    std::unique_lock lock(mutex_);
    posted_ = copied;
    cond_.notify_all();
    cond_.wait(lock, [&] { return answer_.has_value(); });
    const bool go_on = *answer_;
    answer_.reset();
    return go_on;
  }

  // Compacting thread: runs `write` on the writer thread and answers its reports with `answer` until it
  // ends. The writer answers to the compacting thread's stop flags.
  template <class Write, class Answer>
  auto run(Write&& write, Answer&& answer) -> std::invoke_result_t<Write&> {
    std::optional<std::invoke_result_t<Write&>> outcome;
    std::exception_ptr fault;
    const StopWatch watch = current_stop_watch();
    std::thread writer([&] {
      const StopScope stop_scope(watch);
      try {
        outcome.emplace(write());
      } catch (...) {
        fault = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      finished_ = true;
      cond_.notify_all();
    });
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!cond_.wait_for(lock, kQuietReport, [&] { return finished_ || posted_.has_value(); })) {
        lock.unlock();
        if (!answer(kNoChange)) stopped_.store(true, std::memory_order_relaxed);
        lock.lock();
        continue;
      }
      if (posted_) {
        const std::uint64_t copied = *posted_;
        posted_.reset();
        lock.unlock();
        const bool go_on = answer(copied);
        lock.lock();
        answer_ = go_on;
        cond_.notify_all();
        continue;
      }
      break;
    }
    lock.unlock();
    writer.join();
    if (fault) std::rethrow_exception(fault);
    return std::move(*outcome);
  }

  // Whether a quiet report was answered false: the writer stops at its next look.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable cond_;
  std::optional<std::uint64_t> posted_;
  std::optional<bool> answer_;
  bool finished_ = false;
};

}  // namespace

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) noexcept {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

CompactionInputMeasures measure_compaction_inputs(CompactionSegments inputs, bool has_policies) {
  CompactionInputMeasures measures;
  measures.has_policies = has_policies;
  measures.degree_tolerant = has_policies;
  for (const auto& segment : inputs) {
    measures.total_nodes = saturating_add(measures.total_nodes, segment->info().node_count);
    measures.total_edges = saturating_add(measures.total_edges, segment->info().edge_count);
    if (!segment->deleted_node_ids().empty() || !segment->deleted_edge_ids().empty()) measures.has_deletions = true;
    if (segment->degree_sidecar() == nullptr) measures.degree_tolerant = true;
  }
  return measures;
}

bool segments_need_full_merge(CompactionSegments inputs, bool has_deletions, bool has_policies) {
  if (has_deletions || has_policies) return true;
  std::vector<IdRange> nodes;
  std::vector<IdRange> edges;
  for (const auto& segment : inputs) {
    if (auto range = record_id_range(segment->node_records_payload())) nodes.push_back(*range);
    if (auto range = record_id_range(segment->edge_records_payload())) edges.push_back(*range);
  }
  return ranges_overlap(std::move(nodes)) || ranges_overlap(std::move(edges));
}

Result<CompactionBuildOutcome> build_and_install_compaction_output(const CompactionBuildRequest& request) {
  FileSystem& fs = *request.fs;
  const CompactionSegments inputs = request.inputs;
  const std::uint64_t n = inputs.size();
  // Damaged input bytes fail the compaction: merged, they would be rewritten under fresh digests.
  if (Status verified = verify_segment_payloads(inputs); !verified) return fail(std::move(verified.error()));
  const CompactionInputMeasures measures = measure_compaction_inputs(inputs, !request.policies.empty());
  const bool full = segments_need_full_merge(inputs, measures.has_deletions, measures.has_policies);

  const std::string segments_root = join_path(request.database_dir, "segments");
  if (Status made = fs.create_dir(segments_root, true); !made) return fail(std::move(made.error()));
  const std::string temp_dir = output_segment_dir_path(request.database_dir, request.output_id);
  const std::string final_dir = segment_dir_path(request.database_dir, request.output_id);

  const auto cancelled = [&] {
    return (request.cancel != nullptr && request.cancel->load(std::memory_order_relaxed)) ||
           stop_requested() != StopReason::None;
  };
  const auto report = [&](CompactionPhase phase, std::uint64_t segments_done, std::uint64_t segments_total,
                          std::uint64_t records_done, std::uint64_t records_total) {
    if (cancelled()) return false;
    if (!request.progress) return true;
    return request.progress(
        CompactionProgressReport{phase, segments_done, segments_total, records_done, records_total});
  };
  const auto stop = [&](EngineError error) -> Result<CompactionBuildOutcome> {
    ignore_result(remove_dir_all(fs, temp_dir), "best-effort cleanup: the build's own error is the one reported");
    return fail(std::move(error));
  };

  CompactionWriteInput input;
  input.output_dir = temp_dir;
  input.output_segment_id = request.output_id;
  input.segments = inputs;
  input.dense_config = dense_config_fields(request.dense_vector);
  input.declarations = request.declarations;
  CompactionWriterEnv env = writer_env(fs, request.extensions, request.cancel);
  env.sort_budget_bytes = request.sort_budget_bytes;

  Result<CompactionWriteResult> written = fail(EngineError::compaction_cancelled());
  std::uint64_t nodes_auto_pruned = 0;
  std::uint64_t edges_auto_pruned = 0;
  std::vector<NodeId> pruned;
  const std::uint64_t all_records = saturating_add(measures.total_nodes, measures.total_edges);
  // With a progress listener the write reports as it goes: (writing_output, 0 of 1 segments, records
  // copied so far, all records) every kWriteProgressRecords records, after each later stage of an output
  // that large, and every WriteReportRelay::kQuietReport meanwhile. A smaller output is written in a
  // moment and gets only the report before it.
  std::uint64_t copied = 0;
  const auto write_reporting = [&](auto&& write) -> Result<CompactionWriteResult> {
    if (!request.progress) {
      // Nobody listens, but the copy still looks for a cancel or a stop at the same points, or an
      // interrupted compact() would copy every record before it gave way.
      env.written = [cancelled = env.cancelled](std::uint64_t) { return !cancelled(); };
      return write();
    }
    WriteReportRelay relay;
    env.written = [&relay](std::uint64_t records) { return relay.relay(records); };
    env.cancelled = [&relay, base = env.cancelled] { return relay.stopped() || (base && base()); };
    return relay.run(write, [&](std::uint64_t records) {
      // 0: a stage after the copy ended, so every record is written.
      if (records != WriteReportRelay::kNoChange) {
        copied = records == 0 ? all_records : saturating_add(copied, records);
      }
      if (all_records < kWriteProgressRecords) return !cancelled();
      return report(CompactionPhase::WritingOutput, 0, 1, std::min(copied, all_records), all_records);
    });
  };
  if (full) {
    IdSet deleted_nodes;
    IdSet deleted_edges;
    if (!measures.has_deletions) {
      if (!report(CompactionPhase::CollectingTombstones, n, n, 0, 0)) return stop(EngineError::compaction_cancelled());
    } else {
      for (std::uint64_t i = 0; i < n; ++i) {
        deleted_nodes.insert(inputs[i]->deleted_node_ids().begin(), inputs[i]->deleted_node_ids().end());
        deleted_edges.insert(inputs[i]->deleted_edge_ids().begin(), inputs[i]->deleted_edge_ids().end());
        if (!report(CompactionPhase::CollectingTombstones, i + 1, n, 0, 0)) {
          return stop(EngineError::compaction_cancelled());
        }
      }
    }
    if (!report(CompactionPhase::MergingNodes, 0, n, 0, measures.total_nodes)) {
      return stop(EngineError::compaction_cancelled());
    }
    auto merged =
        compaction_merge_with_pruning(inputs, request.policies, deleted_nodes, deleted_edges, request.held_newer);
    if (!merged) return stop(std::move(merged.error()));
    if (!report(CompactionPhase::MergingNodes, n, n, measures.total_nodes, measures.total_nodes) ||
        !report(CompactionPhase::MergingEdges, n, n, measures.total_edges, measures.total_edges) ||
        !report(CompactionPhase::WritingOutput, 0, 1, 0, all_records)) {
      return stop(EngineError::compaction_cancelled());
    }
    nodes_auto_pruned = merged->pruned_node_ids.size();
    edges_auto_pruned = merged->edges_auto_pruned;
    written = write_reporting([&] { return compaction_write_merged_segment(input, *merged, request.policies.empty(), env); });
    pruned = std::move(merged->pruned_node_ids);
  } else {
    if (Status made = fs.create_dir(temp_dir, true); !made) return stop(std::move(made.error()));
    if (!report(CompactionPhase::CollectingTombstones, n, n, 0, 0)) return stop(EngineError::compaction_cancelled());
    std::uint64_t running = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      running = saturating_add(running, leading_count(inputs[i]->node_metadata_payload()));
      if (!report(CompactionPhase::MergingNodes, i + 1, n, running, measures.total_nodes)) {
        return stop(EngineError::compaction_cancelled());
      }
    }
    running = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      running = saturating_add(running, leading_count(inputs[i]->edge_metadata_bytes()));
      if (!report(CompactionPhase::MergingEdges, i + 1, n, running, measures.total_edges)) {
        return stop(EngineError::compaction_cancelled());
      }
    }
    if (!report(CompactionPhase::WritingOutput, 0, 1, 0, all_records)) return stop(EngineError::compaction_cancelled());
    written = write_reporting([&] { return compaction_fast_merge(input, env); });
  }
  if (!written) return stop(std::move(written.error()));
  // A result completed after a forced close asked to stop is dropped like any other.
  if (cancelled()) return stop(EngineError::compaction_cancelled());

  // Installation. From the rename on, the output exists under its final name, which no manifest lists yet.
  const SegmentInfo info = written->segment_info;
  const auto discard_final = [&](EngineError error) -> Result<CompactionBuildOutcome> {
    ignore_result(remove_dir_all(fs, final_dir), "best-effort cleanup: the install's own error is the one reported");
    return fail(std::move(error));
  };
  if (Status renamed = fs.rename(temp_dir, final_dir); !renamed) return stop(std::move(renamed.error()));
  if (Status synced = fs.sync_dir(segments_root); !synced) return discard_final(std::move(synced.error()));

  CompactionBuildOutcome outcome;
  if (request.background) {
    auto built = segment_maintained_index_scan(fs, final_dir, request.declarations);
    if (!built) return discard_final(std::move(built.error()));
    outcome.built_ids = std::move(*built);
  }
  const EngineExtensions no_extensions;
  const EngineExtensions& extensions = request.extensions != nullptr ? *request.extensions : no_extensions;
  SegmentOpenOptions options = segment_open_options(extensions, request.dense_vector, request.declarations);
  // Every payload digest was taken over the bytes as they were written: the first read need not hash the
  // whole output again to check it against itself.
  options.payloads_hashed_as_written = true;
  auto opened = SegmentReader::open(fs, final_dir, info, options);
  if (!opened) return discard_final(std::move(opened.error()));
  if ((*opened)->degree_sidecar() == nullptr && !measures.degree_tolerant) {
    return discard_final(
        EngineError::corrupt_record(fmt::format("{}compaction output segment {} degree sidecar is missing or invalid",
                                                request.background ? "background " : "", request.output_id)));
  }
  if (extensions.load_secondary_sidecars) {
    for (const SecondaryIndexManifestEntry& declaration : request.declarations) {
      extensions.load_secondary_sidecars(**opened, declaration);
    }
  }

  outcome.reader = std::move(*opened);
  outcome.info = info;
  outcome.sidecar_report = std::move(written->sidecar_report);
  CompactionStats& stats = outcome.stats;
  stats.segments_merged = n;
  stats.nodes_kept = info.node_count;
  stats.edges_kept = info.edge_count;
  stats.nodes_removed = measures.total_nodes > info.node_count ? measures.total_nodes - info.node_count : 0;
  stats.edges_removed = measures.total_edges > info.edge_count ? measures.total_edges - info.edge_count : 0;
  stats.duration_ms = elapsed_ms(request.started);
  stats.output_segment_id = request.output_id;
  stats.nodes_auto_pruned = nodes_auto_pruned;
  stats.edges_auto_pruned = edges_auto_pruned;
  outcome.pruned_node_ids = std::move(pruned);
  return outcome;
}

CompactionNodeHeldNewer memtable_node_versions(const EngineRuntime& runtime) {
  std::vector<std::weak_ptr<const Memtable>> memtables;
  memtables.reserve(runtime.frozen.size() + 1);
  if (runtime.active_memtable) memtables.emplace_back(runtime.active_memtable);
  for (const FlushEpoch& epoch : runtime.frozen) {
    if (epoch.memtable) memtables.emplace_back(epoch.memtable);
  }
  // Asked only for the nodes a policy selects, so the record copy of node_at is not on a per-row path.
  return [memtables = std::move(memtables)](NodeId id) {
    for (const auto& weak : memtables) {
      const std::shared_ptr<const Memtable> memtable = weak.lock();
      if (!memtable) continue;
      if (memtable->node_deletion_at(id, kLatestSeq) || memtable->node_at(id, kLatestSeq)) return true;
    }
    return false;
  };
}

bool pruned_nodes_written_since(const EngineRuntime& runtime, std::span<const NodeId> pruned,
                                std::span<const SegmentInfo> inputs) {
  if (pruned.empty()) return false;
  std::set<std::uint64_t> input_ids;
  for (const SegmentInfo& input : inputs) input_ids.insert(input.id);
  const CompactionNodeHeldNewer in_memtables = memtable_node_versions(runtime);
  for (const NodeId id : pruned) {
    if (in_memtables(id)) return true;
    for (const auto& segment : runtime.segments) {
      if (input_ids.contains(segment->segment_id())) continue;
      if (segment->node_deleted(id)) return true;
      auto found = segment->find_node_record(id);
      // A segment that cannot answer might hold the node: judge it held.
      if (!found || *found) return true;
    }
  }
  return false;
}

// ---- Publication --------------------------------------------------------------------------------------

std::expected<std::optional<CompactionManifestWritten>, CompactionManifestFailure> write_compaction_manifest(
    EngineRuntime& runtime, const CompactionManifestChange& change) {
  using Failure = CompactionManifestFailure;
  std::lock_guard manifest_lock(*runtime.manifest_mutex);
  Result<ManifestState> loaded = [&] {
    std::shared_lock registry_lock(runtime.labels->mutex);
    return load_manifest_for_update(*runtime.fs, runtime.dir, runtime.manifest, runtime.labels->registry,
                                    runtime.active_wal_generation);
  }();
  if (!loaded) return std::unexpected(Failure{Failure::Stage::Load, std::move(loaded.error()), std::nullopt});
  ManifestState& manifest = *loaded;

  if (change.verify_inputs) {
    for (const SegmentInfo& input : change.inputs) {
      const bool listed = std::any_of(manifest.segments.begin(), manifest.segments.end(), [&](const SegmentInfo& s) {
        return s.id == input.id && s.segment_data_id == input.segment_data_id;
      });
      if (!listed) return std::optional<CompactionManifestWritten>{};
    }
  }
  std::set<std::uint64_t> input_ids;
  for (const SegmentInfo& input : change.inputs) input_ids.insert(input.id);
  retain_segments_not_in(manifest.segments, input_ids);
  // The manifest lists segments oldest first. The output holds the oldest data: segments flushed while it
  // was built must stay newer than it, or their versions would be shadowed by older ones after a reopen.
  manifest.segments.insert(manifest.segments.begin(), change.output);

  CompactionManifestWritten written;
  if (change.sidecar_report != nullptr) {
    mark_failed(manifest.secondary_indexes, SecondaryIndexKind::Equality, change.sidecar_report->equality_failures);
    mark_failed(manifest.secondary_indexes, SecondaryIndexKind::Range, change.sidecar_report->range_failures);
  }
  if (change.built_ids != nullptr) {
    written.equality_to_build =
        reset_unbuilt(manifest.secondary_indexes, SecondaryIndexKind::Equality, change.built_ids->equality);
    written.range_to_build =
        reset_unbuilt(manifest.secondary_indexes, SecondaryIndexKind::Range, change.built_ids->range);
  }

  const EngineCounters& counters = *runtime.counters;
  manifest.next_node_id = std::max(manifest.next_node_id, counters.next_node_id.load());
  manifest.next_edge_id = std::max(manifest.next_edge_id, counters.next_edge_id.load());
  manifest.next_engine_seq = std::max(manifest.next_engine_seq, counters.engine_seq.load());
  if (Status stored = write_manifest(*runtime.fs, runtime.dir, manifest); !stored) {
    Failure failure{Failure::Stage::Write, std::move(stored.error()), std::nullopt};
    // Whether the failure came after the rename decides what the runtime must now agree with.
    auto on_disk = load_manifest(*runtime.fs, runtime.dir);
    if (on_disk && *on_disk) {
      const auto& listed = (*on_disk)->manifest.segments;
      if (std::any_of(listed.begin(), listed.end(), [&](const SegmentInfo& s) { return s.id == change.output.id; })) {
        failure.committed = std::move((*on_disk)->manifest);
      }
    }
    return std::unexpected(std::move(failure));
  }
  written.manifest = std::move(manifest);
  return std::optional<CompactionManifestWritten>{std::move(written)};
}

Status adopt_compaction_manifest(EngineRuntime& runtime, ManifestState manifest) {
  runtime.manifest = std::move(manifest);
  return install_secondary_index_declarations(runtime, runtime.manifest.secondary_indexes);
}

void swap_in_compaction_output(EngineRuntime& runtime, const std::vector<SegmentInfo>& inputs,
                               std::shared_ptr<const SegmentReader> output, bool retire_inputs) {
  std::set<std::uint64_t> input_ids;
  for (const SegmentInfo& input : inputs) input_ids.insert(input.id);
  // Views published earlier keep their own references to the inputs until they are dropped.
  std::erase_if(runtime.segments, [&](const auto& segment) { return input_ids.contains(segment->segment_id()); });
  if (runtime.extensions) warm_segment_sidecar_caches(runtime, *runtime.extensions, *output);
  runtime.segments.push_back(std::move(output));
  if (retire_inputs) {
    for (std::uint64_t id : input_ids)
      runtime.pending_segment_dir_removals.push_back(segment_dir_path(runtime.dir, id));
  }
  runtime.last_compaction_ms = now_millis();
}

}  // namespace velvaroot
