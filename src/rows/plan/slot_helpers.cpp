/*
 * Implements the slot helpers shared by graph-row runtimes, explain and pipeline stages. Slot
 * access picks one of the row's five per-kind vectors through with_slots, and bounds are checked
 * against that vector. Null binding also checks the scope schema and the slot's nullable flag.
 * Splitting earlier-stage rows has three steps: pick the constrained pre-bound aliases, verify
 * each alias's distinct bound node ids against the read view in chunks, then keep a row only if
 * every picked slot is bound to an accepted id.
 */
#include "rows/plan/slot_helpers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/read/label_scans.hpp"
#include "query/node_execution.hpp"
#include "query/node_planner.hpp"
#include "query/pattern_candidates.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/runtime_plan.hpp"

namespace velvaroot {
namespace {

EngineError invalid(std::string message) { return EngineError::invalid_operation(std::move(message)); }

// Uses the lowercase kind word, giving messages such as "graph row node slot 3 is out of bounds".
EngineError out_of_bounds(GraphRowSlotKind kind, std::uint64_t index) {
  return invalid(fmt::format("graph row {} slot {} is out of bounds", graph_slot_kind_word(kind), index));
}

// Calls `f` with the row's slot sequence of `kind`.
template <class Row, class F>
decltype(auto) with_slots(Row& row, GraphRowSlotKind kind, F&& f) {
  // HiddenOccurrence breaks out to the call after the switch, so it and any value outside the
  // named cases both reach row.hidden.
  switch (kind) {
    case GraphRowSlotKind::Node:
      return f(row.nodes);
    case GraphRowSlotKind::Edge:
      return f(row.edges);
    case GraphRowSlotKind::Path:
      return f(row.paths);
    case GraphRowSlotKind::Scalar:
      return f(row.scalars);
    case GraphRowSlotKind::HiddenOccurrence:
      break;
  }
  return f(row.hidden);
}

// True when the alias has explicit candidate ids, a label filter narrower than AllNodes, or a node
// filter other than always-true; the split ignores pre-bound aliases for which this is false.
bool alias_is_constrained(const ResolvedNodeAlias& alias) {
  return !alias.candidate_ids.empty() ||
         alias.labels.resolution.filter.kind != ResolvedNodeLabelFilter::Kind::AllNodes ||
         !std::holds_alternative<FilterAlwaysTrue>(alias.filter.node);
}

}  // namespace

// Only the Null state gives true; Unbound and Bound both give false, while an index past the row's
// vector is an error rather than false.
Result<bool> graph_row_slot_is_null(const GraphBindingRow& row, std::uint64_t index, GraphRowSlotKind kind) {
  return with_slots(row, kind, [&](const auto& slots) -> Result<bool> {
    if (index >= slots.size()) return fail(out_of_bounds(kind, index));
    return slots[index].state == GraphSlotState::Null;
  });
}

Status graph_row_bind_null_slot(GraphBindingRow& row, const GraphBindingScope& scope, std::uint64_t index,
                                GraphRowSlotKind kind) {
  // The scope is checked first, so an unknown or non-nullable slot fails before the row is looked
  // at.
  const GraphSlotRef ref{index, kind};
  auto n = scope.resolve(ref);
  if (!n) {
    return fail(invalid(
        fmt::format("graph row slot {}:{} is not part of the binding schema", graph_slot_kind_name(kind), index)));
  }
  const GraphBindingSlot& slot = scope.slots()[*n];
  if (!slot.nullable) return fail(invalid(fmt::format("graph row binding '{}' is not nullable", slot.label)));
  return with_slots(row, kind, [&](auto& slots) -> Status {
    if (index >= slots.size()) return fail(out_of_bounds(kind, index));
    auto& s = slots[index];
    // Only a Bound slot is refused; an Unbound slot becomes Null, and an already Null slot is set
    // again, so repeating the call succeeds.
    if (s.state == GraphSlotState::Bound) {
      return fail(invalid(fmt::format("graph row binding '{}' is already bound and cannot be set to null", slot.label)));
    }
    s.state = GraphSlotState::Null;
    // Content is reset so a Null slot carries no leftover binding.
    s.content = {};
    return {};
  });
}

Status graph_row_copy_slots(GraphBindingRow& target, const GraphBindingRow& source, std::span<const GraphSlotRef> slots) {
  auto copy = [](auto& to, const auto& from, const GraphSlotRef& ref) -> Status {
    // Both rows must hold the index; the whole slot, state included, is assigned.
    if (ref.index >= from.size() || ref.index >= to.size()) return fail(out_of_bounds(ref.kind, ref.index));
    to[ref.index] = from[ref.index];
    return {};
  };
  for (const GraphSlotRef& ref : slots) {
    Status s;
    switch (ref.kind) {
      case GraphRowSlotKind::Node:
        s = copy(target.nodes, source.nodes, ref);
        break;
      case GraphRowSlotKind::Edge:
        s = copy(target.edges, source.edges, ref);
        break;
      case GraphRowSlotKind::Path:
        s = copy(target.paths, source.paths, ref);
        break;
      case GraphRowSlotKind::Scalar:
        s = copy(target.scalars, source.scalars, ref);
        break;
      case GraphRowSlotKind::HiddenOccurrence:
        s = copy(target.hidden, source.hidden, ref);
        break;
    }
    // Stops at the first failing reference; slots copied before it stay copied in `target`.
    if (!s) return s;
  }
  return {};
}

Result<GraphRowSplit> graph_row_split_rows_by_bound_nodes(const QueryReadContext& ctx,
                                                          std::span<const GraphSlotRef> pre_bound,
                                                          std::span<const ResolvedNodeAlias> node_aliases,
                                                          std::vector<GraphBindingRow> rows,
                                                          std::vector<QueryPlanWarningKind>& warnings) {
  GraphRowSplit out;
  std::vector<const ResolvedNodeAlias*> selected;
  // With no rows or no pre-bound slots nothing is selected, and every row is returned as kept,
  // unchanged.
  if (!rows.empty() && !pre_bound.empty()) {
    for (const ResolvedNodeAlias& alias : node_aliases) {
      if (std::find(pre_bound.begin(), pre_bound.end(), alias.slot) != pre_bound.end() && alias_is_constrained(alias)) {
        selected.push_back(&alias);
      }
    }
  }
  if (selected.empty()) {
    out.kept = std::move(rows);
    return out;
  }
  // The row loop below checks aliases in this slot order and stops at the first one that rejects;
  // the stable sort keeps input order for aliases sharing a slot.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const ResolvedNodeAlias* a, const ResolvedNodeAlias* b) { return a->slot < b->slot; });

  // Prune policies are compiled once for the view and shared by every alias and chunk.
  const std::vector<CompiledPrunePolicy> policies = compile_view_prune_policies(ctx.view);
  std::vector<std::vector<NodeId>> accepted(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const ResolvedNodeAlias& alias = *selected[i];
    // Sorted, distinct ids of the rows bound at this slot; this also fails if any row is too short
    // for the slot or the slot is not a node slot, which keeps the unchecked indexing below in
    // range.
    auto ids = graph_rows_collect_node_ids(rows, alias.slot.index, alias.slot.kind);
    if (!ids) return fail(std::move(ids.error()));
    // No limit, since every bound id must be checked.
    const NormalizedNodeQuery query = graph_alias_node_query(alias, std::nullopt);
    for (QueryPlanWarningKind w : query.warnings) add_plan_warning(warnings, w);
    const NodeRecordProjection projection = node_verify_projection(query);
    // Ids go to verification in chunks of kNodeVerifyChunk; with 2.5 chunks' worth of ids, the
    // third call gets the remaining half chunk. Each call adds the ids it accepts to accepted[i].
    for (std::size_t start = 0; start < ids->size(); start += kNodeVerifyChunk) {
      const std::size_t n = std::min(kNodeVerifyChunk, ids->size() - start);
      auto verified = verify_node_candidates(ctx, std::span(*ids).subspan(start, n), query, policies, projection,
                                             accepted[i], 0);
      if (!verified) return fail(std::move(verified.error()));
    }
  }
  for (GraphBindingRow& row : rows) {
    bool keep = true;
    for (std::size_t i = 0; i < selected.size() && keep; ++i) {
      const GraphSlot<GraphNodeBinding>& slot = row.nodes[selected[i]->slot.index];
      // A Null or Unbound slot rejects the row. binary_search assumes accepted[i] is in ascending
      // order.
      keep = slot.state == GraphSlotState::Bound &&
             std::binary_search(accepted[i].begin(), accepted[i].end(), slot.content.id);
    }
    (keep ? out.kept : out.rejected).push_back(std::move(row));
  }
  return out;
}

std::string graph_row_format_slot_list(const CompiledGraphRowQuery& query, std::span<const GraphSlotRef> slots) {
  if (slots.empty()) return "none";
  std::string out;
  for (const GraphSlotRef& ref : slots) {
    if (!out.empty()) out += '|';
    // A resolvable slot prints as label:Kind, for example "a:Node"; an unknown one prints as
    // Kind:index, for example "Edge:4", and entries are joined with '|'.
    if (auto n = query.scope.resolve(ref)) {
      out += fmt::format("{}:{}", query.scope.slots()[*n].label, graph_slot_kind_name(ref.kind));
    } else {
      out += fmt::format("{}:{}", graph_slot_kind_name(ref.kind), ref.index);
    }
  }
  return out;
}

void push_explain_node(std::vector<GraphExplainNode>& nodes, std::string kind, std::string detail) {
  nodes.push_back(GraphExplainNode{std::move(kind), std::move(detail), {}});
}

std::string_view graph_edge_driver_name(std::uint8_t driver) noexcept {
  // Any code at or above kEdgeDriverNone, not only that value itself, prints as "None".
  if (driver >= kEdgeDriverNone) return "None";
  return edge_driver_debug_name(static_cast<EdgeExpansionDriver>(driver));
}

void graph_row_source_read_note(std::vector<GraphExplainNode>& nodes, const CompiledFixedEdge& edge,
                                std::uint8_t driver, std::string_view detail, std::uint64_t candidate_count) {
  // Named edges print as "alias:<name>"; an edge without an alias prints as "hidden-edge".
  const std::string label = edge.alias ? "alias:" + *edge.alias : std::string("hidden-edge");
  push_explain_node(nodes, "GraphRowSourceRead",
                    fmt::format("edge={}; choice={}; {}; candidate_ids_after_source={}; every candidate is still "
                                "latest-record verified before binding",
                                label, graph_edge_driver_name(driver), detail, candidate_count));
}

std::string_view graph_row_warning_name(QueryPlanWarningKind kind) noexcept {
  // Only this code gets the longer sentence; every other code uses the shared warning name.
  if (kind == QueryPlanWarningKind::CompoundIndexPrefixNotSatisfied) {
    return "compound secondary index skipped because query predicates do not constrain a left prefix of the "
           "declaration";
  }
  return query_plan_warning_name(kind);
}

void graph_row_warning_names(std::set<std::string>& names, std::span<const QueryPlanWarningKind> codes) {
  // The set both removes repeated names and sorts them.
  for (QueryPlanWarningKind code : codes) names.emplace(graph_row_warning_name(code));
}

}  // namespace velvaroot
