// Pipeline lowering of a checked read query: a query that is not one graph-row request (several stages,
// aggregates, subqueries, UNION) becomes the stages of a graph pipeline. One body at a time is walked with
// the alias scope carried between stages; a UNION becomes one Union stage of complete branch queries. The
// explain lists (residual predicates, pushed-down filter notes, warnings, plan notes) travel beside the
// stages; the caller sorts and deduplicates warnings and plan notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "gql/parser/ast.hpp"
#include "gql/check/check.hpp"
#include "gql/lower/lower_pattern.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/lower/read_plan.hpp"
#include "gql/check/render.hpp"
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
                                       const GqlExecutionOptions& options, std::uint64_t depth, GqlAliasKinds imported);

// ---- One body and the nested requests ----

// Lowers the stages of one body (the body before the first UNION, or one UNION branch) at subquery depth
// `depth`, starting from the `imported` scope (consumed). The body must end in exactly one RETURN. Every
// failure abandons the body; nothing partial is returned.
Result<GqlLoweredBody> gql_lower_read_pipeline(const std::vector<GqlCheckedStage>& stages, const GqlParamMap& params,
                                               const GqlExecutionOptions& options, std::uint64_t depth,
                                               GqlAliasKinds imported);

// The three places a complete request is nested in another: a CALL body, an EXISTS body (one row decides
// it), and a UNION branch (which alone keeps the caller's row form).
enum class GqlNestedQueryKind : std::uint8_t { Call, Exists, UnionBranch };

// Every pipeline limit and switch copied from the execution option of the same name.
GraphPipelineOptions gql_pipeline_options(const GqlExecutionOptions& options);

// A nested request over `stages`: every bound parameter as a graph value, no time point, no cursor, skip 0,
// limit 1 for EXISTS and max(max_rows, 1) otherwise, ids output; compact_rows and include_vectors from the
// options for a UNION branch, off for the others.
GraphPipelineQuery gql_nested_pipeline_query(std::vector<GraphPipelineStage> stages, const GqlParamMap& params,
                                             const GqlExecutionOptions& options, GqlNestedQueryKind kind);

// A UNION branch request from a lowered body; the body's explain lists are dropped.
GraphPipelineQuery gql_build_pipeline_query(GqlLoweredBody body, const GqlParamMap& params,
                                            const GqlExecutionOptions& options);

// Appends copies of the source's residual predicates, notes, warnings and plan notes to the target's lists.
void gql_append_lowered_lists(GqlLoweredBody& target, const GqlLoweredBody& source);

// ---- Helpers of the body walk ----

// Deep copies of every MATCH clause of every Match stage, in stage order.
std::vector<GqlCheckedMatchClause> gql_clone_all_match_clauses(const std::vector<GqlCheckedStage>& stages);

// Whether an EXISTS subquery occurs anywhere in the expression (not looking inside EXISTS bodies). Walks
// with a work list, so depth costs no stack.
bool gql_expr_contains_exists(const GqlExpr& expr);

// Splits nested ANDs into their operands, left side first, appending each other node to `out`; consumes
// `expr`. Walks with a work list.
void gql_split_conjuncts(GqlExpr expr, std::vector<GqlExpr>& out);

// The conjuncts joined left to right as AND(accumulated, next), none for an empty list; consumes the list.
// Each new AND spans from the smaller start to the larger end of its operands, with the line and column of
// the operand that starts first (the accumulated one on a tie).
std::optional<GqlExpr> gql_join_conjuncts(std::vector<GqlExpr> conjuncts);

// Declares the pattern's node aliases as Node, its named relationships as Edge and its path variable as
// Path, in that order; a name declared again takes the later kind.
void gql_declare_pattern_aliases(const GqlCheckedPattern& pattern, GqlAliasKinds& scope);

// ---- Row operations of the read plan ----

// What the row operations of a lowered read depend on: its residual predicates, and the graph-row form's
// ORDER BY keys, SKIP and LIMIT (a pipeline target carries its ordering and paging in its stages instead).
struct GqlReadRowOpsSource {
  std::size_t residual_count = 0;
  std::size_t order_key_count = 0;
  bool has_skip = false;
  bool has_limit = false;
};

// residual_filter, sort, skip and limit for what the read has, in that order, then projection always.
std::vector<NativePlanRowOp> gql_read_row_ops(const GqlReadRowOpsSource& target);
// The pipeline form: residual_filter when some Match stage kept a residual predicate, then projection.
std::vector<NativePlanRowOp> gql_read_row_ops(const GqlLoweredBody& body);

}  // namespace velvaroot
