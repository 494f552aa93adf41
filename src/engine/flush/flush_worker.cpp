/*
 * Turns frozen memtables into published segments on two background threads that share one State.
 * The coordinator-side functions pick the oldest waiting frozen epoch, send it as a job and mark
 * it in flight. The writer thread writes each job's segment directory and hands it through a
 * one-slot channel to the publisher thread. The publisher opens the segment, checks its degree
 * sidecar, records it in the manifest, deletes the epoch's log generation and sends a Published
 * event. A failure sends a Failed event and sets the stop flag; the last thread to end closes the
 * event channel. stop() drains events while it waits, so that it can join both threads.
 */
#include "engine/flush/flush_worker.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "common/heap_trim.hpp"
#include "common/thread_name.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/engine_state.hpp"
#include "engine/manifest/manifest.hpp"
#include "memtable/memtable.hpp"
#include "segment/segment_reader.hpp"
#include "wal/wal_writer.hpp"
#include "common/warnings.hpp"

namespace velvaroot {

// The writer and publisher each hold a shared_ptr to this, so it outlives the worker object if a
// thread is still running.
struct BgFlushWorker::State {
  BgFlushShared shared;
  BoundedChannel<BgFlushJob> jobs{kUnboundedChannel};
  // With one slot, the writer can be at most one built segment ahead of the publisher; it blocks
  // in send until the publisher takes the previous one.
  BoundedChannel<FlushSegmentWritten> built{1};
  BoundedChannel<BgFlushEvent> events;
  std::atomic<bool> stop{false};
  // Counts only events the channel accepted. Waiters compare it with a count they already hold,
  // rather than reading the channel.
  std::atomic<std::uint64_t> sent{0};
  // start() sets it to 2; it reaches 0 only after both threads have run thread_ended.
  std::atomic<std::uint32_t> live_threads{0};
  // Serialises receivers of the event channel.
  std::mutex event_mutex;
  // Signals every send and every thread end to wait_for_event_or_end and stop().
  mutable std::mutex signal_mutex;
  mutable std::condition_variable signal;

  explicit State(std::uint64_t event_capacity) : events(event_capacity) {}

  void notify() {
    { std::lock_guard lock(signal_mutex); }
    signal.notify_all();
  }

  void send_event(BgFlushEvent event) {
    // A closed channel means the worker is being torn down and nobody will read the event.
    if (events.send(std::move(event))) sent.fetch_add(1, std::memory_order_acq_rel);
    notify();
    // The weak pointer fails to lock once the engine is gone; the wake-up is then skipped.
    if (std::shared_ptr<DatabaseEngine> engine = shared.engine.lock()) engine->wake_coordinator();
  }

  void send_failure(std::string message, std::uint64_t epoch_id, std::uint64_t wal_generation_id,
                    BgFlushStage stage, std::optional<EngineError> cause) {
    send_event(bg_flush_event::Failed{
        BgFlushFailure{std::move(message), epoch_id, wal_generation_id, stage, std::move(cause)}});
    // Set after the event is sent. The writer then skips every later job and the publisher leaves
    // its loop on its next receive.
    stop.store(true, std::memory_order_release);
  }

