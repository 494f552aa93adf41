// The two entries of the integrity check: a database open in this process, and a directory that need
// not be open. Both only read; what they find is in the report.
#pragma once

#include <string>

#include "common/engine_error.hpp"
#include "scrub/scrub_findings.hpp"

namespace velvaroot {

class Database;

// Integrity check of an open database's segments: copies the in-memory manifest under the runtime lock
// (id counters and label tokens as the manifest writer would write them), then checks every listed
// segment against that copy without any lock, in parallel on the CPU pool. The segments of the copy stay
// on disk until the scrub ends, even when a compaction retires them meanwhile (a close waits for the
// scrub); findings that rest on index declarations changed since the copy are checked again against the
// newer ones. What it finds is in the report; it fails only when the database is closed.
Result<ScrubReport> scrub_open_database(Database& db);

struct ScrubDirectoryOptions {
  // Scrub the log generations the selected manifest references.
  bool validate_wal = true;
  // Also component-scrub segment directories the selected manifest does not list.
  bool include_orphan_segments = false;
  // Read the selected manifest again at the end and report a change.
  bool check_manifest_stability = true;
};

// The integrity check of a database directory that need not be open; reads files only. Refuses a path
// that does not exist (DatabaseNotFound "database path does not exist: {path}"), whose metadata cannot be
// read (IoError) or that is not a directory (InvalidOperation "database path is not a directory: {path}");
// everything else it finds is in the report.
Result<DatabaseScrubReport> scrub_database_directory(const std::string& path,
                                                     const ScrubDirectoryOptions& options = {});

}  // namespace velvaroot
