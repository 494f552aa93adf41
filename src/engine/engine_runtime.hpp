// The runtime state of an open database that the coordinator changes (EngineRuntime, behind the engine's
// runtime mutex), its shared parts, and the functions that rebuild views and write the manifest from it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "common/index_declaration.hpp"
#include "engine/background_errors.hpp"
#include "engine/manifest/label_registry.hpp"
#include "engine/manifest/manifest.hpp"
#include "engine/read/read_view.hpp"
#include "wal/wal_sync.hpp"
#include "wal/wal_writer.hpp"

namespace velvaroot {

class DatabaseEngine;
// Handles of background work owned by flush control, compaction and the index builder.
class BgFlushWorker;
class BackgroundCompaction;
class SecondaryIndexBuilder;
class BackgroundPayloadCheck;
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
  // A compaction on request retires its inputs' directories only once its caller has the answer: the
  // manifest in force no longer lists them and open removes what a crash leaves, so the deletion need not
  // delay the answer. Set by the compaction, cleared by the coordinator after the reply (or by a close).
  bool segment_dir_removals_held = false;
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
  // The digest check of the segments found at open (background_payload_check.hpp); none when nothing was
  // left to check. Stopped first by every close.
  std::shared_ptr<BackgroundPayloadCheck> payload_check;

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

}  // namespace velvaroot
