/*
 * Writes the physical section of a graph-row query explain into a GraphRowExplainBuilder, planning
 * candidate sources without reading any candidates. graph_row_physical_plan_explain builds a
 * one-shot PhysicalExplain over the compiled query, run context, resolved pattern and
 * fixed-segment plan, then calls run. run pushes a summary node, the required segments and anchor
 * alternatives, the initial driver, and then a source node and verification nodes for each planned
 * fixed edge. The builder's bound_aliases and alias_candidate_ids fill up as anchors and edges are
 * explained, so each edge sees the bindings of the ones before it and edge order changes the
 * output. A planner error ends the walk with a failing Status, and nodes already pushed stay in
 * the builder.
 */
#include "rows/plan/physical_explain.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/edge_planner.hpp"
#include "query/node_planner.hpp"
#include "query/query_explain.hpp"
#include "rows/plan/compiled_query.hpp"

namespace velvaroot {
namespace {

// Saturation ceiling for plus_one and the overflow guard in node_fast_path.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturating increment: kMax stays kMax instead of wrapping to 0. A cap of 100 becomes a limit of
// 101, so the planned probe may yield one more than the cap.
std::uint64_t plus_one(std::uint64_t v) { return v == kMax ? v : v + 1; }

// Anonymous edges all print as "hidden-edge", so several of them can't be told apart in the
// explain text.
std::string edge_label(const CompiledFixedEdge& edge) {
  return edge.alias ? "alias:" + *edge.alias : std::string("hidden-edge");
}

// Three cases: no label filter, a filter that matched no known label, or the resolved token ids,
// copied into a vector so explain_int_list can format them.
std::string label_text(const CompiledFixedEdge& edge) {
  if (edge.label_filter.is_unfiltered()) return "unconstrained";
  if (edge.label_filter.is_no_known_label()) return "empty/unknown-label";
  std::vector<std::uint64_t> tokens(edge.label_filter.tokens().begin(), edge.label_filter.tokens().end());
  return "resolved_token_ids=" + explain_int_list(tokens);
}

// Kind 0 prints as Optional and any other value as VariableLength, so {(2,0),(5,1)} gives
// "Optional@piece2|VariableLength@piece5".
std::string barrier_text(const std::vector<std::pair<std::size_t, std::uint8_t>>& barriers) {
  if (barriers.empty()) return "none";
  std::string out;
  for (const auto& [piece, kind] : barriers) {
    if (!out.empty()) out += '|';
    out += fmt::format("{}@piece{}", kind == 0 ? "Optional" : "VariableLength", piece);
  }
  return out;
}

// Anything that is neither a NodeAnchor nor an EdgeAnchor is read as a FallbackAnchor; std::get
// throws std::bad_variant_access if it is not one.
std::string driver_text(const GraphInitialDriver& driver) {
  if (const auto* n = std::get_if<NodeAnchor>(&driver)) return fmt::format("NodeAnchor(alias={}, index={})", n->alias, n->position);
  if (const auto* e = std::get_if<EdgeAnchor>(&driver)) return fmt::format("EdgeAnchor(edge={}, index={})", e->label, e->position);
  return fmt::format("EmptyBindingRow({})", std::get<FallbackAnchor>(driver).text);
}

// Returns whichever alternative choice.anchor holds as a GraphInitialDriver, so it only compiles
// while every anchor alternative converts to one.
GraphInitialDriver as_driver(const AnchorChoice& choice) {
  return std::visit([](const auto& a) -> GraphInitialDriver { return a; }, choice.anchor);
}

// Positions outside fixed_edges print as "?" rather than failing the explain.
std::string edge_list(const ResolvedGraphPattern& pattern, std::span<const std::size_t> positions) {
  std::vector<std::string> labels;
  for (std::size_t p : positions) labels.push_back(p < pattern.fixed_edges.size() ? edge_label(pattern.fixed_edges[p]) : "?");
  return explain_text_list(labels);
}

// Maps warning codes to their names in input order, keeping duplicates.
std::vector<std::string> warning_names(std::span<const QueryPlanWarningKind> codes) {
  std::vector<std::string> out;
  for (QueryPlanWarningKind code : codes) out.emplace_back(graph_row_warning_name(code));
  return out;
}

// True when the alias has candidate ids, a label filter narrower than AllNodes, or a node filter
// that is not always-true. run uses it to skip aliases that would only yield a whole-graph node
// source.
bool alias_is_constrained(const ResolvedNodeAlias& alias) {
  return !alias.candidate_ids.empty() ||
         alias.labels.resolution.filter.kind != ResolvedNodeLabelFilter::Kind::AllNodes ||
         !std::holds_alternative<FilterAlwaysTrue>(alias.filter.node);
}

// Recursively collects verification kinds and may add duplicates, which
// edge_filter_verification_kinds removes. Subtrees deeper than kGraphMaxNesting are dropped
// without any marker.
void verification_kinds(const NormalizedEdgeFilter& filter, std::vector<std::string>& out, std::size_t depth) {
  if (depth > kGraphMaxNesting) return;
  std::visit(
      [&](const auto& leaf) {
        using T = std::decay_t<decltype(leaf)>;
        // An always-true filter adds nothing, so an edge with no filter gets no
        // filter_verification suffix in its EdgeVerification node.
        if constexpr (std::is_same_v<T, FilterAlwaysTrue>) {
        } else if constexpr (std::is_same_v<T, FilterAlwaysFalse>) {
          out.emplace_back("always_false");
        } else if constexpr (std::is_same_v<T, FilterPropertyEquals> || std::is_same_v<T, FilterPropertyIn> ||
                             std::is_same_v<T, FilterPropertyRange> || std::is_same_v<T, FilterPropertyExists> ||
                             std::is_same_v<T, FilterPropertyMissing>) {
          out.emplace_back("edge_property_projection");
        } else if constexpr (std::is_same_v<T, FilterAnd<NormalizedEdgeFilter>> ||
                             std::is_same_v<T, FilterOr<NormalizedEdgeFilter>>) {
          // And/Or nodes add no kind of their own; only their children's kinds show up.
          for (const NormalizedEdgeFilter& child : leaf.children) verification_kinds(child, out, depth + 1);
        } else if constexpr (std::is_same_v<T, FilterNot<NormalizedEdgeFilter>>) {
          // Not adds its own kind and then, when a child is present, the child's kinds too.
          out.emplace_back("negated_filter");
          if (leaf.child) verification_kinds(*leaf.child, out, depth + 1);
        } else {
          // Every other leaf type is reported as metadata_only.
          out.emplace_back("metadata_only");
        }
      },
      filter.node);
}

// Holds references to its inputs for a single run call and must not outlive them. All output and
// binding state lives in the builder b_.
class PhysicalExplain {
 public:
  PhysicalExplain(const QueryReadContext& ctx, const CompiledGraphRowQuery& query, const GraphRowRunContext& run,
                  const ResolvedGraphPattern& pattern, const FixedSegmentPlan& plan, GraphRowExplainBuilder& b)
      : ctx_(ctx), query_(query), run_(run), pattern_(pattern), plan_(plan), b_(b) {}

