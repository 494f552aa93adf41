// One page of a graph-row query. Callers decode the cursor, resume (fix the run's time point and skip from
// the request and the cursor), compile, then execute the page over one read view: run the pattern, load what
// WHERE reads, filter, key and order the rows under a bounded selection, cut the page, emit the next cursor,
// load what the output still lacks for the page rows only, and project them.
//
// Cost of page k of a run: nothing is kept between pages. The pattern's rows stream in batches (the runtime chunks the
// seeds of its first node anchor) through WHERE, the order atoms and a bounded selection of page_limit + 1 rows, so a
// page holds about one batch plus its selection whatever the number of matching rows M; a resumed page drops each row
// that does not sort strictly after the cursor's (order atoms, logical row key). An ordered page therefore still reads
// all M rows, O(M log T) comparisons for T = page_limit + 1 held rows, and a run of K ordered pages costs K passes.
// Without ORDER BY, when the chunked anchor's slot leads the logical row key, later chunks sort after earlier ones: a
// page stops once its selection is full and a resumed page starts its seeds at the cursor's, and a chain of hops from
// the anchor expands its frontier hop by hop in chunks of ascending key prefix from the cursor's on, so a page reads
// about its own rows plus one chunk a hop. Only the first page's skip is held in memory (skip + page_limit + 1 rows,
// checked against max_order_materialization before reading); later pages seek instead of skipping. A single-node query
// without WHERE and ORDER BY asks the node planner for the ids after the cursor's node id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/engine_error.hpp"
#include "query/index_lookups.hpp"
#include "rows/plan/compiled_query.hpp"
#include "rows/plan/plan_explain.hpp"
#include "rows/plan/row_cursor.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

struct QueryReadContext;

struct GraphRowResume {
  std::optional<GraphRowCursor> cursor;  // kept whole for the checks and the seek
  std::int64_t effective_at_epoch = 0;   // ms since the Unix epoch; a time point, not a snapshot
  std::uint64_t effective_skip = 0;      // the run's skip, fixed by its first page
  std::uint64_t rows_emitted_before_page = 0;
};

struct GraphRowStats {
  std::optional<std::uint64_t> elapsed_us;  // the three timers only with `profile`
  std::optional<std::uint64_t> planning_ns;
  std::optional<std::uint64_t> execution_ns;
  std::vector<std::string> warnings;  // planner warning names, sorted, each once
  std::uint64_t rows_returned = 0;
  std::uint64_t rows_after_filter = 0;
  std::uint64_t rows_seen_for_page = 0;
  std::uint64_t intermediate_bindings_peak = 0;
  std::uint64_t frontier_peak = 0;
  std::uint64_t paths_enumerated = 0;
  std::uint64_t db_hits = 0;  // always 0
  std::int64_t effective_at_epoch = 0;
};

struct GraphRowPage {
  std::vector<std::string> columns;
  std::vector<std::vector<GraphValue>> rows;
  std::optional<std::string> next_cursor;
  GraphRowStats stats;
  // With `include_plan`: the explain of the query as this page planned it, with the page's figures.
  std::optional<GraphRowExplain> plan;
  // Secondary indexes found unusable while planning and reading; the caller reports each to the engine.
  std::vector<SecondaryIndexFailureNotice> index_failures;
};

// Without a cursor: the request's at_epoch or the wall clock now (ms; 0 before the epoch), the request's
// skip, nothing emitted. With one (InvalidCursor): "explicit at_epoch {} does not match cursor epoch {}", then
// a non-zero skip other than the run's "cursor page skip {} does not match original skip {}"; otherwise the
// cursor's epoch, skip and emitted count.
Result<GraphRowResume> graph_row_resume_from_cursor(std::optional<GraphRowCursor> cursor,
                                                    const GraphPageRequest& page, std::optional<std::int64_t> at_epoch);

// Executes one page. Fails with the cursor checks (InvalidCursor), "graph row page skip and limit overflow
// order materialization bounds", "graph row max_order_materialization exceeded configured cap {}", "graph row
// cursor emitted row count overflowed" (InvalidOperation), and the errors of the runtime, evaluation,
// projection and the cursor writer. A failed page returns no rows and no cursor; the index failures it met
// before failing go to `failed_page_notices` when given, so that the caller still reports them.
Result<GraphRowPage> graph_row_execute_page(const QueryReadContext& ctx, const CompiledGraphRowQuery& query,
                                            const GraphRowResume& resume,
                                            std::vector<SecondaryIndexFailureNotice>* failed_page_notices = nullptr);

}  // namespace velvaroot
