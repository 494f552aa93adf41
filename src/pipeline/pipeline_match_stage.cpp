/*
 * Runs one Match stage of a pipeline over its compiled graph-row query, in two forms.
 * graph_pipeline_match_stage resolves the pattern's node aliases and plans its fixed segments. It
 * seeds the run with the incoming rows, keeping rejected rows null-extended for an optional stage,
 * then materializes every row, loads what the WHERE and later stages read, and filters. It can
 * also build the graph-row explain. GraphMatchStageStream resolves and plans once in open(), then
 * streams each batch of run() or run_columns() through the same load-and-filter step, and finish()
 * collects what all runs counted.
 */
#include "pipeline/pipeline_match_stage.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "query/node_planner.hpp"
#include "rows/plan/binder.hpp"
#include "rows/expr/eval.hpp"
#include "rows/plan/pattern.hpp"
#include "rows/plan/physical_explain.hpp"
#include "rows/plan/row_explain.hpp"
#include "rows/plan/row_needs.hpp"
#include "rows/exec/node_columns.hpp"
#include "rows/exec/runtime.hpp"
#include "rows/exec/stream.hpp"
#include "rows/plan/runtime_plan.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {

// The kind is checked before the index, so a non-scalar kind fails even when the index is out of
// range. For a Bound cell holding 3, binding 3 again succeeds and changes nothing, while binding 4
// fails. The final return is reached only for a state outside the three enumerators.
Status graph_pipeline_bind_scalar_slot(std::vector<GraphSlot<GraphRowValue>>& scalars, std::uint64_t index,
                                       GraphRowSlotKind kind, GraphRowValue value) {
  if (kind != GraphRowSlotKind::Scalar) {
    return fail(EngineError::invalid_operation(fmt::format("graph row binding slot has kind {}, expected {}",
                                                           graph_slot_kind_name(kind),
                                                           graph_slot_kind_name(GraphRowSlotKind::Scalar))));
  }
  if (index >= scalars.size()) {
    return fail(EngineError::invalid_operation(fmt::format("graph row scalar slot {} is out of bounds", index)));
  }
  GraphSlot<GraphRowValue>& cell = scalars[index];
  switch (cell.state) {
    case GraphSlotState::Unbound:
      cell = GraphSlot<GraphRowValue>::bound(std::move(value));
      return {};
    case GraphSlotState::Null:
      return fail(EngineError::invalid_operation(fmt::format("graph row null {} binding cannot be rebound", "scalar")));
    case GraphSlotState::Bound:
      // Structural equality lets two bindings that agree on the value both succeed, so rebinding
      // an equal scalar is a no-op rather than a conflict.
      if (graph_row_value_eq(cell.content, value)) return {};
      return fail(EngineError::invalid_operation(fmt::format("graph row conflicting {} binding", "scalar")));
  }
  return {};
}

// Null values are handled first, whatever the slot kind, by graph_row_bind_null_slot. Non-null
// values dispatch on the slot kind and must carry the matching value kind: an Edge value aimed at
// a Node slot breaks out of the switch to the final error. A HiddenOccurrence slot never accepts a
// non-null value here.
Status graph_pipeline_bind_value(const GraphBindingScope& schema, GraphBindingRow& row, std::uint64_t index,
                                 GraphRowSlotKind kind, GraphRowValue value) {
  if (value.is_null()) return graph_row_bind_null_slot(row, schema, index, kind);
  switch (kind) {
    case GraphRowSlotKind::Node:
      if (value.kind() == GraphRowKind::Node) {
        // The value is owned by this call, so its node binding can be moved into the row.
        return graph_row_bind_node_slot(row, index, kind, std::move(value.as<GraphNodeBinding>()));
      }
      break;
    case GraphRowSlotKind::Edge:
      if (value.kind() == GraphRowKind::Edge) {
        return graph_row_bind_edge_slot(row, index, kind, std::move(value.as<GraphEdgeBinding>()));
      }
      break;
    case GraphRowSlotKind::Path:
      if (value.kind() == GraphRowKind::Path) {
        return graph_row_bind_path_slot(row, index, kind, std::move(value.as<GraphPathBinding>()));
      }
      break;
    case GraphRowSlotKind::Scalar:
      return graph_pipeline_bind_scalar_slot(row.scalars, index, kind, std::move(value));
    case GraphRowSlotKind::HiddenOccurrence:
      break;
  }
  return fail(EngineError::invalid_operation(
      fmt::format("graph pipeline cannot bind value to {} slot", graph_slot_kind_name(kind))));
}

