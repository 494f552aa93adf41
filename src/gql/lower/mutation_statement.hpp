// A parsed mutation statement made into a finished mutation plan, for execution and for explain alike:
// the first pass, the binding of every parameter the statement references, then the second pass with the
// read prefix lowered as a read. Nothing here touches the database.
#pragma once

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/lower/read.hpp"

namespace velvaroot {

// The options a read prefix is lowered and run under: no cursor (a mutation never resumes a page), and
// max_rows one above max_mutation_rows, enough to notice a prefix with too many rows.
GqlExecutionOptions gql_mutation_prefix_options(const GqlExecutionOptions& options);

// The rebuilt read prefix as a read: semantic checks, parameter binding and read lowering under the prefix
// options given. Their errors come back unchanged.
Result<GqlLoweredRead> gql_lower_mutation_prefix_read(GqlQuery query, const GqlParamMap& params,
                                                      const GqlExecutionOptions& prefix_options);

// The prefix lowering of the second pass, built on gql_lower_mutation_prefix_read.
GqlMutationPrefixLowering gql_mutation_prefix_lowering();

// gql_lower_mutation, gql_bind_parameters over the plan's referenced parameters, then
// gql_lower_mutation_rows with the read prefix lowered. The first failure is returned unchanged.
Result<GqlMutationPlan> gql_lower_mutation_statement(GqlMutationStatement statement, const GqlParamMap& params,
                                                     const GqlExecutionOptions& options);

}  // namespace velvaroot
