// WITH and RETURN stages: evaluate the items over each incoming row (or group the rows and aggregate),
// then DISTINCT, ORDER BY, SKIP, LIMIT and the projection's WHERE, in that order. Every set the stage keeps
// is bounded: max_groups groups, DISTINCT keys and aggregate DISTINCT keys, max_order_materialization rows
// to order, max_pipeline_rows rows out of a WITH.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_stage_loop.hpp"
#include "rows/values/binding.hpp"

namespace velvaroot {

struct QueryReadContext;

struct GraphProjectStageResult {
  std::vector<GraphBindingRow> rows;
  std::uint64_t groups = 0;  // aggregation groups plus DISTINCT keys
  std::uint64_t collect_items = 0;
  std::uint64_t aggregate_distinct_keys = 0;
  std::uint64_t subquery_invocations = 0;
  std::uint64_t subquery_cache_hits = 0;
  GraphPipelineStats subquery_stats;  // of the EXISTS runs, merged like a stage's
  std::vector<SecondaryIndexFailureNotice> notices;
};

Result<GraphProjectStageResult> graph_pipeline_project_stage(const QueryReadContext& ctx,
                                                             const CompiledGraphProjection& projection,
                                                             std::vector<GraphBindingRow> input, std::int64_t at_epoch,
                                                             const GraphPipelineOptions& options,
                                                             GraphSubqueryBudget& budget);

// Whether the projection can take its input batch by batch (GraphProjectStream): it aggregates, or it is
// an ORDER BY ... LIMIT without DISTINCT whose SKIP plus LIMIT fits max_order_materialization.
bool graph_pipeline_project_streams(const CompiledGraphProjection& projection, const GraphPipelineOptions& options);

// A projection that takes its input batch by batch as the Match stages before it produce rows: an
// aggregate folds each batch into its groups, an ORDER BY ... LIMIT keeps its first SKIP + LIMIT rows in a
// bounded heap; the batch is then dropped, so the stage holds its groups or those rows and never its
// input. finish() then runs what graph_pipeline_project_stage runs after projecting, and gives the same rows.
class GraphProjectStream {
 public:
  GraphProjectStream(const CompiledGraphProjection& projection, const GraphPipelineOptions& options);
  ~GraphProjectStream();
  GraphProjectStream(const GraphProjectStream&) = delete;
  GraphProjectStream& operator=(const GraphProjectStream&) = delete;

  Status feed(const QueryReadContext& ctx, std::vector<GraphBindingRow>& rows);
  // Folds rows that carry what `plan` reads into the groups of an aggregating projection, through `plan`:
  // the projection's own aggregate plan, or one whose expressions read the same values from elsewhere in
  // the rows (the property columns of a lone node). Nothing is loaded.
  Status feed_loaded(std::span<const GraphBindingRow> rows, const GraphAggregatePlan& plan);
  Result<GraphProjectStageResult> finish(const QueryReadContext& ctx, std::int64_t at_epoch,
                                         GraphSubqueryBudget& budget) &&;
  std::uint64_t rows_in() const noexcept { return rows_in_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::uint64_t rows_in_ = 0;
};

}  // namespace velvaroot
