// Opening a database directory: the options, recovery of what a crash left behind, and the start of the
// engine.
//
// Recovery order, which is what makes every crash state openable:
//   1. choose the manifest (manifest.current, else a complete manifest.tmp, else manifest.prev) and
//      repair the file set around it;
//   2. retire epochs whose segment the manifest already lists (PublishedPendingRetire): their log
//      generation is deleted and the manifest rewritten before any log is replayed;
//   3. replay every FrozenPendingFlush generation, oldest first, into a frozen memtable of its own (flushed
//      again later), then the active generation into the active memtable, cutting only the active file
//      back to its last whole commit;
//   4. remove unfinished segment outputs and log files no epoch names; open the log for appending.
// Unlisted segment directories are removed only when the manifest in force is manifest.current: with a
// fallback copy they may be segments whose log is already gone, so they are kept and reported instead.
//
// Runs on the calling thread before any other thread of the database exists. One engine at a time may
// have a directory open: open takes the directory's exclusive lock (the lock file below, through
// FileSystem::lock_directory) before it reads or repairs anything, and the runtime holds it until it is
// destroyed, at close or when the open fails. Two engines on one directory would hand out the same ids
// and label tokens and corrupt each other's manifest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "engine/engine_extensions.hpp"
#include "engine/engine_handle.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/manifest/manifest.hpp"
#include "wal/wal_sync.hpp"

namespace velvaroot {

// The lock file in every database directory. Part of the database, but holds no data: open and the scrub
// treat it neither as an artifact nor as an orphan.
inline constexpr std::string_view kDatabaseLockFileName = "velvaroot.lock";

struct DbOptions {
  // Group commit: 50 ms interval, 2 MiB soft trigger, 16 MiB hard cap.
  WalSyncMode wal_sync_mode;
  std::uint64_t memtable_flush_threshold = 134217728;
  std::uint64_t memtable_hard_cap_bytes = 536870912;
  std::uint64_t max_immutable_memtables = 4;
  std::optional<DenseVectorConfig> dense_vector;
  std::uint32_t compact_after_n_flushes = 4;
  bool create_if_missing = true;
  bool edge_uniqueness = false;
};

// The open sequence up to a runtime whose sources are rebuilt (read-state generation 1) and whose log is
// open for appending; group commit's sync thread is running. Refusals:
//   - a missing directory without create_if_missing: DatabaseNotFound with the path;
//   - a directory open already: InvalidOperation "database is already open in this process: {path}" (or
//     "... in another process: {path}");
//   - a directory holding data.wal, `segments` or a log file but no manifest: ManifestError "database
//     artifacts exist without a manifest label-token schema: {names}; old numeric-only databases are not
//     migrated";
//   - InvalidOperation "dense vector configuration mismatch: manifest has {}, open requested {}";
//   - a PublishedPendingRetire epoch without its segment: the texts of the recovery checks;
//   - the group-commit settings, checked after the log is open: "GroupCommit interval_ms must be > 0", ...;
// and every error of reading the manifest, the segments and the logs.
Result<std::unique_ptr<EngineRuntime>> open_engine_runtime(FileSystem& fs, const std::string& path,
                                                           const DbOptions& options,
                                                           const EngineExtensions& extensions = {});

// open_engine_runtime, then the engine with its first view and its coordinator running.
Result<EngineHandle> open_database(const std::string& path, const DbOptions& options,
                                   FileSystem& fs = posix_file_system(),
                                   std::shared_ptr<const EngineExtensions> extensions = nullptr);

// The largest n of the "seg_" + n entries of `dir`/segments (n a decimal u64, an optional leading "+"); 0
// when there is none or the directory cannot be listed.
std::uint64_t max_segment_dir_id(FileSystem& fs, const std::string& dir);

// Removes every unfinished output ("seg_*.tmp") under `dir`/segments and, when `remove_unlisted`, every
// "seg_" + n directory whose id is not listed; a kept unlisted directory is reported on standard error as
// "warning: segment directory {} is not listed in the manifest; kept". Failures are ignored.
void remove_orphan_segment_dirs(FileSystem& fs, const std::string& dir, std::span<const SegmentInfo> segments,
                                bool remove_unlisted);

// Cleans leftover sidecar files of every listed segment and makes its files durable. Reports nothing.
void sync_listed_segments(FileSystem& fs, const std::string& dir, std::span<const SegmentInfo> segments,
                          const SidecarSweepFn& sweep);

// Deletes every "wal_" + n + ".wal" file of `dir` whose generation is neither the active one nor that of a
// pending flush epoch. Failures are ignored.
void remove_orphan_wal_files(FileSystem& fs, const std::string& dir, const ManifestState& manifest);

// The debug form used in messages: DenseVectorConfig { dimension: 3, metric: Cosine, hnsw: HnswConfig { m:
// 16, ef_construction: 200 } }.
std::string dense_vector_config_debug(const DenseVectorConfig& config);

}  // namespace velvaroot
