/*
 * Plans node queries. It gathers the universe drivers a query allows (explicit ids, keys, one
 * label or a label set, a full scan) and estimates their candidate counts from memtable counters,
 * merged planner statistics and label index postings. It then turns the filter tree into
 * index-backed plan nodes: intersections for And, unions for Or. plan_node_query runs in a fixed
 * order: drivers first, then the cheapest of them in fallback form, whose estimate becomes the
 * driver against which every filter input and Or branch is weighed. A FilterPlanner recursion
 * shares one probe budget and the plan's warning and notice lists, compound sources are weighed
 * against the plans they would join, and the cheapest of the universe sources and the filter plan
 * becomes the root. Warnings are deduplicated as they are added and sorted once at the end.
 */
#include "query/node_planner.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/saturating.hpp"
#include "engine/ext/planner_stats_runtime.hpp"
#include "memtable/memtable.hpp"
#include "query/node_compound_sources.hpp"
#include "query/node_index_sources.hpp"
#include "query/planning_counters.hpp"
#include "segment/index_component_readers.hpp"
#include "segment/segment_reader.hpp"
#include "stats/planner_stats_merge.hpp"

namespace velvaroot {

namespace {

// Explicit lists of at most this many ids or keys are small: verifying them beats any index.
constexpr std::uint64_t kSmallExplicitList = 16;
// An Or with more children than this is not planned branch by branch; it falls back to
// verification with the probe-budget and branch-fallback warnings.
constexpr std::size_t kMaxOrBranches = 256;
// The largest summed branch estimate an Or may reach before it falls back. It is also the floor
// below which a total that reaches the driver's count is still tolerated inside the branch loop.
// Example: three branches of 3000 give 9000, which is over this budget.
constexpr std::uint64_t kBooleanBudget = 8192;
// The Or budget when every branch plan so far uses only index sources; the 9000 of the example
// above then fits.
constexpr std::uint64_t kIndexOnlyBooleanBudget = 65536;
// The limit for intersection inputs that are not smaller than a known driver, or whose estimate
// has staleness 2; such inputs are dropped above this count.
constexpr std::uint64_t kNarrowIntersectionInput = 4096;
// The limit for every other intersection input: those smaller than a known driver, or met with no
// known driver.
constexpr std::uint64_t kWideIntersectionInput = 65536;

// Returned when neither a universe source nor a filter plan exists, so the query would have
// nothing to enumerate.
EngineError no_source_error() {
  return EngineError::invalid_operation("node query requires label_filter, ids, keys, or allow_full_scan");
}

// The memtables' summed count and what the view holds besides the active memtable.
struct ViewShape {
  // The defaults describe a view holding only an empty active memtable; view_shape overwrites
  // every field.
  bool active_empty = true;
  bool has_frozen = false;
  bool has_prune = false;
  std::size_t segment_count = 0;
};

// Reads only emptiness and sizes of the published sources. It dereferences the active memtable, so
// the view must have one.
ViewShape view_shape(const QueryReadContext& ctx) {
  const PublishedReadSources& sources = ctx.view.sources();
  ViewShape shape;
  shape.active_empty = sources.active_memtable->is_empty();
  shape.has_frozen = !sources.frozen.empty();
  shape.has_prune = !sources.prune_policies.empty();
  shape.segment_count = sources.segments.size();
  return shape;
}

// Grades a statistics-based count by what overlays it.
CandidateEstimate graded_statistics_estimate(const QueryReadContext& ctx, std::uint64_t count, bool covered_fully,
                                             const EnginePlannerStats* stats) {
  // The ungraded form of the count, returned as it is whenever the statistics did not cover every
  // segment.
  CandidateEstimate e{count, 0, 0, 3, 3, 2};
  if (!covered_fully) return e;
  const ViewShape shape = view_shape(ctx);
  const PublishedReadSources& sources = ctx.view.sources();
  // A single segment with no deleted node or edge ids is the only segment layout that can earn the
  // best grading below.
  const bool one_clean_segment = shape.segment_count == 1 && sources.segments.front()->deleted_node_ids().empty() &&
                                 sources.segments.front()->deleted_edge_ids().empty();
  // The best grading (staleness 0, confidence 0) needs nothing beside that one clean segment: no
  // memtable content, no frozen epoch and no prune policy that could change the counted set.
  if (shape.active_empty && !shape.has_frozen && one_clean_segment && !shape.has_prune) {
    e.staleness = 0;
    e.estimate_kind = 1;
    e.confidence = 0;
    return e;
  }
  e.estimate_kind = 2;
  // Memtable content lies on top of the statistics; a prune policy as well worsens both confidence
  // and staleness by one further step.
  if (!shape.active_empty || shape.has_frozen) {
    e.confidence = shape.has_prune ? 3 : 2;
    e.staleness = shape.has_prune ? 2 : 1;
  } else if (shape.has_prune) {
    e.confidence = 3;
    e.staleness = 2;
  } else {
    e.confidence = 1;
    // Only segments remain, but several of them or some with deletions, so the staleness is the
    // statistics' own worst. stats is non-null here, because both callers set covered_fully only
    // when stats is non-null.
    e.staleness = stats->worst_staleness;
  }
  return e;
}

// Complete only with at least one covered segment and no unknown or missing one, so an empty
// coverage record is never complete.
bool coverage_complete(const PlannerStatsCoverage& coverage) {
  return !coverage.covered_segments.empty() && coverage.unknown_segments.empty() && coverage.missing_segments.empty();
}

// Null coverage (no statistics) covers nothing. binary_search requires covered_segments to be in
// ascending order.
bool segment_covered(const PlannerStatsCoverage* coverage, std::uint64_t segment_id) {
  return coverage != nullptr &&
         std::binary_search(coverage->covered_segments.begin(), coverage->covered_segments.end(), segment_id);
}

}  // namespace

namespace {
Result<CandidateEstimate> work_out_label_estimate(const QueryReadContext& ctx, LabelId label);
}  // namespace

// The linear duplicate check keeps each kind once, in order of first addition; plan_node_query
// sorts the list at the end anyway.
void add_plan_warning(std::vector<QueryPlanWarningKind>& warnings, QueryPlanWarningKind kind) {
  if (std::find(warnings.begin(), warnings.end(), kind) != warnings.end()) return;
  // A plan that warns at all mostly warns two or three times: room for those at the first.
  if (warnings.capacity() == 0) warnings.reserve(4);
  warnings.push_back(kind);
}

Result<CandidateEstimate> estimate_label_candidates(const QueryReadContext& ctx, LabelId label) {
  // The memo holds one (label, estimate) pair. A repeated request for that label is answered from
  // it, a request for another label replaces it, and failures are never stored, so a failing label
  // is worked out again on each call.
  if (ctx.label_estimate_memo && ctx.label_estimate_memo->first == label) return ctx.label_estimate_memo->second;
  auto worked = work_out_label_estimate(ctx, label);
  if (worked) ctx.label_estimate_memo.emplace(label, *worked);
  return worked;
}

namespace {

// Sums the label's nodes in the active and frozen memtables at the read sequence. Otherwise the
// merged statistics add their count for the label, and each segment the statistics do not cover
// adds its label index postings count. Example: 10 active plus 5 frozen, statistics of 1000 and
// one uncovered segment with 40 postings give 1055, graded as not fully covered.
Result<CandidateEstimate> work_out_label_estimate(const QueryReadContext& ctx, LabelId label) {
  const PublishedReadSources& sources = ctx.view.sources();
  std::uint64_t n = sources.active_memtable->count_nodes_with_label(label, ctx.read_seq);
  for (const FlushEpoch& epoch : sources.frozen) {
    n = saturating::add(n, epoch.memtable->count_nodes_with_label(label, ctx.read_seq));
  }
  // Exact only when nothing but the active memtable can hold nodes; any frozen epoch, segment or
  // prune policy needs the grading below.
  if (sources.frozen.empty() && sources.segments.empty() && sources.prune_policies.empty()) {
    return CandidateEstimate::exact(n);
  }
  const EnginePlannerStats* stats = view_planner_stats(ctx.view);
  const PlannerStatsCoverage* coverage = stats != nullptr ? &stats->label_coverage : nullptr;
  if (stats != nullptr) {
    if (auto found = stats->node_label_stats.find(label); found != stats->node_label_stats.end()) {
      n = saturating::add(n, found->second.node_count);
    }
  }
  bool uncovered = false;
  for (const auto& segment : sources.segments) {
    if (segment_covered(coverage, segment->segment_id())) continue;
    auto postings = label_index_postings(segment->node_label_index_payload(), label);
    // A label index payload that cannot be read fails the estimate, and with it the planning of
    // the query.
    if (!postings) return fail(std::move(postings.error()));
    // A segment with no postings for the label adds nothing and does not mark the estimate as
    // uncovered.
    if (*postings) {
      n = saturating::add(n, (*postings)->count);
      uncovered = true;
    }
  }
  // Full coverage needs statistics, complete statistics coverage and no segment that contributed
  // postings outside it.
  const bool complete = stats != nullptr && coverage_complete(*coverage) && !uncovered;
  return graded_statistics_estimate(ctx, n, complete, stats);
}

}  // namespace

// Same scheme as the label estimate, over all live nodes. It uses the statistics' node count
// coverage and each uncovered segment's whole node count; any uncovered segment, even one with
// zero nodes, keeps the grade from being complete.
CandidateEstimate estimate_all_node_candidates(const QueryReadContext& ctx) {
  const PublishedReadSources& sources = ctx.view.sources();
  std::uint64_t n = sources.active_memtable->count_live_nodes_at(ctx.read_seq);
  for (const FlushEpoch& epoch : sources.frozen)
    n = saturating::add(n, epoch.memtable->count_live_nodes_at(ctx.read_seq));
  if (sources.frozen.empty() && sources.segments.empty() && sources.prune_policies.empty()) {
    return CandidateEstimate::exact(n);
  }
  const EnginePlannerStats* stats = view_planner_stats(ctx.view);
  const PlannerStatsCoverage* coverage = stats != nullptr ? &stats->node_count_coverage : nullptr;
  if (stats != nullptr) n = saturating::add(n, stats->total_node_count);
  bool uncovered = false;
  for (const auto& segment : sources.segments) {
    if (segment_covered(coverage, segment->segment_id())) continue;
    n = saturating::add(n, segment->node_count());
    uncovered = true;
  }
  const bool complete = stats != nullptr && coverage_complete(*coverage) && !uncovered;
  return graded_statistics_estimate(ctx, n, complete, stats);
}

// A single label is delegated as it is and named as chosen. For an All set the smallest known
// count bounds the result and its label is chosen; labels with unknown counts are skipped, and no
// known count gives an unknown estimate. For an Any set the counts are summed. Staleness and
// confidence take the worst value over the labels. Example: A with 500 and B with 20 give 20 and B
// under All, and 520 under Any.
Result<LabelSetEstimate> estimate_label_set_candidates(const QueryReadContext& ctx, std::span<const LabelId> labels,
                                                       bool all) {
  if (labels.size() == 1) {
    auto one = estimate_label_candidates(ctx, labels.front());
    if (!one) return fail(std::move(one.error()));
    return LabelSetEstimate{*one, labels.front()};
  }
  std::uint8_t staleness = 0;
  std::uint8_t confidence = 0;
  std::optional<std::uint64_t> best;
  std::optional<LabelId> chosen;
  std::uint64_t sum = 0;
  for (LabelId label : labels) {
    auto e = estimate_label_candidates(ctx, label);
    if (!e) return fail(std::move(e.error()));
    // Under Any an unknown label leaves the sum unbounded, so the loop stops at the first one.
    if (!all && !e->count) return LabelSetEstimate{CandidateEstimate::unknown(), std::nullopt};
    staleness = std::max(staleness, e->staleness);
    confidence = std::max(confidence, e->confidence);
    if (e->count) {
      sum = saturating::add(sum, *e->count);
      // Strict comparison: of equal counts, the label listed first stays chosen.
      if (!best || *e->count < *best) {
        best = e->count;
        chosen = label;
      }
    }
  }
  if (all) {
    if (!chosen) return LabelSetEstimate{CandidateEstimate::unknown(), std::nullopt};
    return LabelSetEstimate{CandidateEstimate{best, 0, 0, staleness, 3, confidence}, chosen};
  }
  return LabelSetEstimate{CandidateEstimate{sum, 0, 0, staleness, 3, confidence}, std::nullopt};
}

// Drivers are listed in a fixed order: ids, keys, labels, full scan. Ties in cost keep the earlier
// driver, so this order decides between equally cheap sources.
Result<std::vector<NodeUniverseDriver>> node_universe_drivers(const QueryReadContext& ctx,
                                                              const NormalizedNodeQuery& query) {
  std::vector<NodeUniverseDriver> drivers;
  if (!query.ids.empty()) {
    NodeUniverseDriver d;
    d.kind = NodeUniverseDriver::Kind::Ids;
    // The ids are copied once into a shared list that each source built from this driver refers
    // to.
    d.ids = std::make_shared<const std::vector<std::uint64_t>>(query.ids);
    drivers.push_back(std::move(d));
  }
  if (!query.keys.empty()) {
    NodeUniverseDriver d;
    d.kind = NodeUniverseDriver::Kind::Keys;
    d.key_count = query.keys.size();
    drivers.push_back(std::move(d));
  }
  if (query.labels.kind == ResolvedNodeLabelFilter::Kind::Labels) {
    const auto tokens = query.labels.labels.ids();
    const bool all = query.labels.mode == LabelFilterMode::All;
    auto e = estimate_label_set_candidates(ctx, tokens, all);
    if (!e) return fail(std::move(e.error()));
    NodeUniverseDriver d;
    d.estimate = e->estimate;
    if (tokens.size() == 1) {
      d.kind = NodeUniverseDriver::Kind::Label;
      d.label = tokens.front();
      drivers.push_back(std::move(d));
    } else if (!all) {
      d.kind = NodeUniverseDriver::Kind::LabelAny;
      d.labels.assign(tokens.begin(), tokens.end());
      drivers.push_back(std::move(d));
    } else if (e->chosen) {
      d.kind = NodeUniverseDriver::Kind::Label;
      d.label = *e->chosen;
      drivers.push_back(std::move(d));
    }
  }
  if (query.allow_full_scan) {
    NodeUniverseDriver d;
    d.kind = NodeUniverseDriver::Kind::FullScan;
    d.estimate = estimate_all_node_candidates(ctx);
    drivers.push_back(std::move(d));
  }
  return drivers;
}

// Only the Label kind differs between the two forms: fallback turns its label index source into a
// fallback label scan keyed fallback_label:. Keys are estimated as combined from their count, ids
// exactly from the list length.
LegalSource node_label_legal_sources(const NodeUniverseDriver& driver, bool fallback) {
  LegalSource s;
  switch (driver.kind) {
    case NodeUniverseDriver::Kind::Ids:
      s.key = "ids";
      s.kind = NodeSourceKind::ExplicitIds;
      s.materialization = NodeMaterializeExplicitIds{driver.ids};
      s.estimate = CandidateEstimate::exact(driver.ids->size());
      break;
    case NodeUniverseDriver::Kind::Keys:
      s.key = "keys";
      s.kind = NodeSourceKind::KeyLookup;
      s.materialization = NodeMaterializeKeys{};
      s.estimate = CandidateEstimate::combined(driver.key_count);
      break;
    case NodeUniverseDriver::Kind::Label:
      s.estimate = driver.estimate;
      if (fallback) {
        s.key = "fallback_label:";
        append_decimal(s.key, driver.label);
        s.kind = NodeSourceKind::FallbackNodeLabelScan;
        s.materialization = NodeMaterializeFallbackLabel{driver.label};
      } else {
        s.key = "label:";
        append_decimal(s.key, driver.label);
        s.kind = NodeSourceKind::NodeLabelIndex;
        s.materialization = NodeMaterializeLabel{driver.label};
      }
      break;
    case NodeUniverseDriver::Kind::LabelAny:
      s.estimate = driver.estimate;
      s.key = fmt::format("label_any:[{}]", fmt::join(driver.labels, ", "));
      s.kind = NodeSourceKind::NodeLabelIndex;
      s.materialization = NodeMaterializeLabelAny{driver.labels};
      break;
    case NodeUniverseDriver::Kind::FullScan:
      s.estimate = driver.estimate;
      s.key = "fallback_full";
      s.kind = NodeSourceKind::FallbackFullNodeScan;
      s.materialization = NodeMaterializeFallbackFull{};
      break;
  }
  return s;
}

// Also adds the number of built sources to the thread's planning counters.
std::vector<LegalSource> universe_legal_sources(std::span<const NodeUniverseDriver> drivers, bool fallback) {
  std::vector<LegalSource> out;
  out.reserve(drivers.size());
  for (const NodeUniverseDriver& d : drivers) out.push_back(node_label_legal_sources(d, fallback));
  this_thread_planning_counters().node_legal_universe_sources += out.size();
  return out;
}

// Sorts by cost and keeps the cheapest input. Any other input is dropped when it or the cheapest
// is compound, its count is unknown, it passes the narrow or wide limit, or it costs more than
// four times the cheapest. Answers whether anything was dropped, so callers mark the filter for
// verification. Example: with a driver of 3000, an input of 5000 is narrow and dropped; with a
// driver of 100000 it is wide and kept if its cost allows.
bool select_node_intersection_inputs(const PlanDriver& driver, std::vector<PlanNode>& candidates,
                                     std::vector<QueryPlanWarningKind>& warnings) {
  sort_node_plans_by_cost(candidates);
  if (candidates.empty()) return false;
  // The kept inputs are packed to the front in place: the cheapest first, the others in their order.
  std::size_t kept = 1;
  const bool first_compound = node_plan_has_compound_source(candidates.front());
  const std::uint64_t first_cost = node_plan_cost(candidates.front());
  bool dropped_any = false;
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    PlanNode& p = candidates[i];
    const CandidateEstimate e = estimate_plan_candidates(p);
    bool drop = first_compound || node_plan_has_compound_source(p) || !e.count;
    if (!drop) {
      const std::uint64_t count = *e.count;
      const bool narrow = (driver.known() && count >= driver.count) || e.staleness == 2;
      drop = narrow ? count > kNarrowIntersectionInput : count > kWideIntersectionInput;
    }
    // The factor-of-four test runs only where first_cost * 4 cannot overflow.
    if (!drop && first_cost <= saturating::kMax / 4 && node_plan_cost(p) > first_cost * 4) drop = true;
    if (drop) {
      dropped_any = true;
      // Only a dropped index input with a known count warns as broad; unknown counts and non-index
      // inputs are dropped silently.
      if (e.count && node_plan_has_index_source(p))
        add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
      continue;
    }
    if (kept != i) candidates[kept] = std::move(p);
    ++kept;
  }
  // Erases the moved-from tail left behind by the in-place compaction.
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
  return dropped_any;
}

