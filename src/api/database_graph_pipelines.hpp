// Graph pipelines of an open database: one page of a pipeline request per call. The pipeline is compiled
// and its cursor decoded before any read is admitted; the page runs over one admitted read view, the
// secondary-index failures met are reported to the engine while the read is still admitted, and the read
// ends on every path. The cursor carries the run between pages. Callers holding a lock of their own (the
// Python interpreter lock) release it first.
#pragma once

#include "common/engine_error.hpp"
#include "pipeline/pipeline_entry.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "pipeline/pipeline_request.hpp"

namespace velvaroot {

class Database;

// One page of `query`. Fails with the request's compile errors, the cursor's InvalidCursor errors, the
// stages' errors, and DatabaseClosed once a close has begun.
// With the option include_plan the page carries its plan: the explain record of the run with its figures.
Result<GraphPipelinePage> query_graph_pipeline(Database& db, const GraphPipelineQuery& query);

// The explain record of `query` without returning rows: resolved as its page would be (compile, cursor,
// at_epoch, the same road), with no stage run unless the option profile asks for the page to run. Fails
// as the page request would, and with "graph pipeline explain did not produce a plan" when a profiled run
// brought none.
Result<GraphPipelineExplain> explain_graph_pipeline(Database& db, const GraphPipelineQuery& query);

}  // namespace velvaroot