  // Emits, in order: the summary, segments and alternatives, the initial driver, node anchor
  // alternatives, and then the edges. Either the flat physical_edge_order is used (when there are
  // no segment choices) or each segment's edge_order.
  Status run() {
    // Each piece is tested for all three kinds on its own, so one piece can be counted more than
    // once.
    std::uint64_t edges = 0, groups = 0, var = 0;
    for (const GraphPatternPiece& piece : query_.pieces) {
      if (piece.edge() != nullptr) ++edges;
      if (piece.optional() != nullptr) ++groups;
      if (piece.variable_length() != nullptr) ++var;
    }
    push_explain_node(
        b_.plan, "GraphRowPhysicalPlan",
        fmt::format("fanout-aware fixed required executor; nodes={}, fixed_edges={}, fixed_path_compositions={}, "
                    "optional_apply_groups={}, variable_length_paths={}; initial_driver={}; physical_edge_order={}; "
                    "final logical row order/cursor pipeline remains independent of physical order",
                    query_.nodes.size(), edges, query_.fixed_paths.size(), groups, var, driver_text(plan_.initial_driver),
                    edge_list(pattern_, plan_.physical_edge_order)));
    required_segments();

    // Node-only fast path: no pieces, exactly one node alias, no ORDER BY, no WHERE and no
    // explicit edge ids. It replaces both the anchor and the alternatives steps.
    bool fast_path = false;
    if (query_.pieces.empty() && pattern_.node_aliases.size() == 1 && query_.order_by.empty() && !query_.where_ &&
        query_.explicit_edge_ids.empty()) {
      if (Status s = node_fast_path(); !s) return s;
      fast_path = true;
    } else if (plan_.segment_choices.empty()) {
      if (const auto* anchor = std::get_if<NodeAnchor>(&plan_.initial_driver);
          anchor != nullptr && anchor->position < pattern_.node_aliases.size()) {
        if (Status s = node_anchor(pattern_.node_aliases[anchor->position], "physical initial node driver"); !s) return s;
      } else {
        push_explain_node(b_.plan, "InitialRows",
                          "starts from one empty binding row because the chosen physical driver is an edge source or "
                          "deterministic no-anchor fallback");
      }
    }
    // Lists the unbound constrained aliases as anchor alternatives. Planner errors here are
    // ignored (the alias is skipped), unlike in node_anchor, where they fail the explain.
    if (!fast_path) {
      for (const ResolvedNodeAlias& alias : pattern_.node_aliases) {
        if (b_.bound_aliases.contains(alias.alias) || !alias_is_constrained(alias)) continue;
        auto planned = plan_node_query(ctx_, graph_alias_node_query(alias, plus_one(query_.options.max_intermediate_bindings)));
        if (planned) node_source(alias.alias, "considered physical node anchor alternative", *planned);
      }
    }

    if (plan_.segment_choices.empty()) {
      for (std::size_t position : plan_.physical_edge_order) {
        if (Status s = edge_sources(position); !s) return s;
      }
      return {};
    }
    // For each segment: note its barriers, then its anchor, then its edges in segment order.
    // Bindings carry across segments through b_.
    for (const AnchorChoice& choice : plan_.segment_choices) {
      const RequiredSegment* segment = choice.segment < pattern_.segments.size() ? &pattern_.segments[choice.segment] : nullptr;
      if (segment != nullptr && !segment->barriers.empty()) {
        push_explain_node(b_.plan, "RequiredSegmentBarrier",
                          fmt::format("segment={}; barriers_before={}; required fixed pieces on either side are planned "
                                      "independently and never reordered across this boundary",
                                      choice.segment, barrier_text(segment->barriers)));
      }
      // A NodeAnchor whose alias is already bound, or whose position is out of range, pushes no
      // node at all and is not reported as InitialRows either.
      if (const auto* anchor = std::get_if<NodeAnchor>(&choice.anchor)) {
        if (!b_.bound_aliases.contains(anchor->alias) && anchor->position < pattern_.node_aliases.size()) {
          if (Status s = node_anchor(pattern_.node_aliases[anchor->position],
                                     fmt::format("physical initial node driver for required segment {}", choice.segment));
              !s) {
            return s;
          }
        }
      } else {
        push_explain_node(b_.plan, "InitialRows",
                          fmt::format("segment={}; starts from current binding frontier because the chosen physical "
                                      "driver is an edge source or deterministic no-anchor fallback",
                                      choice.segment));
      }
      for (std::size_t position : choice.edge_order) {
        if (Status s = edge_sources(position); !s) return s;
      }
    }
    return {};
  }

