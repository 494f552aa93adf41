#include "rows/exec/page.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/core.h>
#include <limits>
#include <numeric>
#include <set>
#include <utility>

#include "common/clock.hpp"
#include "common/function_ref.hpp"
#include "query/node_execution.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/binder.hpp"
#include "rows/plan/cursor_checks.hpp"
#include "rows/expr/eval.hpp"
#include "rows/plan/fingerprint.hpp"
#include "rows/expr/order.hpp"
#include "rows/plan/pattern.hpp"
#include "rows/plan/physical_explain.hpp"
#include "rows/plan/projection.hpp"
#include "rows/plan/row_explain.hpp"
#include "rows/exec/node_columns.hpp"
#include "rows/exec/runtime.hpp"
#include "rows/exec/stream.hpp"
#include "rows/plan/runtime_plan.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_inc(std::uint64_t v) noexcept { return v == kMaxU64 ? v : v + 1; }

std::uint64_t elapsed_ns(Clock::time_point since) noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count());
}

EngineError materialization_cap_error(const CompiledGraphRowQuery& q) {
  return graph_row_cap_exceeded_error("max_order_materialization", q.options.max_order_materialization);
}

// The page's bounds: the first page skips, a resumed page seeks past the cursor instead; with a logical
// limit the page is cut to what the run may still return, and one extra row is held only when another
// page could follow.
struct PageBounds {
  std::uint64_t skip_here = 0;
  std::uint64_t page_size = 0;
  std::uint64_t target = 0;  // rows the selection holds
};

Result<PageBounds> page_bounds(const CompiledGraphRowQuery& q, const GraphRowResume& resume) {
  PageBounds b;
  b.skip_here = resume.cursor ? 0 : resume.effective_skip;
  bool extra = true;
  b.page_size = q.page_limit;
  if (q.logical_row_limit) {
    const std::uint64_t limit = *q.logical_row_limit;
    const std::uint64_t before = resume.rows_emitted_before_page;
    const std::uint64_t remaining = limit > before ? limit - before : 0;
    b.page_size = std::min(remaining, q.page_limit);
    extra = remaining > q.page_limit;
  }
  const auto overflow = [] {
    return fail(EngineError::invalid_operation("graph row page skip and limit overflow order materialization bounds"));
  };
  if (b.skip_here > kMaxU64 - b.page_size) return overflow();
  b.target = b.skip_here + b.page_size;
  if (extra) {
    if (b.target == kMaxU64) return overflow();
    ++b.target;
  }
  if (b.target > q.options.max_order_materialization) return fail(materialization_cap_error(q));
  return b;
}

Result<std::uint64_t> emitted_after(const GraphRowResume& resume, std::size_t page_rows) {
  if (resume.rows_emitted_before_page > kMaxU64 - page_rows) {
    return fail(EngineError::invalid_operation("graph row cursor emitted row count overflowed"));
  }
  return resume.rows_emitted_before_page + page_rows;
}

// What the page's cursor says about the run, or none when the run is over.
struct PageOutcome {
  std::uint64_t emitted_after = 0;
  bool more = false;
};

Result<std::optional<std::string>> next_cursor(const CompiledGraphRowQuery& q, const GraphRowResume& resume,
                                               const GraphRowFingerprints& fps, const PageOutcome& outcome,
                                               std::vector<GraphSortAtom> order_key,
                                               std::vector<GraphSortAtom> logical_key) {
  if (q.logical_row_limit && outcome.emitted_after >= *q.logical_row_limit) return std::optional<std::string>{};
  if (!outcome.more) return std::optional<std::string>{};
  GraphRowCursor c;
  c.query_fingerprint = fps.query;
  c.order_fingerprint = fps.order;
  c.output_fingerprint = fps.output;
  c.params_fingerprint = fps.params;
  c.effective_at_epoch = resume.effective_at_epoch;
  c.original_skip = resume.effective_skip;
  c.page_sequence = resume.cursor ? saturating_inc(resume.cursor->page_sequence) : 1;
  c.rows_emitted_after_skip = outcome.emitted_after;
  c.order_key = std::move(order_key);
  c.logical_row_key = std::move(logical_key);
  auto token = graph_row_cursor_encode(c, q.options.max_cursor_bytes);
  if (!token) return fail(std::move(token.error()));
  return std::optional<std::string>(std::move(*token));
}

