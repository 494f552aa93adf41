/*
 * Converts a call's GQL mode to and from its option text, and lists the twenty numeric execution
 * limits of an options record by name. gql_mode_from_text accepts only the two exact spellings
 * that gql_mode_name produces, so naming a mode and parsing the name gives the same mode back.
 */
#include "gql/check/options.hpp"

#include <fmt/format.h>

namespace velvaroot {

std::string_view gql_mode_name(GqlMode mode) noexcept {
  // Every value other than ReadOnly is named "auto".
  return mode == GqlMode::ReadOnly ? "read_only" : "auto";
}

std::expected<GqlMode, std::string> gql_mode_from_text(std::string_view text) {
  if (text == "auto") return GqlMode::Auto;
  if (text == "read_only") return GqlMode::ReadOnly;
  // The rejected text is echoed exactly as given, so a wrong case such as 'Auto' shows up as the
  // caller wrote it.
  return std::unexpected(fmt::format("GQL mode must be 'auto' or 'read_only', got '{}'", text));
}

std::array<GqlExecutionLimit, kGqlExecutionLimitCount> gql_execution_limits(const GqlExecutionOptions& o) {
  // The double braces initialise the std::array's inner C array. An extra entry fails to compile,
  // and a missing one would leave a trailing limit with an empty name and value zero.
  return {{
      {"max_rows", o.max_rows},
      {"max_cursor_bytes", o.max_cursor_bytes},
      {"max_mutation_rows", o.max_mutation_rows},
      {"max_mutation_ops", o.max_mutation_ops},
      {"max_pipeline_rows", o.max_pipeline_rows},
      {"max_groups", o.max_groups},
      {"max_collect_items", o.max_collect_items},
      {"max_union_branches", o.max_union_branches},
      {"max_subquery_invocations", o.max_subquery_invocations},
      {"max_subquery_depth", o.max_subquery_depth},
      {"max_shortest_path_pairs", o.max_shortest_path_pairs},
      {"max_query_bytes", o.max_query_bytes},
      {"max_param_bytes", o.max_param_bytes},
      {"max_ast_depth", o.max_ast_depth},
      {"max_literal_items", o.max_literal_items},
      {"max_intermediate_bindings", o.max_intermediate_bindings},
      {"max_frontier", o.max_frontier},
      {"max_paths_per_start", o.max_paths_per_start},
      {"max_order_materialization", o.max_order_materialization},
      {"max_skip", o.max_skip},
  }};
}

}  // namespace velvaroot