namespace {

// One source stands alone; the per-label sources of an Any label set are united.
PlanNode compound_plan(std::vector<LegalSource> sources) {
  if (sources.size() == 1) return PlanNode::source(std::move(sources.front()));
  std::vector<PlanNode> members;
  members.reserve(sources.size());
  for (LegalSource& s : sources) members.push_back(PlanNode::source(std::move(s)));
  return make_node_union(std::move(members));
}

// The result of planning one filter node. Empty means no node can match; verify means the plan's
// candidates do not by themselves prove the filter, so it must still be checked.
struct FilterPlanOutcome {
  enum class Kind : std::uint8_t { Plan, Empty, NoIndexPlan };
  Kind kind = Kind::NoIndexPlan;
  PlanNode plan = PlanNode::empty();
  bool verify = false;

  static FilterPlanOutcome no_index(bool verify) { return {Kind::NoIndexPlan, PlanNode::empty(), verify}; }
  static FilterPlanOutcome empty(bool verify) { return {Kind::Empty, PlanNode::empty(), verify}; }
};

// When no label of an All set offers a source, the reason reported is the most telling one: a spent probe
// budget first, then a cap, then a missing index.
int no_source_reason_rank(const std::optional<QueryPlanWarningKind>& warning) {
  // The lower rank wins, and an outcome without a warning ranks last.
  if (!warning) return 3;
  switch (*warning) {
    case QueryPlanWarningKind::PlanningProbeBudgetExceeded:
      return 0;
    case QueryPlanWarningKind::IndexSkippedAsBroad:
    case QueryPlanWarningKind::CandidateCapExceeded:
    case QueryPlanWarningKind::RangeCandidateCapExceeded:
    case QueryPlanWarningKind::TimestampCandidateCapExceeded:
      return 1;
    case QueryPlanWarningKind::MissingReadyIndex:
      return 2;
    default:
      return 3;
  }
}

// Holds references to the run's probe budget, warnings and notices, so every recursive call within
// one plan_node_query spends from and reports into the same places. It must not outlive them.
struct FilterPlanner {
  const QueryReadContext& ctx;
  const NormalizedNodeQuery& query;
  PlanDriver driver;
  std::optional<CandidateEstimate> driver_estimate;
  std::uint64_t& probe_budget;
  std::vector<QueryPlanWarningKind>& warnings;
  std::vector<IndexFailureNotice>& notices;

