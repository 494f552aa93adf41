/*
 * Runs a compiled graph pipeline's stages in order over binding rows, each stage reading the
 * previous stage's rows through its own slot mapping and leaving rows in its output schema for the
 * next. Counters, notices and warnings collect in one GraphPipelineLoopResult; with include_plan
 * each stage also fills an explain entry from its own counters. CALL bodies and union branches run
 * by calling graph_pipeline_run_stages again, so nested runs share the caller's
 * GraphSubqueryBudget, and their final rows are put in pipeline order by order_nested_rows. A
 * chain of required Match stages feeding a streaming projection skips the per-stage loop and
 * streams batches straight into that projection.
 */
#include "pipeline/pipeline_stage_loop.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <functional>
#include <memory>
#include <set>

#include "common/interrupt.hpp"
#include "pipeline/pipeline_counters.hpp"
#include "pipeline/pipeline_exists.hpp"
#include "pipeline/pipeline_match_stage.hpp"
#include "pipeline/pipeline_optional_filter.hpp"
#include "pipeline/pipeline_project_stage.hpp"
#include "pipeline/pipeline_shortest_path.hpp"
#include "pipeline/pipeline_stage_explain.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/cursor_codec.hpp"
#include "rows/expr/order.hpp"
#include "rows/exec/node_columns.hpp"

namespace velvaroot {

namespace {

// Reads a slot's bound state by the ref's index and kind, so callers can skip unbound slots before
// asking for a value.
GraphSlotState slot_state(const GraphBindingRow& row, const GraphSlotRef& ref) {
  return row.slot_state(ref.index, ref.kind);
}

// Keeps the peak, not a sum: with counter 5 and value 3 the counter stays 5, with value 8 it
// becomes 8.
void raise(std::uint64_t& counter, std::uint64_t value) {
  counter = std::max(counter, value);
}

// Equal to the cap passes and only strictly more fails: with max_pipeline_rows 100, 100 rows pass
// and 101 fail.
Status check_rows(std::size_t rows, const GraphPipelineOptions& options) {
  if (rows > options.max_pipeline_rows) return fail(graph_pipeline_rows_exceeded_error(options.max_pipeline_rows));
  return {};
}

// Checks the invocations accumulated so far in `stats`, not one stage's count, so it must run
// after that stage's counters were merged in.
Status check_subqueries(const GraphPipelineStats& stats, const GraphPipelineOptions& options) {
  if (stats.subquery_invocations > options.max_subquery_invocations) {
    return fail(EngineError::invalid_operation(fmt::format("graph pipeline exceeded max_subquery_invocations {}",
                                                           options.max_subquery_invocations)));
  }
  return {};
}

// Appends in order and keeps duplicates; only the streamed path deduplicates before calling this.
void append_warnings(GraphPipelineStats& stats, const std::vector<std::string>& warnings) {
  stats.warnings.insert(stats.warnings.end(), warnings.begin(), warnings.end());
}

// Maps the incoming rows into the stage's scope, matches, applies the optional candidate filter,
// then rewrites the rows into the output schema with their order key; with `entry` it also writes
// the stage's explain texts.
Result<std::vector<GraphBindingRow>> run_match(const QueryReadContext& ctx, const CompiledGraphMatchStage& stage,
                                               const GraphBindingScope& incoming_schema,
                                               std::vector<GraphBindingRow> rows, std::int64_t at_epoch,
                                               const GraphPipelineOptions& options, GraphSubqueryBudget& budget,
                                               GraphPipelineLoopResult& out, GraphPipelineStageExplain* entry) {
  const GraphBindingScope& schema = stage.query.scope;
  // The rows as the stage sees them: absent for a first stage, which matches from its own anchors; its
  // candidate filter then sees the one empty starting row.
  std::optional<std::vector<GraphBindingRow>> incoming;
  std::vector<GraphBindingRow> filter_incoming;
  // An incoming schema without slots means the stage matches from its own anchors, so `incoming`
  // stays absent and `rows` are not read.
  if (incoming_schema.slots().empty()) {
    filter_incoming.push_back(GraphBindingRow::for_scope(schema));
  } else {
    incoming.emplace();
    incoming->reserve(rows.size());
    for (const GraphBindingRow& row : rows) {
      // A missing source or target slot or a kind mismatch fails the whole stage, not just the
      // row.
      auto mapped = graph_pipeline_check_slot_mapping(row, incoming_schema, schema, stage.input_mapping);
      if (!mapped) return fail(std::move(mapped.error()));
      incoming->push_back(std::move(*mapped));
    }
    // The mapped copies replace the rows; the moved-from originals are dropped here.
    rows.clear();
  }

  // With a candidate filter, equal incoming rows would find equal candidates: the stage matches each
  // correlation key once and the filter hands every incoming row its own copy of the key's outcome.
  if (stage.optional_filter && incoming) {
    // One index per distinct correlation key: five rows with keys A, B, A, A, B give two indices,
    // so the match runs on two rows while the filter below still sees all five.
    auto reps = graph_pipeline_correlation_representatives(*incoming, stage.imported_slots);
    if (!reps) return fail(std::move(reps.error()));
    // The full mapped list becomes the filter's input, and `incoming` is rebuilt from copies of
    // just the representative rows.
    filter_incoming = std::move(*incoming);
    incoming.emplace();
    incoming->reserve(reps->size());
    for (std::size_t i : *reps) incoming->push_back(filter_incoming[i]);
  }

  // The last field asks the match for a plan only when an explain entry is being filled.
  const GraphMatchStageSpec spec{&stage.query, stage.optional, stage.imported_slots, entry != nullptr};
  auto matched = graph_pipeline_match_stage(ctx, spec, std::move(incoming), at_epoch);
  // A binding-cap failure that came from max_pipeline_rows is reported under that name instead.
  if (!matched) return fail(graph_pipeline_name_row_cap(std::move(matched.error()), options));
  GraphPipelineStats& stats = out.stats;
  out.notices.insert(out.notices.end(), matched->notices.begin(), matched->notices.end());
  append_warnings(stats, matched->warnings);
  // Overwritten, not summed: after the loop it holds the row count of the latest stage that set
  // it.
  stats.rows_after_filter = matched->rows.size();
  raise(stats.intermediate_rows, matched->intermediate_peak);
  // db_hits grows by the matched row count only in profile mode.
  if (options.profile) pipeline_counter_bump(stats.db_hits, matched->rows.size());
  std::vector<GraphBindingRow> result = std::move(matched->rows);
  if (entry != nullptr) {
    entry->warnings = matched->warnings;
    entry->graph_row = std::move(matched->plan);
  }

  // Stays empty without a candidate filter, which makes the explain note print its counters as
  // "n/a".
  std::optional<OptionalFilterCounters> filter_counters;
  if (stage.optional_filter) {
    const CompiledOptionalCandidateFilter& filter = *stage.optional_filter;
    // The last field tells the filter whether it has EXISTS predicates to evaluate through the
    // callback.
    const OptionalFilterLayout layout{&schema,        stage.imported_slots, stage.optional_slots, &filter.scope,
                                      &filter.predicate, &filter.load_needs, !filter.exists.empty()};
    // Evaluates the filter's EXISTS predicates on a span of candidate rows, spending the shared
    // subquery budget; its counters, notices and stats flow into this run's result.
    const OptionalFilterExistsEval exists = [&](std::span<GraphBindingRow> rows, OptionalFilterCounters& counters) {
      auto answered = graph_pipeline_exists_eval(ctx, filter.scope, filter.exists, rows, at_epoch, budget);
      if (!answered) return Status(fail(std::move(answered.error())));
      counters.subquery_invocations = answered->subquery_invocations;
      counters.subquery_cache_hits = answered->subquery_cache_hits;
      out.notices.insert(out.notices.end(), answered->notices.begin(), answered->notices.end());
      graph_pipeline_merge_stats(stats, answered->stats);
      return Status{};
    };
    // The filter still works in the stage's scope, so it must run before the rows are rewritten
    // into the output schema below.
    auto filtered = graph_pipeline_optional_match_filter(ctx, layout, filter_incoming, std::move(result), exists);
    if (!filtered) return fail(std::move(filtered.error()));
    pipeline_counter_bump(stats.subquery_invocations, filtered->counters.subquery_invocations);
    pipeline_counter_bump(stats.subquery_cache_hits, filtered->counters.subquery_cache_hits);
    filter_counters = filtered->counters;
    result = std::move(filtered->rows);
  }
  // Rewrites every surviving row into the output schema and binds its cursor key; failure here
  // fails the stage.
  if (Status st = graph_pipeline_row_order_key(stage, result); !st) return fail(std::move(st.error()));
  if (entry != nullptr) {
    entry->kind = stage.optional ? "OptionalMatch" : "Match";
    // The detail's row count is taken after the filter, so it is the stage's final output count.
    entry->detail = graph_pipeline_match_detail(stage, result.size());
    entry->columns = graph_pipeline_visible_aliases(stage.output_schema);
    entry->notes = graph_pipeline_match_explain(stage, filter_counters ? &*filter_counters : nullptr);
  }
  return result;
}

// The final rows of a nested run in pipeline order, without a cursor: by the terminal ORDER BY, then by the
// logical row key (the stage-loop position when a top-level CALL decides the order).
Result<std::vector<GraphSortEntry>> order_nested_rows(const CompiledGraphPipeline& pipeline,
                                                      std::vector<GraphBindingRow> rows) {
  // Strictly more rows than max_order_materialization fails before any sort entry is built; equal
  // is allowed.
  const std::uint64_t cap = pipeline.options.max_order_materialization;
  if (rows.size() > cap) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph pipeline exceeded {} {}", "max_order_materialization", cap)));
  }
  std::vector<CompiledGraphExpr> exprs;
  std::vector<std::uint8_t> directions;
  // `exprs` and `directions` stay parallel: entry i of each describes the i-th ORDER BY item.
  for (const GraphCompiledOrderItem& item : pipeline.terminal_order) {
    exprs.push_back(item.expr);
    directions.push_back(static_cast<std::uint8_t>(item.direction));
  }
  // With a top-level CALL and no ORDER BY, the entries sort by the stage-loop position the rows
  // already have, keeping the order the CALL produced.
  const bool keeps_pipeline_order = pipeline.has_call_stage && pipeline.terminal_order.empty();
  auto entries = graph_rows_build_sort_entries(std::move(rows), exprs, pipeline.terminal_schema.slots(),
                                               keeps_pipeline_order);
  if (!entries) return fail(std::move(entries.error()));
  // A stable sort keeps entries that compare equal in the order they were built.
  std::stable_sort(entries->begin(), entries->end(), [&](const GraphSortEntry& a, const GraphSortEntry& b) {
    return graph_sort_entry_compare(a, b, directions) < 0;
  });
  return std::move(*entries);
}

// Strict weak order over whole key vectors for std::map, by graph_canonical_keys_cmp.
struct UnionKeyLess {
  bool operator()(const std::vector<GraphCanonicalKey>& a, const std::vector<GraphCanonicalKey>& b) const {
    return graph_canonical_keys_cmp(a, b) < 0;
  }
};

// The sidecars of a branch whose last stage is a union, by that union's ordinal of each row (ascending,
// as the union emits its rows).
struct NestedUnionSidecars {
  // Set from the branch's last stage only when sidecars came back; find() must not be called while
  // it is null.
  const CompiledGraphUnion* union_ = nullptr;  // null when the branch does not end in a union
  // Strictly ascending by ordinal, enforced when built, which lets find() binary-search it.
  std::vector<std::pair<std::uint64_t, GraphRowProjectionSidecar>> by_ordinal;