 private:
  // A segment index outside pattern_.segments prints barriers as "none". Plan notes are pushed
  // before the fixed planner note.
  void required_segments() {
    for (const AnchorChoice& choice : plan_.segment_choices) {
      const RequiredSegment* segment = choice.segment < pattern_.segments.size() ? &pattern_.segments[choice.segment] : nullptr;
      push_explain_node(b_.plan, "GraphRowRequiredSegment",
                        fmt::format("segment={}; barriers_before={}; initial_driver={}; physical_edge_order={}; "
                                    "segment-local fanout planning never reorders required fixed pieces across "
                                    "optional/VLP barriers",
                                    choice.segment, segment ? barrier_text(segment->barriers) : "none",
                                    driver_text(as_driver(choice)), edge_list(pattern_, choice.edge_order)));
    }
    for (const AnchorAlternative& alt : plan_.anchor_candidates) {
      // Alternatives without cost fields still get a node, marked cost=unavailable, and a missing
      // decision prints as decision=not_costed.
      std::string cost = "cost=unavailable";
      if (alt.cost) {
        const AnchorCostFields& c = *alt.cost;
        cost = fmt::format("cost_work={}; simulated_frontier={}; fanout_complete={}; confidence_rank={}; "
                           "stale_risk_rank={}; hub_risk_rank={}; frontier_capped={}; source_rank={}; canonical_key={}",
                           c.estimated_work, c.simulated_frontier, explain_bool(c.fanout_coverage), c.confidence,
                           c.staleness, c.hub_risk, explain_bool(c.frontier_cap), c.source_rank, c.canonical_key);
      }
      push_explain_node(b_.plan, "GraphRowPlanAlternative",
                        fmt::format("{}; kind={}; {}; {}; {}", alt.chosen ? "chosen" : "rejected", alt.kind, alt.detail,
                                    alt.decision.value_or("decision=not_costed"), cost));
    }
    for (const std::string& note : plan_.notes) explain_push_note(b_, note);
    explain_push_note(b_, "graph-row physical planner considers node anchors, edge anchors, endpoint adjacency, edge "
                          "candidate/index sources, reverse expansion, target selectivity, fanout rollups, hub-risk, "
                          "stale/missing stats, and deterministic tie-breakers");
  }

