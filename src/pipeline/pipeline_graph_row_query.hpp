// The commonest pipeline, one required Match followed by a plain RETURN, runs as one graph-row query: the
// graph-row compiler and page executor do the work, and no stage loop is needed. This is the test for that
// shape and the conversion of such a pipeline into its graph-row request.
#pragma once

#include "common/engine_error.hpp"
#include "pipeline/pipeline_request.hpp"
#include "rows/graph_request.hpp"

namespace velvaroot {

// Exactly a required Match then a RETURN without DISTINCT, WHERE, SKIP, LIMIT or aggregate calls. A Match
// that carries a candidate filter never takes this road: the filter would have nothing to apply to here,
// and the general road refuses it.
bool graph_pipeline_takes_graph_row_road(const GraphPipelineQuery& query);

// The graph-row request of such a pipeline, after checking its page skip, its shape (again), its aliases and
// the limits of the parameters it references.
Result<GraphRowQuery> graph_pipeline_as_graph_row_query(const GraphPipelineQuery& query);

}  // namespace velvaroot
