// explain_gql's engine side: how execute_gql would run one statement, without running it. The statement is
// parsed under the call's limits and routed by its kind to the lowering and explain steps of that kind;
// nothing is written, no cursor is produced and no result row is computed (except the one page a profiled
// pipeline explain runs). The explain never goes through the coordinator and never opens a write
// transaction, also for write statements: it only takes read views, each given back before it returns.
// Runs on the caller's thread without the interpreter lock and keeps nothing between calls.
#pragma once

#include <string_view>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/lower/result.hpp"

namespace velvaroot {

class Database;

// The rules a mutation meets before anything else, in this order: a cursor is refused (InvalidCursor "GQL
// mutation statements do not accept cursors"), then ReadOnly mode (GqlSemantic ReadOnlyViolation "GQL
// mutation statements are not allowed when mode is ReadOnly" at `statement_span`).
Status gql_check_mutation_admission(const SourceSpan& statement_span, const GqlExecutionOptions& options);

// A read's plan as execute_gql's include_plan shows it and explain_gql returns it: the read section with its
// columns and warnings lifted to the top, and the call's limits.
GqlExplainPlan gql_wrap_read_plan(GqlReadPlan read, const GqlExecutionOptions& options);

// The plan of the statement `text`. The statement kinds meet the same cursor and ReadOnly rules, in the same
// order, as when they run. Reads: the semantic checks, parameter binding and lowering as a run does them,
// then the read section built over one read view (none for a graph-row read whose LIMIT is 0). Graph-type and
// index statements are lowered and explained without a read view. Parse, semantic, parameter and lowering
// errors come back unchanged; "database is closed" when the engine is gone.
Result<GqlExplainPlan> gql_explain_statement(Database& db, std::string_view text, const GqlParamMap& params,
                                             const GqlExecutionOptions& options);

}  // namespace velvaroot