Status hydrate(const QueryReadContext& ctx, std::span<GraphBindingRow> rows, const CompiledGraphRowQuery& q,
               const GraphOutputNeeds& needs) {
  if (rows.empty() || graph_output_needs_empty(needs)) return {};
  return graph_rows_hydrate_bindings(ctx.sources, *ctx.view.labels, rows, q.scope, needs);
}

// The rows the page keeps, in page order, with what filtering and ordering already loaded into them.
struct PageRows {
  std::vector<GraphBindingRow> rows;
  GraphOutputNeeds loaded;
  std::optional<std::string> next_cursor;
};

// ---- The node-only shape: one node alias, no pieces, WHERE, ORDER BY or carried rows.

bool node_only_shape(const CompiledGraphRowQuery& q) {
  return q.pieces.empty() && q.nodes.size() == 1 && !q.compiled_where && q.compiled_order_by.empty() &&
         q.carried_slots.empty() && q.fixed_paths.empty();
}

// The node id the cursor resumes after; none falls back to the general path.
Result<std::optional<NodeId>> node_only_resume_point(const GraphRowResume& resume) {
  if (!resume.cursor) return std::optional<NodeId>{};
  const std::vector<GraphSortAtom>& key = resume.cursor->logical_row_key;
  if (key.size() != 1) return std::optional<NodeId>{};
  if (key[0].kind == GraphSortAtomKind::Null) {
    return fail(EngineError::invalid_cursor("node-only cursor logical row key cannot be null"));
  }
  if (key[0].kind != GraphSortAtomKind::NodeId) return std::optional<NodeId>{};
  return std::optional<NodeId>(std::get<std::uint64_t>(key[0].payload));
}

Result<PageRows> run_node_only(GraphRunContext& run, const ResolvedGraphPattern& pattern, const GraphRowResume& resume,
                               const GraphRowFingerprints& fps, const PageBounds& bounds, std::optional<NodeId> after,
                               GraphRowStats& stats) {
  const CompiledGraphRowQuery& q = run.query;
  const ResolvedNodeAlias& alias = pattern.node_aliases[0];
  NodeQueryPage found;
  if (bounds.target > 0) {
    NormalizedNodeQuery nq = graph_alias_node_query(alias, bounds.target);
    nq.after = after;
    auto plan = plan_node_query(run.ctx, nq);
    if (!plan) return fail(std::move(plan.error()));
    run.warnings.insert(run.warnings.end(), plan->warnings.begin(), plan->warnings.end());
    auto executed = execute_node_plan(run.ctx, nq, *plan, false, run.policies);
    if (!executed) return fail(std::move(executed.error()));
    run.notices.insert(run.notices.end(), executed->notices.begin(), executed->notices.end());
    found = std::move(executed->page);
  }
  const std::uint64_t returned = found.ids.size();
  stats.rows_after_filter = returned;
  stats.intermediate_bindings_peak = returned;
  const std::size_t begin = static_cast<std::size_t>(std::min<std::uint64_t>(bounds.skip_here, returned));
  stats.rows_seen_for_page = returned - begin;
  const std::size_t end = static_cast<std::size_t>(begin + std::min<std::uint64_t>(bounds.page_size, returned - begin));

  PageRows out;
  out.rows.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    GraphBindingRow row = GraphBindingRow::for_scope(q.scope);
    row.nodes[alias.slot.index] = GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(found.ids[i]));
    out.rows.push_back(std::move(row));
  }
  auto emitted = emitted_after(resume, out.rows.size());
  if (!emitted) return fail(std::move(emitted.error()));
  PageOutcome outcome{*emitted, end > begin && (found.has_more || end < found.ids.size())};
  std::vector<GraphSortAtom> key;
  if (outcome.more) {
    GraphSortAtom atom;
    atom.kind = GraphSortAtomKind::NodeId;
    atom.payload = std::uint64_t{found.ids[end - 1]};
    key.push_back(std::move(atom));
  }
  auto cursor = next_cursor(q, resume, fps, outcome, {}, std::move(key));
  if (!cursor) return fail(std::move(cursor.error()));
  out.next_cursor = std::move(*cursor);
  return out;
}

