#include "rows/exec/runtime.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/interrupt.hpp"
#include "engine/read/edge_endpoints.hpp"
#include "engine/read/label_scans.hpp"
#include "query/edge_planner.hpp"
#include "query/node_execution.hpp"
#include "query/node_planner.hpp"
#include "query/pattern_candidates.hpp"
#include "rows/plan/binder.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/exec/adjacent_expansion.hpp"
#include "rows/exec/edge_fetch.hpp"
#include "rows/expr/eval.hpp"

namespace velvaroot {
namespace {

// Wraps a message as an invalid-operation error; this file uses it for every plan-shape and
// slot-shape failure it reports itself.
EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

using Rows = std::vector<GraphBindingRow>;

// The guard tests b > max / a so that the product is never formed when it would wrap; a == 0 skips
// the division. Example: a = 2^33 and b = 2^32 gives max / a = 2^31 - 1, which is less than b, so
// the result is the largest uint64_t and not a wrapped value.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Thin local alias, so that the lambdas and loops below read the same way as the exported cap
// check.
Status check_row_cap(const GraphRunContext& run, std::size_t count) { return graph_row_check_row_cap(run, count); }

// The peak is raised before the comparison, so a count that fails the cap still shows in
// frontier_peak. The error carries the piece context when the caller is a piece expansion, and the
// plain max_frontier error otherwise.
Status check_frontier_cap(GraphRunContext& run, std::size_t count, const GraphPieceCapContext* piece) {
  run.counters.frontier_peak = std::max<std::uint64_t>(run.counters.frontier_peak, count);
  const std::uint64_t cap = run.query.options.max_frontier;
  if (count <= cap) return {};
  if (piece != nullptr) return fail(graph_row_frontier_cap_error(cap, piece));
  return fail(graph_row_cap_exceeded_error("max_frontier", cap));
}

// Names the edge in error text: its alias, or a fixed placeholder for an edge the pattern did not
// name.
std::string edge_text(const CompiledFixedEdge& edge) {
  return edge.alias ? "alias:" + *edge.alias : std::string("hidden-edge");
}

// Either test means the edge can match nothing, so the expansion reports an empty result and reads
// no edges.
bool label_filter_empty(const CompiledFixedEdge& edge) { return edge.label_filter.is_no_known_label(); }
bool filter_always_false(const NormalizedEdgeFilter& filter) {
  return std::holds_alternative<FilterAlwaysFalse>(filter.node);
}

// The planned driver as the explain detail names it.
std::string_view planned_driver_name(const CompiledFixedEdge& edge, std::uint8_t planned) {
  // A planned byte below kEdgeDriverNone is a real driver code. Any other value means nothing was
  // planned, and the name is derived from the edge in the same order of precedence that
  // graph_row_expand_required_edges uses: explicit ids, then a filter that matches nothing, then
  // adjacency.
  if (planned < kEdgeDriverNone) return edge_driver_explain_name(static_cast<EdgeExpansionDriver>(planned));
  if (!edge.explicit_ids.empty()) return "ExplicitEdgeIds";
  if (filter_always_false(edge.filter) || label_filter_empty(edge)) return "EmptyResult";
  return "EndpointAdjacency";
}

// Driver codes travel as bytes so that they can be compared with kEdgeDriverNone and passed to the
// explain notes.
constexpr std::uint8_t code(EdgeExpansionDriver d) { return static_cast<std::uint8_t>(d); }

void sort_unique(std::vector<std::uint64_t>& ids) {
  // Ids often come in order already (candidate sources, the near ends of sorted matches).
  if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  // std::unique only drops adjacent repeats, so it relies on the sort above; for example [3,1,3]
  // becomes [1,3,3] and then [1,3].
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Guards the plan's anchor position before the alias span is indexed; an out-of-range position is
// reported as a plan error rather than read.
Result<const ResolvedNodeAlias*> anchor_alias(std::span<const ResolvedNodeAlias> aliases, const NodeAnchor& anchor) {
  if (anchor.position >= aliases.size()) {
    return fail(invalid(fmt::format("graph row physical plan references missing node index {}", anchor.position)));
  }
  return &aliases[anchor.position];
}

// The alias's own node query supplies the candidates. max_intermediate_bindings bounds the
// collection, first_only asks for only the first candidate, and notices about unusable indexes are
// appended to the run.
Result<std::vector<NodeId>> anchor_candidates(GraphRunContext& run, const ResolvedNodeAlias& alias, bool first_only) {
  const NormalizedNodeQuery q = graph_alias_node_query(alias, std::nullopt);
  return collect_pattern_node_candidates(run.ctx, run.query.options.max_intermediate_bindings, q, first_only,
                                         run.policies, run.notices);
}

// The node slot a fixed edge names must be a node slot every row holds.
Status check_node_slot(std::span<const GraphBindingRow> rows, const GraphSlotRef& ref) {
  // Once this passes for a set of rows, the callers index row.nodes[ref.index] directly without
  // another bounds check. A slot of the wrong kind fails before any row is looked at.
  if (ref.kind != GraphRowSlotKind::Node) {
    return fail(invalid(fmt::format("graph row binding slot has kind {}, expected {}", graph_slot_kind_name(ref.kind),
                                    graph_slot_kind_name(GraphRowSlotKind::Node))));
  }
  for (const GraphBindingRow& row : rows) {
    if (ref.index >= row.nodes.size()) {
      return fail(invalid(fmt::format("graph row node slot {} is out of bounds", ref.index)));
    }
  }
  return {};
}

// Both an unbound slot and a null slot give nullopt, and callers treat either as a free end. The
// required-edge path removes null ends earlier (see expand_fixed_edge).
std::optional<NodeId> bound_node(const GraphBindingRow& row, const GraphSlotRef& ref) {
  const GraphSlot<GraphNodeBinding>& slot = row.nodes[ref.index];
  if (slot.state != GraphSlotState::Bound) return std::nullopt;
  return slot.content.id;
}

// Writes an explain note only when the run is explained; the detail string is still built by the
// caller either way.
void source_read(GraphRunContext& run, const CompiledFixedEdge& edge, std::uint8_t choice, std::string detail,
                 std::uint64_t count) {
  if (run.explain != nullptr) graph_row_source_read_note(*run.explain, edge, choice, detail, count);
}

// The five fields always appear in this order, so every source note has the same shape whichever
// branch produced it.
std::string source_detail(std::string_view planned, std::string_view materialized, std::string_view fallback,
                          std::string_view skipped, std::string_view subset) {
  return fmt::format(
      "planned_driver={}; materialized_source={}; fallback_source={}; {}; subset_intersection_source_materialized={}",
      planned, materialized, fallback, skipped, subset);
}

// When every row binds both ends of a directed edge, each matching edge is among the edges of either side
// alone: only the side with fewer edges is read. A probe from a hub to one node then reads the node's few
// edges instead of the hub's many, once per probe.
void keep_cheaper_side(const QueryReadContext& ctx, GraphAdjacentFrontier& frontier,
                       const std::optional<std::vector<LabelId>>& labels) {
  // The side choice applies only when both directed sides hold nodes and no undirected node is
  // present. If either estimate has no count, both sides are read. A tie clears the incoming side.
  // Example: an outgoing estimate of 5 against an incoming estimate of 5000 clears incoming, so
  // only the 5 edges are read.
  if (frontier.outgoing.empty() || frontier.incoming.empty() || !frontier.both.empty()) return;
  const CandidateEstimate out = estimate_endpoint_edges(ctx, frontier.outgoing, Direction::Outgoing, labels);
  const CandidateEstimate in = estimate_endpoint_edges(ctx, frontier.incoming, Direction::Incoming, labels);
  if (!out.count || !in.count) return;
  (*out.count <= *in.count ? frontier.incoming : frontier.outgoing).clear();
}

// Adds a collected edge source's notices; gives its ids or the outcome that stops the expansion.
struct SourceOutcome {
  // Collected carries the edge ids. TooBroad means the source would exceed max_frontier.
  // NeedsAnchor covers every other result of the collector, which callers treat as "no source
  // without an anchor or a full scan".
  enum class Kind { Collected, TooBroad, NeedsAnchor } kind;
  std::vector<EdgeId> ids;
  std::string planned_source;
  std::optional<std::string> subset;
};
// The callee's high-water mark starts at the run's current frontier peak, and the larger of the
// two is written back, so the peak only grows. Notices are kept for both the collected and the
// too-broad outcomes.
Result<SourceOutcome> collect_edge_source(GraphRunContext& run, const PatternEdgeInput& input) {
  std::uint64_t high_water = run.counters.frontier_peak;
  PatternEdgeCandidates got = collect_pattern_edge_candidates(run.ctx, run.query.options.max_frontier,
                                                              run.query.options.allow_full_scan, input, high_water);
  run.counters.frontier_peak = std::max(run.counters.frontier_peak, high_water);
  if (auto* error = std::get_if<EngineError>(&got)) return fail(std::move(*error));
  if (auto* collected = std::get_if<PatternEdgeCollected>(&got)) {
    run.notices.insert(run.notices.end(), collected->notices.begin(), collected->notices.end());
    return SourceOutcome{SourceOutcome::Kind::Collected, std::move(collected->ids), collected->planned_source,
                         collected->subset_intersection_source_materialized};
  }
  if (auto* cap = std::get_if<PatternEdgeCapExceeded>(&got)) {
    run.notices.insert(run.notices.end(), cap->notices.begin(), cap->notices.end());
    return SourceOutcome{SourceOutcome::Kind::TooBroad, {}, cap->planned_source, std::nullopt};
  }
  return SourceOutcome{SourceOutcome::Kind::NeedsAnchor, {}, {}, std::nullopt};
}

// Expands one required edge by inner join: a row with no match drops out, and a row with n matches
// becomes n rows. Both empty exits still write an explain note, which records why no source was
// read.
Status expand_fixed_edge(GraphRunContext& run, const ResolvedGraphPattern& pattern, const CompiledFixedEdge& edge,
                         std::uint8_t planned, Rows& rows, bool first_row_only) {
  const std::string_view planned_name = planned_driver_name(edge, planned);
  if (rows.empty()) {
    source_read(run, edge, code(EdgeExpansionDriver::SkippedEmptyFrontier),
                source_detail(planned_name, "none", "none", "skipped_due_to_empty_frontier=true", "none"), 0);
    return {};
  }
  if (Status s = check_node_slot(rows, edge.from_slot); !s) return s;
  if (Status s = check_node_slot(rows, edge.to_slot); !s) return s;
  // A null endpoint comes from an optional group that missed, and a required edge cannot match it,
  // so such rows are removed before any edge is read.
  std::erase_if(rows, [&](const GraphBindingRow& row) {
    return row.nodes[edge.from_slot.index].state == GraphSlotState::Null ||
           row.nodes[edge.to_slot.index].state == GraphSlotState::Null;
  });
  if (rows.empty()) {
    source_read(run, edge, code(EdgeExpansionDriver::SkippedEmptyFrontier),
                source_detail(planned_name, "none", "none", "skipped_due_to_null_required_endpoint=true", "none"), 0);
    return {};
  }

  auto matches = graph_row_expand_required_edges(run, edge, planned, rows, nullptr);
  if (!matches) return fail(std::move(matches.error()));
  // With no matches every row fails the join. The endpoint verification and the alias lookups
  // below are skipped.
  if (matches->empty()) {
    rows.clear();
    return {};
  }
  auto from_it = pattern.alias_index.find(edge.from_alias);
  if (from_it == pattern.alias_index.end()) {
    return fail(invalid(fmt::format("graph row edge references missing node alias '{}'", edge.from_alias)));
  }
  auto to_it = pattern.alias_index.find(edge.to_alias);
  if (to_it == pattern.alias_index.end()) {
    return fail(invalid(fmt::format("graph row edge references missing node alias '{}'", edge.to_alias)));
  }
  std::vector<NodeId> nears, fars;
  nears.reserve(matches->size());
  fars.reserve(matches->size());
  for (const GraphEdgeMatch& m : *matches) {
    nears.push_back(m.near);
    fars.push_back(m.far);
  }
  // The near and far ids are checked against their aliases' node queries (labels and filters) once
  // each, in bulk. The per-row tests below then need only a binary search, which relies on the
  // accepted ids being in ascending order.
  auto accepted_near = graph_row_verify_endpoint_ids(run, pattern.node_aliases[from_it->second], std::move(nears));
  if (!accepted_near) return fail(std::move(accepted_near.error()));
  // When both endpoints share one alias, only self-loops bind (see emit), where far equals near,
  // so the near side's accepted ids serve both sides and a second verification is not needed.
  Result<std::vector<NodeId>> accepted_far = edge.to_alias == edge.from_alias
                                                 ? Result<std::vector<NodeId>>(*accepted_near)
                                                 : graph_row_verify_endpoint_ids(
                                                       run, pattern.node_aliases[to_it->second], std::move(fars));
  if (!accepted_far) return fail(std::move(accepted_far.error()));

  // Starts unbuilt. The first row that binds only its far end builds the far index; a row with a
  // bound near end never needs it.
  GraphMatchIndex index = graph_row_index_occurrences(*matches);
  Rows out;
  // Binds one match into a row built from `row`: a copy, or the row itself for its last match, so that a
  // row with one match (a closing edge, a 1:1 hop) is moved on instead of copied.
  auto emit = [&](GraphBindingRow& row, const GraphEdgeMatch& m, bool last_use) -> Status {
    // A copy is taken for every match except the last one of the row; the last one moves the row.
    // A row with three matches m1, m2 and m3 is therefore copied for m1 and m2, and moved for m3.
    GraphBindingRow next = last_use ? std::move(row) : row;
    // Both endpoints on one alias bind only self-loops: the second binding refuses another node.
    if (!graph_row_bind_node_slot(next, edge.from_slot.index, edge.from_slot.kind, GraphNodeBinding::unloaded(m.near)) ||
        !graph_row_bind_node_slot(next, edge.to_slot.index, edge.to_slot.kind, GraphNodeBinding::unloaded(m.far))) {
      // A refused binding is not an error: the match simply yields no row, and out is unchanged,
      // which the first_row_only path checks for.
      return {};
    }
    if (edge.alias_slot) {
      if (Status s = graph_row_bind_edge_slot(next, edge.alias_slot->index, edge.alias_slot->kind,
                                              GraphEdgeBinding::unloaded(m.edge));
          !s) {
        return s;
      }
    }
    if (edge.hidden_slot) {
      if (Status s = graph_row_bind_hidden_occurrence(next.hidden, *edge.hidden_slot,
                                                      GraphSlot<GraphHiddenOccurrence>::bound(GraphEdgeOccurrence{m.edge}));
          !s) {
        return s;
      }
    }
    out.push_back(std::move(next));
    // The cap is checked after each push, so a fan-out stops at the first row over the cap instead
    // of after the whole expansion.
    return check_row_cap(run, out.size());
  };
  for (GraphBindingRow& row : rows) {
    const std::optional<NodeId> from = bound_node(row, edge.from_slot);
    const std::optional<NodeId> to = bound_node(row, edge.to_slot);
    // The match waiting to be bound: it takes the row itself when no later match of the row comes.
    const GraphEdgeMatch* pending = nullptr;
    // Gives the candidate positions of the matches for this row's bound ends; with both ends
    // unbound it gives every match.
    for (std::size_t position : graph_row_lookup_occurrences(*matches, index, from, to)) {
      const GraphEdgeMatch& m = (*matches)[position];
      // A bound end must equal the match's node exactly. An unbound end is bound by the match, so
      // its node must be one the alias accepted.
      if (from ? m.near != *from : !std::binary_search(accepted_near->begin(), accepted_near->end(), m.near)) continue;
      if (to ? m.far != *to : !std::binary_search(accepted_far->begin(), accepted_far->end(), m.far)) continue;
      // In first-row mode each candidate is bound from a copy, and the scan stops at the first one
      // that actually produces a row; a refused self-loop binding moves on to the next candidate.
      if (first_row_only) {
        const std::size_t before = out.size();
        if (Status s = emit(row, m, false); !s) return s;
        if (out.size() > before) break;
        continue;
      }
      // Binding is held back by one match, so that only the last match of a row can take the row
      // itself.
      if (pending != nullptr) {
        if (Status s = emit(row, *pending, false); !s) return s;
      }
      pending = &m;
    }
    if (pending != nullptr) {
      if (Status s = emit(row, *pending, true); !s) return s;
    }
    // In first-row mode the first row that produced output ends the whole expansion.
    if (first_row_only && !out.empty()) break;
  }
  rows = std::move(out);
  return {};
}

// Expands the edge at step `at` of `choice` over `rows`, and with it the next step's edge when `may_close`
// and that edge closes a cycle; returns how many steps it took (1 or 2). Both a whole run and a page that
// runs step by step come here, so they read the same way.
Result<std::size_t> expand_segment_step(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                        const FixedSegmentPlan& plan, const AnchorChoice& choice, std::size_t at,
                                        Rows& rows, bool first_row_only, bool may_close) {
  // The edge order holds positions in pattern.fixed_edges; a position out of range is a plan
  // error.
  const std::size_t position = choice.edge_order[at];
  if (position >= pattern.fixed_edges.size()) {
    return fail(invalid(fmt::format("graph row physical plan references missing fixed edge {}", position)));
  }
  // A row cut to its first match is left to the edge-id expansion, which stops at it.
  if (!first_row_only && !rows.empty()) {
    // The edge after this one, or the sentinel fixed_edges.size() when this is the segment's last
    // edge. It is offered as a closing edge only when may_close allows it.
    const std::size_t next = at + 1 < choice.edge_order.size() ? choice.edge_order[at + 1] : pattern.fixed_edges.size();
    const CompiledFixedEdge* closing = may_close && next < pattern.fixed_edges.size() ? &pattern.fixed_edges[next] : nullptr;
    auto step = graph_row_expand_from_bound_end(run, pattern, pattern.fixed_edges[position], closing, rows);
    if (!step) return fail(std::move(step.error()));
    // When the adjacent expansion handled the step it reports one or two edges. Any other outcome
    // falls through to the general fixed-edge expansion below.
    if (*step == AdjacentStep::TwoEdges) return 2;
    if (*step == AdjacentStep::OneEdge) return 1;
  }
  // A plan without a driver for this position reads as kEdgeDriverNone, so planned_driver_name
  // derives the name from the edge.
  const std::uint8_t planned = position < plan.planned_drivers.size() ? plan.planned_drivers[position] : kEdgeDriverNone;
  if (Status s = expand_fixed_edge(run, pattern, pattern.fixed_edges[position], planned, rows, first_row_only); !s) {
    return fail(std::move(s.error()));
  }
  return 1;
}

Status run_segment(GraphRunContext& run, const ResolvedGraphPattern& pattern, const FixedSegmentPlan& plan,
                   std::size_t segment, std::optional<Rows>& rows, bool first_row_only) {
  // Resolves this segment's anchor choice. The anchor alternative is then converted to the wider
  // GraphInitialDriver variant that the seeding helpers take.
  auto found = graph_row_segment_choice(plan, segment);
  if (!found) return fail(std::move(found.error()));
  const AnchorChoice* choice = *found;
  const GraphInitialDriver driver = std::visit([](const auto& a) -> GraphInitialDriver { return a; }, choice->anchor);
  // The first segment of a pattern seeds new rows. A later segment widens the rows it is given,
  // binding its anchor only where a row has left it unbound.
  if (!rows) {
    auto seeded = graph_row_seed_rows(run, pattern.node_aliases, driver, false);
    if (!seeded) return fail(std::move(seeded.error()));
    rows = std::move(*seeded);
  } else {
    auto extended = graph_row_extend_rows_from_anchor(run, pattern.node_aliases, driver, std::move(*rows));
    if (!extended) return fail(std::move(extended.error()));
    rows = std::move(*extended);
  }
  const std::size_t edge_count = choice->edge_order.size();
  for (std::size_t i = 0; i < edge_count;) {
    const bool last = i + 1 == edge_count;
    // Only the last edge is cut to its first row. Merging a closing edge is turned off for the
    // step just before it, so the last edge still runs alone under the cut. With 3 edges in
    // first-row mode: at i = 0 a merge is allowed; at i = 1, since i + 2 == 3, it is not, and i =
    // 2 runs cut.
    auto taken = expand_segment_step(run, pattern, plan, *choice, i, *rows, first_row_only && last,
                                     !(first_row_only && i + 2 == edge_count));
    if (!taken) return fail(std::move(taken.error()));
    // Advances by the number of edges the step consumed, so an edge merged as a closing edge is
    // not expanded a second time.
    i += *taken;
  }
  return {};
}

// Builds each row's fixed-path value from node and edge slots that earlier steps already bound. It
// reads no storage and changes no row count, and it fails on any slot that is unbound, of the
// wrong kind or out of bounds.
Status compose_fixed_path(GraphRunContext& run, const CompiledFixedPath& path, Rows& rows, bool first_row_only) {
  for (GraphBindingRow& row : rows) {
    std::vector<NodeId> node_ids;
    node_ids.reserve(path.node_slots.size());
    for (const GraphSlotRef& ref : path.node_slots) {
      // The slot is checked against this one row, because path slots are read row by row here.
      if (Status s = check_node_slot(std::span(&row, 1), ref); !s) return s;
      const auto& slot = row.nodes[ref.index];
      if (slot.state != GraphSlotState::Bound) {
        return fail(invalid(fmt::format("graph row fixed path '{}' cannot compose from an unbound node slot", path.alias)));
      }
      node_ids.push_back(slot.content.id);
    }
    std::vector<EdgeId> edge_ids;
    edge_ids.reserve(path.edges.size());
    // One message, formatted once per row, covers both kinds of unbound edge slot.
    const std::string unbound_edge = fmt::format("graph row fixed path '{}' cannot compose from an unbound edge slot", path.alias);
    for (const CompiledFixedPathEdge& e : path.edges) {
      if (e.hidden) {
        if (e.slot.kind != GraphRowSlotKind::HiddenOccurrence) {
          return fail(invalid(fmt::format("graph row binding slot has kind {}, expected {}",
                                          graph_slot_kind_name(e.slot.kind),
                                          graph_slot_kind_name(GraphRowSlotKind::HiddenOccurrence))));
        }
        if (e.slot.index >= row.hidden.size()) {
          return fail(invalid(fmt::format("graph row hidden slot {} is out of bounds", e.slot.index)));
        }
        const auto& slot = row.hidden[e.slot.index];
        if (slot.state != GraphSlotState::Bound) return fail(invalid(unbound_edge));
        // A hidden slot can hold either an edge occurrence or a path occurrence, and only an edge
        // occurrence yields an edge id for the path.
        const auto* occurrence = std::get_if<GraphEdgeOccurrence>(&slot.content);
        if (occurrence == nullptr) {
          return fail(invalid(fmt::format(
              "graph row hidden slot {} contains a path occurrence, not an edge occurrence", e.slot.index)));
        }
        edge_ids.push_back(occurrence->edge_id);
      } else {
        if (e.slot.kind != GraphRowSlotKind::Edge) {
          return fail(invalid(fmt::format("graph row binding slot has kind {}, expected {}",
                                          graph_slot_kind_name(e.slot.kind), graph_slot_kind_name(GraphRowSlotKind::Edge))));
        }
        if (e.slot.index >= row.edges.size()) {
          return fail(invalid(fmt::format("graph row edge slot {} is out of bounds", e.slot.index)));
        }
        const auto& slot = row.edges[e.slot.index];
        if (slot.state != GraphSlotState::Bound) return fail(invalid(unbound_edge));
        edge_ids.push_back(slot.content.id);
      }
    }
    // The path is assembled from the node ids in slot order and the edge ids in edge order. Its
    // consistency is left to graph_path_binding_from_ids, whose error fails the step.
    auto binding = graph_path_binding_from_ids(std::move(node_ids), std::move(edge_ids));
    if (!binding) return fail(std::move(binding.error()));
    if (Status s = graph_row_bind_path_slot(row, path.slot.index, path.slot.kind, std::move(*binding)); !s) return s;
  }
  if (run.explain != nullptr) {
    push_explain_node(*run.explain, "FixedPathComposeRuntime",
                      fmt::format("path={}; rows={}; edges_per_path={}; no_new_index_scans=true; hydration_deferred=true",
                                  path.alias, rows.size(), path.edges.size()));
  }
  // Truncation comes after composition, so the kept row is the first row, fully composed.
  if (first_row_only && rows.size() > 1) rows.resize(1);
  return {};
}

// Applies an optional group as a left outer join. A left row with no match keeps itself, with the
// group's introduced slots set to null.
Status apply_optional(GraphRunContext& run, const CompiledOptionalGroup& group, Rows& rows) {
  const bool detail = run.query.options.include_plan;
  if (rows.empty()) {
    if (run.explain != nullptr) {
      push_explain_node(*run.explain, "OptionalApplyRuntime",
                        fmt::format("piece_index={}; left_rows=0; hits=0; misses=0; output_rows=0; "
                                    "skipped_due_to_empty_frontier=true",
                                    group.piece_index));
    }
    return {};
  }
  // The nested pattern is planned again on every call, and include_plan decides whether planning
  // keeps detail for explain.
  auto plan = graph_row_plan_fixed_segments(run.ctx, run.query, *group.nested, detail);
  if (!plan) return fail(std::move(plan.error()));
  // A group that depends on slots of the left rows cannot be run once for all rows, so it goes to
  // the correlated apply.
  if (!group.dependency_slots.empty()) {
    auto applied = graph_row_optional_apply(run, group, *plan, std::move(rows));
    if (!applied) return fail(std::move(applied.error()));
    rows = std::move(*applied);
    return {};
  }
  // An uncorrelated group runs once from a single empty-scope row, and its WHERE is applied before
  // the join, so each left row only pairs with the rows that passed.
  Rows start;
  start.push_back(GraphBindingRow::for_scope(run.query.scope));
  auto matched = graph_row_run_physical_plan(run, *group.nested, *plan, std::move(start), false);
  if (!matched) return fail(std::move(matched.error()));
  auto group_rows = graph_row_filter_rows_by_where(run, group, std::move(*matched));
  if (!group_rows) return fail(std::move(group_rows.error()));

  const std::size_t left = rows.size();
  Rows out;
  // The result is the cross product: 3 left rows with 2 group rows give 6 rows, and with 0 group
  // rows the 3 left rows stay, each with null introduced slots.
  for (GraphBindingRow& row : rows) {
    if (group_rows->empty()) {
      for (const GraphSlotRef& ref : group.introduced_slots) {
        if (Status s = graph_row_bind_null_slot(row, run.query.scope, ref.index, ref.kind); !s) return s;
      }
      out.push_back(std::move(row));
      if (Status s = check_row_cap(run, out.size()); !s) return s;
      continue;
    }
    for (const GraphBindingRow& hit : *group_rows) {
      // The left row is copied for every group row, the last one included; only the null-filled
      // miss case moves the row.
      GraphBindingRow next = row;
      if (Status s = graph_row_copy_slots(next, hit, group.introduced_slots); !s) return s;
      out.push_back(std::move(next));
      if (Status s = check_row_cap(run, out.size()); !s) return s;
    }
  }
  if (run.explain != nullptr) {
    // Hits are left × group rows, saturated so that an explain figure cannot wrap.
    const std::uint64_t hits = group_rows->empty() ? 0 : saturating_mul(left, group_rows->size());
    push_explain_node(
        *run.explain, "OptionalApplyRuntime",
        fmt::format("piece_index={}; correlated=false; left_rows={}; reusable_subplan_rows={}; hit_rows={}; "
                    "miss_rows={}; output_rows={}; left_outer=true; full_scan_per_left_row=false; where_present={}; "
                    "introduced_slots={}; dependency_slots={}; left_slots={}",
                    group.piece_index, left, group_rows->size(), hits, group_rows->empty() ? left : 0, out.size(),
                    group.where_present, graph_row_format_slot_list(run.query, group.introduced_slots),
                    graph_row_format_slot_list(run.query, group.dependency_slots),
                    graph_row_format_slot_list(run.query, group.left_slots)));
  }
  rows = std::move(out);
  return {};
}

}  // namespace

Status graph_row_check_row_cap(const GraphRunContext& run, std::size_t count) {
  const std::uint64_t cap = run.query.options.max_intermediate_bindings;
  // The cap is tested before the stop flags, so an over-cap count reports the cap error even on a
  // stop boundary.
  if (count > cap) return fail(graph_row_cap_exceeded_error("max_intermediate_bindings", cap));
  // Every produced row passes here with the output's size: a stopped call ends its run. Rows are costly
  // (a copy of the binding each), so the flags are looked at every 256 rows.
  if ((count & 255) == 0) return check_stop();
  return {};
}

// The prune policies are compiled from the view once per run, and every node and edge verification
// of the run reuses them.
GraphRunContext::GraphRunContext(const QueryReadContext& c, const CompiledGraphRowQuery& q, std::int64_t epoch,
                                 std::vector<QueryPlanWarningKind>& w, std::vector<SecondaryIndexFailureNotice>& n,
                                 GraphRuntimeCounters& counts, std::vector<GraphExplainNode>* e)
    : ctx(c),
      query(q),
      at_epoch(epoch),
      policies(compile_view_prune_policies(c.view)),
      warnings(w),
      notices(n),
      counters(counts),
      explain(e) {}

// Runs every step of a pattern. The input, when given, is widened instead of seeded, and
// first_row_only cuts only the last step to one row.
Result<Rows> graph_row_run_physical_plan(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                         const FixedSegmentPlan& plan, std::optional<Rows> input, bool first_row_only) {
  std::optional<Rows> rows = std::move(input);
  // After each step the intermediate peak is raised to the current row count and the row cap is
  // checked against it.
  auto after_step = [&]() -> Status {
    run.counters.intermediate_bindings_peak = std::max<std::uint64_t>(run.counters.intermediate_bindings_peak, rows->size());
    return check_row_cap(run, rows->size());
  };
  // A pattern with no steps is a node-only pattern. A fallback anchor becomes the first alias when
  // one exists, so candidates come from that alias's query instead of a single empty row.
  if (pattern.steps.empty()) {
    GraphInitialDriver driver = plan.initial_driver;
    if (std::holds_alternative<FallbackAnchor>(driver) && !pattern.node_aliases.empty()) {
      driver = NodeAnchor{0, pattern.node_aliases[0].alias};
    }
    auto next = rows ? graph_row_extend_rows_from_anchor(run, pattern.node_aliases, driver, std::move(*rows))
                     : graph_row_seed_rows(run, pattern.node_aliases, driver, first_row_only);
    if (!next) return fail(std::move(next.error()));
    rows = std::move(*next);
    if (Status s = after_step(); !s) return fail(std::move(s.error()));
    return std::move(*rows);
  }
  for (std::size_t i = 0; i < pattern.steps.size(); ++i) {
    // Only the last step may stop at one row; an earlier cut could drop rows that a later step
    // would have matched.
    const bool first_only = first_row_only && i + 1 == pattern.steps.size();
    const RuntimeStep& step = pattern.steps[i];
    Status s;
    if (const auto* segment = std::get_if<RuntimeStepSegment>(&step.step)) {
      s = run_segment(run, pattern, plan, segment->segment, rows, first_only);
    } else {
      const auto* group = std::get_if<CompiledOptionalGroup>(&step.step);
      // An optional group that leads the pattern and names a seed alias starts from that alias's
      // candidates, instead of from one empty row.
      if (!rows && group != nullptr && group->seed_alias) {
        const std::size_t seed = *group->seed_alias;
        auto seeded = graph_row_seed_rows(run, pattern.node_aliases, NodeAnchor{seed, pattern.node_aliases[seed].alias},
                                          false);
        if (!seeded) return fail(std::move(seeded.error()));
        rows = std::move(*seeded);
      }
      // Any other step with no rows so far starts from a single empty-scope row, so paths, groups
      // and variable-length pieces always receive a row set.
      if (!rows) rows = Rows{GraphBindingRow::for_scope(run.query.scope)};
      if (const auto* path = std::get_if<CompiledFixedPath>(&step.step)) {
        s = compose_fixed_path(run, *path, *rows, first_only);
      } else if (group != nullptr) {
        s = apply_optional(run, *group, *rows);
      } else {
        auto paths = graph_row_variable_length_paths(run, pattern, std::get<CompiledVariableLengthPiece>(step.step),
                                                     std::move(*rows), first_only);
        if (!paths) return fail(std::move(paths.error()));
        rows = std::move(*paths);
      }
    }
    if (!s) return fail(std::move(s.error()));
    if (Status c = after_step(); !c) return fail(std::move(c.error()));
  }
  // Returns one empty-scope row if no step produced a row set.
  if (!rows) return Rows{GraphBindingRow::for_scope(run.query.scope)};
  return std::move(*rows);
}

// Linear scan for the segment's anchor choice; the first entry with a matching segment wins, and a
// segment with no entry is a plan error.
Result<const AnchorChoice*> graph_row_segment_choice(const FixedSegmentPlan& plan, std::size_t segment) {
  for (const AnchorChoice& c : plan.segment_choices) {
    if (c.segment == segment) return &c;
  }
  return fail(invalid(fmt::format("graph row physical plan is missing required segment {}", segment)));
}

Status graph_row_expand_segment_edge(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                     const FixedSegmentPlan& plan, const AnchorChoice& choice, std::size_t at,
                                     Rows& rows) {
  // at is checked against the segment's edge order before expand_segment_step indexes
  // edge_order[at].
  if (at >= choice.edge_order.size()) {
    return fail(invalid(fmt::format("graph row segment has no edge at step {}", at)));
  }
  // Passes no closing edge (may_close false) and no first-row cut, so a caller stepping a segment
  // advances one edge per call; the step count returned is not used.
  auto taken = expand_segment_step(run, pattern, plan, choice, at, rows, false, false);
  if (!taken) return fail(std::move(taken.error()));
  run.counters.intermediate_bindings_peak = std::max<std::uint64_t>(run.counters.intermediate_bindings_peak, rows.size());
  return check_row_cap(run, rows.size());
}

Result<Rows> graph_row_seed_rows(GraphRunContext& run, std::span<const ResolvedNodeAlias> node_aliases,
                                 const GraphInitialDriver& driver, bool first_row_only) {
  const auto* anchor = std::get_if<NodeAnchor>(&driver);
  // A driver that is not a node anchor binds nothing, and a single empty-scope row stands for the
  // pattern's one start.
  if (anchor == nullptr) return Rows{GraphBindingRow::for_scope(run.query.scope)};
  auto alias = anchor_alias(node_aliases, *anchor);
  if (!alias) return fail(std::move(alias.error()));
  // first_row_only is passed on, so the candidate collection may itself stop at one id.
  auto ids = anchor_candidates(run, **alias, first_row_only);
  if (!ids) return fail(std::move(ids.error()));
  Rows rows;
  const GraphBindingRow empty = GraphBindingRow::for_scope(run.query.scope);
  for (NodeId id : *ids) {
    GraphBindingRow row = empty;
    if (Status s = graph_row_bind_node_slot(row, (*alias)->slot.index, (*alias)->slot.kind, GraphNodeBinding::unloaded(id));
        !s) {
      return fail(std::move(s.error()));
    }
    rows.push_back(std::move(row));
    // First-row mode returns after the first row, before the cap check.
    if (first_row_only) break;
    // A label of millions of nodes seeds as many rows, each a copy of the empty binding.
    if (Status s = check_row_cap(run, rows.size()); !s) return fail(std::move(s.error()));
  }
  return rows;
}

Result<Rows> graph_row_extend_rows_from_anchor(GraphRunContext& run, std::span<const ResolvedNodeAlias> node_aliases,
                                               const GraphInitialDriver& driver, Rows rows) {
  const auto* anchor = std::get_if<NodeAnchor>(&driver);
  // Rows pass unchanged when there is no node anchor to bind or no row to widen.
  if (anchor == nullptr || rows.empty()) return rows;
  auto alias = anchor_alias(node_aliases, *anchor);
  if (!alias) return fail(std::move(alias.error()));
  const GraphSlotRef slot = (*alias)->slot;
  std::optional<std::vector<NodeId>> candidates;
  Rows out;
  for (GraphBindingRow& row : rows) {
    if (slot.index >= row.nodes.size()) {
      return fail(invalid(fmt::format("graph row node slot {} is out of bounds", slot.index)));
    }
    const GraphSlotState state = row.nodes[slot.index].state;
    // A null anchor slot means an optional group missed, and a row like that cannot take an anchor
    // binding, so it is dropped.
    if (state == GraphSlotState::Null) continue;
    if (state == GraphSlotState::Bound) {
      out.push_back(std::move(row));
      continue;
    }
    // Candidates are collected once, on the first unbound row; rows already bound need none. Two
    // unbound rows and three candidates give six rows.
    if (!candidates) {
      auto ids = anchor_candidates(run, **alias, false);
      if (!ids) return fail(std::move(ids.error()));
      candidates = std::move(*ids);
    }
    for (NodeId id : *candidates) {
      GraphBindingRow next = row;
      if (Status s = graph_row_bind_node_slot(next, slot.index, slot.kind, GraphNodeBinding::unloaded(id)); !s) {
        return fail(std::move(s.error()));
      }
      out.push_back(std::move(next));
      if (Status s = check_row_cap(run, out.size()); !s) return fail(std::move(s.error()));
    }
  }
  return out;
}

// Collects, verifies and orients the matches of one required edge for all rows at once. The sorted
// result is what expand_fixed_edge and graph_row_lookup_occurrences search.
Result<std::vector<GraphEdgeMatch>> graph_row_expand_required_edges(GraphRunContext& run, const CompiledFixedEdge& edge,
                                                                    std::uint8_t planned_driver,
                                                                    std::span<const GraphBindingRow> rows,
                                                                    const GraphPieceCapContext* piece) {
  if (Status s = check_node_slot(rows, edge.from_slot); !s) return fail(std::move(s.error()));
  if (Status s = check_node_slot(rows, edge.to_slot); !s) return fail(std::move(s.error()));
  const GraphRowOptions& options = run.query.options;

  GraphAdjacentFrontier frontier;
  bool some_bound = false, some_unbound = false, every_row_both = true;
  for (const GraphBindingRow& row : rows) {
    const std::optional<NodeId> from = bound_node(row, edge.from_slot);
    const std::optional<NodeId> to = bound_node(row, edge.to_slot);
    // A bound from-end is read along the edge's direction, and a bound to-end against it: for an
    // outgoing edge, from nodes go to the outgoing side and to nodes to the incoming side.
    // Undirected edges put both ends in both.
    if (from) {
      (edge.direction == Direction::Outgoing   ? frontier.outgoing
       : edge.direction == Direction::Incoming ? frontier.incoming
                                               : frontier.both)
          .push_back(*from);
    }
    if (to) {
      (edge.direction == Direction::Outgoing   ? frontier.incoming
       : edge.direction == Direction::Incoming ? frontier.outgoing
                                               : frontier.both)
          .push_back(*to);
    }
    if (from || to) {
      some_bound = true;
    } else {
      some_unbound = true;
    }
    // every_row_both stays true only if every row binds both ends, which is the precondition for
    // reading just the cheaper side.
    if (!from || !to) every_row_both = false;
  }
  // Rows repeat their nodes (a NOT EXISTS batch binds one anchor in every row): each node is read and
  // estimated once, or a hub repeated per row would look like thousands of hubs to the side choice.
  sort_unique(frontier.outgoing);
  sort_unique(frontier.incoming);
  sort_unique(frontier.both);
  const std::string_view planned = planned_driver_name(edge, planned_driver);
  const PatternEdgeInput input = graph_fixed_edge_input(edge);
  std::vector<EdgeId> ids;

  // Precedence of sources: explicit ids, then a filter that matches nothing, then any row with
  // both ends free, and otherwise the planner's choice for rows that each have a bound end.
  if (!edge.explicit_ids.empty()) {
    ids = edge.explicit_ids;
    sort_unique(ids);
    if (Status s = check_frontier_cap(run, ids.size(), piece); !s) return fail(std::move(s.error()));
    source_read(run, edge, code(EdgeExpansionDriver::ExplicitIds),
                source_detail(planned, "ExplicitEdgeIds", "none", "skipped_due_to_empty_frontier=false", "none"),
                ids.size());
  } else if (filter_always_false(edge.filter) || label_filter_empty(edge)) {
    source_read(run, edge, code(EdgeExpansionDriver::EmptyResult),
                source_detail(planned, "EmptyResult", "none", "skipped_due_to_empty_frontier=false", "none"), 0);
    return std::vector<GraphEdgeMatch>{};
  } else if (some_unbound) {
    if (some_bound) {
      if (Status s = graph_row_collect_adjacent_edge_ids(run.ctx.sources, ids, frontier, input.label_ids,
                                                         options.max_frontier, run.counters.frontier_peak, piece);
          !s) {
        return fail(std::move(s.error()));
      }
    }
    auto source = collect_edge_source(run, input);
    if (!source) return fail(std::move(source.error()));
    if (source->kind == SourceOutcome::Kind::NeedsAnchor) {
      return fail(invalid("graph row required edge pattern requires an anchor or allow_full_scan=true"));
    }
    if (source->kind == SourceOutcome::Kind::TooBroad) {
      return fail(invalid(fmt::format(
          "graph row max_frontier exceeded configured cap {}; source=EdgeCandidateSource edge={} planned_source={}",
          options.max_frontier, edge_text(edge), planned)));
    }
    ids.insert(ids.end(), source->ids.begin(), source->ids.end());
    const EdgeExpansionDriver chosen =
        some_bound ? EdgeExpansionDriver::MixedEndpointAndEdgeSource : EdgeExpansionDriver::EdgeCandidateSource;
    // The note shows the planned driver when one was planned, and otherwise the driver this branch
    // actually used.
    const std::string_view materialized =
        planned_driver < kEdgeDriverNone ? planned : edge_driver_explain_name(chosen);
    source_read(run, edge, code(chosen),
                source_detail(planned, materialized, "none", "skipped_due_to_empty_frontier=false",
                              source->subset.value_or("none")),
                ids.size());
  } else {
    // Here every row has at least one bound end, and the planner picks between endpoint adjacency
    // and the edge candidate source.
    auto choice = plan_bound_endpoint_edges(run.ctx, options.max_frontier, options.allow_full_scan, input,
                                            frontier.outgoing, frontier.incoming, frontier.both);
    if (!choice) return fail(std::move(choice.error()));
    bool adjacency = true;
    std::string adjacency_detail;
    std::uint8_t adjacency_choice = code(EdgeExpansionDriver::EndpointAdjacency);
    if (*choice == EdgeExpansionDriver::EdgeCandidateSource) {
      auto source = collect_edge_source(run, input);
      if (!source) return fail(std::move(source.error()));
      const std::string_view materialized =
          planned_driver < kEdgeDriverNone ? planned : edge_driver_explain_name(EdgeExpansionDriver::EdgeCandidateSource);
      adjacency_choice = code(EdgeExpansionDriver::EdgeCandidateSource);
      // A source that is too broad or needs an anchor does not fail this branch; adjacency is read
      // instead, and the note records it as the fallback source.
      if (source->kind == SourceOutcome::Kind::Collected) {
        adjacency = false;
        ids = std::move(source->ids);
        source_read(run, edge, adjacency_choice,
                    source_detail(planned, materialized, "none", "skipped_due_to_empty_frontier=false",
                                  source->subset.value_or("none")),
                    ids.size());
      } else if (source->kind == SourceOutcome::Kind::TooBroad) {
        adjacency_detail = source_detail(planned, materialized, "EndpointAdjacency",
                                         "skipped_due_to_empty_frontier=false", "too_broad");
      } else {
        adjacency_detail =
            source_detail(planned, "none", "EndpointAdjacency", "skipped_due_to_empty_frontier=false", "none");
      }
    }
    if (adjacency) {
      // Computed before the side choice can clear a side, so the note reflects the rows'
      // endpoints.
      const bool empty_frontier = frontier.outgoing.empty() && frontier.incoming.empty() && frontier.both.empty();
      // An explained run reads and reports both sides as it always did.
      if (every_row_both && run.explain == nullptr) keep_cheaper_side(run.ctx, frontier, input.label_ids);
      if (Status s = graph_row_collect_adjacent_edge_ids(run.ctx.sources, ids, frontier, input.label_ids,
                                                         options.max_frontier, run.counters.frontier_peak, piece);
          !s) {
        return fail(std::move(s.error()));
      }
      if (adjacency_detail.empty()) {
        adjacency_detail = source_detail(planned, "EndpointAdjacency", "none",
                                         empty_frontier ? "skipped_due_to_empty_frontier=true"
                                                        : "skipped_due_to_empty_frontier=false",
                                         "none");
      }
      source_read(run, edge, adjacency_choice, std::move(adjacency_detail), ids.size());
    }
  }

  // Both the source ids and the adjacency ids can repeat, so they are deduplicated before the cap
  // and the fetch.
  sort_unique(ids);
  if (Status s = check_frontier_cap(run, ids.size(), piece); !s) return fail(std::move(s.error()));
  // The endpoint nodes are checked only when prune policies exist or the view's endpoint filter
  // may hide edges.
  const bool endpoints_may_hide =
      !run.policies.empty() || EdgeEndpointFilter(run.ctx.view, run.ctx.read_seq).may_hide();
  // The fetch test checks each edge's labels and filter at the run's epoch, and its endpoints when
  // endpoints_may_hide is set.
  const GraphEdgeFetchTest test{input.label_ids, edge.filter, run.at_epoch, endpoints_may_hide};
  auto verified = graph_row_expand_edges_over_sources(run.ctx.sources, run.policies, ids, test);
  if (!verified) return fail(std::move(verified.error()));

  std::vector<GraphEdgeMatch> matches;
  matches.reserve(verified->size());
  for (const EdgeMetadata& e : *verified) {
    // Near is always the end bound through from_slot: for an incoming edge that is the stored to
    // node. The stored from and to are kept as they are.
    switch (edge.direction) {
      case Direction::Outgoing:
        matches.push_back({e.from, e.to, e.id, e.from, e.to});
        break;
      case Direction::Incoming:
        matches.push_back({e.to, e.from, e.id, e.from, e.to});
        break;
      case Direction::Both:
        matches.push_back({e.from, e.to, e.id, e.from, e.to});
        // An undirected edge matches in both orientations. A self-loop gets only one match, since
        // both orientations would be the same (near, far).
        if (e.from != e.to) matches.push_back({e.to, e.from, e.id, e.from, e.to});
        break;
    }
  }
  // Ordering by (near, far, edge) is what lets graph_row_lookup_occurrences find a near, or a near
  // and a far, as one contiguous range.
  std::sort(matches.begin(), matches.end(), [](const GraphEdgeMatch& a, const GraphEdgeMatch& b) {
    return std::tie(a.near, a.far, a.edge) < std::tie(b.near, b.far, b.edge);
  });
  // The cap is checked again because undirected edges can double the number of matches relative to
  // the ids.
  if (Status s = check_frontier_cap(run, matches.size(), piece); !s) return fail(std::move(s.error()));
  return matches;
}

Result<std::vector<NodeId>> graph_row_verify_endpoint_ids(GraphRunContext& run, const ResolvedNodeAlias& alias,
                                                          std::vector<NodeId> ids) {
  // Deduplicated ids are verified in ascending order, chunk by chunk, with the stop flags looked
  // at before each chunk.
  sort_unique(ids);
  const NormalizedNodeQuery query = graph_alias_node_query(alias, std::nullopt);
  const NodeRecordProjection projection = node_verify_projection(query);
  std::vector<NodeId> accepted;
  for (std::size_t start = 0; start < ids.size(); start += kNodeVerifyChunk) {
    if (Status s = check_stop(); !s) return fail(std::move(s.error()));
    const std::size_t n = std::min(kNodeVerifyChunk, ids.size() - start);
    auto done = verify_node_candidates(run.ctx, std::span(ids).subspan(start, n), query, run.policies, projection,
                                       accepted, 0);
    if (!done) return fail(std::move(done.error()));
  }
  return accepted;
}

// Returns an unbuilt index whatever the matches are. The far index is built only when a lookup
// first needs it.
GraphMatchIndex graph_row_index_occurrences(std::span<const GraphEdgeMatch>) { return {}; }

namespace {

// Positions ordered by far, ties in match order: (far, position) pairs sort without chasing the matches.
void build_far_index(std::span<const GraphEdgeMatch> matches, GraphMatchIndex& index) {
  // Sorting pairs keeps ties among equal fars in ascending position, that is, in match order.
  std::vector<std::pair<NodeId, std::size_t>> keyed(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) keyed[i] = {matches[i].far, i};
  std::sort(keyed.begin(), keyed.end());
  index.by_far.resize(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) index.by_far[i] = keyed[i].second;
  index.built = true;
}

}  // namespace

GraphOccurrences graph_row_lookup_occurrences(std::span<const GraphEdgeMatch> matches, GraphMatchIndex& index,
                                              std::optional<NodeId> near, std::optional<NodeId> far) {
  // A bound near gives a range of positions in the matches. For example, with nears [1,1,2,2,2]
  // and near = 2 the range is [2,5), which a bound far then narrows within the same near.
  if (near) {
    // Matches are sorted by (near, far): both lookups are one contiguous range.
    auto lo = std::lower_bound(matches.begin(), matches.end(), *near,
                               [](const GraphEdgeMatch& m, NodeId v) { return m.near < v; });
    auto hi = std::upper_bound(lo, matches.end(), *near, [](NodeId v, const GraphEdgeMatch& m) { return v < m.near; });
    if (far) {
      lo = std::lower_bound(lo, hi, *far, [](const GraphEdgeMatch& m, NodeId v) { return m.far < v; });
      hi = std::upper_bound(lo, hi, *far, [](NodeId v, const GraphEdgeMatch& m) { return v < m.far; });
    }
    return {static_cast<std::size_t>(lo - matches.begin()), static_cast<std::size_t>(hi - matches.begin())};
  }
  if (far) {
    // With only the far bound, the range is over by_far, and the returned pointer to by_far's data
    // tells the caller that the positions are indirect.
    if (!index.built) build_far_index(matches, index);
    auto lo = std::lower_bound(index.by_far.begin(), index.by_far.end(), *far,
                               [&](std::size_t p, NodeId v) { return matches[p].far < v; });
    auto hi = std::upper_bound(lo, index.by_far.end(), *far, [&](NodeId v, std::size_t p) { return v < matches[p].far; });
    return {static_cast<std::size_t>(lo - index.by_far.begin()), static_cast<std::size_t>(hi - index.by_far.begin()),
            index.by_far.data()};
  }
  // With neither end bound, every match is a candidate.
  return {0, matches.size()};
}

Result<Rows> graph_row_filter_rows_by_where(GraphRunContext& run, const CompiledOptionalGroup& group, Rows rows) {
  // Without a WHERE every row is kept, and no loading is done.
  if (!group.where_) return rows;
  // Only what the WHERE reads is loaded before evaluation.
  if (Status s = graph_rows_hydrate_bindings(run.ctx.sources, *run.ctx.view.labels, rows, run.query.scope,
                                             group.where_needs);
      !s) {
    return fail(std::move(s.error()));
  }
  Rows kept;
  for (GraphBindingRow& row : rows) {
    auto value = graph_row_eval_expr(*group.where_, row);
    if (!value) return fail(std::move(value.error()));
    // Only a Bool true keeps a row; false, null and any non-Bool value drop it.
    if (value->kind() == GraphRowKind::Bool && value->as<bool>()) kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace velvaroot
