/*
 * Applies an optional Match's candidate filter, then gives each incoming row its result.
 * Candidates split into miss rows, whose optional slots are all null and which are grouped by
 * correlation key, and matched rows. Matched rows are relaid into the filter schema, loaded, given
 * their EXISTS answers and tested by the predicate; those that pass are grouped by key. Each
 * incoming row then takes copies of its key's accepted candidates, or else its key's miss rows, or
 * else itself with the optional slots nulled. A correlation key holds the canonical keys of the
 * imported slots, ordered by graph_canonical_keys_cmp in std::map.
 */
#include "pipeline/pipeline_optional_filter.hpp"

#include <map>

#include "pipeline/pipeline_counters.hpp"
#include "query/node_planner.hpp"
#include "rows/plan/binder.hpp"
#include "rows/expr/eval.hpp"
#include "rows/plan/slot_helpers.hpp"

namespace velvaroot {

namespace {

using CorrelationKey = std::vector<GraphCanonicalKey>;

// A strict weak ordering over correlation keys, so equal keys share one std::map entry.
struct KeyLess {
  bool operator()(const CorrelationKey& a, const CorrelationKey& b) const {
    return graph_canonical_keys_cmp(a, b) < 0;
  }
};

GraphSlotState slot_state(const GraphBindingRow& row, const GraphSlotRef& ref) {
  return row.slot_state(ref.index, ref.kind);
}

// A miss row: every slot the stage introduces is null (the Match stage's own null extension).
Result<bool> is_miss_row(const GraphBindingRow& row, std::span<const GraphSlotRef> optional_slots) {
  // A row counts as a miss only if every optional slot is null. With no optional slots at all,
  // every row is a miss.
  for (const GraphSlotRef& ref : optional_slots) {
    auto null = graph_row_slot_is_null(row, ref.index, ref.kind);
    if (!null) return fail(std::move(null.error()));
    if (!*null) return false;
  }
  return true;
}

}  // namespace

// One entry per imported slot, in slot order. A null or unbound slot yields a default-constructed
// key, so rows whose imported slot is null or unbound share one key and one result.
Result<std::vector<GraphCanonicalKey>> graph_pipeline_correlation_key(const GraphBindingRow& row,
                                                                      std::span<const GraphSlotRef> imported_slots) {
  std::vector<GraphCanonicalKey> key;
  key.reserve(imported_slots.size());
  for (const GraphSlotRef& ref : imported_slots) {
    if (slot_state(row, ref) != GraphSlotState::Bound) {
      key.emplace_back();
      continue;
    }
    auto value = row.slot_value(ref.index, ref.kind);
    if (!value) return fail(std::move(value.error()));
    auto k = graph_canonical_key_from_value(*value);
    if (!k) return fail(std::move(k.error()));
    key.push_back(std::move(*k));
  }
  return key;
}

// Answers the index of the first row of each distinct key, in row order. For example, keys A, B,
// A, C give [0, 1, 3].
Result<std::vector<std::size_t>> graph_pipeline_correlation_representatives(std::span<const GraphBindingRow> rows,
                                                                            std::span<const GraphSlotRef> imported_slots) {
  std::vector<std::size_t> out;
  std::map<CorrelationKey, std::size_t, KeyLess> seen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto key = graph_pipeline_correlation_key(rows[i], imported_slots);
    if (!key) return fail(std::move(key.error()));
    if (seen.try_emplace(std::move(*key), i).second) out.push_back(i);
  }
  return out;
}

// Copies the candidate and only grows its scalar vector. This relies on the filter schema adding
// scalar cells after the match schema's own.
GraphBindingRow graph_pipeline_relayout_candidate_row(const GraphBindingRow& candidate,
                                                      const GraphBindingScope& filter_schema) {
  GraphBindingRow row = candidate;
  // The filter schema extends the match schema by scalar cells only (the EXISTS answers).
  row.scalars.resize(filter_schema.count(GraphRowSlotKind::Scalar));
  return row;
}