// ---- The general path.

// The row order of the selection, the sort and the seek: order atoms (nulls last, Desc reversed), then the
// logical row key ascending.
struct RowOrder {
  std::span<const std::uint8_t> directions;
  bool operator()(const GraphSortEntry& a, const GraphSortEntry& b) const {
    return graph_sort_entry_compare(a, b, directions) < 0;
  }
};

// Fills the entry's order atoms for `row` by `order`, reusing the entry's vectors; the logical row key is
// left empty.
Status key_row_order(std::span<const GraphCompiledOrderItem> order, const GraphBindingRow& row, GraphSortEntry& entry) {
  entry.order_values.clear();
  entry.logical_key.clear();
  for (const GraphCompiledOrderItem& item : order) {
    auto value = graph_row_eval_expr(item.expr, row);
    if (!value) return fail(std::move(value.error()));
    auto atom = graph_sort_atom_for_order(*value);
    if (!atom) return fail(std::move(atom.error()));
    entry.order_values.push_back(std::move(*atom));
  }
  return {};
}

// Adds the logical row key: only for a row whose order atoms alone do not settle its place.
Status key_row_logical(const CompiledGraphRowQuery& q, const GraphBindingRow& row, GraphSortEntry& entry) {
  for (const GraphBindingSlot& slot : q.scope.slots()) {
    auto atom = graph_row_slot_atom(row, slot);
    if (!atom) return fail(std::move(atom.error()));
    entry.logical_key.push_back(std::move(*atom));
  }
  return {};
}

// Whether WHERE (`where`, none without one) keeps `row`: null and false drop it, any other non-boolean value
// fails.
Result<bool> where_keeps(const CompiledGraphExpr* where, const GraphBindingRow& row) {
  if (where == nullptr) return true;
  auto value = graph_row_eval_expr(*where, row);
  if (!value) return fail(std::move(value.error()));
  auto truth = graph_truth_value(*value);
  if (!truth) return fail(std::move(truth.error()));
  return truth->value_or(false);
}

// A lone node whose WHERE and ORDER BY read it only through its properties: the columns they read, the
// expressions rewritten to read them, and the scratch row that carries them from row to row.
struct LoneNodeReads {
  GraphSlotRef node;
  GraphNodeColumns columns;
  std::optional<CompiledGraphExpr> where;
  std::vector<GraphCompiledOrderItem> order;
  GraphBindingRow scratch;
};

std::optional<LoneNodeReads> lone_node_reads(const GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                             const FixedSegmentPlan& plan) {
  const CompiledGraphRowQuery& q = run.query;
  if (q.scope.slots().size() != 1) return std::nullopt;
  const std::optional<GraphSlotRef> slot = graph_row_lone_node_slot(run, pattern, plan);
  if (!slot) return std::nullopt;
  LoneNodeReads reads{*slot, GraphNodeColumns(q.scope.count(GraphRowSlotKind::Scalar)), std::nullopt, {},
                      GraphBindingRow::for_scope(q.scope)};
  if (q.compiled_where) {
    reads.where = reads.columns.rewrite(*q.compiled_where, *slot);
    if (!reads.where) return std::nullopt;
  }
  reads.order.reserve(q.compiled_order_by.size());
  for (const GraphCompiledOrderItem& item : q.compiled_order_by) {
    auto expr = reads.columns.rewrite(item.expr, *slot);
    if (!expr) return std::nullopt;
    reads.order.push_back(GraphCompiledOrderItem{std::move(*expr), item.direction});
  }
  reads.scratch.scalars.resize(reads.columns.first_scalar() + reads.columns.keys().size());
  return reads;
}

