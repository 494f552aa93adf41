#include "engine/engine_state.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <shared_mutex>
#include <system_error>

#include "common/thread_name.hpp"
#include "common/warnings.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/background_payload_check.hpp"
#include "engine/engine_services.hpp"
#include "engine/ext/index_builder.hpp"
#include "memtable/memtable.hpp"
#include "segment/degree_cache.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {
// The engine whose compaction gate this thread holds, if any. A progress callback runs on the gate
// holder's thread; a request or close it makes would wait for the gate forever, so both are refused.
thread_local const DatabaseEngine* t_gate_held_engine = nullptr;
}  // namespace

EngineRuntime::EngineRuntime() = default;
EngineRuntime::~EngineRuntime() = default;

Result<ManifestState> reload_manifest_for_rewrite(EngineRuntime& runtime) {
  auto loaded = load_manifest(*runtime.fs, runtime.dir);
  if (!loaded) return fail(std::move(loaded.error()));
  if (!*loaded) return fail(EngineError::manifest("manifest missing"));
  ManifestState manifest = std::move((*loaded)->manifest);
  manifest.next_wal_generation_id =
      std::max(manifest.next_wal_generation_id, runtime.manifest.next_wal_generation_id);
  manifest.active_wal_generation_id =
      std::max(manifest.active_wal_generation_id, runtime.manifest.active_wal_generation_id);
  std::shared_lock lock(runtime.labels->mutex);
  write_label_tokens_to_manifest(manifest, runtime.labels->registry);
  return manifest;
}

Status persist_manifest_on_close(EngineRuntime& runtime) {
  std::lock_guard manifest_lock(*runtime.manifest_mutex);
  auto reloaded = reload_manifest_for_rewrite(runtime);
  if (!reloaded) return fail(std::move(reloaded.error()));
  ManifestState& manifest = *reloaded;
  manifest.active_wal_generation_id = runtime.active_wal_generation;
  const EngineCounters& counters = *runtime.counters;
  manifest.next_node_id = std::max(manifest.next_node_id, counters.next_node_id.load());
  manifest.next_edge_id = std::max(manifest.next_edge_id, counters.next_edge_id.load());
  manifest.next_engine_seq = std::max(manifest.next_engine_seq, counters.engine_seq.load());
  {
    std::shared_lock lock(runtime.labels->mutex);
    write_label_tokens_to_manifest(manifest, runtime.labels->registry);
  }
  if (Status written = write_manifest(*runtime.fs, runtime.dir, manifest); !written) return written;
  runtime.manifest = std::move(manifest);
  return {};
}

ManifestState manifest_image(const EngineRuntime& runtime) {
  ManifestState image = runtime.manifest;
  const EngineCounters& counters = *runtime.counters;
  image.next_node_id = std::max(image.next_node_id, counters.next_node_id.load());
  image.next_edge_id = std::max(image.next_edge_id, counters.next_edge_id.load());
  std::shared_lock labels(runtime.labels->mutex);
  write_label_tokens_to_manifest(image, runtime.labels->registry);
  return image;
}

void remove_pending_segment_dirs(EngineRuntime& runtime) {
  if (runtime.segment_scrubs_running > 0 || runtime.segment_dir_removals_held) return;
  std::vector<std::string> still_pending;
  for (std::string& path : runtime.pending_segment_dir_removals) {
    // A path that no longer exists counts as removed.
    if (!remove_dir_all(*runtime.fs, path)) still_pending.push_back(std::move(path));
  }
  runtime.pending_segment_dir_removals = std::move(still_pending);
}

Status make_log_durable_on_close(EngineRuntime& runtime) {
  if (!runtime.wal_mode.is_immediate()) {
    if (!runtime.group_commit) return {};
    // Stops and joins the sync thread, then makes the last appended bytes durable.
    return GroupCommitState::shutdown(runtime.group_commit, runtime.wal_sync_thread.get());
  }
  if (!runtime.immediate_writer) return {};
  return runtime.immediate_writer->sync();
}

// ---- Start and destruction ----------------------------------------------------------------------------

DatabaseEngine::DatabaseEngine(PrivateTag, std::unique_ptr<EngineRuntime> runtime,
                               std::shared_ptr<EngineServices> services)
    : services_(std::move(services)),
      runtime_(std::move(runtime)),
      replies_follow_file_syncs_(runtime_ != nullptr && runtime_->wal_mode.is_immediate()) {}