  // Looks a row's sidecar up by the ordinal in the nested union's order slot; a non-UInt value or
  // an ordinal with no entry is an error.
  Result<GraphRowProjectionSidecar> find(const GraphBindingRow& row) const {
    auto ordinal = row.slot_value(union_->order_slot.index, union_->order_slot.kind);
    if (!ordinal) return fail(std::move(ordinal.error()));
    const auto it = ordinal->kind() != GraphRowKind::UInt
                        ? by_ordinal.end()
                        : std::lower_bound(by_ordinal.begin(), by_ordinal.end(), ordinal->as<std::uint64_t>(),
                                           [](const auto& entry, std::uint64_t v) { return entry.first < v; });
    if (it == by_ordinal.end() || it->first != ordinal->as<std::uint64_t>()) {
      return fail(EngineError::invalid_operation("GraphUnionStage nested union row lost its ordinal"));
    }
    return it->second;
  }
};

// Pairs each row with its sidecar by the row's ordinal. No sidecars gives an empty result whose
// null `union_` means the rows share their branch's projections.
Result<NestedUnionSidecars> nested_union_sidecars(const CompiledGraphPipeline& branch,
                                                  const std::vector<GraphBindingRow>& rows,
                                                  std::vector<GraphRowProjectionSidecar> sidecars) {
  NestedUnionSidecars out;
  if (sidecars.empty()) return out;
  out.union_ = branch.stages.empty() ? nullptr : branch.stages.back().union_();
  // Sidecars require a branch ending in a union and exactly one sidecar per row.
  if (out.union_ == nullptr || sidecars.size() != rows.size()) {
    return fail(EngineError::invalid_operation(fmt::format(
        "GraphUnionStage projection sidecar length {} does not match row length {}", sidecars.size(), rows.size())));
  }
  out.by_ordinal.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto ordinal = rows[i].slot_value(out.union_->order_slot.index, out.union_->order_slot.kind);
    if (!ordinal) return fail(std::move(ordinal.error()));
    // Ordinals must be UInt and strictly increasing in row order: 0, 1, 4 pass, while 0, 2, 2 fail
    // on the second 2.
    if (ordinal->kind() != GraphRowKind::UInt ||
        (!out.by_ordinal.empty() && out.by_ordinal.back().first >= ordinal->as<std::uint64_t>())) {
      return fail(EngineError::invalid_operation("GraphUnionStage nested union row lost its ordinal"));
    }
    out.by_ordinal.emplace_back(ordinal->as<std::uint64_t>(), std::move(sidecars[i]));
  }
  return out;
}

