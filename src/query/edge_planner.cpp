/*
 * Plans edge queries: it turns a normalized query into legal sources (explicit ids, label index,
 * an exact triple, endpoint adjacency, filter index sources and scans), estimates and costs each
 * one, and combines them into one intersection ordered by cost. The cost key from
 * edge_source_cost_key and edge_plan_cost_key is what every comparison uses:
 * sort_edge_plans_by_cost, cheaper and the best-anchor choice all compare it. estimate_edge_plan
 * folds estimates through intersections and unions. exceeds_cap and edge_materialization_cap
 * compute the same per-source cap, which the cap warnings are raised against. Endpoint estimates
 * walk memtable adjacency within a fixed budget and add the counts left on segment cursors.
 */
#include "query/edge_planner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "engine/read/read_view.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_scans.hpp"
#include "query/edge_compound_sources.hpp"
#include "query/edge_filter_sources.hpp"
#include "query/node_index_sources.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Tie-break class in the cost key: 1 for explicit ids, 2 for a triple, 3 for weight, time,
// property and compound lookups, 5 for label, endpoint and scan materializations; combinators get
// 0 or 4 in edge_plan_cost_key.
std::uint8_t materialization_class(const EdgeSourceMaterialization& m) noexcept {
  if (std::holds_alternative<EdgeMaterializeIds>(m)) return 1;
  if (std::holds_alternative<EdgeMaterializeTriple>(m)) return 2;
  if (std::holds_alternative<EdgeMaterializeLabel>(m) || std::holds_alternative<EdgeMaterializeEndpoints>(m) ||
      std::holds_alternative<EdgeMaterializeScan>(m)) {
    return 5;
  }
  return 3;  // weight, time, property and compound lookups
}

// Children of an intersection or union; null for a source or an Empty node.
const std::vector<EdgePlanNode>* children_of(const EdgePlanNode& plan) {
  if (const auto* i = std::get_if<EdgePlanIntersect>(&plan.node)) return &i->children;
  if (const auto* u = std::get_if<EdgePlanUnion>(&plan.node)) return &u->children;
  return nullptr;
}

// Depth-first over source leaves; Empty and childless nodes give false.
template <class Pred>
bool any_source(const EdgePlanNode& plan, Pred pred) {
  if (const EdgeLegalSource* s = plan.as_source()) return pred(*s);
  const auto* children = children_of(plan);
  if (children == nullptr) return false;
  return std::any_of(children->begin(), children->end(), [&](const EdgePlanNode& c) { return any_source(c, pred); });
}

// A source costs its key's cost; a combinator's cost comes from combinator_cost, given whether its
// own estimate is known and each child's estimate.
std::uint64_t edge_plan_cost(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* s = plan.as_source()) return edge_source_cost_key(*s).cost;
  const auto* children = children_of(plan);
  if (children == nullptr) return 0;  // Empty
  return combinator_cost(estimate_edge_plan(plan).count.has_value(), *children,
                         [](const EdgePlanNode& child) { return estimate_edge_plan(child); });
}

// Whether the source is above the cap the planner expects its collection to meet.
bool exceeds_cap(const EdgeLegalSource& s, const std::optional<CandidateEstimate>& anchor,
                 std::optional<std::uint64_t> limit) {
  const CandidateEstimate& e = s.estimate;
  // An unknown count always counts as over the cap.
  if (!e.count) return true;
  const std::uint64_t n = *e.count;
  // A source no smaller than a known anchor is held to the default cap only.
  if (anchor && anchor->count && n >= *anchor->count) return n > kDefaultSourceCap;
  std::uint64_t base = kDefaultSourceCap;
  // Only low-confidence estimates (confidence 0 or 1) get a limit-scaled base: limit 99 gives (99
  // + 1) × 64 = 6400, clamped between the default cap and the ceiling. At staleness 2 they keep
  // the default cap outright.
  if (e.confidence <= 1) {
    if (e.staleness == 2) return n > kDefaultSourceCap;
    if (limit && *limit != 0) {
      base = std::clamp(saturating::mul(saturating::add(*limit, 1), 64), kDefaultSourceCap, kSourceCapCeiling);
    }
  }
  std::uint64_t cap = base;
  // Index kinds not at staleness 2 raise the cap to their own count, up to the ceiling, so such a
  // source exceeds only when its count is above both the ceiling and the base.
  if (edge_source_kind_is_index(s.kind) && e.staleness != 2) cap = std::max(base, std::min(n, kSourceCapCeiling));
  return n > cap;
}

