// The open database: DatabaseEngine with its lifecycle, read admission and close; the runtime state that
// the coordinator changes; and the two handle types callers hold (EngineHandle, ReadGuard).
//
// Lifecycle: Open (close_phase 0) -> Closing (1) -> Closed (2), never backwards. Exactly one close sequence
// runs: the first caller that finds none of closed / intake_stopped / closing set claims it under the
// queue mutex. The sequence stops intake, waits for admitted reads, waits for queued requests and an
// exclusive compaction, stops and joins the coordinator, then takes the runtime out and tears it down.
//
// Locks, in the only order they nest: runtime mutex -> (queue mutex | manifest mutex | group-commit mutex).
// The close sequence never holds the queue mutex while it takes the runtime mutex. Reads take no lock at
// all: two atomic read-modify-writes of the in-flight count, two loads of the phase and one of the view.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/index_declaration.hpp"
#include "engine/background_errors.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/deferred_release.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/read/read_view.hpp"
#include "wal/wal_sync.hpp"
#include "wal/wal_writer.hpp"

namespace velvaroot {

// Handles of background work owned by flush control, compaction and the index builder.
class BgFlushWorker;
class BackgroundCompaction;
class SecondaryIndexBuilder;
// The compiled schema catalogue (schema layer).
struct SchemaRuntime;
struct EngineExtensions;

// Counters shared with the write path and the flush publisher.
struct EngineCounters {
  std::atomic<std::uint64_t> next_node_id{1};
  std::atomic<std::uint64_t> next_edge_id{1};
  std::atomic<std::uint64_t> engine_seq{0};
};

struct SharedLabelRegistry {
  mutable std::shared_mutex mutex;
  LabelTokenRegistry registry;
};

struct SharedIndexDeclarations {
  mutable std::shared_mutex mutex;
  std::vector<SecondaryIndexManifestEntry> declarations;
};

// What the view rebuild asks of the statistics layer.
struct PlannerStatsSample {
  std::uint64_t node_count = 0;
  // Valid while the segment reader lives.
  std::span<const NodeId> node_id_sample;
};
struct PlannerStatsHooks {
  // The segment's loaded statistics sample; none when it has no usable statistics.
  std::function<std::optional<PlannerStatsSample>(const SegmentReader&)> sample;
  // The engine-wide aggregate over the open segments (newest first).
  std::function<std::shared_ptr<const PlannerStatsAggregate>(
      std::uint64_t generation, std::span<const std::shared_ptr<const SegmentReader>> segments,
      std::span<const SecondaryIndexManifestEntry> declarations, const IndexCoverageMap& coverage)>
      aggregate;
};

struct FlushOptions {
  // 0 turns the automatic freeze off.
  std::uint64_t memtable_flush_threshold = 134217728;
  // 0 turns the byte bound of write admission off.
  std::uint64_t memtable_hard_cap_bytes = 536870912;
  // 0 turns the frozen-memtable bound of write admission off.
  std::uint64_t max_immutable_memtables = 4;
  // 0 turns automatic background compaction off.
  std::uint32_t compact_after_n_flushes = 4;
};

enum class BgFlushStage : std::uint8_t { Build, PublishOpenReader, PublishManifest };

struct BgFlushFailure {
  std::string message;
  std::uint64_t epoch_id = 0;
  std::uint64_t wal_generation_id = 0;
  BgFlushStage stage = BgFlushStage::Build;
  // The error behind the message: its kind is the kind the failure is reported with.
  std::optional<EngineError> cause;
};

// Everything the coordinator changes, behind the engine's runtime mutex. Present from open until close
// takes it out.
struct EngineRuntime {
  EngineRuntime();
  ~EngineRuntime();
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;

  // The directory's exclusive lock (database_open.hpp). First member, so destroyed last: it is released only
  // after everything else the runtime owns is gone.
  std::unique_ptr<DirectoryLock> directory_lock;
  FileSystem* fs = nullptr;
  std::string dir;

  // Log: group commit holds the writer inside its shared state and runs the sync thread; immediate mode
  // holds the writer here.
  WalSyncMode wal_mode;
  std::shared_ptr<GroupCommitState> group_commit;
  std::unique_ptr<WalSyncThread> wal_sync_thread;
  std::optional<WalWriter> immediate_writer;

  // In-memory manifest copy as last written or loaded; every manifest writer holds the mutex from its
  // reload to its write.
  ManifestState manifest;
  std::shared_ptr<std::mutex> manifest_mutex = std::make_shared<std::mutex>();

  // Newest first.
  std::vector<std::shared_ptr<const SegmentReader>> segments;