  // The labels every matching node carries: the single resolved label, or an All set. Empty otherwise.
  std::span<const LabelId> label_scope() const {
    if (!query.has_label_scope()) return {};
    return query.labels.labels.ids();
  }

  FilterPlanOutcome source_outcome(LegalSource&& source) {
    // A proven-empty source makes the predicate unsatisfiable, so it plans to Empty with no
    // verification.
    if (source.estimate.proven_empty != 0) return FilterPlanOutcome::empty(false);
    FilterPlanOutcome out;
    out.kind = FilterPlanOutcome::Kind::Plan;
    out.plan = PlanNode::source(std::move(source));
    return out;
  }

  // Equality, range and timestamp predicates: the best source over the scope's labels (a node carries all
  // of them, so an index on any one bounds the result).
  Result<FilterPlanOutcome> plan_scoped_predicate(const NormalizedNodeFilter& filter) {
    IndexPlanningInputs in{ctx, query.limit, driver_estimate, probe_budget};
    const auto plan_label = [&](LabelId label) -> Result<PredicateSourceOutcome> {
      if (const auto* eq = std::get_if<FilterPropertyEquals>(&filter.node)) {
        return plan_property_equality_source(in, label, eq->property, eq->value);
      }
      if (const auto* r = std::get_if<FilterPropertyRange>(&filter.node)) {
        return plan_node_property_range_source(in, label, r->property, r->lower, r->upper);
      }
      // This is the last remaining alternative. plan() routes In filters to plan_scoped_in and
      // sends only equality, range and updated_at filters here; any other alternative would make
      // std::get throw.
      const auto& t = std::get<FilterUpdatedAtRange>(filter.node);
      return timestamp_range_source(in, label, t.lower, t.upper);
    };
    // A notice travels with a planned source too: the plan stands, and the coordinator still hears
    // of the failed sidecar.
    const auto finish = [&](PredicateSourceOutcome& outcome) -> FilterPlanOutcome {
      if (outcome.source) {
        if (outcome.notice) notices.push_back(std::move(*outcome.notice));
        return source_outcome(std::move(*outcome.source));
      }
      if (outcome.warning) add_plan_warning(warnings, *outcome.warning);
      if (outcome.notice) notices.push_back(std::move(*outcome.notice));
      return FilterPlanOutcome::no_index(true);
    };
    // One label (the common scope): its outcome stands as it is, without being weighed and moved.
    if (label_scope().size() == 1) {
      Result<PredicateSourceOutcome> outcome = plan_label(label_scope().front());
      if (!outcome) return fail(std::move(outcome.error()));
      return finish(*outcome);
    }
    std::optional<PredicateSourceOutcome> best;
    std::optional<PredicateSourceOutcome> reason;
    for (const LabelId label : label_scope()) {
      Result<PredicateSourceOutcome> outcome = plan_label(label);
      if (!outcome) return fail(std::move(outcome.error()));
      if (outcome->source) {
        // The cheapest source over the labels wins, and strict comparison keeps the earlier label
        // on ties. Once any label plans, the other labels' reasons are not reported.
        if (!best || node_source_cost_less(*outcome->source, *best->source)) {
          best = std::move(*outcome);
        }
      } else if (!reason || no_source_reason_rank(outcome->warning) < no_source_reason_rank(reason->warning)) {
        reason = std::move(*outcome);
      }
    }
    if (best) return finish(*best);
    if (reason) return finish(*reason);
    return FilterPlanOutcome::no_index(true);
  }