// Runs each branch on the union's input, maps every branch row into the union's output schema with
// a fresh ordinal, then drops repeated rows for a plain UNION. The rows and sidecars end up in
// `out.rows` and `out.sidecars`, where the caller picks them up.
Status run_union(const QueryReadContext& ctx, const CompiledGraphUnion& u, std::int64_t at_epoch,
                 std::vector<GraphBindingRow> input, GraphSubqueryBudget& budget, GraphPipelineLoopResult& out,
                 std::vector<GraphPipelineBranchExplain>* plan_branches) {
  std::vector<GraphBindingRow> rows;
  std::vector<GraphRowProjectionSidecar> sidecars;
  GraphPipelineStats own;
  // Branch stats gather in `own` and are merged into `out.stats` only after every branch and the
  // dedupe succeeded.
  own.union_branches = u.branches.size();
  // One ordinal sequence runs across all branches, so later branches' rows always get larger
  // ordinals than earlier ones.
  std::uint64_t ordinal = 0;
  // Set once UINT64_MAX has been handed out, so the next row fails instead of wrapping to 0 and
  // repeating an ordinal.
  bool ordinal_spent = false;
  for (std::size_t b = 0; b < u.branches.size(); ++b) {
    const GraphUnionBranch& branch = u.branches[b];
    const CompiledGraphPipeline& pipeline = *branch.pipeline;
    // Every branch starts from the union's input; the last one takes it.
    std::vector<GraphBindingRow> branch_input = b + 1 == u.branches.size() ? std::move(input) : input;
    auto ran = graph_pipeline_run_stages(ctx, pipeline, at_epoch, std::move(branch_input), budget,
                                         plan_branches != nullptr);
    if (!ran) return fail(std::move(ran.error()));
    out.notices.insert(out.notices.end(), ran->notices.begin(), ran->notices.end());
    graph_pipeline_merge_stats(own, ran->stats);
    if (plan_branches != nullptr) {
      // The branch's explain record: its plan, its stage list, its warnings and its zero-based
      // position.
      plan_branches->push_back(GraphPipelineBranchExplain{std::move(ran->plan),
                                                          graph_pipeline_stage_list_explain(pipeline.stages),
                                                          ran->stats.warnings, b});
    }
    // A branch that ends in a union of its own hands on its rows' sidecars; they follow their rows through
    // the ordering by the nested union's ordinals.
    auto nested = nested_union_sidecars(pipeline, ran->rows, std::move(ran->sidecars));
    if (!nested) return fail(std::move(nested.error()));
    // The branch's rows in its own pipeline order, which is the order they enter the union.
    auto ordered = order_nested_rows(pipeline, std::move(ran->rows));
    if (!ordered) return fail(std::move(ordered.error()));
    raise(own.pipeline_rows_materialized, ordered->size());
    // One shared projection list per branch, built from its terminal RETURN items, handed to every
    // row of a branch that does not end in a union.
    auto projections = std::make_shared<std::vector<GraphOutputProjection>>();
    for (const GraphCompiledProjectItem& item : pipeline.terminal_return_items) projections->push_back(item.projection);
    const GraphRowProjectionSidecar shared = std::move(projections);
    for (GraphSortEntry& entry : *ordered) {
      if (ordinal_spent) return fail(EngineError::invalid_operation("GraphUnionStage internal ordinal overflowed"));
      GraphBindingRow row = GraphBindingRow::for_scope(u.output_schema);
      if (Status st = graph_pipeline_bind_scalar_slot(row.scalars, u.order_slot.index, u.order_slot.kind,
                                                      GraphRowValue(ordinal));
          !st) {
        return st;
      }
      if (ordinal == UINT64_MAX) {
        ordinal_spent = true;
      } else {
        ++ordinal;
      }
      // Only bound slots are copied, so a slot unbound in the branch row stays unbound in the
      // union row.
      for (const GraphSlotMapEntry& m : branch.mapping) {
        if (slot_state(entry.row, m.input) == GraphSlotState::Unbound) continue;
        auto value = entry.row.slot_value(m.input.index, m.input.kind);
        if (!value) return fail(std::move(value.error()));
        if (Status st = graph_pipeline_bind_value(u.output_schema, row, m.output.index, m.output.kind,
                                                  std::move(*value));
            !st) {
          return st;
        }
      }
      if (nested->union_ == nullptr) {
        sidecars.push_back(shared);
      } else {
        auto sidecar = nested->find(entry.row);
        if (!sidecar) return fail(std::move(sidecar.error()));
        sidecars.push_back(std::move(*sidecar));
      }
      rows.push_back(std::move(row));
    }
  }
  // Plain UNION keeps the first row of each distinct key, in emission order, compacting in place;
  // with keys A, B, A the result keeps rows 0 and 1.
  if (!u.all) {
    if (sidecars.size() != rows.size()) {
      return fail(EngineError::invalid_operation(fmt::format(
          "GraphUnionStage projection sidecar length {} does not match row length {}", sidecars.size(), rows.size())));
    }
    // The group cap comes from the first branch's options; with no branches there are no rows, so
    // it is never checked.
    const std::uint64_t max_groups = u.branches.empty() ? 0 : u.branches.front().pipeline->options.max_groups;
    std::map<std::vector<GraphCanonicalKey>, bool, UnionKeyLess> seen;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::vector<GraphCanonicalKey> key;
      for (const GraphSlotRef& ref : u.distinct_slots) {
        // Any slot not Bound adds a default-constructed key, so such slots compare equal to one
        // another at that position.
        if (slot_state(rows[i], ref) != GraphSlotState::Bound) {
          key.emplace_back();
          continue;
        }
        auto value = rows[i].slot_value(ref.index, ref.kind);
        if (!value) return fail(std::move(value.error()));
        auto k = graph_canonical_key_from_value(*value);
        if (!k) return fail(std::move(k.error()));
        key.push_back(std::move(*k));
      }
      if (seen.contains(key)) continue;
      // Only a new key is checked against the cap: with max_groups 2 and keys A, B, A, C the run
      // fails at C, and the repeated A passes.
      if (seen.size() >= max_groups) {
        return fail(EngineError::invalid_operation(
            fmt::format("GraphUnionStage DISTINCT exceeded max_groups {}", max_groups)));
      }
      seen.emplace(std::move(key), true);
      // Rows and sidecars move together so position i of each keeps describing the same row.
      if (kept != i) {
        rows[kept] = std::move(rows[i]);
        sidecars[kept] = std::move(sidecars[i]);
      }
      ++kept;
    }
    rows.resize(kept);
    sidecars.resize(kept);
    // The union's dedupe counter grows by the number of distinct keys kept.
    pipeline_counter_bump(own.union_dedup_keys, seen.size());
  }
  out.rows = std::move(rows);
  out.sidecars = std::move(sidecars);
  graph_pipeline_merge_stats(out.stats, own);
  return {};
}

