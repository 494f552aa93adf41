/*
 * Implements the plan operations declared beside it: per-kind cost constants, estimates and costs
 * derived bottom-up from a plan tree's leaves, predicates that look through Intersect and Union
 * down to the sources, merges of sorted id lists, and the builders that keep trees flat. The cost
 * order is compared in two stages: a PlanCostHead of numeric fields first, then the canonical key
 * text only on a tie, so most comparisons never build or read a string. node_plan_compare_to_head,
 * node_source_cost_less, node_plan_cost_less and sort_node_plans_by_cost all rank plans by that
 * same field order.
 */
#include "query/query_plan.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>
#include <optional>
#include <string_view>
#include <utility>
#include "common/saturating.hpp"

namespace velvaroot {

namespace {

// Applies `pred` to each source reached through nested combinators and stops at the first true;
// Empty, having no source, gives false.
template <class Pred>
bool any_source(const PlanNode& plan, Pred pred) {
  if (const auto* s = plan.as_source()) return pred(*s);
  const std::vector<PlanNode>* children = nullptr;
  if (const auto* i = std::get_if<PlanIntersect>(&plan.node)) children = &i->children;
  if (const auto* u = std::get_if<PlanUnion>(&plan.node)) children = &u->children;
  if (children == nullptr) return false;
  return std::any_of(children->begin(), children->end(), [&](const PlanNode& c) { return any_source(c, pred); });
}

const std::vector<PlanNode>* children_of(const PlanNode& plan) {
  if (const auto* i = std::get_if<PlanIntersect>(&plan.node)) return &i->children;
  if (const auto* u = std::get_if<PlanUnion>(&plan.node)) return &u->children;
  return nullptr;
}

}  // namespace

// Answers {rank, base_cost, per_candidate}. For example, a PropertyEqualityIndex source estimating
// 100 candidates costs 8 + 100 * 2 = 208.
NodeSourceKindCosts node_source_kind_costs(NodeSourceKind kind) noexcept {
  switch (kind) {
    case NodeSourceKind::ExplicitIds:
      return {0, 1, 1};
    case NodeSourceKind::KeyLookup:
      return {1, 2, 1};
    case NodeSourceKind::NodeLabelIndex:
      return {6, 24, 3};
    case NodeSourceKind::PropertyEqualityIndex:
      return {2, 8, 2};
    case NodeSourceKind::PropertyRangeIndex:
      return {4, 12, 2};
    case NodeSourceKind::CompoundEqualityIndex:
      return {3, 8, 2};
    case NodeSourceKind::CompoundRangeIndex:
      return {3, 12, 2};
    case NodeSourceKind::TimestampIndex:
      return {5, 12, 2};
    case NodeSourceKind::FallbackNodeLabelScan:
      return {7, 24, 3};
    case NodeSourceKind::FallbackFullNodeScan:
      return {8, 64, 4};
  }
  // Reached only for a value outside the enumerators, which then sorts after every named kind.
  return {saturating::kMax, saturating::kMax, saturating::kMax};
}

bool node_source_kind_is_index(NodeSourceKind kind) noexcept {
  const auto k = static_cast<std::uint8_t>(kind);
  // Covers PropertyEqualityIndex (3) through TimestampIndex (7); NodeLabelIndex (2) and the
  // fallback scans fall outside.
  return k >= 3 && k <= 7;
}

bool node_source_kind_is_compound(NodeSourceKind kind) noexcept {
  return kind == NodeSourceKind::CompoundEqualityIndex || kind == NodeSourceKind::CompoundRangeIndex;
}

std::uint8_t node_materialization_class(const NodeSourceMaterialization& m) noexcept {
  struct Visitor {
    std::uint8_t operator()(const NodeMaterializeExplicitIds&) const noexcept { return 1; }
    std::uint8_t operator()(const NodeMaterializeKeys&) const noexcept { return 2; }
    std::uint8_t operator()(const NodeMaterializeLabel&) const noexcept { return 5; }
    std::uint8_t operator()(const NodeMaterializeLabelAny&) const noexcept { return 5; }
    std::uint8_t operator()(const NodeMaterializePropertyEquality&) const noexcept { return 3; }
    std::uint8_t operator()(const NodeMaterializePropertyRange&) const noexcept { return 3; }
    std::uint8_t operator()(const NodeMaterializeTimestamp&) const noexcept { return 3; }
    std::uint8_t operator()(const NodeMaterializeCompound&) const noexcept { return kCompoundMaterializationClass; }
    std::uint8_t operator()(const NodeMaterializeFallbackLabel&) const noexcept { return 5; }
    std::uint8_t operator()(const NodeMaterializeFallbackFull&) const noexcept { return 5; }
  };
  return std::visit(Visitor{}, m);
}

// An intersection takes its smallest known child count and ignores unknown children, so children
// of 3, unknown and 5 give combined(3), and no known child gives unknown. A union sums with
// saturation and turns unknown as soon as any child is unknown: 3 and 5 give combined(8).
CandidateEstimate estimate_plan_candidates(const PlanNode& plan) {
  if (const auto* s = plan.as_source()) return s->estimate;
  if (std::holds_alternative<PlanEmpty>(plan.node)) return CandidateEstimate::exact(0);
  if (const auto* i = std::get_if<PlanIntersect>(&plan.node)) {
    std::optional<std::uint64_t> smallest;
    for (const PlanNode& child : i->children) {
      const auto e = estimate_plan_candidates(child);
      if (e.count && (!smallest || *e.count < *smallest)) smallest = e.count;
    }
    return smallest ? CandidateEstimate::combined(*smallest) : CandidateEstimate::unknown();
  }
  const auto& u = std::get<PlanUnion>(plan.node);
  std::uint64_t sum = 0;
  for (const PlanNode& child : u.children) {
    const auto e = estimate_plan_candidates(child);
    if (!e.count) return CandidateEstimate::unknown();
    sum = saturating::add(sum, *e.count);
  }
  return CandidateEstimate::combined(sum);
}

bool node_plan_has_index_source(const PlanNode& plan) {
  return any_source(plan, [](const LegalSource& s) { return node_source_kind_is_index(s.kind); });
}

bool node_plan_has_compound_source(const PlanNode& plan) {
  return any_source(plan, [](const LegalSource& s) { return node_source_kind_is_compound(s.kind); });
}

// Empty and a combinator without children both answer false, so only a tree whose every leaf is an
// index-kind source passes.
bool node_plan_all_index_sources(const PlanNode& plan) {
  if (const auto* s = plan.as_source()) return node_source_kind_is_index(s->kind);
  const auto* children = children_of(plan);
  if (children == nullptr || children->empty()) return false;
  return std::all_of(children->begin(), children->end(),
                     [](const PlanNode& c) { return node_plan_all_index_sources(c); });
}

bool plan_reads_node_label_source(const PlanNode& plan) {
  return any_source(plan, [](const LegalSource& s) {
    return std::holds_alternative<NodeMaterializeLabel>(s.materialization) ||
           std::holds_alternative<NodeMaterializeLabelAny>(s.materialization) ||
           std::holds_alternative<NodeMaterializeFallbackLabel>(s.materialization);
  });
}

bool plan_reads_node_label_any_source(const PlanNode& plan) {
  return any_source(
      plan, [](const LegalSource& s) { return std::holds_alternative<NodeMaterializeLabelAny>(s.materialization); });
}

// Not counts whatever its child is; other leaves count only if they are PropertyExists or
// PropertyMissing.
bool node_filter_has_verify_only_predicate(const NormalizedNodeFilter& filter) {
  if (std::holds_alternative<FilterPropertyExists>(filter.node) ||
      std::holds_alternative<FilterPropertyMissing>(filter.node) ||
      std::holds_alternative<FilterNot<NormalizedNodeFilter>>(filter.node)) {
    return true;
  }
  const std::vector<NormalizedNodeFilter>* children = nullptr;
  if (const auto* a = std::get_if<FilterAnd<NormalizedNodeFilter>>(&filter.node)) children = &a->children;
  if (const auto* o = std::get_if<FilterOr<NormalizedNodeFilter>>(&filter.node)) children = &o->children;
  if (children == nullptr) return false;
  return std::any_of(children->begin(), children->end(),
                     [](const NormalizedNodeFilter& c) { return node_filter_has_verify_only_predicate(c); });
}

// std::set_intersection needs each list ascending. The loop stops once the running result is
// empty, because no later list can add ids back.
std::vector<std::uint64_t> intersect_sorted_id_lists(const std::vector<std::vector<std::uint64_t>>& lists) {
  if (lists.empty()) return {};
  std::vector<std::uint64_t> result = lists.front();
  std::vector<std::uint64_t> next;
  for (std::size_t i = 1; i < lists.size() && !result.empty(); ++i) {
    next.clear();
    std::set_intersection(result.begin(), result.end(), lists[i].begin(), lists[i].end(), std::back_inserter(next));
    result.swap(next);
  }
  return result;
}

std::vector<std::uint64_t> union_sorted_id_lists(const std::vector<std::vector<std::uint64_t>>& lists) {
  if (lists.empty()) return {};
  std::vector<std::uint64_t> result = lists.front();
  std::vector<std::uint64_t> next;
  // Reserving both sizes covers the worst case of disjoint lists, so back_inserter never
  // reallocates.
  for (std::size_t i = 1; i < lists.size(); ++i) {
    next.clear();
    next.reserve(result.size() + lists[i].size());
    std::set_union(result.begin(), result.end(), lists[i].begin(), lists[i].end(), std::back_inserter(next));
    result.swap(next);
  }
  return result;
}

void append_decimal(std::string& out, std::uint64_t n) {
  // Twenty digits hold the largest uint64 value, 18446744073709551615, so to_chars always fits and
  // its ptr marks the end of the written digits.
  char digits[20];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// An unknown count costs the maximum, placing such a source after every counted one; otherwise
// base + count * per_candidate, saturating at both steps.
std::uint64_t node_source_cost(const LegalSource& source) noexcept {
  if (!source.estimate.count) return saturating::kMax;
  const auto costs = node_source_kind_costs(source.kind);
  return saturating::add(costs.base_cost, saturating::mul(*source.estimate.count, costs.per_candidate));
}

namespace {

// Every field of the cost order but the canonical key, which is compared only when these tie: the key is
// text, and most comparisons are settled before it.
struct PlanCostHead {
  std::uint64_t cost = 0;
  std::uint64_t count = 0;
  std::uint8_t estimate_kind = 0;
  std::uint8_t confidence = 0;
  std::uint8_t staleness = 0;
  std::uint8_t materialization_class = 0;
  std::uint64_t source_rank = 0;

  // The defaulted comparison walks the fields in declaration order, which must match the leading
  // fields of PlanCostKey for head-then-key comparisons to agree with comparing whole keys.
  friend auto operator<=>(const PlanCostHead&, const PlanCostHead&) = default;
};

PlanCostHead source_cost_head(const LegalSource& source) {
  return PlanCostHead{node_source_cost(source),
                      source.estimate.count_or_max(),
                      source.estimate.estimate_kind,
                      source.estimate.confidence,
                      source.estimate.staleness,
                      node_materialization_class(source.materialization),
                      node_source_kind_costs(source.kind).rank};
}

// A combinator gets materialization class 4, between index lookups (3) and scans (5); Empty gets 0
// and sorts ahead of every source.
PlanCostHead plan_cost_head(const PlanNode& plan) {
  if (const auto* s = plan.as_source()) return source_cost_head(*s);
  const auto e = estimate_plan_candidates(plan);
  return PlanCostHead{node_plan_cost(plan),
                      e.count_or_max(),
                      e.estimate_kind,
                      e.confidence,
                      e.staleness,
                      static_cast<std::uint8_t>(std::holds_alternative<PlanEmpty>(plan.node) ? 0 : 4),
                      node_plan_source_rank(plan)};
}

PlanCostKey with_key(const PlanCostHead& head, std::string key) {
  return PlanCostKey{head.cost,      head.count,       head.estimate_kind,
                     head.confidence, head.staleness,  head.materialization_class,
                     head.source_rank, std::move(key)};
}

}  // namespace

PlanCostKey node_source_cost_key(const LegalSource& source) { return with_key(source_cost_head(source), source.key); }

// Recomputes the cost exactly as node_source_cost would for a source with this head, so any change
// to that formula or to source_cost_head must be made here as well.
int node_plan_compare_to_head(const PlanNode& plan, const NodeSourceHead& head) {
  const auto costs = node_source_kind_costs(head.kind);
  const std::uint64_t cost =
      head.estimate.count ? saturating::add(costs.base_cost, saturating::mul(*head.estimate.count, costs.per_candidate))
                          : saturating::kMax;
  const PlanCostHead other{cost,
                           head.estimate.count_or_max(),
                           head.estimate.estimate_kind,
                           head.estimate.confidence,
                           head.estimate.staleness,
                           head.materialization_class,
                           costs.rank};
  const auto order = plan_cost_head(plan) <=> other;
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Same answer as comparing node_source_cost_key results, without copying either key string.
bool node_source_cost_less(const LegalSource& a, const LegalSource& b) {
  const auto order = source_cost_head(a) <=> source_cost_head(b);
  if (order != 0) return order < 0;
  return a.key < b.key;
}

// Children with counts 10 and 40 under an intersection cost 16 + 20 + 80 = 116; Empty costs 0.
std::uint64_t node_plan_cost(const PlanNode& plan) {
  if (const auto* s = plan.as_source()) return node_source_cost(*s);
  const auto* children = children_of(plan);
  if (children == nullptr) return 0;  // Empty
  return combinator_cost(estimate_plan_candidates(plan).count.has_value(), *children,
                         [](const PlanNode& child) { return estimate_plan_candidates(child); });
}

std::uint64_t node_plan_source_rank(const PlanNode& plan) noexcept {
  if (const auto* s = plan.as_source()) return node_source_kind_costs(s->kind).rank;
  if (std::holds_alternative<PlanEmpty>(plan.node)) return 0;
  // A union ranks 4 whatever its children hold; an intersection takes the best (lowest) rank among
  // its children, as the cheapest input drives it.
  if (std::holds_alternative<PlanUnion>(plan.node)) return 4;
  std::uint64_t rank = saturating::kMax;
  for (const PlanNode& child : std::get<PlanIntersect>(plan.node).children) {
    rank = std::min(rank, node_plan_source_rank(child));
  }
  return rank;
}

// Children contribute in stored order, each followed by '|': an intersection of sources keyed "a"
// and "b" gives "and:a|b|". The same members in another order give a different key.
std::string node_plan_canonical_key(const PlanNode& plan) {
  if (const auto* s = plan.as_source()) return s->key;
  if (std::holds_alternative<PlanEmpty>(plan.node)) return "empty";
  const bool is_and = std::holds_alternative<PlanIntersect>(plan.node);
  std::string key = is_and ? "and:" : "or:";
  // Not an Empty or a source here, so the node is an Intersect or a Union and children_of is not
  // null.
  for (const PlanNode& child : *children_of(plan)) {
    key += node_plan_canonical_key(child);
    key += '|';
  }
  return key;
}

PlanCostKey node_plan_cost_key(const PlanNode& plan) {
  if (const auto* s = plan.as_source()) return node_source_cost_key(*s);
  return with_key(plan_cost_head(plan), node_plan_canonical_key(plan));
}

bool node_plan_cost_less(const PlanNode& a, const PlanNode& b) {
  const auto order = plan_cost_head(a) <=> plan_cost_head(b);
  if (order != 0) return order < 0;
  const LegalSource* sa = a.as_source();
  const LegalSource* sb = b.as_source();
  // A source's canonical key is its own key, so this shortcut orders exactly as the general branch
  // below does.
  if (sa != nullptr && sb != nullptr) return sa->key < sb->key;
  return node_plan_canonical_key(a) < node_plan_canonical_key(b);
}

void sort_node_plans_by_cost(std::vector<PlanNode>& plans) {
  if (plans.size() < 2) return;
  if (plans.size() == 2) {
    // The common pair (a filter plan beside the universe source, two inputs of an intersection): one
    // comparison, by the same order as below, and a swap, without the buffers a longer list needs.
    if (node_plan_cost_less(plans[1], plans[0])) std::swap(plans[0], plans[1]);
    return;
  }
  // A source's canonical key is read in place; a combinator's is put together once, and only when its head
  // ties with another plan's.
  struct Entry {
    PlanCostHead head;
    std::size_t index;
  };
  std::vector<Entry> keys;
  keys.reserve(plans.size());
  // Heads are computed once per plan here instead of on every comparison inside std::sort.
  for (std::size_t i = 0; i < plans.size(); ++i) keys.push_back(Entry{plan_cost_head(plans[i]), i});
  std::vector<std::optional<std::string>> combinator_keys;
  // The views returned point into combinator_keys, so it is resized once only, while still empty,
  // before any view into it exists; later calls only fill slots and never reallocate, keeping
  // earlier views valid.
  const auto key_of = [&](std::size_t i) -> std::string_view {
    if (const LegalSource* s = plans[i].as_source()) return s->key;
    if (combinator_keys.empty()) combinator_keys.resize(plans.size());
    if (!combinator_keys[i]) combinator_keys[i] = node_plan_canonical_key(plans[i]);
    return *combinator_keys[i];
  };
  std::sort(keys.begin(), keys.end(), [&](const Entry& a, const Entry& b) {
    if (const auto order = a.head <=> b.head; order != 0) return order < 0;
    if (const auto order = key_of(a.index).compare(key_of(b.index)); order != 0) return order < 0;
    return a.index < b.index;  // the position breaks every tie
  });
  bool in_order = true;
  // Plans already in cost order are left untouched, with no moves.
  for (std::size_t i = 0; i < keys.size() && in_order; ++i) in_order = keys[i].index == i;
  if (in_order) return;
  std::vector<PlanNode> sorted;
  sorted.reserve(plans.size());
  // Each plan is moved out exactly once because every index appears once in `keys`.
  for (const Entry& e : keys) sorted.push_back(std::move(plans[e.index]));
  plans = std::move(sorted);
}

namespace {

// Splices one level only: the children of a combinator built by these builders are already flat,
// so no deeper nesting can occur.
template <class Combinator>
void splice_into(std::vector<PlanNode>& out, PlanNode member) {
  if (auto* same = std::get_if<Combinator>(&member.node)) {
    for (PlanNode& child : same->children) out.push_back(std::move(child));
  } else {
    out.push_back(std::move(member));
  }
}

}  // namespace

PlanNode make_node_intersection(std::vector<PlanNode> members) {
  // One member that is no intersection stands for itself: the usual single kept input, without a new list.
  if (members.size() == 1 && !std::holds_alternative<PlanIntersect>(members.front().node)) {
    return std::move(members.front());
  }
  std::vector<PlanNode> flat;
  flat.reserve(members.size());
  for (PlanNode& member : members) {
    // An Empty member anywhere makes the whole intersection Empty, discarding members already
    // moved into `flat`. Members [A, Intersect{B, C}] give Intersect{A, B, C}.
    if (std::holds_alternative<PlanEmpty>(member.node)) return PlanNode::empty();
    splice_into<PlanIntersect>(flat, std::move(member));
  }
  if (flat.empty()) return PlanNode::empty();
  if (flat.size() == 1) return std::move(flat.front());
  return PlanNode{PlanIntersect{std::move(flat)}};
}

PlanNode make_node_union(std::vector<PlanNode> members) {
  if (members.size() == 1 && !std::holds_alternative<PlanUnion>(members.front().node)) {
    return std::move(members.front());
  }
  std::vector<PlanNode> flat;
  flat.reserve(members.size());
  for (PlanNode& member : members) {
    // Empty members add no ids to a union and are dropped; if every member is Empty the result is
    // Empty.
    if (std::holds_alternative<PlanEmpty>(member.node)) continue;
    splice_into<PlanUnion>(flat, std::move(member));
  }
  if (flat.empty()) return PlanNode::empty();
  if (flat.size() == 1) return std::move(flat.front());
  return PlanNode{PlanUnion{std::move(flat)}};
}

}  // namespace velvaroot
