/*
 * Converts the engine's explain of a graph-row query, and its result pages, into Python dicts.
 * graph_row_plan_to_py_dict gathers a PlanDictSections record from the explain, converts the
 * operator tree and caps, and passes them to plan_dict_from_sections, which puts every section
 * under a fixed key in a fixed order. graph_row_page_to_py_dict builds a page from three parts:
 * the rows via graph_output_rows_to_py, the page statistics, and the plan dict when the page
 * carries one. Section converters return PyResult, and each failure is checked where its key would
 * be added, so the partly built dict is dropped.
 */
#include "results/graph_row_plan_dicts.hpp"

#include "results/graph_value_dicts.hpp"
#include "core/py_dict_build.hpp"

#include <string_view>
#include <vector>

namespace velvaroot::py {

namespace {

// The switch names every mode; the return after it covers a value outside the enumeration, which
// is reported as ids.
std::string_view output_mode_text(GraphOutputMode mode) {
  switch (mode) {
    case GraphOutputMode::Ids:
      return "ids";
    case GraphOutputMode::Elements:
      return "elements";
    case GraphOutputMode::Projected:
      return "projected";
  }
  return "ids";
}

}  // namespace

// This converter is recursive: children go through this same function via dict_list, so the dict
// nests as deep as the operator tree, and a failure at any depth returns up through each level's
// VR_TRY.
PyResult<OwnedRef> plan_operator_to_py_dict(const GraphRowPlanNode& node) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "kind", make_str(node.kind));
  put(dict.get(), "detail", make_str(node.detail));
  PyResult<OwnedRef> children = dict_list(node.children, plan_operator_to_py_dict);
  VR_TRY(children);
  put(dict.get(), "children", std::move(*children));
  return dict;
}

PyResult<OwnedRef> plan_note_to_py_dict(const GraphRowOp& op) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "kind", make_str(op.kind));
  put(dict.get(), "detail", make_str(op.detail));
  return dict;
}

PyResult<OwnedRef> plan_order_to_py_dict(const GraphRowExplainOrder& order) {
  OwnedRef dict = created(PyDict_New());
  // The C++ field explicit_order is exposed under the key explicit.
  put(dict.get(), "explicit", boolean(order.explicit_order));
  put(dict.get(), "items", u64(order.items));
  put(dict.get(), "stable_logical_row_key", boolean(order.stable_logical_row_key));
  return dict;
}

// The record keeps no message as an empty text.
PyResult<OwnedRef> plan_cursor_info_to_py_dict(const GraphRowExplainCursor& cursor) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "supplied", boolean(cursor.supplied));
  put(dict.get(), "codec_implemented", boolean(cursor.codec_implemented));
  put(dict.get(), "message", cursor.message.empty() ? OwnedRef::borrow(Py_None) : make_str(cursor.message));
  return dict;
}

PyResult<OwnedRef> output_options_to_py_dict(const GraphRowExplainProjection& projection) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "columns", text_list(projection.columns));
  put(dict.get(), "output_mode", make_str(output_mode_text(projection.output_mode)));
  put(dict.get(), "include_vectors", boolean(projection.include_vectors));
  put(dict.get(), "compact_rows", boolean(projection.compact_rows));
  return dict;
}

// The keys follow this fixed order, and every limit is always an int.
PyResult<OwnedRef> graph_row_options_to_py_dict(const GraphRowExplainCaps& caps) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "allow_full_scan", boolean(caps.allow_full_scan));
  put(dict.get(), "max_intermediate_bindings", u64(caps.max_intermediate_bindings));
  put(dict.get(), "max_frontier", u64(caps.max_frontier));
  put(dict.get(), "max_path_hops", u64(caps.max_path_hops));
  put(dict.get(), "max_paths_per_start", u64(caps.max_paths_per_start));
  put(dict.get(), "max_page_limit", u64(caps.max_page_limit));
  put(dict.get(), "max_order_materialization", u64(caps.max_order_materialization));
  put(dict.get(), "max_cursor_bytes", u64(caps.max_cursor_bytes));
  put(dict.get(), "max_query_bytes", u64(caps.max_query_bytes));
  return dict;
}

PyResult<OwnedRef> validation_plan_to_py_dict(const GraphRowExplainSummaries& summary) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "validation_only", boolean(summary.validation_only));
  put(dict.get(), "rows_planned", u64(summary.rows_planned));
  put(dict.get(), "warnings", text_list(summary.warnings));
  return dict;
}