// A CALL stage: every outer row joined with the rows its subquery returns when started from the row's
// imported values. The subquery runs once per distinct correlation key, in key order; rows sharing a key
// share its result. Invocation caps are checked in the key pass before any run, the row limit after each
// run on the counts alone before any joined row is built.
Status run_call(const QueryReadContext& ctx, const CompiledGraphCallStage& call, const GraphBindingScope& incoming,
                std::int64_t at_epoch, std::vector<GraphBindingRow> outer, const GraphPipelineOptions& options,
                GraphSubqueryBudget& budget, GraphPipelineLoopResult& out, std::vector<GraphBindingRow>& joined,
                GraphSubqueryCounters& counters) {
  // One subquery run's worth of state per distinct correlation key; `results` holds that run's
  // rows in body order.
  struct KeyEntry {
    std::size_t first = 0;   // the first outer row with the key
    std::uint64_t rows = 0;  // outer rows with the key
    std::vector<GraphBindingRow> results;
  };
  using KeyTable = std::map<std::vector<GraphCanonicalKey>, KeyEntry, UnionKeyLess>;
  KeyTable keys;
  // std::map iterators stay valid across later inserts, so each outer row can keep pointing at its
  // key's entry.
  std::vector<KeyTable::iterator> row_keys;
  row_keys.reserve(outer.size());
  GraphPipelineStats own;
  const std::uint64_t limit = options.max_pipeline_rows;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    std::vector<GraphCanonicalKey> key;
    key.reserve(call.imports.key_columns.size());
    for (const GraphSlotRef& column : call.imports.key_columns) {
      auto value = outer[i].slot_value(column.index, column.kind);
      if (!value) return fail(std::move(value.error()));
      auto canonical = graph_canonical_key_from_value(*value);
      if (!canonical) return fail(std::move(canonical.error()));
      key.push_back(std::move(*canonical));
    }
    // A repeated key only counts another outer row and a cache hit; it spends no invocation.
    auto found = keys.find(key);
    if (found != keys.end()) {
      pipeline_counter_bump(found->second.rows);
      pipeline_counter_bump(own.subquery_cache_hits);
    } else {
      // The CALL's own cap: with max_subquery_invocations 3 the fourth distinct key fails before
      // its run.
      if (keys.size() >= options.max_subquery_invocations) {
        return fail(EngineError::invalid_operation(fmt::format("graph pipeline CALL exceeded max_subquery_invocations {}",
                                                               options.max_subquery_invocations)));
      }
      // The budget is shared with every nested run of this query, so each new key spends one unit
      // of it here, before any body runs.
      if (budget.used >= budget.limit) {
        return fail(EngineError::invalid_operation(
            fmt::format("graph pipeline {} exceeded max_subquery_invocations {}", "CALL", budget.limit)));
      }
      ++budget.used;
      found = keys.emplace(std::move(key), KeyEntry{i, 1, {}}).first;
    }
    row_keys.push_back(found);
  }
  // Invocations equal the number of distinct keys; the explain counters are taken now, before the
  // body runs add their own stats.
  own.subquery_invocations = keys.size();
  counters = {own.subquery_invocations, own.subquery_cache_hits};

  const CompiledGraphPipeline& body = *call.body;
  std::uint64_t results = 0;
  std::uint64_t expected = 0;
  // Runs in the map's key order, each body started from the first outer row holding that key.
  for (auto& [key, entry] : keys) {
    auto start = graph_pipeline_check_slot_mapping(outer[entry.first], incoming, body.initial_schema,
                                                   call.imports.mapping);
    if (!start) return fail(std::move(start.error()));
    std::vector<GraphBindingRow> input;
    input.push_back(std::move(*start));
    auto ran = graph_pipeline_run_stages(ctx, body, at_epoch, std::move(input), budget);
    if (!ran) return fail(std::move(ran.error()));
    out.notices.insert(out.notices.end(), ran->notices.begin(), ran->notices.end());
    graph_pipeline_merge_stats(own, ran->stats);
    auto ordered = order_nested_rows(body, std::move(ran->rows));
    if (!ordered) return fail(std::move(ordered.error()));
    const std::uint64_t n = ordered->size();
    std::uint64_t joined_here = 0;
    // `results` counts body rows summed over keys, `expected` the joined rows (body rows times
    // outer rows sharing the key). A key on 3 outer rows with 4 results adds 12 to `expected`, so
    // with a limit of 10 the stage fails here, before any joined row exists; overflow fails the
    // same way.
    if (__builtin_add_overflow(results, n, &results) || __builtin_mul_overflow(n, entry.rows, &joined_here) ||
        __builtin_add_overflow(expected, joined_here, &expected) || results > limit || expected > limit) {
      return fail(graph_pipeline_rows_exceeded_error(limit));
    }
    entry.results.reserve(ordered->size());
    for (GraphSortEntry& e : *ordered) entry.results.push_back(std::move(e.row));
  }

  // Copies the bound slots named in `mapping` into the joined row; unbound ones stay unbound.
  const auto copy = [&](const GraphBindingRow& from, const GraphSlotMapping& mapping, GraphBindingRow& to) -> Status {
    for (const GraphSlotMapEntry& m : mapping) {
      if (slot_state(from, m.input) == GraphSlotState::Unbound) continue;
      auto value = from.slot_value(m.input.index, m.input.kind);
      if (!value) return fail(std::move(value.error()));
      if (Status st = graph_pipeline_bind_value(call.output_schema, to, m.output.index, m.output.kind, std::move(*value));
          !st) {
        return st;
      }
    }
    return {};
  };
  // The output follows the outer rows' order, each outer row followed by its key's results in body
  // order.
  for (std::size_t i = 0; i < outer.size(); ++i) {
    for (const GraphBindingRow& result : row_keys[i]->second.results) {
      if (joined.size() >= limit) return fail(graph_pipeline_rows_exceeded_error(limit));
      GraphBindingRow row = GraphBindingRow::for_scope(call.output_schema);
      if (Status st = copy(outer[i], call.mapping, row); !st) return st;
      if (Status st = copy(result, call.output_mapping, row); !st) return st;
      joined.push_back(std::move(row));
    }
  }
  // Body stats are merged only once the join succeeded; the joined size raises both peak counters.
  graph_pipeline_merge_stats(out.stats, own);
  raise(out.stats.intermediate_rows, joined.size());
  raise(out.stats.pipeline_rows_materialized, joined.size());
  return {};
}

