// What the index-backed sources of node and edge queries read from a view: its memtables, the secondary
// index sidecars of its segments, and range bounds in the forms the memtable indexes, the planner
// statistics and explain text take.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/property_value_semantics.hpp"
#include "memtable/memtable_lookups.hpp"
#include "stats/planner_stats.hpp"

namespace velvaroot {

class Memtable;
class SegmentIndexSidecars;
class SegmentReader;
struct QueryReadContext;

// True when the view holds nothing but its active memtable: no frozen memtable, segment or prune policy.
bool view_is_memtable_only(const QueryReadContext& ctx);

// The view's memtables, the active one first, then the frozen ones in their order.
std::vector<std::shared_ptr<const Memtable>> view_memtables(const QueryReadContext& ctx);

// The registry's sidecars of `segment`, or a handle opened for it when the registry has none.
std::shared_ptr<const SegmentIndexSidecars> view_segment_sidecars(const QueryReadContext& ctx,
                                                                  const std::shared_ptr<const SegmentReader>& segment);

// A range bound as a memtable range index takes it: the sort key, inclusive (the exact test comes after).
// None when absent or when the value has no numeric sort key.
std::optional<RangeKeyBound> range_candidate_bound(const std::optional<RangeBound>& bound);

// A range bound as the planner statistics take it: the sort key bytes and whether the bound is included.
std::optional<std::pair<PlannerStatsKey, bool>> range_stats_bound(const std::optional<RangeBound>& bound);

// "None" or "Some(Included(v))" / "Some(Excluded(v))", as explain prints a bound.
std::string range_bound_debug(const std::optional<RangeBound>& bound);

}  // namespace velvaroot
