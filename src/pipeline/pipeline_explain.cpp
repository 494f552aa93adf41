/*
 * Builds a pipeline's explain record, either without running it or, when profiling, by running one
 * page and keeping only that page's plan. A supplied resume cursor is first checked against
 * fingerprints derived with the resume's epoch and skip, and against the terminal sort key. Each
 * stage is then explained in order, and Match queries, CALL bodies and union branches are
 * explained recursively as a first page at the same epoch. The stage entries and a minimal stats
 * record go to the assembler, which fills every other field from the compiled pipeline. The
 * general entry compiles the request and decodes its cursor before the admitted read, and builds
 * the resume inside that read.
 */
#include "pipeline/pipeline_explain.hpp"

#include <fmt/core.h>
#include <fmt/format.h>

#include <utility>

#include "graph/admitted_read.hpp"
#include "pipeline/pipeline_compile.hpp"
#include "pipeline/pipeline_cursor.hpp"
#include "pipeline/pipeline_entry.hpp"
#include "pipeline/pipeline_stage_explain.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/fingerprint.hpp"
#include "rows/plan/row_explain.hpp"

namespace velvaroot {

namespace {

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Packs the four compiled fingerprints in the order the struct declares them: query, order,
// output, params.
GraphPipelineFingerprints compiled_fingerprints(const CompiledGraphPipeline& pipeline) {
  return {pipeline.query_fingerprint, pipeline.order_fingerprint, pipeline.output_fingerprint,
          pipeline.params_fingerprint};
}

std::string_view match_label(bool optional) { return optional ? "OptionalMatch" : "Match"; }
std::string_view shortest_path_label(bool optional) { return optional ? "OptionalShortestPath" : "ShortestPath"; }

// Nested explains (Match queries, CALL bodies, union branches) describe a first page at the same time point.
struct NestedExplain {
  // A reference, so a NestedExplain must not outlive the context it was built from.
  const QueryReadContext& ctx;
  GraphPipelineResume resume;  // no cursor, skip 0, emitted 0

