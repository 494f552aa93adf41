// Streaming a pattern's rows into a consumer (an aggregate, a bounded selection, a count) batch by batch,
// so that a run over a whole label holds about one batch of rows instead of every row it produces. The
// caps on held rows (max_intermediate_bindings) then bound each batch, not the run's total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/exec/runtime.hpp"

namespace velvaroot {

// Takes one batch of produced rows, which it may move out of; a failure ends the run. Returning false
// ends the run early, successfully (the consumer has what it needs).
using GraphRowBatchSink = std::function<Result<bool>(std::vector<GraphBindingRow>& batch)>;

// Rows a batch aims at: the seed chunk of the next batch is sized from the rows the last one produced.
inline constexpr std::size_t kGraphRowStreamBatchRows = 4096;

struct GraphRowStreamCounters {
  std::uint64_t batches = 0;
  std::uint64_t rows_produced = 0;  // rows handed to the sink, every batch together
  std::uint64_t seeds = 0;          // anchor candidates the run started from (0 when it did not chunk)
};

// Runs `pattern` over `input` (none: the run starts fresh, from one empty row) and hands its rows to
// `sink`. When the pattern starts from a node anchor and no plan is recorded, the seeds (each input row
// with its anchor bound, or crossed with every candidate of the anchor where it is unbound) are split into
// chunks and the pattern runs once per chunk, a chunk sized so that its rows stay near one batch (one seed
// when each yields many rows); the candidate ids themselves are listed once. A cross product of rows and
// candidates is thus never built whole. Any other start runs the pattern whole, as one batch. With
// `order_sensitive` the rows come in the order graph_row_run_physical_plan produces them (a consumer such
// as collect() sees it); without, a chunked run may order them otherwise, its chunks still by ascending
// seed. `seek_seed`, when given, skips the candidates below it (for a caller that knows no row it wants
// comes from them). The per-call stop flag is polled between chunks.
Result<GraphRowStreamCounters> graph_row_stream_physical_plan(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                              const FixedSegmentPlan& plan, const GraphRowBatchSink& sink,
                                                              bool order_sensitive,
                                                              std::optional<NodeId> seek_seed = std::nullopt,
                                                              std::optional<std::vector<GraphBindingRow>> input = std::nullopt);

// The node slot whose candidates a streamed run of `pattern` is chunked by, or none when it runs whole.
std::optional<GraphSlotRef> graph_row_stream_seed_slot(const GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                       const FixedSegmentPlan& plan, bool order_sensitive);

}  // namespace velvaroot
