/*
 * Runs one page of a graph-row query. The cursor is decoded before the engine is checked or a read
 * is admitted. Then the page is resumed, compiled and executed over one read view at its published
 * sequence, and index failures are reported before the read guard is released.
 */
#include "client/graph_rows.hpp"

#include <utility>

#include "client/request_submit.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/cursor_checks.hpp"

namespace velvaroot {

Result<GraphRowPage> query_graph_rows(Database& db, const GraphRowQuery& query) {
  auto cursor = graph_row_cursor_decode(query.page, query.options);
  if (!cursor) return fail(std::move(cursor.error()));
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  auto resume = graph_row_resume_from_cursor(std::move(*cursor), query.page, query.at_epoch);
  if (!resume) return fail(std::move(resume.error()));
  auto compiled = graph_row_compile_standalone(query);
  if (!compiled) return fail(std::move(compiled.error()));
  const ReadView& view = guard->view();
  const QueryReadContext ctx(view, view.published_seq());
  std::vector<SecondaryIndexFailureNotice> failed_page_notices;
  // On success the failures come from the page itself; otherwise they come from the notices the
  // executor left in failed_page_notices.
  auto page = graph_row_execute_page(ctx, *compiled, *resume, &failed_page_notices);
  // Reported on both outcomes while the read is still admitted: the engine cannot be torn down under the
  // report.
  report_index_failures(*engine, page ? page->index_failures : failed_page_notices);
  return page;
}

}  // namespace velvaroot
