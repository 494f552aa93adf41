// Pipeline lowering of a checked read query: a query that is not one graph-row request (several stages,
// aggregates, subqueries, UNION) becomes the stages of a graph pipeline. One body at a time is walked with
// the alias scope carried between stages; a UNION becomes one Union stage of complete branch queries. The
// explain lists (residual predicates, pushed-down filter notes, warnings, plan notes) travel beside the
// stages; the caller sorts and deduplicates warnings and plan notes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/gql_ast.hpp"
#include "gql/gql_check.hpp"
#include "gql/gql_lower_pattern.hpp"
#include "gql/gql_options.hpp"
#include "gql/gql_params.hpp"
#include "gql/gql_render.hpp"
#include "pipeline/pipeline_request.hpp"

namespace velvaroot {

// The lowered stages of one body (or of a whole UNION) and what explain shows of their lowering.
struct GqlLoweredBody {
  std::vector<GraphPipelineStage> stages;
  std::vector<GqlExpr> residual;        // residual predicates of every Match stage, in stage order
  std::vector<GqlLoweringNote> notes;   // pushed-down filter notes, in the order made
  std::vector<std::string> warnings;    // warning texts of the lowering contexts
  std::vector<std::string> plan_notes;  // plan note texts; they become the pipeline plan's notes
};

// The entry of pipeline lowering for any checked read query: the top-level read (depth 0, empty imported
// scope), a CALL subquery or an EXISTS subquery (deeper). `imported` is the alias scope the body starts
// from; it is consumed.
Result<GqlLoweredBody> gql_lower_union(const GqlCheckedQuery& query, const GqlParamMap& params,
                                       const GqlExecutionOptions& options, std::uint64_t depth,
                                       GqlAliasKinds imported);

}  // namespace velvaroot
