/*
 * Parses one GQL statement under the call's size and depth limits and routes it by the kind of its
 * body. A query is prepared, has its parameters bound and is lowered, then runs either as a graph
 * pipeline or as one graph-row page. A mutation is admitted, lowered and has its read part checked
 * before it executes. Graph-type and index statements go to their executors with the open engine.
 * The start time is taken once at entry and passed down, so every reported elapsed time includes
 * parsing; under profile, stage durations gathered in run_read travel by value into
 * run_graph_row_read, which renders them as a plan note.
 */
#include "gql/exec/execute.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/database.hpp"
#include "engine/engine_state.hpp"
#include "gql/explain/explain.hpp"
#include "gql/ddl/graph_type_exec.hpp"
#include "gql/ddl/index_statement.hpp"
#include "gql/exec/mutation_execute.hpp"
#include "gql/lower/mutation_statement.hpp"
#include "gql/parser/parser.hpp"
#include "gql/explain/pipeline_explain_lines.hpp"
#include "gql/lower/read.hpp"
#include "gql/explain/read_explain.hpp"
#include "gql/exec/stage_timings.hpp"
#include "pipeline/pipeline_execute_request.hpp"
#include "query/node_planner.hpp"
#include "query/planning_counters.hpp"
#include "rows/exec/page.hpp"

namespace velvaroot {
namespace {

using Clock = std::chrono::steady_clock;

// The capped-rows warning of a graph-row page that stopped at the cap with more rows to come.
std::optional<std::string> capped_rows_warning(const GqlLoweredRead& read, const GqlExecutionOptions& options,
                                               bool has_next_cursor) {
  // Without a next cursor the page drained every row, so no cap cut anything short.
  if (!has_next_cursor) return std::nullopt;
  // The smaller cap is the one that stopped the page; on a tie the warning names max_rows.
  // Example: max_intermediate_bindings=1000, max_rows=500 gives cap 500, named max_rows.
  const bool bindings_cap = options.max_intermediate_bindings < options.max_rows;
  const std::uint64_t cap = std::min(options.max_intermediate_bindings, options.max_rows);
  // A LIMIT at or below the cap explains the stop by itself, so it earns no warning; the floor of
  // 1 covers a zero cap. Example: limit 10 with cap 500 gives none; limit 1 with cap 0 compares 1
  // <= max(0,1) and gives none.
  if (read.limit_value && *read.limit_value <= std::max<std::uint64_t>(cap, 1)) return std::nullopt;
  const char* name = bindings_cap ? "max_intermediate_bindings" : "max_rows";
  // With ORDER BY, sorting only saw the capped rows, so the warning says the order itself may be
  // wrong, not just the count.
  if (!read.order_by.empty()) {
    return fmt::format("GQL ORDER BY evaluated over capped rows at {}={}; ordered results may be incomplete", name,
                       cap);
  }
  return fmt::format("GQL result rows capped at {}={}", name, cap);
}

// Times stages only under profile: without it no clock is read past the call's start.
class StageClock {
 public:
  // When off, start and stop do nothing, so a timing slot keeps whatever value it already had.
  explicit StageClock(bool on) : on_(on) {}
  void start() {
    if (on_) began_ = Clock::now();
  }
  void stop(std::uint64_t& slot) const {
    // Overwrites the slot with the nanoseconds since the latest start; it does not add to it.
    if (on_) slot = gql_stage_ns(began_);
  }

