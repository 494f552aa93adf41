// The statistics dicts of a GQL write statement's result: mutation_stats, schema_stats and index_stats.
// Keys in a fixed order; counts as int, flags as bool, elapsed_us as int or None, warnings as a list of str
// (empty, never None).
#pragma once

#include "api/gql.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

PyResult<OwnedRef> gql_mutation_stats_to_py_dict(const GqlMutationStats& stats);
PyResult<OwnedRef> gql_schema_result_to_py_dict(const GqlSchemaStats& stats);
PyResult<OwnedRef> gql_index_result_to_py_dict(const GqlIndexStats& stats);

// The dict execute_gql returns: kind, columns, rows, next_cursor, stats (rows_returned, rows_matched,
// rows_after_filter, intermediate_bindings, db_hits, elapsed_us, warnings), mutation_stats, schema_stats,
// index_stats, plan; a sub-result the engine's result lacks is None. With `compact_rows` each row is a list
// of values in column order; otherwise a dict from column name to value, built by walking the names and
// the row's values side by side up to the shorter (a later column of the same name wins).
PyResult<OwnedRef> gql_execution_result_to_py_dict(const GqlExecutionResult& result, bool compact_rows);

}  // namespace velvaroot::py
