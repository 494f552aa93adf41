// Explaining a graph pipeline: the record that describes a compiled pipeline stage by stage, either without
// running it (explain_graph_pipeline) or as the plan of a page that ran with include_plan, where every stage
// entry carries the counters of the run. The record shares its section types with the graph-row explain, so
// both explains read the same way; the stage details and notes are written by pipeline_stage_explain.
//
// Within one record the warning list appears three times, as `warnings`, `summaries.warnings` and
// `stats.warnings`, each a copy of the same list in the order the warnings were gathered.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_fingerprint.hpp"
#include "pipeline/pipeline_page.hpp"
#include "pipeline/pipeline_request.hpp"
#include "rows/plan/plan_explain.hpp"

namespace velvaroot {

class Database;
struct QueryReadContext;
struct CompiledGraphPipeline;
struct CompiledGraphPipelineStage;
struct GraphPipelineResume;

// The sections a pipeline explain shares with the graph-row explain.
using GraphExplainRowOp = GraphRowOp;
using GraphExplainOrder = GraphRowExplainOrder;
using GraphExplainCursor = GraphRowExplainCursor;
using GraphExplainProjection = GraphRowExplainProjection;
using GraphExplainSummaries = GraphRowExplainSummaries;

// One stage of a pipeline, fields in the order callers see them.
struct GraphPipelineStageExplain {
  std::uint64_t index = 0;  // position in its pipeline, from 0
  // "Match", "OptionalMatch", "ShortestPath", "OptionalShortestPath", "Project(With)", "Project(Return)",
  // "Call", "Union" or "UnionAll".
  std::string kind;
  std::string detail;                       // one line of settings and counters
  std::vector<std::string> columns;         // visible output aliases; internal columns never show
  std::optional<GraphRowExplain> graph_row;  // a Match stage's graph-row explain; none for other kinds
  std::vector<std::string> warnings;        // this stage's own
  std::vector<std::string> notes;
};

// One union branch as the union's entry describes it.
struct GraphPipelineBranchExplain {
  std::vector<GraphPipelineStageExplain> stages;
  std::vector<GraphExplainRowOp> row_ops;
  std::vector<std::string> warnings;
  std::uint64_t index = 0;  // from 0; the union's notes number branches from 1
};

// Fields in the order callers see them.
struct GraphPipelineExplain {
  std::vector<std::string> columns;               // the compiled pipeline's output columns
  std::optional<std::int64_t> effective_at_epoch;  // always present on the general road
  // 32 lower-case hexadecimal digits of the page's query fingerprint; "pipeline:" and the graph-row
  // fingerprint for a pipeline that runs as one graph-row query.
  std::string fingerprint;
  std::vector<GraphPipelineStageExplain> stages;
  std::vector<GraphExplainRowOp> row_ops;  // graph_pipeline_stage_list_explain
  GraphExplainOrder order;
  GraphExplainCursor cursor;
  GraphExplainProjection projection;
  // The effective options; include_plan and profile belong to the request, not to the caps section, and
  // callers leave them out.
  GraphPipelineOptions caps;
  GraphExplainSummaries summaries;
  GraphPipelineStats stats;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

// "graph pipeline explain did not produce a plan" (InvalidOperation): a profiled explain whose page came
// back without its plan.
EngineError graph_pipeline_explain_no_plan_error();

// The explain of a request on an open database, either road: a pipeline of one required Match and a plain
// RETURN is explained as one graph-row query; any other through graph_pipeline_explain_general.
Result<GraphPipelineExplain> graph_pipeline_explain_request(Database& db, const GraphPipelineQuery& request);

// The explain of a pipeline that runs stage by stage. It resolves the request exactly as a page would:
// compile (before any read is admitted), decode a VRR34PL1 cursor, admit one read, resume. With `profile`
// the page is executed with include_plan forced on and its plan is the record (its rows, cursor and index
// failure notices are dropped); otherwise graph_pipeline_explain builds the record without running a stage.
// The read ends on every path. Errors of compilation, cursor decoding, resuming, the cursor checks and the
// stages pass through unchanged; DatabaseClosed once a close has begun.
Result<GraphPipelineExplain> graph_pipeline_explain_general(Database& db, const GraphPipelineQuery& request);

// The record of a compiled pipeline over one view, no stage run. A resumed cursor is checked first, its
// fingerprints then its sort key, as a page would check it. Match stages carry the explain of their
// graph-row query; CALL bodies and union branches are explained in turn (without cursor, skip 0, the same
// at_epoch), and the first error of any nested explain ends the whole explain. The statistics are those of
// a run that has not started: one row entered, the union branches of this pipeline's own Union stages
// counted, every other counter 0, elapsed_us none.
Result<GraphPipelineExplain> graph_pipeline_explain(const QueryReadContext& ctx, const CompiledGraphPipeline& pipeline,
                                                    const GraphPipelineResume& resume);

// Assembles the record from its parts; `fingerprints` are the page's (the query fingerprint folded with
// at_epoch and skip). Cannot fail.
GraphPipelineExplain graph_pipeline_explain_assemble(const CompiledGraphPipeline& pipeline,
                                                     std::vector<GraphPipelineStageExplain> stages,
                                                     GraphPipelineStats stats,
                                                     const GraphPipelineFingerprints& fingerprints,
                                                     std::vector<std::string> warnings);

// The plan of an executed page: the page's statistics (so rows_planned is its intermediate_rows) and
// warnings, its fingerprints and the stage entries the stage loop built while running.
GraphPipelineExplain graph_pipeline_page_plan(const CompiledGraphPipeline& pipeline,
                                              std::vector<GraphPipelineStageExplain> stages,
                                              const GraphPipelineStats& stats,
                                              const GraphPipelineFingerprints& fingerprints);

// The pipeline-level row operations, in stage order: ShortestPath; per projection Aggregate, Distinct,
// ProjectFilter, Sort, Skip, Limit, each only when it applies; CallSubquery. Match and Union add none.
std::vector<GraphExplainRowOp> graph_pipeline_stage_list_explain(std::span<const CompiledGraphPipelineStage> stages);

}  // namespace velvaroot
