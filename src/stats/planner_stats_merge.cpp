/*
 * Folds the planner statistics of every segment in a view into engine-wide statistics and records,
 * for each figure, which segments back it. planner_stats_aggregate walks the segments in order,
 * skips those without stats, and combines counts with saturating adds and bounds by widening. It
 * hands each merged segment to IndexMerge, which does the same for declared indexes but accepts a
 * segment's index stats only when they match a Ready declaration, the segment's declared list and
 * the runtime coverage map. Each figure has a CoverageBuilder, and finish() splits the view's ids
 * into covered, missing and unknown once every segment is seen.
 */
#include "stats/planner_stats_merge.hpp"

#include <algorithm>

#include "index/index_identity.hpp"

namespace velvaroot {

namespace {

// Clamps at UINT32_MAX instead of wrapping: a > UINT32_MAX - b is exactly the case where a + b
// would overflow.
constexpr std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) noexcept {
  return a > UINT32_MAX - b ? UINT32_MAX : a + b;
}

bool stats_key_less(const PlannerStatsKey& a, const PlannerStatsKey& b) noexcept {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Takes the present side when only one is; otherwise `pick_second(a, b)` decides.
template <class T, class PickSecond>
void merge_bound(std::optional<T>& into, const std::optional<T>& other, PickSecond pick_second) {
  if (!other) return;
  if (!into || pick_second(*into, *other)) into = other;
}

// Replaces into only when other is strictly smaller byte-wise, so on a tie the existing key stays.
void merge_min_key(std::optional<PlannerStatsKey>& into, const std::optional<PlannerStatsKey>& other) {
  merge_bound(into, other, [](const PlannerStatsKey& a, const PlannerStatsKey& b) { return stats_key_less(b, a); });
}
void merge_max_key(std::optional<PlannerStatsKey>& into, const std::optional<PlannerStatsKey>& other) {
  merge_bound(into, other, [](const PlannerStatsKey& a, const PlannerStatsKey& b) { return stats_key_less(a, b); });
}

// A coverage while the merge runs: the covered and the missing segment ids.
class CoverageBuilder {
 public:
  // cover and miss keep the two sets disjoint; the latest call for a segment wins.
  void cover(std::uint64_t s) {
    missing_.erase(s);
    covered_.insert(s);
  }
  void miss(std::uint64_t s) {
    covered_.erase(s);
    missing_.insert(s);
  }
  // Covered and missing ids come out ascending, from the sets. Unknown lists, in view order, each
  // view id that was never covered or missed, such as a segment whose stats were absent or
  // rejected.
  PlannerStatsCoverage finish(std::span<const std::uint64_t> view_ids) const {
    PlannerStatsCoverage out;
    out.covered_segments.assign(covered_.begin(), covered_.end());
    out.missing_segments.assign(missing_.begin(), missing_.end());
    for (std::uint64_t id : view_ids) {
      if (!covered_.contains(id) && !missing_.contains(id)) out.unknown_segments.push_back(id);
    }
    return out;
  }

 private:
  std::set<std::uint64_t> covered_;
  std::set<std::uint64_t> missing_;
};

using DeclaredKey =
    std::tuple<std::uint64_t, std::uint8_t, std::uint8_t, std::uint32_t, std::string, std::uint64_t, std::uint16_t>;
// The full identity of a declared index as a segment recorded it. Property declarations are looked
// up with fingerprint and field count 0, and compound ones with an empty property key.
DeclaredKey declared_key(const DeclaredIndexStatsFingerprint& d) {
  return {d.index_id, d.target, d.kind, d.target_label_id, d.prop_key, d.field_fingerprint, d.field_count};
}

struct PropertyDeclaration {
  std::string prop_key;
  std::uint32_t label_id = 0;
  PlannerStatsDeclaredIndexTarget target = PlannerStatsDeclaredIndexTarget::NodeProperty;
};
struct CompoundDeclaration {
  std::uint64_t field_fingerprint = 0;
  std::uint32_t label_id = 0;
  std::uint16_t field_count = 0;
  PlannerStatsDeclaredIndexTarget target = PlannerStatsDeclaredIndexTarget::NodeFieldIndex;
  PlannerStatsDeclaredIndexKind kind = PlannerStatsDeclaredIndexKind::Equality;
};

// The declared-index half of the merge.
class IndexMerge {
 public:
  // Only Ready declarations enter the three tables. Field-index targets go to compound_; other
  // targets go to equality_ when the kind is Equality and to range_ otherwise. Every such
  // declaration then gets an output entry up front, so an index with no accepted segment stats
  // still appears with zero counts.
  IndexMerge(std::span<const SecondaryIndexManifestEntry> declarations, const PlannerStatsIndexCoverage& runtime,
             EnginePlannerStats& out)
      : runtime_(runtime), out_(out) {
    for (const SecondaryIndexManifestEntry& d : declarations) {
      if (d.state != SecondaryIndexState::Ready) continue;
      const auto target = static_cast<PlannerStatsDeclaredIndexTarget>(d.target.target.index());
      if (d.target.is_field_index()) {
        compound_[d.index_id] = {secondary_index_declaration_fingerprint(d), d.target.label_id(),
                                 static_cast<std::uint16_t>(d.target.field_list().size()), target,
                                 static_cast<PlannerStatsDeclaredIndexKind>(d.kind)};
      } else {
        auto& table = d.kind == SecondaryIndexKind::Equality ? equality_ : range_;
        const auto fields = d.target.field_list();
        // The property key is read from the first field's Property alternative.
        table[d.index_id] = {std::get<SecondaryIndexFieldManifest::Property>(fields.front().field).key,
                             d.target.label_id(), target};
      }
    }
    for (const auto& [id, d] : equality_) {
      EqualityIndexEngineStats e;
      e.index_id = id;
      e.target_label_id = d.label_id;
      e.prop_key = d.prop_key;
      out_.equality_index_stats[id] = std::move(e);
    }
    for (const auto& [id, d] : range_) {
      RangeIndexEngineStats e;
      e.index_id = id;
      e.target_label_id = d.label_id;
      e.prop_key = d.prop_key;
      out_.range_index_stats[id] = std::move(e);
    }
    for (const auto& [id, d] : compound_) {
      CompoundIndexEngineStats e;
      e.index_id = id;
      e.target = d.target;
      e.kind = d.kind;
      e.target_label_id = d.label_id;
      e.field_fingerprint = d.field_fingerprint;
      e.field_count = d.field_count;
      out_.compound_index_stats[id] = std::move(e);
    }
  }

  // Folds one merged segment's index stats. declared is the identity set the segment recorded.
  // available requires an Available entry for (segment, index, target, kind) in the runtime map; a
  // missing entry counts as unavailable.
  void segment(std::uint64_t s, const SegmentPlannerStatsV1& stats) {
    std::set<DeclaredKey> declared;
    for (const DeclaredIndexStatsFingerprint& d : stats.declared_indexes) declared.insert(declared_key(d));
    const auto available = [&](std::uint64_t index, PlannerStatsDeclaredIndexTarget target,
                               PlannerStatsDeclaredIndexKind kind) {
      const auto it = runtime_.find({s, index, target, kind});
      return it != runtime_.end() && it->second == DeclaredIndexRuntimeCoverageState::Available;
    };
    // A property index's stats are accepted only when the sidecar was present at build, label and
    // key match the current declaration, the segment declared the same identity, and runtime
    // coverage is Available. Any failure marks the segment missing for that index.
    const auto property_accepted = [&](std::uint64_t index, const PropertyDeclaration& d, bool present,
                                       std::uint32_t label, const std::string& key,
                                       PlannerStatsDeclaredIndexKind kind) {
      return present && label == d.label_id && key == d.prop_key &&
             declared.contains(DeclaredKey{index, static_cast<std::uint8_t>(d.target), static_cast<std::uint8_t>(kind),
                                           d.label_id, d.prop_key, 0, 0}) &&
             available(index, d.target, kind);
    };

    // Only the first stats entry per index id in each section is used; later duplicates are
    // ignored. Stats whose id has no Ready declaration are skipped without touching coverage.
    std::set<std::uint64_t> seen;
    for (const EqualityIndexPlannerStats& e : stats.equality_index_stats) {
      if (!seen.insert(e.index_id).second) continue;
      const auto decl = equality_.find(e.index_id);
      if (decl == equality_.end()) continue;
      EqualityIndexEngineStats& engine = out_.equality_index_stats[e.index_id];
      if (!property_accepted(e.index_id, decl->second, e.sidecar_present_at_build, e.target_label_id, e.prop_key,
                             PlannerStatsDeclaredIndexKind::Equality)) {
        coverage_[{0, e.index_id}].miss(s);
        continue;
      }
      coverage_[{0, e.index_id}].cover(s);
      engine.total_postings = planner_stats_sat_add(engine.total_postings, e.total_postings);
      engine.value_group_count = planner_stats_sat_add(engine.value_group_count, e.value_group_count);
      engine.max_group_postings = std::max(engine.max_group_postings, e.max_group_postings);
      // The segment summary keeps its own totals and top values. value_counts only sums top-list
      // counts, so values outside each segment's top list are not counted there.
      SegmentEqualitySummary summary{e.total_postings, e.value_group_count, {}, 0};
      for (const ValueFrequency& v : e.top_value_hashes) {
        std::uint64_t& c = engine.value_counts[v.value_hash];
        c = planner_stats_sat_add(c, v.count);
        summary.top_value_postings[v.value_hash] = v.count;
        summary.top_postings_total = planner_stats_sat_add(summary.top_postings_total, v.count);
      }
      engine.segments[s] = std::move(summary);
    }

    seen.clear();
    for (const RangeIndexPlannerStats& r : stats.range_index_stats) {
      if (!seen.insert(r.index_id).second) continue;
      const auto decl = range_.find(r.index_id);
      if (decl == range_.end()) continue;
      RangeIndexEngineStats& engine = out_.range_index_stats[r.index_id];
      if (!property_accepted(r.index_id, decl->second, r.sidecar_present_at_build, r.target_label_id, r.prop_key,
                             PlannerStatsDeclaredIndexKind::Range)) {
        coverage_[{1, r.index_id}].miss(s);
        continue;
      }
      coverage_[{1, r.index_id}].cover(s);
      engine.total_entries = planner_stats_sat_add(engine.total_entries, r.total_entries);
      merge_min_key(engine.min_key, r.min_key);
      merge_max_key(engine.max_key, r.max_key);
      // Each segment's buckets are kept in its summary rather than merged into the engine-wide
      // figures.
      engine.segments[s] = SegmentRangeSummary{r.total_entries, r.min_key, r.max_key, r.buckets};
    }

    seen.clear();
    for (const CompoundIndexPlannerStats& c : stats.compound_index_stats) {
      if (!seen.insert(c.index_id).second) continue;
      const auto decl = compound_.find(c.index_id);
      if (decl == compound_.end()) continue;
      const CompoundDeclaration& d = decl->second;
      CompoundIndexEngineStats& engine = out_.compound_index_stats[c.index_id];
      // Compound stats must match the declaration on target, label, kind, field fingerprint and
      // field count. They must also appear in the segment's declared list under the same identity
      // with an empty property key, and be runtime Available.
      const bool accepted = c.target == d.target && c.target_label_id == d.label_id && c.kind == d.kind &&
                            c.field_fingerprint == d.field_fingerprint && c.field_count == d.field_count &&
                            declared.contains(DeclaredKey{c.index_id, static_cast<std::uint8_t>(c.target),
                                                          static_cast<std::uint8_t>(c.kind), d.label_id, std::string(),
                                                          d.field_fingerprint, d.field_count}) &&
                            available(c.index_id, c.target, c.kind);
      if (!accepted) {
        coverage_[{2, c.index_id}].miss(s);
        continue;
      }
      coverage_[{2, c.index_id}].cover(s);
      engine.total_postings = planner_stats_sat_add(engine.total_postings, c.total_postings);
      engine.distinct_full_keys = planner_stats_sat_add(engine.distinct_full_keys, c.distinct_full_keys);
      merge_prefixes(engine, c);
      merge_ranges(engine, c);
      // The segment's whole compound stats are copied into its per-segment entry.
      engine.segments[s] = c;
    }
  }

  // Must run after every segment. operator[] gives an empty builder to an index no segment
  // touched, so all of its view ids come out unknown.
  void finish(std::span<const std::uint64_t> view_ids) {
    for (auto& [id, e] : out_.equality_index_stats) e.coverage = coverage_[{0, id}].finish(view_ids);
    for (auto& [id, e] : out_.range_index_stats) e.coverage = coverage_[{1, id}].finish(view_ids);
    for (auto& [id, e] : out_.compound_index_stats) e.coverage = coverage_[{2, id}].finish(view_ids);
  }

 private:
  // Merges per prefix length: distinct counts are summed and maxima maxed. The exact list survives
  // only while each segment's list is complete (size equal to its distinct count) and the union
  // stays within the cap. Otherwise the length joins incomplete_prefix_lens, its list is cleared,
  // and later segments never rebuild it. Example: lists {a:2, b:1} and {b:3, c:1} combine to a:2,
  // b:4, c:1 in byte order while distinct_prefixes becomes 4, so after a merge distinct no longer
  // equals the list length.
  static void merge_prefixes(CompoundIndexEngineStats& engine, const CompoundIndexPlannerStats& c) {
    for (const CompoundPrefixStats& p : c.prefix_stats) {
      auto it = std::find_if(engine.prefix_stats.begin(), engine.prefix_stats.end(),
                             [&](const CompoundPrefixStats& e) { return e.prefix_len == p.prefix_len; });
      if (it == engine.prefix_stats.end()) {
        engine.prefix_stats.push_back({p.prefix_len, 0, 0, {}});
        it = std::prev(engine.prefix_stats.end());
      }
      it->distinct_prefixes = planner_stats_sat_add(it->distinct_prefixes, p.distinct_prefixes);
      it->max_postings_per_prefix = std::max(it->max_postings_per_prefix, p.max_postings_per_prefix);
      if (engine.incomplete_prefix_lens.contains(p.prefix_len)) continue;
      if (p.exact_prefix_postings.size() != p.distinct_prefixes) {
        engine.incomplete_prefix_lens.insert(p.prefix_len);
        it->exact_prefix_postings.clear();
        continue;
      }
      std::map<std::vector<std::uint8_t>, std::uint64_t> combined;
      bool overflowed = false;
      using PrefixList = const std::vector<CompoundExactPrefixStat>*;
      // The engine's current list and the segment's are summed into one map keyed by prefix bytes;
      // iteration stops as soon as the union holds more than the cap.
      for (PrefixList list : {PrefixList(&it->exact_prefix_postings), PrefixList(&p.exact_prefix_postings)}) {
        for (const CompoundExactPrefixStat& e : *list) {
          std::uint64_t& postings = combined[e.encoded_prefix];
          postings = planner_stats_sat_add(postings, e.postings);
          if (combined.size() > kPlannerStatsExactPrefixCap) {
            overflowed = true;
            break;
          }
        }
        if (overflowed) break;
      }
      it->exact_prefix_postings.clear();
      if (overflowed) {
        engine.incomplete_prefix_lens.insert(p.prefix_len);
        continue;
      }
      for (auto& [prefix, postings] : combined) it->exact_prefix_postings.push_back({prefix, postings});
    }
    // Keeps prefix_stats ascending by prefix_len after new lengths were appended at the end.
    std::stable_sort(engine.prefix_stats.begin(), engine.prefix_stats.end(),
                     [](const auto& a, const auto& b) { return a.prefix_len < b.prefix_len; });
  }

  // Range stats are matched on (equality prefix length, range field ordinal). Totals are summed
  // and bounds widened, but buckets are not re-bucketed. Each segment's buckets are appended and
  // the list is stable-sorted by upper key, so it grows with every segment and equal upper keys
  // keep earlier segments first.
  static void merge_ranges(CompoundIndexEngineStats& engine, const CompoundIndexPlannerStats& c) {
    for (const CompoundRangeStats& r : c.range_stats) {
      auto it = std::find_if(engine.range_stats.begin(), engine.range_stats.end(), [&](const CompoundRangeStats& e) {
        return e.equality_prefix_len == r.equality_prefix_len && e.range_field_ordinal == r.range_field_ordinal;
      });
      if (it == engine.range_stats.end()) {
        engine.range_stats.push_back({r.equality_prefix_len, r.range_field_ordinal, 0, {}, {}, {}});
        it = std::prev(engine.range_stats.end());
      }
      it->total_numeric_entries = planner_stats_sat_add(it->total_numeric_entries, r.total_numeric_entries);
      merge_min_key(it->min_key, r.min_key);
      merge_max_key(it->max_key, r.max_key);
      it->buckets.insert(it->buckets.end(), r.buckets.begin(), r.buckets.end());
      std::stable_sort(it->buckets.begin(), it->buckets.end(), [](const RangeBucket& a, const RangeBucket& b) {
        return stats_key_less(a.upper_key, b.upper_key);
      });
    }
    std::sort(engine.range_stats.begin(), engine.range_stats.end(), [](const auto& a, const auto& b) {
      return std::tie(a.equality_prefix_len, a.range_field_ordinal) <
             std::tie(b.equality_prefix_len, b.range_field_ordinal);
    });
  }

  const PlannerStatsIndexCoverage& runtime_;
  EnginePlannerStats& out_;
  std::map<std::uint64_t, PropertyDeclaration> equality_;
  std::map<std::uint64_t, PropertyDeclaration> range_;
  std::map<std::uint64_t, CompoundDeclaration> compound_;
  // (section: 0 equality, 1 range, 2 compound; index id)
  std::map<std::pair<int, std::uint64_t>, CoverageBuilder> coverage_;
};

}  // namespace

// Segments are merged in the given order, and view_ids fixes the order of unknown ids in every
// coverage.
EnginePlannerStats planner_stats_aggregate(std::uint64_t generation, std::span<const PlannerStatsSegmentInput> segments,
                                           std::span<const SecondaryIndexManifestEntry> declarations,
                                           const PlannerStatsIndexCoverage& index_runtime_coverage) {
  EnginePlannerStats out;
  std::vector<std::uint64_t> view_ids;
  view_ids.reserve(segments.size());
  for (const PlannerStatsSegmentInput& s : segments) view_ids.push_back(s.segment_id);

  CoverageBuilder totals;
  // Segments whose general property section is complete; after the loop they cover every property
  // pair.
  std::set<std::uint64_t> complete_property_segments;
  // Per merged segment, in view order: its node labels and its timestamp labels.
  std::vector<std::tuple<std::uint64_t, std::set<std::uint32_t>, std::set<std::uint32_t>>> label_sets;
  std::map<std::pair<std::uint32_t, std::string>, CoverageBuilder> property_coverage;
  std::map<std::pair<PlannerStatsDirection, std::optional<std::uint32_t>>, CoverageBuilder> adjacency_coverage;
  IndexMerge indexes(declarations, index_runtime_coverage, out);

  for (const PlannerStatsSegmentInput& input : segments) {
    const PlannerStatsReadOutcome& outcome = input.outcome;
    // A segment without stats counts as rejected if its read failed and as absent otherwise,
    // whether its state is Absent or any other state with no stats. It never covers or misses
    // anything, so it ends up unknown in every coverage.
    if (outcome.state == PlannerStatsReadOutcome::State::Absent || !outcome.stats) {
      if (outcome.state == PlannerStatsReadOutcome::State::Failed) {
        ++out.rejected_segment_count;
      } else {
        ++out.absent_segment_count;
      }
      continue;
    }
    const std::uint64_t s = input.segment_id;
    const SegmentPlannerStatsV1& stats = *outcome.stats;
    totals.cover(s);
    out.total_node_count = planner_stats_sat_add(out.total_node_count, stats.node_count);
    out.total_edge_count = planner_stats_sat_add(out.total_edge_count, stats.edge_count);
    if (stats.general_property_stats_complete) complete_property_segments.insert(s);

    auto& [sid, node_labels, timestamp_labels] =
        label_sets.emplace_back(s, std::set<std::uint32_t>{}, std::set<std::uint32_t>{});
    for (const NodeLabelPlannerStats& n : stats.node_label_stats) {
      node_labels.insert(n.label_id);
      NodeLabelPlannerStats& e = out.node_label_stats[n.label_id];
      e.label_id = n.label_id;
      e.node_count = planner_stats_sat_add(e.node_count, n.node_count);
      // Node-id and update-time bounds widen across segments; a side missing in one segment does
      // not erase another segment's value.
      merge_bound(e.min_node_id, n.min_node_id, [](auto a, auto b) { return b < a; });
      merge_bound(e.max_node_id, n.max_node_id, [](auto a, auto b) { return a < b; });
      merge_bound(e.min_updated_at_ms, n.min_updated_at_ms, [](auto a, auto b) { return b < a; });
      merge_bound(e.max_updated_at_ms, n.max_updated_at_ms, [](auto a, auto b) { return a < b; });
    }
    for (const TimestampPlannerStats& t : stats.timestamp_stats) {
      timestamp_labels.insert(t.label_id);
      TimestampEngineStats& e = out.timestamp_stats[t.label_id];
      e.label_id = t.label_id;
      e.count = planner_stats_sat_add(e.count, t.count);
      // Unlike the node bounds, timestamp min and max are plain values in each segment and
      // optional only in the engine stats.
      e.min_ms = e.min_ms ? std::min(*e.min_ms, t.min_ms) : t.min_ms;
      e.max_ms = e.max_ms ? std::max(*e.max_ms, t.max_ms) : t.max_ms;
      e.segments[s] = SegmentTimestampSummary{t.min_ms, t.max_ms, t.count, t.buckets};
    }
    for (const PropertyPlannerStats& p : stats.property_stats) {
      auto key = std::make_pair(p.label_id, p.prop_key);
      PropertyEngineStats& e = out.property_stats[key];
      e.label_id = p.label_id;
      e.prop_key = p.prop_key;
      // A segment covers a property pair when it lists it; complete segments that do not list it
      // are covered after the loop.
      property_coverage[key].cover(s);
      e.present_count = planner_stats_sat_add(e.present_count, p.present_count);
      e.null_count = planner_stats_sat_add(e.null_count, p.null_count);
      for (const ValueFrequency& v : p.top_values) {
        std::uint64_t& c = e.value_counts[v.value_hash];
        c = planner_stats_sat_add(c, v.count);
      }
    }
    indexes.segment(s, stats);
    for (const AdjacencyPlannerStats& a : stats.adjacency_stats) {
      const auto key = std::make_pair(a.direction, a.edge_label_id);
      AdjacencyEngineStats& e = out.adjacency_stats[key];
      e.direction = a.direction;
      e.edge_label_id = a.edge_label_id;
      adjacency_coverage[key].cover(s);
      e.source_node_count = planner_stats_sat_add(e.source_node_count, a.source_node_count);
      e.total_edges = planner_stats_sat_add(e.total_edges, a.total_edges);
      e.max_fanout = std::max(e.max_fanout, a.max_fanout);
      // p99 is the largest per-segment p99, not recomputed from merged data.
      e.p99_fanout = std::max(e.p99_fanout, a.p99_fanout);
      // Hub lists are merged by node id with 32-bit saturating sums, then ordered by count
      // descending. The stable sort over the map's ascending ids breaks ties by smaller node id.
      // Truncating to the top cap after each segment means a hub cut here loses its earlier counts
      // if it reappears later.
      std::map<std::uint64_t, std::uint32_t> hubs;
      for (const NodeFanoutFrequency& h : e.top_hubs) hubs[h.node_id] = sat_add32(hubs[h.node_id], h.count);
      for (const NodeFanoutFrequency& h : a.top_hubs) hubs[h.node_id] = sat_add32(hubs[h.node_id], h.count);
      e.top_hubs.clear();
      for (const auto& [node, count] : hubs) e.top_hubs.push_back({node, count});
      std::stable_sort(e.top_hubs.begin(), e.top_hubs.end(),
                       [](const NodeFanoutFrequency& x, const NodeFanoutFrequency& y) { return x.count > y.count; });
      if (e.top_hubs.size() > kPlannerStatsTopCap) e.top_hubs.resize(kPlannerStatsTopCap);
    }
    ++out.merged_segment_count;
  }

  // All three whole-view coverages share one builder, in which every merged segment is covered.
  out.node_count_coverage = totals.finish(view_ids);
  out.label_coverage = out.node_count_coverage;
  out.edge_count_coverage = out.node_count_coverage;

  std::set<std::uint32_t> all_labels;
  for (const auto& [label, e] : out.node_label_stats) all_labels.insert(label);
  for (const auto& [label, e] : out.timestamp_stats) all_labels.insert(label);
  // Timestamp coverage is built for each label seen as a node label or a timestamp label. A
  // segment covers it when it has no nodes of that label or has timestamp stats for it, and misses
  // it when it has such nodes but no timestamp stats. This also creates a timestamp entry, with
  // zero count, for a label that appears only among node labels.
  for (std::uint32_t label : all_labels) {
    CoverageBuilder coverage;
    for (const auto& [s, node_labels, timestamp_labels] : label_sets) {
      if (!node_labels.contains(label) || timestamp_labels.contains(label)) {
        coverage.cover(s);
      } else {
        coverage.miss(s);
      }
    }
    TimestampEngineStats& e = out.timestamp_stats[label];
    e.label_id = label;
    e.coverage = coverage.finish(view_ids);
  }
  for (auto& [key, e] : out.property_stats) {
    CoverageBuilder& coverage = property_coverage[key];
    // A complete property section that lacks the pair states that no node of the segment has it.
    for (std::uint64_t s : complete_property_segments) coverage.cover(s);
    e.coverage = coverage.finish(view_ids);
  }
  indexes.finish(view_ids);
  for (auto& [key, e] : out.adjacency_stats) e.coverage = adjacency_coverage[key].finish(view_ids);

  out.generation = generation;
  // segment_count counts every input, including absent and rejected ones, unlike
  // merged_segment_count.
  out.segment_count = segments.size();
  return out;
}

}  // namespace velvaroot