  // For a value list every label is tried, and an Empty answer from any one label makes the result
  // Empty, because a node carries every scope label. Otherwise the cheapest plan is kept and only
  // its warnings and notices are passed on. Those of labels that did not plan are pooled and
  // reported only when no label plans, with MissingReadyIndex when none gave a reason.
  FilterPlanOutcome plan_scoped_in(const FilterPropertyIn& in_filter) {
    IndexPlanningInputs in{ctx, query.limit, driver_estimate, probe_budget};
    std::optional<PropertyInOutcome> kept;
    std::vector<QueryPlanWarningKind> pooled_warnings;
    std::vector<IndexFailureNotice> pooled_notices;
    auto pass_on = [&](PropertyInOutcome& o) {
      for (QueryPlanWarningKind w : o.warnings) add_plan_warning(warnings, w);
      for (IndexFailureNotice& n : o.notices) notices.push_back(std::move(n));
    };
    for (const LabelId label : label_scope()) {
      PropertyInOutcome o = plan_property_in_sources(in, label, in_filter.property, in_filter.values);
      if (o.kind == PropertyInOutcome::Kind::Empty) {
        pass_on(o);
        return FilterPlanOutcome::empty(false);
      }
      if (o.kind == PropertyInOutcome::Kind::Plan) {
        // Outcomes beaten on cost are discarded together with their warnings and notices.
        if (!kept || node_plan_cost_less(o.plan, kept->plan)) kept = std::move(o);
        continue;
      }
      for (QueryPlanWarningKind w : o.warnings) add_plan_warning(pooled_warnings, w);
      for (IndexFailureNotice& n : o.notices) pooled_notices.push_back(std::move(n));
    }
    if (kept) {
      pass_on(*kept);
      FilterPlanOutcome out;
      out.kind = FilterPlanOutcome::Kind::Plan;
      out.plan = std::move(kept->plan);
      return out;
    }
    if (pooled_warnings.empty()) pooled_warnings.push_back(QueryPlanWarningKind::MissingReadyIndex);
    for (QueryPlanWarningKind w : pooled_warnings) add_plan_warning(warnings, w);
    for (IndexFailureNotice& n : pooled_notices) notices.push_back(std::move(n));
    return FilterPlanOutcome::no_index(true);
  }

