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
#include <string>
#include <variant>
#include <vector>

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

Result<EdgeQueryPlan> plan_edge_query(const QueryReadContext& ctx, const NormalizedEdgeQuery& query);

}  // namespace velvaroot
