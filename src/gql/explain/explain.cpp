/*
 * Explains a statement without running it: the text is parsed under the caller's limits, then
 * routed by body kind. A query is prepared, bound and lowered, then explained either through the
 * pipeline's own explain or as a graph-row read. A graph-row read is configured as a run would be
 * and planned inside one read guard, unless its LIMIT is 0. Graph-type and index statements pass
 * admission and are explained without a read view, and any other body goes to the mutation
 * explain.
 */
#include "gql/explain/explain.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "gql/ddl/graph_type_exec.hpp"
#include "gql/ddl/graph_type_explain.hpp"
#include "gql/ddl/graph_type_lower.hpp"
#include "gql/explain/mutation_explain.hpp"
#include "gql/ddl/index_statement.hpp"
#include "gql/parser/parser.hpp"
#include "gql/explain/pipeline_explain_lines.hpp"
#include "gql/lower/read.hpp"
#include "gql/explain/read_explain.hpp"
#include "pipeline/pipeline_explain.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {
namespace {

// The pipeline's own explain (which admits and ends its read) rendered into the read section; the
// lowering's notes go to the plan.
Result<GqlExplainPlan> explain_pipeline_read(Database& db, const GqlLoweredRead& read,
                                             const GqlExecutionOptions& options) {
  // `std::get` relies on `explain_read` having checked that the target is a pipeline query. A
  // failure is remapped as a run's execution error would be.
  auto explain = graph_pipeline_explain_request(db, std::get<GraphPipelineQuery>(read.target));
  if (!explain) return std::unexpected(gql_wrap_execution_error(std::move(explain.error()), read));
  std::vector<std::string> pushed;
  pushed.reserve(read.pushed_down.size());
  for (const GqlLoweringNote& note : read.pushed_down) pushed.push_back(note.text);
  const GqlReadDescription description{read.warnings, read.residual, pushed};
  GqlExplainPlan plan = gql_wrap_read_plan(graph_pipeline_explain_lines(description, *explain, options), options);
  // Replaces whatever notes the wrap produced with the lowering's notes.
  plan.notes = read.notes;
  return plan;
}

// The graph-row target configured exactly as a run configures it (ORDER BY keys, SKIP and LIMIT, the page
// window), so the plan describes the page the run would read.
Result<GqlExplainPlan> explain_graph_row_read(Database& db, GqlLoweredRead read, const GqlParamMap& params,
                                              const GqlExecutionOptions& options) {
  // Repeats the steps of `gql_prepare_graph_row_page`. The read is taken by value because
  // configuration writes into it.
  auto keys = gql_lower_order_keys(read);
  if (!keys) return fail(std::move(keys.error()));
  if (Status checked = gql_check_order_by_keys(*keys, read, params); !checked) return fail(std::move(checked.error()));
  auto window = gql_apply_skip_limit(read, params, options);
  if (!window) return fail(std::move(window.error()));
  if (Status configured =
          gql_configure_graph_row_target(read, *keys, *window, options.max_rows, options.max_intermediate_bindings);
      !configured) {
    return fail(std::move(configured.error()));
  }
  const std::vector<GqlReadColumn> columns = gql_output_columns(read);
  // A run with LIMIT 0 reads nothing, and neither does its explain.
  if (window->limit && *window->limit == 0) {
    // The plan is built from text alone, without the engine or a read view.
    return gql_wrap_read_plan(gql_explain_read_text(read, columns, *keys, options), options);
  }
  DatabaseEngine* engine = db.engine();
  // A closed database fails here, before any read is begun.
  if (engine == nullptr) return fail(EngineError::database_closed());
  // The guard keeps the read view alive until this function returns, and the plan is built inside
  // it.
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  const ReadView& view = guard->view();
  const QueryReadContext ctx(view, view.published_seq());
  auto read_plan = gql_build_read_plan(ctx, read, columns, *keys, options);
  if (!read_plan) return fail(std::move(read_plan.error()));
  return gql_wrap_read_plan(std::move(*read_plan), options);
}

Result<GqlExplainPlan> explain_read(Database& db, GqlQuery query, const GqlParamMap& params,
                                    const GqlExecutionOptions& options) {
  // Prepare, bind parameters and lower run in the same order as a run, so the same inputs give the
  // same errors.
  auto prepared = gql_prepare_read_statement(std::move(query), params);
  if (!prepared) return fail(std::move(prepared.error()));
  if (Status bound = gql_bind_parameters(prepared->parameter_names, prepared->parameter_spans, params, options);
      !bound) {
    return fail(std::move(bound.error()));
  }
  auto lowered = gql_lower_read_statement(*prepared, params, options);
  if (!lowered) return fail(std::move(lowered.error()));
  // A pipeline target is explained by the pipeline; every other target takes the graph-row path.
  if (std::holds_alternative<GraphPipelineQuery>(lowered->target)) {
    return explain_pipeline_read(db, *lowered, options);
  }
  return explain_graph_row_read(db, std::move(*lowered), params, options);
}

Result<GqlExplainPlan> explain_graph_type(const GqlGraphTypeStatement& statement, const GqlParamMap& params,
                                          const GqlExecutionOptions& options) {
  // Admission is checked before binding, so an inadmissible statement never has its parameters
  // bound.
  if (Status admitted = gql_check_graph_type_admission(statement, options); !admitted) {
    return fail(std::move(admitted.error()));
  }
  auto bound = gql_bind_graph_type_params(statement, params, options);
  if (!bound) return fail(std::move(bound.error()));
  auto command = gql_lower_graph_type_items(statement, *bound);
  if (!command) return fail(std::move(command.error()));
  return gql_explain_graph_type_statement(*command, options);
}

Result<GqlExplainPlan> explain_index(const GqlIndexStatement& statement, const GqlExecutionOptions& options) {
  if (Status admitted = gql_check_index_admission(statement, options); !admitted) {
    return fail(std::move(admitted.error()));
  }
  return gql_explain_index_statement(statement, options);
}

}  // namespace