// A chain of required Match stages, the first one first in the pipeline, whose rows only a projection
// right after the chain reads, one that aggregates or keeps an ORDER BY ... LIMIT: the rows stream from
// stage to stage and into the groups or the kept rows, batch by batch, and are never held together. What
// the run holds is then its groups or those rows, so the row caps bound a batch and not the rows that pass
// through. Gives the projection's index, or 0 when stage `i` starts no such chain.
std::size_t streamed_aggregate(const CompiledGraphPipeline& pipeline, std::size_t i, const GraphBindingScope& incoming,
                               bool include_plan) {
  // Explain output or a stage with incoming columns disables streaming; such runs go through the
  // per-stage loop.
  if (include_plan || !incoming.slots().empty()) return 0;
  std::size_t j = i;
  while (j < pipeline.stages.size()) {
    const CompiledGraphMatchStage* match = pipeline.stages[j].match();
    if (match == nullptr || match->optional || match->optional_filter) break;
    ++j;
  }
  // `j == i` means stage `i` is not a qualifying Match; `j` at the end means the chain has no
  // projection after it. Stages Match, Match, aggregating Project with `i` 0 give 2. Since `j`
  // exceeds `i`, a real answer is never 0.
  if (j == i || j >= pipeline.stages.size()) return 0;
  const CompiledGraphProjectStage* project = pipeline.stages[j].project();
  return project != nullptr && graph_pipeline_project_streams(project->projection, pipeline.options) ? j : 0;
}

// One Match stage of a lone node into an aggregate whose group keys and arguments, like the stage's WHERE,
// read the node only through properties: the rows are read as property columns and folded into the groups
// from one scratch row, never bound to a node value. False, with nothing run, for any other shape.
Result<bool> aggregate_columns(const CompiledGraphPipeline& pipeline, std::size_t first, std::size_t end,
                               GraphMatchStageStream& stream, GraphProjectStream& groups,
                               const GraphMatchBatchSink& general) {
  const CompiledGraphProjection& projection = pipeline.stages[end].project()->projection;
  // Exactly one Match stage and an aggregating projection; anything else is left to the row path.
  if (end != first + 1 || !projection.aggregate) return false;
  const CompiledGraphMatchStage& stage = *pipeline.stages[first].match();
  const GraphBindingScope& input = projection.input_schema;
  // Sized for the larger scalar count of the match scope and the projection's input, so both
  // layouts fit.
  GraphNodeColumns columns(std::max(stage.query.scope.count(GraphRowSlotKind::Scalar),
                                    input.count(GraphRowSlotKind::Scalar)));
  // Absent when the stream cannot read the matched node as property columns.
  const std::optional<GraphSlotRef> matched = stream.prepare_columns(columns);
  if (!matched) return false;
  // The node's slot in the rows the projection reads: where the stage's output mapping puts it.
  std::optional<GraphSlotRef> node;
  for (const GraphSlotMapEntry& entry : stage.output_mapping) {
    // The last output-mapping entry that names the matched slot wins.
    if (entry.input == *matched) node = entry.output;
  }
  // The node must land in a Node slot that exists in the projection's input schema.
  if (!node || node->kind != GraphRowSlotKind::Node || node->index >= input.count(GraphRowSlotKind::Node)) return false;
  // Group keys and arguments are rewritten on a copy, so the compiled projection is left
  // unchanged.
  GraphAggregatePlan plan = *projection.aggregate;
  for (GraphGroupKeyColumn& key : plan.group_keys) {
    auto expr = columns.rewrite(key.expr, *node);
    if (!expr) return false;
    key.expr = std::move(*expr);
  }
  for (GraphAggregateColumn& call : plan.aggregate_calls) {
    // An aggregate call without an argument has nothing to rewrite.
    if (!call.arg) continue;
    auto expr = columns.rewrite(*call.arg, *node);
    if (!expr) return false;
    call.arg = std::move(*expr);
  }
  // One scratch row reused for every node: each callback rebinds it and feeds it to the groups
  // alone.
  GraphBindingRow row = GraphBindingRow::for_scope(input);
  // Room for the input's own scalars up to the first column slot, plus one slot per loaded
  // property column.
  row.scalars.resize(columns.first_scalar() + columns.keys().size());
  const auto on_row = [&](NodeId id, std::span<const GraphRowValue> values) -> Status {
    columns.bind(row, *node, id, values);
    return groups.feed_loaded(std::span<const GraphBindingRow>(&row, 1), plan);
  };
  // The column run gets the row path's forwarding sink as well, as its general batch sink.
  if (Status ran = stream.run_columns(columns, on_row, general); !ran) return fail(std::move(ran.error()));
  return true;
}

