// The options and parameters of execute_gql and explain_gql, from Python to the engine's records.
//
// Runs with the interpreter lock held, keeps no state and touches no database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/gql.hpp"
#include "core/py_errors.hpp"

namespace velvaroot::py {

// The keyword arguments of both methods as the argument binder extracted them; absent or None is nullopt
// and takes the default, any given value (0 included) is kept.
struct GqlOptionArgs {
  std::optional<std::string> mode;
  std::optional<bool> allow_full_scan;
  std::optional<std::uint64_t> max_rows;
  std::optional<std::string> cursor;
  std::optional<std::uint64_t> max_cursor_bytes;
  std::optional<std::uint64_t> max_mutation_rows;
  std::optional<std::uint64_t> max_mutation_ops;
  std::optional<std::uint64_t> max_pipeline_rows;
  std::optional<std::uint64_t> max_groups;
  std::optional<std::uint64_t> max_collect_items;
  std::optional<std::uint64_t> max_union_branches;
  std::optional<std::uint64_t> max_subquery_invocations;
  std::optional<std::uint64_t> max_subquery_depth;
  std::optional<std::uint64_t> max_shortest_path_pairs;
  std::optional<std::uint64_t> max_intermediate_bindings;
  std::optional<std::uint64_t> max_frontier;
  std::optional<std::uint8_t> max_path_hops;
  std::optional<std::uint64_t> max_paths_per_start;
  std::optional<std::uint64_t> max_order_materialization;
  std::optional<std::uint64_t> max_skip;
  std::optional<std::uint64_t> max_query_bytes;
  std::optional<std::uint64_t> max_param_bytes;
  std::optional<std::uint64_t> max_ast_depth;
  std::optional<std::uint64_t> max_literal_items;
  std::optional<bool> include_plan;
  std::optional<bool> profile;
  std::optional<bool> compact_rows;
  std::optional<bool> include_vectors;
};

// VelvaRootError "GQL mode must be 'auto' or 'read_only', got '{}'" for any other mode text.
PyResult<GqlExecutionOptions> gql_options_from_py(const GqlOptionArgs& args);

// The values of exactly the referenced names (ascending, distinct) that `params` (a dict, or null/None)
// holds; other keys are never read. Sizes are held to the options' max_param_bytes, max_literal_items
// and max_ast_depth, in totals over all referenced parameters. Errors: ValueError (limits, non-finite
// numbers), TypeError (unsupported type, non-str map key); the interpreter's own errors pass through.
PyResult<GqlParamMap> parse_gql_params(PyObject* params, const std::vector<std::string>& referenced,
                                       const GqlExecutionOptions& options);

// One value of the parameter `name` at `depth` (enclosing lists and maps), updating the running totals.
PyResult<GqlParamValue> gql_param_from_py(std::string_view name, PyObject* value, std::uint64_t depth,
                                          const GqlExecutionOptions& options, std::uint64_t& item_total,
                                          std::uint64_t& byte_total);

}  // namespace velvaroot::py
