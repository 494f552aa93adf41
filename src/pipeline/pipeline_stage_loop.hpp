// The stage loop of a pipeline run: each stage consumes the rows of the stage before and hands its own on,
// under the pipeline-wide row limit, with the statistics, notices and warnings of every stage gathered.
// After a Match stage every row carries its pipeline-order key in the internal cursor key column, so the
// final rows order the same way on every page.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "pipeline/pipeline_output_rows.hpp"
#include "pipeline/pipeline_page.hpp"
#include "query/index_lookups.hpp"
#include "rows/values/binding.hpp"

namespace velvaroot {

struct QueryReadContext;

// CALL and EXISTS bodies of one page share one budget of runs.
struct GraphSubqueryBudget {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
};

struct GraphPipelineLoopResult {
  std::vector<GraphBindingRow> rows;
  std::vector<GraphRowProjectionSidecar> sidecars;  // empty, or one per row
  GraphPipelineStats stats;
  std::vector<SecondaryIndexFailureNotice> notices;  // in the order raised
  std::vector<GraphPipelineStageExplain> plan;       // one entry per stage run, only with include_plan
};

// Runs the stages of `pipeline` over `input` (rows of its initial schema). With `include_plan` every stage
// also leaves its explain entry with the counters of its run; union branches run with the same flag, CALL
// and EXISTS bodies without it.
Result<GraphPipelineLoopResult> graph_pipeline_run_stages(const QueryReadContext& ctx,
                                                          const CompiledGraphPipeline& pipeline, std::int64_t at_epoch,
                                                          std::vector<GraphBindingRow> input,
                                                          GraphSubqueryBudget& budget, bool include_plan = false);

struct GraphPipelineNestedResult {
  std::vector<GraphBindingRow> rows;  // in the nested pipeline's order
  GraphPipelineStats stats;
  std::vector<SecondaryIndexFailureNotice> notices;
};

// A CALL body or an EXISTS body run over `input`, its final rows in its own order. With `keep_all`, more
// rows than its max_pipeline_rows fail; otherwise the rows are cut to its page limit (and max_rows).
Result<GraphPipelineNestedResult> graph_pipeline_run_nested(const QueryReadContext& ctx,
                                                            const CompiledGraphPipeline& pipeline,
                                                            std::int64_t at_epoch, std::vector<GraphBindingRow> input,
                                                            GraphSubqueryBudget& budget, bool keep_all);

// One incoming row moved into the next stage's schema along the mapping; unbound values stay behind.
// Fails with "graph pipeline source slot {}:{} is missing", "graph pipeline target slot {}:{} is missing",
// "graph pipeline slot kind mismatch for alias '{}'" and the binders' errors.
Result<GraphBindingRow> graph_pipeline_check_slot_mapping(const GraphBindingRow& incoming,
                                                          const GraphBindingScope& incoming_schema,
                                                          const GraphBindingScope& target_schema,
                                                          const GraphSlotMapping& mapping);

// "graph pipeline exceeded max_pipeline_rows {}".
EngineError graph_pipeline_rows_exceeded_error(std::uint64_t limit);

// A graph-row run inside a pipeline binds at most min(max_pipeline_rows, max_intermediate_bindings) rows.
// When max_pipeline_rows set that limit, the run's max_intermediate_bindings error is reported as the
// max_pipeline_rows error, naming the option the caller has to raise; every other error passes unchanged.
EngineError graph_pipeline_name_row_cap(EngineError error, const GraphPipelineOptions& options);

// intermediate_rows and pipeline_rows_materialized take the larger value, the other counters add
// (saturating), warnings are appended.
void graph_pipeline_merge_stats(GraphPipelineStats& into, const GraphPipelineStats& stage);

// Re-lays the rows of a Match stage (in the stage's query schema) into its output schema, each with its
// pipeline-order key: the cursor sort-key bytes of its logical row key over the query schema's slots.
// Without `encode_key` the key slot stays unbound: for rows that only an aggregate consumes, which never
// reads it.
Status graph_pipeline_row_order_key(const CompiledGraphMatchStage& stage, std::vector<GraphBindingRow>& rows,
                                    bool encode_key = true);

}  // namespace velvaroot
