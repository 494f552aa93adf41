// "planner_stats.dat": one segment's planner statistics as a component file of kind PlannerStats.
//
// After the 192-byte component identity header that the component writer adds, the payload is:
//
//   offset  width  meaning
//   0       8      magic "VRPST01" and a zero byte
//   8       4      envelope version, 2 (u32 LE)
//   12      8      payload length (u64 LE; not 8-aligned)
//   20      4      CRC-32 of the payload only (u32 LE)
//   24      4      reserved, 0
//   28      n      the MessagePack SegmentPlannerStatsV1 (planner_stats_codec.hpp); nothing follows it
//
// A sidecar above 16 MiB is trimmed (general properties, then hubs, adjacency, top values, buckets) and
// marked truncated; one still above 64 MiB is not written, and a reader refuses one above 64 MiB.
// Statistics are advisory: failing to write or read them never fails a flush, compaction or open.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "segment/component_digest.hpp"
#include "segment/segment_manifest.hpp"
#include "stats/planner_stats.hpp"

namespace velvaroot {

inline constexpr std::size_t kPlannerStatsEnvelopeLen = 28;
inline constexpr std::uint32_t kPlannerStatsEnvelopeVersion = 2;
inline constexpr std::uint64_t kPlannerStatsTrimThreshold = 16777216;
inline constexpr std::uint64_t kPlannerStatsHardCap = 67108864;

// The two size limits, over envelope and payload. Tests lower them to reach trimming with small records.
struct PlannerStatsSizeLimits {
  std::uint64_t trim_threshold = kPlannerStatsTrimThreshold;
  std::uint64_t hard_cap = kPlannerStatsHardCap;
};

// Envelope and payload of `stats` as they are (no trimming). SerializationError when memory runs out.
Result<std::vector<std::uint8_t>> planner_stats_serialize(const SegmentPlannerStatsV1& stats);

// The sidecar bytes, trimmed as needed to fit `limits.trim_threshold`; nullopt when even the fully trimmed
// sidecar exceeds `limits.hard_cap` (no sidecar is then written). An encoding error is returned as is.
Result<std::optional<std::vector<std::uint8_t>>> planner_stats_sidecar_encode(SegmentPlannerStatsV1 stats,
                                                                              PlannerStatsSizeLimits limits = {});

// Writes "planner_stats.dat" into `segment_dir` through the component writer and returns its manifest
// record; the first failing file step's error otherwise (a partial file is left for the caller).
Result<SegmentComponentRecord> planner_stats_sidecar_write(FileSystem& fs, const std::string& segment_dir,
                                                           std::uint64_t segment_id,
                                                           std::vector<ComponentDependency> dependencies,
                                                           std::uint64_t semantic_fingerprint,
                                                           std::span<const std::uint8_t> sidecar);

// Checks the envelope, decodes the payload and checks it against the segment. No bytes: absent.
PlannerStatsReadOutcome planner_stats_sidecar_read(std::span<const std::uint8_t> sidecar, std::uint64_t segment_id,
                                                   std::uint64_t node_count, std::uint64_t edge_count,
                                                   std::uint64_t hard_cap = kPlannerStatsHardCap);

}  // namespace velvaroot
