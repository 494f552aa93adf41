/*
 * Estimates and collects node candidates from the property equality, property range and per-label
 * timestamp indexes. Planning sums counts over the active memtable, the frozen memtables and each
 * segment, preferring a segment's planner statistics over its sidecar or timestamp index. It
 * grades the sum and keeps a source only within node_materialization_cap, else it answers a
 * warning and maybe a failure notice; range and timestamp planning may count real entries,
 * spending the probe budget that IndexPlanningInputs carries across calls. Collection reads
 * memtables first, then segments in view order, and drops ids that an earlier-read source deleted.
 * It answers an ascending duplicate-free list, or Unbounded past the cap; the streamed form merges
 * the same sources into runs handed to a callback.
 */
#include "query/node_index_sources.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <limits>

#include "common/numeric_range_key.hpp"
#include "common/saturating.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "index/index_identity.hpp"
#include "index/index_registry.hpp"
#include "index/segment_index_sidecars.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_export.hpp"
#include "memtable/memtable_lookups.hpp"
#include "memtable/memtable_scans.hpp"
#include "query/index_lookups.hpp"
#include "query/read_sources.hpp"
#include "query/time_range_finds.hpp"
#include "segment/index_component_readers.hpp"
#include "segment/payload_reader.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// The most postings one equality_group_page call reads, in both the collected and the streamed
// equality candidates.
constexpr std::uint64_t kEqualityPage = 256;
// The longest run the streamed equality candidates hand to verification at once (its chunk size).
constexpr std::size_t kStreamRunCeiling = 256;

}  // namespace

// Grades a summed count by where it came from, starting from the initializer's default grade. With
// no segments, or no segment answered by statistics, only exact_postings is set; a sidecar-counted
// segment keeps the default. Otherwise the grade gets estimate_kind 2, with staleness and
// confidence chosen by the view's memtables, frozen epochs and prune policies.
CandidateEstimate grade_index_estimate(const QueryReadContext& ctx, std::uint64_t count, const SegmentTally& tally) {
  const PublishedReadSources& sources = ctx.view.sources();
  const bool active_empty = sources.active_memtable->is_empty();
  const bool frozen = !sources.frozen.empty();
  const bool prune = !sources.prune_policies.empty();
  CandidateEstimate e{count, 0, 0, 3, 3, 2};
  if (sources.segments.empty() || !tally.any_stats) {
    e.exact_postings = 1;  // every segment contribution (if any) came from postings
    return e;
  }
  // A sidecar group count mixed with statistics keeps the default grade, not the statistics grades
  // below.
  if (tally.any_sidecar) return e;
  e.estimate_kind = 2;
  // A non-empty active memtable and frozen epochs grade the same way: staleness 1 and confidence
  // 2, or 2 and 3 when any prune policy exists. node_materialization_cap answers staleness 2 with
  // its default cap.
  if (!active_empty) {
    e.staleness = prune ? 2 : 1;
    e.confidence = prune ? 3 : 2;
    return e;
  }
  if (frozen) {
    e.staleness = prune ? 2 : 1;
    e.confidence = prune ? 3 : 2;
    return e;
  }
  if (prune) {
    e.staleness = 2;
    e.confidence = 3;
    return e;
  }
  // segments is not empty here, since the first test returned otherwise. Exactness also needs a
  // single segment, exact statistics and no tombstones of either kind; the tests above already
  // ruled out active data, frozen epochs and prune policies.
  const auto& only = sources.segments.front();
  if (tally.all_stats_exact && sources.segments.size() == 1 && only->deleted_node_ids().empty() &&
      only->deleted_edge_ids().empty()) {
    return CandidateEstimate{count, 0, 0, 0, 1, 0};
  }
  // Otherwise staleness is the planner statistics' worst staleness, or 3 without statistics, with
  // confidence 1. node_materialization_cap widens its base only at confidence 1 or below.
  const EnginePlannerStats* stats = view_planner_stats(ctx.view);
  e.staleness = stats != nullptr ? stats->worst_staleness : 3;
  e.confidence = 1;
  return e;
}

namespace {

// Only the active memtable holds data, and no policy can hide a node: counts there are exact.
const SecondaryIndexManifestEntry* ready_declaration(const QueryReadContext& ctx, SecondaryIndexKind kind,
                                                     LabelId label, std::string_view property) {
  // A view with no registry has no declarations, so every index counts as missing.
  const SecondaryIndexRegistry* registry = ctx.view.sources().index_registry.get();
  if (registry == nullptr) return nullptr;
  const SecondaryIndexManifestEntry* d = registry->single_property(false, kind, label, property);
  // A declaration in any state other than Ready is treated as absent, so only Ready indexes are
  // planned.
  if (d == nullptr || d->state != SecondaryIndexState::Ready) return nullptr;
  return d;
}

// The sidecar handle of a view's segment; the view's registry keeps one per open segment, and a handle made
// here only serves the one call (it re-checks headers but shares the segment's availability registry).
// A segment's single-property sidecar, walked and digest-checked the first time a query uses it (cached with
// the sidecar): damage that a header check cannot see would otherwise drop candidates silently. False when
// the sidecar is absent or damaged, with the error when reading failed.
Result<bool> sidecar_usable(const SegmentIndexSidecars& handle, SecondaryIndexKind kind, std::uint64_t index_id) {
  // The Range kind opens the range sidecar and every other kind opens the equality sidecar, both
  // on the node side.
  return kind == SecondaryIndexKind::Range ? handle.open_range_sidecar(index_id, IndexTargetSide::Node)
                                           : handle.open_equality_sidecar(index_id, IndexTargetSide::Node);
}

// An outcome with no source, carrying the warning that explains the refusal and an optional
// failure notice.
PredicateSourceOutcome no_source(QueryPlanWarningKind warning, std::optional<IndexFailureNotice> notice = {}) {
  return PredicateSourceOutcome{std::nullopt, std::move(notice), warning};
}

LegalSource make_property_equality_source(LabelId label, std::uint64_t index_id, const std::string& property,
                                          const PropValue& value, std::uint64_t hash, CandidateEstimate estimate) {
  LegalSource s;
  s.estimate = estimate;
  // Reserves room for the prefix, 10 bytes of label digits, two colons, the property and 20 hash
  // digits (the widest 64-bit decimal). For label 7, property age and hash 42 the key reads
  // eq:7:age:42.
  s.key.reserve(3 + 10 + 1 + property.size() + 1 + 20);
  s.key = "eq:";
  append_decimal(s.key, label);
  s.key.push_back(':');
  s.key.append(property);
  s.key.push_back(':');
  append_decimal(s.key, hash);
  s.kind = NodeSourceKind::PropertyEqualityIndex;
  // Keeps the index id, value, property and hash that property_equality_candidates and its
  // streamed form read back.
  s.materialization = NodeMaterializePropertyEquality{index_id, value, property, hash};
  return s;
}

}  // namespace

