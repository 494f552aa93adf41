/*
 * Drives flushing from the coordinator's side. A freeze syncs the log and has the manifest name a
 * new log generation; it then moves the active memtable into runtime.frozen. The frozen epochs are
 * handed to a background worker, whose events come back through apply_bg_flush_event, which either
 * installs a published segment or stores a failure. The shared state lives in EngineRuntime: the
 * newest-first frozen list, immutable_bytes, the manifest copy, flush_failure with its reported
 * flag, and the worker with its sent and received event counts. A stored failure is returned once;
 * after that, checks retry by handing the epochs over again.
 */
#include "engine/flush/flush_control.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <shared_mutex>

#include "common/saturating.hpp"
#include "engine/compaction/background_compaction.hpp"
#include "engine/engine_state.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/manifest/manifest.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Keeps a monotonic maximum. On failure, compare_exchange_weak reloads `current`, and the loop
// ends once the counter is already at least `value` or the swap succeeds, so concurrent raises
// never lower it.
void raise_to(std::atomic<std::uint64_t>& counter, std::uint64_t value) noexcept {
  std::uint64_t current = counter.load(std::memory_order_acquire);
  while (current < value && !counter.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
}

// Step one of a freeze, and the Sync request: every logged commit of the active generation is durable.
Status make_active_log_durable(EngineRuntime& runtime) {
  // Immediate mode syncs its own writer. With no writer, or with no group-commit state, there is
  // nothing logged to make durable.
  if (runtime.wal_mode.is_immediate()) {
    if (!runtime.immediate_writer) return {};
    return runtime.immediate_writer->sync();
  }
  if (!runtime.group_commit) return {};
  return runtime.group_commit->forced_sync();
}

// Puts the next generation's writer, opened before the manifest named it, in place of the current one.
void switch_log_generation(EngineRuntime& runtime, WalWriter next) {
  if (runtime.wal_mode.is_immediate()) {
    runtime.immediate_writer.emplace(std::move(next));
    return;
  }
  // In group-commit mode the state must exist. Its absence is an internal fault rather than a
  // silently dropped writer.
  if (!runtime.group_commit) internal_fault("group commit runtime without its state");
  runtime.group_commit->replace_writer(std::move(next));
}

void print_error(EngineRuntime& runtime, const char* who, const EngineError& error) {
  // Errors go to the background error sink tagged as Flush, prefixed by the caller's name.
  runtime.background_errors->report(BackgroundSource::Flush, fmt::format("{}: {}", who, error.display()));
}

// The Published event's changes to the declarations of the in-memory manifest copy.
void mark_building(std::vector<SecondaryIndexManifestEntry>& declarations, SecondaryIndexKind kind,
                   const std::vector<std::uint64_t>& ids) {
  // Only declarations of the given kind whose id is in `ids` become Building, and their last error
  // is cleared. Failed ones stay Failed. `ids` must be sorted for binary_search.
  for (SecondaryIndexManifestEntry& declaration : declarations) {
    if (declaration.kind != kind || declaration.state == SecondaryIndexState::Failed) continue;
    if (!std::binary_search(ids.begin(), ids.end(), declaration.index_id)) continue;
    declaration.state = SecondaryIndexState::Building;
    declaration.last_error.reset();
  }
}

std::optional<SegmentInfo> install_published(EngineRuntime& runtime, bg_flush_event::Published&& event) {
  ManifestState& manifest = runtime.manifest;
  mark_building(manifest.secondary_indexes, SecondaryIndexKind::Equality, event.equality_ids_without_sidecar);
  mark_building(manifest.secondary_indexes, SecondaryIndexKind::Range, event.range_ids_without_sidecar);
  // The segment is appended to the manifest copy only when its id is not already listed, so the
  // same id never appears twice.
  const bool listed = std::any_of(manifest.segments.begin(), manifest.segments.end(),
                                  [&](const SegmentInfo& s) { return s.id == event.info.id; });
  if (!listed) manifest.segments.push_back(event.info);
  // The pending epoch is matched on both its epoch id and its log generation.
  std::erase_if(manifest.pending_flush_epochs, [&](const FlushEpochMeta& e) {
    return e.epoch_id == event.epoch_id && e.wal_generation_id == event.wal_generation_id;
  });

  // The publisher already loaded the new segment's sidecar caches, off this thread.
  runtime.segments.insert(runtime.segments.begin(), std::move(event.segment));

  // The epoch may already be absent from frozen. When it is found, its memtable estimate is
  // subtracted from immutable_bytes, clamped at zero so a mismatch cannot wrap: 100 held minus an
  // estimate of 120 gives 0.
  auto epoch = std::find_if(runtime.frozen.begin(), runtime.frozen.end(),
                            [&](const FlushEpoch& e) { return e.epoch_id == event.epoch_id; });
  if (epoch != runtime.frozen.end()) {
    const std::uint64_t bytes = epoch->memtable ? epoch->memtable->estimated_bytes() : 0;
    runtime.immutable_bytes = runtime.immutable_bytes > bytes ? runtime.immutable_bytes - bytes : 0;
    // Readers holding an older view keep the memtable and its degree cache alive.
    runtime.frozen.erase(epoch);
  }
  // A stored failure for this same epoch is cleared because the epoch has now succeeded; failures
  // of other epochs stay.
  if (runtime.flush_failure && runtime.flush_failure->epoch_id == event.epoch_id) {
    runtime.flush_failure.reset();
    runtime.flush_failure_reported = false;
  }
  // Flushes count toward compaction only while no foreground compaction runs. The counter stops at
  // UINT32_MAX instead of wrapping.
  if (!runtime.foreground_compaction_running) {
    if (runtime.flushes_since_compaction != UINT32_MAX) ++runtime.flushes_since_compaction;
    // A failure to start leaves the count as it is, so the next flush tries again; the flush stands.
    ignore_result(start_background_compaction(runtime),
                  "a compaction that cannot start now is tried again after the next flush");
  }
  return event.info;
}

}  // namespace

