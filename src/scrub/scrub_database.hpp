// The database scrub: a read-only integrity check of a database directory, open or not.
//
// It reads files and reports what it finds; it never repairs, rewrites, renames or deletes anything, takes
// no lock of an open database and never goes through an engine. Everything it finds on disk is a finding
// in the report; only a path that does not exist, cannot be examined or is not a directory ends
// scrub_database with an error.
//
// Segments are checked in parallel on the shared CPU pool, one job per segment, while the calling thread
// waits; the results keep the manifest's order whatever order the jobs finish in. Everything else runs on
// the calling thread. A database that changes while it is scrubbed can show up as findings of the moment (a
// segment a compaction removed, a log a flush retired): with the stability check on, a pass whose findings
// go beyond the manifest choice while the manifest changed under it is done again against the manifest then
// in force, a few times at most; the last pass is reported, with its stability finding when its manifest
// changed too.
#pragma once

#include <cstdint>
#include <string>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "engine/manifest/manifest.hpp"
#include "scrub/scrub_findings.hpp"

namespace velvaroot {

struct ScrubOptions {
  // Scrub the log generations the selected manifest references (orphan logs are looked for either way).
  bool validate_wal = true;
  // Also component-scrub each orphan segment directory (orphans are reported either way).
  bool include_orphan_segments = false;
  // Read the selected manifest again at the end and report a change (and scrub again, see above).
  bool check_manifest_stability = true;
};

// Scrubs the directory `path` (kept exactly as given for messages): manifest choice among manifest.current,
// manifest.tmp and manifest.prev, the listed segments, the referenced log generations, orphan segment
// directories and log files, and the manifest's stability. Fails only with DatabaseNotFound "database path
// does not exist: {path}", IoError when the path's metadata cannot be read, or InvalidOperation "database
// path is not a directory: {path}".
Result<DatabaseScrubReport> scrub_database(const std::string& path, const ScrubOptions& options,
                                           FileSystem& fs = posix_file_system());

// The segment phase alone, over the segments `manifest` lists (the scrub of an open database, against a
// copy of its in-memory manifest). Never fails.
ScrubReport scrub_segments(const std::string& db_path, const ManifestState& manifest,
                           FileSystem& fs = posix_file_system());

// One listed segment: its component manifest against the root entry, the packed container and component
// files, and the node semantic check (counted as one unit). A segment with findings whose component
// manifest was replaced while it was checked (an open engine publishing or dropping a sidecar) is checked
// again, a few times at most. Never fails.
SegmentScrubResult scrub_segment_job(const std::string& db_path, const ManifestState& manifest, const SegmentInfo& info,
                                     FileSystem& fs = posix_file_system());

}  // namespace velvaroot
