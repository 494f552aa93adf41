/*
 * Chooses where a pattern segment starts (one of its endpoint nodes or one of its required edges)
 * and the order in which the remaining required edges are expanded. For each eligible node and
 * each plannable edge, a Simulation runs a greedy walk: each round prices every unvisited required
 * edge that touches a bound alias, as an adjacency step and as an edge-source step, and takes the
 * least by step_before. The chosen steps add up work, frontier, coverage and risk ranks in the
 * candidate's AnchorCostFields. Candidates are ordered by anchor_first_difference and the first
 * one wins. In explain mode each rejected candidate is recorded with the first cost field that
 * lost it. When no candidate exists, a fallback keeps the query order of the edges.
 */
#include "query/pattern_anchor.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "query/edge_filter_sources.hpp"
#include "query/planning_counters.hpp"

namespace velvaroot {

namespace {

// Frontiers are clamped to one past the cap: the figure stays small, yet still shows that the cap
// was exceeded.
constexpr std::uint64_t kCappedFrontier = kAnchorFrontierCap + 1;
// The edge count from which an adjacency step is priced no higher than its labels' edges.
constexpr std::uint64_t kLabelEdgesBound = 4096;
// Work charged for what the statistics cannot bound: large, yet summable without saturating at once.
constexpr std::uint64_t kUnboundedFanout = 0x3fffffffffffffffull;
// Charged on top of an edge source's key cost when the source has no estimate, so it sorts after
// any estimated source.
constexpr std::uint64_t kUnknownEstimateWork = 0x7ffffffffffffffeull;
// Up to this many candidates are ordered by insertion sort, and larger sets by stable_sort; both
// keep equal candidates in their input order.
constexpr std::size_t kInsertionSortMax = 20;

// Renders an optional count for explain text as Some(n) or None.
std::string optional_debug(std::optional<std::uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// Aggregate initialization by position, so the field order must match PlanCostKey's declaration;
// the source key's `key` becomes the anchor's canonical key.
PlanCostKey plan_key_of(const EdgeSourceCostKey& k) {
  return PlanCostKey{k.cost, k.count, k.estimate_kind, k.confidence, k.staleness, k.materialization_class, k.rank,
                     k.key};
}

// Used when only the edge's `to` endpoint is bound, so expansion walks against the edge; Both
// stays Both.
Direction reversed(Direction d) noexcept {
  if (d == Direction::Outgoing) return Direction::Incoming;
  if (d == Direction::Incoming) return Direction::Outgoing;
  return Direction::Both;
}

// The summed figures and worst ranks of the probes of one adjacency step.
struct StepFanout {
  std::uint64_t avg = 0;
  std::uint64_t p99 = 0;
  std::uint64_t max = 0;
  // The ranks are combined by max rather than summed, so a step is as uncertain as its worst
  // probe.
  std::uint8_t confidence = 0;
  std::uint8_t hub_risk = 0;
  std::uint8_t staleness = 0;

  void add(const FanoutProbe& p) {
    avg = saturating::add(avg, p.avg_fanout);
    p99 = saturating::add(p99, p.p99_fanout);
    max = saturating::add(max, p.max_fanout);
    confidence = std::max(confidence, p.confidence);
    hub_risk = std::max(hub_risk, p.hub_risk);
    staleness = std::max(staleness, p.staleness);
  }
  // Zero figures with raised ranks. Staleness 2 leaves the step uncovered, because coverage
  // requires staleness 0.
  static StepFanout absent() { return StepFanout{0, 0, 0, 4, 3, 2}; }
};

// One priced way of taking an edge in the simulation; step_before compares the fields that order
// it.
struct ExpansionStep {
  std::uint64_t work = 0;
  std::uint64_t frontier = 0;  // uncapped figure; applied capped
  std::uint64_t source_rank = 0;
  std::size_t edge = 0;
  // 0 when both endpoints of the edge are already bound (the step only checks edges), 1 when it
  // binds a new alias.
  std::uint8_t binding_class = 1;
  std::uint8_t sort_confidence = 0;
  std::uint8_t sort_hub_risk = 0;
  std::uint8_t sort_staleness = 0;
  // 0 for the adjacency step and 1 for the edge-source step, so adjacency wins an otherwise full
  // tie.
  std::uint8_t tie = 0;
  EdgeExpansionDriver driver = EdgeExpansionDriver::EndpointAdjacency;
  bool covered = false;
  bool adjacency = false;
  // These copy the adjacency probe's ranks, which run folds into the anchor's cost only for
  // adjacency steps.
  std::uint8_t probe_confidence = 0;
  std::uint8_t probe_hub_risk = 0;
};

// Binding class comes first, so an edge closing two bound aliases is taken before any cheaper step
// that binds a new one. Covered steps beat uncovered ones of equal work; the edge index and the
// tie value make the order total.
bool step_before(const ExpansionStep& a, const ExpansionStep& b) {
  if (a.binding_class != b.binding_class) return a.binding_class < b.binding_class;
  if (a.work != b.work) return a.work < b.work;
  if (a.covered != b.covered) return a.covered;
  if (a.frontier != b.frontier) return a.frontier < b.frontier;
  if (a.sort_confidence != b.sort_confidence) return a.sort_confidence < b.sort_confidence;
  if (a.sort_hub_risk != b.sort_hub_risk) return a.sort_hub_risk < b.sort_hub_risk;
  if (a.sort_staleness != b.sort_staleness) return a.sort_staleness < b.sort_staleness;
  if (a.source_rank != b.source_rank) return a.source_rank < b.source_rank;
  if (a.edge != b.edge) return a.edge < b.edge;
  return a.tie < b.tie;
}

// Linear search that returns the first node with the alias, or nullopt when none has it.
std::optional<std::size_t> node_position(const AnchorSegmentInput& segment, const std::string& alias) {
  for (std::size_t t = 0; t < segment.nodes.size(); ++t) {
    if (segment.nodes[t].alias == alias) return t;
  }
  return std::nullopt;
}

// Empty span when no explicit ids are recorded for the node or the index lies past the list.
std::span<const NodeId> explicit_ids_of(const AnchorSegmentInput& segment, std::size_t node) {
  if (node >= segment.explicit_node_ids.size() || !segment.explicit_node_ids[node]) return {};
  return *segment.explicit_node_ids[node];
}

// The edge's unbound source plan, or null when none was planned for this index.
const PatternEdgeSourcePlan* plain_plan(const AnchorSegmentInput& segment, std::size_t edge) {
  return edge < segment.edge_plans.size() ? &segment.edge_plans[edge] : nullptr;
}

// An EngineError plan counts as plannable here, so callers check for errors separately.
bool not_plannable(const PatternEdgeSourcePlan* plan) {
  return plan == nullptr || std::holds_alternative<PatternEdgeSourceNotPlannable>(*plan);
}

// The driver of an edge the expansion never reached, or of the deterministic fallback.
EdgeExpansionDriver left_over_driver(const AnchorSegmentInput& segment, std::size_t edge) {
  const PatternEdgeInput& e = segment.edges[edge];
  if (!e.ids.empty()) return EdgeExpansionDriver::ExplicitIds;
  if (edge_pattern_is_empty(e)) return EdgeExpansionDriver::EmptyResult;
  if (not_plannable(plain_plan(segment, edge))) return EdgeExpansionDriver::EndpointAdjacency;
  return EdgeExpansionDriver::EdgeCandidateSource;
}

// Probes one statistics direction of an adjacency step by the step's label list.
StepFanout probe_direction(const ReadView& view, PlannerStatsDirection direction, const PatternEdgeInput& edge,
                           std::optional<std::span<const NodeId>> bound_ids) {
  auto all_labels = [&] { return probe_planner_stats(view, direction, std::nullopt, 1, 3, bound_ids); };
  std::optional<FanoutProbe> probe;
  StepFanout out;
  if (!edge.label_ids) {
    probe = probe_planner_stats(view, direction, std::nullopt, 0, 1, bound_ids);
  } else if (edge.label_ids->size() == 1) {
    probe = probe_planner_stats(view, direction, edge.label_ids->front(), 0, 1, bound_ids);
    if (!probe) {
      const AdjacencyEngineStats* all = adjacency_stats_entry(view, direction, std::nullopt);
      // Fresh, complete statistics that know edges but not this label: the label has none this way.
      if (!view_memtables_hold_entries(view) && all != nullptr && !adjacency_coverage_trouble(view, *all).any()) {
        return StepFanout{};
      }
      probe = all_labels();
    }
  } else {
    for (LabelId label : *edge.label_ids) {
      auto one = probe_planner_stats(view, direction, label, 0, 1, bound_ids);
      if (!one) {
        // Per-label figures gathered so far are dropped so they are not added on top of the
        // all-labels probe.
        out = StepFanout{};
        probe = all_labels();
        if (!probe) return StepFanout::absent();
        out.add(*probe);
        return out;
      }
      out.add(*one);
    }
    return out;
  }
  if (!probe) return StepFanout::absent();
  out.add(*probe);
  return out;
}

// Turns probe figures into edges per frontier node, growing more cautious as hub risk rises.
// Example: avg 3, p99 10, max 40 at hub risk 1 gives max(3,10) + 40/4 = 20. Any hub risk from 3 up
// is charged kUnboundedFanout.
std::uint64_t per_source_fanout(const StepFanout& f) {
  if (f.avg == 0 && f.p99 == 0 && f.max == 0) return 0;
  switch (f.hub_risk) {
    // At hub risk 0 the average is used, but never below 1 edge per node once any figure is
    // nonzero.
    case 0: return std::max<std::uint64_t>(f.avg, 1);
    case 1:
      return saturating::add(std::max(f.avg, f.p99), f.max / 4);
    case 2:
      return saturating::add(std::max(f.avg, f.p99), f.max / 2);
    default: return kUnboundedFanout;
  }
}

// Holds references to the context, settings and segment, which must outlive it; bound_ is the set
// of aliases bound so far and grows with each chosen step.
class Simulation {
 public:
  Simulation(const QueryReadContext& ctx, const PatternPlanningSettings& settings, const AnchorSegmentInput& segment,
             bool explain)
      : ctx_(ctx), settings_(settings), segment_(segment), explain_(explain) {}

  // edge_order and physical_order arrive already holding the anchor's own edge when the anchor is
  // an edge. The result appends every other required edge exactly once.
  Result<PatternEdgeExpansion> run(std::set<std::string> bound, std::vector<bool> visited, const PlanCostKey& anchor_cost,
                                   std::uint64_t initial_frontier, std::vector<std::size_t> edge_order,
                                   std::vector<PhysicalEdgeStep> physical_order, std::string canonical_key) {
    // edge_steps indexes edge_plan_cache by edge, so a short cache would be read out of range.
    if (segment_.edge_plan_cache.size() < segment_.edges.size()) {
      internal_fault("anchor simulation needs one edge plan cache per edge pattern");
    }
    // edge_steps dereferences node_position without checking, so every alias of a required edge is
    // validated here first.
    for (std::size_t e : segment_.required_edges) {
      for (const std::string* alias : {&segment_.edges[e].from_alias, &segment_.edges[e].to_alias}) {
        if (!node_position(segment_, *alias)) {
          return fail(EngineError::invalid_operation(
              fmt::format("graph row edge references missing node alias '{}'", *alias)));
        }
      }
    }
    // Callers may pass an empty vector; padding it lets every edge index be tested.
    visited.resize(segment_.edges.size(), false);
    PatternEdgeExpansion out;
    AnchorCostFields& c = out.cost;
    c.anchor_cost = anchor_cost;
    c.canonical_key = std::move(canonical_key);
    c.source_rank = anchor_cost.source_rank;
    c.estimated_work = anchor_cost.cost;
    // frontier_cap stays set once any frontier, initial or chosen, exceeds kAnchorFrontierCap.
    std::uint64_t frontier = std::min(initial_frontier, kCappedFrontier);
    c.frontier_cap = initial_frontier > kAnchorFrontierCap;
    bound_ = std::move(bound);

    std::vector<ExpansionStep> steps;
    // The loop ends because each round marks one edge visited. It stops early when no unvisited
    // edge touches a bound alias.
    while (true) {
      steps.clear();
      for (std::size_t e : segment_.required_edges) {
        if (visited[e]) continue;
        auto built = edge_steps(e, frontier, steps);
        if (!built) return fail(std::move(built.error()));
      }
      if (steps.empty()) break;
      // Copied by value because `steps` is cleared at the start of the next round.
      const ExpansionStep best = *std::min_element(steps.begin(), steps.end(), step_before);
      visited[best.edge] = true;
      bound_.insert(segment_.edges[best.edge].from_alias);
      bound_.insert(segment_.edges[best.edge].to_alias);
      edge_order.push_back(best.edge);
      physical_order.emplace_back(best.edge, best.driver);
      c.estimated_work = saturating::add(c.estimated_work, best.work);
      // Coverage is lost as soon as any chosen step lacks fresh fanout figures.
      c.fanout_coverage = c.fanout_coverage && best.covered;
      frontier = std::min(best.frontier, kCappedFrontier);
      c.frontier_cap = c.frontier_cap || best.frontier > kAnchorFrontierCap;
      // Only adjacency steps carry probe ranks. A hub risk of 2 on a chosen step also sets the
      // anchor's staleness to 1.
      if (best.adjacency) {
        c.confidence = std::max(c.confidence, best.probe_confidence);
        c.hub_risk = std::max(c.hub_risk, best.probe_hub_risk);
        if (best.probe_hub_risk == 2) c.staleness = 1;
      }
    }
    // Edges that the walk never reached from the anchor are appended in required order. Each is
    // charged kUnboundedFanout, so a disconnected anchor prices far above a connected one.
    for (std::size_t e : segment_.required_edges) {
      if (visited[e]) continue;
      edge_order.push_back(e);
      physical_order.emplace_back(e, left_over_driver(segment_, e));
      c.estimated_work = saturating::add(c.estimated_work, kUnboundedFanout);
      c.fanout_coverage = false;
    }
    // The capped frontier after the last chosen step, or the initial one when no step was chosen.
    c.simulated_frontier = frontier;
    out.edge_order = std::move(edge_order);
    out.physical_order = std::move(physical_order);
    return out;
  }

 private:
  // The adjacency step and the edge-source step of edge `e`, when one of its endpoints is bound.
  Status edge_steps(std::size_t e, std::uint64_t frontier, std::vector<ExpansionStep>& steps) {
    const PatternEdgeInput& edge = segment_.edges[e];
    const bool from_bound = bound_.contains(edge.from_alias);
    const bool to_bound = bound_.contains(edge.to_alias);
    if (!from_bound && !to_bound) return {};
    const std::size_t from_node = *node_position(segment_, edge.from_alias);
    const std::size_t to_node = *node_position(segment_, edge.to_alias);
    // The endpoint the step would newly bind; when both are bound it is the `to` node, which the
    // selectivity scaling then ignores.
    const std::size_t other = from_bound ? to_node : from_node;
    const bool other_bound = from_bound && to_bound;
    const std::uint8_t binding_class = other_bound ? 0 : 1;
    const bool post_filter = edge_filter_needs_post_filter(edge.filter);

    // Expanding the bound endpoint.
    const Direction expansion = from_bound ? edge.direction : reversed(edge.direction);
    const std::size_t bound_node = from_bound ? from_node : to_node;
    // Explicit ids on the bound node narrow the statistics probe to those nodes.
    std::optional<std::span<const NodeId>> bound_ids;
    if (bound_node < segment_.explicit_node_ids.size() && segment_.explicit_node_ids[bound_node]) {
      bound_ids = std::span<const NodeId>(*segment_.explicit_node_ids[bound_node]);
    }
    StepFanout fanout;
    // A Both expansion probes both directions and sums them, roughly doubling the figures.
    if (expansion != Direction::Incoming) {
      fanout.add(to_probe(probe_direction(ctx_.view, PlannerStatsDirection::Outgoing, edge, bound_ids)));
    }
    if (expansion != Direction::Outgoing) {
      fanout.add(to_probe(probe_direction(ctx_.view, PlannerStatsDirection::Incoming, edge, bound_ids)));
    }
    // Each of prune policies, a nonzero temporal setting and a post-filter raises the confidence
    // rank by one, capped at 4. Example: rank 1 with all three present gives 4.
    const unsigned raise = (ctx_.view.sources().prune_policies.empty() ? 0u : 1u) + (settings_.temporal != 0 ? 1u : 0u) +
                           (post_filter ? 1u : 0u);
    if (raise != 0) fanout.confidence = static_cast<std::uint8_t>(std::min(fanout.confidence + raise, 4u));
    // Edges reached before the other endpoint's selectivity is applied. This is also what a
    // post-filter must read.
    const std::uint64_t unreduced = saturating::mul(frontier, per_source_fanout(fanout));
    std::uint64_t reached = unreduced;
    // Scales the reached count by the unbound endpoint's candidate fraction, rounded up and kept
    // between 1 and the unscaled count. Example: 1000 reached, 30 candidates in a population of
    // 200 gives ceil(30000/200) = 150.
    if (!other_bound && other < segment_.selectivity.size() && segment_.selectivity[other] &&
        segment_.selectivity[other]->population != 0) {
      const NodeSelectivity& s = *segment_.selectivity[other];
      const std::uint64_t product = saturating::mul(reached, s.estimated_candidates);
      const std::uint64_t scaled = product / s.population + (product % s.population != 0 ? 1 : 0);
      reached = std::min(reached, std::max<std::uint64_t>(1, scaled));
    }
    // A hub-risk fanout prices every frontier node like a hub; however many nodes expand, they reach no
    // more edges than the pattern's labels hold (each twice when walked both ways), so a large frontier
    // is not priced above the edge scan that would read them all. Labels of a few thousand edges keep
    // the cautious price: every road through them is cheap, and their plans stay as they were.
    if (!post_filter) {
      const PatternEdgeSourcePlan* whole = plain_plan(segment_, e);
      const auto* planned = not_plannable(whole) ? nullptr : std::get_if<PatternEdgeSourcePlanned>(whole);
      // Example: a label estimate of 5000 walked Both ways caps reached at 10000, even if the
      // frontier times fanout came to 20000.
      if (planned != nullptr && planned->estimate && *planned->estimate >= kLabelEdgesBound) {
        const std::uint64_t walks = expansion == Direction::Both ? 2 : 1;
        reached = std::min(reached, saturating::mul(walks, std::max<std::uint64_t>(*planned->estimate, 1)));
      }
    }
    ExpansionStep adjacency;
    adjacency.edge = e;
    adjacency.adjacency = true;
    // A post-filter is charged both the filtered and the unfiltered reads, since it must inspect
    // every edge it walks.
    adjacency.work = post_filter ? saturating::add(reached, unreduced) : reached;
    // Closing two bound aliases keeps the frontier; binding a new alias sets it to the step's
    // work, capped.
    adjacency.frontier = other_bound ? frontier : std::min(adjacency.work, kCappedFrontier);
    adjacency.source_rank = 2;
    adjacency.binding_class = binding_class;
    // Only fresh statistics (staleness 0) count as covered.
    adjacency.covered = fanout.staleness == 0;
    adjacency.driver = EdgeExpansionDriver::EndpointAdjacency;
    adjacency.probe_confidence = fanout.confidence;
    adjacency.probe_hub_risk = fanout.hub_risk;
    adjacency.sort_confidence = fanout.confidence;
    adjacency.sort_hub_risk = fanout.hub_risk;
    adjacency.sort_staleness = fanout.staleness;
    adjacency.tie = 0;
    steps.push_back(adjacency);

    // Fetching the edge's own source with the bound endpoints' explicit ids.
    const std::size_t slot = other_bound ? 2 : (from_bound ? 0 : 1);
    // The cache lives in the segment, so a plan built while simulating one anchor candidate is
    // reused by later candidates of the same segment.
    std::optional<PatternEdgeSourcePlan>& cached = segment_.edge_plan_cache[e].slots[slot];
    // Every call counts a consult; only calls that build a plan count a miss.
    PlanningCounters& counters = this_thread_planning_counters();
    ++counters.edge_source_consults;
    if (!cached) {
      ++counters.edge_source_misses;
      cached = plan_pattern_edge_sources(ctx_, settings_.max_frontier, settings_.allow_full_scan, edge,
                                         from_bound ? explicit_ids_of(segment_, from_node) : std::span<const NodeId>{},
                                         to_bound ? explicit_ids_of(segment_, to_node) : std::span<const NodeId>{},
                                         explain_);
    }
    if (const auto* error = std::get_if<EngineError>(&*cached)) return fail(*error);
    const PatternEdgeSourcePlan* plan = &*cached;
    // When the bound plan cannot be planned, the edge's unbound plan is used instead; if neither
    // can, only the adjacency step is offered.
    if (not_plannable(plan)) plan = plain_plan(segment_, e);
    if (not_plannable(plan)) return {};
    if (const auto* error = std::get_if<EngineError>(plan)) return fail(*error);
    const auto& planned = std::get<PatternEdgeSourcePlanned>(*plan);
    ExpansionStep source;
    source.edge = e;
    // An estimated source costs its key cost plus two per estimated edge. Example: cost 50 with
    // estimate 0 gives 50 + 2 = 52.
    source.work = planned.estimate ? saturating::add(planned.key.cost,
                                                     saturating::mul(2, std::max<std::uint64_t>(*planned.estimate, 1)))
                                   : saturating::add(planned.key.cost, kUnknownEstimateWork);
    source.frontier = other_bound ? frontier
                                  : std::min(planned.estimate ? std::max<std::uint64_t>(*planned.estimate, 1)
                                                              : kUnboundedFanout,
                                             kCappedFrontier);
    source.source_rank = planned.key.rank;
    source.binding_class = binding_class;
    source.sort_confidence = planned.key.confidence;
    // Fixed ranks: the source is never rated as hub-risky but always as stale, so it loses ties on
    // staleness to fresher adjacency steps.
    source.sort_hub_risk = 0;
    source.sort_staleness = 2;
    source.tie = 1;
    source.driver = EdgeExpansionDriver::EdgeCandidateSource;
    // Covered only when the source has an edge estimate.
    source.covered = planned.estimate.has_value();
    steps.push_back(source);
    return {};
  }

  // Repackages summed figures so they can be added into another StepFanout.
  static FanoutProbe to_probe(const StepFanout& f) {
    return FanoutProbe{f.avg, f.p99, f.max, f.confidence, f.hub_risk, f.staleness};
  }

  const QueryReadContext& ctx_;
  const PatternPlanningSettings& settings_;
  const AnchorSegmentInput& segment_;
  bool explain_;
  std::set<std::string> bound_;
};

// Strict ordering: equal costs give false, so stable sorts keep the input order.
bool candidate_before(const AnchorCandidate& a, const AnchorCandidate& b) {
  const auto d = anchor_first_difference(a.cost, b.cost);
  return d && d->second;
}

// Explain text for a node candidate; without an explain plan the source and warnings print as
// empty.
std::string node_detail(const AnchorSegmentInput& segment, const PatternNodeInput& node, const NodePlanSummary& plan) {
  if (!plan.explain) {
    return fmt::format("segment={}; alias={}; source=<none>; estimated_candidates={}; warnings=[]", segment.segment,
                       node.alias, optional_debug(plan.estimate));
  }
  return fmt::format("segment={}; alias={}; source={}; estimated_candidates={}; warnings={}", segment.segment,
                     node.alias, explain_plan_text(*plan.explain), optional_debug(plan.estimate),
                     query_plan_warnings_text(plan.warnings));
}

// A node with no ids, an all-nodes label filter and an always-true filter has no starting source
// short of a full scan.
bool no_initial_source(const NormalizedNodeQuery& q) {
  return q.ids.empty() && q.labels.kind == ResolvedNodeLabelFilter::Kind::AllNodes &&
         std::holds_alternative<FilterAlwaysTrue>(q.filter.node);
}

}  // namespace

// A failed plan keeps its error. A planned one records its cost key, explain tree, candidate
// estimate and warnings.
NodePlanSummary summarize_node_plan(const Result<NodeQueryPlan>& plan) {
  NodePlanSummary out;
  if (!plan) {
    out.state = NodePlanSummary::State::Failed;
    out.error = plan.error();
    return out;
  }
  out.cost_key = node_plan_cost_key(plan->root);
  out.explain = node_plan_to_explain(plan->root);
  out.estimate = estimate_plan_candidates(plan->root).count;
  out.warnings = plan->warnings;
  // A missing candidate estimate marks the plan PlannedUnknown.
  out.state = out.estimate ? NodePlanSummary::State::PlannedKnown : NodePlanSummary::State::PlannedUnknown;
  return out;
}

// Compares fields in priority order and names the first that differs, with true when `a` is
// preferred. Less work, a smaller frontier, coverage and lower ranks are preferred; for
// frontier_cap, not being capped wins. Returns nullopt when all fields match.
std::optional<std::pair<std::string_view, bool>> anchor_first_difference(const AnchorCostFields& a,
                                                                         const AnchorCostFields& b) {
  using R = std::optional<std::pair<std::string_view, bool>>;
  if (a.estimated_work != b.estimated_work) return R{{"estimated_work", a.estimated_work < b.estimated_work}};
  if (a.simulated_frontier != b.simulated_frontier) {
    return R{{"simulated_frontier", a.simulated_frontier < b.simulated_frontier}};
  }
  if (a.fanout_coverage != b.fanout_coverage) return R{{"fanout_coverage", a.fanout_coverage}};
  if (a.confidence != b.confidence) return R{{"confidence", a.confidence < b.confidence}};
  if (a.staleness != b.staleness) return R{{"staleness", a.staleness < b.staleness}};
  if (a.hub_risk != b.hub_risk) return R{{"hub_risk", a.hub_risk < b.hub_risk}};
  if (a.frontier_cap != b.frontier_cap) return R{{"frontier_cap", !a.frontier_cap}};
  const PlanCostKey& x = a.anchor_cost;
  const PlanCostKey& y = b.anchor_cost;
  if (x.cost != y.cost) return R{{"anchor_estimated_work", x.cost < y.cost}};
  if (x.count != y.count) return R{{"anchor_estimated_candidates", x.count < y.count}};
  if (x.estimate_kind != y.estimate_kind) return R{{"anchor_estimate_kind", x.estimate_kind < y.estimate_kind}};
  if (x.confidence != y.confidence) return R{{"anchor_confidence", x.confidence < y.confidence}};
  if (x.staleness != y.staleness) return R{{"anchor_staleness", x.staleness < y.staleness}};
  if (x.materialization_class != y.materialization_class) {
    return R{{"anchor_materialization", x.materialization_class < y.materialization_class}};
  }
  if (x.source_rank != y.source_rank) return R{{"anchor_source_rank", x.source_rank < y.source_rank}};
  // The anchor key's canonical key and the candidate's own canonical key are both reported under
  // the same name.
  if (x.canonical_key != y.canonical_key) return R{{"canonical_key_tie_breaker", x.canonical_key < y.canonical_key}};
  if (a.source_rank != b.source_rank) return R{{"source_rank", a.source_rank < b.source_rank}};
  if (a.canonical_key != b.canonical_key) return R{{"canonical_key_tie_breaker", a.canonical_key < b.canonical_key}};
  return std::nullopt;
}

// Both branches are stable, so candidates that match in every field keep their order: nodes in
// index order, then edges in required order.
void order_anchor_candidates(std::vector<AnchorCandidate>& candidates) {
  if (candidates.size() > kInsertionSortMax) {
    std::stable_sort(candidates.begin(), candidates.end(), candidate_before);
    return;
  }
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    for (std::size_t j = i; j > 0 && candidate_before(candidates[j], candidates[j - 1]); --j) {
      std::swap(candidates[j], candidates[j - 1]);
    }
  }
}

Result<PatternEdgeExpansion> plan_pattern_edges(const QueryReadContext& ctx, const PatternPlanningSettings& settings,
                                                const AnchorSegmentInput& segment, std::set<std::string> bound,
                                                std::vector<bool> visited, const PlanCostKey& anchor_cost,
                                                std::uint64_t initial_frontier, std::vector<std::size_t> edge_order,
                                                std::vector<PhysicalEdgeStep> physical_order,
                                                std::string canonical_key, bool explain) {
  Simulation simulation(ctx, settings, segment, explain);
  return simulation.run(std::move(bound), std::move(visited), anchor_cost, initial_frontier, std::move(edge_order),
                        std::move(physical_order), std::move(canonical_key));
}

// Any planning error from a simulation or an edge's unbound plan ends the whole choice with that
// error; rejections are recorded only when explain is set.
Result<AnchorChoice> explain_anchor_choice(const QueryReadContext& ctx, const PatternPlanningSettings& settings,
                                           const AnchorSegmentInput& segment, bool explain) {
  AnchorChoice out;
  out.segment = segment.segment;
  out.required_edges.assign(segment.required_edges.begin(), segment.required_edges.end());
  // Only nodes that are endpoints of a required edge can anchor; other nodes are skipped without a
  // rejection.
  std::set<std::string> endpoints;
  for (std::size_t e : segment.required_edges) {
    endpoints.insert(segment.edges[e].from_alias);
    endpoints.insert(segment.edges[e].to_alias);
  }
  std::vector<AnchorCandidate> candidates;
  auto reject = [&](const char* kind, std::string detail) {
    if (explain) out.alternatives.push_back(AnchorAlternative{kind, std::move(detail), std::nullopt, false, std::nullopt});
  };

  for (std::size_t t = 0; t < segment.nodes.size(); ++t) {
    const PatternNodeInput& node = segment.nodes[t];
    if (!endpoints.contains(node.alias)) continue;
    if (no_initial_source(node.query)) {
      reject("RejectedNodeAnchor", fmt::format("segment={}; alias={}; reason=no legal initial candidate source",
                                               segment.segment, node.alias));
      continue;
    }
    if (t >= segment.node_plans.size() || segment.node_plans[t].state == NodePlanSummary::State::NoPlan) {
      reject("RejectedNodeAnchor",
             fmt::format("segment={}; alias={}; reason=no cached node anchor plan", segment.segment, node.alias));
      continue;
    }
    const NodePlanSummary& plan = segment.node_plans[t];
    if (plan.state == NodePlanSummary::State::Failed) {
      reject("RejectedNodeAnchor", fmt::format("segment={}; alias={}; reason={}", segment.segment, node.alias,
                                               plan.error ? plan.error->display() : std::string()));
      continue;
    }
    // An unknown or zero estimate starts the walk from a frontier of 1.
    const std::uint64_t initial = plan.estimate ? std::max<std::uint64_t>(*plan.estimate, 1) : 1;
    // Starts with only this alias bound; the empty visited list is padded inside run.
    auto simulated = plan_pattern_edges(ctx, settings, segment, {node.alias}, {}, plan.cost_key, initial, {}, {},
                                        fmt::format("node:{}:{}", node.alias, t), explain);
    if (!simulated) return fail(std::move(simulated.error()));
    candidates.push_back(AnchorCandidate{std::move(simulated->cost), NodeAnchor{t, node.alias},
                                         std::move(simulated->edge_order), std::move(simulated->physical_order),
                                         "NodeAnchor", explain ? node_detail(segment, node, plan) : std::string()});
  }

  for (std::size_t e : segment.required_edges) {
    const PatternEdgeInput& edge = segment.edges[e];
    const std::string label = edge_pattern_explain_label(edge);
    const PatternEdgeSourcePlan* plan = plain_plan(segment, e);
    // An error stored as the edge's plan aborts the choice rather than rejecting this edge alone.
    if (plan != nullptr) {
      if (const auto* error = std::get_if<EngineError>(plan)) return fail(*error);
    }
    if (not_plannable(plan)) {
      reject("RejectedEdgeAnchor",
             fmt::format("segment={}; edge={}; reason=no legal unbound edge candidate source without full scan opt-in",
                         segment.segment, label));
      continue;
    }
    const auto& planned = std::get<PatternEdgeSourcePlanned>(*plan);
    // Same precedence as left_over_driver, except that a plannable plan is already established
    // here.
    const EdgeExpansionDriver driver = !edge.ids.empty()           ? EdgeExpansionDriver::ExplicitIds
                                       : edge_pattern_is_empty(edge) ? EdgeExpansionDriver::EmptyResult
                                                                     : EdgeExpansionDriver::EdgeCandidateSource;
    const std::uint64_t initial = planned.estimate && *planned.estimate > 1 ? *planned.estimate : 1;
    // The anchor edge is pre-visited and already leads both orders, so the walk continues from its
    // two endpoints.
    std::vector<bool> visited(segment.edges.size(), false);
    visited[e] = true;
    auto simulated =
        plan_pattern_edges(ctx, settings, segment, {edge.from_alias, edge.to_alias}, std::move(visited),
                           plan_key_of(planned.key), initial, {e}, {{e, driver}}, fmt::format("edge:{}:{}", label, e),
                           explain);
    if (!simulated) return fail(std::move(simulated.error()));
    std::string detail;
    if (explain) {
      detail = fmt::format("segment={}; edge={}; {}; warnings={}", segment.segment, label,
                           planned.explain.value_or(std::string()), query_plan_warnings_text(planned.warnings));
    }
    candidates.push_back(AnchorCandidate{std::move(simulated->cost), EdgeAnchor{e, label},
                                         std::move(simulated->edge_order), std::move(simulated->physical_order),
                                         "EdgeAnchor", std::move(detail)});
  }

  // With no candidate, every required edge keeps its query order, each with its left-over driver.
  if (candidates.empty()) {
    out.anchor = FallbackAnchor{};
    out.edge_order = out.required_edges;
    for (std::size_t e : segment.required_edges) out.physical_order.emplace_back(e, left_over_driver(segment, e));
    if (explain) {
      out.alternatives.push_back(AnchorAlternative{
          "DeterministicFallback",
          fmt::format("segment={}; no legal early node or edge anchor; execution keeps query-order required edges "
                      "and will enforce normal full-scan/cap rules",
                      segment.segment),
          "decision=chosen_deterministic_fallback", true, std::nullopt});
    }
    return out;
  }

  // The first candidate after ordering wins.
  order_anchor_candidates(candidates);
  const AnchorCandidate& chosen = candidates.front();
  if (explain) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      AnchorCandidate& c = candidates[i];
      std::string decision = "decision=chosen_lowest_cost_or_deterministic_tie_breaker";
      if (i != 0) {
        // Each rejected candidate names the first field in which it lost to the chosen one; a full
        // match is reported as the canonical-key tie breaker.
        const auto d = anchor_first_difference(c.cost, chosen.cost);
        decision = fmt::format("decision=rejected_by={}", d ? d->first : std::string_view("canonical_key_tie_breaker"));
      }
      out.alternatives.push_back(AnchorAlternative{c.kind, c.detail, std::move(decision), i == 0, c.cost});
    }
  }
  // Copies whichever anchor alternative was chosen into the result's anchor variant.
  std::visit([&](const auto& a) { out.anchor = a; }, chosen.anchor);
  out.edge_order = chosen.edge_order;
  out.physical_order = chosen.physical_order;
  return out;
}

}  // namespace velvaroot