  // Plans one bounded node query for the single alias, sized to cover the skipped rows, the page
  // window and an optional look-ahead row.
  Status node_fast_path() {
    const ResolvedNodeAlias& alias = pattern_.node_aliases.front();
    // A supplied cursor already marks the resume point, so skip is not applied again.
    const std::uint64_t skip = run_.cursor_supplied ? 0 : query_.skip;
    const std::uint64_t window = graph_row_effective_page_limit(query_, run_.rows_emitted_before_page);
    // Without a logical row limit, one extra row is always requested. With a limit of 50 and 40
    // rows already emitted, 10 remain: a page limit of 20 gives extra 0, and a page limit of 5
    // gives extra 1.
    std::uint64_t extra = 1;
    if (query_.logical_row_limit) {
      const std::uint64_t left = *query_.logical_row_limit > run_.rows_emitted_before_page
                                     ? *query_.logical_row_limit - run_.rows_emitted_before_page
                                     : 0;
      extra = query_.page_limit < left ? 1 : 0;
    }
    // Two checks so that skip + window + extra can't wrap. The first bounds skip + window and the
    // second adds extra, giving an error instead of a tiny limit.
    if (skip > kMax - window || skip + window > kMax - extra) {
      return fail(EngineError::invalid_operation("graph row page skip and limit overflow order materialization bounds"));
    }
    const std::uint64_t limit = skip + window + extra;
    // For example, skip 10, window 20 and extra 1 give a limit of 31, which fails against a
    // max_order_materialization of 30.
    if (limit > query_.options.max_order_materialization) {
      return fail(graph_row_cap_exceeded_error("max_order_materialization", query_.options.max_order_materialization));
    }
    NormalizedNodeQuery q = graph_alias_node_query(alias, limit);
    // Only a single NodeId cursor atom seeds q.after. std::get throws if that atom's payload is
    // not a uint64.
    if (run_.cursor_order_atoms.size() == 1 && run_.cursor_order_atoms[0].kind == GraphSortAtomKind::NodeId) {
      q.after = std::get<std::uint64_t>(run_.cursor_order_atoms[0].payload);
    }
    auto planned = plan_node_query(ctx_, q);
    if (!planned) return fail(std::move(planned.error()));
    node_source(alias.alias, "node-only default-order fast path candidate source", *planned);
    // Binding here lets later steps see the alias's sorted candidate ids.
    bind(alias.alias, &alias.candidate_ids);
    return {};
  }

  Status node_anchor(const ResolvedNodeAlias& alias, std::string context) {
    // The limit is the intermediate-binding cap plus one, saturated by plus_one. A planning error
    // fails the whole explain.
    auto planned = plan_node_query(ctx_, graph_alias_node_query(alias, plus_one(query_.options.max_intermediate_bindings)));
    if (!planned) return fail(std::move(planned.error()));
    node_source(alias.alias, context, *planned);
    bind(alias.alias, &alias.candidate_ids);
    return {};
  }

