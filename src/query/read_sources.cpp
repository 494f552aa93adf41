/*
 * Helpers the index-backed query sources use to read a view's published sources: its memtables and
 * the secondary-index sidecars of a segment. They also recast an optional range bound for memtable
 * range indexes, planner statistics and explain text.
 */
#include "query/read_sources.hpp"

#include <fmt/core.h>

#include "common/numeric_range_key.hpp"
#include "index/index_identity.hpp"
#include "index/index_registry.hpp"
#include "index/segment_index_sidecars.hpp"
#include "memtable/memtable.hpp"
#include "query/node_planner.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

bool view_is_memtable_only(const QueryReadContext& ctx) {
  const PublishedReadSources& sources = ctx.view.sources();
  // A prune policy disqualifies the view as well, even when it holds no frozen memtable or
  // segment.
  return sources.frozen.empty() && sources.segments.empty() && sources.prune_policies.empty();
}

std::vector<std::shared_ptr<const Memtable>> view_memtables(const QueryReadContext& ctx) {
  const PublishedReadSources& sources = ctx.view.sources();
  std::vector<std::shared_ptr<const Memtable>> out;
  // The active memtable comes first, then the frozen epochs in order; null memtables are skipped.
  if (sources.active_memtable) out.push_back(sources.active_memtable);
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable) out.push_back(epoch.memtable);
  }
  return out;
}

std::shared_ptr<const SegmentIndexSidecars> view_segment_sidecars(const QueryReadContext& ctx,
                                                                  const std::shared_ptr<const SegmentReader>& segment) {
  const SecondaryIndexRegistry* registry = ctx.view.sources().index_registry.get();
  if (registry != nullptr) {
    const auto& all = registry->all_segment_sidecars();
    // The registry's sidecars are keyed by the raw segment pointer.
    if (const auto found = all.find(segment.get()); found != all.end()) return found->second;
  }
  // Without a registry or an entry for this segment, a new sidecars handle is built on each call
  // and is not stored in the registry.
  return std::make_shared<const SegmentIndexSidecars>(segment, &secondary_index_declaration_fingerprint);
}

std::optional<RangeKeyBound> range_candidate_bound(const std::optional<RangeBound>& bound) {
  if (!bound) return std::nullopt;
  const std::optional<NumericRangeSortKey> key = NumericRangeSortKey::encode(bound->value);
  // A value with no numeric sort key yields None, the same as an absent bound.
  if (!key) return std::nullopt;
  // Always inclusive, so an excluded bound at 5 still lets candidates equal to 5 through for the
  // exact test to remove.
  return RangeKeyBound{*key, true};
}

std::optional<std::pair<PlannerStatsKey, bool>> range_stats_bound(const std::optional<RangeBound>& bound) {
  if (!bound) return std::nullopt;
  const std::optional<NumericRangeSortKey> key = NumericRangeSortKey::encode(bound->value);
  if (!key) return std::nullopt;
  // Unlike range_candidate_bound, this keeps whether the bound is included.
  return std::pair{key->bytes(), bound->is_included()};
}

std::string range_bound_debug(const std::optional<RangeBound>& bound) {
  if (!bound) return "None";
  // An included bound prints as "Some(Included(...))", with the value's debug_repr inside.
  return fmt::format("Some({}({}))", bound->is_included() ? "Included" : "Excluded", bound->value.debug_repr());
}

}  // namespace velvaroot
