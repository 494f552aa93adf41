// One page of a pipeline request over an open database. The pipeline is compiled and its cursor decoded
// before any read is admitted; the page runs over one admitted read view, the secondary-index failures met
// are reported to the engine while the read is still admitted, and the read ends on every path. A pipeline
// of one required Match and a plain RETURN runs as one graph-row query whose cursor the pipeline cursor
// wraps. Callers holding a lock of their own (the Python interpreter lock) release it first.
#pragma once

#include <vector>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_entry.hpp"
#include "pipeline/pipeline_request.hpp"

namespace velvaroot {

class Database;
struct QueryReadContext;
struct SecondaryIndexFailureNotice;

// Fails with the request's compile errors, the cursor's InvalidCursor errors, the stages' errors, and
// DatabaseClosed once a close has begun. With the option include_plan the page carries its plan.
Result<GraphPipelinePage> graph_pipeline_execute_request(Database& db, const GraphPipelineQuery& query);

// The first page of a pipeline (its cursor is not read) over a view the caller holds (a write transaction's snapshot),
// for a statement that reads and then writes in one transaction. Nothing is reported to the engine: the
// page's unusable indexes are in its index_failures, or, when the page fails, in `failed_page_notices`.
Result<GraphPipelinePage> graph_pipeline_execute_on_view(const QueryReadContext& ctx, const GraphPipelineQuery& query,
                                                         std::vector<SecondaryIndexFailureNotice>& failed_page_notices);

}  // namespace velvaroot
