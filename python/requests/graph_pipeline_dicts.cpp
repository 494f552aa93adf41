/*
 * Builds the Python dicts returned for graph pipeline requests from their C++ results. A page
 * holds column names, rows, the next cursor, statistics and an optional explain plan. A plan holds
 * its common sections plus the stage list, the caps in force and the statistics.
 * graph_pipeline_page_to_py_dict calls the stats and plan builders; the plan builder calls
 * stage_to_py_dict for each stage, and that calls graph_row_plan_to_py_dict for a stage's row
 * plan. In the dicts built here, absent optional values become None, so each key is always
 * present.
 */
#include "requests/graph_pipeline_dicts.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "results/graph_row_plan_dicts.hpp"
#include "core/py_dict_build.hpp"

namespace velvaroot::py {

namespace {

// Stage keys are written in a fixed order. graph_row holds the nested row plan dict when the stage
// has one, else None, and a failure of that nested conversion is returned at once.
PyResult<OwnedRef> stage_to_py_dict(const GraphPipelineStageExplain& stage) {
  OwnedRef dict = created(PyDict_New());
  put(dict.get(), "index", u64(stage.index));
  put(dict.get(), "kind", make_str(stage.kind));
  put(dict.get(), "detail", make_str(stage.detail));
  put(dict.get(), "columns", text_list(stage.columns));
  if (stage.graph_row) {
    PyResult<OwnedRef> graph_row = graph_row_plan_to_py_dict(*stage.graph_row);
    VR_TRY(graph_row);
    put(dict.get(), "graph_row", std::move(*graph_row));
  } else {
    put(dict.get(), "graph_row", OwnedRef::borrow(Py_None));
  }
  put(dict.get(), "warnings", text_list(stage.warnings));
  put(dict.get(), "notes", text_list(stage.notes));
  return dict;
}

}  // namespace

// Every counter goes through u64 as an int. elapsed_us is None when absent, and effective_at_epoch
// is converted as a signed long long.
PyResult<OwnedRef> pipeline_stats_to_py_dict(const GraphPipelineStats& stats) {
  OwnedRef dict = created(PyDict_New());
  // The first pair names its type, so the braced list deduces one initializer_list of
  // std::pair<const char*, std::uint64_t>. Keys are written in the listed order.
  for (const auto& [key, value] : {std::pair<const char*, std::uint64_t>{"rows_returned", stats.rows_returned},
                                   {"rows_entered_pipeline", stats.rows_entered_pipeline},
                                   {"rows_after_filter", stats.rows_after_filter},
                                   {"intermediate_rows", stats.intermediate_rows},
                                   {"pipeline_rows_materialized", stats.pipeline_rows_materialized},
                                   {"groups", stats.groups},
                                   {"collect_items", stats.collect_items},
                                   {"union_branches", stats.union_branches},
                                   {"union_dedup_keys", stats.union_dedup_keys},
                                   {"subquery_invocations", stats.subquery_invocations},
                                   {"subquery_cache_hits", stats.subquery_cache_hits},
                                   {"shortest_path_pairs", stats.shortest_path_pairs},
                                   {"shortest_path_cache_hits", stats.shortest_path_cache_hits},
                                   {"db_hits", stats.db_hits}}) {
    put(dict.get(), key, u64(value));
  }
  put(dict.get(), "elapsed_us", stats.elapsed_us ? u64(*stats.elapsed_us) : OwnedRef::borrow(Py_None));
  put(dict.get(), "effective_at_epoch", created(PyLong_FromLongLong(stats.effective_at_epoch)));
  // The list is made at full length and filled by index. PyList_SetItem takes the reference that
  // release hands over.
  OwnedRef warnings = created(PyList_New(static_cast<Py_ssize_t>(stats.warnings.size())));
  for (std::size_t i = 0; i < stats.warnings.size(); ++i) {
    PyList_SetItem(warnings.get(), static_cast<Py_ssize_t>(i), make_str(stats.warnings[i]).release());
  }
  put(dict.get(), "warnings", std::move(warnings));
  return dict;
}

PyResult<OwnedRef> pipeline_options_to_py_dict(const GraphPipelineOptions& o) {
  OwnedRef dict = created(PyDict_New());
  // allow_full_scan is a Python bool. Each cap below is written as an int under its field name,
  // using the same pair-typed list as the stats.
  put(dict.get(), "allow_full_scan", OwnedRef::borrow(o.allow_full_scan ? Py_True : Py_False));
  for (const auto& [key, value] : {std::pair<const char*, std::uint64_t>{"max_rows", o.max_rows},
                                   {"max_pipeline_rows", o.max_pipeline_rows},
                                   {"max_groups", o.max_groups},
                                   {"max_collect_items", o.max_collect_items},
                                   {"max_union_branches", o.max_union_branches},
                                   {"max_subquery_invocations", o.max_subquery_invocations},
                                   {"max_subquery_depth", o.max_subquery_depth},
                                   {"max_shortest_path_pairs", o.max_shortest_path_pairs},
                                   {"max_intermediate_bindings", o.max_intermediate_bindings},
                                   {"max_frontier", o.max_frontier},
                                   {"max_path_hops", o.max_path_hops},
                                   {"max_paths_per_start", o.max_paths_per_start},
                                   {"max_order_materialization", o.max_order_materialization},
                                   {"max_skip", o.max_skip},
                                   {"max_cursor_bytes", o.max_cursor_bytes},
                                   {"max_query_bytes", o.max_query_bytes},
                                   {"max_param_bytes", o.max_param_bytes},
                                   {"max_ast_depth", o.max_ast_depth},
                                   {"max_literal_items", o.max_literal_items}}) {
    put(dict.get(), key, u64(value));
  }
  return dict;
}

PyResult<OwnedRef> graph_pipeline_plan_to_py_dict(const GraphPipelineExplain& plan) {
  // Passes the stage list, the caps and the stats, each built by a function here, to
  // plan_dict_from_sections together with the common sections from plan_dict_sections.
  return plan_dict_from_sections(plan_dict_sections(plan), "stages", dict_list(plan.stages, stage_to_py_dict),
                                 pipeline_options_to_py_dict(plan.caps), pipeline_stats_to_py_dict(plan.stats));
}

// compact_rows is passed through to graph_output_rows_to_py. Columns are copied as str in their
// order, and next_cursor and plan become None when absent.
PyResult<OwnedRef> graph_pipeline_page_to_py_dict(const GraphPipelinePage& page, bool compact_rows) {
  OwnedRef dict = created(PyDict_New());
  OwnedRef columns = created(PyList_New(static_cast<Py_ssize_t>(page.columns.size())));
  for (std::size_t i = 0; i < page.columns.size(); ++i) {
    PyList_SetItem(columns.get(), static_cast<Py_ssize_t>(i), make_str(page.columns[i]).release());
  }
  put(dict.get(), "columns", std::move(columns));
  PyResult<OwnedRef> rows = graph_output_rows_to_py(page.columns, page.rows, compact_rows);
  VR_TRY(rows);
  put(dict.get(), "rows", std::move(*rows));
  put(dict.get(), "next_cursor", page.next_cursor ? make_str(*page.next_cursor) : OwnedRef::borrow(Py_None));
  PyResult<OwnedRef> stats = pipeline_stats_to_py_dict(page.stats);
  VR_TRY(stats);
  put(dict.get(), "stats", std::move(*stats));
  if (page.plan) {
    PyResult<OwnedRef> plan = graph_pipeline_plan_to_py_dict(*page.plan);
    VR_TRY(plan);
    put(dict.get(), "plan", std::move(*plan));
  } else {
    put(dict.get(), "plan", OwnedRef::borrow(Py_None));
  }
  return dict;
}

}  // namespace velvaroot::py
