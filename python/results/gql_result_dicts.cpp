/*
 * Builds the dict that execute_gql returns from the engine's GqlExecutionResult. Row values are
 * converted one by one with gql_value_to_py, and the statistics records and any plan are attached
 * with the converters from gql_plan_dicts. gql_execution_result_to_py_dict drives the whole
 * process: it creates the column-name strings once, shares them with row_to_py as every row's dict
 * keys, and then adds the stats dict and each optional sub-result through optional_record. A
 * failed value conversion returns early and drops the partial result.
 */
#include "results/gql_result_dicts.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "results/gql_plan_dicts.hpp"
#include "results/graph_value_dicts.hpp"
#include "core/py_dict_build.hpp"

namespace velvaroot::py {

namespace {

OwnedRef optional_u64(const std::optional<std::uint64_t>& value) {
  return value ? u64(*value) : OwnedRef::borrow(Py_None);
}

// names holds ready-made Python strings, so each row dict reuses them as keys instead of building
// a new str for every cell.
PyResult<OwnedRef> row_to_py(const GqlResultRow& row, const std::vector<OwnedRef>& names, bool compact_rows) {
  // Compact rows keep every value, even beyond the column count.
  if (compact_rows) {
    OwnedRef list = created(PyList_New(static_cast<Py_ssize_t>(row.size())));
    for (std::size_t i = 0; i < row.size(); ++i) {
      PyResult<OwnedRef> value = gql_value_to_py(row[i]);
      VR_TRY(value);
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value->release());
    }
    return list;
  }
  OwnedRef dict = created(PyDict_New());
  // Example: a row of 3 values with 2 names gives a dict of 2 keys and never converts the third
  // value, while 2 values with 3 names leave the last name unused.
  const std::size_t n = std::min(row.size(), names.size());
  for (std::size_t i = 0; i < n; ++i) {
    PyResult<OwnedRef> value = gql_value_to_py(row[i]);
    VR_TRY(value);
    // PyDict_SetItem does not steal references, so value keeps its own reference here, unlike the
    // compact branch, which releases it into the list.
    if (PyDict_SetItem(dict.get(), names[i].get(), value->get()) < 0) python_api_failed();
  }
  return dict;
}

// Execution stats are always present, unlike the optional sub-results, so this returns a bare
// OwnedRef and needs no VR_TRY.
OwnedRef execution_stats_to_py_dict(const GqlExecutionStats& s) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "rows_returned", u64(s.rows_returned));
  put(d, "rows_matched", u64(s.rows_matched));
  put(d, "rows_after_filter", u64(s.rows_after_filter));
  put(d, "intermediate_bindings", u64(s.intermediate_bindings));
  put(d, "db_hits", u64(s.db_hits));
  put(d, "elapsed_us", optional_u64(s.elapsed_us));
  put(d, "warnings", text_list(s.warnings));
  return dict;
}

// A sub-result the engine's result may lack: None, or the converted record.
template <class Record, class Convert>
PyResult<OwnedRef> optional_record(const std::optional<Record>& record, Convert convert) {
  if (!record) return OwnedRef::borrow(Py_None);
  return convert(*record);
}

}  // namespace

PyResult<OwnedRef> gql_mutation_stats_to_py_dict(const GqlMutationStats& s) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  // Keys follow this list's order. Every count must share one type for the braced list to deduce a
  // single std::initializer_list, so a field of another type stops compilation.
  for (auto [key, count] :
       {std::pair{"rows_matched", s.rows_matched}, std::pair{"mutation_rows", s.mutation_rows},
        std::pair{"mutation_ops", s.mutation_ops}, std::pair{"nodes_created", s.nodes_created},
        std::pair{"nodes_updated", s.nodes_updated}, std::pair{"nodes_deleted", s.nodes_deleted},
        std::pair{"edges_created", s.edges_created}, std::pair{"edges_updated", s.edges_updated},
        std::pair{"edges_deleted", s.edges_deleted}, std::pair{"labels_added", s.labels_added},
        std::pair{"labels_removed", s.labels_removed}, std::pair{"properties_set", s.properties_set},
        std::pair{"properties_removed", s.properties_removed},
        std::pair{"skipped_null_targets", s.skipped_null_targets}, std::pair{"duplicate_targets", s.duplicate_targets},
        std::pair{"db_hits", s.db_hits}}) {
    put(d, key, u64(count));
  }
  put(d, "elapsed_us", optional_u64(s.elapsed_us));
  put(d, "warnings", text_list(s.warnings));
  return dict;
}

