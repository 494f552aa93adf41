// Edge query plans: the candidate sources an edge query can be driven from (explicit ids, the label index,
// an exact triple, endpoint adjacency, the segment metadata indexes of weight and times, declared property
// and compound indexes, a scan), their costs, and the plan the executor runs.
//
// Planning reads counters, label postings, index entry counts and bounded sidecar probes, never edge
// records. Every source yields a superset of the matching edges; execution verifies each candidate against
// the whole query, so a plan decides how much is read, never what is returned.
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
#include "memtable/memtable_scans.hpp"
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
// The edges (of the label, when given) whose weight lies within the bounds (EdgeWeightIndex).
struct EdgeMaterializeWeightRange {
  std::optional<LabelId> label;
  RangeBoundFlags<float> bounds;
};
// The same for updated_at, valid_from or valid_to. The field is named here, not by the source's kind: a
// source whose index is missing somewhere keeps its range under the metadata scan kind.
enum class EdgeTimeField : std::uint8_t { UpdatedAt, ValidFrom, ValidTo };
struct EdgeMaterializeTimeRange {
  std::optional<LabelId> label;
  RangeBoundFlags<std::int64_t> bounds;
  EdgeTimeField field = EdgeTimeField::UpdatedAt;
};
// The edges a Ready equality declaration files under any of the value hashes.
struct EdgeMaterializePropertyEquality {
  LabelId label = 0;
  std::uint64_t index_id = 0;
  std::vector<std::uint64_t> hashes;
  PropValue value;
  std::string property;
};
// The edges a Ready range declaration holds between the bounds (finite numbers).
struct EdgeMaterializePropertyRange {
  LabelId label = 0;
  std::uint64_t index_id = 0;
  std::string property;
  std::optional<RangeBound> lower;
  std::optional<RangeBound> upper;
};
// Compound lookups are the same for both sides: the declaration says which one it indexes.
using EdgeMaterializeCompound = NodeMaterializeCompound;
struct EdgeMaterializeScan {};

using EdgeSourceMaterialization =
    std::variant<EdgeMaterializeIds, EdgeMaterializeLabel, EdgeMaterializeTriple, EdgeMaterializeEndpoints,
                 EdgeMaterializeWeightRange, EdgeMaterializeTimeRange, EdgeMaterializePropertyEquality,
                 EdgeMaterializePropertyRange, EdgeMaterializeCompound, EdgeMaterializeScan>;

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
struct EdgePlanUnion {
  std::vector<EdgePlanNode> children;
};
// The builders never leave an Intersect directly under an Intersect or a Union under a Union, never keep
// an Empty child, and never build a combinator of fewer than two children.
struct EdgePlanNode {
  std::variant<EdgePlanEmpty, EdgeLegalSource, EdgePlanIntersect, EdgePlanUnion> node;
  const EdgeLegalSource* as_source() const noexcept { return std::get_if<EdgeLegalSource>(&node); }
};