// Estimates how many postings one equality value has on the node or edge side. A memtable-only
// view answers an exact count by value from the active memtable. Otherwise memtables are counted
// by hash, and each segment by its statistics when they know it, else by its sidecar's group size;
// the sum is then graded. A segment that can answer neither way leaves no estimate at all.
EqualityEstimate estimate_equality_postings(const QueryReadContext& ctx, IndexTargetSide side, std::uint64_t index_id,
                                            const std::string& property, const PropValue& value, std::uint64_t hash) {
  const PublishedReadSources& sources = ctx.view.sources();
  const bool nodes = side == IndexTargetSide::Node;
  if (view_is_memtable_only(ctx)) {
    const Memtable& active = *sources.active_memtable;
    return {CandidateEstimate::exact(nodes ? active.count_nodes_with_property_value_at(index_id, property, value,
                                                                                         ctx.read_seq)
                                           : active.count_edges_with_property_value_at(index_id, property, value,
                                                                                         ctx.read_seq)),
            std::nullopt};
  }
  // Outside the memtable-only case, memtables are counted by the value's hash at the read
  // sequence.
  const auto hash_count = [&](const Memtable& m) {
    return nodes ? m.equality_index_node_count_at(index_id, hash, ctx.read_seq)
                 : m.equality_index_edge_count_at(index_id, hash, ctx.read_seq);
  };
  std::uint64_t count = hash_count(*sources.active_memtable);
  // Saturating sums: a count never wraps, it stops at the uint64 maximum.
  for (const FlushEpoch& epoch : sources.frozen) count = saturating::add(count, hash_count(*epoch.memtable));
  const EnginePlannerStats* stats = view_planner_stats(ctx.view);
  SegmentTally tally;
  // A one-element array, because the statistics lookup takes a span of hashes.
  const std::uint64_t hashes[] = {hash};
  for (const auto& segment : sources.segments) {
    if (stats != nullptr) {
      const StatsCount s = equality_stats_estimate(*stats, index_id, segment->segment_id(), hashes);
      // Known statistics decide the segment. all_stats_exact stays true only while every answering
      // segment was exact.
      if (s.answer != StatsCount::Answer::Unknown) {
        count = saturating::add(count, s.count);
        tally.any_stats = true;
        tally.all_stats_exact = tally.all_stats_exact && s.answer == StatsCount::Answer::Exact;
        continue;
      }
    }
    // No statistics for this segment: its sidecar's group count answers. A node sidecar that is simply
    // absent still raises the notice the declaration's recorded state calls for; an edge one does not.
    const auto unusable = [&](std::optional<EngineError> error) -> EqualityEstimate {
      if (!error && !nodes) return {};
      return {std::nullopt, build_index_failure_notice(ctx.view, index_id, SecondaryIndexKind::Equality, error)};
    };
    // From here on, an unusable segment ends the estimate: the counts gathered so far are dropped
    // and the caller plans no index source.
    const auto handle = view_segment_sidecars(ctx, segment);
    auto usable = handle->open_equality_sidecar(index_id, side);
    if (!usable) return unusable(std::move(usable.error()));
    if (!*usable) return unusable(std::nullopt);
    // The node side looks the group up by hash and the edge side uses the cached find. Each
    // answers a result holding an optional group count.
    auto found = nodes ? handle->equality_sidecar_lookup(index_id, hash)
                       : handle->equality_sidecar_find_cached(index_id, hash);
    if (!found) return unusable(std::move(found.error()));
    if (!*found) return unusable(std::nullopt);
    count = saturating::add(count, **found);
    tally.any_sidecar = true;
  }
  return {grade_index_estimate(ctx, count, tally), std::nullopt};
}

namespace {

// Candidate bounds are inclusive: equal numbers of every kind share one key, and the exact bound is applied
// when each candidate is verified.
// Drains a range iterator into `ids` until it ends or `ids` passes `stop`; false when a sidecar could not
// serve (`error` set when reading failed).
bool drain_range(RangeIndexIter& iter, std::vector<std::uint64_t>& ids, std::uint64_t stop,
                 std::optional<EngineError>& error) {
  // Reads until the list, across every source read so far, holds stop + 1 ids, one more than stop,
  // so callers can tell "more than stop" from "exactly stop". With stop 3 and an empty list, at
  // most four ids are pushed.
  while (ids.size() <= stop) {
    auto step = iter.next();
    if (!step) {
      error = std::move(step.error());
      return false;
    }
    if (step->kind == RangeIndexStep::Kind::End) return true;
    // Unavailable is not an error: false with `error` untouched makes the caller build a notice
    // that holds no error.
    if (step->kind == RangeIndexStep::Kind::Unavailable) return false;
    ids.push_back(step->item.id);
  }
  return true;
}

// Page size of a memtable range iterator; read_range_entries lowers it to stop + 1 when that is
// smaller.
constexpr std::size_t kRangePage = 512;

// The entries between the bounds over every source, stopping once more than `stop` were read (repeats
// included, so the count only errs high). No list when a sidecar cannot serve.
struct RangeRead {
  std::optional<std::vector<std::uint64_t>> ids;
  std::optional<IndexFailureNotice> notice;
};
RangeRead read_range_entries(const QueryReadContext& ctx, std::uint64_t index_id, const std::optional<RangeBound>& lo,
                             const std::optional<RangeBound>& hi, std::uint64_t stop) {
  const PublishedReadSources& sources = ctx.view.sources();
  const std::optional<RangeKeyBound> lower = range_candidate_bound(lo);
  const std::optional<RangeKeyBound> upper = range_candidate_bound(hi);
  // The saturating add keeps a stop at the uint64 maximum from wrapping to 0. With stop 100 the
  // page is 101; with stop 5000 it is 512.
  const std::size_t page = static_cast<std::size_t>(std::min<std::uint64_t>(saturating::add(stop, 1), kRangePage));
  std::vector<std::uint64_t> ids;
  std::optional<EngineError> error;
  // Captures `error` by reference, so whatever an earlier step stored goes into the notice.
  auto unusable = [&]() {
    return RangeRead{std::nullopt, build_index_failure_notice(ctx.view, index_id, SecondaryIndexKind::Range, error)};
  };
  // Every segment must be able to answer before anything is read.
  std::vector<std::shared_ptr<const SegmentIndexSidecars>> handles;
  handles.reserve(sources.segments.size());
  for (const auto& segment : sources.segments) {
    handles.push_back(view_segment_sidecars(ctx, segment));
    auto usable = sidecar_usable(*handles.back(), SecondaryIndexKind::Range, index_id);
    if (!usable) {
      error = std::move(usable.error());
      return unusable();
    }
    if (!*usable) return unusable();
  }
  // The active memtable is read first, then each frozen epoch's. Lists are not merged here, so one
  // node may appear more than once.
  std::vector<std::shared_ptr<const Memtable>> memtables{sources.active_memtable};
  for (const FlushEpoch& epoch : sources.frozen) memtables.push_back(epoch.memtable);
  for (const auto& memtable : memtables) {
    RangeIndexIter iter = RangeIndexIter::over_memtable(memtable, index_id, ctx.read_seq, lower, upper, page);
    if (!drain_range(iter, ids, stop, error)) return unusable();
    // Once more than stop ids were read, the list is answered as it stands; callers treat that
    // size as over the cap.
    if (ids.size() > stop) return RangeRead{std::move(ids), std::nullopt};
  }
  // Each segment's entries are read in one pass from one search for the lower bound.
  for (const auto& handle : handles) {
    // range_sidecar_ids appends to the same list, also stopping once past stop, and answers false
    // when the sidecar cannot serve.
    auto read = handle->range_sidecar_ids(index_id, lower, upper, stop, ids);
    if (!read) {
      error = std::move(read.error());
      return unusable();
    }
    if (!*read) return unusable();
    if (ids.size() > stop) break;
  }
  return RangeRead{std::move(ids), std::nullopt};
}

// Local alias of sort_unique_ids, which is defined at the end of this file.
std::vector<std::uint64_t> sort_unique(std::vector<std::uint64_t> ids) { return sort_unique_ids(std::move(ids)); }

RangeBoundFlags<std::int64_t> time_bounds(std::int64_t lower_ms, std::int64_t upper_ms) {
  // Both time bounds are inclusive: lower_ms and upper_ms themselves count.
  return RangeBoundFlags<std::int64_t>{lower_ms, upper_ms, true, true};
}

// The entries of `label` within the range in a segment's timestamp index (tombstoned ones included), by two
// binary searches.
Result<std::uint64_t> segment_timestamp_entries(const SegmentReader& segment, LabelId label, std::int64_t lower_ms,
                                                std::int64_t upper_ms) {
  // The payload starts with the entry count as 8 bytes read by read_u64_at; an index shorter than
  // that is corrupt, not empty.
  const PayloadBytes payload = segment.timestamp_index_payload();
  if (payload.size() < 8) {
    return fail(EngineError::corrupt_record("timestamp index missing or truncated (< 8 bytes)"));
  }
  auto n = read_u64_at(payload, 0);
  if (!n) return fail(std::move(n.error()));
  // The label's matching entries are the half-open span [first, last) of the index.
  auto range = time_index_label_range(payload, *n, label, time_bounds(lower_ms, upper_ms));
  if (!range) return fail(std::move(range.error()));
  // Tombstoned entries are counted too, so this bounds live nodes from above; an inverted span
  // counts 0.
  return range->last > range->first ? range->last - range->first : 0;
}

// The entries of `label` within the range in a segment's timestamp index whose node the segment's own
// tombstones do not hold, counted up to `stop` (binary searches when there is no tombstone).
Result<std::uint64_t> segment_timestamp_entries_within(const SegmentReader& segment, LabelId label,
                                                       std::int64_t lower_ms, std::int64_t upper_ms,
                                                       std::uint64_t stop) {
  const PayloadBytes payload = segment.timestamp_index_payload();
  if (payload.size() < 8) {
    return fail(EngineError::corrupt_record("timestamp index missing or truncated (< 8 bytes)"));
  }
  auto n = read_u64_at(payload, 0);
  if (!n) return fail(std::move(n.error()));
  auto range = time_index_label_range(payload, *n, label, time_bounds(lower_ms, upper_ms));
  if (!range) return fail(std::move(range.error()));
  const IdSet& deleted = segment.deleted_node_ids();
  // With no tombstones the answer is last - first (0 when last < first), cut to stop: 40 entries
  // with stop 10 answer 10.
  if (deleted.empty()) return std::min(range->last - std::min(range->first, range->last), stop);
  constexpr std::uint64_t kEntry = 20;
  constexpr std::uint64_t kIdOffset = 12;
  std::uint64_t counted = 0;
  // Each entry is kEntry bytes long after the 8-byte count, with its node id kIdOffset bytes in,
  // so entry 3's id is read at 8 + 60 + 12 = 80. The walk stops once stop live entries were
  // counted.
  for (std::uint64_t i = range->first; i < range->last && counted < stop; ++i) {
    auto id = read_u64_at(payload, 8 + kEntry * i + kIdOffset);
    if (!id) return fail(std::move(id.error()));
    if (!deleted.contains(*id)) ++counted;
  }
  return counted;
}

}  // namespace

