/*
 * Puts the page's final rows into output order and drops the rows at or before a resumed cursor.
 * After the size and sidecar checks, rows become sort entries. These are stable-sorted by
 * `graph_sort_entry_compare` under the items' directions, and each run of equal entries is
 * numbered by tie ordinal. The cursor position is then rebuilt from the cursor's keys and used to
 * cut off the sorted prefix.
 */
#include "pipeline/pipeline_page_order.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "pipeline/pipeline_cursor.hpp"

namespace velvaroot {

namespace {

// One direction byte per order item, in item order, matching the keys the comparator walks.
std::vector<std::uint8_t> directions_of(std::span<const GraphCompiledOrderItem> order) {
  std::vector<std::uint8_t> directions;
  directions.reserve(order.size());
  for (const GraphCompiledOrderItem& item : order) directions.push_back(static_cast<std::uint8_t>(item.direction));
  return directions;
}

}  // namespace

Result<std::vector<GraphPipelineSortEntry>> graph_pipeline_order_rows(std::vector<GraphBindingRow> rows,
                                                                      std::optional<std::size_t> sidecars,
                                                                      const GraphPipelineOrderSpec& spec,
                                                                      const GraphPipelineCursor* resume) {
  // The row count is checked before any sort key is evaluated.
  if (rows.size() > spec.max_order_materialization) {
    return fail(EngineError::invalid_operation(
        fmt::format("graph pipeline exceeded {} {}", "max_order_materialization", spec.max_order_materialization)));
  }
  if (sidecars && *sidecars != rows.size()) {
    return fail(EngineError::invalid_operation(fmt::format(
        "graph pipeline row projection sidecar length {} does not match row length {}", *sidecars, rows.size())));
  }
  std::vector<CompiledGraphExpr> order_exprs;
  order_exprs.reserve(spec.terminal_order.size());
  for (const GraphCompiledOrderItem& item : spec.terminal_order) order_exprs.push_back(item.expr);
  auto built = graph_rows_build_sort_entries(std::move(rows), order_exprs, spec.terminal_slots, spec.has_call_stage);
  if (!built) return fail(std::move(built.error()));

  std::vector<GraphPipelineSortEntry> entries;
  entries.reserve(built->size());
  // `source` is the index the entry was built at, and every tie ordinal starts at 0.
  for (std::size_t i = 0; i < built->size(); ++i) entries.push_back({std::move((*built)[i]), i, 0});
  built->clear();

  const std::vector<std::uint8_t> directions = directions_of(spec.terminal_order);
  // A stable sort keeps the stage loop's order among equal entries, which the tie ordinals below
  // rely on.
  std::stable_sort(entries.begin(), entries.end(), [&](const GraphPipelineSortEntry& a, const GraphPipelineSortEntry& b) {
    return graph_sort_entry_compare(a.entry, b.entry, directions) < 0;
  });
  // Runs of equal entries count up from 0: A, A, A, B give ordinals 0, 1, 2, 0.
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (graph_sort_entry_compare(entries[i - 1].entry, entries[i].entry, directions) == 0) {
      entries[i].tie_ordinal = entries[i - 1].tie_ordinal + 1;
    }
  }
  if (resume == nullptr) return entries;

  // The position carries only the cursor's order values and logical key; tie ordinals are compared
  // separately.
  GraphSortEntry position;
  position.order_values = resume->order_key;
  position.logical_key = resume->logical_row_key;
  // The first entry after the position: the sorted entries are split once, not filtered one by one.
  const auto after = std::find_if(entries.begin(), entries.end(), [&](const GraphPipelineSortEntry& e) {
    const std::strong_ordering c = graph_sort_entry_compare(e.entry, position, directions);
    // An entry is kept if it sorts after the position, or equals it with a larger ordinal. With
    // the cursor at ordinal 1 of three equal rows, only ordinal 2 survives. Because entries are
    // sorted, everything from the first match onward is kept.
    return c > 0 || (c == 0 && e.tie_ordinal > resume->tie_ordinal);
  });
  entries.erase(entries.begin(), after);
  return entries;
}

EngineError graph_pipeline_missing_final_row_error() {
  return EngineError::invalid_operation("graph pipeline cannot emit a cursor without a final row");
}

}  // namespace velvaroot