// Picks the warning raised when a source of this kind exceeds its cap.
QueryPlanWarningKind cap_warning(EdgeSourceKind kind) {
  switch (kind) {
    case EdgeSourceKind::EdgeWeightIndex:
    case EdgeSourceKind::EdgePropertyRangeIndex: return QueryPlanWarningKind::RangeCandidateCapExceeded;
    case EdgeSourceKind::EdgeUpdatedAtIndex:
    case EdgeSourceKind::EdgeValidFromIndex:
    case EdgeSourceKind::EdgeValidToIndex: return QueryPlanWarningKind::TimestampCandidateCapExceeded;
    default: return QueryPlanWarningKind::CandidateCapExceeded;
  }
}

// Only the count and confidence vary; every other field is set to the fixed values shown.
CandidateEstimate statistics_estimate(std::uint64_t n, std::uint8_t confidence = 2) noexcept {
  return CandidateEstimate{n, 0, 0, 3, 3, confidence};
}

// Copies the ids into a shared immutable list that sources hold independently of the query.
SharedIdList share(const std::vector<std::uint64_t>& ids) {
  return std::make_shared<const std::vector<std::uint64_t>>(ids);
}

// An unresolved label gives no label restriction; a resolved one restricts to that single label.
std::optional<std::vector<LabelId>> label_list_of(const NormalizedEdgeQuery& query) {
  if (!query.label_resolved) return std::nullopt;
  return std::vector<LabelId>{query.label_id};
}

EdgeLegalSource endpoint_source(EdgeSourceKind kind, const std::vector<std::uint64_t>& nodes,
                                const NormalizedEdgeQuery& query, CandidateEstimate estimate) {
  return endpoint_legal_source(kind, share(nodes), label_list_of(query), estimate);
}

// Compares whole cost keys, so sources of equal cost are still ordered by the later key fields.
bool cheaper(const EdgeLegalSource& a, const EdgeLegalSource& b) {
  return edge_source_cost_key(a) < edge_source_cost_key(b);
}

}  // namespace

// Returns the base cost, per-candidate cost and rank of a kind, as read by edge_source_cost_key.
EdgeSourceKindCosts edge_source_kind_costs(EdgeSourceKind kind) noexcept {
  switch (kind) {
    case EdgeSourceKind::ExplicitEdgeIds: return {1, 1, 0};
    case EdgeSourceKind::EdgeLabelIndex: return {24, 3, 5};
    case EdgeSourceKind::EdgeTripleIndex: return {2, 1, 1};
    case EdgeSourceKind::FromEndpointAdjacency:
    case EdgeSourceKind::ToEndpointAdjacency: return {8, 2, 2};
    case EdgeSourceKind::AnyEndpointAdjacency: return {8, 2, 3};
    case EdgeSourceKind::EdgePropertyEqualityIndex:
    case EdgeSourceKind::CompoundEqualityIndex: return {8, 2, 4};
    case EdgeSourceKind::EdgeMetadataScan: return {24, 3, 6};
    case EdgeSourceKind::FallbackFullEdgeScan: return {64, 4, 7};
    default: return {12, 2, 4};  // weight, time, property range and compound range indexes
  }
}

// Indexed by the kind's numeric value, so the array must follow the enumerator order; a value past
// the end reads as Unknown.
std::string_view edge_source_kind_name(EdgeSourceKind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "ExplicitEdgeIds",    "EdgeLabelIndex",     "EdgeTripleIndex",       "FromEndpointAdjacency",
      "ToEndpointAdjacency", "AnyEndpointAdjacency", "EdgeWeightIndex",     "EdgeUpdatedAtIndex",
      "EdgeValidFromIndex", "EdgeValidToIndex",   "EdgeMetadataScan",      "EdgePropertyEqualityIndex",
      "EdgePropertyRangeIndex", "CompoundEqualityIndex", "CompoundRangeIndex", "FallbackFullEdgeScan"};
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : std::string_view{"Unknown"};
}

// Looks up the kind's bit in a fixed mask, one bit per enumerator value.
bool edge_source_kind_is_index(EdgeSourceKind kind) noexcept {
  return ((0x7BC0u >> static_cast<unsigned>(kind)) & 1u) != 0;
}

EdgeSourceCostKey edge_source_cost_key(const EdgeLegalSource& source) {
  const EdgeSourceKindCosts costs = edge_source_kind_costs(source.kind);
  // The cost is base + count × per-candidate, saturating at every step; an unknown count gives the
  // maximum cost and count_or_max fills the count field.
  const std::uint64_t count = source.estimate.count_or_max();
  const std::uint64_t cost = source.estimate.count
                                 ? saturating::add(costs.base_cost, saturating::mul(count, costs.per_candidate))
                                 : saturating::kMax;
  return EdgeSourceCostKey{cost,
                           count,
                           source.estimate.estimate_kind,
                           source.estimate.confidence,
                           source.estimate.staleness,
                           materialization_class(source.materialization),
                           costs.rank,
                           source.key};
}

