/*
 * Lowers a UNION statement into a single pipeline stage that holds one nested query per branch,
 * and builds the nested pipeline queries used for branches and other nested kinds. A statement
 * without UNION goes straight to gql_lower_read_pipeline. Otherwise the branch count is checked
 * against max_union_branches, and every branch must share one ALL flag. Each branch is then
 * lowered: its residual predicates, notes, warnings and plan notes are appended to the union's
 * body, and its stages become a GraphPipelineQuery.
 */
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "gql/lower/lower_const.hpp"
#include "gql/lower/lower_pipeline.hpp"

namespace velvaroot {

// Copies the pipeline caps field by field; unlike the nested page limit, max_rows is passed on
// unclamped.
GraphPipelineOptions gql_pipeline_options(const GqlExecutionOptions& options) {
  GraphPipelineOptions out;
  out.allow_full_scan = options.allow_full_scan;
  out.max_rows = options.max_rows;
  out.max_pipeline_rows = options.max_pipeline_rows;
  out.max_groups = options.max_groups;
  out.max_collect_items = options.max_collect_items;
  out.max_union_branches = options.max_union_branches;
  out.max_subquery_invocations = options.max_subquery_invocations;
  out.max_subquery_depth = options.max_subquery_depth;
  out.max_shortest_path_pairs = options.max_shortest_path_pairs;
  out.max_intermediate_bindings = options.max_intermediate_bindings;
  out.max_frontier = options.max_frontier;
  out.max_path_hops = options.max_path_hops;
  out.max_paths_per_start = options.max_paths_per_start;
  out.max_order_materialization = options.max_order_materialization;
  out.max_skip = options.max_skip;
  out.max_cursor_bytes = options.max_cursor_bytes;
  out.max_query_bytes = options.max_query_bytes;
  out.max_param_bytes = options.max_param_bytes;
  out.max_ast_depth = options.max_ast_depth;
  out.max_literal_items = options.max_literal_items;
  out.include_plan = options.include_plan;
  out.profile = options.profile;
  return out;
}

GraphPipelineQuery gql_nested_pipeline_query(std::vector<GraphPipelineStage> stages, const GqlParamMap& params,
                                             const GqlExecutionOptions& options, GqlNestedQueryKind kind) {
  GraphPipelineQuery out;
  out.stages = std::move(stages);
  out.params = gql_params_to_graph_values(params);
  out.page.skip = 0;
  // An EXISTS check only needs to learn whether one row exists, so its limit is 1; other kinds
  // clamp max_rows to at least 1.
  out.page.limit = kind == GqlNestedQueryKind::Exists ? 1 : std::max<std::uint64_t>(options.max_rows, 1);
  out.output.mode = GraphOutputMode::Ids;
  // Only a union branch produces rows the caller sees in its own form.
  if (kind == GqlNestedQueryKind::UnionBranch) {
    out.output.compact_rows = options.compact_rows;
    out.output.include_vectors = options.include_vectors;
  }
  out.options = gql_pipeline_options(options);
  return out;
}

GraphPipelineQuery gql_build_pipeline_query(GqlLoweredBody body, const GqlParamMap& params,
                                            const GqlExecutionOptions& options) {
  // Every caller of this builds a union branch, so the branch keeps the caller's compact_rows and
  // include_vectors settings.
  return gql_nested_pipeline_query(std::move(body.stages), params, options, GqlNestedQueryKind::UnionBranch);
}

void gql_append_lowered_lists(GqlLoweredBody& target, const GqlLoweredBody& source) {
  // Residuals are cloned because the source is const. Each list is appended after the existing
  // entries, so earlier branches come first.
  for (const GqlExpr& predicate : source.residual) target.residual.push_back(gql_clone_expr(predicate));
  target.notes.insert(target.notes.end(), source.notes.begin(), source.notes.end());
  target.warnings.insert(target.warnings.end(), source.warnings.begin(), source.warnings.end());
  target.plan_notes.insert(target.plan_notes.end(), source.plan_notes.begin(), source.plan_notes.end());
}

Result<GqlLoweredBody> gql_lower_union(const GqlCheckedQuery& query, const GqlParamMap& params,
                                       const GqlExecutionOptions& options, std::uint64_t depth,
                                       GqlAliasKinds imported) {
  if (query.unions.empty()) return gql_lower_read_pipeline(query.stages, params, options, depth, std::move(imported));

  // Counted before anything is lowered: the branch count alone decides, whatever the branches hold.
  const std::uint64_t total = 1 + static_cast<std::uint64_t>(query.unions.size());
  if (total > options.max_union_branches) {
    return fail(EngineError::invalid_operation(fmt::format(
        "GQL UNION has {} branch(es), exceeding max_union_branches {}", total, options.max_union_branches)));
  }
  // The first branch has no flag of its own, so the first UNION sets the mode and every other
  // UNION must match it. `A UNION B UNION ALL C` therefore fails at the second UNION.
  const bool all = query.unions.front().all;
  for (const GqlCheckedUnionBranch& branch : query.unions) {
    if (branch.all != all) {
      return fail(EngineError::gql_unsupported(
          "mixed UNION modifiers", "mixing UNION and UNION ALL in one statement is not supported in this checkpoint",
          branch.span));
    }
  }

  GqlLoweredBody out;
  GraphUnionStage union_stage;
  union_stage.all = all;
  union_stage.branches.reserve(total);
  const auto add_branch = [&](const std::vector<GqlCheckedStage>& stages) -> Result<void> {
    // Every branch starts from the same imported names at the same depth: a union is no deeper than its
    // branches.
    auto body = gql_lower_read_pipeline(stages, params, options, depth, imported);
    if (!body) return fail(std::move(body.error()));
    // The lists are appended before the body is moved into the query; in the other order they
    // would be read from a moved-from body.
    gql_append_lowered_lists(out, *body);
    union_stage.branches.push_back(gql_build_pipeline_query(std::move(*body), params, options));
    return {};
  };
  // query.stages is the first branch, and the union branches follow in order. The first failure
  // returns, and the partly built body is dropped.
  if (auto ok = add_branch(query.stages); !ok) return fail(std::move(ok.error()));
  for (const GqlCheckedUnionBranch& branch : query.unions) {
    if (auto ok = add_branch(branch.stages); !ok) return fail(std::move(ok.error()));
  }
  // The stages of out hold only the union stage, while the residuals gathered from the branches
  // stay in out.residual.
  out.stages.push_back(GraphPipelineStage{std::move(union_stage)});
  return out;
}

}  // namespace velvaroot
