/*
 * Resolves where one page of a stage-by-stage pipeline starts and then runs that page.
 * graph_pipeline_resume_from_cursor turns an optional decoded cursor and the request's skip and
 * epoch into a GraphPipelineResume, which graph_pipeline_execute_page takes as given. That
 * function checks the cursor against the compiled pipeline and runs the stages from one seed row.
 * It then orders the final rows past the cursor, cuts skip and page size, encodes the next cursor
 * from the last kept row and builds the output rows. graph_pipeline_page_from_graph_row_page
 * instead reshapes a page the graph-row executor produced, mapping its statistics onto pipeline
 * statistics.
 */
#include "pipeline/pipeline_entry.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/clock.hpp"
#include "pipeline/pipeline_fingerprint.hpp"
#include "pipeline/pipeline_graph_row_query.hpp"
#include "pipeline/pipeline_output_rows.hpp"
#include "pipeline/pipeline_page_order.hpp"
#include "pipeline/pipeline_stage_loop.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {

namespace {

// Both skip checks in graph_pipeline_resume_from_cursor share this InvalidOperation, whether the
// skip came from the request or from a cursor.
EngineError original_skip_error(std::uint64_t skip, std::uint64_t max_skip) {
  return EngineError::invalid_operation(
      fmt::format("graph pipeline cursor original skip {} exceeds max_skip {}", skip, max_skip));
}

}  // namespace

Result<GraphPipelineResume> graph_pipeline_resume_from_cursor(std::optional<GraphPipelineCursor> cursor,
                                                              std::uint64_t page_skip,
                                                              std::optional<std::int64_t> at_epoch,
                                                              std::uint64_t max_skip) {
  GraphPipelineResume r;
  if (!cursor) {
    // The wall clock is read only on a first page with no explicit epoch; later pages take the
    // cursor's epoch, so every page of a run reads at one point in time.
    r.at_epoch = at_epoch ? *at_epoch : now_millis_i64();
    r.skip = page_skip;
    if (r.skip > max_skip) return fail(original_skip_error(r.skip, max_skip));
    return r;
  }
  if (at_epoch && *at_epoch != cursor->effective_at_epoch) {
    return fail(EngineError::invalid_cursor(
        fmt::format("explicit at_epoch {} does not match cursor epoch {}", *at_epoch, cursor->effective_at_epoch)));
  }
  // A request skip of 0 means the skip is not restated. With original skip 10, a request skip of 0
  // or 10 passes and 5 fails.
  if (page_skip != 0 && page_skip != cursor->original_skip) {
    return fail(EngineError::invalid_cursor(
        fmt::format("cursor page skip {} does not match original skip {}", page_skip, cursor->original_skip)));
  }
  // The bound is the current max_skip, so a cursor made under a larger bound is refused here.
  if (cursor->original_skip > max_skip) return fail(original_skip_error(cursor->original_skip, max_skip));
  r.at_epoch = cursor->effective_at_epoch;
  r.skip = cursor->original_skip;
  // The emitted count is carried so that the next cursor adds this page's rows to the run's
  // running total.
  r.rows_emitted = cursor->rows_emitted_after_skip;
  r.cursor = std::move(cursor);
  return r;
}

