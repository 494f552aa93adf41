// The plan vocabulary shared by the query planners, executors and explain: graded candidate estimates,
// candidate sources with their kinds and materializations, plan trees, and the one cost order plans are
// compared by.
//
// A plan is a pure value: building one reads counters and statistics but never records, and it can be
// copied, compared, executed and explained without further access to the database. Copies share an
// explicit id list (reference-counted) rather than copying it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/index_declaration.hpp"
#include "common/normalized_filter.hpp"
#include "common/property_value.hpp"
#include "common/property_value_semantics.hpp"
#include "common/records.hpp"

namespace velvaroot {

constexpr std::uint64_t kEstimateUnknown = UINT64_MAX;

// How many candidates a source or plan yields and how far the number can be trusted. For the three
// grades a lower value is better.
struct CandidateEstimate {
  std::optional<std::uint64_t> count;  // absent: unknown
  std::uint8_t proven_empty = 0;       // 1: the count is exact and zero
  std::uint8_t exact_postings = 0;     // 1: every segment contribution came from index postings
  // 0 nothing newer than the counted data; 1 statistics overlaid by memtable changes; 2 the same with prune
  // policies present; 3 partial or unknown.
  std::uint8_t staleness = 3;
  // 0 exact count; 1 exact statistics; 2 statistics; 3 combined, partial or fallback; 4 no count.
  std::uint8_t estimate_kind = 4;
  // 0 exact; 1 fresh statistics alone; 2 ordinary sum; 3 distorted by prune policies or inexact counters;
  // 4 no count.
  std::uint8_t confidence = 4;

  friend bool operator==(const CandidateEstimate&, const CandidateEstimate&) = default;

  static CandidateEstimate unknown() noexcept { return {}; }
  // Exact: every grade 0; proven empty when zero.
  static CandidateEstimate exact(std::uint64_t n) noexcept {
    return {n, static_cast<std::uint8_t>(n == 0 ? 1 : 0), 0, 0, 0, 0};
  }
  // A combined count (intersections, unions, keys): grades 3, 3, 2.
  static CandidateEstimate combined(std::uint64_t n) noexcept { return {n, 0, 0, 3, 3, 2}; }
  std::uint64_t count_or_max() const noexcept { return count.value_or(kEstimateUnknown); }
};

// The work of an intersection or a union over children with these estimates: 16 plus twice each child's
// count, a child of unknown count a fixed high cost, the maximum when the combinator's own estimate is
// unknown or a child's count reaches 2^63. Shared by the node and edge cost orders, which weigh combinators
// alike.
template <class Children, class EstimateOf>
std::uint64_t combinator_cost(bool own_estimate_known, const Children& children, EstimateOf&& estimate_of) {
  constexpr std::uint64_t kMaxCost = UINT64_MAX;
  constexpr std::uint64_t kUnknownChildCost = 9223372036854775806ULL;
  if (!own_estimate_known) return kMaxCost;
  const auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMaxCost - b ? kMaxCost : a + b; };
  std::uint64_t cost = 16;
  for (const auto& child : children) {
    const CandidateEstimate e = estimate_of(child);
    if (!e.count) {
      cost = add(cost, kUnknownChildCost);
    } else if (*e.count >= (std::uint64_t{1} << 63)) {
      return kMaxCost;
    } else {
      cost = add(cost, *e.count * 2);
    }
  }
  return cost;
}

enum class NodeSourceKind : std::uint8_t {
  ExplicitIds = 0,
  KeyLookup = 1,
  NodeLabelIndex = 2,
  PropertyEqualityIndex = 3,
  PropertyRangeIndex = 4,
  CompoundEqualityIndex = 5,
  CompoundRangeIndex = 6,
  TimestampIndex = 7,
  FallbackNodeLabelScan = 8,
  FallbackFullNodeScan = 9,
};

