// Explaining a compiled graph-row query: plans it over one read view exactly as a page would be planned
// (cursor checks, alias resolution, fixed segment planning, the physical plan), adds the logical steps of
// fixed paths, optional groups and variable-length pieces, and assembles the explain record. No candidate
// is expanded and no row is produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/plan_explain.hpp"
#include "rows/plan/row_cursor.hpp"

namespace velvaroot {

class Database;
struct QueryReadContext;
struct ResolvedGraphPattern;

// Where a run starts: from the cursor's payload when one was given, else at the request's skip and at the
// request's at_epoch (or `now_ms` when it names none).
GraphRowRunContext graph_row_run_context(const std::optional<GraphRowCursor>& cursor, const GraphRowQuery& request,
                                         std::int64_t now_ms);

// Appends one plan node per fixed path composition, optional group (then the group's own steps) and
// variable-length piece of `pattern`, in step order; the aliases they bind join the builder's bound set.
// Groups nest no deeper than kGraphMaxNesting.
Status graph_row_logical_steps(const CompiledGraphRowQuery& query, const ResolvedGraphPattern& pattern,
                               GraphRowExplainBuilder& builder);

// The lines that list the fields a need group loads, each "{prefix}: {alias}.{field}": per node entry (alias
// order) key, created_at, the property lines, dense_vector / sparse_vector, and with `include_vectors` the
// element line of a node that has vectors; per edge entry created_at and the property lines; per path entry
// node_ids and edge_ids; per hidden edge ("hidden_edge[{}]") and hidden path ("hidden_path[{}]") the same.
void graph_row_explain_output_needs(std::vector<std::string>& lines, std::string_view prefix,
                                    const GraphOutputNeeds& needs, bool include_vectors);

// Property lines: nothing for None, "{prefix}: {alias}.props[*]" for All, "{prefix}: {alias}.{key}" per key.
void graph_row_explain_selected_props(std::vector<std::string>& lines, std::string_view prefix,
                                      std::string_view alias, const PropertySelection& props);
// With the prefix "output selected field".
void graph_row_explain_selected_props(std::vector<std::string>& lines, std::string_view alias,
                                      const PropertySelection& props);

// One "output selected field: {alias}.{field}" line per node, edge or path field the output expression
// reads, in tree order, and one per function over a binding that reads an element field (id, labels, type,
// length, start and end node, nodes, relationships); function arguments and property reads write nothing.
void graph_row_explain_output_fields(std::vector<std::string>& lines, const GraphExpr& expr);

// The explain of `query` over one view. With a cursor its fingerprints and sort key are checked first.
Result<GraphRowExplain> graph_row_explain(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                          const GraphRowRunContext& run, const std::optional<GraphRowCursor>& cursor);

// The whole explain of a request on an open database: the cursor decoded before a read is admitted, then
// under one admitted read the run context, compilation and the explain.
Result<GraphRowExplain> graph_rows_explain_request(Database& db, const GraphRowQuery& request);

}  // namespace velvaroot