// The most candidates a source may materialize. An unknown count, a count no smaller than a known
// driver's, or staleness 2 keeps kDefaultSourceCap. Confidence 1 or below with a nonzero limit
// widens the base to (limit + 1) × 64, clamped between kDefaultSourceCap and kSourceCapCeiling, so
// a limit of 9 asks for 640. Index kinds may rise further, to their own estimated count, but never
// past kSourceCapCeiling; other kinds use the base.
std::uint64_t node_materialization_cap(const CandidateEstimate& estimate,
                                       const std::optional<CandidateEstimate>& driver_estimate,
                                       std::optional<std::uint64_t> limit, NodeSourceKind kind) noexcept {
  if (!estimate.count) return kDefaultSourceCap;
  const bool driver_known = driver_estimate && driver_estimate->count;
  if (driver_known && *estimate.count >= *driver_estimate->count) return kDefaultSourceCap;
  if (estimate.staleness == 2) return kDefaultSourceCap;
  std::uint64_t base = kDefaultSourceCap;
  if (estimate.confidence <= 1 && limit && *limit != 0) {
    base = std::clamp(saturating::mul(saturating::add(*limit, 1), 64), kDefaultSourceCap, kSourceCapCeiling);
  }
  if (node_source_kind_is_index(kind)) return std::max(std::min(*estimate.count, kSourceCapCeiling), base);
  return base;
}

// Counts one segment's postings for a set of hashes from its equality summary; a missing index or
// segment summary answers a default StatsCount. A tracked top value adds its exact postings. An
// untracked hash adds the rounded-up average size of the untracked groups, which makes the answer
// Estimated.
StatsCount equality_stats_estimate(const EnginePlannerStats& stats, std::uint64_t index_id, std::uint64_t segment_id,
                                   std::span<const std::uint64_t> hashes) {
  const auto index = stats.equality_index_stats.find(index_id);
  if (index == stats.equality_index_stats.end()) return {};
  const auto found = index->second.segments.find(segment_id);
  if (found == index->second.segments.end()) return {};
  const SegmentEqualitySummary& s = found->second;
  const std::uint64_t tracked = s.top_value_postings.size();
  StatsCount out{0, StatsCount::Answer::Exact};
  // A segment with no value groups has no postings: exactly 0.
  if (s.value_group_count == 0) return out;
  std::uint64_t untracked = 0;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    // Each hash counts once: a repeat of an earlier one is skipped, with no list of those seen.
    const std::uint64_t hash = hashes[i];
    // Linear search over the earlier hashes, so the work grows with the square of the hash count.
    if (std::find(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(i), hash) !=
        hashes.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    if (const auto hit = s.top_value_postings.find(hash); hit != s.top_value_postings.end()) {
      out.count = saturating::add(out.count, hit->second);
    } else if (tracked < s.value_group_count) {
      ++untracked;
    }
  }
  if (untracked > 0) {
    out.answer = StatsCount::Answer::Estimated;
    const std::uint64_t remaining =
        s.total_postings > s.top_postings_total ? s.total_postings - s.top_postings_total : 0;
    const std::uint64_t groups = s.value_group_count - tracked;
    // Ceiling division. Example: 1000 postings, 600 of them in 2 tracked values, 10 groups: 400
    // remain over 8 groups, average 50, so 3 untracked hashes add min(400, 150) = 150.
    const std::uint64_t average = groups == 0 ? 0 : remaining / groups + (remaining % groups != 0 ? 1 : 0);
    // The guesses for untracked hashes never add more than the postings outside the tracked
    // values.
    out.count = saturating::add(out.count, std::min(remaining, saturating::mul(untracked, average)));
  }
  return out;
}

// Estimates one segment's range-index entries between optional bounds, each bound a key paired
// with its inclusive flag.
StatsCount range_stats_estimate(const EnginePlannerStats& stats, std::uint64_t index_id, std::uint64_t segment_id,
                                const std::optional<std::pair<PlannerStatsKey, bool>>& lower,
                                const std::optional<std::pair<PlannerStatsKey, bool>>& upper) {
  const auto index = stats.range_index_stats.find(index_id);
  if (index == stats.range_index_stats.end()) return {};
  const auto found = index->second.segments.find(segment_id);
  if (found == index->second.segments.end()) return {};
  const SegmentRangeSummary& s = found->second;
  const StatsCount zero{0, StatsCount::Answer::Exact};
  const std::uint64_t total = s.total_entries;
  if (total == 0) return zero;
  // Crossed bounds, or equal bounds with either side exclusive, can hold no key: exactly 0.
  if (lower && upper &&
      (lower->first > upper->first || (lower->first == upper->first && !(lower->second && upper->second)))) {
    return zero;
  }
  // A key is above the lower bound / below the upper bound.
  auto above_lower = [&](const PlannerStatsKey& k) {
    return !lower || k > lower->first || (k == lower->first && lower->second);
  };
  auto below_upper = [&](const PlannerStatsKey& k) {
    return !upper || k < upper->first || (k == upper->first && upper->second);
  };
  // Every key lies below the lower bound or above the upper bound, so nothing matches.
  if (s.max_key && !above_lower(*s.max_key)) return zero;
  if (s.min_key && !below_upper(*s.min_key)) return zero;
  // The summary lies wholly inside the bounds, so its total is exact.
  if (s.min_key && s.max_key && above_lower(*s.min_key) && below_upper(*s.max_key)) {
    return {total, StatsCount::Answer::Exact};
  }
  // The summary overlaps the bounds but has no buckets, so the whole total is answered as an
  // estimate.
  if (s.buckets.empty()) return {total, StatsCount::Answer::Estimated};
  std::uint64_t sum = 0;
  bool exact = true;
  // Bucket i spans (upper key of bucket i-1, its own upper key]; the first one [min_key, upper key].
  std::optional<PlannerStatsKey> previous;
  // A bucket counts when it overlaps the bounds; the answer stays exact only while each counted
  // bucket lies wholly inside them. Example: total 12, min_key 0, max_key 20, buckets up to 10 (5)
  // and (10, 20] (7), bounds [12, 30]. The first bucket fails above_lower; the second overlaps but
  // starts below 12, giving 7, Estimated.
  for (const RangeBucket& bucket : s.buckets) {
    bool meets = above_lower(bucket.upper_key);
    bool inside = below_upper(bucket.upper_key);
    if (previous) {
      // This bucket's keys are greater than previous, so it can reach the upper bound only if
      // previous lies below it. It lies wholly above the lower bound when previous is at least
      // that bound.
      meets = meets && (!upper || *previous < upper->first);
      inside = inside && (!lower || *previous >= lower->first);
    } else if (s.min_key) {
      meets = meets && below_upper(*s.min_key);
      inside = inside && above_lower(*s.min_key);
    } else {
      // With no previous bucket and no min_key the first bucket's start is unknown, so it counts
      // as inside only when there is no lower bound.
      inside = inside && !lower;
    }
    if (meets) {
      sum = saturating::add(sum, bucket.count);
      exact = exact && inside;
    }
    previous = bucket.upper_key;
  }
  // Partially overlapping buckets never add up to more than the summary's total.
  return {std::min(sum, total), exact ? StatsCount::Answer::Exact : StatsCount::Answer::Estimated};
}