  // Run by each thread as it ends: the last one closes the event channel, which tells a blocked receiver
  // that no event will come any more.
  void thread_ended() noexcept {
    // fetch_sub returns the value before the decrement, so 1 means this thread was the last one
    // alive.
    if (live_threads.fetch_sub(1, std::memory_order_acq_rel) == 1) events.close();
    notify();
  }
};

const char* bg_flush_stage_name(BgFlushStage stage) noexcept {
  switch (stage) {
    case BgFlushStage::Build:
      return "Build";
    case BgFlushStage::PublishOpenReader:
      return "PublishOpenReader";
    case BgFlushStage::PublishManifest:
      return "PublishManifest";
  }
  // Reached only for a value outside the enumerators; it falls back to the first stage name.
  return "Build";
}

namespace {

// A worker thread's own fault: printed as it always was, and kept where tests can read it.
void report_fault(const BgFlushShared& shared, std::string line) {
  // Without an error sink, the fault goes to report_warning only.
  if (!shared.errors) {
    report_warning(line);
    return;
  }
  shared.errors->report(BackgroundSource::Flush, std::move(line));
}

using State = BgFlushWorker::State;

void writer_main(std::shared_ptr<State> state) {
  try {
    // The environment is built once per thread and reused for every job.
    FlushWriterEnv env;
    env.fs = state->shared.fs;
    if (state->shared.extensions) {
      env.sidecar_hooks = state->shared.extensions->flush_sidecar_hooks;
      env.planner_stats_hooks = state->shared.extensions->flush_planner_stats_hooks;
    }
    while (std::optional<BgFlushJob> job = state->jobs.receive()) {
      // The loop continues instead of breaking, so jobs still queued after a stop are taken and
      // dropped until the channel yields none.
      if (state->stop.load(std::memory_order_acquire)) continue;
      std::vector<SecondaryIndexManifestEntry> declarations;
      {
        // The snapshot is taken under a shared lock because the publisher replaces the
        // declarations under a unique lock after each manifest write. One job keeps its snapshot
        // for the whole build.
        std::shared_lock lock(state->shared.declarations->mutex);
        declarations = state->shared.declarations->declarations;
      }
      auto written = flush_write_segment_job(*job, std::move(declarations), env);
      // The snapshot and build buffers of this job are freed by now; hand their pages back while the next
      // memtable fills, so that the flush's peak does not stay resident after it.
      return_free_heap_pages();
      // After a build failure the loop keeps receiving, but the stop flag just set makes it skip
      // every further job.
      if (!written) {
        state->send_failure(std::move(written.error().message), job->epoch_id, job->wal_generation_id,
                            BgFlushStage::Build, std::move(written.error().cause));
        continue;
      }
      // The directory is copied before `*written` is moved into the channel, so the cleanup below
      // can still name it.
      const std::string segment_dir = written->segment_dir;
      if (!state->built.send(std::move(*written))) {
        // The publisher has ended after a failure: nothing will ever list this directory, and the epoch is
        // written again under a new id when it is retried.
        ignore_result(
            remove_dir_all(*state->shared.fs, segment_dir),
            "best-effort cleanup: nothing lists this directory and the epoch is written again under a new id");
      }
    }
  } catch (const std::exception& fault) {
    report_fault(state->shared, fmt::format("bg flush writer: internal fault: {}", fault.what()));
  } catch (...) {
    report_fault(state->shared, "bg flush writer: internal fault");
  }
  // Closing the hand-off slot lets the publisher's receive end once the slot is empty. Without it,
  // after a writer fault the publisher would wait forever.
  state->built.close();
  state->thread_ended();
}

// Sorted, duplicate-free ids of the declarations of `kind` that the segment did not get a sidecar for;
// those not Failed become Building again so that the index builder covers the new segment.
std::vector<std::uint64_t> mark_declarations_without_sidecar(std::vector<SecondaryIndexManifestEntry>& declarations,
                                                             SecondaryIndexKind kind,
                                                             const std::set<std::uint64_t>& maintained) {
  // A set gives the sorted, duplicate-free order. For example, declarations with ids 9, 4 and 9
  // yield [4, 9].
  std::set<std::uint64_t> ids;
  for (SecondaryIndexManifestEntry& declaration : declarations) {
    if (declaration.kind != kind || maintained.contains(declaration.index_id)) continue;
    // Failed declarations keep their state and error and are not reported as needing a build.
    if (declaration.state == SecondaryIndexState::Failed) continue;
    declaration.state = SecondaryIndexState::Building;
    declaration.last_error.reset();
    ids.insert(declaration.index_id);
  }
  return {ids.begin(), ids.end()};
}

struct PublishedIds {
  std::vector<std::uint64_t> equality;
  std::vector<std::uint64_t> range;
};

// Records the built segment in the manifest file, in the one write that removes the epoch's entry.
Result<PublishedIds> publish_to_manifest(State& state, const FlushSegmentWritten& built) {
  const BgFlushShared& shared = state.shared;
  // The lock is held from the load to the write, so no other manifest writer in this process can
  // change the file in between and be overwritten.
  std::lock_guard manifest_lock(*shared.manifest_mutex);
  auto loaded = load_manifest(*shared.fs, shared.dir);
  if (!loaded) return fail(std::move(loaded.error()));
  // The load succeeded but found no manifest file at all.
  if (!*loaded) return fail(EngineError::manifest("manifest missing"));
  ManifestState manifest = std::move((*loaded)->manifest);

  // Adding the segment only when its id is absent keeps the list free of duplicates if the same
  // segment is published twice.
  const bool listed = std::any_of(manifest.segments.begin(), manifest.segments.end(),
                                  [&](const SegmentInfo& s) { return s.id == built.segment_info.id; });
  if (!listed) manifest.segments.push_back(built.segment_info);

  auto& epochs = manifest.pending_flush_epochs;
  // The entry must match both the epoch and its log generation. Entries already marked
  // PublishedPendingRetire are not taken.
  auto entry = std::find_if(epochs.begin(), epochs.end(), [&](const FlushEpochMeta& e) {
    return e.epoch_id == built.epoch_id && e.wal_generation_id == built.wal_generation_id &&
           e.state != FlushEpochState::PublishedPendingRetire;
  });
  // When no entry matches, nothing is written and the publisher reports a PublishManifest failure.
  if (entry == epochs.end()) {
    return fail(EngineError::invalid_operation(fmt::format("missing FrozenPendingFlush epoch {} wal {} during publish",
                                                           built.epoch_id, built.wal_generation_id)));
  }
  epochs.erase(entry);

  const EngineCounters& counters = *shared.counters;
  // Taking the maximum means a manifest counter never moves backwards. For example, manifest 100
  // and live 120 give 120, while live 90 keeps 100.
  manifest.next_node_id = std::max(manifest.next_node_id, counters.next_node_id.load());
  manifest.next_edge_id = std::max(manifest.next_edge_id, counters.next_edge_id.load());
  manifest.next_engine_seq = std::max(manifest.next_engine_seq, counters.engine_seq.load());
  {
    // Tokens first used in a generation after this one are still only in that generation's log.
    std::shared_lock labels_lock(shared.labels->mutex);
    merge_label_tokens_into_manifest(manifest, shared.labels->registry, built.wal_generation_id);
  }

  PublishedIds ids;
  ids.equality = mark_declarations_without_sidecar(manifest.secondary_indexes, SecondaryIndexKind::Equality,
                                                   built.maintained_equality_index_ids);
  ids.range = mark_declarations_without_sidecar(manifest.secondary_indexes, SecondaryIndexKind::Range,
                                                built.maintained_range_index_ids);

  // The shared declarations are replaced only after the write succeeds, so readers never see
  // states that are not on disk.
  if (Status written = write_manifest(*shared.fs, shared.dir, manifest); !written) return fail(written.error());
  {
    std::unique_lock declarations_lock(shared.declarations->mutex);
    shared.declarations->declarations = manifest.secondary_indexes;
  }
  return ids;
}

void publisher_main(std::shared_ptr<State> state) {
  try {
    const BgFlushShared& shared = state->shared;
    while (std::optional<FlushSegmentWritten> built = state->built.receive()) {
      // A segment received after a stop is neither opened nor published, and the loop ends.
      if (state->stop.load(std::memory_order_acquire)) break;
      const std::uint64_t id = built->segment_info.id;
      std::vector<SecondaryIndexManifestEntry> declarations;
      {
        std::shared_lock lock(shared.declarations->mutex);
        declarations = shared.declarations->declarations;
      }
      std::optional<DenseVectorConfig> dense;
      // The stored fields are turned back into a config; the metric was kept as a byte by
      // dense_config_fields.
      if (const auto& fields = built->dense_vector_config) {
        dense = DenseVectorConfig{fields->dimension, static_cast<DenseMetric>(fields->metric),
                                  HnswConfig{fields->hnsw_m, fields->hnsw_ef_construction}};
      }
      // Without extensions, an empty set supplies the hooks, so the options are still built the
      // same way.
      const EngineExtensions empty_extensions;
      const EngineExtensions& extensions = shared.extensions ? *shared.extensions : empty_extensions;
      SegmentOpenOptions options = segment_open_options(extensions, dense, declarations);
      // The flush writer digested every payload as it wrote it: hashing the segment again here would
      // check the bytes against themselves.
      options.payloads_hashed_as_written = true;
      auto opened = SegmentReader::open(*shared.fs, built->segment_dir, built->segment_info, options);
      if (!opened) {
        state->send_failure(fmt::format("failed to open segment {}: {}", id, opened.error().display()),
                            built->epoch_id, built->wal_generation_id, BgFlushStage::PublishOpenReader,
                            opened.error());
        break;
      }
      // A segment that opens without a usable degree sidecar is treated as a corrupt record and
      // never reaches the manifest.
      if ((*opened)->degree_sidecar() == nullptr) {
        std::string message = fmt::format("segment {} degree sidecar is missing or invalid", id);
        EngineError cause = EngineError::corrupt_record(message);
        state->send_failure(std::move(message), built->epoch_id, built->wal_generation_id,
                            BgFlushStage::PublishOpenReader, std::move(cause));
        break;
      }
      // The manifest is written only after the reader has opened, so a segment that cannot be read
      // is never listed.
      auto published = publish_to_manifest(*state, *built);
      if (!published) {
        state->send_failure(published.error().display(), built->epoch_id, built->wal_generation_id,
                            BgFlushStage::PublishManifest, published.error());
        break;
      }
      // The manifest no longer names the generation; a failed deletion leaves a file open removes later.
      ignore_result(wal_remove_generation_file(*shared.fs, shared.dir, built->wal_generation_id),
                    "a generation file left behind is removed by a later open");
      // The declarations are read again after publish_to_manifest, so the hook sees the states it
      // just wrote.
      if (extensions.load_secondary_sidecars) {
        std::vector<SecondaryIndexManifestEntry> current;
        {
          std::shared_lock lock(shared.declarations->mutex);
          current = shared.declarations->declarations;
        }
        for (const SecondaryIndexManifestEntry& declaration : current) {
          extensions.load_secondary_sidecars(**opened, declaration);
        }
      }
      // The opened reader moves into the event, so the coordinator receives the same reader that
      // was checked here.
      state->send_event(bg_flush_event::Published{std::move(*opened), built->segment_info, built->epoch_id,
                                                  built->wal_generation_id, std::move(published->equality),
                                                  std::move(published->range)});
    }
  } catch (const std::exception& fault) {
    report_fault(state->shared, fmt::format("bg flush publisher: internal fault: {}", fault.what()));
  } catch (...) {
    report_fault(state->shared, "bg flush publisher: internal fault");
  }
  // A writer blocked on the hand-off slot gives up instead of waiting for a publisher that is gone.
  state->built.close();
  state->thread_ended();
}

}  // namespace

// ---- Worker -------------------------------------------------------------------------------------------

std::shared_ptr<BgFlushWorker> BgFlushWorker::start(BgFlushShared shared, std::uint64_t max_immutable_memtables) {
  // Uses plain new because the constructor is private and make_shared could not reach it.
  std::shared_ptr<BgFlushWorker> worker(new BgFlushWorker());
  worker->state_ = std::make_shared<State>(bg_flush_event_channel_capacity(max_immutable_memtables));
  worker->state_->shared = std::move(shared);
  // The count is set before either thread exists; a thread that ended at once would otherwise
  // decrement from 0.
  worker->state_->live_threads.store(2, std::memory_order_release);
  try {
    worker->writer_ = std::thread(writer_main, worker->state_);
    name_thread(worker->writer_, "vr-flush-write");
  } catch (const std::system_error&) {
    // No thread is running, so the count is reset to 0 before the fault is raised.
    worker->state_->live_threads.store(0, std::memory_order_release);
    internal_fault("failed to spawn bg flush writer thread");
  }
  try {
    worker->publisher_ = std::thread(publisher_main, worker->state_);
    name_thread(worker->publisher_, "vr-flush-pub");
  } catch (const std::system_error&) {
    // The destructor stops and joins the writer.
    worker->state_->live_threads.fetch_sub(1);
    internal_fault("failed to spawn bg flush publisher thread");
  }
  return worker;
}

BgFlushWorker::~BgFlushWorker() {
  // stop() returns the undelivered events, and here they are discarded.
  if (!stopped_ && state_) stop();
}

bool BgFlushWorker::send_job(BgFlushJob job) { return state_->jobs.send(std::move(job)); }

std::optional<BgFlushEvent> BgFlushWorker::try_receive() {
  // The same mutex guards stop()'s drain, so two receivers never interleave on the channel.
  std::lock_guard lock(state_->event_mutex);
  return state_->events.try_receive();
}

std::optional<BgFlushEvent> BgFlushWorker::receive() {
  std::lock_guard lock(state_->event_mutex);
  return state_->events.receive();
}

// The predicate is rechecked under signal_mutex, which notify() also takes. For example, with
// received 3 it returns once `sent` reaches 4, or once both threads have ended.
void BgFlushWorker::wait_for_event_or_end(std::uint64_t received) const {
  std::unique_lock lock(state_->signal_mutex);
  state_->signal.wait(lock, [&] {
    return state_->sent.load(std::memory_order_acquire) > received ||
           state_->live_threads.load(std::memory_order_acquire) == 0;
  });
}

std::uint64_t BgFlushWorker::events_sent() const noexcept { return state_->sent.load(std::memory_order_acquire); }

bool BgFlushWorker::ended() const noexcept { return state_->live_threads.load(std::memory_order_acquire) == 0; }

std::vector<BgFlushEvent> BgFlushWorker::stop() {
  std::vector<BgFlushEvent> events;
  // A second call returns an empty vector.
  if (stopped_) return events;
  stopped_ = true;
  State& state = *state_;
  state.stop.store(true, std::memory_order_release);
  // With the channel closed, the writer's receive ends once the queued jobs are drained. That ends
  // the writer, whose closing of the hand-off slot then ends the publisher.
  state.jobs.close();
  const auto take_queued = [&] {
    std::lock_guard lock(state.event_mutex);
    for (BgFlushEvent& event : state.events.drain()) events.push_back(std::move(event));
  };
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(state.signal_mutex);
      // Checked under signal_mutex, so a thread_ended that runs later is still seen by the wait
      // below.
      if (state.live_threads.load(std::memory_order_acquire) == 0) break;
      seen = state.sent.load(std::memory_order_acquire);
    }
    // Taking the queued events frees room for a thread blocked on a full channel; the counter read before
    // it makes sure an event sent meanwhile is not waited for a second time.
    take_queued();
    std::unique_lock lock(state.signal_mutex);
    state.signal.wait(lock, [&] {
      return state.live_threads.load(std::memory_order_acquire) == 0 ||
             state.sent.load(std::memory_order_acquire) != seen;
    });
  }
  // Both threads have already run thread_ended, so these joins wait only for the threads to
  // return.
  if (writer_.joinable()) writer_.join();
  if (publisher_.joinable()) publisher_.join();
  // Collects events sent between the last drain in the loop and the end of the threads.
  take_queued();
  // After this no more events can be sent.
  state.events.close();
  return events;
}

