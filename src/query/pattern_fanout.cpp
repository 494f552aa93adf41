/*
 * Reads the view's merged planner statistics to produce fanout figures for one (direction, label)
 * adjacency entry and grades how far they can be trusted. adjacency_stats_entry finds the entry.
 * probe_planner_stats turns it into a FanoutProbe, downgrading staleness when
 * view_memtables_hold_entries or adjacency_coverage_trouble reports a problem.
 * fanout_confidence_notes builds explain notes from the same checks. Nothing is cached between
 * calls, so every call rereads the view.
 */
#include "query/pattern_fanout.hpp"

#include <algorithm>

#include "common/saturating.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "memtable/memtable.hpp"
#include "stats/planner_stats_merge.hpp"

namespace velvaroot {

namespace {

// `sorted` must be ascending, as binary_search requires; unsorted bound ids can make a top hub go
// unmatched.
bool sorted_contains(std::span<const std::uint64_t> sorted, std::uint64_t id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

}  // namespace

AdjacencyCoverageTrouble adjacency_coverage_trouble(const ReadView& view, const AdjacencyEngineStats& entry) {
  AdjacencyCoverageTrouble out;
  const EnginePlannerStats* stats = view_planner_stats(view);
  // A segment with statistics that say nothing of the key has no such edges; only a segment without any
  // statistics leaves the entry partial.
  if (stats != nullptr) {
    const auto& without = stats->node_count_coverage.unknown_segments;
    for (std::uint64_t s : entry.coverage.unknown_segments) {
      if (std::find(without.begin(), without.end(), s) != without.end()) ++out.partial;
    }
  }
  // Missing segments count as partial whether or not the view has statistics.
  out.partial += entry.coverage.missing_segments.size();
  const auto& snapshot = view.sources().planner_stats;
  if (snapshot) {
    for (std::uint64_t s : entry.coverage.covered_segments) {
      auto it = snapshot->staleness.by_segment.find(s);
      // A covered segment absent from the staleness map is not counted as stale.
      if (it != snapshot->staleness.by_segment.end() && it->second != SegmentStatsStaleness::Fresh) ++out.stale;
    }
  }
  return out;
}

bool view_memtables_hold_entries(const ReadView& view) {
  const PublishedReadSources& sources = view.sources();
  if (sources.active_memtable && !sources.active_memtable->is_empty()) return true;
  return std::any_of(sources.frozen.begin(), sources.frozen.end(),
                     [](const FlushEpoch& e) { return e.memtable && !e.memtable->is_empty(); });
}

const AdjacencyEngineStats* adjacency_stats_entry(const ReadView& view, PlannerStatsDirection direction,
                                                  std::optional<LabelId> label) {
  const EnginePlannerStats* stats = view_planner_stats(view);
  if (stats == nullptr) return nullptr;
  auto it = stats->adjacency_stats.find({direction, label});
  return it == stats->adjacency_stats.end() ? nullptr : &it->second;
}

std::optional<FanoutProbe> probe_planner_stats(const ReadView& view, PlannerStatsDirection direction,
                                               std::optional<LabelId> label, std::uint8_t staleness,
                                               std::uint8_t confidence,
                                               std::optional<std::span<const NodeId>> bound_ids) {
  const AdjacencyEngineStats* entry = adjacency_stats_entry(view, direction, label);
  if (entry == nullptr) return std::nullopt;
  const bool memtables = view_memtables_hold_entries(view);
  FanoutProbe out;
  // Any memtable entry or coverage trouble forces staleness to 1 in place of the caller's value;
  // otherwise the caller's value passes through unchanged.
  out.staleness = (memtables || adjacency_coverage_trouble(view, *entry).any()) ? 1 : staleness;
  out.confidence = memtables ? static_cast<std::uint8_t>(confidence + 1) : confidence;
  // Ceiling division done without adding before dividing: 10 edges over 4 source nodes gives 10/4
  // = 2, plus 1 for the remainder, so 3.
  out.avg_fanout = entry->source_node_count == 0
                       ? 0
                       : entry->total_edges / entry->source_node_count +
                             (entry->total_edges % entry->source_node_count != 0 ? 1 : 0);
  out.p99_fanout = entry->p99_fanout;
  out.max_fanout = entry->max_fanout;
  std::optional<std::uint32_t> bound_hub;
  if (bound_ids && !bound_ids->empty()) {
    for (const NodeFanoutFrequency& hub : entry->top_hubs) {
      // Keeps the largest count among the top hubs that are bound; hubs that are not bound are
      // ignored.
      if (sorted_contains(*bound_ids, hub.node_id)) bound_hub = std::max(bound_hub.value_or(0), hub.count);
    }
  }
  // A bound hub returns at once with risk 2, so the ratio tests below apply only without one.
  if (bound_hub) {
    out.max_fanout = std::max<std::uint64_t>(out.max_fanout, *bound_hub);
    out.hub_risk = 2;
    return out;
  }
  // With avg_fanout 3, m is 3: a max of 24 gives risk 2, while a max of 23 with a p99 of 12 gives
  // risk 1. An avg of 0 still divides against m = 1.
  const std::uint64_t m = std::max<std::uint64_t>(out.avg_fanout, 1);
  if (out.max_fanout >= saturating::mul(8, m)) {
    out.hub_risk = 2;
  } else if (out.p99_fanout >= saturating::mul(4, m)) {
    out.hub_risk = 1;
  }
  return out;
}

std::vector<std::string> fanout_confidence_notes(const ReadView& view, std::uint64_t temporal) {
  std::vector<std::string> notes;
  if (view_memtables_hold_entries(view)) {
    notes.emplace_back(
        "fanout confidence downgraded because active/immutable memtables are not represented by immutable adjacency "
        "rollups");
  }
  const EnginePlannerStats* stats = view_planner_stats(view);
  // An empty adjacency table counts as missing statistics, so at most one of this note and the
  // coverage note is added.
  if (stats == nullptr || stats->adjacency_stats.empty()) {
    notes.emplace_back(
        "missing fanout stats; deterministic legal-source tie-breakers preserve query correctness and logical order");
  } else if (std::any_of(stats->adjacency_stats.begin(), stats->adjacency_stats.end(),
                         [&](const auto& kv) { return adjacency_coverage_trouble(view, kv.second).any(); })) {
    notes.emplace_back("stale or partial adjacency stats coverage; fanout estimates are advisory and downgraded");
  }
  // Any prune policy on the view triggers the note, even without a temporal query.
  if (temporal != 0 || !view.sources().prune_policies.empty()) {
    notes.emplace_back(
        "temporal/prune active state downgrades fanout confidence; final visibility verification remains "
        "authoritative");
  }
  return notes;
}

}  // namespace velvaroot