namespace {

// The slots an optional stage nulls in a rejected incoming row: every user binding it does not import.
Status null_extend(GraphBindingRow& row, const GraphBindingScope& schema, std::span<const GraphSlotRef> imported) {
  // Slots without an alias are internal and stay as they are. Imported slots keep the incoming
  // row's values, so only the stage's own user bindings become null.
  for (const GraphBindingSlot& slot : schema.slots()) {
    if (!slot.alias) continue;
    const GraphSlotRef ref{slot.index, slot.kind};
    if (std::find(imported.begin(), imported.end(), ref) != imported.end()) continue;
    // The first failing bind stops the loop, so slots visited earlier stay nulled.
    if (Status st = graph_row_bind_null_slot(row, schema, ref.index, ref.kind); !st) return st;
  }
  return {};
}

// True when no node, edge, path, hidden edge or hidden path must be loaded. Callers use it to skip
// hydration and the materialization cap.
bool needs_empty(const GraphOutputNeeds& needs) noexcept {
  return needs.nodes.empty() && needs.edges.empty() && needs.paths.empty() && needs.hidden_edges.empty() &&
         needs.hidden_paths.empty();
}

// Loads what `load` names into the rows and keeps those for which the stage's WHERE is true.
Status load_and_filter(const QueryReadContext& ctx, const CompiledGraphRowQuery& q, const GraphOutputNeeds& load,
                       std::vector<GraphBindingRow>& rows) {
  // Hydration is skipped when nothing needs loading and also when there are no rows, so an empty
  // batch costs no read.
  if (!needs_empty(load) && !rows.empty()) {
    if (Status st = graph_rows_hydrate_bindings(ctx.sources, *ctx.view.labels, rows, q.scope, load); !st) return st;
  }
  if (!q.compiled_where) return {};
  // Compacts in place while keeping order. A null truth counts as false via value_or(false), so a
  // WHERE yielding null drops the row. For example, truths [true, null, true] give kept = 2, old
  // row 2 moves to index 1, and the tail is erased.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto value = graph_row_eval_expr(*q.compiled_where, rows[i]);
    if (!value) return fail(std::move(value.error()));
    auto truth = graph_truth_value(*value);
    if (!truth) return fail(std::move(truth.error()));
    if (!truth->value_or(false)) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  return {};
}

}  // namespace

// The state lives behind a unique_ptr so that moving the stream moves only the pointer. The run
// context is built with this state's warnings, notices and counters, so their addresses must not
// change. ctx, query and imported are borrowed, so the caller must keep them alive for as long as
// the stream.
struct GraphMatchStageStream::State {
  const QueryReadContext& ctx;
  const CompiledGraphRowQuery& query;
  std::span<const GraphSlotRef> imported;
  bool order_sensitive = false;
  ResolvedGraphPattern pattern;
  FixedSegmentPlan plan;
  GraphOutputNeeds load;
  std::vector<QueryPlanWarningKind> warnings;
  GraphRuntimeCounters counters;
  GraphMatchStageResult out;
  std::optional<GraphRunContext> run;
  std::optional<CompiledGraphExpr> column_where;  // WHERE over property columns, after prepare_columns()
};

GraphMatchStageStream::GraphMatchStageStream() = default;
GraphMatchStageStream::GraphMatchStageStream(GraphMatchStageStream&&) noexcept = default;
GraphMatchStageStream::~GraphMatchStageStream() = default;

