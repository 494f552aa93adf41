// Graph-row queries of an open database: one page of a graph-row request per call. The cursor is decoded
// (after the page caps are checked) before any read is admitted; the page is resumed, compiled and executed
// over one admitted read view, the secondary-index failures met are reported to the engine while the read
// is still admitted, and the read ends on every path. Nothing is kept between pages: the cursor carries the
// run. Callers holding a lock of their own (the Python interpreter lock) release it first.
#pragma once

#include "common/engine_error.hpp"
#include "rows/exec/page.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

class Database;

// One page of `query`. Fails with the request's compile errors, the cursor's InvalidCursor errors, the page
// executor's errors, and DatabaseClosed once a close has begun.
Result<GraphRowPage> query_graph_rows(Database& db, const GraphRowQuery& query);

}  // namespace velvaroot
