#include "scrub/database_scrub.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "scrub/scrub_database.hpp"

namespace velvaroot {

namespace {

// Rounds of re-checking the segments that had findings against a newer image.
constexpr int kScrubRecheckRounds = 3;

}  // namespace

Result<ScrubReport> scrub_open_database(Database& db) {
  DatabaseEngine* const held = db.engine();
  if (held == nullptr) return fail(EngineError::database_closed());
  DatabaseEngine& engine = *held;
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
  // The operating system would read the path only up to its first NUL and check another directory.
  if (path.find('\0') != std::string::npos) {
    return fail(EngineError::invalid_operation("database path contains an embedded null character"));
  }
  return scrub_database(path, ScrubOptions{.validate_wal = options.validate_wal,
                                           .include_orphan_segments = options.include_orphan_segments,
                                           .check_manifest_stability = options.check_manifest_stability});
}

}  // namespace velvaroot
