/*
 * Encodes and decodes the planner statistics payload, and checks a decoded record against the
 * segment it claims to describe. planner_stats_validate runs the segment-level checks first.
 * planner_stats_validate_labels then builds the label to node count map, which the timestamp,
 * property and index checks use as their reference. Adjacency is checked last. Each check stops at
 * its first failure with one message, and nullopt means the check passed. Two shared helpers check
 * sorted frequency lists and range buckets, and both guard their sums against overflow.
 */
#include "stats/planner_stats_codec.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/msgpack_writer.hpp"
#include "stats/planner_stats_wire.hpp"

namespace velvaroot {

// ---- Payload ---------------------------------------------------------------------------------------

Result<std::vector<std::uint8_t>> planner_stats_encode_payload(const SegmentPlannerStatsV1& stats) {
  // The serializer appends to `out`, so on success the vector holds exactly the encoded record and
  // is returned as the payload.
  std::vector<std::uint8_t> out;
  MsgpackSerializer ser(out);
  // A write failure becomes the engine's serialization error, and no partial bytes are handed
  // back.
  if (auto written = msgpack_write_record(ser, stats); !written) {
    return fail(engine_error_from_serialization(std::move(written.error())));
  }
  return out;
}

std::expected<SegmentPlannerStatsV1, std::string> planner_stats_decode_payload(std::span<const std::uint8_t> payload) {
  MsgpackDeserializer de(payload);
  // Only the reader's display text survives a failure, so callers get a plain string rather than
  // an error object.
  auto stats = msgpack_read_record_with_defaults<SegmentPlannerStatsV1>(de);
  if (!stats) return std::unexpected(stats.error().display());
  return std::move(*stats);
}

// ---- Shared checks ---------------------------------------------------------------------------------

namespace {

// Byte-wise lexicographic order of two encoded keys, in which a key sorts before any longer key it
// prefixes. It is used for range bucket order and for min/max key bounds.
bool key_less(const PlannerStatsKey& a, const PlannerStatsKey& b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Both absent, or both present with min <= max.
template <class T, class Less>
bool bounds_consistent(const std::optional<T>& lo, const std::optional<T>& hi, Less less) {
  // One bound without the other is rejected, even when the bound that is present is plausible.
  if (lo.has_value() != hi.has_value()) return false;
  // Only hi < lo fails, so equal bounds pass. For example, lo 5 with hi 5 is accepted, but lo 6
  // with hi 5 is not.
  return !lo || !less(*hi, *lo);
}

// These message helpers keep the wording of failures shared by several sections uniform.
std::string inconsistent(std::string_view what) {
  return fmt::format("planner stats {} are inconsistent", what);
}
std::string overflow(std::string_view what) {
  return fmt::format("planner stats {} overflow", what);
}

}  // namespace

PlannerStatsCheck planner_stats_validate_sum(std::span<const ValueFrequency> entries, std::uint64_t total,
                                             std::string_view name) {
  // The cap is tested first, so an oversized list fails without being walked.
  if (entries.size() > kPlannerStatsTopCap) return fmt::format("planner stats {} exceed cap", name);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const ValueFrequency& prev = entries[i - 1];
    const ValueFrequency& cur = entries[i];
    // The required order is count descending, with ties broken by value_hash ascending. Identical
    // neighbours pass because >= is used. Example: counts 5, 5, 3 with hashes 2, 9, 1 pass,
    // because the two 5s tie with 9 >= 2 and then 3 < 5.
    const bool ordered = cur.count < prev.count || (cur.count == prev.count && cur.value_hash >= prev.value_hash);
    if (!ordered) return fmt::format("planner stats {} are not deterministically sorted", name);
  }
  std::uint64_t sum = 0;
  for (const ValueFrequency& e : entries) {
    // Headroom is tested before adding, so the running sum never wraps. A wrapped sum could
    // otherwise slip under `total`.
    if (sum > UINT64_MAX - e.count) return overflow(name);
    sum += e.count;
  }
  // Sampled lists may cover less than the total, so only an excess is an error.
  if (sum > total) return fmt::format("planner stats {} sum to {}, exceeds {}", name, sum, total);
  return std::nullopt;
}

PlannerStatsCheck planner_stats_validate_range_buckets(std::span<const RangeBucket> buckets, std::uint64_t total) {
  // With no buckets the total is never compared, so a summary may carry a count without a
  // histogram.
  if (buckets.empty()) return std::nullopt;
  for (std::size_t i = 1; i < buckets.size(); ++i) {
    // Equal upper keys in neighbouring buckets are allowed; only a strictly smaller key breaks the
    // order.
    if (key_less(buckets[i].upper_key, buckets[i - 1].upper_key)) {
      return std::string("planner stats range buckets are not sorted");
    }
  }
  std::uint64_t sum = 0;
  for (const RangeBucket& b : buckets) {
    if (sum > UINT64_MAX - b.count) return overflow("range bucket counts");
    sum += b.count;
  }
  // Unlike frequency lists, buckets must account for every counted value exactly.
  if (sum != total) return fmt::format("planner stats range buckets sum to {}, expected {}", sum, total);
  return std::nullopt;
}

// ---- Label, timestamp and adjacency sections -------------------------------------------------------

std::expected<PlannerStatsLabelCounts, std::string> planner_stats_validate_labels(const SegmentPlannerStatsV1& stats) {
  // n is the record's own node count. planner_stats_validate has already matched it with the
  // segment before this runs.
  const std::uint64_t n = stats.node_count;
  PlannerStatsLabelCounts counts;
  std::uint64_t sum = 0;
  for (const NodeLabelPlannerStats& e : stats.node_label_stats) {
    if (e.node_count == 0)
      return std::unexpected(fmt::format("planner stats label {} has zero node count", e.label_id));
    if (e.node_count > n) {
      return std::unexpected(fmt::format("planner stats label {} node count {} exceeds segment node count {}",
                                         e.label_id, e.node_count, n));
    }
    // The map serves both as the duplicate check and as the result later sections take as their
    // reference.
    if (!counts.emplace(e.label_id, e.node_count).second) {
      return std::unexpected(fmt::format("planner stats label {} appears more than once", e.label_id));
    }
    if (sum > UINT64_MAX - e.node_count) return std::unexpected(overflow("node label counts"));
    sum += e.node_count;
    if (!bounds_consistent(e.min_node_id, e.max_node_id, std::less<>{})) {
      return std::unexpected(inconsistent("node label id bounds"));
    }
    if (!bounds_consistent(e.min_updated_at_ms, e.max_updated_at_ms, std::less<>{})) {
      return std::unexpected(inconsistent("node label updated-at bounds"));
    }
  }
  // With zero or one label entry, the sum must equal n. Zero entries therefore demand an empty
  // segment, and one entry demands that every node carry that label.
  if (stats.node_label_stats.size() <= 1 && sum != n) {
    return std::unexpected(
        fmt::format("planner stats label counts sum to {}, expected {} for single-label stats", sum, n));
  }
  // Guards the 10 * n bound below from wrapping.
  if (n > UINT64_MAX / 10) return std::unexpected(std::string("planner stats label count bound overflow"));
  // Nodes may carry several labels, so the sum may exceed n, but not by more than tenfold.
  // Example: with n = 100, label counts 60, 50 and 40 sum to 150, which is inside [100, 1000].
  // Counts 60 and 30 sum to 90 and fail the lower bound.
  if (sum < n || sum > 10 * n) {
    return std::unexpected(
        fmt::format("planner stats label counts sum to {}, expected between {} and {}", sum, n, 10 * n));
  }
  return counts;
}

PlannerStatsCheck planner_stats_validate_timestamps(std::span<const TimestampPlannerStats> timestamps,
                                                    const PlannerStatsLabelCounts& label_node_counts) {
  // Tracks the label ids already met in this section, so that a repeated summary is reported.
  std::set<std::uint32_t> seen;
  for (const TimestampPlannerStats& t : timestamps) {
    const auto it = label_node_counts.find(t.label_id);
    if (it == label_node_counts.end()) {
      return fmt::format("planner stats timestamp section references unknown label {}", t.label_id);
    }
    if (!seen.insert(t.label_id).second) {
      return fmt::format("planner stats timestamp section repeats label {}", t.label_id);
    }
    // A label's timestamp summary must cover exactly the nodes that the label section counted for
    // it.
    if (t.count != it->second) {
      return fmt::format("planner stats timestamp count for label {} is {}, expected {}", t.label_id, t.count,
                         it->second);
    }
    if (t.min_ms > t.max_ms) return std::string("planner stats timestamp bounds are reversed");
    if (t.buckets.empty()) return std::string("planner stats timestamp summary has no buckets");
    for (std::size_t i = 1; i < t.buckets.size(); ++i) {
      if (t.buckets[i].upper_ms < t.buckets[i - 1].upper_ms) {
        return std::string("planner stats timestamp buckets are not sorted");
      }
    }
    std::uint64_t sum = 0;
    for (const TimestampBucket& b : t.buckets) {
      if (sum > UINT64_MAX - b.count) return overflow("timestamp bucket counts");
      sum += b.count;
    }
    // The buckets must account for every node of the label, mirroring the range bucket rule.
    if (sum != t.count) return fmt::format("planner stats timestamp buckets sum to {}, expected {}", sum, t.count);
  }
  return std::nullopt;
}

PlannerStatsCheck planner_stats_validate_adjacency(const SegmentPlannerStatsV1& stats) {
  const std::uint64_t e_total = stats.edge_count;
  // Keyed by direction plus an optional edge label, where nullopt is a direction's all-labels
  // entry.
  std::set<std::pair<PlannerStatsDirection, std::optional<std::uint32_t>>> seen;
  for (const AdjacencyPlannerStats& a : stats.adjacency_stats) {
    if (!seen.emplace(a.direction, a.edge_label_id).second) {
      return std::string("planner stats adjacency section repeats a direction/type");
    }
    if (a.source_node_count == 0 || a.total_edges == 0) {
      return std::string("planner stats adjacency section has empty counts");
    }
    // Each source node contributes at least one edge, so sources cannot outnumber edges.
    if (a.source_node_count > a.total_edges) {
      return std::string("planner stats adjacency source count exceeds total edge count");
    }
    if (a.total_edges > e_total) return std::string("planner stats adjacency total exceeds segment edge count");
    // Only the unlabelled entry of a direction must cover every edge; labelled entries are only
    // bounded by the total.
    if (!a.edge_label_id && a.total_edges != e_total) {
      return std::string("planner stats global adjacency total does not match edge count");
    }
    const auto within = [&](std::uint32_t v) { return v >= a.min_fanout && v <= a.max_fanout; };
    // Every listed source has at least one edge, and all three percentiles must lie within
    // [min_fanout, max_fanout]. For example, min 1 and max 40 with a p99 of 41 fails.
    if (a.min_fanout < 1 || a.min_fanout > a.max_fanout || !within(a.p50_fanout) || !within(a.p90_fanout) ||
        !within(a.p99_fanout)) {
      return std::string("planner stats adjacency fanout summary is inconsistent");
    }
    // A hub is one source node, so there cannot be more hubs than sources.
    if (a.top_hubs.size() > a.source_node_count) {
      return std::string("planner stats adjacency hub sample exceeds source count");
    }
    for (const NodeFanoutFrequency& h : a.top_hubs) {
      // A hub's count is one node's fanout, so it lies between 1 and max_fanout.
      if (h.count == 0 || h.count > a.max_fanout)
        return std::string("planner stats adjacency hub sample is inconsistent");
    }
  }
  return std::nullopt;
}

// ---- Property section ------------------------------------------------------------------------------

PlannerStatsCheck planner_stats_validate_properties(std::span<const PropertyPlannerStats> properties,
                                                    const PlannerStatsLabelCounts& label_node_counts) {
  // The keys are views into the elements of `properties`, which outlive this loop, so no strings
  // are copied for the duplicate check.
  std::set<std::pair<std::uint32_t, std::string_view>> seen;
  for (const PropertyPlannerStats& p : properties) {
    const std::string& key = p.prop_key;
    const auto it = label_node_counts.find(p.label_id);
    if (it == label_node_counts.end()) {
      return fmt::format("planner stats property {} references unknown label {}", key, p.label_id);
    }
    if (!seen.emplace(p.label_id, std::string_view(key)).second) {
      return fmt::format("planner stats property {} for label {} appears more than once", key, p.label_id);
    }
    const std::uint64_t present = p.present_count;
    // A property occurs at most once per node, so its count cannot exceed its label's node count.
    if (present > it->second) return fmt::format("planner stats property {} present count exceeds label count", key);
    if (p.null_count > present) return fmt::format("planner stats property {} null count exceeds present count", key);
    const ValueKindCounts& k = p.value_kind_counts;
    // The null kind counter and the separate null_count field must agree.
    if (k.null_count != p.null_count) return fmt::format("planner stats property {} null kind count mismatch", key);
    std::uint64_t sum = 0;
    for (std::uint64_t c : {k.null_count, k.bool_count, k.int_count, k.uint_count, k.float_count, k.string_count,
                            k.bytes_count, k.array_count, k.map_count}) {
      if (sum > UINT64_MAX - c) return overflow("value kind counts");
      sum += c;
    }
    // Every present value has exactly one kind, null included, so the nine kind counters must add
    // up to present.
    if (sum != present) {
      return fmt::format("planner stats property {} value-kind counts sum to {}, expected {}", key, sum, present);
    }
    if (p.exact_distinct_count && *p.exact_distinct_count > present) {
      return fmt::format("planner stats property {} exact distinct count exceeds present count", key);
    }
    if (p.distinct_lower_bound && *p.distinct_lower_bound > present) {
      return fmt::format("planner stats property {} distinct lower bound exceeds present count", key);
    }
    // Top values are value hashes with their counts among present values, so their sum is bounded
    // by present.
    if (auto bad = planner_stats_validate_sum(p.top_values, present, "property top values")) return bad;
    for (const RangeValueSummary& s : p.numeric_summaries) {
      if (s.count > present) return fmt::format("planner stats property {} numeric summary exceeds present count", key);
      // Bounds are compared as encoded key bytes with key_less.
      if (!bounds_consistent(s.min_key, s.max_key, key_less)) return inconsistent("property numeric bounds");
      // Each numeric summary's buckets must sum exactly to that summary's own count, not to
      // present.
      if (auto bad = planner_stats_validate_range_buckets(s.buckets, s.count)) return bad;
    }
  }
  return std::nullopt;
}

// ---- Index sections --------------------------------------------------------------------------------

PlannerStatsCheck planner_stats_validate_indexes(const SegmentPlannerStatsV1& stats,
                                                 const PlannerStatsLabelCounts& label_node_counts) {
  // Holds pointers into stats.declared_indexes, which stay valid for this call. A repeated id
  // fails before any index section is examined.
  std::map<std::uint64_t, const DeclaredIndexStatsFingerprint*> declarations;
  for (const DeclaredIndexStatsFingerprint& d : stats.declared_indexes) {
    if (!declarations.emplace(d.index_id, &d).second) {
      return fmt::format("planner stats declaration {} appears more than once", d.index_id);
    }
  }
  // The Outgoing and Incoming entries of one edge label count the same edges; the larger stands for both.
  PlannerStatsLabelCounts label_edge_counts;
  for (const AdjacencyPlannerStats& a : stats.adjacency_stats) {
    if (!a.edge_label_id) continue;
    // operator[] starts a new label at zero, and the max keeps the larger direction. Example:
    // label 7 with an outgoing total of 40 and an incoming total of 38 gets 40.
    std::uint64_t& slot = label_edge_counts[*a.edge_label_id];
    slot = std::max(slot, a.total_edges);
  }
  // Trimming to the size limit may empty the adjacency section, which alone knows the edge counts per
  // label. The writer's own trimmed sidecar must still read back, so edge-target entries are then not
  // bounded by a count that was dropped.
  const bool edge_counts_trimmed = stats.truncated && stats.adjacency_stats.empty() && stats.edge_count > 0;
  // Node-targeted declarations are bounded by the label's node count, and every other target by
  // the label's edge count. A label missing from the chosen map yields 0, so any postings on it
  // fail. When edge counts were trimmed away, the segment's whole edge count serves as the bound
  // instead.
  const auto target_count = [&](const DeclaredIndexStatsFingerprint& d) -> std::uint64_t {
    const auto target = static_cast<PlannerStatsDeclaredIndexTarget>(d.target);
    const bool node = target == PlannerStatsDeclaredIndexTarget::NodeProperty ||
                      target == PlannerStatsDeclaredIndexTarget::NodeFieldIndex;
    if (!node && edge_counts_trimmed) return stats.edge_count;
    const PlannerStatsLabelCounts& counts = node ? label_node_counts : label_edge_counts;
    const auto it = counts.find(d.target_label_id);
    return it == counts.end() ? 0 : it->second;
  };
  const auto find = [&](std::uint64_t id) -> const DeclaredIndexStatsFingerprint* {
    const auto it = declarations.find(id);
    return it == declarations.end() ? nullptr : it->second;
  };
  // The declaration's kind is compared in its one-byte stored form.
  constexpr std::uint8_t kEquality = static_cast<std::uint8_t>(PlannerStatsDeclaredIndexKind::Equality);
  constexpr std::uint8_t kRange = static_cast<std::uint8_t>(PlannerStatsDeclaredIndexKind::Range);

  std::set<std::uint64_t> seen;
  for (const EqualityIndexPlannerStats& e : stats.equality_index_stats) {
    const DeclaredIndexStatsFingerprint* d = find(e.index_id);
    if (d == nullptr) return fmt::format("planner stats equality index {} has no declaration", e.index_id);
    // The declaration match is tested before the duplicate test, so a repeated id whose record
    // does not match reports the mismatch.
    if (d->kind != kEquality || d->target_label_id != e.target_label_id || d->prop_key != e.prop_key) {
      return fmt::format("planner stats equality index {} declaration mismatch", e.index_id);
    }
    if (!seen.insert(e.index_id).second) {
      return fmt::format("planner stats equality index {} appears more than once", e.index_id);
    }
    if (e.total_postings > target_count(*d)) {
      return fmt::format("planner stats equality index {} postings exceed target count", e.index_id);
    }
    // Every value group holds at least one posting, so groups cannot outnumber postings.
    if (e.value_group_count > e.total_postings) {
      return fmt::format("planner stats equality index {} group count exceeds postings", e.index_id);
    }
    if (e.max_group_postings > e.total_postings) {
      return fmt::format("planner stats equality index {} max group exceeds postings", e.index_id);
    }
    // The heavy hitters are a sample of postings, so their counts may sum below total_postings but
    // never above it.
    if (auto bad = planner_stats_validate_sum(e.top_value_hashes, e.total_postings, "equality heavy hitters")) {
      return bad;
    }
  }

  // The set is cleared per section, so an id only has to be unique within its own section.
  seen.clear();
  for (const RangeIndexPlannerStats& r : stats.range_index_stats) {
    const DeclaredIndexStatsFingerprint* d = find(r.index_id);
    if (d == nullptr) return fmt::format("planner stats range index {} has no declaration", r.index_id);
    if (d->kind != kRange || d->target_label_id != r.target_label_id || d->prop_key != r.prop_key) {
      return fmt::format("planner stats range index {} declaration mismatch", r.index_id);
    }
    if (!seen.insert(r.index_id).second) {
      return fmt::format("planner stats range index {} appears more than once", r.index_id);
    }
    if (r.total_entries > target_count(*d)) {
      return fmt::format("planner stats range index {} entries exceed target count", r.index_id);
    }
    if (!bounds_consistent(r.min_key, r.max_key, key_less)) return inconsistent("range index bounds");
    // Range buckets must account for every entry of the index exactly.
    if (auto bad = planner_stats_validate_range_buckets(r.buckets, r.total_entries)) return bad;
  }

  seen.clear();
  for (const CompoundIndexPlannerStats& c : stats.compound_index_stats) {
    const DeclaredIndexStatsFingerprint* d = find(c.index_id);
    if (d == nullptr) return fmt::format("planner stats compound index {} has no declaration", c.index_id);
    // Compound entries are matched on target, kind, label and field layout, not on a property key.
    if (static_cast<std::uint8_t>(c.target) != d->target || static_cast<std::uint8_t>(c.kind) != d->kind ||
        c.target_label_id != d->target_label_id || c.field_fingerprint != d->field_fingerprint ||
        c.field_count != d->field_count) {
      return fmt::format("planner stats compound index {} declaration mismatch", c.index_id);
    }
    if (!seen.insert(c.index_id).second) {
      return fmt::format("planner stats compound index {} appears more than once", c.index_id);
    }
    if (c.total_postings > target_count(*d)) {
      return fmt::format("planner stats compound index {} postings exceed target count", c.index_id);
    }
    if (c.distinct_full_keys > c.total_postings) {
      return fmt::format("planner stats compound index {} distinct keys exceed postings", c.index_id);
    }
    for (const CompoundPrefixStats& p : c.prefix_stats) {
      // A prefix cannot have more distinct values than the full keys it prefixes.
      if (p.distinct_prefixes > c.distinct_full_keys) {
        return fmt::format("planner stats compound index {} prefix distinct count exceeds full keys", c.index_id);
      }
      if (p.max_postings_per_prefix > c.total_postings) {
        return fmt::format("planner stats compound index {} prefix max exceeds postings", c.index_id);
      }
      if (p.exact_prefix_postings.size() > kPlannerStatsExactPrefixCap) {
        return fmt::format("planner stats compound index {} exact prefix map exceeds cap", c.index_id);
      }
    }
    for (const CompoundRangeStats& r : c.range_stats) {
      if (r.total_numeric_entries > c.total_postings) {
        return fmt::format("planner stats compound index {} range entries exceed postings", c.index_id);
      }
      if (!bounds_consistent(r.min_key, r.max_key, key_less)) return inconsistent("compound range bounds");
      // Each range summary's buckets sum to that summary's numeric entry count.
      if (auto bad = planner_stats_validate_range_buckets(r.buckets, r.total_numeric_entries)) return bad;
    }
  }
  return std::nullopt;
}

// ---- The whole payload -----------------------------------------------------------------------------

PlannerStatsCheck planner_stats_validate(const SegmentPlannerStatsV1& stats, std::uint64_t segment_id,
                                         std::uint64_t node_count, std::uint64_t edge_count) {
  // Version, identity and size checks run first, so no section check judges a payload written for
  // another segment or layout.
  if (stats.format_version != kPlannerStatsFormatVersion) {
    return fmt::format("planner stats payload version mismatch: {}", stats.format_version);
  }
  if (stats.segment_id != segment_id) {
    return fmt::format("planner stats segment id mismatch: expected {}, got {}", segment_id, stats.segment_id);
  }
  if (stats.node_count != node_count) {
    return fmt::format("planner stats node count mismatch: expected {}, got {}", node_count, stats.node_count);
  }
  if (stats.edge_count != edge_count) {
    return fmt::format("planner stats edge count mismatch: expected {}, got {}", edge_count, stats.edge_count);
  }
  if (stats.general_property_sampled_node_count > stats.node_count) {
    return std::string("planner stats sampled node count exceeds node count");
  }
  if (stats.general_property_stats_complete && stats.general_property_sampled_node_count != stats.node_count) {
    return std::string("planner stats complete property section has partial sample count");
  }
  // The sample is bounded both by its cap and by the node count.
  if (stats.node_id_sample.size() > kPlannerStatsNodeIdSampleCap || stats.node_id_sample.size() > stats.node_count) {
    return std::string("planner stats node id sample exceeds allowed size");
  }
  // Non-decreasing order is required, as std::is_sorted tests it.
  if (!std::is_sorted(stats.node_id_sample.begin(), stats.node_id_sample.end())) {
    return std::string("planner stats node id sample is not sorted");
  }
  // The label section runs first, because its label to node count map is the reference for the
  // timestamp, property and index checks.
  auto label_counts = planner_stats_validate_labels(stats);
  if (!label_counts) return std::move(label_counts.error());
  if (auto bad = planner_stats_validate_timestamps(stats.timestamp_stats, *label_counts)) return bad;
  if (auto bad = planner_stats_validate_properties(stats.property_stats, *label_counts)) return bad;
  if (auto bad = planner_stats_validate_indexes(stats, *label_counts)) return bad;
  // Adjacency depends only on the record's own edge count, so it runs last, and its result is the
  // overall result.
  return planner_stats_validate_adjacency(stats);
}

}  // namespace velvaroot