// Needs a Ready equality index for the label and property; the value is hashed once, for both the
// estimate and the source key. No estimate gives MissingReadyIndex, with any notice met. An
// estimate above node_materialization_cap gives CandidateCapExceeded.
PredicateSourceOutcome plan_property_equality_source(const IndexPlanningInputs& in, LabelId label,
                                                     const std::string& property, const PropValue& value) {
  const SecondaryIndexManifestEntry* d = ready_declaration(in.ctx, SecondaryIndexKind::Equality, label, property);
  if (d == nullptr) return no_source(QueryPlanWarningKind::MissingReadyIndex);
  const std::uint64_t hash = equality_value_hash(value);
  EqualityEstimate e = estimate_equality_postings(in.ctx, IndexTargetSide::Node, d->index_id, property, value, hash);
  if (!e.estimate) return no_source(QueryPlanWarningKind::MissingReadyIndex, std::move(e.notice));
  const std::uint64_t cap =
      node_materialization_cap(*e.estimate, in.driver_estimate, in.limit, NodeSourceKind::PropertyEqualityIndex);
  if (*e.estimate->count > cap) return no_source(QueryPlanWarningKind::CandidateCapExceeded);
  return PredicateSourceOutcome{make_property_equality_source(label, d->index_id, property, value, hash, *e.estimate),
                                std::nullopt, std::nullopt};
}

PropertyInOutcome plan_property_in_sources(const IndexPlanningInputs& in, LabelId label, const std::string& property,
                                           std::span<const PropValue> values) {
  PropertyInOutcome out;
  // Each refusal records its warning and answers NoIndexPlan, keeping the notices gathered before
  // it.
  auto stop = [&](QueryPlanWarningKind warning) {
    add_plan_warning(out.warnings, warning);
    out.kind = PropertyInOutcome::Kind::NoIndexPlan;
    return out;
  };
  // A single value is planned as one equality source; a proven-empty estimate answers Empty
  // instead of a plan.
  if (values.size() == 1) {
    PredicateSourceOutcome one = plan_property_equality_source(in, label, property, values.front());
    if (one.notice) out.notices.push_back(std::move(*one.notice));
    if (one.warning) add_plan_warning(out.warnings, *one.warning);
    if (!one.source) return out;
    if (one.source->estimate.proven_empty != 0) {
      out.kind = PropertyInOutcome::Kind::Empty;
      return out;
    }
    out.kind = PropertyInOutcome::Kind::Plan;
    out.plan = PlanNode::source(std::move(*one.source));
    return out;
  }
  // The normalized filter holds each value once (by its canonical key).
  if (values.size() > kMaxInValues) return stop(QueryPlanWarningKind::PlanningProbeBudgetExceeded);
  const SecondaryIndexManifestEntry* d = ready_declaration(in.ctx, SecondaryIndexKind::Equality, label, property);
  if (d == nullptr) return stop(QueryPlanWarningKind::MissingReadyIndex);
  const bool driver_known = in.driver_estimate && in.driver_estimate->count;
  std::uint64_t sum = 0;
  std::vector<PlanNode> members;
  // Each value is estimated and capped on its own. The running sum must stay within 8192 once it
  // reaches a known driver's count, and within kSourceCapCeiling otherwise. Example: with a driver
  // of 1000 and values counting 600 and 500, the sum 1100 stays under 8192, but the check after
  // the loop then skips the index as broad.
  for (const PropValue& value : values) {
    const std::uint64_t hash = equality_value_hash(value);
    EqualityEstimate e = estimate_equality_postings(in.ctx, IndexTargetSide::Node, d->index_id, property, value, hash);
    if (!e.estimate) {
      if (e.notice) out.notices.push_back(std::move(*e.notice));
      return stop(QueryPlanWarningKind::MissingReadyIndex);
    }
    const std::uint64_t count = *e.estimate->count;
    const std::uint64_t cap =
        node_materialization_cap(*e.estimate, in.driver_estimate, in.limit, NodeSourceKind::PropertyEqualityIndex);
    if (count > cap) return stop(QueryPlanWarningKind::CandidateCapExceeded);
    sum = saturating::add(sum, count);
    const bool at_driver = driver_known && sum >= *in.driver_estimate->count;
    if (sum > (at_driver ? 8192 : kSourceCapCeiling)) return stop(QueryPlanWarningKind::PlanningProbeBudgetExceeded);
    // A value proven to have no postings adds no member to the union.
    if (count == 0 && e.estimate->proven_empty != 0) continue;
    members.push_back(
        PlanNode::source(make_property_equality_source(label, d->index_id, property, value, hash, *e.estimate)));
  }
  // Every value was proven empty, so the predicate has no candidates.
  if (members.empty()) {
    out.kind = PropertyInOutcome::Kind::Empty;
    return out;
  }
  if (driver_known && sum >= *in.driver_estimate->count) return stop(QueryPlanWarningKind::IndexSkippedAsBroad);
  out.kind = PropertyInOutcome::Kind::Plan;
  out.plan = make_node_union(std::move(members));
  return out;
}