  // Recurses through And and Or; normalized filters nest at most 128 levels, which bounds the depth.
  Result<FilterPlanOutcome> plan(const NormalizedNodeFilter& filter) {
    using F = NormalizedNodeFilter;
    // An always-false filter needs no candidates: it is Empty with no verification.
    if (std::holds_alternative<FilterAlwaysFalse>(filter.node)) return FilterPlanOutcome::empty(false);
    // Existence, absence and negation have no index sources; they are planned as NoIndexPlan and
    // left to verification.
    if (std::holds_alternative<FilterPropertyExists>(filter.node) ||
        std::holds_alternative<FilterPropertyMissing>(filter.node) ||
        std::holds_alternative<FilterNot<F>>(filter.node)) {
      return FilterPlanOutcome::no_index(true);
    }
    if (std::holds_alternative<FilterPropertyEquals>(filter.node) ||
        std::holds_alternative<FilterPropertyIn>(filter.node) ||
        std::holds_alternative<FilterPropertyRange>(filter.node) ||
        std::holds_alternative<FilterUpdatedAtRange>(filter.node)) {
      // Index predicates need a label scope. With none, or with a scope whose first label is 0,
      // they are reported as lacking a ready index.
      if (label_scope().empty() || label_scope().front() == 0) {
        add_plan_warning(warnings, QueryPlanWarningKind::MissingReadyIndex);
        return FilterPlanOutcome::no_index(true);
      }
      if (const auto* in = std::get_if<FilterPropertyIn>(&filter.node)) return plan_scoped_in(*in);
      return plan_scoped_predicate(filter);
    }
    if (const auto* a = std::get_if<FilterAnd<F>>(&filter.node)) return plan_and(filter, *a);
    if (const auto* o = std::get_if<FilterOr<F>>(&filter.node)) return plan_or(*o);
    // AlwaysTrue, IdRange, KeyEquals, KeyIn, WeightRange, CreatedAtRange: the universe and verification
    // serve them.
    return FilterPlanOutcome::no_index(false);
  }

