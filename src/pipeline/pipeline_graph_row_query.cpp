/*
 * Serves pipeline requests whose shape is one plain Match followed by a Return by handing them to
 * the graph-row query engine. graph_pipeline_takes_graph_row_road recognizes that shape.
 * graph_pipeline_as_graph_row_query repeats the shape checks with messages, runs the pipeline's
 * validations, copies the pattern, order and page over, maps the pipeline caps onto graph-row
 * options and checks the referenced parameters. graph_pipeline_graph_row_road_start then unwraps
 * the pipeline cursor into the inner graph-row cursor and decodes it. The explain request resumes,
 * compiles and explains inside one admitted read, then repackages the graph-row explain as a
 * two-stage pipeline explain.
 */
#include "pipeline/pipeline_graph_row_query.hpp"

#include <fmt/core.h>

#include <string_view>
#include <utility>

#include "graph/admitted_read.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_compile_internal.hpp"
#include "pipeline/pipeline_cursor.hpp"
#include "pipeline/pipeline_expr_analysis.hpp"
#include "pipeline/pipeline_expr_rebuild.hpp"
#include "pipeline/pipeline_params.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/cursor_checks.hpp"
#include "rows/exec/page.hpp"
#include "rows/plan/row_explain.hpp"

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
  // Only items whose alias passes the check are recorded. Each one keeps a pointer into `items`,
  // so the rewriter must not outlive that vector.
  explicit ItemAliasRewriter(const std::vector<GraphProjectItem>& items) {
    for (const GraphProjectItem& item : items) {
      auto alias = graph_pipeline_check_project_alias(item);
      if (alias) outputs_.push_back({std::move(*alias), &item.expr});
    }
  }

  Result<GraphExpr> rewrite(const GraphExpr& e, std::size_t level) {
    // Levels past the cap are refused, so a deep ORDER BY expression fails with the nesting error
    // instead of recursing further.
    if (level > kGraphMaxNesting) return fail(graph_nesting_error());
    switch (e.kind()) {
      case GraphExprKind::Binding:
        // A bare alias read becomes the item's whole expression: with `a.x + 1 AS total`, ORDER BY
        // total orders by a.x + 1. A name that no item claims stays as written.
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
        // Compound kinds rebuild through the shared helper, which calls visit at level + 1, so
        // aliases nested inside a function call or an operator are replaced too.
        return pipeline_detail::graph_expr_rebuild_children(e, level, &ItemAliasRewriter::visit, this);
    }
  }

 private:
  struct Output {
    std::string alias;
    const GraphExpr* expr;
  };

  // Bridges the helper's plain function pointer back to this object, which is passed as the
  // context.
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
  // Only exactly two stages qualify: a non-optional Match without a candidate filter, then a
  // Return with no DISTINCT, WHERE, SKIP, LIMIT or aggregate. Any other request goes to the
  // general road.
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
  // The skip cap is checked before any shape check, so a request over max_skip fails with that
  // message whatever its shape.
  if (query.page.skip > o.max_skip) {
    return fail(invalid(fmt::format("graph pipeline page skip {} exceeds max_skip {}", query.page.skip, o.max_skip)));
  }
  const auto unsupported = [](std::string_view reason) {
    return fail(invalid(fmt::format("graph pipeline shape is not supported in CP34.1: {}", reason)));
  };
  // With a stage count other than two, both pointers stay null and the request is refused as
  // unsupported.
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
  // Nesting is checked before the alias checks and the ORDER BY rewrite, so the rewriter's walk
  // stays within the cap.
  if (Status st = graph_pipeline_check_nesting(query); !st) return error_of(st);
  if (Status st = graph_pipeline_check_node_aliases(match->nodes); !st) return error_of(st);
  if (Status st = graph_pipeline_check_piece_aliases(match->pieces); !st) return error_of(st);
  if (const auto* items = ret->items.items()) {
    // An explicit empty item list is refused. RETURN * has no list and passes this check.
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
    // Applied only when items are listed; with RETURN * the order items stay as written.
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
  // The pipeline's row cap also bounds intermediate bindings, and the smaller value wins:
  // max_pipeline_rows 1000 with max_intermediate_bindings 5000 gives 1000.
  row.options.max_intermediate_bindings = std::min(o.max_pipeline_rows, o.max_intermediate_bindings);
  row.options.max_frontier = o.max_frontier;
  row.options.max_paths_per_start = o.max_paths_per_start;
  // The graph-row page limit cap takes the pipeline's max_rows.
  row.options.max_page_limit = o.max_rows;
  row.options.max_order_materialization = o.max_order_materialization;
  row.options.max_cursor_bytes = o.max_cursor_bytes;
  row.options.max_query_bytes = o.max_query_bytes;
  row.options.max_path_hops = o.max_path_hops;
  row.options.allow_full_scan = o.allow_full_scan;
  row.options.include_plan = o.include_plan;
  row.options.profile = o.profile;

  // Parameters are resolved against the built row query, so only the ones it references are
  // checked. The totals accumulate across all of them.
  auto referenced = graph_row_resolve_params(row);
  if (!referenced) return error_of(referenced);
  GraphPipelineParamTotals totals;
  for (const auto& [name, value] : *referenced) {
    if (Status st = graph_pipeline_check_param_value(name, value, o, totals); !st) return error_of(st);
  }
  return row;
}