// ---- Failures -----------------------------------------------------------------------------------------

namespace {

// An error of the cause's kind carrying `text`: a disk that failed under the flush stays an I/O error, a
// damaged file a corrupt record, however late and from whichever call the failure is reported. Kinds
// that carry no text of their own cannot hold the flush's story and are reported as invalid operations.
EngineError error_of_kind(const EngineError& cause, std::string text) {
  switch (cause.kind()) {
    case ErrorKind::IoError: return EngineError::io_message(std::move(text));
    case ErrorKind::CorruptRecord: return EngineError::corrupt_record(std::move(text));
    case ErrorKind::CorruptWal: return EngineError::corrupt_wal(std::move(text));
    case ErrorKind::SerializationError: return EngineError::serialization(std::move(text));
    case ErrorKind::ManifestError: return EngineError::manifest(std::move(text));
    case ErrorKind::DatabaseNotFound: return EngineError::database_not_found(std::move(text));
    case ErrorKind::TxnConflict: return EngineError::txn_conflict(std::move(text));
    case ErrorKind::InvalidCursor: return EngineError::invalid_cursor(std::move(text));
    case ErrorKind::WalSyncFailed: return EngineError::wal_sync_failed(std::move(text));
    case ErrorKind::InternalFault: return EngineError::internal_fault(std::move(text));
    default: return EngineError::invalid_operation(std::move(text));
  }
}

}  // namespace

// The message names the stage, epoch and log generation. Without a cause the error is an invalid
// operation; otherwise error_of_kind keeps the cause's kind.
EngineError bg_flush_failure_error(const BgFlushFailure& failure) {
  std::string text =
      fmt::format("background flush {} failed for epoch {} wal {}: {}", bg_flush_stage_name(failure.stage),
                  failure.epoch_id, failure.wal_generation_id, failure.message);
  if (!failure.cause) return EngineError::invalid_operation(std::move(text));
  return error_of_kind(*failure.cause, std::move(text));
}

std::optional<EngineError> take_bg_flush_failure(EngineRuntime& runtime) {
  if (!runtime.flush_failure) return std::nullopt;
  // Marks the failure reported but leaves it stored, so later checks take the retry branch of
  // check_bg_flush_failure.
  runtime.flush_failure_reported = true;
  return bg_flush_failure_error(*runtime.flush_failure);
}

Status check_bg_flush_failure(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions) {
  if (!runtime.flush_failure) return {};
  // The first check after a failure returns it. Once it is reported, each later call retries by
  // handing every waiting epoch over again.
  if (!runtime.flush_failure_reported) return fail(*take_bg_flush_failure(runtime));
  return hand_over_all_epochs(runtime, extensions);
}

// ---- Freezing -----------------------------------------------------------------------------------------