std::string edge_endpoint_key(EdgeSourceKind kind, const std::vector<std::uint64_t>& nodes,
                              const std::optional<std::vector<LabelId>>& labels) {
  // Folds the node ids in the given order, xor then multiply, so the same ids in another order
  // give another key; e.g. FromEndpointAdjacency:2:<16 hex digits>:Some([7]).
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint64_t id : nodes) {
    hash ^= id;
    hash *= 0x100000001b3ull;
  }
  std::string label_part = "None";
  if (labels) label_part = fmt::format("Some([{}])", fmt::join(*labels, ", "));
  return fmt::format("{}:{}:{:016x}:{}", edge_source_kind_name(kind), nodes.size(), hash, label_part);
}

// Saturating sum over the active memtable, the frozen memtables and the segments; scans and failed
// estimates use it.
std::uint64_t total_edge_entry_count(const QueryReadContext& ctx) {
  std::uint64_t total = ctx.view.sources().active_memtable ? ctx.view.sources().active_memtable->live_edge_count() : 0;
  for (const FlushEpoch& epoch : ctx.view.sources().frozen) {
    if (epoch.memtable) total = saturating::add(total, epoch.memtable->live_edge_count());
  }
  for (const auto& segment : ctx.view.sources().segments) {
    if (segment) total = saturating::add(total, segment->edge_count());
  }
  return total;
}

CandidateEstimate estimate_edges_with_label(const QueryReadContext& ctx, LabelId label) {
  std::uint64_t total =
      ctx.view.sources().active_memtable ? ctx.view.sources().active_memtable->count_edges_with_label_at(label, ctx.read_seq) : 0;
  for (const FlushEpoch& epoch : ctx.view.sources().frozen) {
    if (epoch.memtable) total = saturating::add(total, epoch.memtable->count_edges_with_label_at(label, ctx.read_seq));
  }
  for (const auto& segment : ctx.view.sources().segments) {
    if (!segment) continue;
    auto postings = segment->edge_label_postings(label);
    // A segment whose label postings fail to read makes the whole estimate fall back to the total
    // edge count.
    if (!postings) return statistics_estimate(total_edge_entry_count(ctx));
    // A segment without postings for the label adds nothing.
    if (*postings) total = saturating::add(total, (*postings)->count);
  }
  return statistics_estimate(total);
}

// Anchors come in a fixed order: explicit ids, label, from, to, any endpoint, then at most one
// scan; plan_edge_query needs from before to when it builds a triple.
std::vector<EdgeLegalSource> edge_anchor_legal_sources(const QueryReadContext& ctx, const NormalizedEdgeQuery& query) {
  std::vector<EdgeLegalSource> out;
  if (!query.ids.empty()) {
    // An explicit id list is estimated at its length, duplicates included.
    out.push_back(EdgeLegalSource{CandidateEstimate{query.ids.size(), 0, 0, 0, 0, 0}, "edge_ids",
                                  EdgeMaterializeIds{share(query.ids)}, EdgeSourceKind::ExplicitEdgeIds});
  }
  if (query.label_resolved) {
    out.push_back(EdgeLegalSource{estimate_edges_with_label(ctx, query.label_id),
                                  fmt::format("label:{}", query.label_id), EdgeMaterializeLabel{query.label_id},
                                  EdgeSourceKind::EdgeLabelIndex});
  }
  struct Endpoints {
    const std::vector<std::uint64_t>* nodes;
    EdgeSourceKind kind;
    Direction direction;
  };
  const Endpoints endpoints[] = {
      {&query.from_ids, EdgeSourceKind::FromEndpointAdjacency, Direction::Outgoing},
      {&query.to_ids, EdgeSourceKind::ToEndpointAdjacency, Direction::Incoming},
      {&query.endpoint_ids, EdgeSourceKind::AnyEndpointAdjacency, Direction::Both}};
  for (const Endpoints& e : endpoints) {
    if (e.nodes->empty()) continue;
    out.push_back(endpoint_source(e.kind, *e.nodes, query,
                                  estimate_endpoint_edges(ctx, *e.nodes, e.direction, label_list_of(query))));
  }
  // allow_full_scan offers the full scan; otherwise a metadata-anchored filter offers a metadata
  // scan, and with neither no scan anchor exists.
  if (query.allow_full_scan) {
    out.push_back(EdgeLegalSource{statistics_estimate(total_edge_entry_count(ctx)), "fallback_full_edge_scan",
                                  EdgeMaterializeScan{}, EdgeSourceKind::FallbackFullEdgeScan});
  } else if (edge_filter_is_metadata_anchored(query.filter)) {
    out.push_back(EdgeLegalSource{statistics_estimate(total_edge_entry_count(ctx)), "edge_metadata_filter_scan",
                                  EdgeMaterializeScan{}, EdgeSourceKind::EdgeMetadataScan});
  }
  return out;
}

