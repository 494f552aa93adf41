// Per-segment planner statistics: the records one segment's "planner_stats.dat" holds, and the outcome of
// reading them back.
//
// Every record is written as a MessagePack array of its fields in the order they are declared below
// (planner_stats_codec.hpp); the field order is therefore part of the stored format and must not change.
// Counts are unsigned 64-bit, label ids unsigned 32-bit, times signed 64-bit milliseconds. The 24-byte keys
// are NumericRangeSortKey bytes, ordered byte-wise.
//
// Limits the builders keep and the checks rely on: at most 1024 sampled node ids, 64 buckets of any
// histogram, 32 top values / top value hashes / hubs, 4096 exactly counted distinct hashes and numeric
// values per (label, property), one numeric summary per property, 256 general properties per label, 4096
// exact prefixes per compound prefix length, 1 to 8 compound fields.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "index/index_identity.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

inline constexpr std::uint32_t kPlannerStatsFormatVersion = 2;
inline constexpr std::size_t kPlannerStatsNodeIdSampleCap = 1024;
inline constexpr std::size_t kPlannerStatsBucketCap = 64;
inline constexpr std::size_t kPlannerStatsTopCap = 32;
inline constexpr std::size_t kPlannerStatsDistinctCap = 4096;
inline constexpr std::size_t kPlannerStatsNumericCap = 4096;
inline constexpr std::size_t kPlannerStatsGeneralPerLabelCap = 256;
inline constexpr std::size_t kPlannerStatsSketchCap = 1024;
inline constexpr std::size_t kPlannerStatsExactPrefixCap = 4096;
inline constexpr std::size_t kPlannerStatsCompactionSampleNodes = 1024;
inline constexpr std::uint64_t kPlannerStatsCompactionSampleBytes = 4194304;

using PlannerStatsKey = std::array<std::uint8_t, 24>;

enum class PlannerStatsBuildKind : std::uint8_t { Flush = 0, Compaction = 1, SecondaryIndexRefresh = 2 };
enum class PlannerStatsDeclaredIndexKind : std::uint8_t { Equality = 0, Range = 1 };
// Numbered like the targets of SecondaryIndexTarget.
enum class PlannerStatsDeclaredIndexTarget : std::uint8_t {
  NodeProperty = 0,
  EdgeProperty = 1,
  NodeFieldIndex = 2,
  EdgeFieldIndex = 3
};
enum class PlannerStatsDirection : std::uint8_t { Outgoing = 0, Incoming = 1 };
// The declared reasons order before the general one within a label.
enum class PropertyStatsTrackedReason : std::uint8_t {
  DeclaredEquality = 0,
  DeclaredRange = 1,
  DeclaredEqualityAndRange = 2,
  GeneralTopProperty = 3
};
// DeclaredIndexRuntimeCoverageState (Available, Missing, Corrupt, Unknown) is the segment reader's.

// The declared-index record is the index layer's DeclaredIndexStatsFingerprint: its `kind` holds 0 for
// equality and 1 for range, its `target` the target tag, exactly the variant numbers of the two enums above.

struct NodeLabelPlannerStats {
  std::uint32_t label_id = 0;
  std::uint64_t node_count = 0;
  std::optional<std::uint64_t> min_node_id;
  std::optional<std::uint64_t> max_node_id;
  std::optional<std::int64_t> min_updated_at_ms;
  std::optional<std::int64_t> max_updated_at_ms;
  friend bool operator==(const NodeLabelPlannerStats&, const NodeLabelPlannerStats&) = default;
};

struct TimestampBucket {
  std::int64_t upper_ms = 0;
  std::uint64_t count = 0;
  friend bool operator==(const TimestampBucket&, const TimestampBucket&) = default;
};

struct TimestampPlannerStats {
  std::uint32_t label_id = 0;
  std::uint64_t count = 0;
  std::int64_t min_ms = 0;
  std::int64_t max_ms = 0;
  std::vector<TimestampBucket> buckets;
  friend bool operator==(const TimestampPlannerStats&, const TimestampPlannerStats&) = default;
};