  Result<FilterPlanOutcome> plan_and(const NormalizedNodeFilter& whole, const FilterAnd<NormalizedNodeFilter>& f) {
    // The first place is kept for the compound source, which comes before the children's plans.
    std::vector<PlanNode> candidates;
    candidates.reserve(f.children.size() + 1);  // one buffer for the compound place and every child's plan
    // A placeholder for the compound source at index 0; child plans start at index 1.
    candidates.push_back(PlanNode::empty());
    bool verify = false;
    // The children are planned first, so that a compound source their cheapest plan would beat is weighed
    // by its estimate and never built. The compound source stays the first candidate, as if planned first.
    for (const NormalizedNodeFilter& child : f.children) {
      // verify accumulates over the children: any child that must be verified makes the
      // conjunction need it.
      auto outcome = plan(child);
      if (!outcome) return fail(std::move(outcome.error()));
      verify = verify || outcome->verify;
      // One Empty child empties the whole conjunction, and the remaining children are not planned.
      if (outcome->kind == FilterPlanOutcome::Kind::Empty) {
        // The compound planning's warnings stand even when a child leaves the conjunction empty.
        auto compound = plan_node_compound_sources(ctx, query, whole, driver_estimate, warnings);
        if (!compound) return fail(std::move(compound.error()));
        return FilterPlanOutcome::empty(verify);
      }
      // NoIndexPlan children add no input; their predicates are left to verification.
      if (outcome->kind == FilterPlanOutcome::Kind::Plan) candidates.push_back(std::move(outcome->plan));
    }
    // Every conjunction offers its predicates (with the query's ids and keys) to the compound indexes, also
    // one under an Or branch: a compound source bounds the records that satisfy this conjunction.
    const PlanNode* rival = nullptr;
    // The cheapest child plan is the rival the compound planner weighs its estimate against. The
    // pointer stays valid because candidates is not changed until that call returns.
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      if (rival == nullptr || node_plan_cost_less(candidates[i], *rival)) rival = &candidates[i];
    }
    bool beaten = false;
    auto compound = plan_node_compound_sources(ctx, query, whole, driver_estimate, warnings, rival, &beaten);
    if (!compound) return fail(std::move(compound.error()));
    // Without a compound source the placeholder is removed, leaving only child plans.
    if (!compound->empty()) {
      candidates.front() = compound_plan(std::move(*compound));
    } else {
      candidates.erase(candidates.begin());
    }
    // No input at all means the conjunction cannot be bounded by indexes.
    if (candidates.empty()) return FilterPlanOutcome::no_index(verify);
    // A beaten compound source is dropped from the intersection as its selection would drop it.
    if (beaten) add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
    // A dropped input or a beaten compound leaves predicates the intersection does not enforce, so
    // verification is required.
    const bool dropped = select_node_intersection_inputs(driver, candidates, warnings) || beaten;
    FilterPlanOutcome out;
    out.kind = FilterPlanOutcome::Kind::Plan;
    out.plan = make_node_intersection(std::move(candidates));
    out.verify = verify || dropped;
    return out;
  }