  // Warnings go both into this node's detail text and into the builder's own warning list.
  void node_source(const std::string& alias, std::string_view context, const NodeQueryPlan& plan) {
    const CandidateEstimate estimate = estimate_plan_candidates(plan.root);
    const std::vector<std::string> warnings = warning_names(plan.warnings);
    // The planner reads indexes only through the bounded probes it names; it queues no read followups.
    push_explain_node(b_.plan, "NodeCandidateSource",
                      fmt::format("alias={}; context={}; source={}; estimated_candidates={}; warnings={}; "
                                  "secondary_index_followups=0",
                                  alias, context, explain_plan_text(node_plan_to_explain(plan.root)),
                                  explain_optional(estimate.count), explain_text_list(warnings)));
    for (const std::string& w : warnings) explain_push_warning(b_, w);
    push_explain_node(b_.plan, "NodeVerification",
                      fmt::format("alias={}; verifies latest visible node metadata/properties, label filters, keys "
                                  "normalized to IDs, tombstones/shadows, prune policy, and stale index candidates",
                                  alias));
  }

  // Always marks the alias bound, even with null or empty ids. Only non-empty ids replace the
  // stored list, deduplicated and sorted: {7,3,7} becomes {3,7}. An empty list leaves any earlier
  // entry in place.
  void bind(const std::string& alias, const std::vector<NodeId>* ids) {
    b_.bound_aliases.insert(alias);
    if (ids != nullptr && !ids->empty()) {
      std::vector<NodeId> sorted = *ids;
      std::sort(sorted.begin(), sorted.end());
      sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
      b_.alias_candidate_ids[alias] = std::move(sorted);
    }
  }

  // Prints only how many explicit ids there are, not the ids themselves.
  void explicit_ids_node(const CompiledFixedEdge& edge) {
    push_explain_node(b_.plan, "EdgeCandidateSource",
                      fmt::format("edge={}; source=ExplicitEdgeIds; ids={}; labels={}; current executor verifies latest "
                                  "visible edge metadata/properties/endpoints after candidate lookup",
                                  edge_label(edge), edge.explicit_ids.size(), label_text(edge)));
  }

  // An unknown label pushes EmptyResult without planning. No label filter gives one source with no
  // label. Otherwise there is one source per token, so tokens {4,9} give two nodes, and the loop
  // stops at the first planner error.
  Status candidate_sources(const CompiledFixedEdge& edge, std::string_view context) {
    if (edge.label_filter.is_no_known_label()) {
      push_explain_node(b_.plan, "EdgeCandidateSource",
                        fmt::format("edge={}; source=EmptyResult; reason=unknown edge label", edge_label(edge)));
      return {};
    }
    if (edge.label_filter.is_unfiltered()) return edge_candidate_source(edge, context, std::nullopt);
    for (LabelId token : edge.label_filter.tokens()) {
      if (Status s = edge_candidate_source(edge, context, token); !s) return s;
    }
    return {};
  }

  Status edge_candidate_source(const CompiledFixedEdge& edge, std::string_view context, std::optional<LabelId> label) {
    NormalizedEdgeQuery q;
    // Requests up to max_frontier + 1 candidates, saturated.
    q.limit = plus_one(query_.options.max_frontier);
    q.filter = edge.filter;
    q.ids = edge.explicit_ids;
    q.label_resolved = label.has_value();
    // With no label, label_id is 0 and label_resolved is false.
    q.label_id = label.value_or(0);
    q.allow_full_scan = query_.options.allow_full_scan;
    auto planned = plan_edge_query(ctx_, q);
    if (!planned) return fail(std::move(planned.error()));
    const std::vector<std::string> warnings = warning_names(planned->warnings);
    push_explain_node(
        b_.plan, "EdgeCandidateSource",
        fmt::format("edge={}; context={}; label_id={}; source={}; estimated_candidates={}; warnings={}; "
                    "secondary_index_followups=0",
                    edge_label(edge), context,
                    explain_optional(label ? std::optional<std::uint64_t>(*label) : std::nullopt),
                    explain_plan_text(edge_plan_to_explain(planned->plan)),
                    explain_optional(estimate_edge_plan_candidates(planned->plan)), explain_text_list(warnings)));
    for (const std::string& w : warnings) explain_push_warning(b_, w);
    return {};
  }