Result<GraphProjectStageResult> run_matches_into_aggregate(const QueryReadContext& ctx,
                                                           const CompiledGraphPipeline& pipeline, std::size_t first,
                                                           std::size_t end, std::int64_t at_epoch,
                                                           GraphSubqueryBudget& budget, GraphPipelineLoopResult& out) {
  const GraphPipelineOptions& options = pipeline.options;
  const CompiledGraphProjection& projection = pipeline.stages[end].project()->projection;
  GraphProjectStream groups(projection, options);
  // Only collect() sees the order its rows came in; ORDER BY ties fall to the Match stages' row keys, which
  // the kept rows carry.
  const bool aggregate = projection.aggregate.has_value();
  // Only collect() sees the order its rows came in, so only then are the streams opened
  // order-sensitive.
  const bool order_sensitive =
      aggregate && std::any_of(projection.aggregate->aggregate_calls.begin(),
                               projection.aggregate->aggregate_calls.end(), [](const GraphAggregateColumn& call) {
                                 return call.function == GraphAggregateFunction::Collect;
                               });
  std::vector<GraphMatchStageStream> streams;
  streams.reserve(end - first);
  for (std::size_t k = first; k < end; ++k) {
    const CompiledGraphMatchStage& stage = *pipeline.stages[k].match();
    auto opened = GraphMatchStageStream::open(ctx, stage.query, stage.imported_slots, at_epoch, order_sensitive);
    if (!opened) return fail(graph_pipeline_name_row_cap(std::move(opened.error()), options));
    streams.push_back(std::move(*opened));
  }
  // A batch of stage k goes on to stage k + 1, whose rows go on in turn; the last stage's go to the groups.
  std::function<Status(std::size_t, std::vector<GraphBindingRow>&)> forward =
      [&](std::size_t k, std::vector<GraphBindingRow>& batch) -> Status {
    const CompiledGraphPipelineStage& stage = pipeline.stages[first + k];
    const bool last = first + k + 1 == end;
    // Only a later stage or a kept row could read the row's pipeline-order key; an aggregate never does.
    if (Status st = graph_pipeline_row_order_key(*stage.match(), batch, !last || !aggregate); !st) return st;
    if (last) return groups.feed(ctx, batch);
    const CompiledGraphMatchStage& next = *pipeline.stages[first + k + 1].match();
    std::vector<GraphBindingRow> incoming;
    incoming.reserve(batch.size());
    for (const GraphBindingRow& row : batch) {
      auto mapped = graph_pipeline_check_slot_mapping(row, stage.output_schema(), next.query.scope, next.input_mapping);
      if (!mapped) return fail(std::move(mapped.error()));
      incoming.push_back(std::move(*mapped));
    }
    // The mapped copies replace the batch, so its rows are dropped before the next stage runs.
    batch.clear();
    // `k` is captured by value so each nested callback forwards from its own stage.
    return streams[k + 1].run(std::move(incoming),
                              [&, k](std::vector<GraphBindingRow>& rows) { return forward(k + 1, rows); });
  };
  // The columnar path is tried first; when it returns false nothing ran and the row path below
  // runs instead.
  auto columns = aggregate_columns(pipeline, first, end, streams[0], groups,
                                   [&](std::vector<GraphBindingRow>& rows) { return forward(0, rows); });
  if (!columns) return fail(graph_pipeline_name_row_cap(std::move(columns.error()), options));
  if (!*columns) {
    // No input rows: the first stage starts from its own anchors.
    if (Status ran = streams[0].run(std::nullopt, [&](std::vector<GraphBindingRow>& rows) { return forward(0, rows); });
        !ran) {
      return fail(graph_pipeline_name_row_cap(std::move(ran.error()), options));
    }
  }
  GraphPipelineStats& stats = out.stats;
  // A set drops warnings repeated across stages and orders them before they are appended.
  std::set<std::string> warnings;
  for (GraphMatchStageStream& stream : streams) {
    GraphMatchStageResult matched = std::move(stream).finish();
    out.notices.insert(out.notices.end(), matched.notices.begin(), matched.notices.end());
    warnings.insert(matched.warnings.begin(), matched.warnings.end());
    // Overwritten per stream, so it ends holding the last Match stage's kept rows.
    stats.rows_after_filter = matched.rows_kept;
    raise(stats.intermediate_rows, matched.intermediate_peak);
    if (options.profile) pipeline_counter_bump(stats.db_hits, matched.rows_kept);
  }
  append_warnings(stats, std::vector<std::string>(warnings.begin(), warnings.end()));
  // The projection's result is built only after every stream finished and its stats were recorded.
  return std::move(groups).finish(ctx, at_epoch, budget);
}

}  // namespace


// Message form "graph pipeline exceeded max_pipeline_rows N", shared by every row-cap failure in
// this loop.
EngineError graph_pipeline_rows_exceeded_error(std::uint64_t limit) {
  return EngineError::invalid_operation(fmt::format("graph pipeline exceeded {} {}", "max_pipeline_rows", limit));
}

EngineError graph_pipeline_name_row_cap(EngineError error, const GraphPipelineOptions& options) {
  // When the pipeline cap is not below the binding cap, a binding failure cannot come from the
  // pipeline cap, so the error stays as it is.
  if (options.max_pipeline_rows >= options.max_intermediate_bindings) return error;
  const std::string bindings =
      fmt::format("graph row max_intermediate_bindings exceeded configured cap {}", options.max_pipeline_rows);
  const std::string& message = error.message();
  // An exact match or the same text followed by ";" renames the error: with max_pipeline_rows 1000
  // and max_intermediate_bindings 5000, "... configured cap 1000" becomes the max_pipeline_rows
  // error, while other messages pass through.
  const bool from_rows = message == bindings || message.starts_with(bindings + ";");
  return from_rows ? graph_pipeline_rows_exceeded_error(options.max_pipeline_rows) : error;
}

// Peak counters keep the maximum; every other listed counter is added through
// pipeline_counter_bump. Rows entered, rows after filter and the epoch are not merged.
void graph_pipeline_merge_stats(GraphPipelineStats& into, const GraphPipelineStats& stage) {
  raise(into.intermediate_rows, stage.intermediate_rows);
  raise(into.pipeline_rows_materialized, stage.pipeline_rows_materialized);
  for (auto [to, from] : {std::pair{&into.groups, stage.groups}, std::pair{&into.collect_items, stage.collect_items},
                          std::pair{&into.union_branches, stage.union_branches},
                          std::pair{&into.union_dedup_keys, stage.union_dedup_keys},
                          std::pair{&into.subquery_invocations, stage.subquery_invocations},
                          std::pair{&into.subquery_cache_hits, stage.subquery_cache_hits},
                          std::pair{&into.shortest_path_pairs, stage.shortest_path_pairs},
                          std::pair{&into.shortest_path_cache_hits, stage.shortest_path_cache_hits},
                          std::pair{&into.db_hits, stage.db_hits}}) {
    pipeline_counter_bump(*to, from);
  }
  append_warnings(into, stage.warnings);
}

// Builds a fresh row of `target_schema` from the mapped slots only. Every entry must exist on both
// sides with the same kind; unbound sources are skipped and stay unbound.
Result<GraphBindingRow> graph_pipeline_check_slot_mapping(const GraphBindingRow& incoming,
                                                          const GraphBindingScope& incoming_schema,
                                                          const GraphBindingScope& target_schema,
                                                          const GraphSlotMapping& mapping) {
  GraphBindingRow out = GraphBindingRow::for_scope(target_schema);
  for (const GraphSlotMapEntry& entry : mapping) {
    const GraphSlotDescriptor* source = graph_binding_schema_entry(incoming_schema, entry.input.index, entry.input.kind);
    // The first missing slot or kind mismatch fails the whole row, naming the slot's alias or else
    // its label.
    if (source == nullptr) {
      return fail(EngineError::invalid_operation(fmt::format("graph pipeline source slot {}:{} is missing",
                                                             graph_slot_kind_name(entry.input.kind), entry.input.index)));
    }
    if (graph_binding_schema_entry(target_schema, entry.output.index, entry.output.kind) == nullptr) {
      return fail(EngineError::invalid_operation(fmt::format("graph pipeline target slot {}:{} is missing",
                                                             graph_slot_kind_name(entry.output.kind),
                                                             entry.output.index)));
    }
    if (entry.input.kind != entry.output.kind) {
      return fail(EngineError::invalid_operation(fmt::format("graph pipeline slot kind mismatch for alias '{}'",
                                                             source->alias.value_or(source->label))));
    }
    if (slot_state(incoming, entry.input) == GraphSlotState::Unbound) continue;
    auto value = incoming.slot_value(entry.input.index, entry.input.kind);
    if (!value) return fail(std::move(value.error()));
    if (Status st = graph_pipeline_bind_value(target_schema, out, entry.output.index, entry.output.kind,
                                              std::move(*value));
        !st) {
      return fail(std::move(st.error()));
    }
  }
  return out;
}