  // The run context carries only the resume's epoch, and the final argument is left empty.
  Result<GraphRowExplain> graph_row(const CompiledGraphRowQuery& query) const {
    GraphRowRunContext run;
    run.effective_at_epoch = resume.at_epoch;
    return graph_row_explain(ctx, query, run, std::nullopt);
  }
  // The nested resume has no cursor, so the recursive call skips both cursor checks.
  Result<GraphPipelineExplain> pipeline(const CompiledGraphPipeline& body) const {
    return graph_pipeline_explain(ctx, body, resume);
  }
};

// Builds one stage's entry without its index, which the caller sets. The union branch count
// accumulates across calls through `union_branches`. An error from any nested explain aborts the
// whole explain.
Result<GraphPipelineStageExplain> explain_stage(const NestedExplain& nested, const CompiledGraphPipeline& pipeline,
                                                const CompiledGraphPipelineStage& stage, std::uint64_t& union_branches) {
  GraphPipelineStageExplain entry;
  switch (stage.tag()) {
    case CompiledGraphStageTag::Match: {
      const CompiledGraphMatchStage& match = *stage.match();
      auto rows = nested.graph_row(match.query);
      if (!rows) return fail(std::move(rows.error()));
      entry.kind = match_label(match.optional);
      entry.detail = graph_pipeline_match_detail(match, std::nullopt);
      entry.columns = graph_pipeline_visible_aliases(match.output_schema);
      // These warnings are collected into the pipeline's list by the caller.
      entry.warnings = rows->warnings;
      entry.notes = graph_pipeline_match_explain(match, nullptr);
      entry.graph_row = std::move(*rows);
      break;
    }
    case CompiledGraphStageTag::ShortestPath: {
      const CompiledGraphShortestPathStage& path = *stage.shortest_path();
      entry.kind = shortest_path_label(path.optional);
      entry.detail = graph_pipeline_shortest_path_detail(path, pipeline.options.max_paths_per_start, nullptr);
      entry.columns = graph_pipeline_visible_aliases(path.output_schema);
      // No nested explain runs for this stage, so it contributes no warnings.
      entry.notes.emplace_back("shortest-path stage uses native graph algorithms");
      break;
    }
    case CompiledGraphStageTag::Project: {
      const CompiledGraphProjection& projection = stage.project()->projection;
      entry.kind = graph_pipeline_stage_name(stage.kind());
      graph_pipeline_project_detail(entry.detail, projection, std::nullopt, std::nullopt, std::nullopt, nullptr);
      entry.columns = projection.output_names;
      entry.notes = graph_pipeline_project_explain(projection);
      break;
    }
    case CompiledGraphStageTag::Call: {
      const CompiledGraphCallStage& call = *stage.call();
      auto body = nested.pipeline(*call.body);
      if (!body) return fail(std::move(body.error()));
      entry.kind = "Call";
      entry.detail = graph_pipeline_call_explain(call, std::nullopt, std::nullopt, nullptr);
      entry.columns = graph_pipeline_visible_aliases(call.output_schema);
      entry.warnings = body->warnings;
      entry.notes = graph_pipeline_call_notes(call, &*body);
      break;
    }
    case CompiledGraphStageTag::Union: {
      const CompiledGraphUnion& u = *stage.union_();
      std::vector<GraphPipelineBranchExplain> branches;
      branches.reserve(u.branches.size());
      for (std::size_t b = 0; b < u.branches.size(); ++b) {
        auto branch = nested.pipeline(*u.branches[b].pipeline);
        if (!branch) return fail(std::move(branch.error()));
        // The warnings are copied into the entry before the branch's vectors are moved into its
        // record, which is tagged with its position b.
        append(entry.warnings, branch->warnings);
        branches.push_back(GraphPipelineBranchExplain{std::move(branch->stages), std::move(branch->row_ops),
                                                      std::move(branch->warnings), b});
      }
      // The branch count is added through graph_pipeline_count_add instead of a plain +.
      union_branches = graph_pipeline_count_add(union_branches, u.branches.size());
      entry.kind = graph_pipeline_stage_name(stage.kind());
      entry.detail = graph_pipeline_union_detail(u, std::nullopt, std::nullopt);
      entry.columns = u.output_names;
      entry.notes = graph_pipeline_union_explain(u, branches);
      break;
    }
  }
  return entry;
}

std::string project_row_op_kind(const CompiledGraphProjection& p) { return std::string(graph_project_kind_name(p.kind)); }

}  // namespace

// Used when a profiled page comes back without the plan that include_plan asked for.
EngineError graph_pipeline_explain_no_plan_error() {
  return EngineError::invalid_operation("graph pipeline explain did not produce a plan");
}

// The fingerprints are derived with the resume's epoch and skip, so the cursor check compares
// against values tied to this page position.
Result<GraphPipelineExplain> graph_pipeline_explain(const QueryReadContext& ctx, const CompiledGraphPipeline& pipeline,
                                                    const GraphPipelineResume& resume) {
  const GraphPipelineFingerprints fps =
      graph_pipeline_fingerprint(compiled_fingerprints(pipeline), resume.at_epoch, resume.skip);
  if (resume.cursor) {
    if (Status s = graph_pipeline_cursor_check_fingerprints(*resume.cursor, fps); !s) return fail(std::move(s.error()));
    if (Status s = graph_pipeline_cursor_check_sort_key(*resume.cursor, pipeline.terminal_order,
                                                        pipeline.terminal_schema, pipeline.element_scalar_slots,
                                                        pipeline.has_call_stage);
        !s) {
      return fail(std::move(s.error()));
    }
  }
  // Every nested explain uses this resume: no cursor, skip 0 and emitted 0, at the caller's epoch.
  NestedExplain nested{ctx, GraphPipelineResume{std::nullopt, resume.at_epoch, 0, 0}};
  std::vector<GraphPipelineStageExplain> stages;
  stages.reserve(pipeline.stages.size());
  std::vector<std::string> warnings;
  std::uint64_t union_branches = 0;
  for (std::size_t i = 0; i < pipeline.stages.size(); ++i) {
    auto entry = explain_stage(nested, pipeline, pipeline.stages[i], union_branches);
    if (!entry) return fail(std::move(entry.error()));
    entry->index = i;
    append(warnings, entry->warnings);
    stages.push_back(std::move(*entry));
  }
  GraphPipelineStats stats;
  stats.rows_entered_pipeline = 1;  // the one empty starting row
  stats.union_branches = union_branches;
  stats.effective_at_epoch = resume.at_epoch;
  // The warnings are copied into the stats and also passed on separately, because the assembler
  // writes them to both the summaries and the top-level list.
  stats.warnings = warnings;
  return graph_pipeline_explain_assemble(pipeline, std::move(stages), std::move(stats), fps, std::move(warnings));
}

// The order is marked explicit only when terminal_order is non-empty. cursor.supplied reflects the
// compiled request's page cursor, not the resume. rows_planned is taken from the stats'
// intermediate_rows. row_ops is rebuilt from the compiled stages rather than from the stage
// entries.
GraphPipelineExplain graph_pipeline_explain_assemble(const CompiledGraphPipeline& pipeline,
                                                     std::vector<GraphPipelineStageExplain> stages,
                                                     GraphPipelineStats stats,
                                                     const GraphPipelineFingerprints& fingerprints,
                                                     std::vector<std::string> warnings) {
  GraphPipelineExplain out;
  out.columns = pipeline.output_columns;
  out.effective_at_epoch = stats.effective_at_epoch;
  out.fingerprint = graph_fingerprint_hex(fingerprints.query);
  out.stages = std::move(stages);
  out.row_ops = graph_pipeline_stage_list_explain(pipeline.stages);
  out.order.items = pipeline.terminal_order.size();
  out.order.explicit_order = out.order.items != 0;
  out.order.stable_logical_row_key = true;
  out.cursor.supplied = pipeline.page.cursor.has_value();
  out.cursor.codec_implemented = true;
  out.cursor.message = "logical graph pipeline cursor";
  out.projection.columns = pipeline.output_columns;
  out.projection.output_mode = pipeline.output.mode;
  out.projection.include_vectors = pipeline.output.include_vectors;
  out.projection.compact_rows = pipeline.output.compact_rows;
  out.caps = pipeline.options;
  out.summaries.validation_only = false;
  out.summaries.rows_planned = stats.intermediate_rows;
  out.summaries.warnings = warnings;
  out.stats = std::move(stats);
  out.warnings = std::move(warnings);
  out.notes.emplace_back("pipeline match stages are graph-row-backed; projection stages use native scalar slots");
  return out;
}

// The warnings list is taken from the page's own stats.
GraphPipelineExplain graph_pipeline_page_plan(const CompiledGraphPipeline& pipeline,
                                              std::vector<GraphPipelineStageExplain> stages,
                                              const GraphPipelineStats& stats,
                                              const GraphPipelineFingerprints& fingerprints) {
  return graph_pipeline_explain_assemble(pipeline, std::move(stages), stats, fingerprints, stats.warnings);
}

// Match and Union stages add no row op. A projection can add several ops, always in the order
// Aggregate, Distinct, ProjectFilter, Sort, Skip, Limit. For example, DISTINCT with SKIP 5 LIMIT
// 10 yields Distinct, then "SKIP 5", then "LIMIT 10".
std::vector<GraphExplainRowOp> graph_pipeline_stage_list_explain(std::span<const CompiledGraphPipelineStage> stages) {
  std::vector<GraphExplainRowOp> ops;
  auto op = [&](std::string_view kind, std::string detail) {
    ops.push_back(GraphExplainRowOp{std::string(kind), std::move(detail)});
  };
  for (const CompiledGraphPipelineStage& stage : stages) {
    switch (stage.tag()) {
      case CompiledGraphStageTag::Match:
      case CompiledGraphStageTag::Union:
        break;
      case CompiledGraphStageTag::ShortestPath: {
        const CompiledGraphShortestPathStage& s = *stage.shortest_path();
        // The algorithm name depends only on whether the stage has a weight field.
        op("ShortestPath", fmt::format("{} {} min_hops={} max_hops={} algorithm={}", graph_shortest_path_mode_name(s.mode),
                                       s.output_path_alias, s.min_hops, s.max_hops,
                                       s.weight_field ? "bidirectional_dijkstra" : "bidirectional_bfs"));
        break;
      }
      case CompiledGraphStageTag::Project: {
        const CompiledGraphProjection& p = stage.project()->projection;
        const std::string kind = project_row_op_kind(p);
        if (p.aggregate) {
          op("Aggregate", fmt::format("{} group_keys={} aggregate_calls={}", kind, p.aggregate->group_keys.size(),
                                      p.aggregate->aggregate_calls.size()));
        }
        if (p.distinct) op("Distinct", fmt::format("{} DISTINCT visible_slots={}", kind, p.distinct_slots.size()));
        if (p.where_) op("ProjectFilter", fmt::format("{} WHERE", kind));
        if (!p.order_by.empty()) op("Sort", fmt::format("{} ORDER BY {} item(s)", kind, p.order_by.size()));
        if (p.skip != 0) op("Skip", fmt::format("{} SKIP {}", kind, p.skip));
        if (p.limit) op("Limit", fmt::format("{} LIMIT {}", kind, *p.limit));
        break;
      }
      case CompiledGraphStageTag::Call: {
        const CompiledGraphCallStage& call = *stage.call();
        // With no imports the detail reads "imports=none"; otherwise the aliases are joined with
        // commas.
        const std::string imports =
            call.import_aliases.empty() ? std::string("none") : fmt::format("{}", fmt::join(call.import_aliases, ","));
        op("CallSubquery",
           fmt::format("imports={} nested_stages={}", imports, graph_pipeline_compiled_stage_names(call.body->stages)));
        break;
      }
    }
  }
  return ops;
}

// Fails with compile errors, cursor decode errors (a cursor longer than max_cursor_bytes among
// them), resume errors, or the errors of the explain or profiled page run inside the admitted
// read.
Result<GraphPipelineExplain> graph_pipeline_explain_general(Database& db, const GraphPipelineQuery& request) {
  auto compiled = graph_pipeline_compile(request);
  if (!compiled) return fail(std::move(compiled.error()));
  // The record of a profiled explain is the executed page's plan, which the page builds only when asked.
  compiled->options.include_plan = true;
  // This reference is taken after include_plan is forced, so the options seen below already carry
  // it.
  const GraphPipelineOptions& options = compiled->options;
  std::optional<GraphPipelineCursor> cursor;
  if (request.page.cursor) {
    auto decoded = graph_pipeline_cursor_decode(*request.page.cursor, options.max_cursor_bytes);
    if (!decoded) return fail(std::move(decoded.error()));
    cursor = std::move(*decoded);
  }
  return with_admitted_read(db, [&](const ReadView& view, SeqNo read_seq) -> Result<GraphPipelineExplain> {
    // The resume is built inside the read, from the cursor decoded before it, and is bounded by
    // max_skip.
    auto resume =
        graph_pipeline_resume_from_cursor(std::move(cursor), request.page.skip, request.at_epoch, options.max_skip);
    if (!resume) return fail(std::move(resume.error()));
    const QueryReadContext ctx(view, read_seq);
    // Without profile, nothing runs; the plan comes from compiled stages and nested explains only.
    if (!options.profile) return graph_pipeline_explain(ctx, *compiled, *resume);
    // The page's rows, cursor and index failure notices are not what was asked for; only its plan is kept.
    auto page = graph_pipeline_execute_page(ctx, *compiled, *resume);
    if (!page) return fail(std::move(page.error()));
    // A page without a plan is reported as an error rather than as an empty explain.
    if (!page->plan) return fail(graph_pipeline_explain_no_plan_error());
    return std::move(*page->plan);
  });
}

}  // namespace velvaroot