// ---- Coordinator-side operations ------------------------------------------------------------------------

void ensure_bg_flush_worker(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions) {
  // A worker that already exists is kept, even if its threads have ended.
  if (runtime.flush_worker) return;
  BgFlushShared shared{.fs = runtime.fs,
                       .dir = runtime.dir,
                       .manifest_mutex = runtime.manifest_mutex,
                       .declarations = runtime.declarations,
                       .counters = runtime.counters,
                       .labels = runtime.labels,
                       .engine = runtime.engine,
                       .extensions = extensions,
                       .errors = runtime.background_errors};
  runtime.flush_worker = BgFlushWorker::start(std::move(shared), runtime.flush_options.max_immutable_memtables);
}

Status enqueue_flush(EngineRuntime& runtime) {
  if (!runtime.flush_worker) internal_fault("enqueue_flush without a running flush worker");
  // Newest first: the last waiting entry is the oldest.
  auto epoch = std::find_if(runtime.frozen.rbegin(), runtime.frozen.rend(), [](const FlushEpoch& e) {
    return !e.in_flight;
  });
  if (epoch == runtime.frozen.rend()) internal_fault("enqueue_flush without a waiting frozen epoch");
  // The parent directory exists before the job is sent. If creating it fails, nothing in the
  // runtime has changed yet.
  if (Status made = runtime.fs->create_dir(join_path(runtime.dir, "segments"), /*parents=*/true); !made) {
    return made;
  }
  const std::uint64_t segment_id = runtime.next_segment_id;
  BgFlushJob job;
  // The temporary and final directory paths both come from the same segment id.
  job.temp_dir = output_segment_dir_path(runtime.dir, segment_id);
  job.segment_dir = segment_dir_path(runtime.dir, segment_id);
  job.memtable = epoch->memtable;
  job.degree_cache = epoch->degree_cache;
  job.epoch_id = epoch->epoch_id;
  job.segment_id = segment_id;
  job.wal_generation_id = epoch->wal_generation_id;
  job.dense_vector_config = dense_config_fields(runtime.manifest.dense_vector);
  if (!runtime.flush_worker->send_job(std::move(job))) {
    return fail(EngineError::invalid_operation("bg flush worker died"));
  }
  // The epoch is marked in flight only after the job channel accepted the job, so a failed send
  // leaves it waiting.
  epoch->in_flight = true;
  // The id saturates: at UINT64_MAX the next segment id stays UINT64_MAX.
  runtime.next_segment_id = segment_id == UINT64_MAX ? segment_id : segment_id + 1;
  return {};
}