struct NodeSourceKindCosts {
  std::uint64_t rank;
  std::uint64_t base_cost;
  std::uint64_t per_candidate;
};
NodeSourceKindCosts node_source_kind_costs(NodeSourceKind kind) noexcept;
// Kinds read from a declared secondary index or a timestamp index (3 to 7).
bool node_source_kind_is_index(NodeSourceKind kind) noexcept;
bool node_source_kind_is_compound(NodeSourceKind kind) noexcept;

// A shared, ascending, duplicate-free id list.
using SharedIdList = std::shared_ptr<const std::vector<std::uint64_t>>;

// What a candidate collector needs to produce a node source's ids.
struct NodeMaterializeExplicitIds {
  SharedIdList ids;
};
struct NodeMaterializeKeys {};  // the keys are the query's
struct NodeMaterializeLabel {
  LabelId label = 0;
};
struct NodeMaterializeLabelAny {
  std::vector<LabelId> labels;  // one to ten, ascending
};
// The nodes a Ready single-property equality index files under `value`.
struct NodeMaterializePropertyEquality {
  std::uint64_t index_id = 0;
  PropValue value;
  std::string property;
  std::uint64_t value_hash = 0;  // the key hash of `value`, worked out once when the source is planned
};
// The nodes a Ready single-property range index holds between the bounds (finite numbers).
struct NodeMaterializePropertyRange {
  std::uint64_t index_id = 0;
  std::optional<RangeBound> lower;
  std::optional<RangeBound> upper;
};
// The nodes of `label` whose updated_at lies in [lower_ms, upper_ms], from the timestamp indexes.
struct NodeMaterializeTimestamp {
  LabelId label = 0;
  std::int64_t lower_ms = 0;
  std::int64_t upper_ms = 0;
};
// One read of a compound index: the keys from `lower` (keys that begin with it skipped when
// `lower_exclusive`) up to `upper`, exclusive.
struct CompoundProbe {
  std::vector<std::uint8_t> lower;
  std::vector<std::uint8_t> upper;
  bool lower_exclusive = false;
};
// What explain shows of a compound source.
struct CompoundIndexPlanDetails {
  std::uint64_t index_id = 0;
  bool edge_target = false;
  std::optional<std::string> label;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  std::vector<SecondaryIndexFieldManifest> fields;
  bool compound = true;
  std::uint64_t matched_prefix_len = 0;
  std::optional<SecondaryIndexFieldManifest> range_field;
  std::uint64_t in_expansions = 0;
  std::optional<std::uint64_t> estimated_candidates;
  std::string coverage;
  std::uint64_t residual_predicates = 0;
  bool final_verification = true;
  std::optional<std::string> fallback_reason;
};
// The nodes a Ready compound declaration files under the probes: prefix probes (`range` clear) or range
// probes over the field after the prefix.
struct NodeMaterializeCompound {
  SecondaryIndexManifestEntry declaration;
  bool range = false;
  std::vector<CompoundProbe> probes;
  std::shared_ptr<const CompoundIndexPlanDetails> details;
};
struct NodeMaterializeFallbackLabel {
  LabelId label = 0;
};
struct NodeMaterializeFallbackFull {};

using NodeSourceMaterialization =
    std::variant<NodeMaterializeExplicitIds, NodeMaterializeKeys, NodeMaterializeLabel, NodeMaterializeLabelAny,
                 NodeMaterializePropertyEquality, NodeMaterializePropertyRange, NodeMaterializeTimestamp,
                 NodeMaterializeCompound, NodeMaterializeFallbackLabel, NodeMaterializeFallbackFull>;

// The cost order's class of a materialization: explicit ids 1, keys 2, index lookups 3, scans 5.
std::uint8_t node_materialization_class(const NodeSourceMaterialization& m) noexcept;

// One candidate source a node query may be driven from. Two sources with equal keys are the same source.
struct LegalSource {
  CandidateEstimate estimate;
  std::string key;
  NodeSourceMaterialization materialization;
  NodeSourceKind kind = NodeSourceKind::ExplicitIds;
};

struct PlanNode;
struct PlanEmpty {};
struct PlanIntersect {
  std::vector<PlanNode> children;
};
struct PlanUnion {
  std::vector<PlanNode> children;
};