GqlExplainPlan gql_wrap_read_plan(GqlReadPlan read, const GqlExecutionOptions& options) {
  GqlExplainPlan plan;
  plan.kind = GqlStatementKind::Query;
  // Columns and warnings are copied to the top before `read` is moved into the plan.
  plan.columns = read.columns;
  plan.warnings = read.warnings;
  plan.caps = gql_explain_caps(options);
  plan.read = std::move(read);
  return plan;
}

Status gql_check_mutation_admission(const SourceSpan& statement_span, const GqlExecutionOptions& options) {
  // The cursor test comes first, so a ReadOnly call that also passes a cursor gets InvalidCursor.
  if (options.cursor) return fail(EngineError::invalid_cursor("GQL mutation statements do not accept cursors"));
  if (options.mode == GqlMode::ReadOnly) {
    return fail(EngineError::gql_semantic(GqlSemanticCode::ReadOnlyViolation,
                                          "GQL mutation statements are not allowed when mode is ReadOnly",
                                          statement_span));
  }
  return {};
}

Result<GqlExplainPlan> gql_explain_statement(Database& db, std::string_view text, const GqlParamMap& params,
                                             const GqlExecutionOptions& options) {
  // The parser's byte, depth and literal-item limits come from the call's options.
  const GqlParseLimits limits{options.max_query_bytes, options.max_ast_depth, options.max_literal_items};
  auto statement = gql_parse(text, limits);
  if (!statement) return fail(std::move(statement.error()));
  if (auto* query = std::get_if<GqlQuery>(&statement->body))
    return explain_read(db, std::move(*query), params, options);
  if (const auto* graph_type = std::get_if<GqlGraphTypeStatement>(&statement->body)) {
    return explain_graph_type(*graph_type, params, options);
  }
  if (const auto* index = std::get_if<GqlIndexStatement>(&statement->body)) return explain_index(*index, options);
  // A body that matched none of the tests above is taken as a mutation, and the statement's span
  // is passed along with it.
  auto& mutation = std::get<GqlMutationStatement>(statement->body);
  return gql_explain_mutation_statement(db, std::move(mutation), statement->span, params, options);
}

}  // namespace velvaroot
