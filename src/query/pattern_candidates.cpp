/*
 * Builds candidate sources for one graph-row pattern's nodes and edges: node candidates are read
 * through a bounded node query, and edge candidates through one edge query per listed label (or
 * one unlabeled query), merged into a sorted, duplicate-free id list. For planning, the per-label
 * edge plans are united into a single source whose cost key, estimate and warnings feed the anchor
 * simulation. plan_bound_endpoint_edges decides whether an edge with bound endpoints is cheaper to
 * expand by endpoint adjacency or to fetch from its own source. Every query's limit is set one
 * above its cap, so that reading cap + 1 ids reveals an overflow.
 */
#include "query/pattern_candidates.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/saturating.hpp"
#include "query/edge_execution.hpp"
#include "query/node_execution.hpp"

namespace velvaroot {

namespace {

// An intersection verifies later inputs per candidate once a known input is at most this small, as the
// edge executor does.
constexpr std::uint64_t kPerCandidateCheck = 64;
// Above this many ids, sort_unique_edge_ids switches from insertion sort to std::sort.
constexpr std::size_t kCandidateInsertionSortMax = 20;

// Saturates instead of wrapping: a cap of kMax gives a limit of kMax, not 0. Limits are built as
// cap + 1 so that an overflowing result is visible.
std::uint64_t plus_one(std::uint64_t n) noexcept {
  return n == saturating::kMax ? saturating::kMax : n + 1;
}

bool is_invalid_operation(const EngineError& e) noexcept { return e.kind() == ErrorKind::InvalidOperation; }

// Renders an optional count for explain text, for example "Some(12)" or "None".
std::string optional_count_debug(std::optional<std::uint64_t> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The labels a pattern's queries run over: each listed label, or once with no label.
std::vector<std::optional<LabelId>> label_passes(const PatternEdgeInput& edge) {
  // With no label list there is a single pass carrying no label. Both callers return early for an
  // empty list, so an empty list never reaches this function.
  std::vector<std::optional<LabelId>> out;
  if (!edge.label_ids) {
    out.emplace_back();
    return out;
  }
  out.reserve(edge.label_ids->size());
  for (LabelId label : *edge.label_ids) out.emplace_back(label);
  return out;
}

// The search is linear, which keeps first-seen order while dropping repeats; the caller sorts the
// list afterwards.
void add_warning_once(std::vector<QueryPlanWarningKind>& warnings, QueryPlanWarningKind kind) {
  if (std::find(warnings.begin(), warnings.end(), kind) == warnings.end()) warnings.push_back(kind);
}

// Restores ascending order without repeats after a label's ids were appended.
void sort_unique_edge_ids(std::vector<EdgeId>& ids) {
  // Example: ids [3, 7, 9] with [2, 7] appended become [2, 3, 7, 7, 9], and then [2, 3, 7, 9]
  // after the unique step.
  if (ids.size() <= kCandidateInsertionSortMax) {
    for (std::size_t i = 1; i < ids.size(); ++i) {
      const EdgeId v = ids[i];
      std::size_t j = i;
      for (; j > 0 && ids[j - 1] > v; --j) ids[j] = ids[j - 1];
      ids[j] = v;
    }
  } else if (!std::is_sorted(ids.begin(), ids.end())) {
    // One label's ids come in order already; only a second label's appended ids need the sort.
    std::sort(ids.begin(), ids.end());
  }
  // Removes ids that more than one label's pass returned; this needs sorted input, which the
  // branches above provide.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Field-list (compound) declarations report notices of kind 2 and 3.
bool any_compound_notice(std::span<const IndexFailureNotice> notices) {
  // A single notice of kind 2 or higher is enough to trigger a re-run without compound indexes.
  return std::any_of(notices.begin(), notices.end(), [](const IndexFailureNotice& n) { return n.kind >= 2; });
}

// True only for a lone legal source that materializes by scan; intersections and unions give
// false.
bool single_scan_source(const EdgePlanNode& plan) {
  const EdgeLegalSource* source = plan.as_source();
  return source != nullptr && std::holds_alternative<EdgeMaterializeScan>(source->materialization);
}

// The plan reads a compound index somewhere a re-plan without compound indexes could avoid.
bool uses_compound_lookup(const EdgePlanNode& plan) { return edge_plan_has_compound_source(plan); }

// Plans the label's query without compound indexes and runs it: the verified ids of one page.
Result<std::vector<EdgeId>> run_without_compound(const QueryReadContext& ctx, const NormalizedEdgeQuery& query) {
  // Both planning and execution errors are passed through unchanged. Only the first page's ids are
  // returned.
  auto plan = plan_edge_query(ctx, query, false);
  if (!plan) return fail(std::move(plan.error()));
  auto page = execute_edge_plan(ctx, query, std::move(*plan), false);
  if (!page) return fail(std::move(page.error()));
  return std::move(page->ids);
}

}  // namespace

// A label list that is present but empty matches nothing, just as an always-false filter does.
bool edge_pattern_is_empty(const PatternEdgeInput& edge) noexcept {
  return std::holds_alternative<FilterAlwaysFalse>(edge.filter.node) || (edge.label_ids && edge.label_ids->empty());
}

std::string_view edge_driver_explain_name(EdgeExpansionDriver driver) noexcept {
  // The table is indexed by the driver's enum value; a value past the table yields an empty view
  // instead of reading out of bounds.
  static constexpr std::array<std::string_view, 6> kNames = {
      "ExplicitEdgeIds", "EndpointAdjacency",  "EdgeCandidateSource", "MixedEndpointAndEdgeSource",
      "EmptyResult",     "SkippedEmptyFrontier"};
  const auto i = static_cast<std::size_t>(driver);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

std::string_view edge_driver_debug_name(EdgeExpansionDriver driver) noexcept {
  // ExplicitIds is the only driver whose debug name differs from its explain name.
  if (driver == EdgeExpansionDriver::ExplicitIds) return "ExplicitIds";
  return edge_driver_explain_name(driver);
}

std::string edge_pattern_explain_label(const PatternEdgeInput& edge) {
  // Edges without an alias all share the label "hidden-edge", so this label does not identify an
  // edge uniquely.
  return edge.alias ? "alias:" + *edge.alias : std::string("hidden-edge");
}

std::vector<ExplainPlanNode> plan_nodes_to_explain(std::span<const PlanNode> plans) {
  std::vector<ExplainPlanNode> out;
  out.reserve(plans.size());
  for (const PlanNode& plan : plans) out.push_back(node_plan_to_explain(plan));
  return out;
}

// Plan trees are as deep as the filter they come from, which normalization caps at 128 levels.
bool edge_plan_index_backed(const EdgePlanNode& plan) {
  // A source is index-backed unless it is explicit ids or a full scan. An intersection counts only
  // when every child qualifies; unions and empty plans do not.
  if (const EdgeLegalSource* source = plan.as_source()) {
    return source->kind != EdgeSourceKind::ExplicitEdgeIds && source->kind != EdgeSourceKind::FallbackFullEdgeScan;
  }
  const auto* both = std::get_if<EdgePlanIntersect>(&plan.node);
  if (both == nullptr || both->children.empty()) return false;
  return std::all_of(both->children.begin(), both->children.end(), edge_plan_index_backed);
}

// Returns the cheaper of the plan's own cost and a simulated intersection run.
std::uint64_t edge_plan_materialization_work(const EdgePlanNode& plan) {
  const std::uint64_t own = edge_plan_cost_key(plan).cost;
  const auto* both = std::get_if<EdgePlanIntersect>(&plan.node);
  if (both == nullptr || both->children.empty()) return own;
  // The simulation starts from a base of 16. Once an earlier child's known estimate is at most 64,
  // later index-backed children are checked per candidate and add no work. Example: child A has
  // cost 30 and estimate 10, child B is index-backed with cost 500. The work is 16 + 30 = 46 and B
  // is skipped, so the result is min(46, own). Child order matters: a small child listed last does
  // not spare the children before it.
  std::uint64_t work = 16;
  std::optional<std::uint64_t> smallest;
  for (const EdgePlanNode& input : both->children) {
    if (smallest && *smallest <= kPerCandidateCheck && edge_plan_index_backed(input)) continue;
    work = saturating::add(work, edge_plan_materialization_work(input));
    const CandidateEstimate e = estimate_edge_plan(input);
    if (e.count && (!smallest || *e.count < *smallest)) smallest = e.count;
  }
  return std::min(work, own);
}

Result<std::vector<std::uint64_t>> collect_pattern_node_candidates(const QueryReadContext& ctx,
                                                                   std::uint64_t max_intermediate_bindings,
                                                                   const NormalizedNodeQuery& query,
                                                                   bool single_candidate,
                                                                   std::span<const CompiledPrunePolicy> policies,
                                                                   std::vector<IndexFailureNotice>& index_notices) {
  NormalizedNodeQuery bounded = query;
  // A single-candidate query stops after one id. Otherwise the query reads one id past the cap so
  // that an overflow can be detected.
  bounded.limit = single_candidate ? 1 : plus_one(max_intermediate_bindings);
  auto plan = plan_node_query(ctx, bounded);
  if (!plan) return fail(std::move(plan.error()));
  auto run = execute_node_plan(ctx, bounded, *plan, false, policies);
  if (!run) return fail(std::move(run.error()));
  // Notices are appended before the cap check, so the caller keeps them even when the cap error
  // follows.
  for (IndexFailureNotice& n : run->notices) index_notices.push_back(std::move(n));
  // Example with a cap of 100: 100 ids and no further page are accepted, but 101 ids, or any
  // has_more, give the InvalidOperation cap error.
  if (single_candidate || (!run->page.has_more && run->page.ids.size() <= max_intermediate_bindings)) {
    return std::move(run->page.ids);
  }
  return fail(EngineError::invalid_operation(
      fmt::format("graph row {} exceeded configured cap {}", "max_intermediate_bindings", max_intermediate_bindings)));
}

NormalizedEdgeQuery pattern_edge_label_query(const PatternEdgeInput& edge, std::optional<LabelId> label,
                                             std::uint64_t max_frontier, bool allow_full_scan,
                                             std::span<const std::uint64_t> from_ids,
                                             std::span<const std::uint64_t> to_ids) {
  NormalizedEdgeQuery q;
  // The limit is the frontier cap plus one, so an executed page can show that the cap was
  // exceeded.
  q.limit = plus_one(max_frontier);
  q.filter = edge.filter;
  q.ids = edge.ids;
  q.from_ids.assign(from_ids.begin(), from_ids.end());
  q.to_ids.assign(to_ids.begin(), to_ids.end());
  // Without a label, label_resolved is false and label_id stays 0.
  q.label_resolved = label.has_value();
  q.label_id = label.value_or(0);
  q.allow_full_scan = allow_full_scan;
  return q;
}

PatternEdgeSourcePlan plan_pattern_edge_sources(const QueryReadContext& ctx, std::uint64_t max_frontier,
                                                bool allow_full_scan, const PatternEdgeInput& edge,
                                                std::span<const std::uint64_t> from_ids,
                                                std::span<const std::uint64_t> to_ids, bool explain) {
  // An empty pattern gets the cost key of the empty plan and an estimate of 0, and plans no query.
  if (edge_pattern_is_empty(edge)) {
    PatternEdgeSourcePlanned out{edge_plan_cost_key(EdgePlanNode{EdgePlanEmpty{}}), 0, {}, std::nullopt};
    if (explain) out.explain = "source=EmptyResult; reason=always_false_or_empty_label_filter";
    return out;
  }
  std::vector<QueryPlanWarningKind> warnings;
  std::vector<std::string> texts;
  std::vector<EdgePlanNode> members;  // the non-empty per-label plans
  for (const std::optional<LabelId>& label : label_passes(edge)) {
    const NormalizedEdgeQuery q = pattern_edge_label_query(edge, label, max_frontier, allow_full_scan, from_ids, to_ids);
    auto plan = plan_edge_query(ctx, q, true);
    if (!plan) {
      // Only InvalidOperation turns into NotPlannable. Any other planning error is returned as the
      // EngineError alternative.
      if (is_invalid_operation(plan.error())) return PatternEdgeSourceNotPlannable{};
      return std::move(plan.error());
    }
    for (QueryPlanWarningKind w : plan->warnings) add_warning_once(warnings, w);
    if (explain) {
      texts.push_back(fmt::format("label_id={}; from_bound={}; to_bound={}; source={}; estimated_candidates={}",
                                  label ? fmt::format("Some({})", *label) : std::string("None"),
                                  from_ids.empty() ? "false" : "true", to_ids.empty() ? "false" : "true",
                                  explain_plan_text(edge_plan_to_explain(plan->plan)),
                                  optional_count_debug(estimate_edge_plan(plan->plan).count)));
    }
    // Empty per-label plans are left out of the union, so they add nothing to cost or estimate.
    if (!std::holds_alternative<EdgePlanEmpty>(plan->plan.node)) members.push_back(std::move(plan->plan));
  }
  // The per-label plans are united: none left is the empty plan, one stays itself.
  PatternEdgeSourcePlanned out;
  // A union's work is its own cost: every member is materialized.
  const bool one_plan = members.size() == 1;
  const EdgePlanNode united = make_edge_union(std::move(members));
  out.key = edge_plan_cost_key(united);
  // With exactly one member, the union is that plan itself, so its cost can drop to the
  // intersection work computed by edge_plan_materialization_work.
  if (one_plan) out.key.cost = edge_plan_materialization_work(united);
  out.estimate = estimate_edge_plan(united).count;
  // Sorting gives a deterministic warning order, whatever order the labels were planned in.
  std::sort(warnings.begin(), warnings.end());
  out.warnings = std::move(warnings);
  if (explain) out.explain = "source=EdgeCandidateSource; " + fmt::format("{}", fmt::join(texts, " | "));
  return out;
}

Result<EdgeExpansionDriver> plan_bound_endpoint_edges(const QueryReadContext& ctx, std::uint64_t max_frontier,
                                                      bool allow_full_scan, const PatternEdgeInput& edge,
                                                      std::span<const std::uint64_t> from_ids,
                                                      std::span<const std::uint64_t> to_ids,
                                                      std::span<const std::uint64_t> any_ids) {
  // The endpoint estimate is known only when every bound list gave a known count.
  bool known = true;
  // The sum saturates, and confidence takes the maximum over the bound lists that have a known
  // count.
  std::uint64_t sum = 0;
  std::uint8_t confidence = 0;
  const std::pair<std::span<const std::uint64_t>, Direction> lists[] = {
      {from_ids, Direction::Outgoing}, {to_ids, Direction::Incoming}, {any_ids, Direction::Both}};
  for (const auto& [ids, direction] : lists) {
    if (ids.empty()) continue;
    const CandidateEstimate e = estimate_endpoint_edges(ctx, ids, direction, edge.label_ids);
    if (!e.count) {
      known = false;
      continue;
    }
    sum = saturating::add(sum, *e.count);
    confidence = std::max(confidence, e.confidence);
  }
  CandidateEstimate endpoint_estimate =
      known ? CandidateEstimate{sum, 0, 0, 3, 3, confidence} : CandidateEstimate{std::nullopt, 0, 0, 3, 4, 4};
  const EdgeSourceCostKey endpoint_key = edge_source_cost_key(
      endpoint_legal_source(EdgeSourceKind::AnyEndpointAdjacency, nullptr, edge.label_ids, endpoint_estimate));

  // The edge's own source is planned without bound endpoints, so that both candidates are costed
  // on the same query.
  PatternEdgeSourcePlan own = plan_pattern_edge_sources(ctx, max_frontier, allow_full_scan, edge, {}, {}, false);
  if (auto* error = std::get_if<EngineError>(&own)) return fail(std::move(*error));
  const auto* planned = std::get_if<PatternEdgeSourcePlanned>(&own);
  // Adjacency is the default whenever either side cannot be compared: the source is not plannable,
  // or either estimate is unknown.
  if (planned == nullptr || !planned->estimate || !known) return EdgeExpansionDriver::EndpointAdjacency;
  // Both costs are the cost plus twice the count. Example: a source with cost 100 and count 10
  // gives 120, and an endpoint key with cost 80 and count 30 gives 140, so the source wins. Ties
  // go to adjacency.
  const std::uint64_t source_cost =
      saturating::add(planned->key.cost, saturating::add(planned->key.count, planned->key.count));
  const std::uint64_t endpoint_cost =
      saturating::add(endpoint_key.cost, saturating::add(endpoint_key.count, endpoint_key.count));
  return source_cost < endpoint_cost ? EdgeExpansionDriver::EdgeCandidateSource : EdgeExpansionDriver::EndpointAdjacency;
}

PatternEdgeCandidates collect_pattern_edge_candidates(const QueryReadContext& ctx, std::uint64_t max_frontier,
                                                      bool allow_full_scan, const PatternEdgeInput& edge,
                                                      std::uint64_t& frontier_high_water) {
  // An empty pattern reads nothing and reports "EmptyResult" as its source.
  if (edge_pattern_is_empty(edge)) return PatternEdgeCollected{{}, {}, "EmptyResult", std::nullopt};
  PatternEdgeCollected out;
  std::vector<std::string> texts;
  std::vector<std::string> intersection_texts;
  for (const std::optional<LabelId>& label : label_passes(edge)) {
    const NormalizedEdgeQuery q = pattern_edge_label_query(edge, label, max_frontier, allow_full_scan, {}, {});
    auto plan = plan_edge_query(ctx, q, true);
    if (!plan) {
      // An InvalidOperation from planning means this edge cannot be collected on its own and needs
      // an anchor or a full scan.
      if (is_invalid_operation(plan.error())) return PatternEdgeRequiresAnchorOrFullScan{};
      return std::move(plan.error());
    }
    std::string text = explain_plan_text(edge_plan_to_explain(plan->plan));
    if (std::holds_alternative<EdgePlanIntersect>(plan->plan.node)) intersection_texts.push_back(text);

    std::vector<IndexFailureNotice> read_notices;
    std::vector<EdgeId> ids;
    const CandidateEstimate estimate = estimate_edge_plan(plan->plan);
    // A lone scan whose known estimate fits the cap is executed directly, bypassing candidate
    // collection.
    if (single_scan_source(plan->plan) && estimate.count && *estimate.count <= max_frontier) {
      auto page = execute_edge_plan(ctx, q, std::move(*plan), false);
      if (!page) return std::move(page.error());
      ids = std::move(page->ids);
    } else {
      auto collected = collect_edge_plan_candidates(ctx, q, plan->anchor_estimate, plan->plan);
      if (!collected) return std::move(collected.error());
      read_notices = std::move(collected->notices);
      // Compound-index notices make the collected ids untrusted, so they are discarded and the
      // query is re-run without compound indexes.
      const bool compound_trouble = any_compound_notice(read_notices);
      if (collected->ids && !compound_trouble) {
        ids = std::move(*collected->ids);
      } else if (compound_trouble || uses_compound_lookup(plan->plan)) {
        auto rerun = run_without_compound(ctx, q);
        if (!rerun) return std::move(rerun.error());
        ids = std::move(*rerun);
      } else {
        // The source holds more ids than it materializes at once; that says nothing about max_frontier.
        // Executing the plan reads at most max_frontier + 1 verified ids, so the cap check below sees
        // whether the candidates really exceed it.
        auto page = execute_edge_plan(ctx, q, std::move(*plan), false);
        if (!page) return std::move(page.error());
        ids = std::move(page->ids);
      }
    }
    for (IndexFailureNotice& n : read_notices) out.notices.push_back(std::move(n));
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    // Sorting after each label keeps the cap check below counting distinct ids only.
    sort_unique_edge_ids(out.ids);
    // Fails fast on the first label that pushes the merged ids past the cap, returning the notices
    // so far and that label's plan text.
    if (out.ids.size() > max_frontier) return PatternEdgeCapExceeded{std::move(out.notices), std::move(text)};
    // The high-water mark is raised only after the cap check passes, so it never exceeds
    // max_frontier.
    frontier_high_water = std::max<std::uint64_t>(frontier_high_water, out.ids.size());
    texts.push_back(std::move(text));
  }
  out.planned_source = texts.empty() ? std::string("none") : fmt::format("{}", fmt::join(texts, "|"));
  // Per-label plans that were intersections are also listed separately.
  if (!intersection_texts.empty()) {
    out.subset_intersection_source_materialized = fmt::format("{}", fmt::join(intersection_texts, "|"));
  }
  return out;
}

}  // namespace velvaroot
