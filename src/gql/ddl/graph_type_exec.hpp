// Running one graph-type statement: ALTER / CHECK / DROP / SHOW of the current graph type and of node and
// edge schemas. The statement is checked against the cursor and ReadOnly rules, its parameters bound, it is
// lowered, optionally explained, and then exactly one schema operation of the engine runs; the engine's
// answer becomes a tabular result of kind schema with GqlSchemaStats.
//
// ALTER and DROP CURRENT GRAPH TYPE go through the engine's serialized write queue and block until the
// coordinator replies; CHECK and SHOW read one published read view and take no queue. Nothing is kept
// between calls, and when any step fails only the error comes back.
#pragma once

#include <chrono>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/params.hpp"
#include "gql/lower/result.hpp"

namespace velvaroot {

class DatabaseEngine;
struct GqlExecutionOptions;

// The rules a graph-type statement meets before anything else, in this order: a cursor is refused
// (InvalidCursor "GQL schema statements do not accept cursors"), then in ReadOnly mode the publishing forms
// (ALTER ADD / SET / DROP, DROP CURRENT GRAPH TYPE) are refused (InvalidOperation "GQL schema publication is
// not allowed in ReadOnly mode"). CHECK and SHOW pass in both modes. Shared by the executor and explain.
Status gql_check_graph_type_admission(const GqlGraphTypeStatement& statement, const GqlExecutionOptions& options);

// `start` is the monotonic instant the GQL call began; it serves only `elapsed_us` under the profile option.
Result<GqlExecutionResult> gql_execute_graph_type_statement(DatabaseEngine& engine, GqlGraphTypeStatement statement,
                                                            const GqlParamMap& params,
                                                            const GqlExecutionOptions& options,
                                                            std::chrono::steady_clock::time_point start);

}  // namespace velvaroot