struct ValueFrequency {
  std::uint64_t value_hash = 0;
  std::uint64_t count = 0;
  friend bool operator==(const ValueFrequency&, const ValueFrequency&) = default;
};

struct ValueKindCounts {
  std::uint64_t null_count = 0;
  std::uint64_t bool_count = 0;
  std::uint64_t int_count = 0;
  std::uint64_t uint_count = 0;
  std::uint64_t float_count = 0;
  std::uint64_t string_count = 0;
  std::uint64_t bytes_count = 0;
  std::uint64_t array_count = 0;
  std::uint64_t map_count = 0;
  friend bool operator==(const ValueKindCounts&, const ValueKindCounts&) = default;
};

struct RangeBucket {
  PlannerStatsKey upper_key{};
  std::uint64_t count = 0;
  friend bool operator==(const RangeBucket&, const RangeBucket&) = default;
};

struct RangeValueSummary {
  std::uint64_t count = 0;
  std::optional<PlannerStatsKey> min_key;
  std::optional<PlannerStatsKey> max_key;
  std::vector<RangeBucket> buckets;
  friend bool operator==(const RangeValueSummary&, const RangeValueSummary&) = default;
};

struct PropertyPlannerStats {
  std::uint32_t label_id = 0;
  std::string prop_key;
  PropertyStatsTrackedReason tracked_reason = PropertyStatsTrackedReason::DeclaredEquality;
  std::uint64_t present_count = 0;
  std::uint64_t null_count = 0;
  ValueKindCounts value_kind_counts;
  std::optional<std::uint64_t> exact_distinct_count;
  std::optional<std::uint64_t> distinct_lower_bound;
  std::vector<ValueFrequency> top_values;
  std::vector<RangeValueSummary> numeric_summaries;
  friend bool operator==(const PropertyPlannerStats&, const PropertyPlannerStats&) = default;
};

struct EqualityIndexPlannerStats {
  std::uint64_t index_id = 0;
  std::uint32_t target_label_id = 0;
  std::string prop_key;
  std::uint64_t total_postings = 0;
  std::uint64_t value_group_count = 0;
  std::uint64_t max_group_postings = 0;
  std::vector<ValueFrequency> top_value_hashes;
  bool sidecar_present_at_build = true;
  friend bool operator==(const EqualityIndexPlannerStats&, const EqualityIndexPlannerStats&) = default;
};

struct RangeIndexPlannerStats {
  std::uint64_t index_id = 0;
  std::uint32_t target_label_id = 0;
  std::string prop_key;
  std::uint64_t total_entries = 0;
  std::optional<PlannerStatsKey> min_key;
  std::optional<PlannerStatsKey> max_key;
  std::vector<RangeBucket> buckets;
  bool sidecar_present_at_build = true;
  friend bool operator==(const RangeIndexPlannerStats&, const RangeIndexPlannerStats&) = default;
};

struct CompoundExactPrefixStat {
  std::vector<std::uint8_t> encoded_prefix;
  std::uint64_t postings = 0;
  friend bool operator==(const CompoundExactPrefixStat&, const CompoundExactPrefixStat&) = default;
};

struct CompoundPrefixStats {
  std::uint16_t prefix_len = 0;
  std::uint64_t distinct_prefixes = 0;
  std::uint64_t max_postings_per_prefix = 0;
  std::vector<CompoundExactPrefixStat> exact_prefix_postings;
  friend bool operator==(const CompoundPrefixStats&, const CompoundPrefixStats&) = default;
};

struct CompoundRangeStats {
  std::uint16_t equality_prefix_len = 0;
  std::uint16_t range_field_ordinal = 0;
  std::uint64_t total_numeric_entries = 0;
  std::optional<PlannerStatsKey> min_key;
  std::optional<PlannerStatsKey> max_key;
  std::vector<RangeBucket> buckets;
  friend bool operator==(const CompoundRangeStats&, const CompoundRangeStats&) = default;
};

