#include "query/edge_planner.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/read/read_view.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_scans.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a == 0 || b == 0) return 0;
  return a > kMax / b ? kMax : a * b;
}

std::uint8_t materialization_class(const EdgeSourceMaterialization& m) noexcept {
  if (std::holds_alternative<EdgeMaterializeIds>(m)) return 1;
  if (std::holds_alternative<EdgeMaterializeTriple>(m)) return 2;
  return 5;
}

CandidateEstimate statistics_estimate(std::uint64_t n, std::uint8_t confidence = 2) noexcept {
  return CandidateEstimate{n, 0, 0, 3, 3, confidence};
}

SharedIdList share(const std::vector<std::uint64_t>& ids) {
  return std::make_shared<const std::vector<std::uint64_t>>(ids);
}

std::optional<std::vector<LabelId>> label_list_of(const NormalizedEdgeQuery& query) {
  if (!query.label_resolved) return std::nullopt;
  return std::vector<LabelId>{query.label_id};
}

EdgeLegalSource endpoint_source(EdgeSourceKind kind, const std::vector<std::uint64_t>& nodes,
                                const NormalizedEdgeQuery& query, CandidateEstimate estimate) {
  return endpoint_legal_source(kind, share(nodes), label_list_of(query), estimate);
}

std::uint64_t intersection_cost(std::span<const EdgePlanNode> children, bool own_known) {
  if (!own_known) return kMax;
  std::uint64_t cost = 16;
  for (const EdgePlanNode& child : children) {
    const CandidateEstimate e = edge_plan_estimate(child);
    if (!e.count) {
      cost = sat_add(cost, 0x7ffffffffffffffeull);
    } else if (*e.count >= (1ull << 63)) {
      return kMax;
    } else {
      cost = sat_add(cost, 2 * *e.count);
    }
  }
  return cost;
}

CandidateEstimate combined_estimate(std::optional<std::uint64_t> count) {
  if (!count) return CandidateEstimate{std::nullopt, 0, 0, 3, 4, 4};
  return CandidateEstimate::combined(*count);
}

bool cheaper(const EdgeLegalSource& a, const EdgeLegalSource& b) {
  return edge_source_cost_key(a) < edge_source_cost_key(b);
}

}  // namespace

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

std::string_view edge_source_kind_name(EdgeSourceKind kind) noexcept {
  static constexpr std::string_view kNames[] = {
      "ExplicitEdgeIds",    "EdgeLabelIndex",     "EdgeTripleIndex",       "FromEndpointAdjacency",
      "ToEndpointAdjacency", "AnyEndpointAdjacency", "EdgeWeightIndex",     "EdgeUpdatedAtIndex",
      "EdgeValidFromIndex", "EdgeValidToIndex",   "EdgeMetadataScan",      "EdgePropertyEqualityIndex",
      "EdgePropertyRangeIndex", "CompoundEqualityIndex", "CompoundRangeIndex", "FallbackFullEdgeScan"};
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kNames) ? kNames[i] : std::string_view{"Unknown"};
}

bool edge_source_kind_is_index(EdgeSourceKind kind) noexcept {
  return ((0x7BC0u >> static_cast<unsigned>(kind)) & 1u) != 0;
}

EdgeSourceCostKey edge_source_cost_key(const EdgeLegalSource& source) {
  const EdgeSourceKindCosts costs = edge_source_kind_costs(source.kind);
  const std::uint64_t count = source.estimate.count_or_max();
  const std::uint64_t cost = source.estimate.count ? sat_add(costs.base_cost, sat_mul(count, costs.per_candidate)) : kMax;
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
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint64_t id : nodes) {
    hash ^= id;
    hash *= 0x100000001b3ull;
  }
  std::string label_part = "None";
  if (labels) label_part = fmt::format("Some([{}])", fmt::join(*labels, ", "));
  return fmt::format("{}:{}:{:016x}:{}", edge_source_kind_name(kind), nodes.size(), hash, label_part);
}