// The node aliases are resolved and the segments planned once here, without plan capture, so every
// later run() reuses them.
Result<GraphMatchStageStream> GraphMatchStageStream::open(const QueryReadContext& ctx, const CompiledGraphRowQuery& q,
                                                          std::span<const GraphSlotRef> imported,
                                                          std::int64_t at_epoch, bool order_sensitive) {
  auto pattern = graph_row_resolve_node_aliases(ctx, q);
  if (!pattern) return fail(std::move(pattern.error()));
  auto plan = graph_row_plan_fixed_segments(ctx, q, *pattern, false);
  if (!plan) return fail(std::move(plan.error()));
  GraphOutputNeeds load = q.output_needs.output;
  // With a WHERE, the residual needs join the output needs, because the WHERE may read properties
  // that no output reads.
  if (q.compiled_where) {
    if (Status st = graph_output_needs_merge(load, q.output_needs.residual, GraphNeedClass::Output); !st) {
      return fail(std::move(st.error()));
    }
  }
  GraphMatchStageStream stream;
  // Aggregate initialisation follows State's field order. The last five fields (warnings,
  // counters, out, run, column_where) start empty and are filled in below.
  stream.state_ = std::make_unique<State>(State{ctx, q, imported, order_sensitive, std::move(*pattern),
                                                std::move(*plan), std::move(load), {}, {}, {}, std::nullopt,
                                                std::nullopt});
  State& st = *stream.state_;
  // The pattern's warnings seed the list handed to the run context, so finish() reports them
  // together with any warnings the runs add.
  st.warnings = st.pattern.warnings;
  // The run context is built last, inside the heap state whose fields it is given, with no explain
  // plan, since a stream never explains.
  st.run.emplace(ctx, q, at_epoch, st.warnings, st.out.notices, st.counters, nullptr);
  return stream;
}

// An absent `incoming` means a first stage, which starts from its own anchors.
Status GraphMatchStageStream::run(std::optional<std::vector<GraphBindingRow>> incoming, const GraphMatchBatchSink& sink) {
  State& st = *state_;
  // Rejected rows are simply dropped here, since a stream is a required stage. If every incoming
  // row is rejected, the plan is not run at all.
  if (incoming) {
    // Incoming rows whose imported nodes the pattern no longer accepts match nothing in a required stage.
    auto split = graph_row_split_rows_by_bound_nodes(st.ctx, st.imported, st.pattern.node_aliases,
                                                     std::move(*incoming), st.warnings);
    if (!split) return fail(std::move(split.error()));
    incoming = std::move(split->kept);
    if (incoming->empty()) return {};
  }
  // Each batch is loaded and filtered in place. rows_kept accumulates over batches and over runs.
  // A batch emptied by the WHERE is not handed to the sink. Returning true keeps the stream going,
  // while a sink failure ends it with that error.
  const GraphRowBatchSink batches = [&](std::vector<GraphBindingRow>& rows) -> Result<bool> {
    if (Status s = load_and_filter(st.ctx, st.query, st.load, rows); !s) return fail(std::move(s.error()));
    st.out.rows_kept += rows.size();
    if (rows.empty()) return true;
    if (Status s = sink(rows); !s) return fail(std::move(s.error()));
    return true;
  };
  auto streamed = graph_row_stream_physical_plan(*st.run, st.pattern, st.plan, batches, st.order_sensitive,
                                                 nullptr, std::move(incoming));
  if (!streamed) return fail(std::move(streamed.error()));
  return {};
}

// The shape test needs a fresh run (nothing imported) and exactly one node slot, with every other
// slot a hidden occurrence. For example, node plus one hidden occurrence gives 2 == 1 + 1 and
// passes, while node plus a scalar gives 2 != 1 + 0 and fails.
std::optional<GraphSlotRef> GraphMatchStageStream::prepare_columns(GraphNodeColumns& columns) {
  State& st = *state_;
  // Besides the node, the scope may hold only the hidden occurrence of its zero-hop piece, which nothing
  // after the stage reads.
  if (!st.imported.empty() || st.query.scope.count(GraphRowSlotKind::Node) != 1 ||
      st.query.scope.slots().size() != 1 + st.query.scope.count(GraphRowSlotKind::HiddenOccurrence)) {
    return std::nullopt;
  }
  const std::optional<GraphSlotRef> slot = graph_row_lone_node_slot(*st.run, st.pattern, st.plan);
  if (!slot) return std::nullopt;
  // Cleared first so a rewrite from an earlier call cannot outlive it. If the WHERE cannot be
  // rewritten over columns, the answer is none and the caller falls back to run().
  st.column_where.reset();
  if (st.query.compiled_where) {
    st.column_where = columns.rewrite(*st.query.compiled_where, *slot);
    if (!st.column_where) return std::nullopt;
  }
  return slot;
}

