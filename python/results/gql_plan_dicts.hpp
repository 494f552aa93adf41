// The plan of one GQL statement as Python data: the dict explain_gql returns and execute_gql puts under
// "plan" with include_plan. Keys are inserted in a fixed order that is part of the format, and every key
// listed is always present: a section a plan lacks is None, an absent optional text or count is None, an
// empty list stays an empty list.
//
//   plan      kind, columns, read, mutation, schema, index, caps, warnings, notes
//   read      columns, target, native_plan, pushed_down, residual, projection, row_ops, caps, warnings
//             (read caps: allow_full_scan, max_rows, max_intermediate_bindings, max_skip, max_query_bytes,
//             max_param_bytes, max_ast_depth, max_literal_items)
//   schema    operation, targets (target_kind, label, action), replaces_entire_catalog, publishes_manifest,
//             validates_existing_data, uses_core_write_queue, side_effect_free,
//             options (max_violations, chunk_size, scan_limit)
//   index     operation, targets (target_kind, label, fields (source, key, field), kind, action, compound),
//             uses_core_write_queue, publishes_manifest, creates_labels, schedules_background_build,
//             drops_index_data_async, side_effect_free
//   caps      allow_full_scan, then the twenty-one limits from max_rows to max_skip, max_path_hops between
//             max_frontier and max_paths_per_start
//
// Runs with the interpreter lock held after the engine has returned; the first failure of the interpreter
// abandons the whole dict.
#pragma once

#include "api/gql.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

PyResult<OwnedRef> gql_plan_to_py_dict(const GqlExplainPlan& plan);
PyResult<OwnedRef> native_plan_to_py_dict(const GqlReadPlan& read);
PyResult<OwnedRef> gql_schema_plan_to_py_dict(const GqlSchemaPlan& schema);
PyResult<OwnedRef> gql_index_plan_to_py_dict(const GqlIndexPlan& index);
PyResult<OwnedRef> gql_options_to_py_dict(const GqlExplainCaps& caps);

}  // namespace velvaroot::py
