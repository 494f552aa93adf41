// The order of a pipeline's final rows and the seek past a resumed cursor. Rows sort by their terminal
// ORDER BY atoms (nulls last in both directions), then by their logical row key; rows that still tie keep
// the order the stage loop produced them in and are told apart by their tie ordinal, so that a page
// boundary between two equal rows neither loses nor repeats one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/values/binding.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/expr/order.hpp"

namespace velvaroot {

struct GraphPipelineCursor;

struct GraphPipelineSortEntry {
  GraphSortEntry entry;
  std::size_t source = 0;         // the row's position in the stage loop's output (its sidecar's too)
  std::uint64_t tie_ordinal = 0;  // earlier entries that sort equal to this one
};

// What ordering needs of a compiled pipeline.
struct GraphPipelineOrderSpec {
  std::span<const GraphCompiledOrderItem> terminal_order;
  std::span<const GraphBindingSlot> terminal_slots;
  // A top-level CALL stage without ORDER BY keys every row by its position, so rows keep the stage loop's
  // order.
  bool has_call_stage = false;
  std::uint64_t max_order_materialization = 0;
};

// Orders the rows (consumed). `sidecars` is the number of row projection sidecars when the stage loop kept
// any; each entry's `source` says which sidecar goes with it. Fails with InvalidOperation "graph pipeline
// exceeded max_order_materialization {}" before any entry is built when there are too many rows, and
// "graph pipeline row projection sidecar length {} does not match row length {}"; sort-key errors pass
// through. With `resume`, only the entries after the cursor's position are kept.
Result<std::vector<GraphPipelineSortEntry>> graph_pipeline_order_rows(std::vector<GraphBindingRow> rows,
                                                                      std::optional<std::size_t> sidecars,
                                                                      const GraphPipelineOrderSpec& spec,
                                                                      const GraphPipelineCursor* resume);

// The error of a page that must emit a cursor but kept no row.
EngineError graph_pipeline_missing_final_row_error();

}  // namespace velvaroot
