// EXISTS subqueries at run time. An EXISTS predicate of a filter (a projection's WHERE or an optional
// Match's candidate filter) is answered for a whole batch of rows before the filter runs: once per distinct
// correlation key (the canonical keys of the imported values), each answer bound as a Bool into the
// predicate's hidden column of every row with that key. Each answer takes the cheapest road that gives it:
// a union body tries its branches one at a time and stops at the first row; a body of probe shape is one
// existence probe of the graph-row runtime, which stops at its first match; anything else runs as a nested
// pipeline cut to one row.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_page.hpp"
#include "pipeline/pipeline_stage_loop.hpp"
#include "query/index_lookups.hpp"
#include "rows/values/binding.hpp"

namespace velvaroot {

struct QueryReadContext;

struct GraphExistsBranchResult {
  bool answer = false;
  GraphPipelineStats stats;  // merged by the caller like a stage's
  std::vector<SecondaryIndexFailureNotice> notices;
};

// Whether `body` yields at least one row from `start` (rows of its initial schema, consumed). Without
// starting rows a union body and a probe-shaped body answer false without reading; any other body still
// runs, over no rows.
Result<GraphExistsBranchResult> graph_pipeline_run_branches(const QueryReadContext& ctx,
                                                            const CompiledGraphPipeline& body, std::int64_t at_epoch,
                                                            std::vector<GraphBindingRow> start,
                                                            GraphSubqueryBudget& budget);

struct GraphExistsEvalResult {
  std::uint64_t subquery_invocations = 0;  // runs, over all predicates
  std::uint64_t subquery_cache_hits = 0;   // rows whose key a predicate had already answered
  GraphPipelineStats stats;                // the runs' statistics, merged
  std::vector<SecondaryIndexFailureNotice> notices;
};

// Answers every predicate for every row of `rows` (rows of `schema`) and binds the answers. Each predicate
// keys the whole batch before its first run; a new key beyond the page's budget fails with "graph pipeline
// EXISTS exceeded max_subquery_invocations {}" before any run of that predicate.
Result<GraphExistsEvalResult> graph_pipeline_exists_eval(const QueryReadContext& ctx, const GraphBindingScope& schema,
                                                         std::span<const CompiledExistsPredicate> predicates,
                                                         std::span<GraphBindingRow> rows, std::int64_t at_epoch,
                                                         GraphSubqueryBudget& budget);

}  // namespace velvaroot
