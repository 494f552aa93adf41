#include "pipeline/pipeline_graph_row_query.hpp"

#include <fmt/core.h>

#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_compile_internal.hpp"
#include "pipeline/pipeline_expr_analysis.hpp"
#include "pipeline/pipeline_expr_rebuild.hpp"
#include "pipeline/pipeline_params.hpp"
#include "rows/graph_compiled_query.hpp"

namespace velvaroot {

using pipeline_detail::error_of;
using pipeline_detail::invalid;

namespace {

// A RETURN's ORDER BY reads the output columns on the general road, while the graph-row query orders by the
// pattern's bindings: a read of a return item's alias becomes a read of what the item returns, so that both
// roads order alike. The alias of a computed item becomes its expression; a property or field read through
// the alias of an item that returns a binding reads through that binding. Other reads stay as written.
class ItemAliasRewriter {
 public:
  explicit ItemAliasRewriter(const std::vector<GraphProjectItem>& items) {
    for (const GraphProjectItem& item : items) {
      auto alias = graph_pipeline_check_project_alias(item);
      if (alias) outputs_.push_back({std::move(*alias), &item.expr});
    }
  }

  Result<GraphExpr> rewrite(const GraphExpr& e, std::size_t level) {
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    switch (e.kind()) {
      case GraphExprKind::Binding:
        if (const GraphExpr* out = find(e.as<GraphExprBinding>().alias)) return *out;
        return e;
      case GraphExprKind::Property:
        return through(e, e.as<GraphExprProperty>());
      case GraphExprKind::NodeField:
        return through(e, e.as<GraphExprNodeField>());
      case GraphExprKind::EdgeField:
        return through(e, e.as<GraphExprEdgeField>());
      case GraphExprKind::PathField:
        return through(e, e.as<GraphExprPathField>());
      default:
        return pipeline_detail::graph_expr_rebuild_children(e, level, &ItemAliasRewriter::visit, this);
    }
  }

 private:
  struct Output {
    std::string alias;
    const GraphExpr* expr;
  };

  static Result<GraphExpr> visit(void* self, const GraphExpr& child, std::size_t level) {
    return static_cast<ItemAliasRewriter*>(self)->rewrite(child, level);
  }

  // The first item of that alias counts, as on the general road, where a second one fails to compile.
  const GraphExpr* find(const std::string& alias) const {
    for (const Output& out : outputs_) {
      if (out.alias == alias) return out.expr;
    }
    return nullptr;
  }

  template <class Read>
  GraphExpr through(const GraphExpr& e, const Read& read) const {
    const GraphExpr* out = find(read.alias);
    if (out == nullptr || out->kind() != GraphExprKind::Binding) return e;
    Read moved = read;
    moved.alias = out->template as<GraphExprBinding>().alias;
    return GraphExpr(std::move(moved));
  }

  std::vector<Output> outputs_;
};

}  // namespace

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
  row.order_by = ret->order_by;
  if (const auto* items = ret->items.items()) {
    row.return_items = *items;  // Star: RETURN * of the graph row, whose columns are the bindings themselves
    ItemAliasRewriter rewriter(*items);
    for (GraphOrderItem& item : row.order_by) {
      auto rewritten = rewriter.rewrite(item.expr, 0);
      if (!rewritten) return error_of(rewritten);
      item.expr = std::move(*rewritten);
    }
  }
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