Status freeze_active_memtable(EngineRuntime& runtime) {
  // With no active memtable, or an empty one, this returns success without touching the log or the
  // manifest.
  if (!runtime.active_memtable || runtime.active_memtable->is_empty()) return {};
  if (Status durable = make_active_log_durable(runtime); !durable) return durable;
  // The engine sequence counter is raised to the last committed sequence before the manifest
  // stores it as next_engine_seq below.
  raise_to(runtime.counters->engine_seq, runtime.last_committed_seq);

  // The frozen epoch's id is its log generation number, and both fields of its manifest entry use
  // it.
  const std::uint64_t frozen_generation = runtime.active_wal_generation;
  std::uint64_t next_generation = 0;
  std::optional<WalWriter> next_writer;
  {
    // Reload and rewrite happen under the manifest mutex, so no other manifest writer can
    // interleave between them.
    std::lock_guard manifest_lock(*runtime.manifest_mutex);
    auto reloaded = reload_manifest_for_rewrite(runtime);
    if (!reloaded) return fail(std::move(reloaded.error()));
    ManifestState& manifest = *reloaded;
    next_generation = manifest.next_wal_generation_id;
    // A freeze whose new log could not be opened left its entry behind; the retry reuses it.
    const bool recorded = std::any_of(
        manifest.pending_flush_epochs.begin(), manifest.pending_flush_epochs.end(), [&](const FlushEpochMeta& e) {
          return e.epoch_id == frozen_generation && e.wal_generation_id == frozen_generation &&
                 e.state == FlushEpochState::FrozenPendingFlush;
        });
    if (!recorded) {
      manifest.pending_flush_epochs.push_back(FlushEpochMeta{.epoch_id = frozen_generation,
                                                             .wal_generation_id = frozen_generation,
                                                             .state = FlushEpochState::FrozenPendingFlush,
                                                             .segment_id = std::nullopt});
    }
    // The saturating add keeps next_wal_generation_id at its maximum instead of wrapping back to
    // reused ids.
    manifest.next_wal_generation_id = saturating::add(next_generation, 1);
    manifest.active_wal_generation_id = next_generation;
    const EngineCounters& counters = *runtime.counters;
    // Each id counter only moves up in the manifest: the larger of the stored value and the live
    // counter is kept.
    manifest.next_node_id = std::max(manifest.next_node_id, counters.next_node_id.load());
    manifest.next_edge_id = std::max(manifest.next_edge_id, counters.next_edge_id.load());
    manifest.next_engine_seq = std::max(manifest.next_engine_seq, counters.engine_seq.load());
    {
      // Label tokens are copied while holding a shared lock on the label registry.
      std::shared_lock labels_lock(runtime.labels->mutex);
      write_label_tokens_to_manifest(manifest, runtime.labels->registry);
    }
    // The new log exists, header and name durable, before the manifest names it: open can then tell a
    // lost log from a crash in between. If the manifest write fails, the empty file is reused by the retry
    // (the same id) or removed as an orphan at the next open.
    auto opened = WalWriter::open(*runtime.fs, runtime.dir, next_generation);
    if (!opened) return fail(std::move(opened.error()));
    next_writer.emplace(std::move(*opened));
    if (Status written = write_manifest(*runtime.fs, runtime.dir, manifest); !written) return written;
    // The in-memory manifest is replaced only after the write succeeded; every earlier return
    // leaves the old copy in place.
    runtime.manifest = std::move(manifest);
  }

  // New commits move to the next generation's log only after the manifest durably names it.
  switch_log_generation(runtime, std::move(*next_writer));
  runtime.active_wal_generation = next_generation;

  std::shared_ptr<Memtable> frozen = std::move(runtime.active_memtable);
  std::shared_ptr<const DegreeCache> frozen_cache = std::move(runtime.active_degree_cache);
  // The new active memtable gets every current secondary index declaration, so index maintenance
  // continues for writes after the freeze.
  runtime.active_memtable = Memtable::create();
  for (const SecondaryIndexManifestEntry& declaration : secondary_index_declarations(runtime)) {
    runtime.active_memtable->add_index(declaration);
  }
  runtime.active_degree_cache = DegreeCache::new_empty();
  // The frozen memtable's estimate moves into immutable_bytes, and install_published subtracts it
  // again when that epoch's segment arrives.
  runtime.immutable_bytes = saturating::add(runtime.immutable_bytes, frozen->estimated_bytes());
  // Inserting at the front keeps runtime.frozen newest first, which request_flush_and_wait relies
  // on when it takes front() as its target.
  runtime.frozen.insert(runtime.frozen.begin(), FlushEpoch{std::move(frozen), std::move(frozen_cache),
                                                           frozen_generation, frozen_generation, false});
  return {};
}