struct CompoundIndexPlannerStats {
  std::uint64_t index_id = 0;
  PlannerStatsDeclaredIndexTarget target = PlannerStatsDeclaredIndexTarget::NodeFieldIndex;
  std::uint32_t target_label_id = 0;
  PlannerStatsDeclaredIndexKind kind = PlannerStatsDeclaredIndexKind::Equality;
  std::uint64_t field_fingerprint = 0;
  std::uint16_t field_count = 0;
  std::uint64_t total_postings = 0;
  std::uint64_t distinct_full_keys = 0;
  std::vector<CompoundPrefixStats> prefix_stats;
  std::vector<CompoundRangeStats> range_stats;
  DeclaredIndexRuntimeCoverageState coverage = DeclaredIndexRuntimeCoverageState::Available;
  friend bool operator==(const CompoundIndexPlannerStats&, const CompoundIndexPlannerStats&) = default;
};

struct NodeFanoutFrequency {
  std::uint64_t node_id = 0;
  std::uint32_t count = 0;
  friend bool operator==(const NodeFanoutFrequency&, const NodeFanoutFrequency&) = default;
};

struct AdjacencyPlannerStats {
  PlannerStatsDirection direction = PlannerStatsDirection::Outgoing;
  std::optional<std::uint32_t> edge_label_id;  // absent: all edge labels together
  std::uint64_t source_node_count = 0;
  std::uint64_t total_edges = 0;
  std::uint32_t min_fanout = 0;
  std::uint32_t max_fanout = 0;
  std::uint32_t p50_fanout = 0;
  std::uint32_t p90_fanout = 0;
  std::uint32_t p99_fanout = 0;
  std::vector<NodeFanoutFrequency> top_hubs;
  friend bool operator==(const AdjacencyPlannerStats&, const AdjacencyPlannerStats&) = default;
};

struct SegmentPlannerStatsV1 {
  std::uint32_t format_version = kPlannerStatsFormatVersion;
  std::uint64_t segment_id = 0;
  PlannerStatsBuildKind build_kind = PlannerStatsBuildKind::Flush;
  std::int64_t built_at_ms = 0;
  std::uint64_t declaration_fingerprint = 0;
  std::vector<DeclaredIndexStatsFingerprint> declared_indexes;
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  bool truncated = false;
  bool general_property_stats_complete = true;
  std::uint64_t general_property_sampled_node_count = 0;
  std::uint64_t general_property_sampled_raw_bytes = 0;
  bool general_property_budget_exhausted = false;
  std::vector<NodeLabelPlannerStats> node_label_stats;
  std::vector<TimestampPlannerStats> timestamp_stats;
  std::vector<PropertyPlannerStats> property_stats;
  std::vector<EqualityIndexPlannerStats> equality_index_stats;
  std::vector<RangeIndexPlannerStats> range_index_stats;
  std::vector<AdjacencyPlannerStats> adjacency_stats;
  std::vector<std::uint64_t> node_id_sample;
  std::vector<CompoundIndexPlannerStats> compound_index_stats;
  friend bool operator==(const SegmentPlannerStatsV1&, const SegmentPlannerStatsV1&) = default;
};

// What reading one segment's statistics yields: the checked statistics, nothing (no sidecar, or an empty
// one), or the one failure text of the first envelope, decode or content check that failed. Reading never
// produces an engine error: statistics are advisory and a bad sidecar never keeps a segment from opening.
struct PlannerStatsReadOutcome {
  enum class State : std::uint8_t { Absent, Loaded, Failed };
  State state = State::Absent;
  std::shared_ptr<const SegmentPlannerStatsV1> stats;  // Loaded only
  std::string failure;                                 // Failed only

  static PlannerStatsReadOutcome absent() { return {}; }
  static PlannerStatsReadOutcome loaded(SegmentPlannerStatsV1 stats) {
    return {State::Loaded, std::make_shared<const SegmentPlannerStatsV1>(std::move(stats)), {}};
  }
  static PlannerStatsReadOutcome failed(std::string text) { return {State::Failed, nullptr, std::move(text)}; }
};

// Counts add with saturation throughout the statistics.
constexpr std::uint64_t planner_stats_sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace velvaroot