  // Positions outside fixed_edges push and bind nothing. Otherwise the source shape depends on
  // which endpoints are already bound, and both endpoints and the edge alias are bound afterwards.
  Status edge_sources(std::size_t position) {
    if (position >= pattern_.fixed_edges.size()) return {};
    const CompiledFixedEdge& edge = pattern_.fixed_edges[position];
    const std::string label = edge_label(edge);
    const bool from_bound = b_.bound_aliases.contains(edge.from_alias);
    const bool to_bound = b_.bound_aliases.contains(edge.to_alias);
    const bool filter_true = std::holds_alternative<FilterAlwaysTrue>(edge.filter.node);

    // Neither endpoint bound: explicit ids win. Next, an edge with no label, an always-true filter
    // and full scan disallowed gets a warning and a rejected-source node. Anything else plans
    // candidate sources.
    if (!from_bound && !to_bound) {
      if (!edge.explicit_ids.empty()) {
        explicit_ids_node(edge);
      } else if (edge.label_filter.is_unfiltered() && filter_true && !query_.options.allow_full_scan) {
        explain_push_warning(b_, "UnanchoredRequiredEdgeWouldNeedFullScanOptIn");
        push_explain_node(b_.plan, "EdgeCandidateSource",
                          fmt::format("edge={}; source=RejectedUnanchoredEdge; current execution rejects this shape "
                                      "without allow_full_scan=true",
                                      label));
      } else if (Status s = candidate_sources(edge, "unbound required edge candidate source"); !s) {
        return s;
      }
    } else if (!edge.explicit_ids.empty()) {
      explicit_ids_node(edge);
    } else {
      std::vector<NodeId> from_ids, to_ids, any_ids;
      // Lists are keyed by traversal side, not pattern side. For an Incoming edge the from-alias
      // ids go to to_ids and the to-alias ids go to from_ids. For Both, all ids go to any_ids.
      auto add = [&](const std::string& alias, bool is_from) {
        auto it = b_.alias_candidate_ids.find(alias);
        // An alias that is bound but has no stored candidate ids adds nothing, so the precomputed
        // driver stays in use.
        if (it == b_.alias_candidate_ids.end()) return;
        std::vector<NodeId>& target = edge.direction == Direction::Both ? any_ids
                                      : (edge.direction == Direction::Outgoing) == is_from ? from_ids
                                                                                            : to_ids;
        target.insert(target.end(), it->second.begin(), it->second.end());
      };
      if (from_bound) add(edge.from_alias, true);
      if (to_bound) add(edge.to_alias, false);
      // The precomputed driver, or kEdgeDriverNone when the position has none. It is replaced only
      // when some endpoint supplied candidate ids.
      std::uint8_t driver = position < plan_.planned_drivers.size() ? plan_.planned_drivers[position] : kEdgeDriverNone;
      if (!from_ids.empty() || !to_ids.empty() || !any_ids.empty()) {
        // The lists are sorted but not deduplicated, and with Both, ids from both endpoints share
        // any_ids.
        std::sort(from_ids.begin(), from_ids.end());
        std::sort(to_ids.begin(), to_ids.end());
        std::sort(any_ids.begin(), any_ids.end());
        auto chosen = plan_bound_endpoint_edges(ctx_, query_.options.max_frontier, query_.options.allow_full_scan,
                                                graph_fixed_edge_input(edge), from_ids, to_ids, any_ids);
        if (!chosen) return fail(std::move(chosen.error()));
        driver = static_cast<std::uint8_t>(*chosen);
      }
      if (driver == static_cast<std::uint8_t>(EdgeExpansionDriver::ExplicitIds)) {
        explicit_ids_node(edge);
      } else if (driver == static_cast<std::uint8_t>(EdgeExpansionDriver::EdgeCandidateSource)) {
        if (Status s = candidate_sources(edge, "bound endpoint selective edge candidate source"); !s) return s;
      } else if (driver == static_cast<std::uint8_t>(EdgeExpansionDriver::EmptyResult)) {
        push_explain_node(b_.plan, "EdgeCandidateSource",
                          fmt::format("edge={}; source=EmptyResult; reason=planned empty edge source", label));
      } else {
        adjacency(edge, from_bound, to_bound);
      }
    }

    // Verification nodes are pushed for every in-range edge, including rejected and empty-result
    // sources.
    const std::vector<std::string> kinds = edge_filter_verification_kinds(edge.filter);
    push_explain_node(b_.plan, "EdgeVerification",
                      fmt::format("edge={}; verifies label membership, temporal validity at effective_at_epoch, endpoint "
                                  "visibility, tombstones/shadows, prune policy, stale index candidates/hash collisions, "
                                  "semantic numeric equality/range equivalence, metadata predicates, and property "
                                  "predicates{}",
                                  label, kinds.empty() ? "" : fmt::format("; filter_verification={}", fmt::join(kinds, ","))));
    push_explain_node(b_.plan, "EndpointNodeVerification",
                      fmt::format("edge={}; verifies endpoint node aliases {} and {} after binding using latest visible "
                                  "node metadata and selected verifier fields; key constraints are normalized to "
                                  "candidate IDs without public hydration",
                                  label, edge.from_alias, edge.to_alias));
    // An endpoint missing from alias_index is still marked bound, but with no candidate ids.
    for (const std::string* alias : {&edge.from_alias, &edge.to_alias}) {
      auto it = pattern_.alias_index.find(*alias);
      bind(*alias, it != pattern_.alias_index.end() ? &pattern_.node_aliases[it->second].candidate_ids : nullptr);
    }
    // Binding the edge alias lets later pieces treat it as bound.
    if (edge.alias) b_.bound_aliases.insert(*edge.alias);
    return {};
  }

