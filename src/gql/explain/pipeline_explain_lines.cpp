/*
 * Turns a graph pipeline's explain record plus the lowering's description into the read section of
 * a GQL plan. Projection lines are emitted in the record's order: stages, then their nested
 * graph-row parts, then the row operations, then the cursor. The coarse row-op list is inferred
 * from the kinds of the record's row operations.
 */
#include "gql/explain/pipeline_explain_lines.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "gql/parser/ast.hpp"
#include "gql/check/options.hpp"
#include "gql/check/render.hpp"
#include "pipeline/pipeline_explain.hpp"

namespace velvaroot {

namespace {

std::string_view bool_text(bool value) {
  return value ? "true" : "false";
}

// True when any row operation's kind satisfies the predicate; an empty list gives false.
bool any_row_op(const std::vector<GraphExplainRowOp>& ops, auto&& matches) {
  return std::any_of(ops.begin(), ops.end(), [&](const GraphExplainRowOp& op) { return matches(op.kind); });
}

}  // namespace

GqlReadNativePlan graph_pipeline_explain_lines(const GqlReadDescription& description,
                                               const GraphPipelineExplain& explain,
                                               const GqlExecutionOptions& options) {
  GqlReadNativePlan plan;

  plan.warnings.assign(description.warnings.begin(), description.warnings.end());
  plan.warnings.insert(plan.warnings.end(), explain.warnings.begin(), explain.warnings.end());
  std::sort(plan.warnings.begin(), plan.warnings.end());
  plan.warnings.erase(std::unique(plan.warnings.begin(), plan.warnings.end()), plan.warnings.end());

  std::vector<std::string>& lines = plan.projection;
  for (const GraphPipelineStageExplain& stage : explain.stages) {
    lines.push_back(fmt::format("graph pipeline stage {}: {}: {}", stage.index, stage.kind, stage.detail));
    for (const std::string& note : stage.notes) lines.push_back(fmt::format("graph pipeline stage note: {}", note));
    // A stage without a graph-row explain contributes only its stage line and notes.
    if (!stage.graph_row.has_value()) continue;
    for (const GraphRowPlanNode& step : stage.graph_row->plan) {
      lines.push_back(fmt::format("nested graph row plan: stage {}: {}: {}", stage.index, step.kind, step.detail));
    }
    for (const GraphRowOp& op : stage.graph_row->row_ops) {
      lines.push_back(fmt::format("nested graph row row op: stage {}: {}: {}", stage.index, op.kind, op.detail));
    }
  }
  for (const GraphExplainRowOp& op : explain.row_ops) {
    lines.push_back(fmt::format("graph pipeline row op: {}: {}", op.kind, op.detail));
  }
  // The cursor line is always the last projection line.
  lines.push_back(fmt::format(
      "graph pipeline cursor: supplied={}, codec_implemented={}, message={}", bool_text(explain.cursor.supplied),
      bool_text(explain.cursor.codec_implemented),
      explain.cursor.message.empty() ? std::string_view("none") : std::string_view(explain.cursor.message)));

  plan.columns = explain.columns;
  plan.pushed_down.assign(description.pushed_down.begin(), description.pushed_down.end());
  for (const GqlExpr& predicate : description.residual) {
    plan.residual.push_back(fmt::format("residual filter: {}", gql_render_expr(predicate)));
  }

  const auto& ops = explain.row_ops;
  // Filter matches any kind that contains the word, while Sort, Skip and Limit need an exact kind.
  // The resulting list always runs in the order residual, sort, skip, limit, projection, whatever
  // order the pipeline ran them in.
  if (any_row_op(ops, [](const std::string& k) { return k.find("Filter") != std::string::npos; })) {
    plan.row_ops.push_back(NativePlanRowOp::ResidualFilter);
  }
  if (any_row_op(ops, [](const std::string& k) { return k == "Sort"; })) plan.row_ops.push_back(NativePlanRowOp::Sort);
  if (any_row_op(ops, [](const std::string& k) { return k == "Skip"; })) plan.row_ops.push_back(NativePlanRowOp::Skip);
  if (any_row_op(ops, [](const std::string& k) { return k == "Limit"; })) {
    plan.row_ops.push_back(NativePlanRowOp::Limit);
  }
  plan.row_ops.push_back(NativePlanRowOp::Projection);

  plan.target = GqlReadTargetKind::GraphPipelineQuery;
  plan.native_plan = nullptr;
  plan.caps = gql_read_plan_caps(options);
  return plan;
}

}  // namespace velvaroot