// A combinator's key takes its plan cost, its estimate fields, class 0 for Empty or 4 otherwise,
// its rank and a key built from its children.
EdgeSourceCostKey edge_plan_cost_key(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* s = plan.as_source()) return edge_source_cost_key(*s);
  const CandidateEstimate e = estimate_edge_plan(plan);
  return EdgeSourceCostKey{edge_plan_cost(plan),
                           e.count_or_max(),
                           e.estimate_kind,
                           e.confidence,
                           e.staleness,
                           static_cast<std::uint8_t>(std::holds_alternative<EdgePlanEmpty>(plan.node) ? 0 : 4),
                           edge_plan_source_rank(plan),
                           edge_plan_source_key(plan)};
}

// Empty ranks 0 and a union 4; an intersection takes the lowest rank among its children.
std::uint64_t edge_plan_source_rank(const EdgePlanNode& plan) noexcept {
  if (const EdgeLegalSource* s = plan.as_source()) return edge_source_kind_costs(s->kind).rank;
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return 0;
  if (std::holds_alternative<EdgePlanUnion>(plan.node)) return 4;
  std::uint64_t rank = saturating::kMax;
  for (const EdgePlanNode& child : std::get<EdgePlanIntersect>(plan.node).children) {
    rank = std::min(rank, edge_plan_source_rank(child));
  }
  return rank;
}

// Child keys in child order, each followed by '|', e.g. edge_and:label:3|edge_ids|.
std::string edge_plan_source_key(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* s = plan.as_source()) return s->key;
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return "edge_empty";
  std::string key = std::holds_alternative<EdgePlanIntersect>(plan.node) ? "edge_and:" : "edge_or:";
  for (const EdgePlanNode& child : *children_of(plan)) {
    key += edge_plan_source_key(child);
    key += '|';
  }
  return key;
}

// Pairing each key with its position makes equal keys keep their input order.
void sort_edge_plans_by_cost(std::vector<EdgePlanNode>& plans) {
  std::vector<std::pair<EdgeSourceCostKey, std::size_t>> keys;
  keys.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) keys.emplace_back(edge_plan_cost_key(plans[i]), i);
  std::sort(keys.begin(), keys.end());  // the position breaks every tie
  std::vector<EdgePlanNode> sorted;
  sorted.reserve(plans.size());
  for (auto& [key, index] : keys) sorted.push_back(std::move(plans[index]));
  plans = std::move(sorted);
}

CandidateEstimate estimate_edge_plan(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* s = plan.as_source()) return s->estimate;
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return CandidateEstimate::exact(0);
  // An intersection can be no larger than its smallest known child, so that count is used; it is
  // unknown only when no child count is known. A union sums its children and is unknown when any
  // child is.
  if (const auto* i = std::get_if<EdgePlanIntersect>(&plan.node)) {
    std::optional<std::uint64_t> smallest;
    for (const EdgePlanNode& child : i->children) {
      const auto e = estimate_edge_plan(child);
      if (e.count && (!smallest || *e.count < *smallest)) smallest = e.count;
    }
    return smallest ? CandidateEstimate::combined(*smallest) : CandidateEstimate::unknown();
  }
  std::uint64_t sum = 0;
  for (const EdgePlanNode& child : std::get<EdgePlanUnion>(plan.node).children) {
    const auto e = estimate_edge_plan(child);
    if (!e.count) return CandidateEstimate::unknown();
    sum = saturating::add(sum, *e.count);
  }
  return CandidateEstimate::combined(sum);
}

// Lifts the children of a nested intersection into this one; any Empty child makes the whole
// result Empty, and a single survivor is returned bare.
EdgePlanNode make_edge_intersection(std::vector<EdgePlanNode> children) {
  std::vector<EdgePlanNode> flat;
  for (EdgePlanNode& c : children) {
    if (std::holds_alternative<EdgePlanEmpty>(c.node)) return EdgePlanNode{EdgePlanEmpty{}};
    if (auto* i = std::get_if<EdgePlanIntersect>(&c.node)) {
      for (EdgePlanNode& g : i->children) flat.push_back(std::move(g));
    } else {
      flat.push_back(std::move(c));
    }
  }
  if (flat.empty()) return EdgePlanNode{EdgePlanEmpty{}};
  if (flat.size() == 1) return std::move(flat.front());
  return EdgePlanNode{EdgePlanIntersect{std::move(flat)}};
}