Result<PredicateSourceOutcome> plan_node_property_range_source(const IndexPlanningInputs& in, LabelId label,
                                                               const std::string& property,
                                                               const std::optional<RangeBound>& lower,
                                                               const std::optional<RangeBound>& upper) {
  // An error from exact_numeric_range fails the whole call. A range that can hold no number
  // becomes an empty explicit id list with an exact 0 estimate, so no index is consulted.
  auto range = exact_numeric_range(lower, upper);
  if (!range) return fail(std::move(range.error()));
  if (range->empty) {
    LegalSource s;
    s.estimate = CandidateEstimate::exact(0);
    s.key = fmt::format("range_empty:{}:{}", label, property);
    s.kind = NodeSourceKind::PropertyRangeIndex;
    s.materialization = NodeMaterializeExplicitIds{std::make_shared<const std::vector<std::uint64_t>>()};
    return PredicateSourceOutcome{std::move(s), std::nullopt, std::nullopt};
  }
  const SecondaryIndexManifestEntry* d = ready_declaration(in.ctx, SecondaryIndexKind::Range, label, property);
  if (d == nullptr) return no_source(QueryPlanWarningKind::MissingReadyIndex);
  const std::uint64_t index_id = d->index_id;
  const PublishedReadSources& sources = in.ctx.view.sources();
  const std::optional<RangeKeyBound> key_lower = range_candidate_bound(lower);
  const std::optional<RangeKeyBound> key_upper = range_candidate_bound(upper);
  std::uint64_t count = sources.active_memtable->range_index_count_at(index_id, key_lower, key_upper, std::nullopt,
                                                                     in.ctx.read_seq);
  for (const FlushEpoch& epoch : sources.frozen) {
    count = saturating::add(
        count, epoch.memtable->range_index_count_at(index_id, key_lower, key_upper, std::nullopt, in.ctx.read_seq));
  }
  auto make = [&](CandidateEstimate estimate) {
    LegalSource s;
    s.estimate = estimate;
    s.key = fmt::format("range:{}:{}:{}:{}", index_id, property, range_bound_debug(lower), range_bound_debug(upper));
    s.kind = NodeSourceKind::PropertyRangeIndex;
    s.materialization = NodeMaterializePropertyRange{index_id, lower, upper};
    return s;
  };
  CandidateEstimate estimate;
  if (view_is_memtable_only(in.ctx)) {
    estimate = CandidateEstimate::exact(count);
  } else {
    const EnginePlannerStats* stats = view_planner_stats(in.ctx.view);
    const auto stats_lower = range_stats_bound(lower);
    const auto stats_upper = range_stats_bound(upper);
    SegmentTally tally;
    // Each segment adds its statistics estimate when one is known. A single segment without
    // statistics whose sidecar cannot serve drops the source, with MissingReadyIndex and a notice.
    for (const auto& segment : sources.segments) {
      if (stats != nullptr) {
        const StatsCount s = range_stats_estimate(*stats, index_id, segment->segment_id(), stats_lower, stats_upper);
        if (s.answer != StatsCount::Answer::Unknown) {
          count = saturating::add(count, s.count);
          tally.any_stats = true;
          tally.all_stats_exact = tally.all_stats_exact && s.answer == StatsCount::Answer::Exact;
          continue;
        }
      }
      // No statistics for this segment: count its sidecar entries, at most one past the ceiling.
      const std::shared_ptr<const SegmentIndexSidecars> handle = view_segment_sidecars(in.ctx, segment);
      auto usable = sidecar_usable(*handle, SecondaryIndexKind::Range, index_id);
      if (!usable || !*usable) {
        std::optional<EngineError> error;
        if (!usable) error = std::move(usable.error());
        return no_source(QueryPlanWarningKind::MissingReadyIndex,
                         build_index_failure_notice(in.ctx.view, index_id, SecondaryIndexKind::Range, error));
      }
      std::vector<std::uint64_t> ids;
      auto read = handle->range_sidecar_ids(index_id, key_lower, key_upper, kSourceCapCeiling, ids);
      if (!read || !*read) {
        std::optional<EngineError> error;
        if (!read) error = std::move(read.error());
        return no_source(QueryPlanWarningKind::MissingReadyIndex,
                         build_index_failure_notice(in.ctx.view, index_id, SecondaryIndexKind::Range, error));
      }
      count = saturating::add(count, ids.size());
      tally.any_sidecar = true;
    }
    estimate = grade_index_estimate(in.ctx, count, tally);
  }
  const std::uint64_t cap =
      node_materialization_cap(estimate, in.driver_estimate, in.limit, NodeSourceKind::PropertyRangeIndex);
  // Within the cap, the source is kept with its graded estimate.
  if (count <= cap) return PredicateSourceOutcome{make(estimate), std::nullopt, std::nullopt};
  // Too broad by the estimate: count the real candidates, within the planning probe budget.
  if (in.probe_budget == 0) return no_source(QueryPlanWarningKind::PlanningProbeBudgetExceeded);
  // The probe reads at most m + 1 entries, m being the smaller of the remaining budget and
  // kDefaultSourceCap.
  const std::uint64_t m = std::min(in.probe_budget, kDefaultSourceCap);
  RangeRead probe = read_range_entries(in.ctx, index_id, lower, upper, m);
  if (!probe.ids) return no_source(QueryPlanWarningKind::MissingReadyIndex, std::move(probe.notice));
  const std::uint64_t y = probe.ids->size();
  // The budget is charged the entries read, at most m. A probe that read 120 with m = 300 spends
  // 120; one that passed m spends m and gives up with RangeCandidateCapExceeded.
  in.probe_budget -= std::min(m, y);
  if (y > m) return no_source(QueryPlanWarningKind::RangeCandidateCapExceeded);
  // The probe's list may hold repeats, so the exact estimate counts distinct ids after
  // sort_unique.
  return PredicateSourceOutcome{make(CandidateEstimate::exact(sort_unique(std::move(*probe.ids)).size())), std::nullopt,
                                std::nullopt};
}