  // Flush state.
  std::shared_ptr<Memtable> active_memtable;
  std::shared_ptr<const DegreeCache> active_degree_cache;
  // Newest first.
  std::vector<FlushEpoch> frozen;
  std::uint64_t immutable_bytes = 0;
  std::uint64_t active_wal_generation = 0;
  SeqNo last_committed_seq = 0;
  std::uint64_t next_segment_id = 1;
  FlushOptions flush_options;
  // compact_after_n_flushes as it was before ingest mode turned it off.
  std::optional<std::uint32_t> saved_compact_after_n_flushes;
  std::uint32_t flushes_since_compaction = 0;
  bool foreground_compaction_running = false;
  std::optional<BgFlushFailure> flush_failure;
  bool flush_failure_reported = false;
  std::vector<std::string> pending_segment_dir_removals;
  // Online scrubs running against a copy of the manifest taken under the runtime lock. While any runs, the
  // retired segment directories above are kept (remove_pending_segment_dirs does nothing): the scrub's
  // copy may still list them. The last scrub to end removes them.
  std::uint64_t segment_scrubs_running = 0;
  std::shared_ptr<BgFlushWorker> flush_worker;

  std::shared_ptr<EngineCounters> counters = std::make_shared<EngineCounters>();
  // Engine sequence up to which the published view shows memtable versions.
  SeqNo published_seq = 0;

  std::shared_ptr<SharedLabelRegistry> labels = std::make_shared<SharedLabelRegistry>();
  // The compiled schemas every commit is validated against; compiled at open from the manifest and replaced
  // whole after each schema publication or drop. Null validates nothing.
  std::shared_ptr<const SchemaRuntime> schema_runtime;
  // The schema catalogue every published view shares, rebuilt with the runtime; null makes each view copy
  // the manifest's schema entries itself.
  std::shared_ptr<const ReadViewSchemaSnapshot> schema_snapshot;
  std::shared_ptr<SharedIndexDeclarations> declarations = std::make_shared<SharedIndexDeclarations>();

  // The statistics layer's readers of per-segment statistics; without them every segment's staleness is
  // Unknown and the view carries no aggregate.
  PlannerStatsHooks planner_stats_hooks;

  // Sources of the last rebuild; absent only between assembling the runtime and its first rebuild.
  std::shared_ptr<const PublishedReadSources> published_sources;
  // Raised (saturating) by each rebuild; the first rebuild at open makes it 1.
  std::uint64_t read_state_generation = 0;

  std::shared_ptr<BackgroundCompaction> background_compaction;
  // Set by a forced close once it has cancelled the running background compaction: none starts after it.
  bool background_compaction_stopped = false;
  std::optional<std::uint64_t> last_compaction_ms;
  // The layers' hooks the database was started with, for the compaction writers and the segment opens of
  // compaction outputs; null in engines started with test services (their outputs then open without
  // sidecar checks).
  std::shared_ptr<const EngineExtensions> extensions;
  std::shared_ptr<SecondaryIndexBuilder> index_builder;

  // Background threads reach the engine through this without prolonging its life.
  std::weak_ptr<DatabaseEngine> engine;
  bool edge_uniqueness = false;

  // Set when a logged commit could not be applied in memory: the log and the memtables disagree, so the
  // write path refuses every later write with this error until the database is reopened (replay then
  // rebuilds memory from the log).
  std::optional<EngineError> write_path_failure;
  // A failure met after a write had already taken effect (flush control after a commit): the write is
  // reported as done, and this error is reported to the next write request instead.
  std::optional<EngineError> deferred_write_error;

