// The candidate filter of an optional Match: a left outer join condition. Each incoming row comes back
// with the candidates of its own match that pass the predicate, else with its own miss row (the Match
// stage's null extension), else as one row with the stage's new bindings null. An incoming row never
// disappears, and never receives the candidates of another row.
//
// Rows are related to their matches by correlation key: the canonical keys of the row's imported values.
// Incoming rows with equal keys would find equal matches, so the Match runs only once per key (over
// `graph_pipeline_correlation_representatives`), and the filter hands every incoming row of that key one
// copy of the key's result, carrying the row's own imported values and its own cursor key (so that it keeps
// its place among the stage's rows). Matching all k equal rows and then fanning the key's whole candidate
// list out to each of them would give each row k copies of its result.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/values/canonical_key.hpp"
#include "rows/expr/compiled_expr.hpp"
#include "rows/values/needs.hpp"

namespace velvaroot {

struct QueryReadContext;

// The correlation key of a row: one canonical key per imported slot, a null or unbound cell keyed as null.
// A non-finite float fails.
Result<std::vector<GraphCanonicalKey>> graph_pipeline_correlation_key(const GraphBindingRow& row,
                                                                      std::span<const GraphSlotRef> imported_slots);

// The positions of the first incoming row of every correlation key, ascending.
Result<std::vector<std::size_t>> graph_pipeline_correlation_representatives(std::span<const GraphBindingRow> rows,
                                                                            std::span<const GraphSlotRef> imported_slots);

// What the filter reads of the compiled Match stage.
struct OptionalFilterLayout {
  const GraphBindingScope* match_schema = nullptr;  // the Match stage's binding schema
  std::span<const GraphSlotRef> imported_slots;     // in that schema
  std::span<const GraphSlotRef> optional_slots;     // nullable slots the stage introduces
  const GraphBindingScope* filter_schema = nullptr;  // match schema plus one scalar per EXISTS subquery
  const CompiledGraphExpr* predicate = nullptr;      // over the filter schema
  const GraphOutputNeeds* load_needs = nullptr;      // what the predicate reads
  bool has_exists = false;
};

struct OptionalFilterCounters {
  std::uint64_t input_rows = 0;
  std::uint64_t candidate_rows = 0;
  std::uint64_t passed_rows = 0;
  std::uint64_t preserved_miss_rows = 0;
  std::uint64_t synthesized_miss_rows = 0;
  std::uint64_t subquery_invocations = 0;
  std::uint64_t subquery_cache_hits = 0;
};

// Binds the answers of the predicate's EXISTS subqueries into the re-laid candidate rows.
using OptionalFilterExistsEval = std::function<Status(std::span<GraphBindingRow> rows, OptionalFilterCounters&)>;

struct OptionalFilterResult {
  std::vector<GraphBindingRow> rows;
  OptionalFilterCounters counters;
};

// `incoming`: every row that entered the stage, in order (only read). `candidates`: the rows the Match
// stage returned for the correlation representatives of `incoming` (consumed). Fails with "optional
// candidate filter execution requires a normalized filter" without a predicate, and with the errors of
// keys, loading, EXISTS and the predicate.
Result<OptionalFilterResult> graph_pipeline_optional_match_filter(const QueryReadContext& ctx,
                                                                  const OptionalFilterLayout& layout,
                                                                  std::span<const GraphBindingRow> incoming,
                                                                  std::vector<GraphBindingRow> candidates,
                                                                  const OptionalFilterExistsEval& exists_eval);

// One matched candidate in the filter's layout: the same cells, plus unbound EXISTS answer cells.
GraphBindingRow graph_pipeline_relayout_candidate_row(const GraphBindingRow& candidate,
                                                      const GraphBindingScope& filter_schema);

}  // namespace velvaroot