// Plans a timestamp-index source for the nodes of one label whose indexed time lies within
// inclusive millisecond bounds, from histograms, memtable counts and direct counts of uncovered
// segments.
Result<PredicateSourceOutcome> timestamp_range_source(const IndexPlanningInputs& in, LabelId label,
                                                      std::int64_t lower_ms, std::int64_t upper_ms) {
  const PublishedReadSources& sources = in.ctx.view.sources();
  auto make = [&](CandidateEstimate estimate) {
    LegalSource s;
    s.estimate = estimate;
    s.key = fmt::format("time:{}:{}:{}", label, lower_ms, upper_ms);
    s.kind = NodeSourceKind::TimestampIndex;
    s.materialization = NodeMaterializeTimestamp{label, lower_ms, upper_ms};
    return PredicateSourceOutcome{std::move(s), std::nullopt, std::nullopt};
  };
  // A reversed range is an exact empty source, not a refusal.
  if (upper_ms < lower_ms) return make(CandidateEstimate::exact(0));
  // Counting more than the spent budget allows answers why there is no source.
  auto over_budget = [](std::uint64_t budget_before) {
    // A budget that started at kDefaultSourceCap or more was limited by that cap, so the warning
    // names the timestamp cap; a smaller budget simply ran out.
    return no_source(budget_before >= kDefaultSourceCap ? QueryPlanWarningKind::TimestampCandidateCapExceeded
                                                        : QueryPlanWarningKind::PlanningProbeBudgetExceeded);
  };
  const EnginePlannerStats* stats = view_planner_stats(in.ctx.view);
  const TimestampEngineStats* entry = nullptr;
  if (stats != nullptr) {
    if (const auto found = stats->timestamp_stats.find(label); found != stats->timestamp_stats.end()) {
      entry = &found->second;
    }
  }
  // Without histograms for the label, or without statistics for any segment, the index itself is counted.
  const bool eager = !sources.segments.empty() &&
                     (stats == nullptr || stats->node_count_coverage.covered_segments.empty() ||
                      (entry != nullptr && entry->segments.empty()));
  // Eager counting lists the candidates themselves through node_timestamp_candidates, capped at
  // the smaller of the budget and kDefaultSourceCap, so its count is exact.
  if (eager) {
    if (in.probe_budget == 0) return no_source(QueryPlanWarningKind::PlanningProbeBudgetExceeded);
    const std::uint64_t before = in.probe_budget;
    const std::uint64_t m = std::min(before, kDefaultSourceCap);
    auto probe = node_timestamp_candidates(in.ctx, NodeMaterializeTimestamp{label, lower_ms, upper_ms}, m);
    if (!probe) return fail(std::move(probe.error()));
    if (!probe->ids) {
      // An Unbounded probe read more than m, so m + 1 is charged, never more than the budget held.
      in.probe_budget = before - std::min(before, m + 1);
      return over_budget(before);
    }
    in.probe_budget = before - std::min<std::uint64_t>(before, probe->ids->size());
    return make(CandidateEstimate::exact(probe->ids->size()));
  }

  std::uint64_t count = 0;
  bool stats_exact = true;
  if (entry != nullptr) {
    // Per segment histogram: disjoint bounds add 0 and contained ones the whole count. A partial
    // overlap adds the overlapping buckets, exact only if each lies within the bounds, or the
    // whole count, inexact, when there are no buckets.
    for (const auto& [segment_id, h] : entry->segments) {
      std::uint64_t n = 0;
      if (h.max_ms < lower_ms || upper_ms < h.min_ms) {
        n = 0;
      } else if (lower_ms <= h.min_ms && h.max_ms <= upper_ms) {
        n = h.count;
      } else if (h.buckets.empty()) {
        n = h.count;
        stats_exact = false;
      } else {
        std::int64_t start = h.min_ms;
        // Buckets are tested as [start, upper_ms], start being the previous bucket's upper_ms
        // (min_ms for the first). Example: min 0, buckets up to 10 (4) and up to 20 (6), bounds
        // [12, 15]: the first fails 10 >= 12, the second adds 6, and the sum is Estimated.
        for (const TimestampBucket& bucket : h.buckets) {
          if (start <= upper_ms && bucket.upper_ms >= lower_ms) {
            n = saturating::add(n, bucket.count);
            stats_exact = stats_exact && start >= lower_ms && bucket.upper_ms <= upper_ms;
          }
          start = bucket.upper_ms;
        }
        // The overlapping buckets' sum is cut to the histogram's count.
        n = std::min(n, h.count);
      }
      count = saturating::add(count, n);
    }
  }
  // Memtable counts at the read sequence are added on every non-eager path.
  count = saturating::add(
      count, sources.active_memtable->count_nodes_updated_between_at(label, lower_ms, upper_ms, in.ctx.read_seq));
  for (const FlushEpoch& epoch : sources.frozen) {
    count = saturating::add(count,
                            epoch.memtable->count_nodes_updated_between_at(label, lower_ms, upper_ms, in.ctx.read_seq));
  }

  // Segments the statistics do not speak for are counted entry by entry, within the planning probe budget.
  const std::vector<std::uint64_t>* covered =
      entry != nullptr ? &entry->coverage.covered_segments
                       : (stats != nullptr ? &stats->node_count_coverage.covered_segments : nullptr);
  bool counted_directly = false;
  std::uint64_t direct = 0;
  // u is the direct-count budget: the remaining probe budget, at most kDefaultSourceCap.
  const std::uint64_t before = in.probe_budget;
  const std::uint64_t u = std::min(before, kDefaultSourceCap);
  for (const auto& segment : sources.segments) {
    // binary_search needs covered_segments sorted; a covered segment is already in the histogram
    // sum.
    if (covered != nullptr && std::binary_search(covered->begin(), covered->end(), segment->segment_id())) continue;
    // Only an uncovered segment needs budget; an empty budget then refuses the source.
    if (before == 0) return no_source(QueryPlanWarningKind::PlanningProbeBudgetExceeded);
    counted_directly = true;
    // Each segment counts at most the room left plus one, enough to see the budget pass. With u
    // 100 and direct 60 the stop is 41, and 41 more live entries make 101 > u.
    auto n = segment_timestamp_entries_within(*segment, label, lower_ms, upper_ms, u - std::min(direct, u) + 1);
    if (!n) return fail(std::move(n.error()));
    direct = saturating::add(direct, *n);
    if (direct > u) break;
  }
  if (counted_directly) {
    // The budget is charged what was counted, never more than it held.
    in.probe_budget = before - std::min(before, direct);
    if (direct > u) return over_budget(before);
    count = saturating::add(count, direct);
  }

  CandidateEstimate estimate{count, 0, 0, 3, 3, 2};
  const bool active_empty = sources.active_memtable->is_empty();
  const bool frozen = !sources.frozen.empty();
  const bool prune = !sources.prune_policies.empty();
  const bool complete = entry != nullptr && entry->coverage.missing_segments.empty() &&
                        entry->coverage.unknown_segments.empty();
  // A direct count keeps the default grade. Memtables alone, with no frozen epoch, segment or
  // prune policy, are exact. A single tombstone-free segment with exact, complete statistics and
  // nothing in memory gets the statistics grade. Otherwise estimate_kind 2 is graded as in
  // grade_index_estimate.
  if (counted_directly) {
    // Graded as a combined count.
  } else if (!frozen && sources.segments.empty() && !prune) {
    estimate = CandidateEstimate::exact(count);
  } else if (stats_exact && complete && active_empty && !frozen && !prune && sources.segments.size() == 1 &&
             sources.segments.front()->deleted_node_ids().empty() &&
             sources.segments.front()->deleted_edge_ids().empty()) {
    estimate = CandidateEstimate{count, 0, 0, 0, 1, 0};
  } else if (active_empty && !frozen) {
    estimate.estimate_kind = 2;
    estimate.staleness = prune ? 2 : (stats != nullptr ? stats->worst_staleness : 3);
    estimate.confidence = prune ? 3 : 1;
  } else {
    estimate.estimate_kind = 2;
    estimate.staleness = prune ? 2 : 1;
    estimate.confidence = prune ? 3 : 2;
  }
  const std::uint64_t cap =
      node_materialization_cap(estimate, in.driver_estimate, in.limit, NodeSourceKind::TimestampIndex);
  // Over the cap the source is refused with the timestamp warning, whatever narrowed the cap.
  if (count > cap) return no_source(QueryPlanWarningKind::TimestampCandidateCapExceeded);
  return make(estimate);
}

// ---- Collection ----

Result<SourceCandidates> property_equality_candidates(const QueryReadContext& ctx,
                                                      const NodeMaterializePropertyEquality& m, std::uint64_t cap) {
  // Materializes an equality value's node ids, or answers Unbounded once more than `cap` postings
  // were read. Memtables are read by value and segments by the value's hash group; an id is
  // dropped when a source read before it deleted that id (`shadow`).
  const PublishedReadSources& sources = ctx.view.sources();
  const std::uint64_t hash = m.value_hash;
  SourceCandidates unbounded;
  std::vector<std::uint64_t> ids;
  IdSet shadow;
  std::uint64_t read = 0;
  std::vector<std::shared_ptr<const Memtable>> memtables{sources.active_memtable};
  for (const FlushEpoch& epoch : sources.frozen) memtables.push_back(epoch.memtable);
  for (const auto& memtable : memtables) {
    // A memtable without versions lists no node and deletes none.
    if (memtable->is_empty()) continue;
    // Room is what the cap leaves plus one, so a memtable holding more answers limit_reached
    // instead of being cut silently. With cap 100 and 95 read, room is 6.
    const std::uint64_t room = saturating::add(cap - std::min(read, cap), 1);
    EqualityIdsAt found = memtable->equality_index_node_ids_at(m.index_id, m.value, ctx.read_seq, room);
    read = saturating::add(read, found.ids.size());
    // Past the cap the source answers Unbounded, with no ids.
    if (found.limit_reached || read > cap) return unbounded;
    for (const std::uint64_t id : found.ids) {
      if (!shadow.contains(id)) ids.push_back(id);
    }
    // This memtable's deletions hide its ids from every source read after it, segments included.
    for (const std::uint64_t id : memtable->deleted_node_ids_at(ctx.read_seq)) shadow.insert(id);
  }
  // Segments, newest first: the value's postings in pages of at most 256, so that the cap is checked often
  // and the sidecar's mutex is held briefly. `read` counts every posting a page consumed, the ones this
  // segment deleted too, so the source stops early, never late.
  std::vector<std::uint64_t> page;
  for (const auto& segment : sources.segments) {
    const std::shared_ptr<const SegmentIndexSidecars> handle = view_segment_sidecars(ctx, segment);
    auto unusable = [&](std::optional<EngineError> error) {
      if (auto notice = build_index_failure_notice(ctx.view, m.index_id, SecondaryIndexKind::Equality, error)) {
        unbounded.notices.push_back(std::move(*notice));
      }
      return unbounded;
    };
    const IdSet& own_deleted = segment->deleted_node_ids();
    auto group = handle->equality_sidecar_group(m.index_id, IndexTargetSide::Node, hash);
    if (!group) return unusable(std::move(group.error()));
    // A sidecar that cannot answer for the value ends the whole source as Unbounded, with a notice
    // if build_index_failure_notice makes one.
    if (!*group) return unusable(std::nullopt);
    std::uint64_t start = 0;
    for (;;) {
      // Checked before the subtraction below, which would wrap if read passed cap.
      if (read > cap) return unbounded;
      const std::uint64_t room = std::min(saturating::add(cap - read, 1), kEqualityPage);
      auto got = equality_group_page(**group, start, room, own_deleted, page);
      if (!got) {
        // The read failure is reported to the handle before the source gives up.
        handle->equality_sidecar_read_failed(m.index_id, IndexTargetSide::Node, got.error());
        return unusable(std::move(got.error()));
      }
      // got->next - start is the number of postings the page consumed, tombstoned ones included.
      read = saturating::add(read, got->next - start);
      if (read > cap) return unbounded;
      for (const std::uint64_t id : page) {
        // Skips the set lookup while no earlier source has deleted anything.
        if (shadow.empty() || !shadow.contains(id)) ids.push_back(id);
      }
      if (got->done) break;
      start = got->next;
    }
    // This segment's deletions hide its ids from the segments read after it.
    for (const std::uint64_t id : own_deleted) shadow.insert(id);
  }
  // Each source's ids arrive as ascending runs; sort_unique_ids joins or sorts them and drops
  // duplicates.
  ids = sort_unique(std::move(ids));
  if (ids.size() > cap) return unbounded;
  return SourceCandidates{std::move(ids), {}};
}

