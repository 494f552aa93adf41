// The MessagePack payload of "planner_stats.dat" and the consistency checks a payload must pass before
// its statistics are used.
//
// Encoding writes the positional form only (records as arrays of their fields, shortest integer forms,
// enums as names, byte strings as arrays of integers), so equal statistics give identical bytes. Decoding
// accepts the array, map and bin forms of msgpack_record.hpp under a nesting budget of 1024.
//
// Decoding and checking yield either the statistics or one failure text, exactly as the reader or the
// check words it and never prefixed: a segment whose statistics fail keeps that text as the reason its
// statistics component is unusable.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "stats/planner_stats.hpp"

namespace velvaroot {

// The payload bytes: exactly one MessagePack value. SerializationError only when the buffer cannot grow.
Result<std::vector<std::uint8_t>> planner_stats_encode_payload(const SegmentPlannerStatsV1& stats);

// One top-level record from the start of `payload` (bytes after it are ignored), or the reader's text.
std::expected<SegmentPlannerStatsV1, std::string> planner_stats_decode_payload(std::span<const std::uint8_t> payload);

// A check passes with nullopt and fails with its message.
using PlannerStatsCheck = std::optional<std::string>;
// Node label id -> the label's node count, as the label section states it.
using PlannerStatsLabelCounts = std::map<std::uint32_t, std::uint64_t>;

// At most 32 (key, count) entries, counts descending with ties by key ascending, summing without overflow
// to at most `total`. `name` names the list in the messages ("equality heavy hitters").
PlannerStatsCheck planner_stats_validate_sum(std::span<const ValueFrequency> entries, std::uint64_t total,
                                             std::string_view name);
// Empty passes; else upper keys non-decreasing byte-wise and counts summing exactly to `total`.
PlannerStatsCheck planner_stats_validate_range_buckets(std::span<const RangeBucket> buckets, std::uint64_t total);

std::expected<PlannerStatsLabelCounts, std::string> planner_stats_validate_labels(const SegmentPlannerStatsV1& stats);
PlannerStatsCheck planner_stats_validate_timestamps(std::span<const TimestampPlannerStats> timestamps,
                                                    const PlannerStatsLabelCounts& label_node_counts);
PlannerStatsCheck planner_stats_validate_properties(std::span<const PropertyPlannerStats> properties,
                                                    const PlannerStatsLabelCounts& label_node_counts);
// Declared indexes, then the equality, range and compound sections against their declarations.
PlannerStatsCheck planner_stats_validate_indexes(const SegmentPlannerStatsV1& stats,
                                                 const PlannerStatsLabelCounts& label_node_counts);
PlannerStatsCheck planner_stats_validate_adjacency(const SegmentPlannerStatsV1& stats);

// Every check in order against the segment the statistics claim to describe: version, segment id, node
// and edge counts, sampling counts, node id sample, then the label, timestamp, property, index and
// adjacency sections. The record's declaration fingerprint is never compared with current declarations.
PlannerStatsCheck planner_stats_validate(const SegmentPlannerStatsV1& stats, std::uint64_t segment_id,
                                         std::uint64_t node_count, std::uint64_t edge_count);

}  // namespace velvaroot