// One node of a plan tree. The builders never leave an Intersect directly under an Intersect or a Union
// under a Union, never keep an Empty child, and never build a combinator of fewer than two children.
struct PlanNode {
  std::variant<PlanEmpty, LegalSource, PlanIntersect, PlanUnion> node;

  static PlanNode empty() { return PlanNode{PlanEmpty{}}; }
  static PlanNode source(LegalSource s) { return PlanNode{std::move(s)}; }
  const LegalSource* as_source() const noexcept { return std::get_if<LegalSource>(&node); }
};

// The estimate of a tree, derived from its leaves. Pure.
CandidateEstimate estimate_plan_candidates(const PlanNode& plan);

bool node_plan_has_index_source(const PlanNode& plan);
bool node_plan_has_compound_source(const PlanNode& plan);
// A Source of an index kind, or a combinator with children all of which pass; false for Empty.
bool node_plan_all_index_sources(const PlanNode& plan);
// Some Source, looking through combinators, materializes a label scan (Label, LabelAny, FallbackLabel).
bool plan_reads_node_label_source(const PlanNode& plan);
bool plan_reads_node_label_any_source(const PlanNode& plan);
// The filter holds a predicate no index can serve (PropertyExists, PropertyMissing, Not), looking through
// And and Or.
bool node_filter_has_verify_only_predicate(const NormalizedNodeFilter& filter);

// The ascending ids present in every list (each ascending without repeats); empty when given none.
std::vector<std::uint64_t> intersect_sorted_id_lists(const std::vector<std::vector<std::uint64_t>>& lists);
// The ascending union of ascending, duplicate-free lists.
std::vector<std::uint64_t> union_sorted_id_lists(const std::vector<std::vector<std::uint64_t>>& lists);

// The cost order: fields compared in order, the first difference deciding.
struct PlanCostKey {
  std::uint64_t cost = 0;
  std::uint64_t count = 0;  // unknown: the largest value
  std::uint8_t estimate_kind = 0;
  std::uint8_t confidence = 0;
  std::uint8_t staleness = 0;
  std::uint8_t materialization_class = 0;
  std::uint64_t source_rank = 0;
  std::string canonical_key;

  friend auto operator<=>(const PlanCostKey&, const PlanCostKey&) = default;
};

// Appends `n` in decimal: source keys are put together on every planning run, without a format pass.
void append_decimal(std::string& out, std::uint64_t n);

std::uint64_t node_source_cost(const LegalSource& source) noexcept;
PlanCostKey node_source_cost_key(const LegalSource& source);
PlanCostKey node_plan_cost_key(const PlanNode& plan);
// The cost order of the keys above without building them: the same answers as comparing the keys.
bool node_source_cost_less(const LegalSource& a, const LegalSource& b);
bool node_plan_cost_less(const PlanNode& a, const PlanNode& b);
std::uint64_t node_plan_cost(const PlanNode& plan);
std::uint64_t node_plan_source_rank(const PlanNode& plan) noexcept;
std::string node_plan_canonical_key(const PlanNode& plan);
// The cost order's fields of a source not built yet, all but its canonical key.
struct NodeSourceHead {
  NodeSourceKind kind{};
  CandidateEstimate estimate;
  std::uint8_t materialization_class = 0;
};
// The class node_materialization_class gives a compound materialization.
inline constexpr std::uint8_t kCompoundMaterializationClass = 3;
// How `plan` orders against a source with `head` by every field of the cost order but the canonical key:
// negative when it comes first, zero on a tie, positive when it comes after.
int node_plan_compare_to_head(const PlanNode& plan, const NodeSourceHead& head);
// Stable: plans with equal keys keep their order.
void sort_node_plans_by_cost(std::vector<PlanNode>& plans);

// The builders: nested nodes of the same variant are spliced in; an Empty member makes an intersection
// Empty and is dropped from a union; no member gives Empty, one gives that member.
PlanNode make_node_intersection(std::vector<PlanNode> members);
PlanNode make_node_union(std::vector<PlanNode> members);

}  // namespace velvaroot
