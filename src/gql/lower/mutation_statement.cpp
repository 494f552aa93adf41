/*
 * Builds a mutation plan in three steps and stops at the first failure. gql_lower_mutation runs
 * the first pass. The parameters that pass references are then bound against the caller's options.
 * Last, gql_lower_mutation_rows is handed a callback that lowers the rebuilt read prefix as an
 * ordinary read under the prefix options. For non-pipeline targets, that callback also prepares
 * the graph-row page before any transaction exists.
 */
#include "gql/lower/mutation_statement.hpp"

#include <limits>
#include <memory>
#include <utility>
#include <variant>

namespace velvaroot {

GqlExecutionOptions gql_mutation_prefix_options(const GqlExecutionOptions& options) {
  GqlExecutionOptions prefix = options;
  // A prefix always starts from the first row, so a cursor meant for the statement's own result is
  // dropped.
  prefix.cursor.reset();
  // With max_mutation_rows 1000, max_rows becomes 1001, so a 1001st prefix row shows the limit was
  // passed. At the uint64 maximum, adding 1 would wrap to 0, so the maximum is kept.
  prefix.max_rows = options.max_mutation_rows == std::numeric_limits<std::uint64_t>::max()
                        ? options.max_mutation_rows
                        : options.max_mutation_rows + 1;
  return prefix;
}

Result<GqlLoweredRead> gql_lower_mutation_prefix_read(GqlQuery query, const GqlParamMap& params,
                                                      const GqlExecutionOptions& prefix_options) {
  auto prepared = gql_prepare_read_statement(std::move(query), params);
  if (!prepared) return fail(std::move(prepared.error()));
  // Binding runs under the prefix options before read lowering, so a binding error is reported
  // without lowering anything.
  if (auto bound = gql_bind_parameters(prepared->parameter_names, prepared->parameter_spans, params, prefix_options);
      !bound) {
    return fail(std::move(bound.error()));
  }
  return gql_lower_read_statement(*prepared, params, prefix_options);
}

GqlMutationPrefixLowering gql_mutation_prefix_lowering() {
  return [](GqlQuery query, const GqlParamMap& params,
            const GqlExecutionOptions& prefix_options) -> Result<GqlLoweredMutationPrefix> {
    auto read = gql_lower_mutation_prefix_read(std::move(query), params, prefix_options);
    if (!read) return fail(std::move(read.error()));
    // Pipeline targets skip this step. For the others, a page-preparation error is returned before
    // the shared lowered read is built.
    if (!std::holds_alternative<GraphPipelineQuery>(read->target)) {
      // Configured here, before any transaction opens: its keys and window depend only on the statement.
      auto page = gql_prepare_graph_row_page(*read, params, prefix_options);
      if (!page) return fail(std::move(page.error()));
    }
    // The target and notes are copied out before *read is moved into the shared const read, since
    // after the move they would be taken from a moved-from object.
    GqlLoweredMutationPrefix out{read->target, read->notes, nullptr};
    out.lowered = std::make_shared<const GqlLoweredRead>(std::move(*read));
    return out;
  };
}

Result<GqlMutationPlan> gql_lower_mutation_statement(GqlMutationStatement statement, const GqlParamMap& params,
                                                     const GqlExecutionOptions& options) {
  auto first = gql_lower_mutation(std::move(statement), params);
  if (!first) return fail(std::move(first.error()));
  // This first binding uses the caller's full options; the prefix callback binds the prefix's
  // parameters again under prefix options.
  if (auto bound = gql_bind_parameters(first->parameter_names, first->parameter_spans, params, options); !bound) {
    return fail(std::move(bound.error()));
  }
  return gql_lower_mutation_rows(std::move(*first), params, options, gql_mutation_prefix_lowering());
}

}  // namespace velvaroot