  // What background flushes, compactions and index builds report; their threads hold it too.
  std::shared_ptr<BackgroundErrorSink> background_errors = std::make_shared<BackgroundErrorSink>();
};

// Copies the declaration list under its read lock.
std::vector<SecondaryIndexManifestEntry> secondary_index_declarations(const EngineRuntime& runtime);

// A new LabelCatalog copied from the registry under its read lock.
std::shared_ptr<const LabelCatalog> snapshot_label_catalog(const EngineRuntime& runtime);

// Rebuilds the structural part of the view and raises the read-state generation. On failure (a prune policy
// naming a missing node label) the runtime keeps its previous sources and generation.
Status rebuild_read_state(EngineRuntime& runtime);

// A new, unpublished view from the runtime's current sources and the given catalogue. The sources must
// exist (rebuild_read_state has run since open).
std::shared_ptr<const ReadView> build_published_read_sources(const EngineRuntime& runtime,
                                                             std::shared_ptr<const LabelCatalog> catalog);

// The first view of an engine, built at open from the state open returned (requires a rebuilt state).
std::shared_ptr<const ReadView> build_first_read_view(const EngineRuntime& runtime);

// The on-disk manifest made ready for a rewrite: loaded (none is ManifestError "manifest missing"), its log
// generation counters raised to the in-memory copy's, the registry's label tokens written in. The caller
// holds the manifest mutex.
Result<ManifestState> reload_manifest_for_rewrite(EngineRuntime& runtime);

// Records at close what the manifest may lag behind: the active log generation, the live id and sequence
// counters (never lowered) and the label tokens. On success the written manifest becomes the in-memory copy.
Status persist_manifest_on_close(EngineRuntime& runtime);

// Deletes the segment directories still awaiting removal (recursively, links not followed); a directory
// whose removal fails stays listed, in order, for the next call.
void remove_pending_segment_dirs(EngineRuntime& runtime);
// The manifest as the engine would write it now, without reading the file: the in-memory copy with the id
// counters raised to the live ones and the registry's label tokens. The caller holds the runtime lock.
ManifestState manifest_image(const EngineRuntime& runtime);

// Makes the log durable at close: shuts group commit down (stopping the sync thread) or flushes and syncs
// the immediate writer. Returns the first error.
Status make_log_durable_on_close(EngineRuntime& runtime);

class EngineHandle;
class ReadGuard;

// Locked access to the runtime; `runtime` is null once close has taken it out.
struct RuntimeAccess {
  std::unique_lock<std::mutex> lock;
  EngineRuntime* runtime = nullptr;
  explicit operator bool() const noexcept { return runtime != nullptr; }
};

class DatabaseEngine : public std::enable_shared_from_this<DatabaseEngine> {
 public:
  // Close phases.
  static constexpr std::uint8_t kOpen = 0;
  static constexpr std::uint8_t kClosing = 1;
  static constexpr std::uint8_t kClosed = 2;

  // Wraps an opened runtime (with its sources rebuilt), publishes its first view and starts the coordinator
  // thread with a reference of its own. Returns the first outside handle: the close on release runs when
  // the last outside handle goes.
  static EngineHandle start(std::unique_ptr<EngineRuntime> runtime, std::shared_ptr<EngineServices> services);

  ~DatabaseEngine();
  DatabaseEngine(const DatabaseEngine&) = delete;
  DatabaseEngine& operator=(const DatabaseEngine&) = delete;

  // ---- Reads ---------------------------------------------------------------------------------------
  // Admits a read against the current view; DatabaseClosed once a close has begun. Release the guard
  // before releasing the handle it was taken under: a close on release waits for admitted reads.
  Result<ReadGuard> begin_read();
  void end_read() noexcept;
  std::uint64_t in_flight_reads() const noexcept { return in_flight_reads_.load(std::memory_order_acquire); }
  std::uint8_t close_phase() const noexcept { return close_phase_.load(std::memory_order_acquire); }
  // The currently published view (no admission; for the coordinator and tests).
  std::shared_ptr<const ReadView> current_view() const noexcept { return published_view_.load(); }

  // ---- Close ---------------------------------------------------------------------------------------
  // The explicit close. Graceful (force false) flushes every memtable into segments first; forced leaves
  // the active memtable in the log. DatabaseClosed when a close has begun or finished. The teardown runs
  // to its end and the engine ends Closed whatever the result.
  Status close(bool force);

  // ---- Exclusive compaction ------------------------------------------------------------------------
  // Waits until no request is queued or executing and holds new ones back until release.
  Status acquire_compaction_gate();
  void release_compaction_gate() noexcept;
  // Whether the calling thread holds this engine's gate. Such a thread must not submit requests or close:
  // both would wait for the gate it holds (a progress callback calling back into the database).
  bool compaction_gate_held_by_current_thread() const noexcept;

  // ---- Coordinator ---------------------------------------------------------------------------------
  // Queues the op and blocks until its reply; errors come back as core_reply::Error.
  CoreWriteReply submit_core_write_request(CoreWriteOp op);
  // Queues a notice that a declared index was unusable and returns at once; dropped when an equal notice
  // is already queued or executing, or the engine is closing.
  void report_secondary_index_failure(std::uint8_t target_kind, std::uint64_t index_id,
                                      const std::optional<EngineError>& error);
  // Asks the coordinator to take in finished background work.
  void wake_coordinator();
  // Snapshots of the queue state (statistics and tests).
  std::uint64_t completion_generation() const;
  // Requests queued or executing.
  std::uint64_t pending_request_count() const;
  std::optional<SegmentInfo> take_completed_flush(std::uint64_t epoch_id);

  // ---- Runtime and publication ---------------------------------------------------------------------
  RuntimeAccess lock_runtime();
  // Publishes a new view at `level`; the caller holds the runtime mutex (through lock_runtime).
  Status publish_read_view(EngineRuntime& runtime, PublicationLevel level);
  EngineServices& services() noexcept { return *services_; }