Result<OptionalFilterResult> graph_pipeline_optional_match_filter(const QueryReadContext& ctx,
                                                                  const OptionalFilterLayout& layout,
                                                                  std::span<const GraphBindingRow> incoming,
                                                                  std::vector<GraphBindingRow> candidates,
                                                                  const OptionalFilterExistsEval& exists_eval) {
  // All three layout pointers are dereferenced below, so a missing one is refused up front.
  if (layout.predicate == nullptr || layout.match_schema == nullptr || layout.filter_schema == nullptr) {
    return fail(EngineError::invalid_operation("optional candidate filter execution requires a normalized filter"));
  }
  OptionalFilterResult out;
  OptionalFilterCounters& counters = out.counters;
  counters.input_rows = incoming.size();
  counters.candidate_rows = candidates.size();

  // Split the candidates into miss rows (by key) and matched candidates (in order).
  std::map<CorrelationKey, std::vector<GraphBindingRow>, KeyLess> misses;
  std::vector<GraphBindingRow> matched;
  // Candidates are moved out of, so the vector is cleared once the split is done.
  for (GraphBindingRow& candidate : candidates) {
    auto miss = is_miss_row(candidate, layout.optional_slots);
    if (!miss) return fail(std::move(miss.error()));
    if (*miss) {
      auto key = graph_pipeline_correlation_key(candidate, layout.imported_slots);
      if (!key) return fail(std::move(key.error()));
      misses[std::move(*key)].push_back(std::move(candidate));
    } else {
      matched.push_back(std::move(candidate));
    }
  }
  candidates.clear();

  std::vector<GraphBindingRow> relaid;
  relaid.reserve(matched.size());
  // relaid[i] is matched[i] in the filter schema. The predicate reads the relaid row, but the
  // matched row, without the EXISTS cells, is the one kept.
  for (const GraphBindingRow& candidate : matched) {
    relaid.push_back(graph_pipeline_relayout_candidate_row(candidate, *layout.filter_schema));
  }
  if (layout.load_needs != nullptr && !relaid.empty()) {
    if (Status st = graph_rows_hydrate_bindings(ctx.sources, *ctx.view.labels, relaid, *layout.filter_schema,
                                                *layout.load_needs);
        !st) {
      return fail(std::move(st.error()));
    }
  }
  // The evaluator fills the EXISTS answers in the relaid rows and receives the counters. A missing
  // evaluator is an error only when there are rows to evaluate.
  if (layout.has_exists && !relaid.empty()) {
    if (!exists_eval) {
      return fail(EngineError::invalid_operation("optional candidate filter EXISTS subqueries have no evaluator"));
    }
    if (Status st = exists_eval(relaid, counters); !st) return fail(std::move(st.error()));
  }

  std::map<CorrelationKey, std::vector<GraphBindingRow>, KeyLess> accepted;
  // A null or false predicate drops the candidate. Accepted rows keep candidate order within their
  // key.
  for (std::size_t i = 0; i < matched.size(); ++i) {
    auto value = graph_row_eval_expr(*layout.predicate, relaid[i]);
    if (!value) return fail(std::move(value.error()));
    auto truth = graph_truth_value(*value);
    if (!truth) return fail(std::move(truth.error()));
    if (!truth->value_or(false)) continue;
    pipeline_counter_bump(counters.passed_rows);
    auto key = graph_pipeline_correlation_key(matched[i], layout.imported_slots);
    if (!key) return fail(std::move(key.error()));
    accepted[std::move(*key)].push_back(std::move(matched[i]));
  }
  relaid.clear();

  // Each incoming row receives one copy of its key's result, with its own imported values and its own
  // internal columns: the cursor key it came in with orders it among the stage's rows, so a copy that kept
  // the representative's would move the row next to the first row of its key.
  std::vector<GraphSlotRef> carried(layout.imported_slots.begin(), layout.imported_slots.end());
  // The carried slots are decided from the first incoming row alone, so all incoming rows are
  // expected to share its layout. With no incoming rows, only the imported slots are carried.
  for (const GraphBindingSlot& slot : layout.match_schema->slots()) {
    // Only the columns the rows came in with: internal columns of the stage's own are the candidates'.
    const GraphSlotRef ref{slot.index, slot.kind};
    if (slot.kind == GraphRowSlotKind::Scalar && !slot.alias && !incoming.empty() &&
        slot_state(incoming.front(), ref) != GraphSlotState::Unbound) {
      carried.push_back(ref);
    }
  }
  // The lookup prefers accepted rows over stored miss rows. A key whose matched candidates all
  // fail the predicate and that has no miss row gets a synthesized miss row.
  for (const GraphBindingRow& row : incoming) {
    auto key = graph_pipeline_correlation_key(row, layout.imported_slots);
    if (!key) return fail(std::move(key.error()));
    const std::vector<GraphBindingRow>* result = nullptr;
    if (auto it = accepted.find(*key); it != accepted.end()) {
      result = &it->second;
    } else if (auto miss = misses.find(*key); miss != misses.end()) {
      result = &miss->second;
      pipeline_counter_bump(counters.preserved_miss_rows, miss->second.size());
    }
    if (result != nullptr) {
      for (const GraphBindingRow& candidate : *result) {
        GraphBindingRow copy = candidate;
        if (Status st = graph_row_copy_slots(copy, row, carried); !st) return fail(std::move(st.error()));
        out.rows.push_back(std::move(copy));
      }
      continue;
    }
    // Slots that are already null are skipped, because binding null into a slot that is already
    // bound is refused.
    GraphBindingRow copy = row;
    for (const GraphSlotRef& ref : layout.optional_slots) {
      auto null = graph_row_slot_is_null(copy, ref.index, ref.kind);
      if (!null) return fail(std::move(null.error()));
      if (*null) continue;
      if (Status st = graph_row_bind_null_slot(copy, *layout.match_schema, ref.index, ref.kind); !st) {
        return fail(std::move(st.error()));
      }
    }
    out.rows.push_back(std::move(copy));
    pipeline_counter_bump(counters.synthesized_miss_rows);
  }
  return out;
}

}  // namespace velvaroot
