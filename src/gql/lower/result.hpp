// The result of one GQL statement and its explain plan: what every statement route hands back to the
// caller. Each route fills the fields that belong to it and leaves the others absent or empty.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gql/parser/ast.hpp"
#include "gql/lower/graph_type_plan.hpp"
#include "gql/lower/index_plan.hpp"
#include "gql/lower/mutation_explain_plan.hpp"
#include "gql/check/options.hpp"
#include "gql/lower/read_plan.hpp"
#include "gql/lower/stats.hpp"
#include "gql/check/value.hpp"

namespace velvaroot {

// The limits of the call as explain shows them: the twenty limits from max_rows to max_skip in declaration
// order, then max_path_hops and allow_full_scan.
struct GqlExplainCaps {
  std::array<GqlExecutionLimit, kGqlExecutionLimitCount> limits{};
  std::uint8_t max_path_hops = 16;
  bool allow_full_scan = false;
};

GqlExplainCaps gql_explain_caps(const GqlExecutionOptions& options);

// One plan of one statement. Each kind fills its own section and leaves the others absent.
struct GqlExplainPlan {
  GqlStatementKind kind = GqlStatementKind::Query;
  std::vector<std::string> columns;
  std::optional<GqlReadPlan> read;
  std::optional<GqlMutationExplain> mutation;
  std::optional<GqlSchemaPlan> schema;
  std::optional<GqlIndexPlan> index;
  GqlExplainCaps caps;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

// At the Python boundary these seven form the `stats` mapping, in this order.
struct GqlExecutionStats {
  std::uint64_t rows_returned = 0;
  std::uint64_t rows_matched = 0;
  std::uint64_t rows_after_filter = 0;
  std::uint64_t intermediate_bindings = 0;
  std::uint64_t db_hits = 0;
  std::optional<std::uint64_t> elapsed_us;
  std::vector<std::string> warnings;
};

using GqlResultRow = std::vector<GqlValue>;

struct GqlExecutionResult {
  GqlStatementKind kind = GqlStatementKind::Query;
  std::vector<std::string> columns;
  std::vector<GqlResultRow> rows;  // one cell per column, in column order
  std::optional<std::string> next_cursor;
  GqlExecutionStats stats;
  std::optional<GqlExplainPlan> plan;
  std::optional<GqlMutationStats> mutation_stats;
  std::optional<GqlSchemaStats> schema_stats;
  std::optional<GqlIndexStats> index_stats;
};

// Microseconds on the monotonic clock since `start`, the instant the call began, for elapsed_us under the
// profile option: 0 when the clock shows no forward difference, absent when the value does not fit.
std::optional<std::uint64_t> gql_elapsed_us(std::chrono::steady_clock::time_point start);

}  // namespace velvaroot