namespace {

// One segment's postings of the value, read a page at a time from the group found once; `buffered` holds
// the page's ids that no newer source deletes, from `next_buffered` on.
struct PostingsCursor {
  // The view's sidecar handle for this segment, kept for page reads and failure reports.
  std::shared_ptr<const SegmentIndexSidecars> handle;
  const SegmentReader* segment = nullptr;
  std::size_t position = 0;  // in the view's segment list, newest first
  EqualityPostingsGroup group;
  // Position of the next unread posting in the group.
  std::uint64_t start = 0;
  // True once the group has no posting left to read; buffered ids may still remain.
  bool done = false;
  std::vector<std::uint64_t> buffered;
  std::size_t next_buffered = 0;

  // Empty means no buffered id is left, not that the group is done.
  bool empty() const noexcept { return next_buffered >= buffered.size(); }
};

}  // namespace

// Streams an equality value's candidates in ascending id order, starting after `after` when given,
// and hands runs to `take` until it answers true. Memtable ids are gathered and capped as in the
// collected form; segments are read lazily through a PostingsCursor each and merged by smallest
// head. Memtables over the cap, or a sidecar that cannot serve, end with `complete` false,
// possibly after runs were already handed out.
Result<StreamedCandidates> stream_property_equality_candidates(
    const QueryReadContext& ctx, const NodeMaterializePropertyEquality& m, std::uint64_t cap,
    std::optional<std::uint64_t> after, std::size_t first_run,
    FunctionRef<Result<bool>(std::span<const std::uint64_t>)> take) {
  const PublishedReadSources& sources = ctx.view.sources();
  const std::uint64_t hash = m.value_hash;
  StreamedCandidates out;
  // Memtables, as the collected form reads them: bounded by the cap, shadowed by newer memtables' deletions.
  std::vector<std::uint64_t> memtable_ids;
  IdSet shadow;
  std::uint64_t read = 0;
  const auto through = [&](const Memtable& memtable) {
    // A memtable without versions lists no node and deletes none (its deletions are versions too); most
    // reads meet an empty active memtable, spared the value's hash and the lookup here.
    if (memtable.is_empty()) return true;
    const std::uint64_t room = saturating::add(cap - std::min(read, cap), 1);
    EqualityIdsAt found = memtable.equality_index_node_ids_at(m.index_id, m.value, ctx.read_seq, room);
    read = saturating::add(read, found.ids.size());
    if (found.limit_reached || read > cap) return false;
    for (const std::uint64_t id : found.ids) {
      if (!shadow.contains(id)) memtable_ids.push_back(id);
    }
    for (const std::uint64_t id : memtable.deleted_node_ids_at(ctx.read_seq)) shadow.insert(id);
    return true;
  };
  // Memtables over the cap return at once, before any run is handed out.
  if (!through(*sources.active_memtable)) return out;
  for (const FlushEpoch& epoch : sources.frozen) {
    if (!through(*epoch.memtable)) return out;
  }
  memtable_ids = sort_unique(std::move(memtable_ids));
  std::size_t next_memtable = 0;
  // On resume, memtable ids up to and including `after` are skipped: with ids 3, 7, 9 and after 7,
  // reading starts at 9.
  if (after) {
    next_memtable = static_cast<std::size_t>(std::upper_bound(memtable_ids.begin(), memtable_ids.end(), *after) -
                                             memtable_ids.begin());
  }

  // Runs start at first_run (at least 1) and double after each handed run, up to
  // kStreamRunCeiling. A first_run of 16 gives 16, 32, 64, 128, then 256 each.
  std::size_t run = std::clamp<std::size_t>(first_run, 1, kStreamRunCeiling);
  std::vector<PostingsCursor> cursors;
  cursors.reserve(sources.segments.size());
  for (std::size_t i = 0; i < sources.segments.size(); ++i) {
    cursors.push_back(PostingsCursor{view_segment_sidecars(ctx, sources.segments[i]), sources.segments[i].get(), i});
  }
  bool unusable = false;
  // Records a notice when one is built and marks the stream unusable; `unusable` is checked after
  // each open and refill.
  const auto give_up = [&](std::optional<EngineError> error) {
    if (auto notice = build_index_failure_notice(ctx.view, m.index_id, SecondaryIndexKind::Equality, error)) {
      out.notices.push_back(std::move(*notice));
    }
    unusable = true;
  };
  // Finds the cursor's group and, on a resumed page, the first posting after `after`: the postings before
  // it are never read again.
  const auto open = [&](PostingsCursor& c) {
    auto group = c.handle->equality_sidecar_group(m.index_id, IndexTargetSide::Node, hash);
    if (!group) return give_up(std::move(group.error()));
    if (!*group) return give_up(std::nullopt);
    c.group = std::move(**group);
    // A group with no postings is done from the start.
    c.done = c.group.count == 0;
    if (!after || c.done) return;
    auto position = equality_group_position_after(c.group, *after);
    if (!position) {
      c.handle->equality_sidecar_read_failed(m.index_id, IndexTargetSide::Node, position.error());
      return give_up(std::move(position.error()));
    }
    c.start = *position;
    // A resume point past the last posting leaves the cursor done.
    c.done = c.start >= c.group.count;
  };
  // Refills an empty cursor with its next ids that no newer source deletes.
  const auto refill = [&](PostingsCursor& c) -> Status {
    while (c.empty() && !c.done) {
      // The page lands in the cursor's own buffer, sized for it at once, and the ids a newer source deletes
      // are dropped in place.
      const std::size_t room = std::min<std::size_t>(run, kEqualityPage);
      c.buffered.reserve(room);
      auto got = equality_group_page(c.group, c.start, room, c.segment->deleted_node_ids(), c.buffered);
      c.next_buffered = 0;
      if (!got) {
        c.handle->equality_sidecar_read_failed(m.index_id, IndexTargetSide::Node, got.error());
        give_up(std::move(got.error()));
        return {};
      }
      c.done = got->done;
      c.start = got->next;
      // The newest segment, with no memtable deletions, has nothing to drop. An empty page loops
      // back to read the next one.
      if (shadow.empty() && c.position == 0) continue;
      std::erase_if(c.buffered, [&](std::uint64_t id) {
        if (!shadow.empty() && shadow.contains(id)) return true;
        // Only segments ahead of this one in the view's list can hide its ids.
        for (std::size_t j = 0; j < c.position; ++j) {
          const IdSet& newer = sources.segments[j]->deleted_node_ids();
          if (!newer.empty() && newer.contains(id)) return true;
        }
        return false;
      });
    }
    return {};
  };
  // Every cursor is primed before anything is handed out, so that a sidecar that cannot serve is found
  // before the first run.
  for (PostingsCursor& c : cursors) {
    open(c);
    if (unusable) return out;
    if (Status filled = refill(c); !filled) return fail(std::move(filled.error()));
    if (unusable) return out;
  }

  std::vector<std::uint64_t> batch;
  batch.reserve(run);
  std::optional<std::uint64_t> last;
  for (;;) {
    // The smallest head among the memtables' list and the cursors.
    std::optional<std::uint64_t> best;
    PostingsCursor* from = nullptr;
    // Memtable ids win ties, because a cursor head replaces them only when strictly smaller.
    if (next_memtable < memtable_ids.size()) best = memtable_ids[next_memtable];
    for (PostingsCursor& c : cursors) {
      if (c.empty()) continue;
      const std::uint64_t head = c.buffered[c.next_buffered];
      if (!best || head < *best) {
        best = head;
        from = &c;
      }
    }
    if (!best) break;
    if (from == nullptr) {
      ++next_memtable;
    } else {
      // Advancing a cursor refills it as soon as its buffer is spent, so its head is ready for the
      // next comparison.
      ++from->next_buffered;
      if (Status filled = refill(*from); !filled) return fail(std::move(filled.error()));
      if (unusable) return out;
    }
    // Heads come out in ascending order, so comparing with the last one handed out is enough to
    // give an id found in several sources only once.
    if (last && *last == *best) continue;
    last = best;
    batch.push_back(*best);
    if (batch.size() >= run) {
      // take answers true to stop; the stream then counts as complete without reading further.
      auto stop = take(batch);
      if (!stop) return fail(std::move(stop.error()));
      if (*stop) {
        out.complete = true;
        return out;
      }
      batch.clear();
      run = std::min(run * 2, kStreamRunCeiling);
    }
  }
  // The last partial run is handed out; its answer no longer matters because nothing is left to
  // read.
  if (!batch.empty()) {
    auto stop = take(batch);
    if (!stop) return fail(std::move(stop.error()));
  }
  out.complete = true;
  return out;
}