Status hand_over_all_epochs(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions) {
  // Returns early so that no worker is started when nothing is waiting.
  if (!any_epoch_waiting(runtime)) return {};
  ensure_bg_flush_worker(runtime, extensions);
  // Each successful enqueue marks one epoch in flight, so the loop ends. On an error it stops, and
  // epochs already sent stay in flight.
  while (any_epoch_waiting(runtime)) {
    if (Status sent = enqueue_flush(runtime); !sent) return sent;
  }
  return {};
}

std::vector<BgFlushEvent> stop_bg_flush_worker(EngineRuntime& runtime) {
  // The worker is taken out of the runtime before stop() runs, so the runtime never holds a worker
  // that is stopping.
  std::shared_ptr<BgFlushWorker> worker = std::move(runtime.flush_worker);
  runtime.flush_worker.reset();
  std::vector<BgFlushEvent> events;
  if (worker) events = worker->stop();
  // With the flags cleared, every frozen epoch counts as waiting again and can be handed to a
  // later worker.
  clear_in_flight_flags(runtime);
  return events;
}

bool any_epoch_in_flight(const EngineRuntime& runtime) noexcept {
  return std::any_of(runtime.frozen.begin(), runtime.frozen.end(), [](const FlushEpoch& e) { return e.in_flight; });
}