  // One node per distinct direction. A bound from-side uses the edge's direction and a bound
  // to-side uses the reverse. So Outgoing with both ends bound gives Outgoing and Incoming nodes,
  // ordered by enum value, while Both gives a single Both node.
  void adjacency(const CompiledFixedEdge& edge, bool from_bound, bool to_bound) {
    auto reverse = [](Direction d) {
      return d == Direction::Outgoing ? Direction::Incoming : d == Direction::Incoming ? Direction::Outgoing : d;
    };
    std::vector<Direction> directions;
    if (from_bound) directions.push_back(edge.direction);
    if (to_bound) directions.push_back(reverse(edge.direction));
    std::sort(directions.begin(), directions.end(), [](Direction a, Direction b) {
      return static_cast<int>(a) < static_cast<int>(b);
    });
    directions.erase(std::unique(directions.begin(), directions.end()), directions.end());
    for (Direction d : directions) {
      push_explain_node(b_.plan, "AdjacencyExpansion",
                        fmt::format("edge={}; source=EndpointAdjacency; direction={}; from_alias={} bound={}; to_alias={} "
                                    "bound={}; labels={}; uses SourceList adjacency over the current ReadView",
                                    edge_label(edge),
                                    d == Direction::Outgoing   ? "Outgoing"
                                    : d == Direction::Incoming ? "Incoming"
                                                               : "Both",
                                    edge.from_alias, explain_bool(from_bound), edge.to_alias, explain_bool(to_bound),
                                    label_text(edge)));
    }
  }

  // References only; the caller owns every input.
  const QueryReadContext& ctx_;
  const CompiledGraphRowQuery& query_;
  const GraphRowRunContext& run_;
  const ResolvedGraphPattern& pattern_;
  const FixedSegmentPlan& plan_;
  // The one mutable input: explain nodes, warnings, notes and binding state all accumulate here.
  GraphRowExplainBuilder& b_;
};

}  // namespace

// For example, Not(And(PropertyEquals, PropertyIn)) gives ["edge_property_projection",
// "negated_filter"].
std::vector<std::string> edge_filter_verification_kinds(const NormalizedEdgeFilter& filter) {
  std::vector<std::string> out;
  verification_kinds(filter, out, 0);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each call builds a fresh PhysicalExplain and runs it once. Any state carried between calls lives
// only in the builder.
Status graph_row_physical_plan_explain(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                       const GraphRowRunContext& run, const ResolvedGraphPattern& pattern,
                                       const FixedSegmentPlan& plan, GraphRowExplainBuilder& builder) {
  return PhysicalExplain(ctx, query, run, pattern, plan, builder).run();
}

}  // namespace velvaroot