// Empty children are dropped because they add nothing to a union; if none is left the result is
// Empty, and a single survivor is returned bare.
EdgePlanNode make_edge_union(std::vector<EdgePlanNode> children) {
  std::vector<EdgePlanNode> flat;
  for (EdgePlanNode& c : children) {
    if (std::holds_alternative<EdgePlanEmpty>(c.node)) continue;
    if (auto* u = std::get_if<EdgePlanUnion>(&c.node)) {
      for (EdgePlanNode& g : u->children) flat.push_back(std::move(g));
    } else {
      flat.push_back(std::move(c));
    }
  }
  if (flat.empty()) return EdgePlanNode{EdgePlanEmpty{}};
  if (flat.size() == 1) return std::move(flat.front());
  return EdgePlanNode{EdgePlanUnion{std::move(flat)}};
}

// A combinator with no children is not counted as index-only.
bool edge_plan_uses_only_index_sources(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* s = plan.as_source()) return edge_source_kind_is_index(s->kind);
  const auto* children = children_of(plan);
  if (children == nullptr || children->empty()) return false;
  return std::all_of(children->begin(), children->end(), edge_plan_uses_only_index_sources);
}

// The label index, or any kind from FromEndpointAdjacency to CompoundRangeIndex by enumerator
// value; in the name table's order this range takes in the metadata scan but not explicit ids, the
// triple or the full scan.
bool edge_plan_has_index_source(const EdgePlanNode& plan) {
  return any_source(plan, [](const EdgeLegalSource& s) {
    return s.kind == EdgeSourceKind::EdgeLabelIndex ||
           (s.kind >= EdgeSourceKind::FromEndpointAdjacency && s.kind <= EdgeSourceKind::CompoundRangeIndex);
  });
}

bool edge_plan_has_compound_source(const EdgePlanNode& plan) {
  return any_source(plan, [](const EdgeLegalSource& s) {
    return s.kind == EdgeSourceKind::CompoundEqualityIndex || s.kind == EdgeSourceKind::CompoundRangeIndex;
  });
}

// Computes the same cap as exceeds_cap: a source that is not selective (unknown count, or not
// smaller than a known anchor) or at staleness 2 gets the default cap; otherwise low confidence
// with a nonzero limit scales the base, and index kinds raise it to their count, up to the
// ceiling.
std::uint64_t edge_materialization_cap(const CandidateEstimate& e, const std::optional<CandidateEstimate>& anchor,
                                       std::optional<std::uint64_t> limit, EdgeSourceKind kind) noexcept {
  const bool selective = e.count && (!anchor || !anchor->count || *e.count < *anchor->count);
  if (!selective || e.staleness == 2) return kDefaultSourceCap;
  std::uint64_t base = kDefaultSourceCap;
  if (e.confidence <= 1 && limit && *limit != 0) {
    base = std::clamp(saturating::mul(saturating::add(*limit, 1), 64), kDefaultSourceCap, kSourceCapCeiling);
  }
  if (edge_source_kind_is_index(kind)) return std::max(base, std::min(*e.count, kSourceCapCeiling));
  return base;
}

namespace {

// Whether the filter's index sources are worth planning: not for a short explicit id list, which is
// cheaper to verify directly.
constexpr std::size_t kShortIdList = 16;

// Filter nodes that hold one predicate rather than a combination; only these are offered to the
// compound planner.
bool single_predicate(const NormalizedEdgeFilter& f) {
  return std::holds_alternative<FilterIdRange>(f.node) || std::holds_alternative<FilterPropertyEquals>(f.node) ||
         std::holds_alternative<FilterPropertyIn>(f.node) || std::holds_alternative<FilterPropertyRange>(f.node) ||
         std::holds_alternative<FilterWeightRange>(f.node) || std::holds_alternative<FilterUpdatedAtRange>(f.node) ||
         std::holds_alternative<FilterCreatedAtRange>(f.node) || std::holds_alternative<FilterValidAt>(f.node) ||
         std::holds_alternative<FilterValidFromRange>(f.node) || std::holds_alternative<FilterValidToRange>(f.node);
}

// Sorts and removes repeats, so each warning kind appears once, in order.
void finish_warnings(std::vector<QueryPlanWarningKind>& warnings) {
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
}

}  // namespace