// Collects a range index's ids over every source, up to `cap`. There is no list, but there is the
// notice read_range_entries built, when a sidecar cannot serve.
Result<SourceCandidates> node_property_range_candidates(const QueryReadContext& ctx,
                                                        const NodeMaterializePropertyRange& m, std::uint64_t cap) {
  RangeRead read = read_range_entries(ctx, m.index_id, m.lower, m.upper, cap);
  SourceCandidates out;
  if (read.notice) out.notices.push_back(std::move(*read.notice));
  if (!read.ids) return out;
  // A read that passed the cap stopped early and may have left entries unread: it is no complete list.
  if (read.ids->size() > cap) return out;
  // Repeats across sources are removed only here, after the cap test on the raw count.
  std::vector<std::uint64_t> ids = sort_unique(std::move(*read.ids));
  out.ids = std::move(ids);
  return out;
}

// Collects a label's timestamp candidates within inclusive bounds. Memtables list their ids
// directly; each segment is first counted through its timestamp index and listed only while the
// running total stays within `cap`.
Result<SourceCandidates> node_timestamp_candidates(const QueryReadContext& ctx, const NodeMaterializeTimestamp& m,
                                                   std::uint64_t cap) {
  SourceCandidates unbounded;
  if (m.upper_ms < m.lower_ms) return SourceCandidates{std::vector<std::uint64_t>{}, {}};
  const PublishedReadSources& sources = ctx.view.sources();
  std::vector<std::uint64_t> ids;
  std::vector<std::shared_ptr<const Memtable>> memtables{sources.active_memtable};
  for (const FlushEpoch& epoch : sources.frozen) memtables.push_back(epoch.memtable);
  for (const auto& memtable : memtables) {
    // Room is the cap's remainder plus one, so a memtable that fills it holds more than the cap
    // allows. With cap 50 and 48 ids, room is 3.
    const std::uint64_t room = saturating::add(cap - std::min<std::uint64_t>(ids.size(), cap), 1);
    const std::size_t got = memtable->node_ids_updated_between_after(m.label, m.lower_ms, m.upper_ms, ctx.read_seq,
                                                                     std::nullopt, room, ids);
    if (got >= room || ids.size() > cap) return unbounded;
  }
  for (const auto& segment : sources.segments) {
    // The count includes tombstoned entries, so this test can refuse a segment whose live entries
    // would still fit.
    auto n = segment_timestamp_entries(*segment, m.label, m.lower_ms, m.upper_ms);
    if (!n) return fail(std::move(n.error()));
    if (saturating::add(ids.size(), *n) > cap) return unbounded;
    auto listed = segment_nodes_by_time_range(segment->timestamp_index_payload(), m.label, m.lower_ms, m.upper_ms,
                                              segment->deleted_node_ids());
    if (!listed) return fail(std::move(listed.error()));
    ids.insert(ids.end(), listed->begin(), listed->end());
  }
  // The lists of all sources are joined, deduplicated and checked against the cap once more.
  ids = sort_unique(std::move(ids));
  if (ids.size() > cap) return unbounded;
  return SourceCandidates{std::move(ids), {}};
}

std::vector<std::uint64_t> sort_unique_ids(std::vector<std::uint64_t> ids) {
  // Lists gathered source by source are ascending runs, mostly over disjoint id spans (newer sources hold
  // higher ids); such runs are only put in order. Anything else takes the comparison sort.
  constexpr std::size_t kMaxRuns = 64;
  std::array<std::pair<std::size_t, std::size_t>, kMaxRuns> runs;
  std::size_t run_count = 0;
  bool ordered_runs = true;
  // Splits ids into maximal non-decreasing runs, giving up on the run shortcut when a 65th run
  // starts.
  for (std::size_t start = 0; start < ids.size() && ordered_runs;) {
    std::size_t end = start + 1;
    while (end < ids.size() && ids[end - 1] <= ids[end]) ++end;
    if (run_count == kMaxRuns) {
      ordered_runs = false;
    } else {
      runs[run_count++] = {start, end};
    }
    start = end;
  }
  // A single run is already in order. Runs sorted by their first id must not overlap: each run's
  // last id may not exceed the next run's first. Example: 5 6 7 1 2 3 is joined as 1 2 3 5 6 7,
  // while 1 5 2 6 overlaps (5 > 2) and is sorted.
  if (ordered_runs && run_count > 1) {
    const auto by_first = [&](const auto& a, const auto& b) { return ids[a.first] < ids[b.first]; };
    std::sort(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(run_count), by_first);
    for (std::size_t k = 1; k < run_count && ordered_runs; ++k) {
      ordered_runs = ids[runs[k - 1].second - 1] <= ids[runs[k].first];
    }
    if (ordered_runs) {
      std::vector<std::uint64_t> joined;
      joined.reserve(ids.size());
      for (std::size_t k = 0; k < run_count; ++k) {
        joined.insert(joined.end(), ids.begin() + static_cast<std::ptrdiff_t>(runs[k].first),
                      ids.begin() + static_cast<std::ptrdiff_t>(runs[k].second));
      }
      ids = std::move(joined);
    }
  }
  if (!ordered_runs) std::sort(ids.begin(), ids.end());
  // Equal ids are now adjacent whichever path ordered the list, so std::unique removes every
  // duplicate; an empty input comes back empty.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace velvaroot