bool any_epoch_waiting(const EngineRuntime& runtime) noexcept {
  return std::any_of(runtime.frozen.begin(), runtime.frozen.end(), [](const FlushEpoch& e) { return !e.in_flight; });
}

void clear_in_flight_flags(EngineRuntime& runtime) noexcept {
  for (FlushEpoch& epoch : runtime.frozen) epoch.in_flight = false;
}

// ---- Extensions -----------------------------------------------------------------------------------------

SegmentOpenOptions segment_open_options(const EngineExtensions& extensions,
                                        const std::optional<DenseVectorConfig>& dense_vector,
                                        std::span<const SecondaryIndexManifestEntry> declarations) {
  // Copies the dense configuration, the declarations and the extension hooks into one options
  // value for SegmentReader::open.
  SegmentOpenOptions options;
  options.dense_config = dense_config_fields(dense_vector);
  options.declarations = declarations;
  options.declaration_fingerprint = extensions.flush_sidecar_hooks.declaration_fingerprint;
  options.planner_stats_read = extensions.planner_stats_read;
  options.dense_hnsw_check = extensions.dense_hnsw_check;
  options.sparse_postings_check = extensions.sparse_postings_check;
  return options;
}

// The metric is kept as a byte here and cast back to DenseMetric when the publisher rebuilds the
// config.
std::optional<DenseVectorConfigFields> dense_config_fields(const std::optional<DenseVectorConfig>& config) {
  if (!config) return std::nullopt;
  return DenseVectorConfigFields{.dimension = config->dimension,
                                 .metric = static_cast<std::uint8_t>(config->metric),
                                 .hnsw_m = config->hnsw.m,
                                 .hnsw_ef_construction = config->hnsw.ef_construction};
}

}  // namespace velvaroot