std::uint64_t total_edge_entry_count(const QueryReadContext& ctx) {
  std::uint64_t total = ctx.view.sources().active_memtable ? ctx.view.sources().active_memtable->live_edge_count() : 0;
  for (const FlushEpoch& epoch : ctx.view.sources().frozen) {
    if (epoch.memtable) total = sat_add(total, epoch.memtable->live_edge_count());
  }
  for (const auto& segment : ctx.view.sources().segments) {
    if (segment) total = sat_add(total, segment->edge_count());
  }
  return total;
}

CandidateEstimate estimate_edges_with_label(const QueryReadContext& ctx, LabelId label) {
  std::uint64_t total =
      ctx.view.sources().active_memtable ? ctx.view.sources().active_memtable->count_edges_with_label_at(label, ctx.read_seq) : 0;
  for (const FlushEpoch& epoch : ctx.view.sources().frozen) {
    if (epoch.memtable) total = sat_add(total, epoch.memtable->count_edges_with_label_at(label, ctx.read_seq));
  }
  for (const auto& segment : ctx.view.sources().segments) {
    if (segment) total = sat_add(total, segment->edge_count());
  }
  return statistics_estimate(total);
}

std::vector<EdgeLegalSource> edge_anchor_legal_sources(const QueryReadContext& ctx, const NormalizedEdgeQuery& query) {
  std::vector<EdgeLegalSource> out;
  if (!query.ids.empty()) {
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
  if (query.allow_full_scan) {
    out.push_back(EdgeLegalSource{statistics_estimate(total_edge_entry_count(ctx)), "fallback_full_edge_scan",
                                  EdgeMaterializeScan{}, EdgeSourceKind::FallbackFullEdgeScan});
  } else if (edge_filter_has_metadata_source(query.filter)) {
    out.push_back(EdgeLegalSource{statistics_estimate(total_edge_entry_count(ctx)), "edge_metadata_filter_scan",
                                  EdgeMaterializeScan{}, EdgeSourceKind::EdgeMetadataScan});
  }
  return out;
}

Result<EdgeQueryPlan> plan_edge_query(const QueryReadContext& ctx, const NormalizedEdgeQuery& query,
                                      [[maybe_unused]] bool allow_compound) {
  EdgeQueryPlan plan;
  plan.warnings = query.warnings;
  std::vector<EdgeLegalSource> anchors = edge_anchor_legal_sources(ctx, query);
  for (const EdgeLegalSource& a : anchors) {
    if (!a.estimate.count) continue;
    if (!plan.anchor_estimate || *a.estimate.count < *plan.anchor_estimate->count) plan.anchor_estimate = a.estimate;
  }
  for (const EdgeLegalSource& a : anchors) {
    if (!plan.best_anchor || cheaper(a, *plan.best_anchor)) plan.best_anchor = a;
  }
  if (std::holds_alternative<FilterAlwaysFalse>(query.filter.node)) {
    plan.plan = EdgePlanNode{EdgePlanEmpty{}};
    plan.best_anchor.reset();
    return plan;
  }

  // Candidates: the structural anchors; one exact triple replaces the label and the two endpoint sources.
  const bool triple = query.label_resolved && query.from_ids.size() == 1 && query.to_ids.size() == 1;
  std::vector<EdgeLegalSource> candidates;
  for (EdgeLegalSource& a : anchors) {
    switch (a.kind) {
      case EdgeSourceKind::EdgeLabelIndex:
      case EdgeSourceKind::FromEndpointAdjacency:
        if (triple) continue;
        break;
      case EdgeSourceKind::ToEndpointAdjacency:
        if (triple) {
          candidates.push_back(EdgeLegalSource{
              a.estimate,
              fmt::format("edge_triple:{}:{}:{}", query.from_ids[0], query.to_ids[0], query.label_id),
              EdgeMaterializeTriple{query.from_ids[0], query.to_ids[0], query.label_id},
              EdgeSourceKind::EdgeTripleIndex});
          continue;
        }
        break;
      case EdgeSourceKind::EdgeMetadataScan:
      case EdgeSourceKind::FallbackFullEdgeScan: continue;
      default: break;
    }
    candidates.push_back(a);
  }
  std::stable_sort(candidates.begin(), candidates.end(), cheaper);

  if (candidates.empty()) {
    if (!plan.best_anchor) {
      return fail(EngineError::invalid_operation(
          "edge query requires label, ids, from_ids, to_ids, endpoint_ids, or allow_full_scan"));
    }
    plan.plan = EdgePlanNode{*plan.best_anchor};
    plan.warnings.push_back(plan.best_anchor->kind == EdgeSourceKind::FallbackFullEdgeScan
                                ? QueryPlanWarningKind::FullScanExplicitlyAllowed
                                : QueryPlanWarningKind::UsingFallbackScan);
  } else if (candidates.size() == 1) {
    plan.plan = EdgePlanNode{std::move(candidates.front())};
  } else {
    EdgePlanIntersect both;
    both.children.reserve(candidates.size());
    for (EdgeLegalSource& c : candidates) both.children.push_back(EdgePlanNode{std::move(c)});
    plan.plan = EdgePlanNode{std::move(both)};
  }
  // Property predicates are checked on each candidate's record, never served from an index here.
  if (edge_filter_needs_post_filter(query.filter)) {
    plan.warnings.push_back(QueryPlanWarningKind::EdgePropertyPostFilter);
    plan.warnings.push_back(QueryPlanWarningKind::VerifyOnlyFilter);
  }
  std::sort(plan.warnings.begin(), plan.warnings.end());
  plan.warnings.erase(std::unique(plan.warnings.begin(), plan.warnings.end()), plan.warnings.end());
  return plan;
}

CandidateEstimate estimate_endpoint_edges(const QueryReadContext& ctx, std::span<const NodeId> nodes,
                                          Direction direction, const std::optional<std::vector<LabelId>>& labels) {
  std::vector<NodeId> sorted(nodes.begin(), nodes.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const EdgeLabelFilter label_filter(labels);
  const PublishedReadSources& sources = ctx.view.sources();
  std::uint64_t total = 0;
  bool exact = true;
  auto add_memtable = [&](const Memtable& m) {
    const AdjacencyCountBound bound = m.adjacency_count_upper_bound(sorted, direction, label_filter, ctx.read_seq);
    total = sat_add(total, bound.count);
    // The stored map sizes bound the live edges from above; only an empty answer is exact.
    exact = exact && bound.none;
  };
  if (sources.active_memtable) add_memtable(*sources.active_memtable);
  for (const FlushEpoch& epoch : sources.frozen) {
    if (epoch.memtable) add_memtable(*epoch.memtable);
  }
  for (const auto& segment : sources.segments) {
    if (!segment) continue;
    auto cursors = segment->adjacency_edges(sorted, direction, label_filter);
    if (!cursors) return statistics_estimate(total_edge_entry_count(ctx), 2);
    for (const SegmentAdjacencyCursor& c : *cursors) total = sat_add(total, c.remaining);
  }
  return statistics_estimate(total, exact ? 2 : 3);
}

EdgeLegalSource endpoint_legal_source(EdgeSourceKind kind, SharedIdList nodes,
                                      std::optional<std::vector<LabelId>> labels, CandidateEstimate estimate) {
  if (kind != EdgeSourceKind::FromEndpointAdjacency && kind != EdgeSourceKind::ToEndpointAdjacency &&
      kind != EdgeSourceKind::AnyEndpointAdjacency) {
    internal_fault("endpoint source kind required");
  }
  if (!nodes) nodes = std::make_shared<const std::vector<std::uint64_t>>();
  std::string key = edge_endpoint_key(kind, *nodes, labels);
  return EdgeLegalSource{estimate, std::move(key), EdgeMaterializeEndpoints{std::move(nodes), std::move(labels)}, kind};
}

CandidateEstimate edge_plan_estimate(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* source = plan.as_source()) return source->estimate;
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return CandidateEstimate::exact(0);
  std::optional<std::uint64_t> smallest;
  for (const EdgePlanNode& child : std::get<EdgePlanIntersect>(plan.node).children) {
    const CandidateEstimate e = edge_plan_estimate(child);
    if (e.count && (!smallest || *e.count < *smallest)) smallest = e.count;
  }
  return combined_estimate(smallest);
}

std::uint64_t edge_plan_source_rank(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* source = plan.as_source()) return edge_source_kind_costs(source->kind).rank;
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return 0;
  std::uint64_t rank = kMax;
  for (const EdgePlanNode& child : std::get<EdgePlanIntersect>(plan.node).children) {
    rank = std::min(rank, edge_plan_source_rank(child));
  }
  return rank;
}

