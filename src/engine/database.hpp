// The open database as the Python binding sees it: open, close, statistics and the maintenance requests.
//
// A Database is one counted reference to an open engine. Copying it takes another reference; releasing
// the last reference that anyone outside the engine holds closes the engine the way a forced close does
// (no final flush: unflushed writes stay in the log and are replayed at the next open). Every method may
// block on engine work, so callers that hold a lock of their own (the Python interpreter lock above all)
// let it go first; nothing here ever calls back into the caller.
//
// Once a close has begun, every method fails with DatabaseClosed ("database is closed").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/engine_error.hpp"
#include "engine/compaction/compaction_stats.hpp"
#include "engine/ext/vector_validation.hpp"

namespace velvaroot {

class DatabaseEngine;
class EngineHandle;
class StopFlag;

struct DatabaseOptions {
  bool create_if_missing = true;
  bool edge_uniqueness = false;
  std::uint64_t memtable_flush_threshold = 134217728;
  std::uint32_t compact_after_n_flushes = 4;
  // False: group commit with the interval below (2 MiB soft trigger, 16 MiB hard cap).
  bool wal_immediate = false;
  std::uint64_t group_commit_interval_ms = 50;
  std::uint64_t memtable_hard_cap_bytes = 536870912;
  std::uint64_t max_immutable_memtables = 4;
  // Absent: the database takes no dense vectors (or keeps the configuration it was created with).
  std::optional<DenseVectorConfig> dense_vector;
};

// One consistent snapshot of the engine's state, taken under the runtime lock.
struct DatabaseStats {
  // Log bytes appended but not yet durable; always 0 in immediate mode.
  std::uint64_t pending_wal_bytes = 0;
  std::uint64_t segment_count = 0;
  // Deletions held by the active memtable.
  std::uint64_t node_tombstone_count = 0;
  std::uint64_t edge_tombstone_count = 0;
  // Wall-clock time of the last compaction since open; kept in memory only.
  std::optional<std::int64_t> last_compaction_ms;
  // "group-commit" or "immediate".
  std::string wal_sync_mode;
  std::uint64_t active_memtable_bytes = 0;
  std::uint64_t immutable_memtable_bytes = 0;
  std::uint64_t immutable_memtable_count = 0;
  // Frozen memtables handed to the flush worker and not yet installed.
  std::uint64_t pending_flush_count = 0;
  std::uint64_t active_wal_generation_id = 0;
  // The oldest log generation still needed for recovery: that of the oldest pending flush epoch, else the
  // active one.
  std::uint64_t oldest_retained_wal_generation_id = 0;
};

// The segment a flush published last.
struct FlushedSegment {
  std::uint64_t id = 0;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
};

// Called between steps of a compaction, on the compacting thread; false stops the compaction.
using CompactionProgressFn = std::function<bool(const CompactionProgressReport&)>;

class Database {
 public:
  // Opens (or creates) the database directory and starts its engine. Refusals are the engine's: a missing
  // directory without create_if_missing ("database not found: {path}"), invalid group-commit or dense
  // settings, a dense configuration that differs from the stored one, and every recovery error.
  static Result<Database> open(const std::string& path, const DatabaseOptions& options);
  // Another reference to an engine opened below this handle, for code that drives the engine directly
  // (tests, benchmarks) and reaches the request facades through it. While `engine` is held, releasing this
  // reference never closes the engine. An empty handle gives a released reference.
  static Database share(const EngineHandle& engine);

  Database(const Database& other);
  Database(Database&& other) noexcept;
  Database& operator=(const Database& other);
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Closes the engine: graceful (force false) flushes every memtable into segments first; forced leaves
  // the unflushed writes in the log. DatabaseClosed when a close has already begun. The engine ends closed
  // whatever the result; the reference itself stays held until release().
  Status close(bool force);

  // Gives the reference back; the last outside reference closes the engine (forced). Idempotent.
  void release() noexcept;

  Result<DatabaseStats> stats() const;

  // Makes every appended log byte durable (group commit; the recorded sync failure if there is one).
  // Returns at once in immediate mode, where every write is durable already.
  Status sync();
  // Freezes the active memtable when it holds records and waits until every frozen memtable is a
  // segment; the last segment published, or none when there was nothing to flush.
  Result<std::optional<FlushedSegment>> flush();
  // Suspends automatic compaction until end_ingest; a second call changes nothing.
  Status begin_ingest();
  // Restores the compaction trigger, flushes what ingest mode wrote and compacts as compact() does.
  Result<std::optional<CompactionStats>> end_ingest();
  // Merges the segments; none when fewer than two exist.
  Result<std::optional<CompactionStats>> compact();
  // compact() on the calling thread, reporting progress to `progress`, which must not submit requests to
  // this database: the compaction holds the coordinator back while it runs.
  Result<std::optional<CompactionStats>> compact_with_progress(const CompactionProgressFn& progress);
  // True on the thread running this database's compaction progress callback: a close from there is
  // refused (the compaction holds the engine), so a caller must keep its reference usable.
  bool close_refused_here() const noexcept;
  // The flag a forced close raises to stop this engine's running reads; a caller installs it (with a
  // StopScope) around a call it wants stopped by a forced close. Null after release().
  const StopFlag* read_stop_flag() const noexcept;

  // The engine this reference holds, for the request facades of the other areas (writes, lookups, scans,
  // indexes: api/); null after release(). Valid while this reference is held.
  DatabaseEngine* engine() const noexcept;

 private:
  explicit Database(std::unique_ptr<EngineHandle> handle) noexcept;
  // Null after release(), or after being moved from.
  std::unique_ptr<EngineHandle> handle_;
};

}  // namespace velvaroot
