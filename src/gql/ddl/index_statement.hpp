// Property-index statements of GQL: CREATE and DROP PROPERTY INDEX become an index declaration request
// handed to the coordinator; SHOW lists the declarations of one read view. Each answers with a small table
// of values, its index statistics and, on request, a plan that is built without touching the database.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "common/index_declaration.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/options.hpp"
#include "gql/lower/result.hpp"

namespace velvaroot {

class DatabaseEngine;

// CREATE or DROP after lowering.
struct GqlIndexRequest {
  std::string label;                                // as written
  std::vector<SecondaryIndexFieldManifest> fields;  // the ON fields in written order
  SourceSpan span;                                  // the statement's
  GqlIndexTargetKind target_kind = GqlIndexTargetKind::Node;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
};

// Label rules, then variable and field-kind checks, then the field-list rules; every refusal is a
// GqlSemantic InvalidParameter error whose message begins "GQL index DDL error: ".
Result<GqlIndexRequest> gql_lower_index_statement(const GqlIndexTarget& target, SecondaryIndexKind kind,
                                                  const SourceSpan& statement_span);

// The plan of an index statement: kind "index", the statement's columns, the index section, the
// side-effect note and the call's limits. Lowers CREATE and DROP first (their errors are returned) and
// reads nothing from the database.
Result<GqlExplainPlan> gql_explain_index_statement(const GqlIndexStatement& statement,
                                                   const GqlExecutionOptions& options);

// The rules an index statement meets before anything else, in this order: a cursor is refused
// (InvalidCursor "GQL index statements do not accept cursors"), then in ReadOnly mode CREATE and DROP are
// refused (InvalidOperation "GQL index management is not allowed in ReadOnly mode"); SHOW passes in both
// modes. Shared by the executor and explain.
Status gql_check_index_admission(const GqlIndexStatement& statement, const GqlExecutionOptions& options);

// Runs one index statement for execute_gql. `start` is the instant the call began (before parsing), for
// elapsed_us under the profile option.
Result<GqlExecutionResult> gql_execute_index_statement(DatabaseEngine& engine, const GqlIndexStatement& statement,
                                                       const GqlExecutionOptions& options,
                                                       std::chrono::steady_clock::time_point start);

// The result columns of CREATE, DROP and SHOW.
std::vector<std::string> gql_index_create_columns();
std::vector<std::string> gql_index_drop_columns();
std::vector<std::string> gql_index_show_columns();

// The `fields` value of a result row: one map per field in declaration order.
GqlValue gql_index_field_values(const std::vector<SecondaryIndexFieldManifest>& fields, bool edge);

}  // namespace velvaroot