Result<PageRows> run_general(GraphRunContext& run, const ResolvedGraphPattern& pattern, const FixedSegmentPlan& plan,
                             const GraphRowResume& resume, const GraphRowFingerprints& fps, const PageBounds& bounds,
                             GraphRowStats& stats) {
  const CompiledGraphRowQuery& q = run.query;
  // WHERE and order fields are loaded batch by batch as the rows stream in; only the selection is held.
  const GraphNeedGroups& needs = q.output_needs;
  PageRows out;
  out.loaded = needs.residual;
  if (auto merged = graph_output_needs_merge(out.loaded, needs.order, GraphNeedClass::Order); !merged) {
    return fail(std::move(merged.error()));
  }

  std::vector<std::uint8_t> directions;
  directions.reserve(q.compiled_order_by.size());
  for (const GraphCompiledOrderItem& item : q.compiled_order_by) {
    directions.push_back(static_cast<std::uint8_t>(item.direction));
  }
  const RowOrder less{directions};

  GraphSortEntry seek;
  GraphSortEntry seek_order;  // the cursor row's order atoms alone
  if (resume.cursor) {
    seek.order_values = resume.cursor->order_key;
    seek.logical_key = resume.cursor->logical_row_key;
    seek_order.order_values = resume.cursor->order_key;
  }
  // Without ORDER BY, the rows sort by their logical key; when the run is chunked by the node slot that
  // leads that key, the stream hands over its rows in key order batch by batch, so a full selection ends
  // the run, and a resumed page skips the seeds and frontier rows that lead only to rows at or before the
  // cursor's.
  const std::optional<GraphSlotRef> seed_slot = graph_row_stream_seed_slot(run, pattern, plan, false);
  const bool seed_leads = seed_slot && q.compiled_order_by.empty() && !q.scope.slots().empty() &&
                          GraphSlotRef{q.scope.slots().front().index, q.scope.slots().front().kind} == *seed_slot;

  // A bounded selection of the first `target` rows in row order, grown as rows arrive (never sized from
  // the target). Rows are appended while fewer than `target` are held; only when a row arrives at a full
  // selection does it become a max-heap, and then over positions into `held`, so that replacing the
  // greatest held row moves a few indices instead of whole rows and their keys. A row that is not held
  // leaves its key vectors to the next row. When every row fits, one sort at the end orders them.
  std::vector<GraphSortEntry> held;
  std::vector<std::size_t> heap;
  const auto position_less = [&](std::size_t a, std::size_t b) { return less(held[a], held[b]); };
  GraphSortEntry scratch;
  std::uint64_t seen = 0;
  std::uint64_t kept = 0;
  // Tests one row and holds it while it is among the first `target`: `take` gives the row to hold.
  const auto consider = [&](const GraphBindingRow& row, const CompiledGraphExpr* where,
                            std::span<const GraphCompiledOrderItem> order,
                            FunctionRef<GraphBindingRow()> take) -> Status {
    auto keep = where_keeps(where, row);
    if (!keep) return fail(std::move(keep.error()));
    if (!*keep) return {};
    kept = saturating_inc(kept);
    if (auto keyed = key_row_order(order, row, scratch); !keyed) return fail(std::move(keyed.error()));
    // A row whose order atoms alone place it before the cursor's row, or after the greatest row of a full
    // selection, needs no logical key: with an empty one, an entry sorts first among equal order atoms.
    if (resume.cursor && graph_sort_entry_compare(scratch, seek_order, directions) < 0) return {};
    if (!heap.empty() && graph_sort_entry_compare(scratch, held[heap.front()], directions) > 0) {
      seen = saturating_inc(seen);
      return {};
    }
    if (auto keyed = key_row_logical(q, row, scratch); !keyed) return fail(std::move(keyed.error()));
    if (resume.cursor && !less(seek, scratch)) return {};
    seen = saturating_inc(seen);
    if (bounds.target == 0) return {};
    if (held.size() < bounds.target) {
      scratch.row = take();
      held.push_back(std::move(scratch));
      scratch = GraphSortEntry{};
      return {};
    }
    if (heap.empty()) {
      heap.resize(held.size());
      std::iota(heap.begin(), heap.end(), std::size_t{0});
      std::make_heap(heap.begin(), heap.end(), position_less);
    }
    if (less(scratch, held[heap.front()])) {
      std::pop_heap(heap.begin(), heap.end(), position_less);
      scratch.row = take();
      std::swap(held[heap.back()], scratch);
      std::push_heap(heap.begin(), heap.end(), position_less);
    }
    return {};
  };
  const CompiledGraphExpr* where = q.compiled_where ? &*q.compiled_where : nullptr;
  const auto consider_loaded = [&](std::vector<GraphBindingRow>& rows) -> Status {
    if (auto loaded = hydrate(run.ctx, rows, q, out.loaded); !loaded) return fail(std::move(loaded.error()));
    for (GraphBindingRow& row : rows) {
      if (Status s = consider(row, where, q.compiled_order_by, [&] { return std::move(row); }); !s) return s;
    }
    return {};
  };

  std::optional<LoneNodeReads> lone;
  if (!resume.cursor) lone = lone_node_reads(run, pattern, plan);
  if (lone) {
    // WHERE and ORDER BY read their properties from the record bytes, into one scratch row reused for every
    // row; a held row is a copy of it without the columns, and gets its node value with the output's
    // fields below. A row the columns cannot carry goes the general way, loaded as the stream loads it.
    const GraphOutputNeeds general_loads = out.loaded;
    out.loaded = GraphOutputNeeds{};
    const std::size_t scope_scalars = lone->scratch.scalars.size() - lone->columns.keys().size();
    std::vector<GraphBindingRow> one;
    const auto on_chunk = [&](std::span<const NodeId> ids, GraphNodeColumnReader& reader) -> Result<bool> {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (reader.state(i) == GraphNodeColumnReader::RowState::General) {
          one.clear();
          one.push_back(GraphBindingRow::for_scope(q.scope));
          one[0].nodes[lone->node.index] =
              GraphSlot<GraphNodeBinding>::bound(GraphNodeBinding::unloaded(ids[i]));
          if (auto loaded = hydrate(run.ctx, one, q, general_loads); !loaded) return fail(std::move(loaded.error()));
          if (Status s = consider(one[0], where, q.compiled_order_by, [&] { return std::move(one[0]); }); !s) {
            return fail(std::move(s.error()));
          }
          continue;
        }
        lone->columns.bind(lone->scratch, lone->node, ids[i], reader.values(i));
        const auto take = [&] {
          GraphBindingRow row = lone->scratch;
          row.scalars.resize(scope_scalars);
          return row;
        };
        if (Status s = consider(lone->scratch, lone->where ? &*lone->where : nullptr, lone->order, take); !s) {
          return fail(std::move(s.error()));
        }
      }
      return !(seed_leads && held.size() >= bounds.target);
    };
    GraphNodeColumnReader reader(lone->columns.keys());
    if (Status s = graph_row_scan_lone_node(run, pattern, reader, on_chunk); !s) return fail(std::move(s.error()));
  } else {
    const GraphRowBatchSink sink = [&](std::vector<GraphBindingRow>& rows) -> Result<bool> {
      if (Status s = consider_loaded(rows); !s) return fail(std::move(s.error()));
      rows.clear();
      return !(seed_leads && held.size() >= bounds.target);
    };
    GraphRowKeySeek key_seek{q.scope.slots(), {}};
    if (resume.cursor) key_seek.after = resume.cursor->logical_row_key;
    auto streamed = graph_row_stream_physical_plan(run, pattern, plan, sink, false, seed_leads ? &key_seek : nullptr);
    if (!streamed) return fail(std::move(streamed.error()));
  }
  stats.rows_after_filter = kept;
  stats.rows_seen_for_page = seen;
  // Rows that tie under the row order have equal keys over every slot, so they project alike and their
  // relative order cannot show.
  std::vector<std::size_t> order = std::move(heap);
  if (order.empty()) {
    order.resize(held.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
  }
  std::sort(order.begin(), order.end(), position_less);

  const std::uint64_t begin = std::min<std::uint64_t>(bounds.skip_here, order.size());
  const std::uint64_t end = begin + std::min<std::uint64_t>(bounds.page_size, order.size() - begin);
  auto emitted = emitted_after(resume, static_cast<std::size_t>(end - begin));
  if (!emitted) return fail(std::move(emitted.error()));
  const PageOutcome outcome{*emitted, end > begin && end < order.size()};
  std::vector<GraphSortAtom> order_key;
  std::vector<GraphSortAtom> logical_key;
  if (outcome.more) {
    order_key = held[order[end - 1]].order_values;
    logical_key = held[order[end - 1]].logical_key;
  }
  auto cursor = next_cursor(q, resume, fps, outcome, std::move(order_key), std::move(logical_key));
  if (!cursor) return fail(std::move(cursor.error()));
  out.next_cursor = std::move(*cursor);
  out.rows.reserve(end - begin);
  for (std::uint64_t i = begin; i < end; ++i) out.rows.push_back(std::move(held[order[i]].row));
  return out;
}

}  // namespace