std::string edge_plan_source_key(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* source = plan.as_source()) return source->key;
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return "edge_empty";
  std::string key = "edge_and:";
  for (const EdgePlanNode& child : std::get<EdgePlanIntersect>(plan.node).children) {
    key += edge_plan_source_key(child);
    key += '|';
  }
  return key;
}

EdgeSourceCostKey edge_plan_cost_key(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* source = plan.as_source()) return edge_source_cost_key(*source);
  if (std::holds_alternative<EdgePlanEmpty>(plan.node)) return EdgeSourceCostKey{0, 0, 0, 0, 0, 0, 0, "edge_empty"};
  const auto& children = std::get<EdgePlanIntersect>(plan.node).children;
  const CandidateEstimate e = edge_plan_estimate(plan);
  return EdgeSourceCostKey{intersection_cost(children, e.count.has_value()),
                           e.count_or_max(),
                           e.estimate_kind,
                           e.confidence,
                           e.staleness,
                           4,
                           edge_plan_source_rank(plan),
                           edge_plan_source_key(plan)};
}

EdgeSourceCostKey edge_union_cost_key(std::span<const EdgePlanNode> members) {
  std::optional<std::uint64_t> sum = 0;
  std::string key = "edge_or:";
  for (const EdgePlanNode& member : members) {
    const CandidateEstimate e = edge_plan_estimate(member);
    sum = (sum && e.count) ? std::optional(sat_add(*sum, *e.count)) : std::nullopt;
    key += edge_plan_source_key(member);
    key += '|';
  }
  const CandidateEstimate e = combined_estimate(sum);
  return EdgeSourceCostKey{intersection_cost(members, sum.has_value()),
                           e.count_or_max(),
                           e.estimate_kind,
                           e.confidence,
                           e.staleness,
                           4,
                           4,
                           std::move(key)};
}

