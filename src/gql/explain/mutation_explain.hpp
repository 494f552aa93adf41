// The explain of a mutation statement: how its finished mutation plan would run, said without running it.
// Explaining opens no write transaction, allocates no label token, appends nothing to the log, changes no
// memtable and queues no index work; the only thing it reads is the read view its read prefix is planned
// against. A failed explain leaves nothing behind.
#pragma once

#include <string_view>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/lower/mutation_plan.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/lower/result.hpp"

namespace velvaroot {

class Database;
struct QueryReadContext;  // query/node_planner.hpp

// The lines of one CREATE: per path, one line per node element ("CREATE NODE", or "USE NODE" for an alias
// bound earlier), then one per edge element ("CREATE EDGE"). Cannot fail.
std::vector<GqlMutationExplainOp> gql_explain_create_ops(const GqlMutationCreate& create);

// The lines of every operation of a finished plan, in plan order: a CREATE as above, a MERGE one line, SET
// and REMOVE one per item, DELETE and DETACH DELETE one per target. Cannot fail.
std::vector<GqlMutationExplainOp> gql_explain_mutation_ops(const GqlMutationPlan& plan);

// The plan of kind mutation for a finished plan (second pass done). The read prefix, when there is one, is
// lowered under the prefix options and planned against `ctx` as a read explain plans it (a profiled
// pipeline prefix runs one page, as a profiled read explain does); its error is the result. SKIP and LIMIT
// of the RETURN must be row-independent non-negative integers, SKIP at most max_skip ("SKIP/OFFSET value {}
// exceeds max_skip={}"). The caps are the options' limits as given.
Result<GqlExplainPlan> gql_explain_mutation(const QueryReadContext& ctx, const GqlMutationPlan& plan,
                                            const GqlParamMap& params, const GqlExecutionOptions& options);

// explain_gql's engine side for a mutation statement: a cursor is refused ("GQL mutation statements do not
// accept cursors"), then ReadOnly mode (GqlSemantic ReadOnlyViolation at `statement_span`); the statement
// is lowered with its parameters, one read view is admitted for the plan and given back. Nothing is staged
// or committed. "database is closed" when the database is.
Result<GqlExplainPlan> gql_explain_mutation_statement(Database& db, GqlMutationStatement statement,
                                                      const SourceSpan& statement_span, const GqlParamMap& params,
                                                      const GqlExecutionOptions& options);

}  // namespace velvaroot