Status freeze_after_commit(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions,
                           PublicationLevel& level) {
  if (Status checked = check_bg_flush_failure(runtime, extensions); !checked) return checked;
  const std::uint64_t threshold = runtime.flush_options.memtable_flush_threshold;
  // A threshold of 0 turns size-triggered freezing off. Example: with a 64 MiB threshold, a 70 MiB
  // estimate freezes, while 60 MiB returns at once with level unchanged.
  if (threshold == 0 || runtime.active_memtable->estimated_bytes() < threshold) return {};
  // Level is raised before the freeze, so it is already kRebuildSources when the freeze or
  // hand-over fails.
  level = PublicationLevel::kRebuildSources;
  if (Status frozen = freeze_active_memtable(runtime); !frozen) return frozen;
  return hand_over_all_epochs(runtime, extensions);
}

WriteAdmission check_write_backpressure(EngineRuntime& runtime,
                                        const std::shared_ptr<const EngineExtensions>& extensions) {
  const auto refuse = [](EngineError error, PublicationLevel level) {
    return WriteAdmission{WriteAdmission::Verdict::kFail, level, std::move(error)};
  };
  if (Status checked = check_bg_flush_failure(runtime, extensions); !checked) {
    return refuse(std::move(checked.error()), PublicationLevel::kNone);
  }
  const FlushOptions& options = runtime.flush_options;
  // A saturating sum of the active and frozen bytes, so huge estimates cannot wrap below the cap.
  const std::uint64_t held = saturating::add(runtime.active_memtable->estimated_bytes(), runtime.immutable_bytes);
  // Either bound alone makes the memtables full. Examples: a 256 MiB cap with 200 MiB active plus
  // 60 MiB frozen is full, and so is a limit of 4 immutables with 4 frozen.
  const bool full = (options.memtable_hard_cap_bytes != 0 && held >= options.memtable_hard_cap_bytes) ||
                    (options.max_immutable_memtables != 0 && runtime.frozen.size() >= options.max_immutable_memtables);
  if (!full) return {};
  const WriteAdmission defer{WriteAdmission::Verdict::kDefer, PublicationLevel::kNone, std::nullopt};
  // A flush already in flight will send an event, so the request only has to wait.
  if (any_epoch_in_flight(runtime)) return defer;
  // Frozen epochs with none in flight need a worker and a queued flush before deferring can end.
  if (!runtime.frozen.empty()) {
    ensure_bg_flush_worker(runtime, extensions);
    if (Status sent = enqueue_flush(runtime); !sent) return refuse(std::move(sent.error()), PublicationLevel::kNone);
    return defer;
  }
  // Index entries alone make no epoch: nothing would ever end the wait.
  if (runtime.active_memtable->is_empty()) return {};
  if (Status frozen = freeze_active_memtable(runtime); !frozen) {
    return refuse(std::move(frozen.error()), PublicationLevel::kNone);
  }
  // The freeze already happened, so a hand-over failure still reports kRebuildSources to get the
  // new memtable published.
  if (Status sent = hand_over_all_epochs(runtime, extensions); !sent) {
    return refuse(std::move(sent.error()), PublicationLevel::kRebuildSources);
  }
  return WriteAdmission{WriteAdmission::Verdict::kDefer, PublicationLevel::kRebuildSources, std::nullopt};
}

// ---- Worker events ------------------------------------------------------------------------------------

Result<std::optional<SegmentInfo>> apply_bg_flush_event(EngineRuntime& runtime, BgFlushEvent&& event) {
  if (auto* published = std::get_if<bg_flush_event::Published>(&event)) {
    return install_published(runtime, std::move(*published));
  }
  // Any other event is Failed. Its error is built before the failure is moved into the runtime.
  BgFlushFailure& failure = std::get<bg_flush_event::Failed>(event).failure;
  EngineError error = bg_flush_failure_error(failure);
  // The oldest generation's failure is the one that blocks every later epoch.
  if (!runtime.flush_failure || failure.wal_generation_id <= runtime.flush_failure->wal_generation_id) {
    runtime.flush_failure = std::move(failure);
    runtime.flush_failure_reported = false;
  }
  // Events the stopped worker had already produced are applied recursively. Published segments
  // still install, and further failures compete by generation.
  clear_in_flight_flags(runtime);
  for (BgFlushEvent& rest : stop_bg_flush_worker(runtime)) {
    ignore_result(apply_bg_flush_event(runtime, std::move(rest)),
                  "a failed event is kept as the runtime's flush failure; the first one is reported");
  }
  return fail(std::move(error));
}

