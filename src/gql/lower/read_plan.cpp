/*
 * Turns read-target kinds and plan row operations into the names an explain shows, and copies a
 * read plan's caps out of the execution options. Each name function switches over every enumerator
 * and returns a fixed fallback after the switch.
 */
#include "gql/lower/read_plan.hpp"

#include "gql/check/options.hpp"

namespace velvaroot {

std::string_view gql_read_target_kind_name(GqlReadTargetKind kind) noexcept {
  switch (kind) {
    case GqlReadTargetKind::NodeQuery:
      return "node_query";
    case GqlReadTargetKind::EdgeQuery:
      return "edge_query";
    case GqlReadTargetKind::GraphRowQuery:
      return "graph_row_query";
    case GqlReadTargetKind::GraphPipelineQuery:
      return "graph_pipeline_query";
  }
  // Reached only for a value outside the enumeration; it reports as the graph-row kind.
  return "graph_row_query";
}

std::string_view native_plan_row_op_name(NativePlanRowOp op) noexcept {
  switch (op) {
    case NativePlanRowOp::ResidualFilter:
      return "residual_filter";
    case NativePlanRowOp::Projection:
      return "projection";
    case NativePlanRowOp::Sort:
      return "sort";
    case NativePlanRowOp::Skip:
      return "skip";
    case NativePlanRowOp::Limit:
      return "limit";
  }
  return "projection";
}

// The braces fill GqlReadPlanCaps by position, so this order must match its declaration order.
GqlReadPlanCaps gql_read_plan_caps(const GqlExecutionOptions& o) noexcept {
  return {o.allow_full_scan, o.max_rows,      o.max_intermediate_bindings, o.max_skip, o.max_query_bytes,
          o.max_param_bytes, o.max_ast_depth, o.max_literal_items};
}

}  // namespace velvaroot