PyResult<OwnedRef> gql_schema_result_to_py_dict(const GqlSchemaStats& s) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "operation", make_str(s.operation));
  // The order is operation, these five counts, truncated, scan_limit_hit, elapsed_us, warnings.
  for (auto [key, count] :
       {std::pair{"targets_checked", s.targets_checked}, std::pair{"targets_published", s.targets_published},
        std::pair{"targets_dropped", s.targets_dropped}, std::pair{"checked_records", s.checked_records},
        std::pair{"violation_count", s.violation_count}}) {
    put(d, key, u64(count));
  }
  put(d, "truncated", boolean(s.truncated));
  put(d, "scan_limit_hit", boolean(s.scan_limit_hit));
  put(d, "elapsed_us", optional_u64(s.elapsed_us));
  put(d, "warnings", text_list(s.warnings));
  return dict;
}

PyResult<OwnedRef> gql_index_result_to_py_dict(const GqlIndexStats& s) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "operation", make_str(s.operation));
  put(d, "indexes_ensured", u64(s.indexes_ensured));
  put(d, "indexes_dropped", u64(s.indexes_dropped));
  put(d, "indexes_returned", u64(s.indexes_returned));
  put(d, "elapsed_us", optional_u64(s.elapsed_us));
  put(d, "warnings", text_list(s.warnings));
  return dict;
}

PyResult<OwnedRef> gql_execution_result_to_py_dict(const GqlExecutionResult& result, bool compact_rows) {
  OwnedRef dict = created(PyDict_New());
  PyObject* d = dict.get();
  put(d, "kind", make_str(gql_statement_kind_name(result.kind)));
  std::vector<OwnedRef> names;
  names.reserve(result.columns.size());
  // Each column name becomes a Python str exactly once, whatever the number of rows.
  for (const std::string& column : result.columns) names.push_back(make_str(column));
  OwnedRef columns = created(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The list gets its own reference to each name through PyList_SetItem, which steals it, while
    // names keeps its references for the row dicts built below.
    PyList_SetItem(columns.get(), static_cast<Py_ssize_t>(i), OwnedRef::borrow(names[i].get()).release());
  }
  put(d, "columns", std::move(columns));
  // If any row conversion fails, the function returns before the rows key exists.
  OwnedRef rows = created(PyList_New(static_cast<Py_ssize_t>(result.rows.size())));
  for (std::size_t i = 0; i < result.rows.size(); ++i) {
    PyResult<OwnedRef> row = row_to_py(result.rows[i], names, compact_rows);
    VR_TRY(row);
    PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(i), row->release());
  }
  put(d, "rows", std::move(rows));
  // next_cursor is None when the result carries no cursor.
  put(d, "next_cursor", result.next_cursor ? make_str(*result.next_cursor) : OwnedRef::borrow(Py_None));
  put(d, "stats", execution_stats_to_py_dict(result.stats));
  // Each of the four sub-results is None unless the engine's result holds it, and this includes
  // the plan, which exists only when one was requested.
  PyResult<OwnedRef> mutation = optional_record(result.mutation_stats, gql_mutation_stats_to_py_dict);
  VR_TRY(mutation);
  put(d, "mutation_stats", std::move(*mutation));
  PyResult<OwnedRef> schema = optional_record(result.schema_stats, gql_schema_result_to_py_dict);
  VR_TRY(schema);
  put(d, "schema_stats", std::move(*schema));
  PyResult<OwnedRef> index = optional_record(result.index_stats, gql_index_result_to_py_dict);
  VR_TRY(index);
  put(d, "index_stats", std::move(*index));
  PyResult<OwnedRef> plan = optional_record(result.plan, gql_plan_to_py_dict);
  VR_TRY(plan);
  put(d, "plan", std::move(*plan));
  return dict;
}

}  // namespace velvaroot::py
