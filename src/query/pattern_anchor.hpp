// Anchor choice for one graph-row segment: where a run of required fixed edges starts (a node pattern whose
// candidates come from its node query plan, or an edge pattern whose candidates come from its own edge
// source) and in which order the remaining required edges are expanded.
//
// Every legal anchor is simulated: a greedy expansion over the segment's required edges, step by step
// choosing the cheapest next edge (expanding a bound endpoint by the adjacency statistics' fanout, or
// fetching the edge's own candidate source), which gives the anchor its estimated work, frontier and trust
// ranks. Anchors are then ordered by one fixed lexicographic rule; explain reports, for every loser, the
// first comparison that rejected it. With no legal anchor the edges keep query order.
//
// The choice is advisory: it picks drivers and an order, and the runtime still verifies every row. It reads
// counters and statistics only (plus the bounded planning of edge sources), on the caller's thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/pattern_candidates.hpp"
#include "query/pattern_fanout.hpp"

namespace velvaroot {

// The frontier is carried capped one above this, so that products of fanouts stay bounded.
constexpr std::uint64_t kAnchorFrontierCap = 65536;

// What the graph-row planner learned planning one node pattern's query.
struct NodePlanSummary {
  enum class State : std::uint8_t { PlannedKnown, PlannedUnknown, Failed, NoPlan };
  State state = State::NoPlan;
  PlanCostKey cost_key;
  std::optional<ExplainPlanNode> explain;
  std::optional<std::uint64_t> estimate;
  std::vector<QueryPlanWarningKind> warnings;
  std::optional<EngineError> error;  // Failed
};
// The summary of a planning outcome: its cost key, explain tree, estimate and warnings, or the error.
NodePlanSummary summarize_node_plan(const Result<NodeQueryPlan>& plan);

// The estimated candidates of a node pattern and the estimated population of its labels.
struct NodeSelectivity {
  std::uint64_t estimated_candidates = 0;
  std::uint64_t population = 0;
};

// An edge's source plans with bound endpoints, computed at most once per side: from bound only, to bound
// only, both bound.
struct PatternEdgePlanCache {
  std::array<std::optional<PatternEdgeSourcePlan>, 3> slots;
};

// One segment as the graph-row planner hands it over. Pattern lists are the query's, indexed by position;
// `required_edges` holds positions into `edges`, in query order. The per-pattern lists are parallel to the
// pattern lists (a shorter `node_plans` means no plan for the rest). `edge_plans` are the edges' plain source
// plans (no bound endpoints), never an EngineError.
struct AnchorSegmentInput {
  std::span<const PatternNodeInput> nodes;
  std::span<const PatternEdgeInput> edges;
  std::span<const std::size_t> required_edges;
  std::uint64_t segment = 0;
  std::span<const NodePlanSummary> node_plans;
  std::span<const PatternEdgeSourcePlan> edge_plans;
  std::span<PatternEdgePlanCache> edge_plan_cache;  // one per edge pattern
  std::span<const std::optional<std::vector<NodeId>>> explicit_node_ids;  // ascending; one per node pattern
  std::span<const std::optional<NodeSelectivity>> selectivity;            // one per node pattern
};

using PhysicalEdgeStep = std::pair<std::size_t, EdgeExpansionDriver>;

// The cost fields of a simulated anchor (what the anchor ordering compares besides identity).
struct AnchorCostFields {
  PlanCostKey anchor_cost;
  std::string canonical_key;
  std::uint64_t estimated_work = 0;
  std::uint64_t simulated_frontier = 0;  // at most kAnchorFrontierCap + 1
  std::uint64_t source_rank = 0;
  bool fanout_coverage = true;
  bool frontier_cap = false;
  std::uint8_t confidence = 0;
  std::uint8_t staleness = 0;  // 1 when an adjacency step taken had hub risk 2
  std::uint8_t hub_risk = 0;
};

struct NodeAnchor {
  std::size_t position = 0;
  std::string alias;
  friend bool operator==(const NodeAnchor&, const NodeAnchor&) = default;
};
struct EdgeAnchor {
  std::size_t position = 0;
  std::string label;  // edge_pattern_explain_label
  friend bool operator==(const EdgeAnchor&, const EdgeAnchor&) = default;
};
struct FallbackAnchor {
  std::string text = "deterministic query-order fallback";
  friend bool operator==(const FallbackAnchor&, const FallbackAnchor&) = default;
};

struct AnchorCandidate {
  AnchorCostFields cost;
  std::variant<NodeAnchor, EdgeAnchor> anchor;
  std::vector<std::size_t> edge_order;
  std::vector<PhysicalEdgeStep> physical_order;
  std::string kind;    // "NodeAnchor" or "EdgeAnchor"
  std::string detail;  // under explain
};

// The expansion result of one anchor.
struct PatternEdgeExpansion {
  AnchorCostFields cost;
  std::vector<std::size_t> edge_order;
  std::vector<PhysicalEdgeStep> physical_order;
};

struct AnchorAlternative {
  std::string kind;  // NodeAnchor, EdgeAnchor, RejectedNodeAnchor, RejectedEdgeAnchor, DeterministicFallback
  std::string detail;
  std::optional<std::string> decision;
  bool chosen = false;
  std::optional<AnchorCostFields> cost;  // legal anchors only
};

struct AnchorChoice {
  std::variant<NodeAnchor, EdgeAnchor, FallbackAnchor> anchor;
  std::vector<std::size_t> required_edges;
  std::vector<std::size_t> edge_order;
  std::uint64_t segment = 0;
  std::vector<PhysicalEdgeStep> physical_order;
  std::vector<AnchorAlternative> alternatives;  // only under explain
};

// The name of the first row of the anchor ordering in which `a` and `b` differ ("estimated_work", ...,
// "canonical_key_tie_breaker"), with whether `a` orders first; nothing when they are equal in every row.
std::optional<std::pair<std::string_view, bool>> anchor_first_difference(const AnchorCostFields& a,
                                                                         const AnchorCostFields& b);
// Sorts by the anchor ordering; candidates equal in every row keep their order.
void order_anchor_candidates(std::vector<AnchorCandidate>& candidates);

// The simulation of one anchor: `bound` aliases and `visited` edges (by position) as the anchor leaves
// them, `edge_order` and `physical_order` already holding the anchor's own edge for an edge anchor.
// InvalidOperation "graph row edge references missing node alias '{}'" for an edge naming no node pattern;
// an error planning a bound edge source stops it.
Result<PatternEdgeExpansion> plan_pattern_edges(const QueryReadContext& ctx, const PatternPlanningSettings& settings,
                                                const AnchorSegmentInput& segment, std::set<std::string> bound,
                                                std::vector<bool> visited, const PlanCostKey& anchor_cost,
                                                std::uint64_t initial_frontier, std::vector<std::size_t> edge_order,
                                                std::vector<PhysicalEdgeStep> physical_order,
                                                std::string canonical_key, bool explain);

// Chooses the segment's anchor and edge order; the alternatives are listed only under `explain`.
Result<AnchorChoice> explain_anchor_choice(const QueryReadContext& ctx, const PatternPlanningSettings& settings,
                                           const AnchorSegmentInput& segment, bool explain);

}  // namespace velvaroot
