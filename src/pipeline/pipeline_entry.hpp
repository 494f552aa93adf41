// The entry of a pipeline read: one page of a request per call. A pipeline of one required Match and a
// plain RETURN runs as one graph-row query and pages with a cursor that wraps the graph-row cursor; every
// other pipeline is compiled, resumed from its own cursor and run stage by stage, and its final rows are
// ordered, sought past the cursor, skipped, cut and turned into output rows. Everything runs on the
// caller's thread over one read view that the caller admits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_cursor.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "pipeline/pipeline_page.hpp"
#include "pipeline/pipeline_request.hpp"
#include "query/index_lookups.hpp"
#include "rows/exec/page.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

struct QueryReadContext;

// The resolved start of one page.
struct GraphPipelineResume {
  std::optional<GraphPipelineCursor> cursor;  // only when the request carried one
  std::int64_t at_epoch = 0;                  // ms since the Unix epoch
  std::uint64_t skip = 0;                     // the skip of the whole paged run
  std::uint64_t rows_emitted = 0;             // the cursor's rows_emitted_after_skip
};

struct GraphPipelinePage {
  std::vector<std::string> columns;
  std::vector<std::vector<GraphValue>> rows;
  std::optional<std::string> next_cursor;
  GraphPipelineStats stats;
  std::optional<GraphPipelineExplain> plan;  // only with include_plan
  // Secondary indexes found unusable while the page ran; the caller reports each to the engine.
  std::vector<SecondaryIndexFailureNotice> index_failures;
};

// Without a cursor: the request's at_epoch or the wall clock now, the request's skip. With one: the
// cursor's epoch (an explicit different one fails "explicit at_epoch {} does not match cursor epoch {}")
// and its original skip (a request skip other than 0 and that fails "cursor page skip {} does not match
// original skip {}", both InvalidCursor). Either skip above max_skip fails with InvalidOperation "graph
// pipeline cursor original skip {} exceeds max_skip {}".
Result<GraphPipelineResume> graph_pipeline_resume_from_cursor(std::optional<GraphPipelineCursor> cursor,
                                                              std::uint64_t page_skip,
                                                              std::optional<std::int64_t> at_epoch,
                                                              std::uint64_t max_skip);

// One page of a compiled pipeline over `ctx`: the cursor checks before any stage runs, the stage loop from
// one empty row, the page order and seek, skip and limit, output rows and the next cursor.
Result<GraphPipelinePage> graph_pipeline_execute_page(const QueryReadContext& ctx,
                                                      const CompiledGraphPipeline& pipeline,
                                                      const GraphPipelineResume& resume);

// A graph-row page as the page of `query`, the pipeline it ran for; its next cursor is already wrapped. A
// plan the graph-row page carries becomes the pipeline's plan, with the pipeline statistics of the page.
GraphPipelinePage graph_pipeline_page_from_graph_row_page(const GraphPipelineQuery& query, GraphRowPage page);

}  // namespace velvaroot
