/*
 * Turns a compiled graph-row query into runtime planning inputs. Each node pattern becomes a
 * ResolvedNodeAlias holding its binding slot, resolved labels, normalized filter and sorted
 * candidate ids. The pattern is then compiled over those aliases. Its fixed edges are planned one
 * required segment at a time to choose anchors and a physical edge order.
 * graph_row_resolve_node_aliases runs first, and its ResolvedGraphPattern is the input to
 * graph_row_plan_fixed_segments.
 */
#include "rows/plan/runtime_plan.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/read/label_lookups.hpp"
#include "query/node_planner.hpp"
#include "query/query_explain.hpp"
#include "query/query_filters.hpp"
#include "rows/plan/compiled_query.hpp"

namespace velvaroot {
namespace {

EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

// Stops at the maximum instead of wrapping, so a max_intermediate_bindings of UINT64_MAX gives a
// limit of UINT64_MAX rather than 0.
std::uint64_t saturating_inc(std::uint64_t v) noexcept {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Binds one node pattern to its slot in the query's binding scope, then gathers the labels, filter
// and explicit candidate ids that later node planning reads.
Result<ResolvedNodeAlias> resolve_alias(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                        const GraphNodePattern& pattern) {
  const GraphBindingScope& scope = query.scope;
  auto ref = scope.lookup(pattern.alias);
  // Short-circuit order matters: the index is range-checked before resolve() is asked about the
  // slot, and any of the three failures reports the alias as missing.
  if (!ref || ref->index >= scope.count(ref->kind) || !scope.resolve(*ref)) {
    return fail(invalid(fmt::format("graph row node alias '{}' is missing from binding schema", pattern.alias)));
  }
  if (ref->kind != GraphRowSlotKind::Node) {
    return fail(invalid(fmt::format("graph row node alias '{}' resolved to a non-node binding slot", pattern.alias)));
  }
  ResolvedNodeAlias out;
  out.alias = pattern.alias;
  out.slot = *ref;
  out.allow_full_scan = query.options.allow_full_scan;
  auto labels = resolve_query_node_labels(*ctx.view.labels, pattern.label_filter);
  if (!labels) return fail(std::move(labels.error()));
  out.labels = std::move(*labels);
  // Starts as always-true so a pattern without a filter places no restriction; a normalized filter
  // replaces it.
  out.filter = NormalizedNodeFilter{FilterAlwaysTrue{}};
  if (pattern.filter) {
    auto normalized = normalize_node_filter(*pattern.filter);
    if (!normalized) return fail(std::move(normalized.error()));
    out.filter = std::move(*normalized);
  }
  // A label filter that resolves to no nodes overrides any property filter, so the alias matches
  // nothing.
  if (out.labels.resolution.filter.kind == ResolvedNodeLabelFilter::Kind::NoNodes) {
    out.filter = NormalizedNodeFilter{FilterAlwaysFalse{}};
  }

  // Explicit ids come first; key hits are appended after them.
  out.candidate_ids.assign(pattern.ids.begin(), pattern.ids.end());
  std::vector<NodeKeyRequest> keys;
  for (const NodeKeyQuery& key : pattern.keys) {
    auto label = node_label_id_lookup(*ctx.view.labels, key.label);
    if (!label) return fail(std::move(label.error()));
    if (!*label) {
      // A key under a label nobody has cannot name a node; only that key is dropped.
      continue;
    }
    keys.push_back(NodeKeyRequest{**label, key.key});
  }
  if (!keys.empty()) {
    // The key lookup may return empty entries, and only records that are present contribute ids.
    auto found = ctx.sources.nodes_by_keys(keys);
    if (!found) return fail(std::move(found.error()));
    for (const auto& record : *found) {
      if (record) out.candidate_ids.push_back(record->id);
    }
  }
  // An empty candidate list elsewhere means "no id restriction". So when keys were given but none
  // matched, the filter is forced to always-false. Example: ids empty and one key under an unknown
  // label gives no candidates, so the alias matches nothing. If explicit ids exist, they keep the
  // alias alive.
  if (!pattern.keys.empty() && out.candidate_ids.empty()) out.filter = NormalizedNodeFilter{FilterAlwaysFalse{}};
  // Merges the two sources into sorted unique ids, e.g. ids {5,3} plus a key hit on 3 gives {3,5}.
  std::sort(out.candidate_ids.begin(), out.candidate_ids.end());
  out.candidate_ids.erase(std::unique(out.candidate_ids.begin(), out.candidate_ids.end()), out.candidate_ids.end());
  return out;
}

bool filter_is_always_true(const NormalizedNodeFilter& f) noexcept {
  return std::holds_alternative<FilterAlwaysTrue>(f.node);
}
bool filter_is_always_false(const NormalizedNodeFilter& f) noexcept {
  return std::holds_alternative<FilterAlwaysFalse>(f.node);
}

}  // namespace

// 1 when the query reads at an epoch, else 0; it feeds the planning settings and the fanout notes.
std::uint64_t graph_row_temporal_flag(const CompiledGraphRowQuery& query) noexcept {
  return query.at_epoch ? 1 : 0;
}

// The limit comes from the caller; every other field is copied from the resolved alias.
NormalizedNodeQuery graph_alias_node_query(const ResolvedNodeAlias& alias, std::optional<std::uint64_t> limit) {
  NormalizedNodeQuery q;
  q.limit = limit;
  q.filter = alias.filter;
  q.ids = alias.candidate_ids;
  q.labels = alias.labels.resolution.filter;
  q.unknown_label_count = alias.labels.resolution.unknown_label_count;
  q.single_label = alias.labels.single_label;
  q.single_label_id = alias.labels.single_label_id;
  q.warnings = alias.labels.warnings;
  q.allow_full_scan = alias.allow_full_scan;
  return q;
}

// label_ids is assigned only when the edge's label filter restricts labels, and then it holds the
// filter's tokens in order.
PatternEdgeInput graph_fixed_edge_input(const CompiledFixedEdge& edge) {
  PatternEdgeInput in;
  in.filter = edge.filter;
  in.ids = edge.explicit_ids;
  in.alias = edge.alias;
  if (!edge.label_filter.is_unfiltered()) {
    in.label_ids = std::vector<LabelId>(edge.label_filter.tokens().begin(), edge.label_filter.tokens().end());
  }
  in.from_alias = edge.from_alias;
  in.to_alias = edge.to_alias;
  in.direction = edge.direction;
  return in;
}

// Resolves every node pattern in query order and compiles the pieces over them. Label warnings are
// collected first and appended to the compiled pattern's warnings afterwards.
Result<ResolvedGraphPattern> graph_row_resolve_node_aliases(const QueryReadContext& ctx,
                                                            const CompiledGraphRowQuery& query) {
  std::vector<ResolvedNodeAlias> aliases;
  GraphAliasIndex index;
  std::vector<QueryPlanWarningKind> label_warnings;
  for (const GraphNodePattern& pattern : query.nodes) {
    auto resolved = resolve_alias(ctx, query, pattern);
    if (!resolved) return fail(std::move(resolved.error()));
    // aliases.size() taken before the push_back is exactly the position the new alias will occupy.
    index.emplace(resolved->alias, aliases.size());
    for (QueryPlanWarningKind w : resolved->labels.warnings) add_plan_warning(label_warnings, w);
    aliases.push_back(std::move(*resolved));
  }
  // Slots carried in from earlier rows count as already bound when the pattern is compiled.
  GraphSlotSet bound(query.carried_slots.begin(), query.carried_slots.end());
  std::uint64_t hidden_counter = 0;
  auto pattern = graph_row_compile_pattern(ctx, query, query.pieces, {}, std::move(aliases), std::move(index),
                                           hidden_counter, bound);
  if (!pattern) return fail(std::move(pattern.error()));
  for (QueryPlanWarningKind w : label_warnings) add_plan_warning(pattern->warnings, w);
  return pattern;
}

Result<FixedSegmentPlan> graph_row_plan_fixed_segments(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                                       const ResolvedGraphPattern& pattern, bool plan_detail) {
  const GraphRowOptions& options = query.options;
  const std::uint64_t temporal = graph_row_temporal_flag(query);
  FixedSegmentPlan plan;
  const std::size_t alias_count = pattern.node_aliases.size();

  // Set only for aliases with explicit candidates; std::nullopt marks an alias without an id
  // restriction.
  std::vector<std::optional<std::vector<NodeId>>> candidate_ids(alias_count);
  std::vector<NodePlanSummary> node_plans(alias_count);
  std::vector<PatternNodeInput> node_inputs;
  node_inputs.reserve(alias_count);
  bool any_known = false;
  for (std::size_t i = 0; i < alias_count; ++i) {
    const ResolvedNodeAlias& alias = pattern.node_aliases[i];
    if (!alias.candidate_ids.empty()) candidate_ids[i] = alias.candidate_ids;
    // Each node query's limit is one more than max_intermediate_bindings, saturated.
    NormalizedNodeQuery q = graph_alias_node_query(alias, saturating_inc(options.max_intermediate_bindings));
    // Only aliases with ids, a label restriction or a non-trivial filter are planned. Others keep
    // a default summary, so an unrestricted alias costs no planning call.
    const bool planned = !alias.candidate_ids.empty() ||
                         alias.labels.resolution.filter.kind != ResolvedNodeLabelFilter::Kind::AllNodes ||
                         !filter_is_always_true(alias.filter);
    if (planned) {
      node_plans[i] = summarize_node_plan(plan_node_query(ctx, q));
      // The explain tree is dropped unless detail was asked for.
      if (!plan_detail) node_plans[i].explain.reset();
      any_known = any_known || node_plans[i].state == NodePlanSummary::State::PlannedKnown;
    }
    node_inputs.push_back(PatternNodeInput{alias.alias, std::move(q)});
  }

  // A selectivity is recorded only for a known estimate strictly below the total. Example: an
  // estimate of 40 of 1000 gives {40,1000}, while 1000 of 1000 records nothing. Always-false
  // aliases are skipped.
  std::vector<std::optional<NodeSelectivity>> selectivity(alias_count);
  if (any_known) {
    const CandidateEstimate total = estimate_all_node_candidates(ctx);
    for (std::size_t i = 0; i < alias_count; ++i) {
      const NodePlanSummary& s = node_plans[i];
      if (filter_is_always_false(pattern.node_aliases[i].filter)) continue;
      if (s.state != NodePlanSummary::State::PlannedKnown || !s.estimate || !total.count) continue;
      if (*s.estimate < *total.count) selectivity[i] = NodeSelectivity{*s.estimate, *total.count};
    }
  }

  // Without fixed edges, a single alias anchors itself at index 0, and several aliases fall back.
  // The notes are filled here regardless of plan_detail.
  if (pattern.fixed_edges.empty()) {
    if (alias_count == 1) {
      plan.initial_driver = NodeAnchor{0, pattern.node_aliases[0].alias};
    } else {
      plan.initial_driver = FallbackAnchor{"no required fixed edge segment"};
    }
    plan.notes = fanout_confidence_notes(ctx.view, temporal);
    return plan;
  }

  std::vector<PatternEdgeInput> edge_inputs;
  edge_inputs.reserve(pattern.fixed_edges.size());
  for (const CompiledFixedEdge& edge : pattern.fixed_edges) edge_inputs.push_back(graph_fixed_edge_input(edge));
  std::vector<PatternEdgeSourcePlan> edge_plans;
  edge_plans.reserve(edge_inputs.size());
  // Each edge's source plan is built separately, and the first error aborts the whole plan.
  for (const PatternEdgeInput& edge : edge_inputs) {
    PatternEdgeSourcePlan p =
        plan_pattern_edge_sources(ctx, options.max_frontier, options.allow_full_scan, edge, {}, {}, plan_detail);
    if (auto* error = std::get_if<EngineError>(&p)) return fail(std::move(*error));
    edge_plans.push_back(std::move(p));
  }

  std::vector<RequiredSegment> segments = pattern.segments;
  // When compilation produced no segments, one segment covers every edge in order, e.g. three
  // edges give {0,1,2}.
  if (segments.empty()) {
    RequiredSegment all;
    for (std::size_t i = 0; i < pattern.fixed_edges.size(); ++i) all.edges.push_back(i);
    segments.push_back(std::move(all));
  }
  // Each edge starts at kEdgeDriverNone; positions a choice reports outside this range are ignored
  // below.
  plan.planned_drivers.assign(pattern.fixed_edges.size(), kEdgeDriverNone);
  // One cache per edge, shared by all segments.
  std::vector<PatternEdgePlanCache> cache(edge_inputs.size());
  const PatternPlanningSettings settings{options.max_intermediate_bindings, options.max_frontier,
                                         options.allow_full_scan, temporal};
  for (std::size_t s = 0; s < segments.size(); ++s) {
    AnchorSegmentInput input{
        .nodes = node_inputs,
        .edges = edge_inputs,
        .required_edges = segments[s].edges,
        .segment = s,
        .node_plans = node_plans,
        .edge_plans = edge_plans,
        .edge_plan_cache = cache,
        .explicit_node_ids = candidate_ids,
        .selectivity = selectivity,
    };
    auto choice = explain_anchor_choice(ctx, settings, input, plan_detail);
    if (!choice) return fail(std::move(choice.error()));
    for (const auto& [position, driver] : choice->physical_order) {
      if (position < plan.planned_drivers.size()) plan.planned_drivers[position] = static_cast<std::uint8_t>(driver);
    }
    // Edge orders are concatenated segment after segment.
    plan.physical_edge_order.insert(plan.physical_edge_order.end(), choice->edge_order.begin(), choice->edge_order.end());
    // Alternatives are moved into anchor_candidates and cleared, so segment_choices does not hold
    // a second copy.
    for (AnchorAlternative& alt : choice->alternatives) plan.anchor_candidates.push_back(std::move(alt));
    choice->alternatives.clear();
    plan.segment_choices.push_back(std::move(*choice));
  }
  // segments is never empty here because of the default above, so front() exists and the first
  // segment's anchor drives the plan.
  plan.initial_driver = plan.segment_choices.front().anchor;
  if (plan_detail) plan.notes = fanout_confidence_notes(ctx.view, temporal);
  return plan;
}

}  // namespace velvaroot