  // Plans an Or as a union of its branches, which bounds the result only when every branch is
  // bounded. Empty branches are skipped. A branch with no index plan or an unknown count, a summed
  // estimate over budget, or a total reaching the driver's count makes the whole Or fall back to
  // verification.
  Result<FilterPlanOutcome> plan_or(const FilterOr<NormalizedNodeFilter>& f) {
    if (f.children.size() > kMaxOrBranches) {
      add_plan_warning(warnings, QueryPlanWarningKind::PlanningProbeBudgetExceeded);
      add_plan_warning(warnings, QueryPlanWarningKind::BooleanBranchFallback);
      return FilterPlanOutcome::no_index(true);
    }
    std::uint64_t total = 0;
    bool index_only = true;
    bool verify = false;
    std::vector<std::pair<std::vector<std::uint8_t>, PlanNode>> branches;
    for (const NormalizedNodeFilter& child : f.children) {
      auto outcome = plan(child);
      if (!outcome) return fail(std::move(outcome.error()));
      // An Empty branch adds no candidates, but its verify flag is kept.
      if (outcome->kind == FilterPlanOutcome::Kind::Empty) {
        verify = verify || outcome->verify;
        continue;
      }
      // A branch with no index plan could match nodes the union never lists, so the union cannot
      // stand.
      if (outcome->kind == FilterPlanOutcome::Kind::NoIndexPlan) {
        add_plan_warning(warnings, QueryPlanWarningKind::BooleanBranchFallback);
        return FilterPlanOutcome::no_index(true);
      }
      const CandidateEstimate e = estimate_plan_candidates(outcome->plan);
      if (!e.count) {
        add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
        add_plan_warning(warnings, QueryPlanWarningKind::BooleanBranchFallback);
        return FilterPlanOutcome::no_index(true);
      }
      total = saturating::add(total, *e.count);
      index_only = index_only && node_plan_all_index_sources(outcome->plan);
      // Checked as the total grows, so planning stops early. Example with a driver of 5000:
      // branches summing to 9000 pass 8192 and reach the driver, so they fall back here with the
      // probe-budget warning. A total of 6000 passes this test and is caught after the loop as
      // broad.
      const bool over_driver = driver.known() && total >= driver.count && total > kBooleanBudget;
      const bool over_budget = total > (index_only ? kIndexOnlyBooleanBudget : kBooleanBudget);
      if (over_driver || over_budget) {
        add_plan_warning(warnings, QueryPlanWarningKind::PlanningProbeBudgetExceeded);
        add_plan_warning(warnings, QueryPlanWarningKind::BooleanBranchFallback);
        return FilterPlanOutcome::no_index(true);
      }
      verify = verify || outcome->verify;
      // Branches are united in the order of their filters' canonical keys, worked out only here, where
      // they order something.
      branches.emplace_back(node_filter_canonical_key(child), std::move(outcome->plan));
    }
    // Every branch was Empty, so the Or matches nothing.
    if (branches.empty()) return FilterPlanOutcome::empty(verify);
    // A union no smaller than the driver gains nothing over scanning the driver.
    if (driver.known() && total >= driver.count) {
      add_plan_warning(warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
      add_plan_warning(warnings, QueryPlanWarningKind::BooleanBranchFallback);
      return FilterPlanOutcome::no_index(true);
    }
    // Stable sort by canonical key makes the union's order independent of the filter's branch
    // order; equal keys keep filter order.
    std::stable_sort(branches.begin(), branches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PlanNode> members;
    members.reserve(branches.size());
    for (auto& [key, plan] : branches) members.push_back(std::move(plan));
    FilterPlanOutcome out;
    out.kind = FilterPlanOutcome::Kind::Plan;
    out.plan = make_node_union(std::move(members));
    out.verify = verify;
    return out;
  }
};

}  // namespace

// The order of work matters: drivers and the fallback source set the driver estimate before any
// filter planning, because the filter's inputs and Or branches are weighed against it.
Result<NodeQueryPlan> plan_node_query(const QueryReadContext& ctx, const NormalizedNodeQuery& query) {
  NodeQueryPlan plan;
  plan.root = PlanNode::empty();
  plan.warnings = query.warnings;
  auto finish_warnings = [&] {
    std::sort(plan.warnings.begin(), plan.warnings.end());
    plan.warnings.erase(std::unique(plan.warnings.begin(), plan.warnings.end()), plan.warnings.end());
  };
  // An always-false filter returns an empty root with no fallback source and no driver estimate,
  // and never fails for lack of a source.
  if (std::holds_alternative<FilterAlwaysFalse>(query.filter.node)) {
    finish_warnings();
    return plan;
  }
  auto drivers = node_universe_drivers(ctx, query);
  if (!drivers) return fail(std::move(drivers.error()));

  // The cheapest universe source in fallback form; ties keep the earlier driver. Each is built in place,
  // without a list of them (counted as universe_legal_sources counts its list).
  this_thread_planning_counters().node_legal_universe_sources += drivers->size();
  // Strict less keeps the earlier driver on equal cost.
  for (const NodeUniverseDriver& d : *drivers) {
    if (!plan.fallback_source) {
      plan.fallback_source.emplace(node_label_legal_sources(d, true));
      continue;
    }
    LegalSource source = node_label_legal_sources(d, true);
    if (node_source_cost_less(source, *plan.fallback_source)) plan.fallback_source = std::move(source);
  }
  if (plan.fallback_source) plan.driver_estimate = plan.fallback_source->estimate;
  const PlanDriver driver = PlanDriver::of(plan.driver_estimate);

  const bool always_true = std::holds_alternative<FilterAlwaysTrue>(query.filter.node);
  bool plan_filter = false;
  // An always-true filter has nothing to plan.
  if (!always_true) {
    if (query.ids.empty() && query.keys.empty()) {
      plan_filter = true;
    } else {
      // With ids or keys the explicit list is already a small universe. The filter is planned only
      // when the smaller list has more than 16 entries and a label scope exists. Example: 10 ids
      // are verified directly, while 40 ids under a single label get the filter planned.
      std::uint64_t m = 0;
      if (query.keys.empty()) {
        m = query.ids.size();
      } else if (query.ids.empty()) {
        m = query.keys.size();
      } else {
        m = std::min(query.ids.size(), query.keys.size());
      }
      plan_filter = query.has_label_scope() && m > kSmallExplicitList;
      // An unplanned filter that holds a predicate which can only be verified is reported as such.
      if (!plan_filter && node_filter_has_verify_only_predicate(query.filter)) {
        add_plan_warning(plan.warnings, QueryPlanWarningKind::VerifyOnlyFilter);
      }
    }
  }

  std::optional<FilterPlanOutcome> outcome;
  if (plan_filter) {
    // One probe budget per planning run, spent across every predicate the planner visits.
    std::uint64_t probe_budget = kPlanningProbeBudget;
    FilterPlanner planner{ctx, query, driver, plan.driver_estimate, probe_budget, plan.warnings, plan.notices};
    auto planned = planner.plan(query.filter);
    if (!planned) return fail(std::move(planned.error()));
    outcome = std::move(*planned);
    // A lone predicate never passes through plan_and, so its compound sources are weighed here
    // instead; And, Or, Not, exists and missing filters are excluded.
    const bool single_predicate = !std::holds_alternative<FilterAnd<NormalizedNodeFilter>>(query.filter.node) &&
                                  !std::holds_alternative<FilterOr<NormalizedNodeFilter>>(query.filter.node) &&
                                  !std::holds_alternative<FilterNot<NormalizedNodeFilter>>(query.filter.node) &&
                                  !std::holds_alternative<FilterPropertyExists>(query.filter.node) &&
                                  !std::holds_alternative<FilterPropertyMissing>(query.filter.node);
    if (single_predicate && outcome->kind != FilterPlanOutcome::Kind::Empty) {
      // A compound source that the predicate's own plan comes before would be dropped from their
      // intersection; it is weighed by its estimate and not built.
      const PlanNode* rival = outcome->kind == FilterPlanOutcome::Kind::Plan ? &outcome->plan : nullptr;
      bool beaten = false;
      auto compound =
          plan_node_compound_sources(ctx, query, query.filter, plan.driver_estimate, plan.warnings, rival, &beaten);
      if (!compound) return fail(std::move(compound.error()));
      // A beaten compound source is not built and stays out of the plan, whose result must then be
      // verified.
      if (beaten) {
        add_plan_warning(plan.warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
        outcome->verify = true;
      } else if (!compound->empty()) {
        // With no filter plan, the compound source becomes the plan on its own; with one, the two
        // are intersected under the usual input selection.
        std::vector<PlanNode> inputs;
        inputs.push_back(compound_plan(std::move(*compound)));
        if (outcome->kind == FilterPlanOutcome::Kind::Plan) inputs.push_back(std::move(outcome->plan));
        const bool dropped = select_node_intersection_inputs(driver, inputs, plan.warnings);
        outcome->kind = FilterPlanOutcome::Kind::Plan;
        outcome->plan = make_node_intersection(std::move(inputs));
        outcome->verify = outcome->verify || dropped;
      }
    }
    if (outcome->verify) add_plan_warning(plan.warnings, QueryPlanWarningKind::VerifyOnlyFilter);
  }

  // An Empty filter outcome empties the root even with no universe drivers, so no error arises.
  if (outcome && outcome->kind == FilterPlanOutcome::Kind::Empty) {
    plan.root = PlanNode::empty();
  } else {
    std::vector<PlanNode> candidates;
    candidates.reserve(drivers->size() + 1);  // the universe sources and the filter's plan
    this_thread_planning_counters().node_legal_universe_sources += drivers->size();
    // Universe sources take fallback form whenever a filter exists, and index form only when the
    // filter is always true.
    for (const NodeUniverseDriver& d : *drivers) {
      candidates.push_back(PlanNode::source(node_label_legal_sources(d, !always_true)));
    }
    const bool has_filter_plan = outcome && outcome->kind == FilterPlanOutcome::Kind::Plan;
    // What the broad-index check below reads of the filter plan is taken before the plan moves into the
    // candidates, so that the plan itself is never copied.
    std::optional<CandidateEstimate> filter_e;
    bool filter_has_index = false;
    if (has_filter_plan) {
      filter_e = estimate_plan_candidates(outcome->plan);
      filter_has_index = node_plan_has_index_source(outcome->plan);
      candidates.push_back(std::move(outcome->plan));
    }
    // No driver and no filter plan: the query names nothing to enumerate.
    if (candidates.empty()) return fail(no_source_error());
    // The cheapest candidate becomes the root, and the others are discarded.
    sort_node_plans_by_cost(candidates);
    plan.root = std::move(candidates.front());
    if (filter_e) {
      // The 1 << 62 guard keeps root_e * 4 from overflowing. Example: a root of 100 against a
      // filter plan of 1000 gives 400 < 1000, so the index filter is reported as broad.
      const CandidateEstimate root_e = estimate_plan_candidates(plan.root);
      // A root estimated below a quarter of the filter plan is another plan than the filter's (whose keys,
      // all index keys, never equal a universe source's), so no key comparison is needed to tell them apart.
      if (root_e.count && filter_e->count && *root_e.count < (std::uint64_t{1} << 62) &&
          *root_e.count * 4 < *filter_e->count && filter_has_index) {
        add_plan_warning(plan.warnings, QueryPlanWarningKind::IndexSkippedAsBroad);
      }
    }
  }
  // Fallback scans at the root are reported so a caller can tell that the query was not
  // index-driven.
  if (const LegalSource* root = plan.root.as_source()) {
    if (root->kind == NodeSourceKind::FallbackFullNodeScan) {
      add_plan_warning(plan.warnings, QueryPlanWarningKind::FullScanExplicitlyAllowed);
    }
    if (root->kind == NodeSourceKind::FallbackNodeLabelScan) {
      add_plan_warning(plan.warnings, QueryPlanWarningKind::UsingFallbackScan);
    }
  }
  // Warnings from the query and from planning are sorted and deduplicated once, so their order
  // does not depend on planning order.
  finish_warnings();
  return plan;
}

}  // namespace velvaroot