// Valid only after prepare_columns() answered a slot, since it takes the first node alias as the
// stage's node. The scratch row carries the scope's scalars plus one cell per column key, starting
// at first_scalar(). columns.bind() overwrites it for every row, so one allocation serves the
// whole scan.
Status GraphMatchStageStream::run_columns(const GraphNodeColumns& columns,
                                          FunctionRef<Status(NodeId, std::span<const GraphRowValue>)> on_row,
                                          const GraphMatchBatchSink& general) {
  State& st = *state_;
  const GraphSlotRef slot = st.pattern.node_aliases[0].slot;
  GraphBindingRow scratch = GraphBindingRow::for_scope(st.query.scope);
  scratch.scalars.resize(columns.first_scalar() + columns.keys().size());
  std::vector<GraphBindingRow> one;
  GraphNodeColumnReader reader(columns.keys());
  const auto on_chunk = [&](std::span<const NodeId> ids, GraphNodeColumnReader& read) -> Result<bool> {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // A row the reader marks General cannot be carried as columns. It becomes a fresh row with
      // an unloaded node binding and goes through load_and_filter one row at a time, as run()
      // treats a batch.
      if (read.state(i) == GraphNodeColumnReader::RowState::General) {
        one.clear();
        one.push_back(GraphBindingRow::for_scope(st.query.scope));
        one[0].nodes[slot.index] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(ids[i]));
        if (Status s = load_and_filter(st.ctx, st.query, st.load, one); !s) return fail(std::move(s.error()));
        st.out.rows_kept += one.size();
        if (one.empty()) continue;
        if (Status s = general(one); !s) return fail(std::move(s.error()));
        continue;
      }
      // Without a WHERE, every column row is kept.
      if (st.column_where) {
        columns.bind(scratch, slot, ids[i], read.values(i));
        auto value = graph_row_eval_expr(*st.column_where, scratch);
        if (!value) return fail(std::move(value.error()));
        auto truth = graph_truth_value(*value);
        if (!truth) return fail(std::move(truth.error()));
        if (!truth->value_or(false)) continue;
      }
      // rows_kept counts column rows here and general rows above, so it matches what run() would
      // count.
      ++st.out.rows_kept;
      if (Status s = on_row(ids[i], read.values(i)); !s) return fail(std::move(s.error()));
    }
    return true;
  };
  return graph_row_scan_lone_node(*st.run, st.pattern, reader, on_chunk);
}

// Consumes the stream. Unlike graph_pipeline_match_stage, intermediate_peak comes only from the
// runtime counters. The std::set sorts the warning names and keeps each name once.
GraphMatchStageResult GraphMatchStageStream::finish() && {
  State& st = *state_;
  st.out.intermediate_peak = st.counters.intermediate_bindings_peak;
  st.out.frontier_peak = st.counters.frontier_peak;
  st.out.paths_enumerated = st.counters.paths_enumerated;
  std::set<std::string> names;
  graph_row_warning_names(names, st.warnings);
  st.out.warnings.assign(names.begin(), names.end());
  return std::move(st.out);
}

