/*
 * Runs one pipeline request, either against a Database or against a read context the caller
 * already holds. A request that graph_pipeline_takes_graph_row_road accepts goes through the
 * graph-row executor: the graph-row query is resumed, its skip checked, compiled and run, and
 * finish_graph_row_page then applies the pipeline's row cap and wraps the cursor. Any other
 * request compiles the pipeline, resolves its resume from its own cursor and runs
 * graph_pipeline_execute_page. The Database entry opens one read for the whole call and reports
 * unusable indexes to the engine. The on-view entry always starts without a cursor and reports
 * nothing itself.
 */
#include "pipeline/pipeline_execute_request.hpp"

#include <fmt/core.h>

#include <utility>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "pipeline/pipeline_graph_row_query.hpp"
#include "pipeline/pipeline_stage_loop.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/cursor_checks.hpp"

namespace velvaroot {

namespace {


// The pipeline's own row cap and cursor over a page the graph-row executor produced.
Result<GraphPipelinePage> finish_graph_row_page(const GraphPipelineQuery& query, GraphRowPage page) {
  const GraphPipelineOptions& o = query.options;
  // rows_after_filter is compared rather than the rows returned, so the whole filtered result
  // counts toward the cap even when the page returns fewer rows.
  if (page.stats.rows_after_filter > o.max_pipeline_rows) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph pipeline exceeded max_pipeline_rows {}", o.max_pipeline_rows)));
  }
  // No graph-row cursor gives no wrapped cursor, so the last page stays without one.
  auto wrapped = graph_pipeline_row_cursor_encode(page.next_cursor, o.max_cursor_bytes);
  if (!wrapped) return fail(std::move(wrapped.error()));
  page.next_cursor = std::move(*wrapped);
  // The notices are moved out before the conversion and set again on its result.
  std::vector<SecondaryIndexFailureNotice> failures = std::move(page.index_failures);
  GraphPipelinePage out = graph_pipeline_page_from_graph_row_page(query, std::move(page));
  out.index_failures = std::move(failures);
  return out;
}

// One required Match and a plain RETURN: the graph-row page executor runs the whole pipeline, and the
// pipeline cursor wraps the graph-row cursor.
Result<GraphPipelinePage> run_as_graph_rows(Database& db, const GraphPipelineQuery& query) {
  const GraphPipelineOptions& o = query.options;
  // This splits the request into the graph-row query and the graph-row cursor it carries.
  auto start = graph_pipeline_graph_row_road_start(query);
  if (!start) return fail(std::move(start.error()));
  GraphRowQuery& rows_query = start->query;
  std::optional<GraphRowCursor>& cursor = start->cursor;

  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  // The guard holds the read view that ctx and view refer to, so it must outlive the page
  // execution below.
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  auto resume = graph_row_resume_from_cursor(std::move(cursor), rows_query.page, rows_query.at_epoch);
  if (!resume) return fail(std::move(resume.error()));
  // The graph-row resume's effective skip is also held to the pipeline's own max_skip.
  if (Status st = graph_pipeline_check_resumed_skip(resume->effective_skip, o.max_skip); !st) {
    return fail(std::move(st.error()));
  }
  auto compiled = graph_row_compile_standalone(rows_query);
  if (!compiled) return fail(std::move(compiled.error()));
  const ReadView& view = guard->view();
  const QueryReadContext ctx(view, view.published_seq());
  std::vector<SecondaryIndexFailureNotice> failed_page_notices;
  auto page = graph_row_execute_page(ctx, *compiled, *resume, &failed_page_notices);
  // Reported on both outcomes, as graph-row pages do: an index found unusable is unusable whether or not
  // the page then failed.
  report_index_failures(*engine, page ? page->index_failures : failed_page_notices);
  if (!page) return fail(graph_pipeline_name_row_cap(std::move(page.error()), o));
  // They are cleared once reported, so finish_graph_row_page does not hand them on to the caller
  // again.
  page->index_failures.clear();
  return finish_graph_row_page(query, std::move(*page));
}

Result<GraphPipelinePage> run_stage_by_stage(Database& db, const GraphPipelineQuery& query) {
  const GraphPipelineOptions& o = query.options;
  auto compiled = graph_pipeline_compile(query);
  if (!compiled) return fail(std::move(compiled.error()));
  std::optional<GraphPipelineCursor> cursor;
  // The pipeline's own cursor is decoded before any read begins, so a malformed token fails
  // without opening one.
  if (query.page.cursor) {
    auto decoded = graph_pipeline_cursor_decode(*query.page.cursor, o.max_cursor_bytes);
    if (!decoded) return fail(std::move(decoded.error()));
    cursor = std::move(*decoded);
  }
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  auto resume = graph_pipeline_resume_from_cursor(std::move(cursor), query.page.skip, query.at_epoch, o.max_skip);
  if (!resume) return fail(std::move(resume.error()));
  const ReadView& view = guard->view();
  const QueryReadContext ctx(view, view.published_seq());
  auto page = graph_pipeline_execute_page(ctx, *compiled, *resume);
  if (!page) return fail(std::move(page.error()));
  // On this path, notices are reported only when the page succeeds; on failure, the error alone
  // returns.
  report_index_failures(*engine, page->index_failures);
  page->index_failures.clear();
  return page;
}

}  // namespace

Result<GraphPipelinePage> graph_pipeline_execute_on_view(const QueryReadContext& ctx, const GraphPipelineQuery& query,
                                                         std::vector<SecondaryIndexFailureNotice>& failed_page_notices) {
  const GraphPipelineOptions& o = query.options;
  if (graph_pipeline_takes_graph_row_road(query)) {
    auto start = graph_pipeline_graph_row_road_start(query);
    if (!start) return fail(std::move(start.error()));
    // No cursor is passed, so any cursor the request carries is not consulted on this entry.
    auto resume = graph_row_resume_from_cursor(std::nullopt, start->query.page, start->query.at_epoch);
    if (!resume) return fail(std::move(resume.error()));
    if (Status st = graph_pipeline_check_resumed_skip(resume->effective_skip, o.max_skip); !st) {
      return fail(std::move(st.error()));
    }
    auto compiled = graph_row_compile_standalone(start->query);
    if (!compiled) return fail(std::move(compiled.error()));
    // Notices go into the caller's vector here; on the stage-by-stage branch they stay in the
    // returned page's index_failures.
    auto page = graph_row_execute_page(ctx, *compiled, *resume, &failed_page_notices);
    if (!page) return fail(graph_pipeline_name_row_cap(std::move(page.error()), o));
    return finish_graph_row_page(query, std::move(*page));
  }
  auto compiled = graph_pipeline_compile(query);
  if (!compiled) return fail(std::move(compiled.error()));
  auto resume = graph_pipeline_resume_from_cursor(std::nullopt, query.page.skip, query.at_epoch, o.max_skip);
  if (!resume) return fail(std::move(resume.error()));
  return graph_pipeline_execute_page(ctx, *compiled, *resume);
}

Result<GraphPipelinePage> graph_pipeline_execute_request(Database& db, const GraphPipelineQuery& query) {
  if (graph_pipeline_takes_graph_row_road(query)) return run_as_graph_rows(db, query);
  return run_stage_by_stage(db, query);
}

}  // namespace velvaroot