EngineHandle DatabaseEngine::start(std::unique_ptr<EngineRuntime> runtime, std::shared_ptr<EngineServices> services) {
  if (!runtime || !services) internal_fault("engine started without runtime or services");
  std::shared_ptr<const ReadView> first_view = build_first_read_view(*runtime);
  if (!runtime->extensions) runtime->extensions = engine_services_extensions(*services);
  auto engine = std::make_shared<DatabaseEngine>(PrivateTag{}, std::move(runtime), std::move(services));
  engine->published_view_.store(std::move(first_view));
  engine->runtime_->engine = engine;
  {
    std::lock_guard lock(engine->coordinator_thread_mutex_);
    try {
      engine->coordinator_thread_ = start_engine_thread("vr-coordinator", [engine]() mutable { coordinator_thread_main(std::move(engine)); });
    } catch (const std::system_error&) {
      // No handle exists yet, so dropping the engine tears the runtime down without a close sequence.
      internal_fault("failed to spawn thread");
    }
  }
  engine->outside_handles_.store(1, std::memory_order_relaxed);
  return EngineHandle(std::move(engine));
}

DatabaseEngine::~DatabaseEngine() {
  // A closed engine has neither a coordinator nor a runtime left; this only cleans up after a start that
  // failed part-way or a close that stopped on an internal fault.
  std::thread coordinator;
  {
    std::lock_guard lock(coordinator_thread_mutex_);
    coordinator = std::move(coordinator_thread_);
  }
  if (coordinator.joinable()) {
    if (coordinator.get_id() == std::this_thread::get_id()) {
      coordinator.detach();
    } else {
      signal_coordinator_stop();
      coordinator.join();
    }
  }
  if (runtime_) drop_engine_runtime(std::move(runtime_));
}

RuntimeAccess DatabaseEngine::lock_runtime() {
  RuntimeAccess access{std::unique_lock(runtime_mutex_)};
  access.runtime = runtime_.get();
  return access;
}

// ---- Read admission -----------------------------------------------------------------------------------

Result<ReadGuard> DatabaseEngine::begin_read(ReadReach reach) {
  if (close_phase_.load(std::memory_order_acquire) != kOpen) return fail(EngineError::database_closed());
  // The count is raised before the phase is read again, and the closer stores the phase before it reads
  // the count (both sequentially consistent): either the closer sees this read, or this read sees the
  // closer and backs out.
  in_flight_reads_.fetch_add(1, std::memory_order_seq_cst);
  if (close_phase_.load(std::memory_order_seq_cst) != kOpen) {
    end_read();
    return fail(EngineError::database_closed());
  }
  ReadGuard guard(shared_from_this(), published_view_.load());
  // Each segment checks its payload digests before its bytes are first served; after that, one atomic
  // load per segment. A damaged required component fails the read (the guard ends it). A read that goes
  // through the checked reads alone leaves the hashing to them and to the background pass.
  if (guard.view_) {
    const auto& segments = guard.view_->sources().segments;
    Status verified =
        reach == ReadReach::CheckedReads ? admit_checked_reads(segments) : verify_segment_payloads(segments);
    if (!verified) return fail(std::move(verified.error()));
  }
  return guard;
}

void DatabaseEngine::end_read() noexcept {
  if (in_flight_reads_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      close_phase_.load(std::memory_order_seq_cst) == kClosing) {
    // Broadcasting under the mutex closes the window between the closer's test of the count and its wait.
    std::lock_guard lock(read_drain_mutex_);
    read_drain_cond_.notify_all();
  }
}

void DatabaseEngine::wait_for_reads_to_drain() {
  if (in_flight_reads_.load(std::memory_order_seq_cst) == 0) return;
  std::unique_lock lock(read_drain_mutex_);
  read_drain_cond_.wait(lock, [&] { return in_flight_reads_.load(std::memory_order_seq_cst) == 0; });
}

// ---- Close --------------------------------------------------------------------------------------------