// Normalized trees nest at most 128 levels, which bounds these recursions.
bool edge_filter_needs_post_filter(const NormalizedEdgeFilter& f) {
  if (std::holds_alternative<FilterPropertyEquals>(f.node) || std::holds_alternative<FilterPropertyIn>(f.node) ||
      std::holds_alternative<FilterPropertyRange>(f.node) || std::holds_alternative<FilterPropertyExists>(f.node) ||
      std::holds_alternative<FilterPropertyMissing>(f.node) || std::holds_alternative<FilterCreatedAtRange>(f.node)) {
    return true;
  }
  const std::vector<NormalizedEdgeFilter>* children = nullptr;
  if (const auto* a = std::get_if<FilterAnd<NormalizedEdgeFilter>>(&f.node)) children = &a->children;
  if (const auto* o = std::get_if<FilterOr<NormalizedEdgeFilter>>(&f.node)) children = &o->children;
  if (children != nullptr) return std::any_of(children->begin(), children->end(), edge_filter_needs_post_filter);
  if (const auto* n = std::get_if<FilterNot<NormalizedEdgeFilter>>(&f.node)) {
    return edge_filter_needs_post_filter(*n->child);
  }
  return false;
}

bool edge_plan_has_compound_materialization(const EdgePlanNode& plan) {
  if (const EdgeLegalSource* source = plan.as_source()) {
    return source->kind == EdgeSourceKind::CompoundEqualityIndex || source->kind == EdgeSourceKind::CompoundRangeIndex;
  }
  if (const auto* both = std::get_if<EdgePlanIntersect>(&plan.node)) {
    return std::any_of(both->children.begin(), both->children.end(), edge_plan_has_compound_materialization);
  }
  return false;
}

}  // namespace velvaroot