// steps, caps and stats arrive already converted, so their failures surface only here, each at the
// position of its key. steps_key names the key for the steps list. stats is written only when it
// holds a value, so a nullopt leaves no stats key at all rather than a None.
PyResult<OwnedRef> plan_dict_from_sections(const PlanDictSections& s, const char* steps_key, PyResult<OwnedRef> steps,
                                           PyResult<OwnedRef> caps, std::optional<PyResult<OwnedRef>> stats) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "columns", text_list(s.columns));
  // effective_at_epoch is None when the sections carry none; otherwise it is a Python int from
  // PyLong_FromLongLong.
  put(dict.get(), "effective_at_epoch",
      s.effective_at_epoch ? created(PyLong_FromLongLong(*s.effective_at_epoch)) : OwnedRef::borrow(Py_None));
  put(dict.get(), "fingerprint", make_str(s.fingerprint));
  VR_TRY(steps);
  put(dict.get(), steps_key, std::move(*steps));
  PyResult<OwnedRef> row_ops = dict_list(s.row_ops, plan_note_to_py_dict);
  VR_TRY(row_ops);
  put(dict.get(), "row_ops", std::move(*row_ops));
  // The three section dicts are built in array order and then checked and added in that same
  // order, so the keys read order, cursor, projection, caps, summaries. caps is moved in from the
  // caller's result.
  std::pair<const char*, PyResult<OwnedRef>> parts[] = {
      {"order", plan_order_to_py_dict(s.order)},
      {"cursor", plan_cursor_info_to_py_dict(s.cursor)},
      {"projection", output_options_to_py_dict(s.projection)},
      {"caps", std::move(caps)},
      {"summaries", validation_plan_to_py_dict(s.summaries)},
  };
  for (auto& [key, part] : parts) {
    VR_TRY(part);
    put(dict.get(), key, std::move(*part));
  }
  if (stats) {
    VR_TRY(*stats);
    put(dict.get(), "stats", std::move(**stats));
  }
  put(dict.get(), "warnings", text_list(s.warnings));
  put(dict.get(), "notes", text_list(s.notes));
  return dict;
}

PyResult<OwnedRef> graph_row_plan_to_py_dict(const GraphRowExplain& explain) {
  // The operator list and caps are both converted as arguments before plan_dict_from_sections
  // runs, and passing nullopt for stats means an explain dict has no stats key.
  return plan_dict_from_sections(plan_dict_sections(explain), "plan", dict_list(explain.plan, plan_operator_to_py_dict),
                                 graph_row_options_to_py_dict(explain.caps), std::nullopt);
}

}  // namespace velvaroot::py

namespace velvaroot::py {
namespace {

OwnedRef optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? u64(*value) : OwnedRef::borrow(Py_None);
}

// The three timings are None when absent. effective_at_epoch is always an int here, unlike the
// optional one in the plan dict.
OwnedRef page_stats_to_py_dict(const GraphRowStats& stats) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "rows_returned", u64(stats.rows_returned));
  put(dict.get(), "rows_after_filter", u64(stats.rows_after_filter));
  put(dict.get(), "rows_seen_for_page", u64(stats.rows_seen_for_page));
  put(dict.get(), "intermediate_bindings_peak", u64(stats.intermediate_bindings_peak));
  put(dict.get(), "frontier_peak", u64(stats.frontier_peak));
  put(dict.get(), "paths_enumerated", u64(stats.paths_enumerated));
  put(dict.get(), "db_hits", u64(stats.db_hits));
  put(dict.get(), "elapsed_us", optional_u64(stats.elapsed_us));
  put(dict.get(), "planning_ns", optional_u64(stats.planning_ns));
  put(dict.get(), "execution_ns", optional_u64(stats.execution_ns));
  put(dict.get(), "effective_at_epoch", created(PyLong_FromLongLong(stats.effective_at_epoch)));
  put(dict.get(), "warnings", text_list(stats.warnings));
  return dict;
}

}  // namespace

// Example with columns [a, b] and a row of 3 values: compact mode gives a 3-item list, while dict
// mode gives {a: v0, b: v1} and never converts the third value. A row shorter than the columns
// leaves the missing names out of its dict.
PyResult<OwnedRef> graph_output_rows_to_py(const std::vector<std::string>& columns,
                                           const std::vector<std::vector<GraphValue>>& rows, bool compact_rows) {
  OwnedRef list = created(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<GraphValue>& values = rows[r];
    // The container is chosen once per row, and the compact list is created at full length so that
    // each index is set exactly once.
    OwnedRef row = compact_rows ? created(PyList_New(static_cast<Py_ssize_t>(values.size()))) : created(PyDict_New());
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!compact_rows && i >= columns.size()) break;
      PyResult<OwnedRef> value = graph_row_value_to_py(values[i]);
      VR_TRY(value);
      if (compact_rows) {
        PyList_SetItem(row.get(), static_cast<Py_ssize_t>(i), value->release());
      } else {
        // A new key str is made for every cell, since only column texts are passed in.
        OwnedRef key = make_str(columns[i]);
        if (PyDict_SetItem(row.get(), key.get(), value->get()) < 0) python_api_failed();
      }
    }
    // The finished row's reference goes to PyList_SetItem, which steals it.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), row.release());
  }
  return list;
}

PyResult<OwnedRef> graph_row_page_to_py_dict(const GraphRowPage& page, bool compact_rows) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "columns", text_list(page.columns));
  PyResult<OwnedRef> rows = graph_output_rows_to_py(page.columns, page.rows, compact_rows);
  VR_TRY(rows);
  put(dict.get(), "rows", std::move(*rows));
  // next_cursor is None when the page carries no cursor.
  put(dict.get(), "next_cursor", page.next_cursor ? make_str(*page.next_cursor) : OwnedRef::borrow(Py_None));
  put(dict.get(), "stats", page_stats_to_py_dict(page.stats));
  // The plan key is always present and is None when the page carries no plan.
  if (page.plan) {
    PyResult<OwnedRef> plan = graph_row_plan_to_py_dict(*page.plan);
    VR_TRY(plan);
    put(dict.get(), "plan", std::move(*plan));
  } else {
    put(dict.get(), "plan", OwnedRef::borrow(Py_None));
  }
  return dict;
}

}  // namespace velvaroot::py