bool DatabaseEngine::claim_close(bool store_phase_under_lock) {
  {
    std::lock_guard lock(queue_mutex_);
    if (queue_.closed || queue_.intake_stopped || queue_.closing) return false;
    queue_.intake_stopped = true;
    queue_.closing = true;
    if (store_phase_under_lock) close_phase_.store(kClosing, std::memory_order_seq_cst);
    // Submitters waiting for room or for the gate, and a gate holder waiting for requests, give up now.
    queue_cond_.notify_all();
  }
  if (!store_phase_under_lock) close_phase_.store(kClosing, std::memory_order_seq_cst);
  return true;
}

void DatabaseEngine::wait_for_pending_operations() {
  std::unique_lock lock(queue_mutex_);
  queue_cond_.wait(lock, [&] { return queue_.pending_operations == 0; });
}

void DatabaseEngine::signal_coordinator_stop() {
  std::lock_guard lock(queue_mutex_);
  queue_.wake_requested = true;
  queue_.stop_requested = true;
  queue_cond_.notify_all();
}

void DatabaseEngine::join_coordinator() {
  std::thread coordinator;
  {
    std::lock_guard lock(coordinator_thread_mutex_);
    coordinator = std::move(coordinator_thread_);
  }
  // A coordinator that died has already failed its requests; its end is not an error of close.
  if (coordinator.joinable()) coordinator.join();
  std::lock_guard lock(queue_mutex_);
  queue_.coordinator_exited = true;
  queue_cond_.notify_all();
}

std::unique_ptr<EngineRuntime> DatabaseEngine::take_runtime() {
  std::lock_guard lock(runtime_mutex_);
  return std::move(runtime_);
}

void DatabaseEngine::finish_close() {
  // The coordinator has ended, so nothing is retired any more: the releasing thread may go.
  retired_views_.stop();
  close_phase_.store(kClosed, std::memory_order_seq_cst);
  std::lock_guard lock(queue_mutex_);
  queue_.closed = true;
  queue_.closing = false;
  queue_cond_.notify_all();
}

Status DatabaseEngine::persist_runtime_on_close(EngineRuntime& runtime) {
  // The builder rewrites the manifest and segment component manifests: it ends before the last writes.
  stop_secondary_index_builder(runtime);
  runtime.segment_dir_removals_held = false;
  remove_pending_segment_dirs(runtime);
  if (Status durable = make_log_durable_on_close(runtime); !durable) return durable;
  return persist_manifest_on_close(runtime);
}

namespace {

// The pass only reads: stopping it first keeps a close from waiting on hashing nobody needs any more.
void stop_payload_check(EngineRuntime& runtime) noexcept {
  if (runtime.payload_check) runtime.payload_check->stop();
}

}  // namespace

Status DatabaseEngine::graceful_teardown(EngineRuntime& runtime) {
  stop_payload_check(runtime);
  Status flushed = services_->close_flush_everything(runtime);
  Status persisted = persist_runtime_on_close(runtime);
  if (!flushed) return flushed;
  if (!persisted) return persisted;
  if (std::optional<EngineError> failure = services_->take_bg_flush_failure(runtime)) return fail(std::move(*failure));
  return {};
}

Status DatabaseEngine::shutdown_runtime(EngineRuntime& runtime) {
  stop_payload_check(runtime);
  services_->close_stop_background(runtime);
  Status persisted = persist_runtime_on_close(runtime);
  if (!persisted) return persisted;
  if (std::optional<EngineError> failure = services_->take_bg_flush_failure(runtime)) return fail(std::move(*failure));
  return {};
}

void DatabaseEngine::drop_engine_runtime(std::unique_ptr<EngineRuntime> runtime) {
  if (!runtime) return;
  stop_payload_check(*runtime);
  try {
    services_->drop_background(*runtime);
    runtime->segment_dir_removals_held = false;
    remove_pending_segment_dirs(*runtime);
  } catch (const std::exception& fault) {
    report_warning(std::string("drop_engine_runtime: ") + fault.what());
  }
  if (runtime->group_commit && runtime->wal_sync_thread && runtime->wal_sync_thread->joinable()) {
    ignore_result(GroupCommitState::shutdown(runtime->group_commit, runtime->wal_sync_thread.get()),
                  "the runtime is being dropped: nobody is left to receive the error");
  }
  runtime.reset();
}