struct EdgeQueryPlan {
  std::optional<CandidateEstimate> anchor_estimate;
  std::optional<EdgeLegalSource> best_anchor;
  EdgePlanNode plan;
  std::vector<QueryPlanWarningKind> warnings;  // ascending, no repeats
  // Index trouble met while planning, in the order raised; reported after the query succeeds.
  std::vector<IndexFailureNotice> index_notices;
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
// The same for any plan node: a combinator's cost and count come from its estimate, its class is 4, an
// Empty node costs nothing.
EdgeSourceCostKey edge_plan_cost_key(const EdgePlanNode& plan);
std::uint64_t edge_plan_source_rank(const EdgePlanNode& plan) noexcept;
// "edge_empty", a source's key, or "edge_and:" / "edge_or:" followed by each child's key and "|".
std::string edge_plan_source_key(const EdgePlanNode& plan);
// Stable.
void sort_edge_plans_by_cost(std::vector<EdgePlanNode>& plans);
// An intersection: its smallest known input (unknown when none is known); a union: the saturating sum
// (unknown when any input is); Empty: exactly 0.
CandidateEstimate estimate_edge_plan(const EdgePlanNode& plan);
EdgePlanNode make_edge_intersection(std::vector<EdgePlanNode> children);
EdgePlanNode make_edge_union(std::vector<EdgePlanNode> children);
// Every source under the node is of an index kind (6 to 9, 11 to 14); false for Empty and for a
// combinator without children.
bool edge_plan_uses_only_index_sources(const EdgePlanNode& plan);
// A source of kind 1 or 3 to 14 somewhere under the node.
bool edge_plan_has_index_source(const EdgePlanNode& plan);
bool edge_plan_has_compound_source(const EdgePlanNode& plan);

// The largest number of ids a source may materialize before it answers Unbounded: 4096, raised for a
// source smaller than the anchor (by the query's limit when its estimate is trusted, and for index kinds
// up to the estimate itself), never above 65536.
std::uint64_t edge_materialization_cap(const CandidateEstimate& estimate, const std::optional<CandidateEstimate>& anchor,
                                       std::optional<std::uint64_t> limit, EdgeSourceKind kind) noexcept;

// "{kind}:{n}:{fnv1a-64 of the ids, 16 hex digits}:{None | Some([l])}".
std::string edge_endpoint_key(EdgeSourceKind kind, const std::vector<std::uint64_t>& nodes,
                              const std::optional<std::vector<LabelId>>& labels);

// The saturating sum of every memtable's edge count and every segment's edge count.
std::uint64_t total_edge_entry_count(const QueryReadContext& ctx);
// Edges filed under the label: memtable counts at the read sequence plus each segment's label postings
// (every segment's edge count when a label index cannot be read).
CandidateEstimate estimate_edges_with_label(const QueryReadContext& ctx, LabelId label);

// In order: explicit ids, label, from, to and any endpoints, then one scan (full scan when allowed, else
// the metadata scan when the filter is metadata-anchored).
std::vector<EdgeLegalSource> edge_anchor_legal_sources(const QueryReadContext& ctx, const NormalizedEdgeQuery& query);

// `allow_compound`: whether compound declarations may serve the filter (graph-row pattern planning
// re-plans without them after a compound read failed).
Result<EdgeQueryPlan> plan_edge_query(const QueryReadContext& ctx, const NormalizedEdgeQuery& query,
                                      bool allow_compound = true);

// The live edges of a memtable adjacent to the nodes (ascending, distinct) in the direction, of the labels,
// leading to neighbours not deleted there; both directions add the two counts (a self loop twice). At most
// 65536 edges are walked per call: a node whose walk would pass that adds its stored adjacency size instead,
// and the answer is then not exact.
class Memtable;
struct EndpointEdgeCount {
  std::uint64_t count = 0;
  bool exact = true;
  friend bool operator==(const EndpointEdgeCount&, const EndpointEdgeCount&) = default;
};
constexpr std::uint64_t kEndpointCountWalk = 65536;
EndpointEdgeCount count_endpoint_edges_at(const Memtable& memtable, std::span<const NodeId> nodes,
                                          Direction direction, const EdgeLabelFilter& labels, SeqNo snapshot);

// Edges adjacent to `nodes` in `direction`, limited to `labels` when given: each memtable's live adjacent
// edges (count_endpoint_edges_at) plus each segment's posting lengths. A known count, staleness 3, kind 3,
// confidence 2 when every memtable answer was exact and 3 otherwise; a segment read that fails gives the
// total entry count with confidence 2. Reads memtable adjacency and posting headers, never records.
CandidateEstimate estimate_endpoint_edges(const QueryReadContext& ctx, std::span<const NodeId> nodes,
                                          Direction direction, const std::optional<std::vector<LabelId>>& labels);
// An endpoint source (kinds 3 to 5) over `nodes` with its endpoint key; any other kind is an internal fault.
EdgeLegalSource endpoint_legal_source(EdgeSourceKind kind, SharedIdList nodes,
                                      std::optional<std::vector<LabelId>> labels, CandidateEstimate estimate);

}  // namespace velvaroot
