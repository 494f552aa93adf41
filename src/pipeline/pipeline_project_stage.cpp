/*
 * Runs a compiled WITH or RETURN projection over binding rows. The rows are first hydrated with
 * what the projection reads. Each row is then projected directly, or fed into a group table whose
 * finished groups become one row each. finish_projection applies DISTINCT, ORDER BY, SKIP, LIMIT
 * and lastly the WHERE with its EXISTS answers. GraphProjectStream does the same work batch by
 * batch, keeping only the group table or a bounded top-rows set between feeds, and ends in the
 * same finish_projection.
 */
#include "pipeline/pipeline_project_stage.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <map>

#include "common/interrupt.hpp"
#include "pipeline/pipeline_aggregate_eval.hpp"
#include "pipeline/pipeline_counters.hpp"
#include "pipeline/pipeline_exists.hpp"
#include "pipeline/pipeline_match_stage.hpp"
#include "pipeline/pipeline_row_filter.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/binder.hpp"
#include "rows/expr/eval.hpp"
#include "rows/expr/order.hpp"
#include "rows/plan/pattern.hpp"
#include "rows/plan/projection.hpp"

namespace velvaroot {

namespace {

// Loads what `needs` names for the schema's bindings into the rows. Nothing is done for no rows or
// empty needs.
Status hydrate(const QueryReadContext& ctx, std::vector<GraphBindingRow>& rows, const GraphBindingScope& schema,
               const GraphOutputNeeds& needs) {
  if (rows.empty() || graph_output_needs_empty(needs)) return {};
  return graph_rows_hydrate_bindings(ctx.sources, *ctx.view.labels, rows, schema, needs);
}

// An index past the row's cells reads as Unbound, so rows shorter than the schema are never read
// out of range.
template <class T>
GraphSlotState cell_state(const std::vector<GraphSlot<T>>& cells, std::uint64_t index) {
  return index < cells.size() ? cells[index].state : GraphSlotState::Unbound;
}

// Any kind not listed counts as unbound.
bool is_unbound(const GraphBindingRow& row, const GraphSlotRef& ref) {
  switch (ref.kind) {
    case GraphRowSlotKind::Node:
      return cell_state(row.nodes, ref.index) == GraphSlotState::Unbound;
    case GraphRowSlotKind::Edge:
      return cell_state(row.edges, ref.index) == GraphSlotState::Unbound;
    case GraphRowSlotKind::Path:
      return cell_state(row.paths, ref.index) == GraphSlotState::Unbound;
    case GraphRowSlotKind::Scalar:
      return cell_state(row.scalars, ref.index) == GraphSlotState::Unbound;
    case GraphRowSlotKind::HiddenOccurrence:
      return cell_state(row.hidden, ref.index) == GraphSlotState::Unbound;
  }
  return true;
}

// Copies one slot's value into another row's slot; an unbound source leaves the target unbound.
Status copy_slot(const GraphBindingRow& from, const GraphSlotRef& source, const GraphBindingScope& schema,
                 GraphBindingRow& to, const GraphSlotRef& target) {
  if (is_unbound(from, source)) return {};
  auto value = from.slot_value(source.index, source.kind);
  if (!value) return fail(std::move(value.error()));
  return graph_pipeline_bind_value(schema, to, target.index, target.kind, std::move(*value));
}

// Only WITH output is capped by max_pipeline_rows; RETURN output is not. The check follows each
// push, so with a cap of 1000 the 1001st row fails.
Status check_with_rows(const CompiledGraphProjection& p, std::size_t rows, const GraphPipelineOptions& options) {
  if (p.kind == GraphProjectKind::With && rows > options.max_pipeline_rows) {
    return fail(graph_pipeline_rows_exceeded_error(options.max_pipeline_rows));
  }
  return {};
}

// Produces one output row per input row, in input order. Pass-through copies such as the cursor
// key come first, then each item is either copied from its source slot or evaluated over the input
// row. Hidden ORDER BY columns are items too and are filled the same way.
Result<std::vector<GraphBindingRow>> project_plain(const CompiledGraphProjection& p,
                                                   std::vector<GraphBindingRow> input,
                                                   const GraphPipelineOptions& options) {
  std::vector<GraphBindingRow> out;
  out.reserve(input.size());
  StopPoll stop_poll;
  for (const GraphBindingRow& row : input) {
    // Polls for interruption once per row.
    if (Status st = stop_poll.tick(); !st) return fail(std::move(st.error()));
    GraphBindingRow next = GraphBindingRow::for_scope(p.output_schema);
    for (const GraphSlotMapEntry& copy : p.pass_through) {
      if (Status st = copy_slot(row, copy.input, p.output_schema, next, copy.output); !st) {
        return fail(std::move(st.error()));
      }
    }
    for (const CompiledProjectItem& item : p.items) {
      // Exactly one of source and expr must be set; compilation leaves plain items that way.
      if (item.source.has_value() == item.expr.has_value()) {
        return fail(EngineError::invalid_operation("graph pipeline projection item has invalid source/expression state"));
      }
      if (item.source) {
        if (Status st = copy_slot(row, *item.source, p.output_schema, next, item.target); !st) {
          return fail(std::move(st.error()));
        }
        continue;
      }
      auto value = graph_row_eval_expr(*item.expr, row);
      if (!value) return fail(std::move(value.error()));
      if (Status st = graph_pipeline_bind_value(p.output_schema, next, item.target.index, item.target.kind,
                                                std::move(*value));
          !st) {
        return fail(std::move(st.error()));
      }
    }
    out.push_back(std::move(next));
    if (Status st = check_with_rows(p, out.size(), options); !st) return fail(std::move(st.error()));
  }
  return out;
}

// Call specs follow plan.aggregate_calls, so feed index i reaches aggregate column i. The table
// enforces max_groups and max_collect_items.
GraphAggregateGroupTable aggregate_table(const GraphAggregatePlan& plan, const GraphPipelineOptions& options) {
  std::vector<GraphAggregateCallSpec> calls;
  calls.reserve(plan.aggregate_calls.size());
  for (const GraphAggregateColumn& call : plan.aggregate_calls) calls.push_back({call.function, call.distinct});
  return GraphAggregateGroupTable(std::move(calls), plan.group_keys.size(),
                                  {options.max_groups, options.max_collect_items});
}

// Feeds rows into their groups; `key_values` is scratch kept across calls.
Status aggregate_feed(const GraphAggregatePlan& plan, GraphAggregateGroupTable& table,
                      std::span<const GraphBindingRow> input, std::vector<GraphRowValue>& key_values) {
  // An aggregate over millions of rows (a count over a large label) stops part way when interrupted.
  StopPoll stop_poll;
  for (const GraphBindingRow& row : input) {
    if (Status st = stop_poll.tick(); !st) return fail(std::move(st.error()));
    // Key values are evaluated in plan order into the reused scratch vector, and the row's group
    // is then found or created.
    key_values.clear();
    for (const GraphGroupKeyColumn& key : plan.group_keys) {
      auto value = graph_row_eval_expr(key.expr, row);
      if (!value) return fail(std::move(value.error()));
      key_values.push_back(std::move(*value));
    }
    auto group = table.group_for(key_values);
    if (!group) return fail(std::move(group.error()));
    for (std::size_t i = 0; i < plan.aggregate_calls.size(); ++i) {
      const GraphAggregateColumn& call = plan.aggregate_calls[i];
      // A call without an argument is fed a null value pointer once per row, as a count of rows
      // needs.
      if (!call.arg) {
        if (Status st = table.feed(**group, i, nullptr); !st) return st;
        continue;
      }
      auto value = graph_row_eval_expr(*call.arg, row);
      if (!value) return fail(std::move(value.error()));
      if (Status st = table.feed(**group, i, &*value); !st) return st;
    }
  }
  return {};
}

// The output rows of the finished groups, in group key order.
Result<std::vector<GraphBindingRow>> aggregate_rows(const CompiledGraphProjection& p, const GraphAggregatePlan& plan,
                                                    GraphAggregateGroupTable table, const GraphPipelineOptions& options,
                                                    GraphProjectStageResult& counters) {
  // finish consumes the table, and its counters are added to the stage's.
  auto finished = std::move(table).finish();
  if (!finished) return fail(std::move(finished.error()));
  pipeline_counter_bump(counters.groups, finished->counters.groups);
  pipeline_counter_bump(counters.collect_items, finished->counters.collect_items);
  pipeline_counter_bump(counters.aggregate_distinct_keys, finished->counters.distinct_keys);

  std::vector<GraphBindingRow> out;
  out.reserve(finished->groups.size());
  for (GraphAggregateGroupResult& group : finished->groups) {
    // Each group first fills a row over the intermediate schema, with key values at the group
    // columns and aggregate results at the aggregate columns. Item and ORDER BY expressions read
    // that row, never an input row.
    GraphBindingRow mid = GraphBindingRow::for_scope(plan.intermediate_schema);
    for (std::size_t k = 0; k < plan.group_keys.size(); ++k) {
      const GraphSlotRef& t = plan.group_keys[k].target;
      if (Status st = graph_pipeline_bind_value(plan.intermediate_schema, mid, t.index, t.kind,
                                                std::move(group.key_values[k]));
          !st) {
        return fail(std::move(st.error()));
      }
    }
    for (std::size_t j = 0; j < plan.aggregate_calls.size(); ++j) {
      const GraphSlotRef& t = plan.aggregate_calls[j].target;
      if (Status st = graph_pipeline_bind_value(plan.intermediate_schema, mid, t.index, t.kind,
                                                std::move(group.values[j]));
          !st) {
        return fail(std::move(st.error()));
      }
    }
    GraphBindingRow next = GraphBindingRow::for_scope(p.output_schema);
    if (plan.cursor_key_slot) {
      // The cursor key is the group's canonical key encoded to bytes, one value per group.
      auto bytes = graph_canonical_keys_encode(group.key);
      if (!bytes) return fail(std::move(bytes.error()));
      if (Status st = graph_pipeline_bind_scalar_slot(next.scalars, plan.cursor_key_slot->index,
                                                      plan.cursor_key_slot->kind, GraphRowValue(std::move(*bytes)));
          !st) {
        return fail(std::move(st.error()));
      }
    }
    for (const GraphOrderOutputColumn& order : plan.order_outputs) {
      auto value = graph_row_eval_expr(order.expr, mid);
      if (!value) return fail(std::move(value.error()));
      if (Status st = graph_pipeline_bind_value(p.output_schema, next, order.target.index, order.target.kind,
                                                std::move(*value));
          !st) {
        return fail(std::move(st.error()));
      }
    }
    for (const CompiledProjectItem& item : p.items) {
      // Every item of an aggregating projection must carry its expression over the intermediate
      // schema.
      if (!item.aggregate_expr) {
        return fail(EngineError::invalid_operation("graph pipeline aggregate projection item is missing aggregate expression"));
      }
      auto value = graph_row_eval_expr(*item.aggregate_expr, mid);
      if (!value) return fail(std::move(value.error()));
      if (Status st = graph_pipeline_bind_value(p.output_schema, next, item.target.index, item.target.kind,
                                                std::move(*value));
          !st) {
        return fail(std::move(st.error()));
      }
    }
    out.push_back(std::move(next));
    if (Status st = check_with_rows(p, out.size(), options); !st) return fail(std::move(st.error()));
  }
  return out;
}

// Feeds every input row into the table and destroys the input rows before building one output row
// per group.
Result<std::vector<GraphBindingRow>> project_aggregate(const CompiledGraphProjection& p,
                                                       const GraphAggregatePlan& plan,
                                                       std::vector<GraphBindingRow> input,
                                                       const GraphPipelineOptions& options,
                                                       GraphProjectStageResult& counters) {
  GraphAggregateGroupTable table = aggregate_table(plan, options);
  std::vector<GraphRowValue> key_values;
  if (Status st = aggregate_feed(plan, table, input, key_values); !st) return fail(std::move(st.error()));
  input.clear();
  return aggregate_rows(p, plan, std::move(table), options, counters);
}

// Declared here because both the whole-batch stage and the stream end in it, and it is defined
// after them.
Status finish_projection(const QueryReadContext& ctx, const CompiledGraphProjection& p,
                         std::vector<GraphBindingRow> projected, std::int64_t at_epoch,
                         const GraphPipelineOptions& options, GraphSubqueryBudget& budget,
                         GraphProjectStageResult& out);

// Orders key vectors for std::map by the canonical key comparison.
struct KeyLess {
  bool operator()(const std::vector<GraphCanonicalKey>& a, const std::vector<GraphCanonicalKey>& b) const {
    return graph_canonical_keys_cmp(a, b) < 0;
  }
};

// Keeps the first row of each distinct key where it lands and compacts the rest away, so row order
// is preserved. Each distinct slot adds one canonical key part, and an unbound slot adds a default
// one. Example: with max_groups 2, rows keyed A, B, A pass and a third key C fails; repeats of A
// or B never count.
Status distinct_rows(const CompiledGraphProjection& p, std::vector<GraphBindingRow>& rows,
                     const GraphPipelineOptions& options, GraphProjectStageResult& counters) {
  std::map<std::vector<GraphCanonicalKey>, bool, KeyLess> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::vector<GraphCanonicalKey> key;
    key.reserve(p.distinct_slots.size());
    for (const GraphSlotRef& ref : p.distinct_slots) {
      if (is_unbound(rows[i], ref)) {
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
    if (seen.size() >= options.max_groups) {
      return fail(EngineError::invalid_operation(
          fmt::format("graph pipeline DISTINCT exceeded max_groups {}", options.max_groups)));
    }
    seen.emplace(std::move(key), true);
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
  // groups counts the distinct keys seen.
  pipeline_counter_bump(counters.groups, seen.size());
  return {};
}

// What a projection's ORDER BY sorts its rows by: its keys, their directions, and the slots of the row key
// that breaks their ties.
struct OrderKeys {
  // Parallel to directions: key i sorts in direction i.
  std::vector<CompiledGraphExpr> exprs;
  std::vector<std::uint8_t> directions;
  // Every output slot except the EXISTS answer slots.
  std::vector<GraphBindingSlot> slots;
};

OrderKeys order_keys(const CompiledGraphProjection& p) {
  OrderKeys keys;
  keys.exprs.reserve(p.order_by.size());
  keys.directions.reserve(p.order_by.size());
  for (const GraphCompiledOrderItem& item : p.order_by) {
    keys.exprs.push_back(item.expr);
    keys.directions.push_back(static_cast<std::uint8_t>(item.direction));
  }
  // The EXISTS answers are bound only when the filter runs, after ordering, SKIP and LIMIT; they follow
  // from the row's other columns, so the row key leaves them out.
  keys.slots.reserve(p.output_schema.slots().size());
  for (const GraphBindingSlot& slot : p.output_schema.slots()) {
    const bool answer = std::any_of(p.exists_predicates.begin(), p.exists_predicates.end(), [&](const auto& e) {
      return e.target == GraphSlotRef{slot.index, slot.kind};
    });
    if (!answer) keys.slots.push_back(slot);
  }
  return keys;
}

// The sort is stable, so rows that tie on every order key and on the row key keep their arrival
// order.
Status order_rows(const QueryReadContext& ctx, const CompiledGraphProjection& p, std::vector<GraphBindingRow>& rows,
                  const GraphPipelineOptions& options) {
  // Bounded before anything is loaded or sorted.
  if (rows.size() > options.max_order_materialization) {
    return fail(graph_row_cap_exceeded_error("max_order_materialization", options.max_order_materialization));
  }
  // Order needs are hydrated into the projected rows before sort keys are built from them.
  if (Status st = hydrate(ctx, rows, p.output_schema, p.order_needs); !st) return st;
  const OrderKeys keys = order_keys(p);
  // Building the entries moves the rows in; below they are moved back out in sorted order.
  auto entries = graph_rows_build_sort_entries(std::move(rows), keys.exprs, keys.slots, false);
  if (!entries) return fail(std::move(entries.error()));
  std::stable_sort(entries->begin(), entries->end(), [&](const GraphSortEntry& a, const GraphSortEntry& b) {
    return graph_sort_entry_compare(a, b, keys.directions) < 0;
  });
  rows.clear();
  rows.reserve(entries->size());
  for (GraphSortEntry& e : *entries) rows.push_back(std::move(e.row));
  return {};
}

}  // namespace

// The whole-batch path, where all input rows are present at once.
Result<GraphProjectStageResult> graph_pipeline_project_stage(const QueryReadContext& ctx,
                                                             const CompiledGraphProjection& p,
                                                             std::vector<GraphBindingRow> input, std::int64_t at_epoch,
                                                             const GraphPipelineOptions& options,
                                                             GraphSubqueryBudget& budget) {
  GraphProjectStageResult out;
  if (Status st = hydrate(ctx, input, p.input_schema, p.input_needs); !st) return fail(std::move(st.error()));

  auto rows = p.aggregate ? project_aggregate(p, *p.aggregate, std::move(input), options, out)
                          : project_plain(p, std::move(input), options);
  if (!rows) return fail(std::move(rows.error()));
  if (Status st = finish_projection(ctx, p, std::move(*rows), at_epoch, options, budget, out); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

namespace {

// The first `held` rows of a projection's order, kept as rows arrive: a max-heap over positions once full,
// never sized from `held` up front. Ties keep arrival order, as the stable sort of a held set does.
class TopRows {
 public:
  // `held` is SKIP plus LIMIT from top_rows_held, or zero.
  TopRows(const CompiledGraphProjection& p, std::uint64_t held) : keys_(order_keys(p)), held_(held) {}

  // The first `held` entries are stored as they come. At the first entry past that, a max-heap of
  // their positions is built under before(), so its front is the held entry that sorts last. A
  // newcomer replaces that entry only if it sorts strictly before it. Example with held 2 and an
  // ascending key: 5 and 3 are stored, 4 evicts 5, then 6 is dropped, leaving 3 and 4.
  Status feed(std::vector<GraphBindingRow> rows) {
    auto built = graph_rows_build_sort_entries(std::move(rows), keys_.exprs, keys_.slots, false);
    if (!built) return fail(std::move(built.error()));
    const auto less = [&](std::size_t a, std::size_t b) { return before(entries_[a], entries_[b]); };
    for (GraphSortEntry& entry : *built) {
      // Every row takes an arrival number, kept or not, so later rows lose full ties.
      Entry next{std::move(entry), arrivals_++};
      if (entries_.size() < held_) {
        entries_.push_back(std::move(next));
        continue;
      }
      // With nothing held, every row is dropped and no heap is built over an empty set.
      if (held_ == 0) continue;
      if (heap_.empty()) {
        heap_.resize(entries_.size());
        for (std::size_t i = 0; i < heap_.size(); ++i) heap_[i] = i;
        std::make_heap(heap_.begin(), heap_.end(), less);
      }
      // A newcomer equal on every key has a later arrival, so it never displaces a held row.
      if (!before(next, entries_[heap_.front()])) continue;
      std::pop_heap(heap_.begin(), heap_.end(), less);
      // After the pop, the evicted position sits at the back of the heap. The newcomer takes that
      // slot in entries_ and is pushed back in.
      entries_[heap_.back()] = std::move(next);
      std::push_heap(heap_.begin(), heap_.end(), less);
    }
    return {};
  }

  // The held rows in order.
  std::vector<GraphBindingRow> finish() && {
    // The arrival number breaks full ties, so the order is total and matches a stable sort of the
    // same rows.
    std::sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) { return before(a, b); });
    std::vector<GraphBindingRow> rows;
    rows.reserve(entries_.size());
    for (Entry& e : entries_) rows.push_back(std::move(e.entry.row));
    return rows;
  }

 private:
  struct Entry {
    GraphSortEntry entry;
    std::uint64_t arrival = 0;
  };
  bool before(const Entry& a, const Entry& b) const {
    const std::strong_ordering c = graph_sort_entry_compare(a.entry, b.entry, keys_.directions);
    return c < 0 || (c == 0 && a.arrival < b.arrival);
  }

  OrderKeys keys_;
  std::uint64_t held_ = 0;
  std::uint64_t arrivals_ = 0;
  std::vector<Entry> entries_;
  std::vector<std::size_t> heap_;
};

// The rows an ORDER BY ... LIMIT of a projection without aggregate or DISTINCT keeps: SKIP plus LIMIT,
// when that fits max_order_materialization; none when the projection holds every row it orders.
std::optional<std::uint64_t> top_rows_held(const CompiledGraphProjection& p, const GraphPipelineOptions& options) {
  // Only a non-aggregating, non-DISTINCT ORDER BY with a LIMIT qualifies. The limit is checked
  // against max_order_materialization before the subtraction, so the subtraction cannot wrap.
  // Example: with a cap of 1000, LIMIT 100 and SKIP 950 give 950 > 900, so none; SKIP 900 holds
  // 1000.
  if (p.aggregate || p.distinct || p.order_by.empty() || !p.limit) return std::nullopt;
  if (p.skip > options.max_skip || *p.limit > options.max_order_materialization ||
      p.skip > options.max_order_materialization - *p.limit) {
    return std::nullopt;
  }
  return p.skip + *p.limit;
}

}  // namespace

// True when the stage can run batch by batch: an aggregate, or a top-rows bound.
bool graph_pipeline_project_streams(const CompiledGraphProjection& projection, const GraphPipelineOptions& options) {
  return projection.aggregate.has_value() || top_rows_held(projection, options).has_value();
}

// Holds references to the projection and options, which must outlive the stream. The constructor
// sets exactly one of table and top.
struct GraphProjectStream::State {
  const CompiledGraphProjection& projection;
  const GraphPipelineOptions& options;
  std::optional<GraphAggregateGroupTable> table;
  std::optional<TopRows> top;
  std::vector<GraphRowValue> key_values;
  GraphProjectStageResult counters;
};

// A non-aggregating projection that top_rows_held rejects gets a TopRows that holds zero rows.
GraphProjectStream::GraphProjectStream(const CompiledGraphProjection& p, const GraphPipelineOptions& options)
    : state_(std::make_unique<State>(State{p, options, std::nullopt, std::nullopt, {}, {}})) {
  if (p.aggregate) {
    state_->table.emplace(aggregate_table(*p.aggregate, options));
  } else {
    state_->top.emplace(p, top_rows_held(p, options).value_or(0));
  }
}

GraphProjectStream::~GraphProjectStream() = default;

// When aggregating, input needs are hydrated and the rows are fed into the table, remaining in
// `rows`. Otherwise the rows are moved out and projected, and order needs are hydrated at once,
// because TopRows evaluates the sort keys as it takes each batch.
Status GraphProjectStream::feed(const QueryReadContext& ctx, std::vector<GraphBindingRow>& rows) {
  State& st = *state_;
  const CompiledGraphProjection& p = st.projection;
  if (Status s = hydrate(ctx, rows, p.input_schema, p.input_needs); !s) return s;
  // rows_in_ counts rows before projection.
  rows_in_ += rows.size();
  if (st.table) return aggregate_feed(*p.aggregate, *st.table, rows, st.key_values);
  auto projected = project_plain(p, std::move(rows), st.options);
  rows.clear();
  if (!projected) return fail(std::move(projected.error()));
  if (Status s = hydrate(ctx, *projected, p.output_schema, p.order_needs); !s) return s;
  return st.top->feed(std::move(*projected));
}

// For rows already loaded: no needs are hydrated, and the given plan, not the projection's own,
// supplies the key and call expressions.
Status GraphProjectStream::feed_loaded(std::span<const GraphBindingRow> rows, const GraphAggregatePlan& plan) {
  State& st = *state_;
  if (!st.table) return fail(EngineError::internal_fault("graph pipeline projection does not aggregate"));
  rows_in_ += rows.size();
  return aggregate_feed(plan, *st.table, rows, st.key_values);
}

// Consumes the stream. The table is moved into aggregate_rows, or the held rows are taken out in
// order.
Result<GraphProjectStageResult> GraphProjectStream::finish(const QueryReadContext& ctx, std::int64_t at_epoch,
                                                           GraphSubqueryBudget& budget) && {
  State& st = *state_;
  const CompiledGraphProjection& p = st.projection;
  GraphProjectStageResult out;
  auto rows = st.table ? aggregate_rows(p, *p.aggregate, std::move(*st.table), st.options, out)
                       : Result<std::vector<GraphBindingRow>>(std::move(*st.top).finish());
  if (!rows) return fail(std::move(rows.error()));
  // The held rows come in order already; the ORDER BY that follows keeps them so.
  if (Status s = finish_projection(ctx, p, std::move(*rows), at_epoch, st.options, budget, out); !s) {
    return fail(std::move(s.error()));
  }
  return out;
}

namespace {

// DISTINCT, ORDER BY, SKIP, LIMIT and the projection's WHERE over the projected rows, into `out`.
Status finish_projection(const QueryReadContext& ctx, const CompiledGraphProjection& p,
                         std::vector<GraphBindingRow> projected, std::int64_t at_epoch,
                         const GraphPipelineOptions& options, GraphSubqueryBudget& budget,
                         GraphProjectStageResult& out) {
  // The steps run as DISTINCT, ORDER BY, SKIP, LIMIT, then WHERE, so WHERE filters after LIMIT:
  // LIMIT 10 followed by a WHERE that drops 3 rows returns 7.
  std::optional<std::vector<GraphBindingRow>> rows(std::move(projected));
  if (p.distinct) {
    if (Status st = distinct_rows(p, *rows, options, out); !st) return fail(std::move(st.error()));
  }
  if (!p.order_by.empty()) {
    if (Status st = order_rows(ctx, p, *rows, options); !st) return fail(std::move(st.error()));
  }
  // The max_skip check comes after DISTINCT and sorting.
  if (p.skip > options.max_skip) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph pipeline projection SKIP {} exceeds max_skip {}", p.skip, options.max_skip)));
  }
  // SKIP past the end empties the rows: SKIP 5 over 3 rows erases all 3.
  const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(p.skip, rows->size()));
  rows->erase(rows->begin(), rows->begin() + static_cast<std::ptrdiff_t>(skip));
  // LIMIT only shortens; a LIMIT at or above the row count changes nothing.
  if (p.limit && *p.limit < rows->size()) rows->resize(static_cast<std::size_t>(*p.limit));

  if (p.where_ || !p.exists_predicates.empty()) {
    // WHERE needs are hydrated only for the rows left after LIMIT.
    if (Status st = hydrate(ctx, *rows, p.output_schema, p.where_needs); !st) return fail(std::move(st.error()));
    if (!p.exists_predicates.empty()) {
      // The EXISTS answers are bound into the rows before the filter reads them. The subquery
      // counters, stats and notices replace those already in `out`.
      auto answered = graph_pipeline_exists_eval(ctx, p.output_schema, p.exists_predicates, *rows, at_epoch, budget);
      if (!answered) return fail(std::move(answered.error()));
      out.subquery_invocations = answered->subquery_invocations;
      out.subquery_cache_hits = answered->subquery_cache_hits;
      out.subquery_stats = std::move(answered->stats);
      out.notices = std::move(answered->notices);
    }
    if (p.where_) {
      // Compacts passing rows to the front, keeping their order.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < rows->size(); ++i) {
        auto pass = graph_row_eval_where(*p.where_, (*rows)[i]);
        if (!pass) return fail(std::move(pass.error()));
        if (!*pass) continue;
        if (kept != i) (*rows)[kept] = std::move((*rows)[i]);
        ++kept;
      }
      rows->erase(rows->begin() + static_cast<std::ptrdiff_t>(kept), rows->end());
    }
  }
  out.rows = std::move(*rows);
  return {};
}

}  // namespace

}  // namespace velvaroot