// Rewrites each row in place into the stage's output schema and, when `encode_key` is set, binds
// its logical key as cursor bytes; without it the cursor slot is left unbound.
Status graph_pipeline_row_order_key(const CompiledGraphMatchStage& stage, std::vector<GraphBindingRow>& rows,
                                    bool encode_key) {
  const GraphBindingScope& schema = stage.query.scope;
  // Every matched row gets its key here, a second pass over what may be millions of rows.
  StopPoll stop_poll;
  for (GraphBindingRow& row : rows) {
    // Each row polls for a stop request, so a long pass can be interrupted partway.
    if (Status st = stop_poll.tick(); !st) return st;
    CursorBytes bytes;
    if (encode_key) {
      // The logical key is read from the row in the stage's scope, before the rewrite drops that
      // layout.
      auto key = graph_row_logical_key(row, schema.slots());
      if (!key) return fail(std::move(key.error()));
      if (Status st = graph_cursor_sort_key_encode(bytes, *key); !st) return st;
    }
    GraphBindingRow next = GraphBindingRow::for_scope(stage.output_schema);
    for (const GraphSlotMapEntry& entry : stage.output_mapping) {
      // The cursor slot is filled only from the freshly encoded key, never copied from the row.
      if (entry.output == stage.cursor_key_slot) continue;
      if (slot_state(row, entry.input) == GraphSlotState::Unbound) continue;
      auto value = row.slot_value(entry.input.index, entry.input.kind);
      if (!value) return fail(std::move(value.error()));
      if (Status st = graph_pipeline_bind_value(stage.output_schema, next, entry.output.index, entry.output.kind,
                                                std::move(*value));
          !st) {
        return st;
      }
    }
    if (encode_key) {
      if (Status st = graph_pipeline_bind_scalar_slot(next.scalars, stage.cursor_key_slot.index,
                                                      stage.cursor_key_slot.kind, GraphRowValue(std::move(bytes)));
          !st) {
        return st;
      }
    }
    row = std::move(next);
  }
  return {};
}

