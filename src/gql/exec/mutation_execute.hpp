// A GQL mutation statement's plan from its checks to its commit: the check that its read part can run, and
// the executor that runs the whole statement in one write transaction. (Lowering: gql_mutation_statement.)
//
// Every check that can fail on the statement's own text runs before the transaction opens; the read part,
// the operations and the RETURN's ordering read the transaction's snapshot; nothing is written unless the
// commit succeeds. After a commit only the RETURN projection can still fail, and the writes then stay.
#pragma once

#include <chrono>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/lower/result.hpp"

namespace velvaroot {

class Database;

// Compiles the plan's read part as its page would and drops the result, so that a read part that cannot
// run fails before anything is written (a pipeline's error mapped as a read's would be).
Status gql_check_mutation_prefix(const GqlMutationPlan& plan);

// Runs the plan in one write transaction and fills the whole result (kind Mutation). `start` is the
// instant the statement call began, for elapsed_us under profile.
Result<GqlExecutionResult> gql_execute_mutation(Database& db, const GqlMutationPlan& plan, const GqlParamMap& params,
                                                const GqlExecutionOptions& options,
                                                std::chrono::steady_clock::time_point start);

}  // namespace velvaroot