 private:
  friend class EngineHandle;
  friend class ReadGuard;
  friend void coordinator_thread_main(std::shared_ptr<DatabaseEngine> engine);
  friend bool drain_ready_bg_flush_events_for_runtime(DatabaseEngine& engine);
  struct PrivateTag {};

 public:
  DatabaseEngine(PrivateTag, std::unique_ptr<EngineRuntime> runtime, std::shared_ptr<EngineServices> services);

 private:
  // Close steps.
  bool claim_close(bool store_phase_under_lock);
  void wait_for_reads_to_drain();
  void wait_for_pending_operations();
  void signal_coordinator_stop();
  void join_coordinator();
  std::unique_ptr<EngineRuntime> take_runtime();
  void finish_close();
  Status graceful_teardown(EngineRuntime& runtime);
  Status shutdown_runtime(EngineRuntime& runtime);
  Status persist_runtime_on_close(EngineRuntime& runtime);
  void drop_engine_runtime(std::unique_ptr<EngineRuntime> runtime);
  // Run by the outside handle whose release takes the count to zero.
  void close_on_last_release() noexcept;

  // Coordinator internals (coordinator.cpp).
  // Executes one held request; false when write admission deferred it (the reply is then unset).
  bool coordinator_execute_request(CoreWriteRequest& request, CoreWriteReply& reply);
  ExecutedOp execute_under_runtime(CoreWriteOp& op, bool& deferred);
  CoreWriteReply execute_sync();
  void fail_everything_queued(CoreWriteRequest* held) noexcept;

  std::shared_ptr<EngineServices> services_;

  std::mutex runtime_mutex_;
  std::unique_ptr<EngineRuntime> runtime_;

  PublishedViewSlot published_view_;
  // Replaced views go here, so that the frozen memtables they may be last to hold are freed off the
  // coordinator. Declared after the runtime so that it is joined (everything dropped) before the runtime.
  DeferredRelease retired_views_;
  std::atomic<std::uint64_t> in_flight_reads_{0};
  std::mutex read_drain_mutex_;
  std::condition_variable read_drain_cond_;
  std::atomic<std::uint8_t> close_phase_{kOpen};

  // Outside handles alive. Counted exactly, so the release that takes it to zero, and only that one,
  // runs the close on release even when several handles are released at the same moment.
  std::atomic<std::uint64_t> outside_handles_{0};

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cond_;
  CoordinatorQueueState queue_;

  std::mutex coordinator_thread_mutex_;
  std::thread coordinator_thread_;
};

// One counted outside reference to the engine (the database object's slot, a method call, a write
// transaction). Releasing the last one closes the database.
class EngineHandle {
 public:
  EngineHandle() = default;
  EngineHandle(const EngineHandle& other);
  EngineHandle(EngineHandle&& other) noexcept = default;
  EngineHandle& operator=(const EngineHandle& other);
  EngineHandle& operator=(EngineHandle&& other) noexcept;
  ~EngineHandle() { reset(); }

  // Releases the reference; the last outside handle runs the close on release first.
  void reset() noexcept;

  DatabaseEngine* get() const noexcept { return engine_.get(); }
  DatabaseEngine* operator->() const noexcept { return engine_.get(); }
  DatabaseEngine& operator*() const noexcept { return *engine_; }
  explicit operator bool() const noexcept { return engine_ != nullptr; }

 private:
  friend class DatabaseEngine;
  // Adopts a reference that has already been counted.
  explicit EngineHandle(std::shared_ptr<DatabaseEngine> engine) noexcept : engine_(std::move(engine)) {}

  std::shared_ptr<DatabaseEngine> engine_;
};

// One admitted read: holds the view published at admission until released.
class ReadGuard {
 public:
  ReadGuard() = default;
  ReadGuard(ReadGuard&& other) noexcept = default;
  ReadGuard& operator=(ReadGuard&& other) noexcept;
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }

  // Drops the view and ends the read.
  void release() noexcept;

  const ReadView& view() const noexcept { return *view_; }
  const std::shared_ptr<const ReadView>& view_ptr() const noexcept { return view_; }
  explicit operator bool() const noexcept { return engine_ != nullptr; }

 private:
  friend class DatabaseEngine;
  ReadGuard(std::shared_ptr<DatabaseEngine> engine, std::shared_ptr<const ReadView> view) noexcept
      : engine_(std::move(engine)), view_(std::move(view)) {}

  std::shared_ptr<DatabaseEngine> engine_;
  std::shared_ptr<const ReadView> view_;
};

}  // namespace velvaroot
