// Streaming a pattern's rows into a consumer (an aggregate, a bounded selection, a count) batch by batch,
// so that a run over a whole label holds about one batch of rows instead of every row it produces. The
// caps on held rows (max_intermediate_bindings) then bound each batch, not the run's total.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/engine_error.hpp"
#include "rows/exec/runtime.hpp"
#include "rows/expr/order.hpp"

namespace velvaroot {

// The order a consumer keeps rows in when it can stop early or resume: by the atoms of `key_slots`, slot by
// slot (a logical row key), keeping only rows that sort after `after` (a resumed row's key; empty on a
// first page).
struct GraphRowKeySeek {
  std::span<const GraphBindingSlot> key_slots;
  std::span<const GraphSortAtom> after;
};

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

// Runs `pattern` over `input` (none: the run starts fresh, from one empty row) and hands its rows to `sink`. When the
// pattern starts from a node anchor and no plan is recorded, the seeds (each input row with its anchor bound, or
// crossed with every candidate of the anchor where it is unbound) are split into chunks and the pattern runs once per
// chunk, a chunk sized so that its rows stay near one batch (one seed when each yields many rows); the candidate ids
// themselves are listed once (by a run with `seek`, a growing window at a time). A cross product of rows and candidates
// is thus never built whole. Any other start runs the pattern whole, as one batch. With `order_sensitive` the rows come
// in the order graph_row_run_physical_plan produces them (a consumer such as collect() sees it); without, a chunked run
// may order them otherwise, its chunks still by ascending seed. The per-call stop flag is polled between chunks.
//
// `seek`, for a fresh run whose seed slot is the key's first slot (see graph_row_stream_seed_slot), makes the batches
// come in ascending key order: every row of a later batch sorts after every row of an earlier one, so a sink that holds
// what it needs may end the run. Candidates below the resumed key's first atom are skipped, and a pattern of one
// required segment expands its frontier hop by hop in chunks of ascending key prefix (the leading key slots bound so
// far), dropping the rows whose prefix sorts before the resumed key's; a chunk never splits rows of equal prefix. A
// page that needs a few rows after a cursor then reads about one chunk a hop instead of the whole frontier. Rows reach
// the sink in key order chunk by chunk, not in the unchunked run's order.
Result<GraphRowStreamCounters> graph_row_stream_physical_plan(GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                              const FixedSegmentPlan& plan, const GraphRowBatchSink& sink,
                                                              bool order_sensitive, const GraphRowKeySeek* seek = nullptr,
                                                              std::optional<std::vector<GraphBindingRow>> input = std::nullopt);

// The node slot whose candidates a streamed run of `pattern` is chunked by, or none when it runs whole.
std::optional<GraphSlotRef> graph_row_stream_seed_slot(const GraphRunContext& run, const ResolvedGraphPattern& pattern,
                                                       const FixedSegmentPlan& plan, bool order_sensitive);

}  // namespace velvaroot
