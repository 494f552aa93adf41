// The read part of a GQL explain plan: lists of text lines that describe how a lowered read runs, shared by
// the graph-row and the pipeline forms of a read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velvaroot {

struct GqlExecutionOptions;
struct QueryExplain;

// The engine request a read was lowered to; the GQL read builders produce only the last two.
enum class GqlReadTargetKind : std::uint8_t { NodeQuery, EdgeQuery, GraphRowQuery, GraphPipelineQuery };
// "node_query", "edge_query", "graph_row_query", "graph_pipeline_query".
std::string_view gql_read_target_kind_name(GqlReadTargetKind kind) noexcept;

// The row operations of a read plan, by code. A plan lists them in the order residual_filter, sort, skip,
// limit, projection (always present, last).
enum class NativePlanRowOp : std::uint8_t { ResidualFilter = 0, Projection = 1, Sort = 2, Skip = 3, Limit = 4 };
// "residual_filter", "projection", "sort", "skip", "limit".
std::string_view native_plan_row_op_name(NativePlanRowOp op) noexcept;

// The read limits a plan shows, in this order.
struct GqlReadPlanCaps {
  bool allow_full_scan = false;
  std::uint64_t max_rows = 0;
  std::uint64_t max_intermediate_bindings = 0;
  std::uint64_t max_skip = 0;
  std::uint64_t max_query_bytes = 0;
  std::uint64_t max_param_bytes = 0;
  std::uint64_t max_ast_depth = 0;
  std::uint64_t max_literal_items = 0;
};

// The caps of a read plan, taken from the call's options as given.
GqlReadPlanCaps gql_read_plan_caps(const GqlExecutionOptions& options) noexcept;

// Fields in the order callers see them.
struct GqlReadPlan {
  std::vector<std::string> columns;
  GqlReadTargetKind target = GqlReadTargetKind::GraphRowQuery;
  std::shared_ptr<const QueryExplain> native_plan;  // a node or edge query's own explain; null for GQL reads
  std::vector<std::string> pushed_down;
  std::vector<std::string> residual;    // "residual filter: {}" per residual predicate
  std::vector<std::string> projection;  // the plan's text lines
  std::vector<NativePlanRowOp> row_ops;
  GqlReadPlanCaps caps;
  std::vector<std::string> warnings;
};

// The read section of a GQL explain as the pipeline road fills it.
using GqlReadNativePlan = GqlReadPlan;

}  // namespace velvaroot