// Builds the plan in stages: anchors and their estimates, the always-false shortcut, structural
// candidates, filter sources, a scan when nothing else applies, then warnings and a cost-sorted
// intersection. It fails only when a filter planner fails or no source can serve the query.
Result<EdgeQueryPlan> plan_edge_query(const QueryReadContext& ctx, const NormalizedEdgeQuery& query,
                                      bool allow_compound) {
  EdgeQueryPlan plan;
  plan.warnings = query.warnings;
  std::vector<EdgeLegalSource> anchors = edge_anchor_legal_sources(ctx, query);
  // anchor_estimate becomes the smallest known anchor count; anchors with unknown counts are
  // skipped.
  for (const EdgeLegalSource& a : anchors) {
    if (!a.estimate.count) continue;
    if (!plan.anchor_estimate || *a.estimate.count < *plan.anchor_estimate->count) plan.anchor_estimate = a.estimate;
  }
  // best_anchor is chosen by full cost key among all anchors, scan anchors included.
  for (const EdgeLegalSource& a : anchors) {
    if (!plan.best_anchor || cheaper(a, *plan.best_anchor)) plan.best_anchor = a;
  }
  // An always-false filter needs no reading: the plan is Empty and no anchor is kept.
  if (std::holds_alternative<FilterAlwaysFalse>(query.filter.node)) {
    plan.plan = EdgePlanNode{EdgePlanEmpty{}};
    plan.best_anchor.reset();
    return plan;
  }

  // Candidates: the structural anchors; one exact triple replaces the label and the two endpoint sources.
  const bool triple = query.label_resolved && query.from_ids.size() == 1 && query.to_ids.size() == 1;
  std::vector<EdgePlanNode> candidates;
  const EdgeLegalSource* from_anchor = nullptr;
  for (EdgeLegalSource& a : anchors) {
    switch (a.kind) {
      case EdgeSourceKind::EdgeLabelIndex:
        if (triple) continue;
        break;
      case EdgeSourceKind::FromEndpointAdjacency:
        if (triple) {
          // Held so the to-endpoint case can compare estimates; this works only because anchors
          // list from before to.
          from_anchor = &a;
          continue;
        }
        break;
      case EdgeSourceKind::ToEndpointAdjacency:
        if (triple) {
          // The to-endpoint estimate only when it is strictly smaller than the from-endpoint one.
          CandidateEstimate estimate = a.estimate;
          // The to estimate is used only when its count is known and strictly smaller: from 40
          // with to 12 uses 12, while from 40 with to 40 or with to unknown uses 40.
          if (from_anchor != nullptr && from_anchor->estimate.count &&
              !(a.estimate.count && *a.estimate.count < *from_anchor->estimate.count)) {
            estimate = from_anchor->estimate;
          }
          candidates.push_back(EdgePlanNode{EdgeLegalSource{
              estimate, fmt::format("edge_triple:{}:{}:{}", query.from_ids[0], query.to_ids[0], query.label_id),
              EdgeMaterializeTriple{query.from_ids[0], query.to_ids[0], query.label_id},
              EdgeSourceKind::EdgeTripleIndex}});
          continue;
        }
        break;
      // Scan anchors become candidates only when nothing else is found, below.
      case EdgeSourceKind::EdgeMetadataScan:
      case EdgeSourceKind::FallbackFullEdgeScan: continue;
      default: break;
    }
    candidates.push_back(EdgePlanNode{a});
  }

  // Filter sources.
  if (!std::holds_alternative<FilterAlwaysTrue>(query.filter.node)) {
    bool verify = false;
    // A short explicit id list, 1 to 16 ids, skips filter index planning; only whether the filter
    // needs verification is recorded.
    if (!query.ids.empty() && query.ids.size() <= kShortIdList) {
      verify = edge_filter_has_verify_only_predicate(query.filter);
    } else {
      EdgeFilterPlanning planning{ctx,
                                  query,
                                  plan.anchor_estimate,
                                  edge_index_availability(ctx),
                                  allow_compound,
                                  kEdgePlanningProbeBudget,
                                  plan.warnings,
                                  plan.index_notices};
      auto outcome = plan_edge_filter_sources(planning, query.filter);
      if (!outcome) return fail(std::move(outcome.error()));
      // The compound planner is tried only for a single predicate whose ordinary planning did not
      // prove the result empty.
      if (allow_compound && outcome->kind != EdgeFilterPlanOutcome::Kind::Empty && single_predicate(query.filter)) {
        auto compound = plan_compound_edge_source(planning, query.filter);
        if (!compound) return fail(std::move(compound.error()));
        if (*compound) {
          std::vector<EdgePlanNode> inputs;
          inputs.push_back(EdgePlanNode{std::move(**compound)});
          // The ordinary filter plan joins the compound source as a second input when there is
          // one; select_edge_intersection_inputs may drop either input.
          if (outcome->kind == EdgeFilterPlanOutcome::Kind::Plan) inputs.push_back(std::move(outcome->plan));
          EdgeIntersectionInputs selected =
              select_edge_intersection_inputs(std::move(inputs), query.limit, plan.anchor_estimate, plan.warnings);
          // If selection keeps nothing, no filter index source is used and the query relies on its
          // anchors.
          if (selected.kept.empty()) {
            outcome->kind = EdgeFilterPlanOutcome::Kind::NoIndexPlan;
          } else {
            outcome->kind = EdgeFilterPlanOutcome::Kind::Plan;
            outcome->plan = make_edge_intersection(std::move(selected.kept));
          }
        }
      }
      // A filter proven empty ends planning with an Empty plan, after the warnings are finished.
      if (outcome->kind == EdgeFilterPlanOutcome::Kind::Empty) {
        plan.plan = EdgePlanNode{EdgePlanEmpty{}};
        finish_warnings(plan.warnings);
        return plan;
      }
      if (outcome->kind == EdgeFilterPlanOutcome::Kind::Plan) candidates.push_back(std::move(outcome->plan));
      verify = outcome->verify;
    }
    // Both warnings are added only when verification is needed and edge_filter_needs_post_filter
    // agrees.
    if (verify && edge_filter_needs_post_filter(query.filter)) {
      add_plan_warning(plan.warnings, QueryPlanWarningKind::EdgePropertyPostFilter);
      add_plan_warning(plan.warnings, QueryPlanWarningKind::VerifyOnlyFilter);
    }
  }

  // No structural restriction at all: no ids, no resolved label and every endpoint list empty.
  const bool unanchored = query.ids.empty() && !query.label_resolved && query.from_ids.empty() &&
                          query.to_ids.empty() && query.endpoint_ids.empty();
  // With no candidate, the scan anchor (there is at most one) becomes the plan; with no scan
  // anchor either, the query fails.
  if (candidates.empty()) {
    const auto scan = std::find_if(anchors.begin(), anchors.end(), [](const EdgeLegalSource& a) {
      return a.kind == EdgeSourceKind::FallbackFullEdgeScan || a.kind == EdgeSourceKind::EdgeMetadataScan;
    });
    if (scan == anchors.end()) {
      return fail(EngineError::invalid_operation(
          "edge query requires label, ids, from_ids, to_ids, endpoint_ids, or allow_full_scan"));
    }
    if (scan->kind == EdgeSourceKind::FallbackFullEdgeScan) {
      add_plan_warning(plan.warnings, QueryPlanWarningKind::FullScanExplicitlyAllowed);
    }
    candidates.push_back(EdgePlanNode{*scan});
  } else if (query.allow_full_scan && unanchored) {
    add_plan_warning(plan.warnings, QueryPlanWarningKind::FullScanExplicitlyAllowed);
  }

  for (const EdgePlanNode& c : candidates) {
    const EdgeLegalSource* s = c.as_source();
    if (s == nullptr) continue;
    if (s->kind == EdgeSourceKind::EdgeMetadataScan) add_plan_warning(plan.warnings, QueryPlanWarningKind::UsingFallbackScan);
    // Same kind test as edge_plan_has_index_source: explicit ids, triples and the full scan are
    // never checked against a cap.
    const bool capped = s->kind == EdgeSourceKind::EdgeLabelIndex ||
                        (s->kind >= EdgeSourceKind::FromEndpointAdjacency && s->kind <= EdgeSourceKind::CompoundRangeIndex);
    if (capped && exceeds_cap(*s, plan.anchor_estimate, query.limit)) add_plan_warning(plan.warnings, cap_warning(s->kind));
  }

  // After sorting, the first candidate is the cheapest by cost key.
  sort_edge_plans_by_cost(candidates);
  const CandidateEstimate first = estimate_edge_plan(candidates.front());
  // Counts at or above 2^62 skip the broadness check. Otherwise any later candidate with an index
  // source and more than four times the first's count is flagged: a first count of 100 gives broad
  // 400, so an index estimate of 401 warns.
  if (first.count && *first.count < (std::uint64_t{1} << 62)) {
    const std::uint64_t broad = saturating::mul(*first.count, 4);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const CandidateEstimate e = estimate_edge_plan(candidates[i]);
      if (e.count && *e.count > broad && edge_plan_has_index_source(candidates[i])) {
        add_plan_warning(plan.warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
      }
    }
  }
  finish_warnings(plan.warnings);
  // All candidates are kept as an intersection in cost order; a single candidate is returned bare.
  plan.plan = make_edge_intersection(std::move(candidates));
  return plan;
}