Result<GraphRowResume> graph_row_resume_from_cursor(std::optional<GraphRowCursor> cursor,
                                                    const GraphPageRequest& page,
                                                    std::optional<std::int64_t> at_epoch) {
  GraphRowResume r;
  if (!cursor) {
    r.effective_at_epoch = at_epoch ? *at_epoch : now_millis_i64();
    r.effective_skip = page.skip;
    return r;
  }
  if (at_epoch && *at_epoch != cursor->effective_at_epoch) {
    return fail(EngineError::invalid_cursor(
        fmt::format("explicit at_epoch {} does not match cursor epoch {}", *at_epoch, cursor->effective_at_epoch)));
  }
  if (page.skip != 0 && page.skip != cursor->original_skip) {
    return fail(EngineError::invalid_cursor(
        fmt::format("cursor page skip {} does not match original skip {}", page.skip, cursor->original_skip)));
  }
  r.effective_at_epoch = cursor->effective_at_epoch;
  r.effective_skip = cursor->original_skip;
  r.rows_emitted_before_page = cursor->rows_emitted_after_skip;
  r.cursor = std::move(cursor);
  return r;
}

namespace {

// What the explain builders know of the run: the same start that explain_graph_rows derives from the
// request and its cursor, so a page's plan and the explain of the same request agree.
GraphRowRunContext page_run_context(const GraphRowResume& resume) {
  GraphRowRunContext run;
  run.effective_at_epoch = resume.effective_at_epoch;
  run.original_skip = resume.effective_skip;
  run.rows_emitted_before_page = resume.rows_emitted_before_page;
  if (resume.cursor) {
    run.cursor_supplied = true;
    run.page_sequence = resume.cursor->page_sequence;
    run.rows_emitted_after_skip = resume.cursor->rows_emitted_after_skip;
    run.cursor_order_atoms = resume.cursor->order_key;
  }
  return run;
}

// The page body; `page` gathers the index failure notices even when the page fails.
Status execute_page_into(const QueryReadContext& ctx, const CompiledGraphRowQuery& q, const GraphRowResume& resume,
                         GraphRowPage& page) {
  const bool profile = q.options.profile;
  const Clock::time_point page_start = profile ? Clock::now() : Clock::time_point{};
  const GraphRowFingerprints fps = graph_row_request_fingerprint(q, resume.effective_at_epoch, resume.effective_skip);
  if (resume.cursor) {
    if (auto ok = graph_row_cursor_check_fingerprints(*resume.cursor, fps); !ok) return fail(std::move(ok.error()));
    if (auto ok = graph_row_cursor_check_sort_key(*resume.cursor, q); !ok) return fail(std::move(ok.error()));
  }
  auto bounds = page_bounds(q, resume);
  if (!bounds) return fail(std::move(bounds.error()));

  GraphRowStats& stats = page.stats;
  stats.effective_at_epoch = resume.effective_at_epoch;
  const Clock::time_point planning_start = profile ? Clock::now() : Clock::time_point{};
  auto pattern = graph_row_resolve_node_aliases(ctx, q);
  if (!pattern) return fail(std::move(pattern.error()));
  auto plan = graph_row_plan_fixed_segments(ctx, q, *pattern, q.options.include_plan);
  if (!plan) return fail(std::move(plan.error()));
  if (profile) stats.planning_ns = elapsed_ns(planning_start);
  const Clock::time_point execution_start = profile ? Clock::now() : Clock::time_point{};

  // The plan is taken before any row is read, in the order explain_graph_rows takes it; the page's
  // figures join it once the page is cut.
  std::optional<GraphRowExplainBuilder> explain;
  std::optional<GraphRowRunContext> explain_run;
  if (q.options.include_plan) {
    explain.emplace();
    explain_run = page_run_context(resume);
    for (QueryPlanWarningKind w : pattern->warnings) {
      explain_push_warning(*explain, std::string(graph_row_warning_name(w)));
    }
    if (Status s = graph_row_logical_steps(q, *pattern, *explain); !s) return fail(std::move(s.error()));
    if (Status s = graph_row_physical_plan_explain(ctx, q, *explain_run, *pattern, *plan, *explain); !s) {
      return fail(std::move(s.error()));
    }
  }

  // The run context compiles the view's prune policies at the wall clock now, not at the run's time point.
  std::vector<QueryPlanWarningKind> warnings = pattern->warnings;
  GraphRuntimeCounters counters;
  // The runtime appends its own nodes (source reads, optional groups, paths) after the planned ones.
  GraphRunContext run(ctx, q, resume.effective_at_epoch, warnings, page.index_failures, counters,
                      explain ? &explain->plan : nullptr);

  Result<PageRows> rows = fail(EngineError::internal_fault("graph row page ran no path"));
  bool ran = false;
  if (node_only_shape(q)) {
    auto after = node_only_resume_point(resume);
    if (!after) return fail(std::move(after.error()));
    if (!resume.cursor || *after) {
      rows = run_node_only(run, *pattern, resume, fps, *bounds, *after, stats);
      ran = true;
    }
  }
  if (!ran) {
    rows = run_general(run, *pattern, *plan, resume, fps, *bounds, stats);
    stats.intermediate_bindings_peak = counters.intermediate_bindings_peak;
    stats.frontier_peak = counters.frontier_peak;
    stats.paths_enumerated = counters.paths_enumerated;
  }
  if (!rows) return fail(std::move(rows.error()));

  // Output fields for the page rows only, and only those filtering and ordering did not load.
  const GraphOutputNeeds rest = graph_output_needs_missing(q.output_needs.output, rows->loaded);
  if (auto loaded = hydrate(ctx, rows->rows, q, rest); !loaded) return fail(std::move(loaded.error()));
  page.rows.reserve(rows->rows.size());
  for (const GraphBindingRow& row : rows->rows) {
    auto projected = graph_row_project_row(row, q.compiled_return_items, q.output);
    if (!projected) return fail(std::move(projected.error()));
    page.rows.push_back(std::move(*projected));
  }
  page.columns = q.columns;
  page.next_cursor = std::move(rows->next_cursor);
  stats.rows_returned = page.rows.size();

  std::set<std::string> names;
  graph_row_warning_names(names, warnings);
  stats.warnings.assign(names.begin(), names.end());
  if (explain) {
    // The run may meet planner warnings that resolving the aliases did not (the node-only path plans its
    // node query again); the plan lists the same warnings as the stats.
    for (const std::string& name : stats.warnings) explain_push_warning(*explain, name);
    GraphRowRunStats figures;
    figures.rows_returned = stats.rows_returned;
    figures.rows_after_filter = stats.rows_after_filter;
    figures.rows_seen_for_page = stats.rows_seen_for_page;
    figures.intermediate_bindings_peak = stats.intermediate_bindings_peak;
    figures.frontier_peak = stats.frontier_peak;
    figures.paths_enumerated = stats.paths_enumerated;
    figures.next_cursor = page.next_cursor.has_value();
    page.plan = graph_row_logical_plan_explain(q, resume.effective_at_epoch, *explain_run, &*explain, &figures);
  }
  if (profile) {
    stats.elapsed_us = elapsed_ns(page_start) / 1000;
    stats.execution_ns = elapsed_ns(execution_start);
  }
  return {};
}

}  // namespace

Result<GraphRowPage> graph_row_execute_page(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                            const GraphRowResume& resume,
                                            std::vector<SecondaryIndexFailureNotice>* failed_page_notices) {
  GraphRowPage page;
  if (auto done = execute_page_into(ctx, query, resume, page); !done) {
    if (failed_page_notices != nullptr) *failed_page_notices = std::move(page.index_failures);
    return fail(std::move(done.error()));
  }
  return page;
}

}  // namespace velvaroot
