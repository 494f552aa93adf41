/*
 * Implements the Database facade over an EngineHandle. Open converts the public options and hands
 * them to open_database. Each maintenance method checks the handle, submits a core write request
 * and unpacks the typed reply, and a null handle becomes DatabaseClosed. Copies clone the
 * EngineHandle, so every Database owns its own reference. stats reads runtime fields under one
 * admitted read and the runtime lock, so all the figures come from one moment.
 */
#include "engine/database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "engine/compaction/compaction_driver.hpp"
#include "engine/manifest/catalogue_state.hpp"
#include "engine/database_open.hpp"
#include "engine/engine_state.hpp"
#include "memtable/memtable.hpp"

namespace velvaroot {

namespace {

// Copies the public options field by field. wal_immediate picks the sync mode, and the
// group-commit interval is used only when group commit is chosen.
DbOptions to_db_options(const DatabaseOptions& options) {
  DbOptions db;
  db.wal_sync_mode =
      options.wal_immediate ? WalSyncMode::immediate() : WalSyncMode::group_commit(options.group_commit_interval_ms);
  db.memtable_flush_threshold = options.memtable_flush_threshold;
  db.memtable_hard_cap_bytes = options.memtable_hard_cap_bytes;
  db.max_immutable_memtables = options.max_immutable_memtables;
  db.dense_vector = options.dense_vector;
  db.compact_after_n_flushes = options.compact_after_n_flushes;
  db.create_if_missing = options.create_if_missing;
  db.edge_uniqueness = options.edge_uniqueness;
  return db;
}

// An error passes through unchanged, and a reply without stats becomes an empty optional because
// nothing was compacted. Otherwise the stats are copied out.
Result<std::optional<CompactionStats>> compaction_stats(Result<core_reply::Compaction> done) {
  if (!done) return fail(std::move(done.error()));
  if (!done->stats) return std::optional<CompactionStats>{};
  return std::optional<CompactionStats>{*done->stats};
}

}  // namespace

Result<Database> Database::open(const std::string& path, const DatabaseOptions& options) {
  Result<EngineHandle> handle = open_database(path, to_db_options(options));
  if (!handle) return fail(std::move(handle.error()));
  return Database(std::make_unique<EngineHandle>(std::move(*handle)));
}

// An empty engine handle yields a Database whose handle_ is null, which every method then treats
// as closed.
Database Database::share(const EngineHandle& engine) {
  return Database(engine ? std::make_unique<EngineHandle>(engine) : nullptr);
}

Database::Database(std::unique_ptr<EngineHandle> handle) noexcept : handle_(std::move(handle)) {}

Database::Database(const Database& other)
    : handle_(other.handle_ ? std::make_unique<EngineHandle>(*other.handle_) : nullptr) {}

Database::Database(Database&& other) noexcept = default;

// Builds the copy first and then move-assigns it, so the old reference is given up through the
// move path.
Database& Database::operator=(const Database& other) {
  if (this != &other) *this = Database(other);
  return *this;
}

// The self check keeps a self-move from releasing the only reference this object holds.
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

Database::~Database() { release(); }

// Dereferences through the EngineHandle to the engine it refers to. The result is null once this
// Database is released or moved from.
DatabaseEngine* Database::engine() const noexcept { return handle_ ? &**handle_ : nullptr; }

void Database::release() noexcept {
  // The handle's own release runs the close when it is the last outside reference.
  handle_.reset();
}

Status Database::close(bool force) {
  if (!handle_) return fail(EngineError::database_closed());
  return (*handle_)->close(force);
}

bool Database::close_refused_here() const noexcept {
  return handle_ && (*handle_)->compaction_gate_held_by_current_thread();
}

const StopFlag* Database::read_stop_flag() const noexcept {
  return handle_ ? &(*handle_)->read_stop_flag() : nullptr;
}

Result<DatabaseStats> Database::stats() const {
  if (!handle_) return fail(EngineError::database_closed());
  DatabaseEngine& engine = **handle_;
  // An admitted read keeps a close from tearing the runtime down under us.
  Result<ReadGuard> read = engine.begin_read();
  if (!read) return fail(std::move(read.error()));
  // The read is admitted before the runtime lock is taken. An empty access means the runtime is
  // already gone, which is reported as closed.
  RuntimeAccess access = engine.lock_runtime();
  if (!access) return fail(EngineError::database_closed());
  const EngineRuntime& runtime = *access.runtime;

  DatabaseStats stats;
  // Pending bytes exist only under group commit. In immediate mode, or without a group-commit
  // writer, the field keeps its zero default.
  if (!runtime.wal_mode.is_immediate() && runtime.group_commit) {
    stats.pending_wal_bytes = runtime.group_commit->pending_bytes();
  }
  stats.segment_count = runtime.manifest.segments.size();
  stats.node_tombstone_count = runtime.active_memtable->node_deletions().size();
  stats.edge_tombstone_count = runtime.active_memtable->edge_deletions().size();
  if (runtime.last_compaction_ms) stats.last_compaction_ms = static_cast<std::int64_t>(*runtime.last_compaction_ms);
  stats.wal_sync_mode = runtime.wal_mode.stats_name();
  stats.active_memtable_bytes = runtime.active_memtable->estimated_bytes();
  stats.immutable_memtable_bytes = runtime.immutable_bytes;
  stats.immutable_memtable_count = runtime.frozen.size();
  // Counts only frozen memtables marked in flight. A frozen memtable not yet handed to the flush
  // worker is counted in immutable_memtable_count but not here.
  stats.pending_flush_count = static_cast<std::uint64_t>(
      std::count_if(runtime.frozen.begin(), runtime.frozen.end(), [](const FlushEpoch& e) { return e.in_flight; }));
  stats.active_wal_generation_id = runtime.active_wal_generation;
  // Starts at the active generation and takes the minimum over the pending flush epochs. For
  // example, active 9 with epochs at 7 and 8 gives 7, and no epochs gives 9.
  stats.oldest_retained_wal_generation_id = runtime.active_wal_generation;
  for (const FlushEpochMeta& epoch : runtime.manifest.pending_flush_epochs) {
    stats.oldest_retained_wal_generation_id =
        std::min(stats.oldest_retained_wal_generation_id, epoch.wal_generation_id);
  }
  return stats;
}

Status Database::sync() {
  if (!handle_) return fail(EngineError::database_closed());
  return expect_unit_reply((*handle_)->submit_core_write_request(core_op::Sync{}), "sync must return unit");
}

Result<std::optional<FlushedSegment>> Database::flush() {
  if (!handle_) return fail(EngineError::database_closed());
  auto flushed = expect_reply<core_reply::Segment>((*handle_)->submit_core_write_request(core_op::Flush{}),
                                                   "flush must return optional segment info");
  if (!flushed) return fail(std::move(flushed.error()));
  // A flush with nothing to publish answers with no segment, which becomes an empty optional
  // rather than an error.
  if (!flushed->segment) return std::optional<FlushedSegment>{};
  return std::optional<FlushedSegment>{
      FlushedSegment{flushed->segment->id, flushed->segment->node_count, flushed->segment->edge_count}};
}

Status Database::begin_ingest() {
  if (!handle_) return fail(EngineError::database_closed());
  return expect_unit_reply((*handle_)->submit_core_write_request(core_op::BeginIngest{}),
                           "ingest_mode must return unit");
}

Result<std::optional<CompactionStats>> Database::end_ingest() {
  if (!handle_) return fail(EngineError::database_closed());
  CoreWriteReply reply = (*handle_)->submit_core_write_request(core_op::EndIngest{});
  // Until segments can be merged, leaving ingest mode only flushes and answers with a unit: nothing was
  // compacted, which is what an absent result says.
  if (std::holds_alternative<core_reply::Unit>(reply)) return std::optional<CompactionStats>{};
  // Any reply other than a unit is unpacked as compaction stats.
  return compaction_stats(
      expect_reply<core_reply::Compaction>(std::move(reply), "end_ingest must return optional compaction stats"));
}

Result<std::optional<CompactionStats>> Database::compact() {
  if (!handle_) return fail(EngineError::database_closed());
  return compaction_stats(expect_reply<core_reply::Compaction>(
      (*handle_)->submit_core_write_request(core_op::Compact{}), "compact must return optional compaction stats"));
}

Result<std::optional<CompactionStats>> Database::compact_with_progress(const CompactionProgressFn& progress) {
  if (!handle_) return fail(EngineError::database_closed());
  // An empty progress function counts as "continue", so it never stops the compaction. The hook
  // captures progress by reference and so must not outlive this call.
  const CompactionProgressHook hook = [&progress](const CompactionProgressReport& report) {
    return !progress || progress(report);
  };
  return ::velvaroot::compact_with_progress(**handle_, hook);
}

}  // namespace velvaroot