// Counts the nodes' edges in one memtable, outgoing and then incoming as the direction asks. No
// nodes, or a label filter given with no labels, gives count 0 with exact left at its default.
EndpointEdgeCount count_endpoint_edges_at(const Memtable& memtable, std::span<const NodeId> nodes,
                                          Direction direction, const EdgeLabelFilter& labels, SeqNo snapshot) {
  EndpointEdgeCount out;
  if (nodes.empty() || (labels.given() && labels.labels().empty())) return out;
  // One walk budget shared by every node and both directions.
  std::uint64_t budget = kEndpointCountWalk;
  // A node's stored adjacency size bounds its walk: one that fits the budget left is stepped through, its
  // live edges of the labels in id order; a longer one adds that size instead.
  const auto one_way = [&](Direction way) {
    for (const NodeId node : nodes) {
      const NodeId one[] = {node};
      const std::uint64_t stored = memtable.adjacency_count_upper_bound(one, way, labels, snapshot).count;
      // A node too large for what is left adds its stored size as an upper bound and marks the
      // result inexact; the budget stays for later nodes.
      if (stored > budget) {
        out.count = saturating::add(out.count, stored);
        out.exact = false;
        continue;
      }
      // The stored size is charged up front, even when the walk counts fewer live edges.
      budget -= stored;
      std::optional<EdgeId> at;
      for (;;) {
        // Each call returns the next live edge after at, in id order, so each matching edge is
        // counted once per direction.
        at = way == Direction::Outgoing ? memtable.next_out_edge_at(node, labels, snapshot, at)
                                        : memtable.next_in_edge_at(node, labels, snapshot, at);
        if (!at) break;
        out.count = saturating::add(out.count, 1);
      }
    }
  };
  // For Both, an edge between two listed nodes is counted once outgoing and once incoming.
  if (direction != Direction::Incoming) one_way(Direction::Outgoing);
  if (direction != Direction::Outgoing) one_way(Direction::Incoming);
  return out;
}

