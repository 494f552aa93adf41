// Graph pipeline records as plain Python data: the plan dictionary (explain_graph_pipeline's result and the
// "plan" of a page that asked for it), the statistics dictionary of a pipeline page (the "stats" of
// query_graph_pipeline's result and of a plan) and the limits dictionary a plan shows under "caps". Keys are
// inserted in a fixed order, which is part of the format. Runs with the interpreter lock held.
#pragma once

#include "api/database_graph_pipelines.hpp"
#include "api/graph_pipelines.hpp"
#include "core/py_errors.hpp"
#include "core/py_ref.hpp"

namespace velvaroot::py {

// rows_returned ... db_hits, then elapsed_us (None when the engine measured nothing), effective_at_epoch
// and warnings.
PyResult<OwnedRef> pipeline_stats_to_py_dict(const GraphPipelineStats& stats);
// The twenty limits of the options in their field order; include_plan and profile are not shown.
PyResult<OwnedRef> pipeline_options_to_py_dict(const GraphPipelineOptions& options);
// The keys of the graph-row plan dictionary with three differences: "stages" (one dictionary per stage:
// index, kind, detail, columns, graph_row, warnings, notes) where that one has "plan", the pipeline limits
// under "caps", and "stats" between "summaries" and "warnings". A stage's "graph_row" is the graph-row plan
// dictionary of the query it ran as, else None.
PyResult<OwnedRef> graph_pipeline_plan_to_py_dict(const GraphPipelineExplain& plan);
// The result of one query_graph_pipeline page: columns, rows (lists with compact_rows, else dicts by
// column), next_cursor, stats and plan (None unless the request asked for include_plan).
PyResult<OwnedRef> graph_pipeline_page_to_py_dict(const GraphPipelinePage& page, bool compact_rows);

}  // namespace velvaroot::py
