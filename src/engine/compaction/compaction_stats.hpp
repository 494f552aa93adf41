// What one compaction reports: the reply of the Compact and EndIngest requests and of a compaction run with
// progress reports. Plain numbers, so that the Python layer can hold it without the compaction's headers.
#pragma once

#include <cstdint>

namespace velvaroot {

struct CompactionStats {
  // Input segments merged into the output.
  std::uint64_t segments_merged = 0;
  std::uint64_t nodes_kept = 0;
  std::uint64_t nodes_removed = 0;
  std::uint64_t edges_kept = 0;
  std::uint64_t edges_removed = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t output_segment_id = 0;
  // Records dropped by pruning policies (part of the removed counts' cause, reported on their own).
  std::uint64_t nodes_auto_pruned = 0;
  std::uint64_t edges_auto_pruned = 0;
};

// The phases a compaction reports its progress in, in the order they run.
enum class CompactionPhase : std::uint8_t {
  CollectingTombstones = 0,
  MergingNodes = 1,
  MergingEdges = 2,
  WritingOutput = 3,
};

// One progress report: the counters belong to the current phase.
struct CompactionProgressReport {
  CompactionPhase phase = CompactionPhase::CollectingTombstones;
  std::uint64_t segments_processed = 0;
  std::uint64_t total_segments = 0;
  std::uint64_t records_processed = 0;
  std::uint64_t total_records = 0;
};

}  // namespace velvaroot
