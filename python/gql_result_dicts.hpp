// The statistics dicts of a GQL write statement's result: mutation_stats, schema_stats and index_stats.
// Keys in a fixed order; counts as int, flags as bool, elapsed_us as int or None, warnings as a list of str
// (empty, never None).
#pragma once

#include "api/gql.hpp"
#include "py_errors.hpp"
#include "py_ref.hpp"

namespace velvaroot::py {

PyResult<OwnedRef> gql_mutation_stats_to_py_dict(const GqlMutationStats& stats);
PyResult<OwnedRef> gql_schema_result_to_py_dict(const GqlSchemaStats& stats);
PyResult<OwnedRef> gql_index_result_to_py_dict(const GqlIndexStats& stats);

}  // namespace velvaroot::py