Result<GraphPipelineLoopResult> graph_pipeline_run_stages(const QueryReadContext& ctx,
                                                          const CompiledGraphPipeline& pipeline, std::int64_t at_epoch,
                                                          std::vector<GraphBindingRow> input,
                                                          GraphSubqueryBudget& budget, bool include_plan) {
  const GraphPipelineOptions& options = pipeline.options;
  GraphPipelineLoopResult out;
  GraphPipelineStats& stats = out.stats;
  // The input count seeds all four row counters, so a pipeline with no stages reports its input.
  stats.rows_entered_pipeline = input.size();
  stats.rows_after_filter = input.size();
  stats.intermediate_rows = input.size();
  stats.pipeline_rows_materialized = input.size();
  stats.effective_at_epoch = at_epoch;

  std::vector<GraphBindingRow> rows = std::move(input);
  // Always the schema of the rows currently held; each stage reads `rows` through it and replaces
  // it with its own output schema.
  const GraphBindingScope* schema = &pipeline.initial_schema;
  // What a projection's run adds to the stats, whether its input was held or streamed into it.
  const auto account_projection = [&](const CompiledGraphProjection& projection,
                                      GraphProjectStageResult& projected) -> Status {
    rows = std::move(projected.rows);
    pipeline_counter_bump(stats.groups, projected.groups);
    pipeline_counter_bump(stats.collect_items, projected.collect_items);
    pipeline_counter_bump(stats.subquery_invocations, projected.subquery_invocations);
    pipeline_counter_bump(stats.subquery_cache_hits, projected.subquery_cache_hits);
    out.notices.insert(out.notices.end(), projected.notices.begin(), projected.notices.end());
    graph_pipeline_merge_stats(stats, projected.subquery_stats);
    if (Status st = check_subqueries(stats, options); !st) return st;
    stats.rows_after_filter = rows.size();
    raise(stats.intermediate_rows, rows.size());
    raise(stats.pipeline_rows_materialized, rows.size());
    // Only WITH results are checked against max_pipeline_rows; RETURN results pass here whatever
    // their size.
    if (projection.kind == GraphProjectKind::With) return check_rows(rows.size(), options);
    return {};
  };
  for (std::size_t stage_index = 0; stage_index < pipeline.stages.size(); ++stage_index) {
    const CompiledGraphPipelineStage& stage = pipeline.stages[stage_index];
    // A stop request is honored between stages.
    if (Status ok = check_stop(); !ok) return fail(std::move(ok.error()));
    if (const std::size_t into = streamed_aggregate(pipeline, stage_index, *schema, include_plan); into != 0) {
      auto projected = run_matches_into_aggregate(ctx, pipeline, stage_index, into, at_epoch, budget, out);
      if (!projected) return fail(std::move(projected.error()));
      if (Status st = account_projection(pipeline.stages[into].project()->projection, *projected); !st) {
        return fail(std::move(st.error()));
      }
      // The loop's increment then moves past the projection the chain fed.
      stage_index = into;
      schema = &pipeline.stages[stage_index].output_schema();
      continue;
    }
    // The stage's explain entry, filled by its case with the counters of its run.
    GraphPipelineStageExplain* entry = nullptr;
    // With include_plan streaming never happens, so each stage gets exactly one entry, indexed by
    // its place in the plan.
    if (include_plan) {
      entry = &out.plan.emplace_back();
      entry->index = out.plan.size() - 1;
    }
    const std::uint64_t input_rows = rows.size();
    // Marks where this stage's warnings start, for CALL and union entries that copy only their
    // own.
    const std::size_t warnings_before = stats.warnings.size();
    switch (stage.tag()) {
      case CompiledGraphStageTag::Match: {
        auto matched =
            run_match(ctx, *stage.match(), *schema, std::move(rows), at_epoch, options, budget, out, entry);
        if (!matched) return fail(std::move(matched.error()));
        rows = std::move(*matched);
        if (Status st = check_rows(rows.size(), options); !st) return fail(std::move(st.error()));
        break;
      }
      case CompiledGraphStageTag::ShortestPath: {
        // The rows are passed without being moved; `rows` is replaced by the result right after.
        auto found = graph_pipeline_shortest_path_stage(ctx, *stage.shortest_path(), *schema, rows, at_epoch, options);
        if (!found) return fail(std::move(found.error()));
        rows = std::move(found->rows);
        if (entry != nullptr) {
          const CompiledGraphShortestPathStage& path = *stage.shortest_path();
          entry->kind = path.optional ? "OptionalShortestPath" : "ShortestPath";
          entry->detail = graph_pipeline_shortest_path_detail(path, options.max_paths_per_start, &found->counters);
          entry->columns = graph_pipeline_visible_aliases(path.output_schema);
          entry->notes.push_back(fmt::format("native shortest-path stage consumed {} row(s)", input_rows));
        }
        pipeline_counter_bump(stats.shortest_path_pairs, found->counters.distinct_pair_count);
        pipeline_counter_bump(stats.shortest_path_cache_hits, found->counters.cache_hits);
        raise(stats.intermediate_rows, rows.size());
        raise(stats.pipeline_rows_materialized, rows.size());
        if (Status st = check_rows(rows.size(), options); !st) return fail(std::move(st.error()));
        break;
      }
      case CompiledGraphStageTag::Project: {
        const CompiledGraphProjection& projection = stage.project()->projection;
        auto projected = graph_pipeline_project_stage(ctx, projection, std::move(rows), at_epoch, options, budget);
        if (!projected) return fail(std::move(projected.error()));
        if (Status st = account_projection(projection, *projected); !st) return fail(std::move(st.error()));
        if (entry != nullptr) {
          // The projection's EXISTS counters as the explain detail expects them.
          const GraphSubqueryCounters exists{projected->subquery_invocations, projected->subquery_cache_hits};
          entry->kind = graph_pipeline_stage_name(stage.kind());
          graph_pipeline_project_detail(entry->detail, projection, input_rows, rows.size(),
                                        projected->aggregate_distinct_keys, &exists);
          entry->columns = projection.output_names;
          entry->notes = graph_pipeline_project_explain(projection);
        }
        break;
      }
      case CompiledGraphStageTag::Call: {
        std::vector<GraphBindingRow> joined;
        GraphSubqueryCounters counters;
        if (Status st = run_call(ctx, *stage.call(), *schema, at_epoch, std::move(rows), options, budget, out, joined,
                                 counters);
            !st) {
          return fail(std::move(st.error()));
        }
        rows = std::move(joined);
        // The CALL merged its stats into `stats`, so the accumulated invocation count is checked
        // after it.
        if (Status st = check_subqueries(stats, options); !st) return fail(std::move(st.error()));
        if (entry != nullptr) {
          const CompiledGraphCallStage& call = *stage.call();
          entry->kind = "Call";
          entry->detail = graph_pipeline_call_explain(call, input_rows, rows.size(), &counters);
          entry->columns = graph_pipeline_visible_aliases(call.output_schema);
          entry->warnings.assign(stats.warnings.begin() + static_cast<std::ptrdiff_t>(warnings_before),
                                 stats.warnings.end());
          entry->notes = graph_pipeline_call_notes(call, nullptr);
        }
        break;
      }
      case CompiledGraphStageTag::Union: {
        std::vector<GraphPipelineBranchExplain> branches;
        if (Status st = run_union(ctx, *stage.union_(), at_epoch, std::move(rows), budget, out,
                                  entry != nullptr ? &branches : nullptr);
            !st) {
          return fail(std::move(st.error()));
        }
        // run_union leaves its rows in `out.rows`; they come back here, while its sidecars stay in
        // `out.sidecars`.
        rows = std::move(out.rows);
        if (entry != nullptr) {
          // Each row a plain union keeps holds a key of its own.
          const CompiledGraphUnion& u = *stage.union_();
          entry->kind = graph_pipeline_stage_name(stage.kind());
          // A plain union's dedupe key count equals its kept rows; UNION ALL reports 0.
          entry->detail = graph_pipeline_union_detail(u, rows.size(), u.all ? 0 : rows.size());
          entry->columns = u.output_names;
          entry->warnings.assign(stats.warnings.begin() + static_cast<std::ptrdiff_t>(warnings_before),
                                 stats.warnings.end());
          entry->notes = graph_pipeline_union_explain(u, branches);
        }
        if (Status st = check_rows(rows.size(), options); !st) return fail(std::move(st.error()));
        break;
      }
    }
    // Streamed chains take the `continue` above and set the schema there instead.
    schema = &stage.output_schema();
  }
  out.rows = std::move(rows);
  // Sidecars come only from a union stage; when there are any, they must still pair one-to-one
  // with the final rows.
  if (!out.sidecars.empty() && out.sidecars.size() != out.rows.size()) {
    return fail(EngineError::invalid_operation(fmt::format(
        "GraphUnionStage projection sidecar length {} does not match row length {}", out.sidecars.size(),
        out.rows.size())));
  }
  return out;
}

// Runs the stages without a plan, then puts the rows in pipeline order. With `keep_all` more than
// max_pipeline_rows fails; otherwise the rows are cut to the page limit, capped by max_rows. With
// max_rows 100, a page limit of 20 and 50 rows, 20 are kept; without a page limit all 50 are kept.
Result<GraphPipelineNestedResult> graph_pipeline_run_nested(const QueryReadContext& ctx,
                                                            const CompiledGraphPipeline& pipeline,
                                                            std::int64_t at_epoch, std::vector<GraphBindingRow> input,
                                                            GraphSubqueryBudget& budget, bool keep_all) {
  auto ran = graph_pipeline_run_stages(ctx, pipeline, at_epoch, std::move(input), budget);
  if (!ran) return fail(std::move(ran.error()));
  auto ordered = order_nested_rows(pipeline, std::move(ran->rows));
  if (!ordered) return fail(std::move(ordered.error()));
  GraphPipelineNestedResult out;
  out.stats = std::move(ran->stats);
  out.notices = std::move(ran->notices);
  // The ordered row count raises the materialized peak even when the page cut keeps fewer rows.
  raise(out.stats.pipeline_rows_materialized, ordered->size());
  std::size_t keep = ordered->size();
  if (keep_all) {
    if (keep > pipeline.options.max_pipeline_rows) {
      return fail(graph_pipeline_rows_exceeded_error(pipeline.options.max_pipeline_rows));
    }
  } else {
    const std::uint64_t max_rows = pipeline.options.max_rows;
    const std::uint64_t limit = std::min(pipeline.page.limit.value_or(max_rows), max_rows);
    keep = static_cast<std::size_t>(std::min<std::uint64_t>(keep, limit));
  }
  out.rows.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.rows.push_back(std::move((*ordered)[i].row));
  return out;
}

}  // namespace velvaroot
