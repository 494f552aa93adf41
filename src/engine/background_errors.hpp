// Where the engine's background work (flushes, compactions, index builds, the payload check after an open)
// reports what went wrong.
//
// Nothing a background thread does has a caller waiting for its error. Its failures pass through one
// sink per open database, which hands each line to the process's warning sink (common/warnings.hpp: stderr
// by default, Python's `warnings` in the module) and keeps the most recent ones, so that tests and
// diagnostics can read what happened without scraping stderr.
//
// A failed index build is kept apart and for good (until close): its Failed state normally reaches the
// manifest, but when that write fails the failure would otherwise be lost.
//
// Thread-safe: every background thread holds the sink through a shared pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/engine_error.hpp"

namespace velvaroot {

enum class BackgroundSource : std::uint8_t { Flush, Compaction, IndexBuild, PayloadCheck };

struct BackgroundErrorReport {
  BackgroundSource source = BackgroundSource::Flush;
  // The text as printed, without the line end.
  std::string line;
  // False for failures that are kept here only (they never printed a line).
  bool printed = true;
};

// A background index build that ended Failed.
struct FailedIndexBuild {
  std::uint64_t index_id = 0;
  // Why the build failed (the declaration's last_error is made from it).
  EngineError error;
  // Why the Failed state could not be written to the manifest; none when it was. While this is set the
  // declaration still reads as Building, and only this record knows that its build failed.
  std::optional<EngineError> unrecorded;
};

class BackgroundErrorSink {
 public:
  // How many recent reports are kept; older ones are dropped first.
  static constexpr std::size_t kKeptReports = 64;

  // Hands `line` to the warning sink, then keeps it.
  void report(BackgroundSource source, std::string line);
  // Keeps the failed build (replacing an earlier one for the same index) and a report of it; prints nothing.
  void record_failed_index_build(FailedIndexBuild failure);

  // The kept reports, oldest first.
  std::vector<BackgroundErrorReport> recent() const;
  // Every failed build kept since open, in the order of their indexes' first failure.
  std::vector<FailedIndexBuild> failed_index_builds() const;

 private:
  void keep(BackgroundErrorReport report);

  mutable std::mutex mutex_;
  std::deque<BackgroundErrorReport> recent_;
  std::vector<FailedIndexBuild> failed_builds_;
};

}  // namespace velvaroot