CandidateEstimate estimate_endpoint_edges(const QueryReadContext& ctx, std::span<const NodeId> nodes,
                                          Direction direction, const std::optional<std::vector<LabelId>>& labels) {
  // Nodes are sorted and deduplicated so a repeated id is not counted twice.
  std::vector<NodeId> sorted(nodes.begin(), nodes.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const EdgeLabelFilter label_filter(labels);
  const PublishedReadSources& sources = ctx.view.sources();
  std::uint64_t total = 0;
  bool exact = true;
  auto add_memtable = [&](const Memtable& m) {
    const EndpointEdgeCount n = count_endpoint_edges_at(m, sorted, direction, label_filter, ctx.read_seq);
    total = saturating::add(total, n.count);
    exact = exact && n.exact;
  };
  if (sources.active_memtable) add_memtable(*sources.active_memtable);
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable) add_memtable(*epoch.memtable);
  }
  for (const auto& segment : sources.segments) {
    if (!segment) continue;
    auto cursors = segment->adjacency_edges(sorted, direction, label_filter);
    // A segment that cannot give cursors turns the whole estimate into the total edge count at
    // confidence 2.
    if (!cursors) return statistics_estimate(total_edge_entry_count(ctx), 2);
    // The count left on each cursor is added as that segment's contribution.
    for (const SegmentAdjacencyCursor& c : *cursors) total = saturating::add(total, c.remaining);
  }
  // Confidence 2 when every memtable walk was exact, 3 when any memtable walk used a stored size.
  return statistics_estimate(total, exact ? 2 : 3);
}

EdgeLegalSource endpoint_legal_source(EdgeSourceKind kind, SharedIdList nodes,
                                      std::optional<std::vector<LabelId>> labels, CandidateEstimate estimate) {
  // Only the three endpoint kinds are accepted; any other kind is an internal fault.
  if (kind != EdgeSourceKind::FromEndpointAdjacency && kind != EdgeSourceKind::ToEndpointAdjacency &&
      kind != EdgeSourceKind::AnyEndpointAdjacency) {
    internal_fault("endpoint source kind required");
  }
  // A null list becomes an empty one, so the key and the materialization always have a list.
  if (!nodes) nodes = std::make_shared<const std::vector<std::uint64_t>>();
  std::string key = edge_endpoint_key(kind, *nodes, labels);
  return EdgeLegalSource{estimate, std::move(key), EdgeMaterializeEndpoints{std::move(nodes), std::move(labels)}, kind};
}

}  // namespace velvaroot