// The steps run in order: resolve, plan, optional plan capture, seeding, one materializing run,
// null rows appended, caps, load and filter, then warnings and explain. Any failure returns at
// once with its error.
Result<GraphMatchStageResult> graph_pipeline_match_stage(const QueryReadContext& ctx, const GraphMatchStageSpec& spec,
                                                         std::optional<std::vector<GraphBindingRow>> incoming,
                                                         std::int64_t at_epoch) {
  const CompiledGraphRowQuery& q = *spec.query;
  auto pattern = graph_row_resolve_node_aliases(ctx, q);
  if (!pattern) return fail(std::move(pattern.error()));
  auto plan = graph_row_plan_fixed_segments(ctx, q, *pattern, spec.include_plan);
  if (!plan) return fail(std::move(plan.error()));
  // The plan is taken before any row is read, as a graph-row page takes it; the figures join it at the end.
  std::optional<GraphRowExplainBuilder> explain;
  GraphRowRunContext explain_run;
  explain_run.effective_at_epoch = at_epoch;
  // Pattern warnings go into the explain first, then the logical steps and the physical plan, all
  // before the run. Run-time warnings are appended after the run.
  if (spec.include_plan) {
    explain.emplace();
    for (QueryPlanWarningKind w : pattern->warnings) {
      explain_push_warning(*explain, std::string(graph_row_warning_name(w)));
    }
    if (Status s = graph_row_logical_steps(q, *pattern, *explain); !s) return fail(std::move(s.error()));
    if (Status s = graph_row_physical_plan_explain(ctx, q, explain_run, *pattern, *plan, *explain); !s) {
      return fail(std::move(s.error()));
    }
  }

  GraphMatchStageResult out;
  std::vector<QueryPlanWarningKind> warnings = pattern->warnings;

  // Seeding: incoming rows whose imported nodes the pattern no longer accepts are rejected; an optional
  // stage keeps them, null-extended, after the runtime's rows.
  std::vector<GraphBindingRow> null_rows;
  std::optional<std::vector<GraphBindingRow>> initial;
  if (incoming) {
    // The peak starts at the incoming count, before the split, so rows held on entry count toward
    // it.
    out.intermediate_peak = incoming->size();
    auto split = graph_row_split_rows_by_bound_nodes(ctx, spec.imported_slots, pattern->node_aliases,
                                                     std::move(*incoming), warnings);
    if (!split) return fail(std::move(split.error()));
    // Only an optional stage keeps rejected rows, null-extending the slots it does not import. A
    // required stage drops them.
    if (spec.optional) {
      for (GraphBindingRow& row : split->rejected) {
        if (Status st = null_extend(row, q.scope, spec.imported_slots); !st) return fail(std::move(st.error()));
      }
      null_rows = std::move(split->rejected);
    }
    initial = std::move(split->kept);
  }

  // The run context compiles the view's prune policies itself, at the wall clock now.
  GraphRuntimeCounters counters;
  // Seeding the counter with the incoming count makes the runtime's peak comparisons include those
  // rows.
  counters.intermediate_bindings_peak = out.intermediate_peak;
  GraphRunContext run(ctx, q, at_epoch, warnings, out.notices, counters, explain ? &explain->plan : nullptr);
  auto matched = graph_row_run_physical_plan(run, *pattern, *plan, std::move(initial), false);
  if (!matched) return fail(std::move(matched.error()));
  std::vector<GraphBindingRow> rows = std::move(*matched);
  out.intermediate_peak = std::max(out.intermediate_peak, counters.intermediate_bindings_peak);
  out.frontier_peak = counters.frontier_peak;
  out.paths_enumerated = counters.paths_enumerated;

  // Null-extended rows go after the runtime's rows, keeping matched rows first.
  if (!null_rows.empty()) {
    rows.reserve(rows.size() + null_rows.size());
    for (GraphBindingRow& row : null_rows) rows.push_back(std::move(row));
  }
  out.intermediate_peak = std::max<std::uint64_t>(out.intermediate_peak, rows.size());
  // This cap is checked here only when null-extended rows were appended. For example, with a cap
  // of 100, 90 matched rows plus 20 null rows give 110 and fail.
  if (!null_rows.empty() && rows.size() > q.options.max_intermediate_bindings) {
    return fail(graph_row_cap_exceeded_error("max_intermediate_bindings", q.options.max_intermediate_bindings));
  }

  // What the WHERE and the later stages read, loaded once for all rows.
  GraphOutputNeeds load = q.output_needs.output;
  if (q.compiled_where) {
    if (Status st = graph_output_needs_merge(load, q.output_needs.residual, GraphNeedClass::Output); !st) {
      return fail(std::move(st.error()));
    }
  }
  // All rows are hydrated at once, so the materialization cap applies only when something must be
  // loaded.
  if (!needs_empty(load) && rows.size() > q.options.max_order_materialization) {
    return fail(graph_row_cap_exceeded_error("max_order_materialization", q.options.max_order_materialization));
  }
  // The WHERE also sees the null-extended rows. rows_kept counts only the rows it keeps.
  if (Status st = load_and_filter(ctx, q, load, rows); !st) return fail(std::move(st.error()));
  out.rows_kept = rows.size();
  out.rows = std::move(rows);

  std::set<std::string> names;
  graph_row_warning_names(names, warnings);
  out.warnings.assign(names.begin(), names.end());
  // A stage has no page of its own, so rows returned, after filter and seen for page all equal
  // rows_kept.
  if (explain) {
    for (const std::string& name : out.warnings) explain_push_warning(*explain, name);
    GraphRowRunStats figures;
    figures.rows_returned = out.rows_kept;
    figures.rows_after_filter = out.rows_kept;
    figures.rows_seen_for_page = out.rows_kept;
    figures.intermediate_bindings_peak = out.intermediate_peak;
    figures.frontier_peak = out.frontier_peak;
    figures.paths_enumerated = out.paths_enumerated;
    out.plan = graph_row_logical_plan_explain(q, at_epoch, explain_run, &*explain, &figures);
  }
  return out;
}

}  // namespace velvaroot
