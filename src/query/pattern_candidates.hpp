// Pattern candidates for the graph-row runtime: the node and edge query machinery of this layer applied to
// one node or edge pattern of a compiled graph-row query.
//
// The runtime never reads indexes itself. For a node pattern it asks for the pattern's candidate node ids
// (planned and run as a node query, bounded by `max_intermediate_bindings`); for an edge pattern it asks
// for the cost of fetching the pattern's edges from their own candidate source, for the choice between
// expanding a bound endpoint and fetching that source, and for the source's candidate edge ids (bounded by
// `max_frontier`). Candidate lists are supersets; the runtime verifies every row.
//
// Everything here is read-only over one read view and runs on the caller's thread. Every query built here
// is planned with a limit one above its cap, so no candidate read materializes more than one id beyond it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/direction.hpp"
#include "common/engine_error.hpp"
#include "common/normalized_filter.hpp"
#include "engine/read/read_pruning.hpp"
#include "graph/query_plan_warning.hpp"
#include "query/edge_planner.hpp"
#include "query/node_planner.hpp"
#include "query/node_query.hpp"
#include "query/query_explain.hpp"

namespace velvaroot {

// ---- Inputs the graph-row compiler fills ----------------------------------------------------------

// The settings of one compiled graph-row query that pattern planning reads.
struct PatternPlanningSettings {
  std::uint64_t max_intermediate_bindings = 0;  // cap on the candidates of one node pattern
  std::uint64_t max_frontier = 0;               // cap on the candidate edges of one edge pattern
  bool allow_full_scan = false;                 // copied into every edge query built here
  std::uint64_t temporal = 0;                   // non-zero for temporal queries
};

// One node pattern: its alias and its normalized node query (labels, explicit ids, keys, filter).
struct PatternNodeInput {
  std::string alias;
  NormalizedNodeQuery query;
};

// One edge pattern.
struct PatternEdgeInput {
  NormalizedEdgeFilter filter;
  std::vector<std::uint64_t> ids;                 // explicit edge ids, ascending, no repeats; empty for none
  std::optional<std::string> alias;               // absent for an edge the user did not name
  std::optional<std::vector<LabelId>> label_ids;  // absent: any label; present and empty: no label matches
  std::string from_alias;
  std::string to_alias;
  Direction direction = Direction::Outgoing;
};

// A filter that is AlwaysFalse or a label list that is present and empty: nothing can match.
bool edge_pattern_is_empty(const PatternEdgeInput& edge) noexcept;

// ---- Names for explain and profile output -----------------------------------------------------------

// How the runtime produces the edges of one required edge piece. The values are stable.
enum class EdgeExpansionDriver : std::uint8_t {
  ExplicitIds = 0,
  EndpointAdjacency = 1,
  EdgeCandidateSource = 2,
  MixedEndpointAndEdgeSource = 3,
  EmptyResult = 4,
  SkippedEmptyFrontier = 5,
};
// "ExplicitEdgeIds", "EndpointAdjacency", "EdgeCandidateSource", "MixedEndpointAndEdgeSource",
// "EmptyResult", "SkippedEmptyFrontier".
std::string_view edge_driver_explain_name(EdgeExpansionDriver driver) noexcept;
// The variant name ("ExplicitIds" for the first; the others as their explain names).
std::string_view edge_driver_debug_name(EdgeExpansionDriver driver) noexcept;

// "hidden-edge" for an unnamed pattern, else "alias:{alias}".
std::string edge_pattern_explain_label(const PatternEdgeInput& edge);

// Each plan converted with node_plan_to_explain, in order (the inputs of an intersection or union).
std::vector<ExplainPlanNode> plan_nodes_to_explain(std::span<const PlanNode> plans);

// ---- Work figures -----------------------------------------------------------------------------------

// Every leaf is a source of kinds 1 to 14 (neither explicit ids nor the full scan); Empty is not.
bool edge_plan_index_backed(const EdgePlanNode& plan);
// The work of fetching a plan's candidates: its cost, except that an intersection counts the inputs it would
// check per candidate instead of materializing (index-backed inputs once a known input of at most 64
// candidates came before them) as nothing, and is never costed above its own cost.
std::uint64_t edge_plan_materialization_work(const EdgePlanNode& plan);

// ---- Node patterns ----------------------------------------------------------------------------------

// Plans and runs `query` with the limit 1 (`single_candidate`) or `max_intermediate_bindings` + 1, without
// records and with `policies`, appending the run's index failure notices to `index_notices` whatever the
// outcome. Returns the candidate node ids, ascending. Unless `single_candidate` is set, more than
// `max_intermediate_bindings` candidates fail with InvalidOperation "graph row max_intermediate_bindings
// exceeded configured cap {cap}"; planner and executor errors pass unchanged.
Result<std::vector<std::uint64_t>> collect_pattern_node_candidates(const QueryReadContext& ctx,
                                                                   std::uint64_t max_intermediate_bindings,
                                                                   const NormalizedNodeQuery& query,
                                                                   bool single_candidate,
                                                                   std::span<const CompiledPrunePolicy> policies,
                                                                   std::vector<IndexFailureNotice>& index_notices);

// ---- Edge patterns ----------------------------------------------------------------------------------

// The edge query of one label of a pattern (or of no label): limit max_frontier + 1 (saturating), the
// pattern's filter and explicit ids, the endpoint lists given, no any-endpoint list.
NormalizedEdgeQuery pattern_edge_label_query(const PatternEdgeInput& edge, std::optional<LabelId> label,
                                             std::uint64_t max_frontier, bool allow_full_scan,
                                             std::span<const std::uint64_t> from_ids,
                                             std::span<const std::uint64_t> to_ids);

// The cost of fetching a pattern's edges from its own candidate source. `key` is the cost key of the
// per-label plans' union, its cost replaced by the union's materialization work.
struct PatternEdgeSourcePlanned {
  EdgeSourceCostKey key;
  std::optional<std::uint64_t> estimate;       // the key's count when known
  std::vector<QueryPlanWarningKind> warnings;  // ascending, each once
  std::optional<std::string> explain;          // only when explain was asked for
};
// The edge planner refused the pattern as an invalid operation (no usable source without a full scan).
struct PatternEdgeSourceNotPlannable {};
using PatternEdgeSourcePlan = std::variant<PatternEdgeSourcePlanned, PatternEdgeSourceNotPlannable, EngineError>;

// Plans (never runs) one edge query per label of the pattern, with `from_ids` and `to_ids` as the bound
// endpoints (empty when unbound). An empty pattern is the empty plan with the explain text
// "source=EmptyResult; reason=always_false_or_empty_label_filter"; otherwise the explain text is
// "source=EdgeCandidateSource; " followed by one text per label, joined with " | ".
PatternEdgeSourcePlan plan_pattern_edge_sources(const QueryReadContext& ctx, std::uint64_t max_frontier,
                                                bool allow_full_scan, const PatternEdgeInput& edge,
                                                std::span<const std::uint64_t> from_ids,
                                                std::span<const std::uint64_t> to_ids, bool explain);

// Whether the runtime expands an edge from its bound endpoints (the node ids bound on the source side, the
// target side and, for Both, either side) or fetches the pattern's own candidate source: the source only
// when its known work + 2 x count is strictly below that of the endpoints, whose estimate must be known too.
Result<EdgeExpansionDriver> plan_bound_endpoint_edges(const QueryReadContext& ctx, std::uint64_t max_frontier,
                                                      bool allow_full_scan, const PatternEdgeInput& edge,
                                                      std::span<const std::uint64_t> from_ids,
                                                      std::span<const std::uint64_t> to_ids,
                                                      std::span<const std::uint64_t> any_ids);

struct PatternEdgeCollected {
  std::vector<EdgeId> ids;  // ascending, no repeats
  std::vector<IndexFailureNotice> notices;
  std::string planned_source;  // each label's plan text joined with "|", "none" without any
  std::optional<std::string> subset_intersection_source_materialized;
};
struct PatternEdgeCapExceeded {
  std::vector<IndexFailureNotice> notices;
  std::string planned_source;  // the plan text of the label that passed the cap
};
// The edge planner refused a label's query as an invalid operation; the runtime reports "graph row
// required edge pattern requires an anchor or allow_full_scan=true".
struct PatternEdgeRequiresAnchorOrFullScan {};
using PatternEdgeCandidates =
    std::variant<PatternEdgeCollected, PatternEdgeCapExceeded, PatternEdgeRequiresAnchorOrFullScan, EngineError>;

// The candidate edge ids of a pattern from its own source, label by label; the cap is checked after every
// label, so a later label is never planned once the union passed `max_frontier`. `frontier_high_water`
// rises to the largest running list size seen. Small scans are run (and so verified, under the view's
// prune policies); every other plan's candidates are collected unverified.
PatternEdgeCandidates collect_pattern_edge_candidates(const QueryReadContext& ctx, std::uint64_t max_frontier,
                                                      bool allow_full_scan, const PatternEdgeInput& edge,
                                                      std::uint64_t& frontier_high_water);

}  // namespace velvaroot
