/*
 * Builds the read section of a GQL explain for a lowered read. gql_build_read_plan dispatches on
 * the read's target. A pipeline target is compiled and its cursor decoded; it then either runs one
 * page, when profiling, or is only explained, and its record is rendered through
 * graph_pipeline_explain_lines. A graph-row target is normalized, its cursor decoded and checked,
 * and then explained. Its selected-field lines are collected, sorted and deduplicated, then
 * followed by plan, row-op, order, cursor, caps and note lines in a fixed order.
 * gql_explain_read_text gives a text-only plan that needs no read context.
 */
#include "gql/explain/read_explain.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "gql/check/options.hpp"
#include "gql/explain/pipeline_explain_lines.hpp"
#include "gql/check/render.hpp"
#include "pipeline/pipeline_entry.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/cursor_checks.hpp"
#include "rows/exec/page.hpp"
#include "rows/plan/row_explain.hpp"

namespace velvaroot {
namespace {

std::string_view read_bool_text(bool v) { return v ? "true" : "false"; }

// Sorts by bytes and drops adjacent duplicates.
void sort_unique_lines(std::vector<std::string> &lines) {
  std::ranges::sort(lines);
  auto tail = std::ranges::unique(lines);
  lines.erase(tail.begin(), tail.end());
}

// The text of each pushed-down note, in lowering order.
std::vector<std::string> pushed_down_texts(const GqlLoweredRead& read) {
  std::vector<std::string> out;
  for (const GqlLoweringNote& note : read.pushed_down) out.push_back(note.text);
  return out;
}

// The lists both builders share: columns, pushed-down and residual texts, row operations, caps.
GqlReadPlan common_lists(const GqlLoweredRead& read, const std::vector<GqlReadColumn>& columns,
                         const GqlExecutionOptions& options) {
  GqlReadPlan plan;
  for (const GqlReadColumn& column : columns) plan.columns.push_back(column.name);
  plan.pushed_down = pushed_down_texts(read);
  for (const GqlExpr& predicate : read.residual) {
    plan.residual.push_back(fmt::format("residual filter: {}", gql_render_expr(predicate)));
  }
  plan.row_ops = gql_read_row_ops(read);
  plan.caps = gql_read_plan_caps(options);
  plan.native_plan = nullptr;
  return plan;
}

// Order keys are numbered from 1; the second key, descending on a property, gives "order key 2:
// <rendered expr> Desc".
void column_and_key_lines(std::vector<std::string>& lines, const std::vector<GqlReadColumn>& columns,
                          const std::vector<GqlOrderItem>& keys) {
  for (const GqlReadColumn& column : columns) lines.push_back(fmt::format("output column: {}", column.name));
  for (std::size_t k = 0; k < keys.size(); ++k) {
    lines.push_back(
        fmt::format("order key {}: {} {}", k + 1, gql_render_expr(keys[k].expr), keys[k].descending ? "Desc" : "Asc"));
  }
}

// The binding an output expression reads: itself, or the binding under a property or field access.
std::string read_binding(const GraphExpr& expr) {
  // Any other expression yields the literal name "expr", so selections under several such items
  // share that name.
  return std::visit(
      [](const auto& node) -> std::string {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, GraphExprBinding> || std::is_same_v<T, GraphExprProperty> ||
                      std::is_same_v<T, GraphExprNodeField> || std::is_same_v<T, GraphExprEdgeField> ||
                      std::is_same_v<T, GraphExprPathField>) {
          return node.alias;
        } else {
          return "expr";
        }
      },
      expr.storage());
}

void node_selection_lines(std::vector<std::string>& lines, const std::string& name,
                          const GraphSelectedNodeProjection& s) {
  // A field line is emitted only when its flag is set. The order here does not reach the output,
  // because graph_row_plan sorts the group afterwards.
  auto field = [&](bool on, std::string_view word) {
    if (on) lines.push_back(fmt::format("output selected field: {}.{}", name, word));
  };
  field(s.id, "id");
  field(s.labels, "labels");
  field(s.key, "key");
  graph_row_explain_selected_props(lines, name, s.props);
  field(s.weight, "weight");
  field(s.created_at, "created_at");
  field(s.updated_at, "updated_at");
  field(selects_dense(s.vectors), "dense_vector");
  field(selects_sparse(s.vectors), "sparse_vector");
}

void edge_selection_lines(std::vector<std::string>& lines, const std::string& name,
                          const GraphSelectedEdgeProjection& s) {
  auto field = [&](bool on, std::string_view word) {
    if (on) lines.push_back(fmt::format("output selected field: {}.{}", name, word));
  };
  field(s.id, "id");
  field(s.from, "from");
  field(s.to, "to");
  field(s.label, "label");
  graph_row_explain_selected_props(lines, name, s.props);
  field(s.weight, "weight");
  field(s.created_at, "created_at");
  field(s.updated_at, "updated_at");
  field(s.valid_from, "valid_from");
  field(s.valid_to, "valid_to");
}

void selection_lines(std::vector<std::string>& lines, const std::string& name, const GraphSelectedProjection& sel) {
  if (const auto* node = std::get_if<GraphSelectedNodeProjection>(&sel))
    return node_selection_lines(lines, name, *node);
  if (const auto* edge = std::get_if<GraphSelectedEdgeProjection>(&sel))
    return edge_selection_lines(lines, name, *edge);
  // Any selection that is neither node nor edge is a path; its edges are reported as
  // "relationships".
  const auto& path = std::get<GraphSelectedPathProjection>(sel);
  if (path.node_ids) lines.push_back(fmt::format("output selected field: {}.node_ids", name));
  if (path.edge_ids) lines.push_back(fmt::format("output selected field: {}.edge_ids", name));
  if (path.nodes) lines.push_back(fmt::format("output selected field: {}.nodes", name));
  if (path.edges) lines.push_back(fmt::format("output selected field: {}.relationships", name));
}

// Only a plain binding that the compiled scope can look up and resolve gets a line; any failed
// step, or a slot kind other than node, edge or path, emits nothing.
void element_line(std::vector<std::string>& lines, const CompiledGraphRowQuery& compiled, const GraphExpr& expr,
                  bool include_vectors) {
  const auto* binding = std::get_if<GraphExprBinding>(&expr.storage());
  if (binding == nullptr) return;
  const auto ref = compiled.scope.lookup(binding->alias);
  if (!ref) return;
  const auto index = compiled.scope.resolve(*ref);
  if (!index) return;
  switch (compiled.scope.slots()[*index].kind) {
    case GraphRowSlotKind::Node:
      lines.push_back(fmt::format("output selected field: node element {} ({})", binding->alias,
                                  include_vectors ? "vectors included" : "vectors omitted"));
      break;
    case GraphRowSlotKind::Edge:
      lines.push_back(fmt::format("output selected field: edge element {}", binding->alias));
      break;
    case GraphRowSlotKind::Path:
      lines.push_back(fmt::format("output selected field: path element {}", binding->alias));
      break;
    default:
      break;
  }
}

Result<GqlReadPlan> graph_row_plan(const QueryReadContext& ctx, const GqlLoweredRead& read,
                                   const std::vector<GqlReadColumn>& columns, const std::vector<GqlOrderItem>& keys,
                                   const GqlExecutionOptions& options) {
  GqlReadPlan plan = common_lists(read, columns, options);
  plan.target = GqlReadTargetKind::GraphRowQuery;
  plan.warnings = read.warnings;

  // Normalization, cursor decoding, resuming and explaining each stop the plan at their first
  // error.
  auto compiled = gql_normalize_graph_row_target(read);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  const GraphRowQuery& request = std::get<GqlGraphRowTarget>(read.target).query;
  auto cursor = graph_row_cursor_decode(request.page, request.options);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  // The same checks a page makes before it reads: a cursor from another time point or skip is refused here
  // too.
  if (auto resumed = graph_row_resume_from_cursor(*cursor, request.page, request.at_epoch); !resumed) {
    return std::unexpected(std::move(resumed.error()));
  }
  // The run context takes the current wall-clock milliseconds at explain time.
  const GraphRowRunContext run = graph_row_run_context(*cursor, request, now_millis_i64());
  auto explain = graph_row_explain(ctx, *compiled, run, *cursor);
  if (!explain) return std::unexpected(std::move(explain.error()));

  // The read's warnings, set above, are merged with the explain's warnings and then deduplicated.
  plan.warnings.insert(plan.warnings.end(), explain->warnings.begin(), explain->warnings.end());
  sort_unique_lines(plan.warnings);

  // Selection lines from every source are gathered here, then sorted and deduplicated. A field
  // needed by several items therefore appears once, and lines follow byte order rather than RETURN
  // order.
  std::vector<std::string> group;
  const bool vectors = options.include_vectors;
  graph_row_explain_output_needs(group, "residual selected field", compiled->output_needs.residual, vectors);
  graph_row_explain_output_needs(group, "order selected field", compiled->output_needs.order, vectors);
  graph_row_explain_output_needs(group, "output selected field", compiled->output_needs.output, vectors);
  for (const GraphProjectItem& item : compiled->resolved_return_items) {
    graph_row_explain_output_fields(group, item.expr);
    if (const auto* selected = std::get_if<GraphSelectedProjection>(&item.projection)) {
      selection_lines(group, read_binding(item.expr), *selected);
    }
    element_line(group, *compiled, item.expr, vectors);
  }
  column_and_key_lines(group, columns, keys);
  sort_unique_lines(group);

  // After the sorted group come the plan steps and row operations in explain order, then the fixed
  // order, cursor and caps lines, then the notes; none of these are sorted.
  plan.projection = std::move(group);
  for (const GraphRowPlanNode& step : explain->plan) {
    plan.projection.push_back(fmt::format("graph row plan: {}: {}", step.kind, step.detail));
  }
  for (const GraphRowOp& op : explain->row_ops) {
    plan.projection.push_back(fmt::format("graph row row op: {}: {}", op.kind, op.detail));
  }
  plan.projection.push_back(fmt::format(
      "graph row order: explicit={}, items={}, stable_logical_row_key={}",
      read_bool_text(explain->order.explicit_order), explain->order.items,
      read_bool_text(explain->order.stable_logical_row_key)));
  plan.projection.push_back(fmt::format(
      "graph row cursor: supplied={}, codec_implemented={}, message={}",
      read_bool_text(explain->cursor.supplied),
      read_bool_text(explain->cursor.codec_implemented),
      explain->cursor.message.empty() ? std::string("none")
                                      : explain->cursor.message));
  const GraphRowExplainCaps& caps = explain->caps;
  plan.projection.push_back(fmt::format(
      "graph row caps: allow_full_scan={}, max_frontier={}, "
      "max_intermediate_bindings={}, "
      "max_order_materialization={}, max_page_limit={}, max_cursor_bytes={}, "
      "max_query_bytes={}",
      read_bool_text(caps.allow_full_scan), caps.max_frontier,
      caps.max_intermediate_bindings, caps.max_order_materialization,
      caps.max_page_limit, caps.max_cursor_bytes, caps.max_query_bytes));
  for (const std::string& note : explain->notes) plan.projection.push_back(fmt::format("graph row note: {}", note));
  return plan;
}

Result<GqlReadPlan> pipeline_plan(const QueryReadContext& ctx, const GqlLoweredRead& read,
                                  const GqlExecutionOptions& options) {
  // std::get requires a pipeline target, which gql_build_read_plan checks before calling here.
  const auto& request = std::get<GraphPipelineQuery>(read.target);
  auto compiled = graph_pipeline_compile(request);
  if (!compiled) return std::unexpected(gql_wrap_execution_error(std::move(compiled.error()), read));
  // A profiled explain reports the plan of the page it runs, which the page builds only when asked.
  compiled->options.include_plan = true;
  // A page without a cursor passes nullopt to resume.
  std::optional<GraphPipelineCursor> cursor;
  if (request.page.cursor) {
    auto decoded = graph_pipeline_cursor_decode(*request.page.cursor, compiled->options.max_cursor_bytes);
    if (!decoded) return std::unexpected(gql_wrap_execution_error(std::move(decoded.error()), read));
    cursor = std::move(*decoded);
  }
  // The skip check uses the compiled pipeline's own max_skip.
  auto resume = graph_pipeline_resume_from_cursor(std::move(cursor), request.page.skip, request.at_epoch,
                                                  compiled->options.max_skip);
  if (!resume) return std::unexpected(gql_wrap_execution_error(std::move(resume.error()), read));
  GraphPipelineExplain explain;
  // Profiling runs one real page against ctx; otherwise the pipeline is only explained.
  if (options.profile) {
    auto page = graph_pipeline_execute_page(ctx, *compiled, *resume);
    if (!page) return std::unexpected(gql_wrap_execution_error(std::move(page.error()), read));
    if (!page->plan) return std::unexpected(graph_pipeline_explain_no_plan_error());
    explain = std::move(*page->plan);
  } else {
    auto built = graph_pipeline_explain(ctx, *compiled, *resume);
    if (!built) return std::unexpected(gql_wrap_execution_error(std::move(built.error()), read));
    explain = std::move(*built);
  }
  // description borrows from read and pushed, and both outlive the call below.
  const std::vector<std::string> pushed = pushed_down_texts(read);
  const GqlReadDescription description{read.warnings, read.residual, pushed};
  return graph_pipeline_explain_lines(description, explain, options);
}

}  // namespace

