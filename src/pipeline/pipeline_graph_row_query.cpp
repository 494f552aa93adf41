#include "pipeline/pipeline_graph_row_query.hpp"

#include <fmt/core.h>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_compile_internal.hpp"
#include "pipeline/pipeline_expr_analysis.hpp"
#include "pipeline/pipeline_params.hpp"
#include "rows/graph_compiled_query.hpp"

namespace velvaroot {

using pipeline_detail::error_of;
using pipeline_detail::invalid;

bool graph_pipeline_takes_graph_row_road(const GraphPipelineQuery& query) {
  if (query.stages.size() != 2) return false;
  const GraphPipelineMatchStage* match = query.stages[0].match();
  if (match == nullptr || match->optional || match->optional_candidate_where) return false;
  const GraphProjectStage* ret = query.stages[1].project();
  if (ret == nullptr || ret->kind != GraphProjectKind::Return) return false;
  if (ret->distinct || ret->where_ || ret->skip || ret->limit) return false;
  return !graph_project_stage_has_aggregates(*ret);
}

Result<GraphRowQuery> graph_pipeline_as_graph_row_query(const GraphPipelineQuery& query) {
  const GraphPipelineOptions& o = query.options;
  if (query.page.skip > o.max_skip) {
    return fail(invalid(fmt::format("graph pipeline page skip {} exceeds max_skip {}", query.page.skip, o.max_skip)));
  }
  const auto unsupported = [](std::string_view reason) {
    return fail(invalid(fmt::format("graph pipeline shape is not supported in CP34.1: {}", reason)));
  };
  const GraphPipelineMatchStage* match = query.stages.size() == 2 ? query.stages[0].match() : nullptr;
  const GraphProjectStage* ret = query.stages.size() == 2 ? query.stages[1].project() : nullptr;
  if (match == nullptr || ret == nullptr) return unsupported("expected exactly Match followed by terminal Project");
  if (match->optional) return unsupported("top-level optional Match stages are deferred");
  // The same refusal as the general road's compile: a candidate filter needs an optional Match.
  if (match->optional_candidate_where) {
    return fail(invalid("GraphPipelineMatchStage optional_candidate_where requires optional=true"));
  }
  if (ret->kind != GraphProjectKind::Return) return unsupported("terminal Project must have kind Return");
  if (ret->distinct) return unsupported("Project DISTINCT is deferred");
  if (ret->where_) return unsupported("Project WHERE filters are deferred");
  if (ret->skip || ret->limit) {
    return unsupported("Project-local SKIP/LIMIT are deferred; use GraphPipelineQuery.page for CP34.1");
  }
  if (Status st = graph_pipeline_check_nesting(query); !st) return error_of(st);
  if (Status st = graph_pipeline_check_node_aliases(match->nodes); !st) return error_of(st);
  if (Status st = graph_pipeline_check_piece_aliases(match->pieces); !st) return error_of(st);
  if (const auto* items = ret->items.items()) {
    if (items->empty()) return fail(invalid("graph pipeline Project items must not be empty"));
    for (const GraphProjectItem& item : *items) {
      if (!item.alias) continue;
      if (Status st = graph_pipeline_check_reserved_alias(*item.alias, "projection alias"); !st) return error_of(st);
    }
  }

  GraphRowQuery row;
  row.nodes = match->nodes;
  row.pieces = match->pieces;
  row.where_ = match->where_;
  if (const auto* items = ret->items.items()) row.return_items = *items;  // Star: RETURN * of the graph row
  row.order_by = ret->order_by;
  row.page = query.page;
  row.at_epoch = query.at_epoch;
  row.params = query.params;
  row.output = query.output;
  row.options.max_intermediate_bindings = std::min(o.max_pipeline_rows, o.max_intermediate_bindings);
  row.options.max_frontier = o.max_frontier;
  row.options.max_paths_per_start = o.max_paths_per_start;
  row.options.max_page_limit = o.max_rows;
  row.options.max_order_materialization = o.max_order_materialization;
  row.options.max_cursor_bytes = o.max_cursor_bytes;
  row.options.max_query_bytes = o.max_query_bytes;
  row.options.max_path_hops = o.max_path_hops;
  row.options.allow_full_scan = o.allow_full_scan;
  row.options.include_plan = o.include_plan;
  row.options.profile = o.profile;

  auto referenced = graph_row_resolve_params(row);
  if (!referenced) return error_of(referenced);
  GraphPipelineParamTotals totals;
  for (const auto& [name, value] : *referenced) {
    if (Status st = graph_pipeline_check_param_value(name, value, o, totals); !st) return error_of(st);
  }
  return row;
}

}  // namespace velvaroot
