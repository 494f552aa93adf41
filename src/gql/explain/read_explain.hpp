// The read section of a GQL explain plan for a lowered read: text lines saying which columns come out, how
// the rows are ordered, what was pushed down and what stays residual, and, with a read view, what the
// graph-row or pipeline planner would do. Nothing is executed except the one page a profiled pipeline
// explain runs.
#pragma once

#include <vector>

#include "common/engine_error.hpp"
#include "gql/lower/read.hpp"
#include "gql/lower/read_plan.hpp"

namespace velvaroot {

struct QueryReadContext;  // query/node_planner.hpp

// residual_filter, sort, skip, limit (each only when the read has one), then projection.
std::vector<NativePlanRowOp> gql_read_row_ops(const GqlLoweredRead& read);

// The plan of a read that never touches the database (its LIMIT is 0): "output column: {}" per column,
// then "order key {}: {} {}" per key (position from 1, GQL text, Asc or Desc). Cannot fail.
GqlReadPlan gql_explain_read_text(const GqlLoweredRead& read, const std::vector<GqlReadColumn>& columns,
                                  const std::vector<GqlOrderItem>& keys, const GqlExecutionOptions& options);

// The plan against an admitted read view. Graph-row form: the request is compiled, its cursor decoded and
// resumed as a run would, and the graph-row explain built; their errors come back unchanged. The needs,
// field, element, column and order-key lines are sorted and each kept once; the planner's plan, row
// operation, order, cursor, caps and note lines follow in their own order. Pipeline form: compiled,
// resumed and explained (with `profile`, one page is run and its plan used); errors pass through
// gql_wrap_execution_error.
Result<GqlReadPlan> gql_build_read_plan(const QueryReadContext& ctx, const GqlLoweredRead& read,
                                        const std::vector<GqlReadColumn>& columns,
                                        const std::vector<GqlOrderItem>& keys, const GqlExecutionOptions& options);

}  // namespace velvaroot