Result<GraphPipelinePage> graph_pipeline_execute_page(const QueryReadContext& ctx,
                                                      const CompiledGraphPipeline& pipeline,
                                                      const GraphPipelineResume& resume) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const GraphPipelineOptions& options = pipeline.options;
  const GraphPipelineFingerprints compiled{pipeline.query_fingerprint, pipeline.order_fingerprint,
                                           pipeline.output_fingerprint, pipeline.params_fingerprint};
  // Fingerprints are derived from the compiled ones together with the resolved epoch and run skip,
  // the same values stored into the next cursor below, so a resumed page compares like with like.
  const GraphPipelineFingerprints fps = graph_pipeline_fingerprint(compiled, resume.at_epoch, resume.skip);
  const GraphPipelineCursor* cursor = resume.cursor ? &*resume.cursor : nullptr;
  // Both cursor checks run before any stage, so a cursor that does not fit this pipeline costs no
  // reads.
  if (cursor != nullptr) {
    if (Status s = graph_pipeline_cursor_check_fingerprints(*cursor, fps); !s) return fail(std::move(s.error()));
    if (Status s = graph_pipeline_cursor_check_sort_key(*cursor, pipeline.terminal_order, pipeline.terminal_schema,
                                                        pipeline.element_scalar_slots, pipeline.has_call_stage);
        !s) {
      return fail(std::move(s.error()));
    }
  }

  // A new budget is made on each call, so the subquery cap applies to one page, not to the whole
  // paged run.
  GraphSubqueryBudget budget{options.max_subquery_invocations, 0};
  std::vector<GraphBindingRow> start_rows;
  // One row of the initial schema is the seed that the first stage expands.
  start_rows.push_back(GraphBindingRow::for_scope(pipeline.initial_schema));
  auto loop = graph_pipeline_run_stages(ctx, pipeline, resume.at_epoch, std::move(start_rows), budget,
                                       options.include_plan);
  if (!loop) return fail(std::move(loop.error()));

  // No sidecars gives none. Otherwise each ordered entry's source indexes loop->sidecars, which
  // ordering does not reorder.
  const std::optional<std::size_t> sidecars =
      loop->sidecars.empty() ? std::nullopt : std::optional<std::size_t>(loop->sidecars.size());
  const GraphPipelineOrderSpec spec{pipeline.terminal_order, pipeline.terminal_schema.slots(), pipeline.has_call_stage,
                                    options.max_order_materialization};
  auto ordered = graph_pipeline_order_rows(std::move(loop->rows), sidecars, spec, cursor);
  if (!ordered) return fail(std::move(ordered.error()));

  GraphPipelinePage page;
  GraphPipelineStats& stats = page.stats;
  stats = std::move(loop->stats);
  // The larger value is kept, so the materialized count is never below the number of rows that
  // were ordered.
  stats.pipeline_rows_materialized = std::max<std::uint64_t>(stats.pipeline_rows_materialized, ordered->size());
  stats.rows_after_filter = ordered->size();

  // A resumed page starts after the cursor's row, which already accounts for the run's skip.
  const std::uint64_t skip = cursor != nullptr ? 0 : resume.skip;
  // Here the bound is the compiled options' max_skip, which need not be the bound the resume was
  // checked against.
  if (skip > options.max_skip) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph pipeline page skip {} exceeds max_skip {}", skip, options.max_skip)));
  }
  const std::uint64_t begin = std::min<std::uint64_t>(skip, ordered->size());
  // An absent limit means max_rows, and a larger limit is cut to it. With 45 ordered rows, skip
  // 10, limit 50 and max_rows 20: begin 10, remaining 35, more is true, end 30.
  const std::uint64_t page_size = std::min(pipeline.page.limit.value_or(options.max_rows), options.max_rows);
  const std::uint64_t remaining = ordered->size() - begin;
  // The comparison is strict, so when exactly page_size rows remain, the page is the last one and
  // carries no cursor.
  const bool more = remaining > page_size;
  const std::uint64_t end = begin + (more ? page_size : remaining);

  std::vector<GraphBindingRow> kept;
  std::vector<GraphRowProjectionSidecar> kept_sidecars;
  kept.reserve(end - begin);
  if (sidecars) kept_sidecars.reserve(end - begin);
  for (std::uint64_t i = begin; i < end; ++i) {
    GraphPipelineSortEntry& e = (*ordered)[i];
    if (sidecars) kept_sidecars.push_back(std::move(loop->sidecars[e.source]));
    kept.push_back(std::move(e.entry.row));
  }
  // Rows remaining with nothing kept means a page size of 0, which leaves no last row to resume
  // after.
  if (more) {
    if (end == begin) return fail(graph_pipeline_missing_final_row_error());
    const GraphPipelineSortEntry& last = (*ordered)[end - 1];
    GraphPipelineCursor next;
    next.query_fingerprint = fps.query;
    next.order_fingerprint = fps.order;
    next.output_fingerprint = fps.output;
    next.params_fingerprint = fps.params;
    next.effective_at_epoch = resume.at_epoch;
    // The run's skip is stored unchanged, not 0, so the next resume restores it and the
    // fingerprints stay equal.
    next.original_skip = resume.skip;
    next.rows_emitted_after_skip = graph_pipeline_count_add(resume.rows_emitted, end - begin);
    next.order_key = last.entry.order_values;
    next.logical_row_key = last.entry.logical_key;
    // The tie ordinal lets the next page resume between rows that sort exactly equal.
    next.tie_ordinal = last.tie_ordinal;
    auto token = graph_pipeline_cursor_encode(next, options.max_cursor_bytes);
    if (!token) return fail(std::move(token.error()));
    page.next_cursor = std::move(*token);
  }
  // The count is taken here because kept is moved into the output builder.
  const std::uint64_t returned = kept.size();

  const GraphPipelineOutputSpec output{&pipeline.terminal_schema, pipeline.terminal_return_items,
                                       &pipeline.terminal_output_needs, pipeline.output};
  auto rows = graph_pipeline_output_rows(ctx, output, std::move(kept), kept_sidecars);
  if (!rows) return fail(std::move(rows.error()));
  page.rows = std::move(*rows);

  stats.rows_returned = returned;
  stats.effective_at_epoch = resume.at_epoch;
  if (options.profile) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    // A negative duration is clamped to 0 before the unsigned cast.
    stats.elapsed_us = static_cast<std::uint64_t>(us < 0 ? 0 : us);
  }
  if (options.include_plan) page.plan = graph_pipeline_page_plan(pipeline, std::move(loop->plan), stats, fps);
  page.columns = pipeline.output_columns;
  page.index_failures = std::move(loop->notices);
  return page;
}

GraphPipelinePage graph_pipeline_page_from_graph_row_page(const GraphPipelineQuery& query, GraphRowPage page) {
  GraphPipelinePage out;
  out.columns = std::move(page.columns);
  out.rows = std::move(page.rows);
  out.next_cursor = std::move(page.next_cursor);
  const GraphRowStats& s = page.stats;
  GraphPipelineStats& p = out.stats;
  p.rows_returned = s.rows_returned;
  // The graph-row query starts from the single seed row, so one row is counted as having entered
  // the pipeline.
  p.rows_entered_pipeline = 1;
  p.rows_after_filter = s.rows_after_filter;
  p.intermediate_rows = s.intermediate_bindings_peak;
  // The graph-row count of rows seen for the page stands in for the rows materialized.
  p.pipeline_rows_materialized = s.rows_seen_for_page;
  p.db_hits = s.db_hits;
  p.elapsed_us = s.elapsed_us;
  p.effective_at_epoch = s.effective_at_epoch;
  p.warnings = s.warnings;
  if (page.plan) out.plan = graph_pipeline_graph_row_explain(query, std::move(*page.plan), p);
  out.index_failures = std::move(page.index_failures);
  return out;
}

}  // namespace velvaroot
