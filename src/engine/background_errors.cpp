/*
 * Records background failures for one database. report prints a line through report_warning and
 * keeps it. record_failed_index_build keeps the failure by index id without printing. Both add to
 * a bounded history through keep. One mutex guards the history and the failed builds, and lines
 * are built and printed outside it.
 */
#include "engine/background_errors.hpp"
#include "common/warnings.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace velvaroot {

void BackgroundErrorSink::report(BackgroundSource source, std::string line) {
  report_warning(line);
  keep(BackgroundErrorReport{source, std::move(line), /*printed=*/true});
}

void BackgroundErrorSink::record_failed_index_build(FailedIndexBuild failure) {
  // The line is built before the moves below empty failure.
  std::string line = fmt::format("secondary index {} build failed: {}", failure.index_id, failure.error.display());
  if (failure.unrecorded) line += fmt::format(" (not recorded: {})", failure.unrecorded->display());
  {
    std::lock_guard lock(mutex_);
    auto same = std::find_if(failed_builds_.begin(), failed_builds_.end(),
                             [&](const FailedIndexBuild& kept) { return kept.index_id == failure.index_id; });
    // A new failure for an index already kept replaces that record in place, so the index keeps
    // its position in the list.
    if (same != failed_builds_.end()) {
      *same = std::move(failure);
    } else {
      failed_builds_.push_back(std::move(failure));
    }
  }
  // keep takes the mutex again, so the block above must end first, since std::mutex is not
  // recursive.
  keep(BackgroundErrorReport{BackgroundSource::IndexBuild, std::move(line), /*printed=*/false});
}

std::vector<BackgroundErrorReport> BackgroundErrorSink::recent() const {
  std::lock_guard lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

std::vector<FailedIndexBuild> BackgroundErrorSink::failed_index_builds() const {
  std::lock_guard lock(mutex_);
  return failed_builds_;
}

void BackgroundErrorSink::keep(BackgroundErrorReport report) {
  std::lock_guard lock(mutex_);
  // Once kKeptReports (64) reports are held, the oldest is dropped before each new one, so the
  // history never grows past 64.
  if (recent_.size() == kKeptReports) recent_.pop_front();
  recent_.push_back(std::move(report));
}

}  // namespace velvaroot
