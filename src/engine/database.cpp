#include "engine/database.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/compaction_driver.hpp"
#include "engine/catalogue_state.hpp"
#include "engine/database_open.hpp"
#include "engine/engine_state.hpp"
#include "engine/scrub_database.hpp"
#include "memtable/memtable.hpp"

namespace velvaroot {

namespace {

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

// The coordinator answers each request with its own reply kind or an error; anything else means the
// executor and this caller disagree about the request, which no input can cause.
[[noreturn]] void unexpected_reply(const char* what) {
  internal_fault(fmt::format("internal error: entered unreachable code: \"{}\"", what).c_str());
}

Result<std::optional<CompactionStats>> compaction_reply(CoreWriteReply&& reply, const char* what) {
  if (auto* error = std::get_if<core_reply::Error>(&reply)) return fail(std::move(error->error));
  if (auto* done = std::get_if<core_reply::Compaction>(&reply)) {
    if (!done->stats) return std::optional<CompactionStats>{};
    return std::optional<CompactionStats>{*done->stats};
  }
  // Until segments can be merged, leaving ingest mode only flushes and answers with a unit: nothing was
  // compacted, which is what an absent result says.
  if (std::holds_alternative<core_reply::Unit>(reply)) return std::optional<CompactionStats>{};
  unexpected_reply(what);
}

Status unit_reply(CoreWriteReply&& reply, const char* what) {
  if (auto* error = std::get_if<core_reply::Error>(&reply)) return fail(std::move(error->error));
  if (!std::holds_alternative<core_reply::Unit>(reply)) unexpected_reply(what);
  return {};
}

}  // namespace

Result<Database> Database::open(const std::string& path, const DatabaseOptions& options) {
  Result<EngineHandle> handle = open_database(path, to_db_options(options));
  if (!handle) return fail(std::move(handle.error()));
  return Database(std::make_unique<EngineHandle>(std::move(*handle)));
}

Database::Database(std::unique_ptr<EngineHandle> handle) noexcept : handle_(std::move(handle)) {}

Database::Database(const Database& other)
    : handle_(other.handle_ ? std::make_unique<EngineHandle>(*other.handle_) : nullptr) {}

Database::Database(Database&& other) noexcept = default;

Database& Database::operator=(const Database& other) {
  if (this != &other) *this = Database(other);
  return *this;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

Database::~Database() { release(); }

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

Result<DatabaseStats> Database::stats() const {
  if (!handle_) return fail(EngineError::database_closed());
  DatabaseEngine& engine = **handle_;
  // An admitted read keeps a close from tearing the runtime down under us.
  Result<ReadGuard> read = engine.begin_read();
  if (!read) return fail(std::move(read.error()));
  RuntimeAccess access = engine.lock_runtime();
  if (!access) return fail(EngineError::database_closed());
  const EngineRuntime& runtime = *access.runtime;

  DatabaseStats stats;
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
  stats.pending_flush_count = static_cast<std::uint64_t>(
      std::count_if(runtime.frozen.begin(), runtime.frozen.end(), [](const FlushEpoch& e) { return e.in_flight; }));
  stats.active_wal_generation_id = runtime.active_wal_generation;
  stats.oldest_retained_wal_generation_id = runtime.active_wal_generation;
  for (const FlushEpochMeta& epoch : runtime.manifest.pending_flush_epochs) {
    stats.oldest_retained_wal_generation_id =
        std::min(stats.oldest_retained_wal_generation_id, epoch.wal_generation_id);
  }
  return stats;
}

Status Database::sync() {
  if (!handle_) return fail(EngineError::database_closed());
  return unit_reply((*handle_)->submit_core_write_request(core_op::Sync{}), "sync must return unit");
}

Result<std::optional<FlushedSegment>> Database::flush() {
  if (!handle_) return fail(EngineError::database_closed());
  CoreWriteReply reply = (*handle_)->submit_core_write_request(core_op::Flush{});
  if (auto* error = std::get_if<core_reply::Error>(&reply)) return fail(std::move(error->error));
  auto* flushed = std::get_if<core_reply::Segment>(&reply);
  if (flushed == nullptr) unexpected_reply("flush must return optional segment info");
  if (!flushed->segment) return std::optional<FlushedSegment>{};
  return std::optional<FlushedSegment>{
      FlushedSegment{flushed->segment->id, flushed->segment->node_count, flushed->segment->edge_count}};
}

Status Database::begin_ingest() {
  if (!handle_) return fail(EngineError::database_closed());
  return unit_reply((*handle_)->submit_core_write_request(core_op::BeginIngest{}), "ingest_mode must return unit");
}

Result<std::optional<CompactionStats>> Database::end_ingest() {
  if (!handle_) return fail(EngineError::database_closed());
  return compaction_reply((*handle_)->submit_core_write_request(core_op::EndIngest{}),
                          "end_ingest must return optional compaction stats");
}

Result<std::optional<CompactionStats>> Database::compact() {
  if (!handle_) return fail(EngineError::database_closed());
  CoreWriteReply reply = (*handle_)->submit_core_write_request(core_op::Compact{});
  if (std::holds_alternative<core_reply::Unit>(reply)) {
    unexpected_reply("compact must return optional compaction stats");
  }
  return compaction_reply(std::move(reply), "compact must return optional compaction stats");
}

Result<std::optional<CompactionStats>> Database::compact_with_progress(const CompactionProgressFn& progress) {
  if (!handle_) return fail(EngineError::database_closed());
  const CompactionProgressHook hook = [&progress](const CompactionProgressReport& report) {
    return !progress || progress(report);
  };
  return ::velvaroot::compact_with_progress(**handle_, hook);
}

namespace {

// The manifest as the engine would write it now, without reading the file: the in-memory copy with the id
// counters raised to the live ones and the registry's label tokens.
ManifestState manifest_image(const EngineRuntime& runtime) {
  ManifestState image = runtime.manifest;
  const EngineCounters& counters = *runtime.counters;
  image.next_node_id = std::max(image.next_node_id, counters.next_node_id.load());
  image.next_edge_id = std::max(image.next_edge_id, counters.next_edge_id.load());
  std::shared_lock labels(runtime.labels->mutex);
  write_label_tokens_to_manifest(image, runtime.labels->registry);
  return image;
}

// Rounds of re-checking the segments that had findings against a newer image.
constexpr int kScrubRecheckRounds = 3;

}  // namespace

Result<ScrubReport> Database::scrub() {
  if (!handle_) return fail(EngineError::database_closed());
  DatabaseEngine& engine = **handle_;
  const auto start = std::chrono::steady_clock::now();
  // The read stays admitted for the whole scrub, so that a close waits for it: the runtime that holds the
  // scrub's pin on the retired segment directories outlives the scrub.
  Result<ReadGuard> read = engine.begin_read();
  if (!read) return fail(std::move(read.error()));
  ManifestState image;
  std::string dir;
  FileSystem* file_system = nullptr;
  {
    // The runtime lock is held only while the manifest image is copied and the segments it lists are
    // pinned; the segment files are read after it is released, so writers and the flush worker are never
    // held up by a scrub.
    RuntimeAccess access = engine.lock_runtime();
    if (!access) return fail(EngineError::database_closed());
    image = manifest_image(*access.runtime);
    dir = access.runtime->dir;
    file_system = access.runtime->fs;
    ++access.runtime->segment_scrubs_running;
  }
  // A compaction may retire segments of the image meanwhile; their directories stay until the last scrub
  // ends, which removes them.
  struct Unpin {
    DatabaseEngine& engine;
    ~Unpin() {
      RuntimeAccess access = engine.lock_runtime();
      if (!access) return;
      if (--access.runtime->segment_scrubs_running == 0) remove_pending_segment_dirs(*access.runtime);
    }
  } unpin{engine};
  ScrubReport report = scrub_segments(dir, image, *file_system);
  const std::vector<SegmentInfo> scrubbed = image.segments;

  // The engine goes on working while the files are read. An index that the image calls Ready may have been
  // dropped (its sidecars purged) or reset for a rebuild since: findings that rest on such a stale image
  // are checked again against a newer one; findings that a newer image confirms stand. The segments stay
  // the image's own (still pinned). One that the newer image still lists is checked against it whole; one
  // that it no longer lists (retired meanwhile) only against the declarations Ready in both images, since
  // an index declared after its retirement never covered it.
  const std::vector<SecondaryIndexManifestEntry> first_declarations = image.secondary_indexes;
  bool rechecked = false;
  for (int round = 0; round < kScrubRecheckRounds; ++round) {
    std::vector<std::size_t> flagged;
    for (std::size_t i = 0; i < report.segments.size(); ++i) {
      if (!report.segments[i].findings.empty()) flagged.push_back(i);
    }
    if (flagged.empty()) break;
    ManifestState newer;
    {
      RuntimeAccess access = engine.lock_runtime();
      if (!access) break;
      newer = manifest_image(*access.runtime);
    }
    if (newer.secondary_indexes == image.secondary_indexes && newer.dense_vector == image.dense_vector) break;
    image = std::move(newer);
    ManifestState for_retired = image;
    std::erase_if(for_retired.secondary_indexes, [&](const SecondaryIndexManifestEntry& entry) {
      return std::find(first_declarations.begin(), first_declarations.end(), entry) == first_declarations.end();
    });
    for (const std::size_t i : flagged) {
      const std::uint64_t id = scrubbed[i].id;
      const bool listed = std::any_of(image.segments.begin(), image.segments.end(),
                                      [&](const SegmentInfo& segment) { return segment.id == id; });
      report.segments[i] = scrub_segment_job(dir, listed ? image : for_retired, scrubbed[i], *file_system);
    }
    rechecked = true;
  }
  if (rechecked) {
    ScrubComponentTotals totals;
    for (const SegmentScrubResult& result : report.segments) totals.add_segment(result);
    report.set_totals(totals);
    report.duration_ms = scrub_elapsed_ms(start);
  }
  return report;
}

Result<DatabaseScrubReport> scrub_database_directory(const std::string& path, const ScrubDirectoryOptions& options) {
  return scrub_database(path, ScrubOptions{.validate_wal = options.validate_wal,
                                           .include_orphan_segments = options.include_orphan_segments,
                                           .check_manifest_stability = options.check_manifest_stability});
}

}  // namespace velvaroot
