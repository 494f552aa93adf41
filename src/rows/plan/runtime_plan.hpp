// Runtime planning of a compiled graph-row query against one read view: node aliases become candidate
// sets (keys looked up, labels resolved, filters normalized), the pattern compiles into runtime steps,
// and every required fixed edge segment gets an anchor, an expansion order and a planned driver per edge.
// Runs once per page, explain and pipeline stage; read-only, on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "query/pattern_anchor.hpp"
#include "rows/plan/pattern.hpp"

namespace velvaroot {

struct CompiledGraphRowQuery;

// The planned driver of a fixed edge: an EdgeExpansionDriver code, or this for none planned.
inline constexpr std::uint8_t kEdgeDriverNone = 6;

// How a required segment, or a pattern without fixed edges, starts. FallbackAnchor carries the reason of an
// empty binding row start.
using GraphInitialDriver = std::variant<NodeAnchor, EdgeAnchor, FallbackAnchor>;

struct FixedSegmentPlan {
  GraphInitialDriver initial_driver;
  std::vector<std::size_t> physical_edge_order;
  std::vector<AnchorChoice> segment_choices;
  std::vector<std::uint8_t> planned_drivers;  // one per fixed edge
  std::vector<AnchorAlternative> anchor_candidates;
  std::vector<std::string> notes;
};

// The temporal word pattern planning reads: non-zero when the query names a read time.
std::uint64_t graph_row_temporal_flag(const CompiledGraphRowQuery& query) noexcept;

// The node query of a resolved alias, limited to `limit` candidates.
NormalizedNodeQuery graph_alias_node_query(const ResolvedNodeAlias& alias, std::optional<std::uint64_t> limit);
// The planner's view of a compiled fixed edge.
PatternEdgeInput graph_fixed_edge_input(const CompiledFixedEdge& edge);

// Resolves every node pattern against the view, then compiles the pattern.
Result<ResolvedGraphPattern> graph_row_resolve_node_aliases(const QueryReadContext& ctx,
                                                            const CompiledGraphRowQuery& query);

// Plans the required fixed segments of a resolved pattern (or of an optional group's nested pattern).
Result<FixedSegmentPlan> graph_row_plan_fixed_segments(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                                       const ResolvedGraphPattern& pattern, bool plan_detail);

}  // namespace velvaroot