bool try_apply_all_bg_flushes(EngineRuntime& runtime, const char* who,
                              std::vector<std::pair<std::uint64_t, SegmentInfo>>* installed) {
  bool applied = false;
  for (;;) {
    std::shared_ptr<BgFlushWorker> worker = runtime.flush_worker;
    // The worker pointer is read again each round. The loop stops once every sent event has been
    // received, so it never calls try_receive when nothing can be waiting.
    if (!worker || worker->events_received >= worker->events_sent()) break;
    std::optional<BgFlushEvent> event = worker->try_receive();
    if (!event) break;
    ++worker->events_received;
    applied = true;
    // Only Published events carry an epoch id for the installed list, and it is read before the
    // event is moved.
    std::uint64_t epoch_id = 0;
    if (const auto* published = std::get_if<bg_flush_event::Published>(&*event)) epoch_id = published->epoch_id;
    auto result = apply_bg_flush_event(runtime, std::move(*event));
    // A failed event is reported and the loop continues, so later events are still applied.
    if (!result) {
      print_error(runtime, who, result.error());
    } else if (*result && installed != nullptr) {
      installed->emplace_back(epoch_id, **result);
    }
  }
  return applied;
}

Result<std::optional<SegmentInfo>> wait_for_bg_flush_event(EngineRuntime& runtime) {
  std::shared_ptr<BgFlushWorker> worker = runtime.flush_worker;
  if (!worker) return fail(EngineError::invalid_operation("no bg flush worker"));
  if (std::optional<BgFlushEvent> event = worker->receive()) {
    ++worker->events_received;
    auto result = apply_bg_flush_event(runtime, std::move(*event));
    // The caller receives the failure: it is not reported a second time.
    if (!result && runtime.flush_failure) runtime.flush_failure_reported = true;
    return result;
  }
  // Leftover events are applied before the in-flight flags are cleared, so a failure among them
  // becomes the stored failure returned just after.
  for (BgFlushEvent& rest : stop_bg_flush_worker(runtime)) {
    ignore_result(apply_bg_flush_event(runtime, std::move(rest)),
                  "a failed event is kept as the runtime's flush failure and returned just below");
  }
  clear_in_flight_flags(runtime);
  if (std::optional<EngineError> failure = take_bg_flush_failure(runtime)) return fail(std::move(*failure));
  return fail(EngineError::invalid_operation("bg flush worker died"));
}

void drain_bg_flush(EngineRuntime& runtime) {
  // Each wait installs or fails one event. Errors are reported rather than returned, and the loop
  // runs until no epoch is in flight.
  while (any_epoch_in_flight(runtime)) {
    if (!runtime.flush_worker) {
      clear_in_flight_flags(runtime);
      return;
    }
    if (auto waited = wait_for_bg_flush_event(runtime); !waited) {
      runtime.background_errors->report(
          BackgroundSource::Flush,
          fmt::format("drain_bg_flush: error waiting for flush: {}", waited.error().display()));
    }
  }
}

Result<std::optional<SegmentInfo>> flush_all_and_wait(EngineRuntime& runtime,
                                                      const std::shared_ptr<const EngineExtensions>& extensions) {
  // Events already sent are applied first, so the freeze and the hand-over see current state.
  try_apply_all_bg_flushes(runtime, "try_apply_all_bg_flushes");
  if (Status frozen = freeze_active_memtable(runtime); !frozen) return fail(std::move(frozen.error()));
  std::optional<SegmentInfo> last;
  if (!runtime.frozen.empty()) {
    if (Status sent = hand_over_all_epochs(runtime, extensions); !sent) return fail(std::move(sent.error()));
    // Epochs a failure put back to waiting are not handed over again here: the failure is the answer.
    while (any_epoch_in_flight(runtime)) {
      auto installed = wait_for_bg_flush_event(runtime);
      if (!installed) return fail(std::move(installed.error()));
      if (*installed) last = std::move(*installed);
    }
  }
  // A failure stored earlier, even one not met in this loop, is still returned here.
  if (std::optional<EngineError> failure = take_bg_flush_failure(runtime)) return fail(std::move(*failure));
  return last;
}

// ---- The Flush request --------------------------------------------------------------------------------

