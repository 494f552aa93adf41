// Graph-row explain records as plain Python data: the plan dictionary of explain_graph_rows (and of a
// page that asked for its plan), with its operator tree, row operations, order, cursor, output, caps and
// validation dictionaries. Keys are inserted in a fixed order, which is part of the format. Runs with the
// interpreter lock held; the operator tree is the engine's and a few levels deep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/database_graph_rows.hpp"
#include "api/graph_rows.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

PyResult<OwnedRef> graph_row_plan_to_py_dict(const GraphRowExplain& explain);
// Output rows as Python: with compact_rows each row a list of values in column order, else a dict that
// pairs column names with values up to the shorter of the two (a repeated name keeps the later value).
PyResult<OwnedRef> graph_output_rows_to_py(const std::vector<std::string>& columns,
                                           const std::vector<std::vector<GraphValue>>& rows, bool compact_rows);
// The result of one query_graph_rows page: columns, rows (lists with compact_rows, else dicts by column),
// next_cursor, stats and plan.
PyResult<OwnedRef> graph_row_page_to_py_dict(const GraphRowPage& page, bool compact_rows);
PyResult<OwnedRef> plan_operator_to_py_dict(const GraphRowPlanNode& node);
PyResult<OwnedRef> plan_note_to_py_dict(const GraphRowOp& op);
PyResult<OwnedRef> plan_order_to_py_dict(const GraphRowExplainOrder& order);
PyResult<OwnedRef> plan_cursor_info_to_py_dict(const GraphRowExplainCursor& cursor);
PyResult<OwnedRef> output_options_to_py_dict(const GraphRowExplainProjection& projection);
PyResult<OwnedRef> graph_row_options_to_py_dict(const GraphRowExplainCaps& caps);
PyResult<OwnedRef> validation_plan_to_py_dict(const GraphRowExplainSummaries& summary);

// Graph-row and pipeline plans share these sections and their key order. Each plan brings its own step
// list (under `steps_key`) and limits dictionary; a pipeline plan adds its statistics after "summaries".
struct PlanDictSections {
  const std::vector<std::string>& columns;
  const std::optional<std::int64_t>& effective_at_epoch;
  const std::string& fingerprint;
  const std::vector<GraphRowOp>& row_ops;
  const GraphRowExplainOrder& order;
  const GraphRowExplainCursor& cursor;
  const GraphRowExplainProjection& projection;
  const GraphRowExplainSummaries& summaries;
  const std::vector<std::string>& warnings;
  const std::vector<std::string>& notes;
};

template <class Explain>
PlanDictSections plan_dict_sections(const Explain& e) {
  return {e.columns, e.effective_at_epoch, e.fingerprint, e.row_ops,  e.order,
          e.cursor,  e.projection,         e.summaries,   e.warnings, e.notes};
}

// `stats` absent: the plan has no statistics key.
PyResult<OwnedRef> plan_dict_from_sections(const PlanDictSections& s, const char* steps_key, PyResult<OwnedRef> steps,
                                           PyResult<OwnedRef> caps, std::optional<PyResult<OwnedRef>> stats);

}  // namespace velvaroot::py
