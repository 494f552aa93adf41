// Small operations the graph-row runtimes, plan explain and pipeline stages share: null tests and null
// binding of slots, copying slots between rows, checking rows from earlier stages against a pattern's
// node constraints, slot list text, explain nodes and warning names.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "graph/query_plan_warning.hpp"
#include "rows/values/binding.hpp"
#include "rows/plan/pattern.hpp"

namespace velvaroot {

struct QueryReadContext;
struct CompiledGraphRowQuery;

// One node of a graph-row explain tree.
struct GraphExplainNode {
  std::string kind;
  std::string detail;
  std::vector<GraphExplainNode> children;
};

Result<bool> graph_row_slot_is_null(const GraphBindingRow& row, std::uint64_t index, GraphRowSlotKind kind);

// Sets a nullable slot to null for an unmatched optional part; a bound slot is refused.
Status graph_row_bind_null_slot(GraphBindingRow& row, const GraphBindingScope& scope, std::uint64_t index,
                                GraphRowSlotKind kind);

// Replaces each listed slot of `target` by a copy of the same slot of `source`, whatever its state.
Status graph_row_copy_slots(GraphBindingRow& target, const GraphBindingRow& source, std::span<const GraphSlotRef> slots);

struct GraphRowSplit {
  std::vector<GraphBindingRow> kept;
  std::vector<GraphBindingRow> rejected;
};
// Rows from earlier pipeline stages whose pre-bound, constrained node slots hold nodes the pattern's aliases
// accept are kept, the others rejected; both in input order.
Result<GraphRowSplit> graph_row_split_rows_by_bound_nodes(const QueryReadContext& ctx,
                                                          std::span<const GraphSlotRef> pre_bound,
                                                          std::span<const ResolvedNodeAlias> node_aliases,
                                                          std::vector<GraphBindingRow> rows,
                                                          std::vector<QueryPlanWarningKind>& warnings);

// "a:Node|b:Node"; "none" for an empty list.
std::string graph_row_format_slot_list(const CompiledGraphRowQuery& query, std::span<const GraphSlotRef> slots);

void push_explain_node(std::vector<GraphExplainNode>& nodes, std::string kind, std::string detail);
// A GraphRowSourceRead node for the source a fixed edge's candidates came from.
void graph_row_source_read_note(std::vector<GraphExplainNode>& nodes, const CompiledFixedEdge& edge,
                                std::uint8_t driver, std::string_view detail, std::uint64_t candidate_count);

// The explain name of a warning code; the compound-prefix code is named by its sentence.
std::string_view graph_row_warning_name(QueryPlanWarningKind kind) noexcept;
void graph_row_warning_names(std::set<std::string>& names, std::span<const QueryPlanWarningKind> codes);

// The name of a planned driver code: the driver's variant name, "None" for kEdgeDriverNone.
std::string_view graph_edge_driver_name(std::uint8_t driver) noexcept;

}  // namespace velvaroot