Status DatabaseEngine::close(bool force) {
  if (compaction_gate_held_by_current_thread()) {
    return fail(EngineError::invalid_operation("cannot close the database from its own compaction progress callback"));
  }
  if (!claim_close(true)) return fail(EngineError::database_closed());
  // A forced close does not wait for long reads to finish: they stop at their next poll (a few thousand
  // steps) and fail with DatabaseClosed. A graceful close lets them run to their end.
  if (force) read_stop_.raise(StopReason::Closed);
  wait_for_reads_to_drain();
  // Requests queued before intake stopped are all executed and answered; an exclusive compaction ends.
  wait_for_pending_operations();
  signal_coordinator_stop();
  join_coordinator();
  std::unique_ptr<EngineRuntime> runtime = take_runtime();
  Status result;
  if (runtime) {
    try {
      result = force ? shutdown_runtime(*runtime) : graceful_teardown(*runtime);
    } catch (const std::exception& fault) {
      result = fail(EngineError::internal_fault(std::string("internal fault during close: ") + fault.what()));
    }
    drop_engine_runtime(std::move(runtime));
  }
  finish_close();
  return result;
}

void DatabaseEngine::close_on_last_release() noexcept {
  try {
    if (!claim_close(false)) return;
    wait_for_reads_to_drain();
    wait_for_pending_operations();
    signal_coordinator_stop();
    join_coordinator();
    std::unique_ptr<EngineRuntime> runtime = take_runtime();
    if (runtime) {
      // Nobody is left to receive an error: the active memtable stays in the (durable) log.
      ignore_result(shutdown_runtime(*runtime),
                    "nobody is left to receive an error: the active memtable stays in the durable log");
      drop_engine_runtime(std::move(runtime));
    }
  } catch (const std::exception& fault) {
    report_warning(std::string("close on release: ") + fault.what());
  }
  finish_close();
}

// ---- Exclusive compaction -----------------------------------------------------------------------------

bool DatabaseEngine::compaction_gate_held_by_current_thread() const noexcept { return t_gate_held_engine == this; }

Status DatabaseEngine::acquire_compaction_gate() {
  if (compaction_gate_held_by_current_thread()) {
    return fail(EngineError::invalid_operation("cannot start a compaction from a compaction progress callback of the same database"));
  }
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    if (queue_.intake_stopped || queue_.closed) return fail(EngineError::database_closed());
    if (!queue_.compaction_gate) break;
    queue_cond_.wait(lock);
  }
  queue_.compaction_gate = true;
  ++queue_.pending_operations;
  while (queue_.pending_requests != 0) {
    queue_cond_.wait(lock);
    if (queue_.intake_stopped || queue_.closed) {
      queue_.compaction_gate = false;
      if (queue_.pending_operations > 0) --queue_.pending_operations;
      queue_cond_.notify_all();
      return fail(EngineError::database_closed());
    }
  }
  t_gate_held_engine = this;
  return {};
}

void DatabaseEngine::release_compaction_gate() noexcept {
  if (t_gate_held_engine == this) t_gate_held_engine = nullptr;
  std::lock_guard lock(queue_mutex_);
  queue_.compaction_gate = false;
  if (queue_.pending_operations > 0) --queue_.pending_operations;
  queue_cond_.notify_all();
}

// ---- Handles ------------------------------------------------------------------------------------------

EngineHandle::EngineHandle(const EngineHandle& other) : engine_(other.engine_) {
  if (engine_) engine_->outside_handles_.fetch_add(1, std::memory_order_relaxed);
}

EngineHandle& EngineHandle::operator=(const EngineHandle& other) {
  if (this != &other) {
    EngineHandle copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EngineHandle& EngineHandle::operator=(EngineHandle&& other) noexcept {
  if (this != &other) {
    reset();
    engine_ = std::move(other.engine_);
  }
  return *this;
}

void EngineHandle::reset() noexcept {
  if (!engine_) return;
  std::shared_ptr<DatabaseEngine> engine = std::move(engine_);
  // The release that takes the count to zero is the only one that closes; the engine stays referenced by
  // `engine` until the close sequence has ended.
  if (engine->outside_handles_.fetch_sub(1, std::memory_order_acq_rel) == 1) engine->close_on_last_release();
}

ReadGuard& ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    release();
    engine_ = std::move(other.engine_);
    view_ = std::move(other.view_);
  }
  return *this;
}

void ReadGuard::release() noexcept {
  if (!engine_) return;
  view_.reset();
  std::shared_ptr<DatabaseEngine> engine = std::move(engine_);
  engine->end_read();
}

}  // namespace velvaroot
