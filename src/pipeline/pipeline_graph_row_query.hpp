// The commonest pipeline, one required Match followed by a plain RETURN, runs as one graph-row query: the
// graph-row compiler and page executor do the work, and no stage loop is needed. This is the test for that
// shape, the conversion of such a pipeline into its graph-row request, and its explain: the graph-row
// explain of that request dressed as the explain of the two-stage pipeline.
#pragma once

#include <cstdint>
#include <optional>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "pipeline/pipeline_page.hpp"
#include "pipeline/pipeline_request.hpp"
#include "rows/plan/plan_explain.hpp"
#include "rows/plan/request.hpp"

namespace velvaroot {

class Database;

// Exactly a required Match then a RETURN without DISTINCT, WHERE, SKIP, LIMIT or aggregate calls. A Match
// that carries a candidate filter never takes this road: the filter would have nothing to apply to here,
// and the general road refuses it.
bool graph_pipeline_takes_graph_row_road(const GraphPipelineQuery& query);

// The graph-row request of such a pipeline, after checking its page skip, its shape (again), its aliases and
// the limits of the parameters it references.
Result<GraphRowQuery> graph_pipeline_as_graph_row_query(const GraphPipelineQuery& query);

// The graph-row request of such a pipeline with the pipeline's cursor unwrapped into it, and that cursor
// decoded and checked against the request's page, as both the page and the explain start from them.
struct GraphRowRoadStart {
  GraphRowQuery query;
  std::optional<GraphRowCursor> cursor;
};
Result<GraphRowRoadStart> graph_pipeline_graph_row_road_start(const GraphPipelineQuery& query);

// A graph-row road's resolved skip above max_skip: "graph pipeline cursor original skip {} exceeds max_skip
// {}" (InvalidOperation), as the general road's resume refuses it.
Status graph_pipeline_check_resumed_skip(std::uint64_t skip, std::uint64_t max_skip);

// The explain of such a pipeline from the explain of its graph-row query: fingerprint "pipeline:" and the
// graph-row fingerprint; exactly two stages, the Match (which keeps the whole graph-row explain, its logical
// plan included, and its warnings and notes) and the terminal RETURN; the row operations, order, cursor,
// projection and summaries of the graph-row explain as they are; the pipeline's own options as caps.
// `stats` are a page's; without them (a plain explain) nothing has run: one row entered, every other counter
// 0, elapsed_us none, and the graph-row explain's warnings and time point. Cannot fail.
GraphPipelineExplain graph_pipeline_graph_row_explain(const GraphPipelineQuery& query, GraphRowExplain explain,
                                                      std::optional<GraphPipelineStats> stats);

// The explain request of such a pipeline on an open database, resolved exactly as its page would be: the
// graph-row request built and the VRR34PC1 cursor unwrapped and decoded before a read is admitted, then under
// one admitted read the page start (the resumed skip checked against max_skip), the standalone compile and
// the graph-row explain. No row is read. Errors pass through unchanged; DatabaseClosed once a close has
// begun.
Result<GraphPipelineExplain> graph_pipeline_graph_row_explain_request(Database& db, const GraphPipelineQuery& query);

}  // namespace velvaroot