Result<std::optional<SegmentInfo>> request_flush_and_wait(DatabaseEngine& engine,
                                                          const std::shared_ptr<const EngineExtensions>& extensions) {
  // The epoch to wait for is set on the first pass; later passes only check whether it has
  // completed.
  std::optional<std::uint64_t> target;
  for (;;) {
    if (target) {
      // Completed flushes are looked up before the runtime lock is taken.
      if (std::optional<SegmentInfo> done = engine.take_completed_flush(*target)) return done;
    }
    std::shared_ptr<BgFlushWorker> worker;
    std::uint64_t received = 0;
    {
      RuntimeAccess access = engine.lock_runtime();
      if (!access) return fail(EngineError::database_closed());
      EngineRuntime& runtime = *access.runtime;
      // A stored failure is returned or, once reported, retried before any waiting.
      if (Status checked = check_bg_flush_failure(runtime, extensions); !checked) return fail(checked.error());
      if (target) {
        const bool pending = std::any_of(runtime.frozen.begin(), runtime.frozen.end(),
                                         [&](const FlushEpoch& e) { return e.epoch_id == *target; });
        // Installed by a path that does not record completed flushes: nothing more to report.
        if (!pending) return engine.take_completed_flush(*target);
        // A worker that was stopped left its epochs waiting; without a new one they would never finish.
        if (!runtime.flush_worker) {
          if (Status sent = hand_over_all_epochs(runtime, extensions); !sent) return fail(sent.error());
        }
      } else {
        // With nothing active and nothing frozen, the answer is a stored failure if one exists and
        // otherwise none.
        const bool active_empty = runtime.active_memtable->is_empty();
        if (active_empty && runtime.frozen.empty()) {
          if (std::optional<EngineError> failure = take_bg_flush_failure(runtime)) return fail(std::move(*failure));
          return std::optional<SegmentInfo>();
        }
        bool froze = false;
        if (!active_empty) {
          if (Status frozen = freeze_active_memtable(runtime); !frozen) return fail(frozen.error());
          froze = true;
        }
        // Hand-over is attempted before republishing, and the read view is republished after a
        // freeze either way. A hand-over error takes precedence over a publish error.
        Status sent = hand_over_all_epochs(runtime, extensions);
        if (froze) {
          Status published = engine.publish_read_view(runtime, PublicationLevel::kRebuildSources);
          if (sent && !published) return fail(published.error());
        }
        if (!sent) return fail(sent.error());
        // Newest first: older epochs are written before it, in order.
        target = runtime.frozen.front().epoch_id;
      }
      // The worker and its received count are captured under the lock, so the checks below can
      // tell whether events were sent after the lock was released.
      worker = runtime.flush_worker;
      if (worker) received = worker->events_received;
    }
    // When ready events were drained, the loop restarts to check the target again.
    if (drain_ready_bg_flush_events_for_runtime(engine)) continue;
    // Without a worker the loop goes round again, and the target branch hands the epochs over to a
    // new one.
    if (!worker) continue;
    // The worker ended with no event past the captured count, so blocking would never wake. The
    // worker is stopped under the lock, but only if it is still the runtime's current one.
    if (worker->ended() && worker->events_sent() <= received) {
      // Both threads are gone without an event: stop the worker and answer with what is known.
      RuntimeAccess access = engine.lock_runtime();
      if (!access) return fail(EngineError::database_closed());
      if (access.runtime->flush_worker == worker) {
        auto waited = wait_for_bg_flush_event(*access.runtime);
        if (!waited) return fail(std::move(waited.error()));
      }
      continue;
    }
    // Sleeps until the worker sends its next event (or ends); the segment write never holds the runtime
    // mutex or spins on it.
    worker->wait_for_event_or_end(received);
  }
}

// ---- Small services -----------------------------------------------------------------------------------

void warm_segment_sidecar_caches(const EngineRuntime& runtime, const EngineExtensions& extensions,
                                 const SegmentReader& segment) {
  // Without a loader hook, nothing is warmed.
  if (!extensions.load_secondary_sidecars) return;
  for (const SecondaryIndexManifestEntry& declaration : secondary_index_declarations(runtime)) {
    extensions.load_secondary_sidecars(segment, declaration);
  }
}

void retain_segments_not_in(std::vector<SegmentInfo>& segments, const std::set<std::uint64_t>& ids) {
  // std::erase_if keeps the remaining entries in their original order.
  std::erase_if(segments, [&](const SegmentInfo& s) { return ids.contains(s.id); });
}

}  // namespace velvaroot