 private:
  bool on_;
  Clock::time_point began_;
};

// `timings` arrives by value already holding the bind and lower stages from run_read; this
// function fills the rest and renders them.
Result<GqlExecutionResult> run_graph_row_read(Database& db, GqlLoweredRead read, const GqlParamMap& params,
                                              const GqlExecutionOptions& options, Clock::time_point start,
                                              GqlStageTimings timings) {
  StageClock clock(options.profile);
  clock.start();
  // Preparation resolves the ORDER BY keys and the skip/limit window against the bound parameters.
  auto prepared = gql_prepare_graph_row_page(read, params, options);
  if (!prepared) return fail(std::move(prepared.error()));
  clock.stop(timings.prepare);
  const std::vector<GqlOrderItem>& keys = prepared->keys;
  const GqlSkipLimit& window = prepared->window;
  const std::vector<GqlReadColumn> columns = gql_output_columns(read);

  GqlExecutionResult result;
  result.kind = GqlStatementKind::Query;
  result.columns = gql_result_column_names(read);
  result.stats.warnings = read.warnings;
  // LIMIT 0 returns no rows before the engine is touched, so even a closed database succeeds here;
  // the plan, if asked for, is built from the text alone.
  if (window.limit && *window.limit == 0) {
    // Nothing is read: no read view, no page.
    if (options.include_plan)
      result.plan = gql_wrap_read_plan(gql_explain_read_text(read, columns, keys, options), options);
    if (options.profile) result.stats.elapsed_us = gql_elapsed_us(start);
    return result;
  }

  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  clock.start();
  // The guard holds the read snapshot; `view` and `ctx` below stay valid only while it lives.
  auto guard = engine->begin_read();
  if (!guard) return fail(std::move(guard.error()));
  clock.stop(timings.snapshot);
  const ReadView& view = guard->view();
  const QueryReadContext ctx(view, view.published_seq());
  if (options.include_plan) {
    auto plan = gql_build_read_plan(ctx, read, columns, keys, options);
    if (!plan) return fail(std::move(plan.error()));
    result.plan = gql_wrap_read_plan(std::move(*plan), options);
  }
  // The counters are thread-local and reset here, so the profile reports only this page's
  // planning.
  if (options.profile) this_thread_planning_counters() = {};
  std::vector<SecondaryIndexFailureNotice> failed_page_notices;
  clock.start();
  // On failure the page has no index_failures of its own, so the callee also fills this
  // out-vector.
  auto page = gql_run_graph_row_page(ctx, read, &failed_page_notices);
  // An index found unusable is unusable whether or not the page then failed.
  report_index_failures(*engine, page ? page->index_failures : failed_page_notices);
  if (!page) return fail(std::move(page.error()));
  // Stopped only after success; a failed page leaves the slot untouched, but it returns early
  // anyway.
  clock.stop(timings.graph_row_plan_and_execute);
  if (options.profile) {
    const PlanningCounters& counters = this_thread_planning_counters();
    timings.node_legal_universe_sources = counters.node_legal_universe_sources;
    timings.edge_source_consults = counters.edge_source_consults;
    timings.edge_source_misses = counters.edge_source_misses;
    // The follow-up count is the number of index failures the page reported.
    timings.secondary_index_followups = page->index_failures.size();
    timings.graph_row_planning = page->stats.planning_ns.value_or(0);
    timings.graph_row_execution = page->stats.execution_ns.value_or(0);
  }

  // Page warnings follow the read's own warnings; unlike the pipeline path they are neither sorted
  // nor deduplicated.
  for (std::string& warning : page->stats.warnings) result.stats.warnings.push_back(std::move(warning));
  const std::optional<std::string> capped = capped_rows_warning(read, options, page->next_cursor.has_value());
  if (capped) result.stats.warnings.push_back(*capped);
  clock.start();
  result.rows = gql_convert_result_rows(std::move(page->rows));
  clock.stop(timings.projection);
  result.next_cursor = std::move(page->next_cursor);

  GqlExecutionStats& stats = result.stats;
  stats.rows_returned = result.rows.size();
  stats.rows_after_filter = page->stats.rows_after_filter;
  stats.intermediate_bindings = page->stats.intermediate_bindings_peak;
  // `larger` is the higher of the filtered row count and the peak number of bindings.
  const std::uint64_t larger = std::max(stats.rows_after_filter, stats.intermediate_bindings);
  // Uncapped by LIMIT but cut by a cap, the true match count is unknown, so only the rows returned
  // are counted.
  if (!read.limit && capped) {
    stats.rows_matched = stats.rows_returned;
  } else {
    // A single peak binding with nothing surviving the filter counts as zero matches. Example:
    // after_filter 0 and peak 1 give 0; after_filter 3 and peak 7 give 7.
    stats.rows_matched = (larger == 1 && stats.rows_after_filter == 0) ? 0 : larger;
  }
  if (options.profile) {
    // Under profile, db_hits is simply the match count.
    stats.db_hits = stats.rows_matched;
    stats.elapsed_us = gql_elapsed_us(start);
    // The timing note is added only when a plan was requested.
    if (result.plan) result.plan->notes.push_back(gql_render_stage_timings(timings));
  }
  return result;
}

// Sorted in byte order, each once.
void sort_unique(std::vector<std::string>& lines) {
  // Adjacent duplicates are removed only after sorting, so every duplicate goes, and the original
  // order is lost.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
}

Result<GqlExecutionResult> run_pipeline_read(Database& db, const GqlLoweredRead& read,
                                             const GqlExecutionOptions& options, Clock::time_point start) {
  // Precondition: the lowered target holds a GraphPipelineQuery; run_read checks this before
  // calling, and std::get throws otherwise.
  const auto& query = std::get<GraphPipelineQuery>(read.target);
  auto page = graph_pipeline_execute_request(db, query);
  // A pipeline error is wrapped with the read's context instead of being returned as it is.
  if (!page) return std::unexpected(gql_wrap_execution_error(std::move(page.error()), read));

  GqlExecutionResult result;
  result.kind = GqlStatementKind::Query;
  result.columns = gql_result_column_names(read);
  GqlExecutionStats& stats = result.stats;
  stats.warnings = read.warnings;
  for (const std::string& warning : page->stats.warnings) stats.warnings.push_back(warning);
  // Read and pipeline warnings are merged, so a message both raised appears once.
  sort_unique(stats.warnings);
  // A plan is produced only when requested and when the pipeline returned one.
  if (options.include_plan && page->plan) {
    std::vector<std::string> pushed;
    for (const GqlLoweringNote& note : read.pushed_down) pushed.push_back(note.text);
    const GqlReadDescription description{read.warnings, read.residual, pushed};
    result.plan = gql_wrap_read_plan(graph_pipeline_explain_lines(description, *page->plan, options), options);
    // The plan's notes are replaced wholesale by the read's lowering notes.
    result.plan->notes = read.notes;
  }
  result.rows = gql_convert_result_rows(std::move(page->rows));
  result.next_cursor = std::move(page->next_cursor);
  stats.rows_returned = result.rows.size();
  stats.rows_after_filter = page->stats.rows_after_filter;
  stats.intermediate_bindings = page->stats.intermediate_rows;
  stats.db_hits = page->stats.db_hits;
  // No cap adjustment here: matches are always the larger of filtered rows and intermediate rows.
  stats.rows_matched = std::max(stats.rows_after_filter, stats.intermediate_bindings);
  if (options.profile) stats.elapsed_us = gql_elapsed_us(start);
  return result;
}

Result<GqlExecutionResult> run_read(Database& db, GqlQuery query, const GqlParamMap& params,
                                    const GqlExecutionOptions& options, Clock::time_point start) {
  // Timings start empty here; only bind and lower are filled before the hand-off.
  GqlStageTimings timings;
  StageClock clock(options.profile);
  clock.start();
  auto prepared = gql_prepare_read_statement(std::move(query), params);
  if (!prepared) return fail(std::move(prepared.error()));
  // The "bind" slot records statement preparation, not parameter binding.
  clock.stop(timings.bind);
  // Checks the caller's parameters against the names and spans the prepared statement references,
  // so a mismatch can point at its `$name`.
  if (Status bound = gql_bind_parameters(prepared->parameter_names, prepared->parameter_spans, params, options);
      !bound) {
    return fail(std::move(bound.error()));
  }
  clock.start();
  auto lowered = gql_lower_read_statement(*prepared, params, options);
  if (!lowered) return fail(std::move(lowered.error()));
  clock.stop(timings.lower);
  // The pipeline path receives no timings, so its profile carries only elapsed time.
  if (std::holds_alternative<GraphPipelineQuery>(lowered->target)) {
    return run_pipeline_read(db, *lowered, options, start);
  }
  return run_graph_row_read(db, std::move(*lowered), params, options, start, timings);
}

}  // namespace

Result<GqlExecutionResult> gql_execute_statement(Database& db, std::string_view text, const GqlParamMap& params,
                                                 const GqlExecutionOptions& options) {
  // Taken before parsing, so elapsed_us includes the parse.
  const Clock::time_point start = Clock::now();
  const GqlParseLimits limits{options.max_query_bytes, options.max_ast_depth, options.max_literal_items};
  auto statement = gql_parse(text, limits);
  if (!statement) return fail(std::move(statement.error()));
  // Reads check the engine themselves later; a LIMIT 0 read never needs it.
  if (auto* query = std::get_if<GqlQuery>(&statement->body))
    return run_read(db, std::move(*query), params, options, start);
  if (auto* mutation = std::get_if<GqlMutationStatement>(&statement->body)) {
    // Admission is checked before any lowering work is spent on the mutation.
    if (Status admitted = gql_check_mutation_admission(statement->span, options); !admitted) {
      return fail(std::move(admitted.error()));
    }
    auto plan = gql_lower_mutation_statement(std::move(*mutation), params, options);
    if (!plan) return fail(std::move(plan.error()));
    // A read part that cannot run fails here, before the write transaction opens.
    if (Status checked = gql_check_mutation_prefix(*plan); !checked) return fail(std::move(checked.error()));
    return gql_execute_mutation(db, *plan, params, options, start);
  }
  // Only graph-type and index statements need the engine handle here.
  DatabaseEngine* engine = db.engine();
  if (engine == nullptr) return fail(EngineError::database_closed());
  if (auto* graph_type = std::get_if<GqlGraphTypeStatement>(&statement->body)) {
    return gql_execute_graph_type_statement(*engine, std::move(*graph_type), params, options, start);
  }
  // Any body not matched above is taken to be an index statement; another kind would make std::get
  // throw.
  return gql_execute_index_statement(*engine, std::get<GqlIndexStatement>(statement->body), options, start);
}

}  // namespace velvaroot
