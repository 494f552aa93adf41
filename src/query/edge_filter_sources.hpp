// Index-backed sources of edge filters: the weight and time ranges of the segment metadata indexes, property
// equality, value lists and numeric ranges through declared edge indexes, and the walk that turns a whole
// filter tree (And as an intersection, Or as a union) into one plan node.
//
// Indexes are advisory. A metadata index that some segment lacks (or that was found damaged) turns its source
// into the edge metadata scan; a property index that is not Ready, has no label to scope it or whose sidecar
// cannot serve offers no source, and the filter is verified on another driver. A sidecar that cannot be
// read raises a failure notice for the coordinator and never fails planning.
//
// Planning reads counters, index entry counts (binary searches) and sidecar group counts, and at most the
// probe budget of range entries; it never reads edge records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/edge_planner.hpp"

namespace velvaroot {

constexpr std::uint64_t kEdgePlanningProbeBudget = 16384;
constexpr std::size_t kMaxEdgeOrChildren = 256;

// "RangeBoundFlags { lower: Some(100), lower_inclusive: true, upper: None, upper_inclusive: true }"; weights in
// the shortest form that reads back to the same f32, with ".0" on whole numbers and exponent form (1e16,
// 1e-5) at or above 1e16 and, not being zero, below 1e-4.
std::string range_bound_flags_text(const RangeBoundFlags<std::int64_t>& range);
std::string range_bound_flags_text(const RangeBoundFlags<float>& range);
std::string edge_weight_text(float weight);

// Whether every segment holding edges has the metadata index usable (and at least one such segment exists).
struct EdgeIndexAvailability {
  bool weight = false;
  bool updated_at = false;
  bool valid_from = false;
  bool valid_to = false;
};
EdgeIndexAvailability edge_index_availability(const QueryReadContext& ctx);

// The source of a WeightRange, UpdatedAtRange, ValidFromRange or ValidToRange leaf, or for ValidAt the
// intersection of a valid-from and a valid-to source; the metadata scan kind when the index is not
// available everywhere. Empty for any other leaf. Never fails.
EdgePlanNode edge_metadata_range_sources(const QueryReadContext& ctx, const NormalizedEdgeFilter& leaf,
                                         std::optional<LabelId> label, const EdgeIndexAvailability& availability);

// The outcome of planning one filter (sub)tree. `verify`: some part was left to verification without an
// index.
struct EdgeFilterPlanOutcome {
  enum class Kind : std::uint8_t { Plan, Empty, NoIndexPlan };
  Kind kind = Kind::NoIndexPlan;
  EdgePlanNode plan{EdgePlanEmpty{}};
  bool verify = false;
};

// What one planning run shares between the sources it builds.
struct EdgeFilterPlanning {
  const QueryReadContext& ctx;
  const NormalizedEdgeQuery& query;
  std::optional<CandidateEstimate> anchor_estimate;
  EdgeIndexAvailability availability;
  bool allow_compound = true;
  std::uint64_t probe_budget = kEdgePlanningProbeBudget;
  std::vector<QueryPlanWarningKind>& warnings;
  std::vector<IndexFailureNotice>& notices;
};

// A property equality or value list: one source, a union of per-value sources, Empty, or none.
EdgeFilterPlanOutcome edge_property_equality_source(EdgeFilterPlanning& p, const std::string& property,
                                                    std::span<const PropValue> values);
// A numeric property range. Errors are those of the bounds' checks.
Result<EdgeFilterPlanOutcome> edge_property_range_source(EdgeFilterPlanning& p, const std::string& property,
                                                         const std::optional<RangeBound>& lower,
                                                         const std::optional<RangeBound>& upper);

// The walk over a filter tree (nesting bounded by normalization's 128 levels).
Result<EdgeFilterPlanOutcome> plan_edge_filter_sources(EdgeFilterPlanning& p, const NormalizedEdgeFilter& filter);

// Keeps the cheapest candidate and those later ones whose estimate fits their cap and costs at most four
// times the first; compound sources are never intersected with another. Answers whether any was dropped.
struct EdgeIntersectionInputs {
  std::vector<EdgePlanNode> kept;
  bool dropped = false;
};
EdgeIntersectionInputs select_edge_intersection_inputs(std::vector<EdgePlanNode> candidates,
                                                       std::optional<std::uint64_t> limit,
                                                       const std::optional<CandidateEstimate>& anchor,
                                                       std::vector<QueryPlanWarningKind>& warnings);

// Filter predicates of the planner.
bool edge_filter_is_metadata_anchored(const NormalizedEdgeFilter& filter);
bool edge_filter_has_verify_only_predicate(const NormalizedEdgeFilter& filter);
bool edge_filter_needs_post_filter(const NormalizedEdgeFilter& filter);

}  // namespace velvaroot
