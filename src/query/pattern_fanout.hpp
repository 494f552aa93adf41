// Fanout figures for graph-row anchor choice: how many edges leave one bound node in one direction under
// one label, read from the adjacency table of the view's merged planner statistics, with ranks saying how
// far the figures can be trusted; and the fixed notes graph-row explain shows when they are advisory.
//
// Ranks are small bytes where lower is better. Statistics describe segments only: anything in a memtable,
// and segments whose statistics are missing, rewritten by newer segments or only partial, make the figures
// stale. Nothing here fails; missing statistics are a result. Read-only; memtables are asked only whether
// they hold entries, each under its own read lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/records.hpp"
#include "engine/read/read_view.hpp"
#include "stats/planner_stats.hpp"

namespace velvaroot {

struct AdjacencyEngineStats;

struct FanoutProbe {
  std::uint64_t avg_fanout = 0;  // ceil(total_edges / source_node_count); 0 without source nodes
  std::uint64_t p99_fanout = 0;
  std::uint64_t max_fanout = 0;  // raised to the count of a bound hub
  std::uint8_t confidence = 0;   // the caller's, plus 1 when a memtable holds entries
  std::uint8_t hub_risk = 0;     // 0 low, 1 medium, 2 high
  std::uint8_t staleness = 0;    // the caller's, or 1 (stale or partial)
  friend bool operator==(const FanoutProbe&, const FanoutProbe&) = default;
};

// Segments of the view an adjacency entry cannot vouch for: `stale` ones it covers that newer segments
// rewrote (staleness grade other than fresh), `partial` ones without statistics at all or missing from it.
struct AdjacencyCoverageTrouble {
  std::uint64_t stale = 0;
  std::uint64_t partial = 0;
  bool any() const noexcept { return stale != 0 || partial != 0; }
};
AdjacencyCoverageTrouble adjacency_coverage_trouble(const ReadView& view, const AdjacencyEngineStats& entry);

// The active or a frozen memtable holds entries, which no statistics describe.
bool view_memtables_hold_entries(const ReadView& view);

// The adjacency entry for (direction, label), the all-labels one without a label; null when the view has
// no statistics or no such entry.
const AdjacencyEngineStats* adjacency_stats_entry(const ReadView& view, PlannerStatsDirection direction,
                                                  std::optional<LabelId> label);

// Turns one entry into fanout figures, or nothing when there is none. `bound_ids` (ascending) are the
// explicit ids of the bound endpoint: one of them among the entry's top hubs gives hub risk 2 and raises
// `max_fanout` to the largest such hub's count. Otherwise hub risk is 2 when max_fanout >= 8 x m, 1 when
// p99_fanout >= 4 x m, else 0, with m = max(avg_fanout, 1).
std::optional<FanoutProbe> probe_planner_stats(const ReadView& view, PlannerStatsDirection direction,
                                               std::optional<LabelId> label, std::uint8_t staleness,
                                               std::uint8_t confidence,
                                               std::optional<std::span<const NodeId>> bound_ids);

// The notes, in this order and each at most once: memtables hold entries; no adjacency statistics at all;
// some entry's coverage is stale or partial; the query is temporal (`temporal` non-zero) or the view has
// prune policies.
std::vector<std::string> fanout_confidence_notes(const ReadView& view, std::uint64_t temporal);

}  // namespace velvaroot