Status graph_pipeline_check_resumed_skip(std::uint64_t skip, std::uint64_t max_skip) {
  // The skip recorded by a resumed cursor must also be within max_skip; a skip equal to max_skip
  // passes.
  if (skip <= max_skip) return {};
  return fail(invalid(fmt::format("graph pipeline cursor original skip {} exceeds max_skip {}", skip, max_skip)));
}

GraphPipelineExplain graph_pipeline_graph_row_explain(const GraphPipelineQuery& query, GraphRowExplain explain,
                                                      std::optional<GraphPipelineStats> stats) {
  GraphPipelineExplain out;
  out.columns = explain.columns;
  out.effective_at_epoch = explain.effective_at_epoch;
  // The prefix keeps a pipeline explain's fingerprint text distinct from the bare graph-row one.
  out.fingerprint = "pipeline:" + explain.fingerprint;
  out.row_ops = explain.row_ops;
  out.order = explain.order;
  out.cursor = explain.cursor;
  out.projection = explain.projection;
  out.caps = query.options;
  out.summaries = explain.summaries;
  out.warnings = explain.warnings;
  out.notes = explain.notes;
  if (stats) {
    out.stats = std::move(*stats);
  } else {
    // Nothing has run: only the one empty starting row has entered.
    out.stats.rows_entered_pipeline = 1;
    out.stats.effective_at_epoch = explain.effective_at_epoch.value_or(0);
    out.stats.warnings = explain.warnings;
  }

  GraphPipelineStageExplain ret;
  // Index 1 is the Return, after the Match at index 0, mirroring the two-stage request.
  ret.index = 1;
  ret.kind = "Project(Return)";
  ret.detail = "terminal graph-row projection stage";
  ret.columns = explain.columns;

  // The Match entry keeps the whole graph-row explain; its logical plan shows nowhere else.
  GraphPipelineStageExplain match;
  match.index = 0;
  match.kind = "Match";
  match.detail = "graph-row-backed match stage";
  match.columns = explain.columns;
  match.warnings = explain.warnings;
  match.notes = explain.notes;
  // `explain` is moved only here, after every field copied from it above.
  match.graph_row = std::move(explain);

  out.stages.reserve(2);
  out.stages.push_back(std::move(match));
  out.stages.push_back(std::move(ret));
  return out;
}

Result<GraphRowRoadStart> graph_pipeline_graph_row_road_start(const GraphPipelineQuery& query) {
  auto rows_query = graph_pipeline_as_graph_row_query(query);
  if (!rows_query) return fail(std::move(rows_query.error()));
  // An absent cursor passes on as nullopt. The decode also bounds the token by max_cursor_bytes.
  const std::optional<std::string_view> token =
      query.page.cursor ? std::optional<std::string_view>(*query.page.cursor) : std::nullopt;
  auto inner = graph_pipeline_row_cursor_decode(token, query.options.max_cursor_bytes);
  if (!inner) return fail(std::move(inner.error()));
  // The decoded inner token replaces the pipeline cursor, so the graph-row layer sees its own
  // form.
  rows_query->page.cursor = std::move(*inner);
  // The page checks run with or without a cursor.
  auto cursor = graph_row_cursor_decode(rows_query->page, rows_query->options);
  if (!cursor) return fail(std::move(cursor.error()));
  return GraphRowRoadStart{std::move(*rows_query), std::move(*cursor)};
}

Result<GraphPipelineExplain> graph_pipeline_graph_row_explain_request(Database& db, const GraphPipelineQuery& query) {
  const GraphPipelineOptions& o = query.options;
  auto start = graph_pipeline_graph_row_road_start(query);
  if (!start) return fail(std::move(start.error()));
  GraphRowQuery& rows_query = start->query;
  std::optional<GraphRowCursor>& cursor = start->cursor;

  // The resume, the skip check, the compile and the explain all run inside one admitted read, at
  // its view and sequence number.
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<GraphPipelineExplain> {
    auto resume = graph_row_resume_from_cursor(std::move(cursor), rows_query.page, rows_query.at_epoch);
    if (!resume) return fail(std::move(resume.error()));
    // Checked on the effective skip after resuming, which can come from the cursor rather than
    // from the request.
    if (Status st = graph_pipeline_check_resumed_skip(resume->effective_skip, o.max_skip); !st) return error_of(st);
    auto compiled = graph_row_compile_standalone(rows_query);
    if (!compiled) return fail(std::move(compiled.error()));
    // Without a cursor the resume has fixed the time point already; the explain plans at that one.
    const GraphRowRunContext run = graph_row_run_context(resume->cursor, rows_query, resume->effective_at_epoch);
    const QueryReadContext ctx(view, read_seq);
    auto explain = graph_row_explain(ctx, *compiled, run, resume->cursor);
    if (!explain) return fail(std::move(explain.error()));
    return graph_pipeline_graph_row_explain(query, std::move(*explain), std::nullopt);
  });
}

}  // namespace velvaroot
