// Edge query plans: the candidate sources an edge query can be driven from (explicit ids, the label index,
// an exact triple, endpoint adjacency, a scan), their costs, and the plan the executor runs.
//
// Planning reads counters only (memtable counts and segment edge counts), never edge records. Every source
// yields a superset of the matching edges; execution verifies each candidate against the whole query, so a
// plan decides how much is read, never what is returned. Predicates of the filter are verified per record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/direction.hpp"
#include "common/records.hpp"
#include "graph/query_plan_warning.hpp"
#include "query/node_planner.hpp"
#include "query/node_query.hpp"
#include "query/query_plan.hpp"

namespace velvaroot {

enum class EdgeSourceKind : std::uint8_t {
  ExplicitEdgeIds = 0,
  EdgeLabelIndex = 1,
  EdgeTripleIndex = 2,
  FromEndpointAdjacency = 3,
  ToEndpointAdjacency = 4,
  AnyEndpointAdjacency = 5,
  EdgeWeightIndex = 6,
  EdgeUpdatedAtIndex = 7,
  EdgeValidFromIndex = 8,
  EdgeValidToIndex = 9,
  EdgeMetadataScan = 10,
  EdgePropertyEqualityIndex = 11,
  EdgePropertyRangeIndex = 12,
  CompoundEqualityIndex = 13,
  CompoundRangeIndex = 14,
  FallbackFullEdgeScan = 15,
};

struct EdgeSourceKindCosts {
  std::uint64_t base_cost;
  std::uint64_t per_candidate;
  std::uint64_t rank;
};
EdgeSourceKindCosts edge_source_kind_costs(EdgeSourceKind kind) noexcept;
std::string_view edge_source_kind_name(EdgeSourceKind kind) noexcept;
// The kinds read from a declared or metadata index (6 to 9, 11 to 14).
bool edge_source_kind_is_index(EdgeSourceKind kind) noexcept;

struct EdgeMaterializeIds {
  SharedIdList ids;  // ascending, no repeats
};
struct EdgeMaterializeLabel {
  LabelId label = 0;
};
struct EdgeMaterializeTriple {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label = 0;
};
// Edges incident to the nodes in the source kind's direction, limited to the labels when given.
struct EdgeMaterializeEndpoints {
  SharedIdList nodes;  // ascending, no repeats
  std::optional<std::vector<LabelId>> labels;
};
struct EdgeMaterializeScan {};

using EdgeSourceMaterialization = std::variant<EdgeMaterializeIds, EdgeMaterializeLabel, EdgeMaterializeTriple,
                                               EdgeMaterializeEndpoints, EdgeMaterializeScan>;

struct EdgeLegalSource {
  CandidateEstimate estimate;
  std::string key;
  EdgeSourceMaterialization materialization;
  EdgeSourceKind kind = EdgeSourceKind::ExplicitEdgeIds;
};

struct EdgePlanNode;
struct EdgePlanEmpty {};
struct EdgePlanIntersect {
  std::vector<EdgePlanNode> children;  // cheapest first
};
struct EdgePlanNode {
  std::variant<EdgePlanEmpty, EdgeLegalSource, EdgePlanIntersect> node;
  const EdgeLegalSource* as_source() const noexcept { return std::get_if<EdgeLegalSource>(&node); }
};

struct EdgeQueryPlan {
  std::optional<CandidateEstimate> anchor_estimate;
  std::optional<EdgeLegalSource> best_anchor;
  EdgePlanNode plan;
  std::vector<QueryPlanWarningKind> warnings;  // ascending, no repeats
};

// The cost order's fields for one source: saturating base + count x per-candidate (unknown: the maximum),
// then count, estimate kind, confidence, staleness, materialization class, rank, key.
struct EdgeSourceCostKey {
  std::uint64_t cost;
  std::uint64_t count;
  std::uint8_t estimate_kind;
  std::uint8_t confidence;
  std::uint8_t staleness;
  std::uint8_t materialization_class;
  std::uint64_t rank;
  std::string key;
  friend auto operator<=>(const EdgeSourceCostKey&, const EdgeSourceCostKey&) = default;
};
EdgeSourceCostKey edge_source_cost_key(const EdgeLegalSource& source);

// "{kind}:{n}:{fnv1a-64 of the ids, 16 hex digits}:{None | Some([l])}".
std::string edge_endpoint_key(EdgeSourceKind kind, const std::vector<std::uint64_t>& nodes,
                              const std::optional<std::vector<LabelId>>& labels);

// The saturating sum of every memtable's edge count and every segment's edge count.
std::uint64_t total_edge_entry_count(const QueryReadContext& ctx);
// Edges filed under the label: memtable counts at the read sequence plus each segment's edge count (an
// upper bound: segment label postings are not opened while planning).
CandidateEstimate estimate_edges_with_label(const QueryReadContext& ctx, LabelId label);

// In order: explicit ids, label, from, to and any endpoints, then one scan (full scan when allowed, else
// the metadata scan when the filter is metadata-anchored).
std::vector<EdgeLegalSource> edge_anchor_legal_sources(const QueryReadContext& ctx, const NormalizedEdgeQuery& query);

// `allow_compound`: whether compound indexes may serve the filter (graph-row pattern planning re-plans
// without them after a compound read failed). No compound edge source is planned yet, so both values give
// the same plan today.
Result<EdgeQueryPlan> plan_edge_query(const QueryReadContext& ctx, const NormalizedEdgeQuery& query,
                                      bool allow_compound = true);

// ---- Plan-level cost order, estimates and predicates ------------------------------------------------
// Shared with graph-row pattern planning, which compares whole plans (not only single sources).

// Edges adjacent to `nodes` in `direction`, limited to `labels` when given: the memtables' stored
// adjacency sizes (an upper bound) plus each segment's posting lengths. A known count, staleness 3, kind 3,
// confidence 2 when every memtable answer was exact and 3 otherwise; a segment read that fails gives the
// total entry count with confidence 2. Reads posting headers, never records.
CandidateEstimate estimate_endpoint_edges(const QueryReadContext& ctx, std::span<const NodeId> nodes,
                                          Direction direction, const std::optional<std::vector<LabelId>>& labels);
// An endpoint source (kinds 3 to 5) over `nodes` with its endpoint key; any other kind is an internal fault.
EdgeLegalSource endpoint_legal_source(EdgeSourceKind kind, SharedIdList nodes,
                                      std::optional<std::vector<LabelId>> labels, CandidateEstimate estimate);

// The estimate of a tree: a source its own; Empty an exact 0; an intersection its smallest known child
// (graded 3, 3, 2), unknown when no child is known.
CandidateEstimate edge_plan_estimate(const EdgePlanNode& plan);
// A source its kind's rank, Empty 0, an intersection the smallest rank of its children.
std::uint64_t edge_plan_source_rank(const EdgePlanNode& plan);
// A source its key, Empty "edge_empty", an intersection "edge_and:" then each child's key and "|".
std::string edge_plan_source_key(const EdgePlanNode& plan);
// The cost order's key of any plan node: a source as edge_source_cost_key; Empty all zero with key
// "edge_empty"; an intersection 16 plus twice each known child count (an unknown child 2^63 - 2, a count of
// 2^63 or more the maximum), the maximum when its own estimate is unknown, class 4.
EdgeSourceCostKey edge_plan_cost_key(const EdgePlanNode& plan);
// The key the union of `members` has (each non-empty, not itself a union, at least two): the costs of an
// intersection with the estimate of a sum (unknown when one member is), rank 4, key "edge_or:" then each
// member's key and "|". Plans that run one query per edge label are compared as such a union.
EdgeSourceCostKey edge_union_cost_key(std::span<const EdgePlanNode> members);

// A property or created-at predicate anywhere under And, Or and Not: the filter needs each record read.
bool edge_filter_needs_post_filter(const NormalizedEdgeFilter& filter);
// A source read from a compound index (kinds 13 and 14 carry the compound lookups), looking through
// intersections.
bool edge_plan_has_compound_materialization(const EdgePlanNode& plan);

}  // namespace velvaroot
