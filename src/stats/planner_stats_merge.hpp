// Engine-wide planner statistics: the statistics of every segment of one read view merged into one record,
// together with, for every statistic, which segments it rests on.
//
// A segment is covered by a statistic when its statistics contributed (or state a known zero), missing
// when it had statistics that the statistic cannot accept (an index entry that does not match its current
// declaration, a label without its timestamps), and unknown otherwise (no statistics, unreadable ones, or
// silence about that statistic). A planner adds a conservative estimate for the segments not covered.
//
// The merge is a pure function of its inputs, rebuilt for every published view and never updated in place;
// every sum saturates.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/index_declaration.hpp"
#include "stats/planner_stats.hpp"

namespace velvaroot {

struct PlannerStatsCoverage {
  std::vector<std::uint64_t> covered_segments;  // ascending
  std::vector<std::uint64_t> unknown_segments;  // in the view's segment order
  std::vector<std::uint64_t> missing_segments;  // ascending
  friend bool operator==(const PlannerStatsCoverage&, const PlannerStatsCoverage&) = default;
};

struct SegmentTimestampSummary {
  std::int64_t min_ms = 0;
  std::int64_t max_ms = 0;
  std::uint64_t count = 0;
  std::vector<TimestampBucket> buckets;
};

struct TimestampEngineStats {
  std::uint32_t label_id = 0;
  std::optional<std::int64_t> min_ms;
  std::optional<std::int64_t> max_ms;
  std::uint64_t count = 0;
  PlannerStatsCoverage coverage;
  std::map<std::uint64_t, SegmentTimestampSummary> segments;
};

struct PropertyEngineStats {
  std::uint32_t label_id = 0;
  std::string prop_key;
  std::uint64_t present_count = 0;
  std::uint64_t null_count = 0;
  std::map<std::uint64_t, std::uint64_t> value_counts;
  PlannerStatsCoverage coverage;
};

struct AdjacencyEngineStats {
  PlannerStatsDirection direction = PlannerStatsDirection::Outgoing;
  std::optional<std::uint32_t> edge_label_id;
  std::uint64_t source_node_count = 0;
  std::uint64_t total_edges = 0;
  std::uint32_t max_fanout = 0;
  std::uint32_t p99_fanout = 0;
  std::vector<NodeFanoutFrequency> top_hubs;
  PlannerStatsCoverage coverage;
};

struct SegmentEqualitySummary {
  std::uint64_t total_postings = 0;
  std::uint64_t value_group_count = 0;
  std::map<std::uint64_t, std::uint64_t> top_value_postings;
  std::uint64_t top_postings_total = 0;
};

struct EqualityIndexEngineStats {
  std::uint64_t index_id = 0;
  std::uint32_t target_label_id = 0;
  std::string prop_key;
  std::uint64_t total_postings = 0;
  std::uint64_t value_group_count = 0;
  std::uint64_t max_group_postings = 0;
  std::map<std::uint64_t, std::uint64_t> value_counts;
  std::map<std::uint64_t, SegmentEqualitySummary> segments;
  PlannerStatsCoverage coverage;
};

struct SegmentRangeSummary {
  std::uint64_t total_entries = 0;
  std::optional<PlannerStatsKey> min_key;
  std::optional<PlannerStatsKey> max_key;
  std::vector<RangeBucket> buckets;
};

struct RangeIndexEngineStats {
  std::uint64_t index_id = 0;
  std::uint32_t target_label_id = 0;
  std::string prop_key;
  std::uint64_t total_entries = 0;
  std::optional<PlannerStatsKey> min_key;
  std::optional<PlannerStatsKey> max_key;
  std::map<std::uint64_t, SegmentRangeSummary> segments;
  PlannerStatsCoverage coverage;
};

struct CompoundIndexEngineStats {
  std::uint64_t index_id = 0;
  PlannerStatsDeclaredIndexTarget target = PlannerStatsDeclaredIndexTarget::NodeFieldIndex;
  PlannerStatsDeclaredIndexKind kind = PlannerStatsDeclaredIndexKind::Equality;
  std::uint32_t target_label_id = 0;
  std::uint64_t field_fingerprint = 0;
  std::uint16_t field_count = 0;
  std::uint64_t total_postings = 0;
  std::uint64_t distinct_full_keys = 0;
  std::vector<CompoundPrefixStats> prefix_stats;
  std::vector<CompoundRangeStats> range_stats;
  std::set<std::uint16_t> incomplete_prefix_lens;
  std::map<std::uint64_t, CompoundIndexPlannerStats> segments;
  PlannerStatsCoverage coverage;
};

struct EnginePlannerStats {
  PlannerStatsCoverage node_count_coverage;
  std::uint64_t total_node_count = 0;
  std::uint64_t total_edge_count = 0;
  PlannerStatsCoverage label_coverage;
  PlannerStatsCoverage edge_count_coverage;
  std::uint64_t generation = 0;
  std::uint64_t segment_count = 0;
  std::uint64_t merged_segment_count = 0;
  std::uint64_t absent_segment_count = 0;
  std::uint64_t rejected_segment_count = 0;
  std::map<std::pair<std::uint32_t, std::string>, PropertyEngineStats> property_stats;
  std::map<std::uint32_t, NodeLabelPlannerStats> node_label_stats;
  std::map<std::uint32_t, TimestampEngineStats> timestamp_stats;
  std::map<std::uint64_t, EqualityIndexEngineStats> equality_index_stats;
  std::map<std::uint64_t, RangeIndexEngineStats> range_index_stats;
  std::map<std::uint64_t, CompoundIndexEngineStats> compound_index_stats;
  std::map<std::pair<PlannerStatsDirection, std::optional<std::uint32_t>>, AdjacencyEngineStats> adjacency_stats;
  // Filled by the read-state rebuild after the merge: per segment a staleness grade, and the worst (3 when
  // there is no segment).
  std::map<std::uint64_t, std::uint8_t> segment_staleness;
  std::uint8_t worst_staleness = 3;
};

// One segment of the view with what reading its statistics gave.
struct PlannerStatsSegmentInput {
  std::uint64_t segment_id = 0;
  PlannerStatsReadOutcome outcome;
};

// (segment id, index id, target tag, kind) -> the state of that index's sidecar in that segment.
using PlannerStatsIndexCoverage =
    std::map<std::tuple<std::uint64_t, std::uint64_t, PlannerStatsDeclaredIndexTarget, PlannerStatsDeclaredIndexKind>,
             DeclaredIndexRuntimeCoverageState>;

// `segments` in the view's order. Only Ready declarations get index entries.
EnginePlannerStats planner_stats_aggregate(std::uint64_t generation, std::span<const PlannerStatsSegmentInput> segments,
                                           std::span<const SecondaryIndexManifestEntry> declarations,
                                           const PlannerStatsIndexCoverage& index_runtime_coverage);

}  // namespace velvaroot