// The order is fixed, with projection always last: a residual filter plus a LIMIT gives
// [ResidualFilter, Limit, Projection].
std::vector<NativePlanRowOp> gql_read_row_ops(const GqlLoweredRead& read) {
  std::vector<NativePlanRowOp> ops;
  if (!read.residual.empty()) ops.push_back(NativePlanRowOp::ResidualFilter);
  if (!read.order_by.empty()) ops.push_back(NativePlanRowOp::Sort);
  if (read.skip) ops.push_back(NativePlanRowOp::Skip);
  if (read.limit) ops.push_back(NativePlanRowOp::Limit);
  ops.push_back(NativePlanRowOp::Projection);
  return ops;
}

// Needs no read context. Cursors are not decoded or checked, projection holds only column and key
// lines, and the warnings stay as lowered, unsorted.
GqlReadPlan gql_explain_read_text(const GqlLoweredRead& read, const std::vector<GqlReadColumn>& columns,
                                  const std::vector<GqlOrderItem>& keys, const GqlExecutionOptions& options) {
  GqlReadPlan plan = common_lists(read, columns, options);
  plan.target = std::holds_alternative<GraphPipelineQuery>(read.target) ? GqlReadTargetKind::GraphPipelineQuery
                                                                        : GqlReadTargetKind::GraphRowQuery;
  column_and_key_lines(plan.projection, columns, keys);
  plan.warnings = read.warnings;
  return plan;
}

// The keys are used only by the graph-row path.
Result<GqlReadPlan> gql_build_read_plan(const QueryReadContext& ctx, const GqlLoweredRead& read,
                                        const std::vector<GqlReadColumn>& columns,
                                        const std::vector<GqlOrderItem>& keys, const GqlExecutionOptions& options) {
  if (std::holds_alternative<GraphPipelineQuery>(read.target)) return pipeline_plan(ctx, read, options);
  return graph_row_plan(ctx, read, columns, keys, options);
}

}  // namespace velvaroot
