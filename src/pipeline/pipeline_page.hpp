// What one page of a pipeline run reports besides its rows: the counters of the run, in the order the
// caller sees them. Counters add with saturation at the largest unsigned 64-bit value; they never wrap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velvaroot {

struct GraphPipelineStats {
  std::uint64_t rows_returned = 0;          // rows on this page
  std::uint64_t rows_entered_pipeline = 0;
  std::uint64_t rows_after_filter = 0;      // final rows after ordering and the cursor seek
  std::uint64_t intermediate_rows = 0;
  std::uint64_t pipeline_rows_materialized = 0;
  std::uint64_t groups = 0;
  std::uint64_t collect_items = 0;
  std::uint64_t union_branches = 0;
  std::uint64_t union_dedup_keys = 0;
  std::uint64_t subquery_invocations = 0;
  std::uint64_t subquery_cache_hits = 0;
  std::uint64_t shortest_path_pairs = 0;
  std::uint64_t shortest_path_cache_hits = 0;
  std::uint64_t db_hits = 0;
  std::optional<std::uint64_t> elapsed_us;  // only when profiling
  std::int64_t effective_at_epoch = 0;      // the time point the page read at
  std::vector<std::string> warnings;        // in the order raised
};

// a + b, or the largest value when the sum does not fit.
inline std::uint64_t graph_pipeline_count_add(std::uint64_t a, std::uint64_t b) noexcept {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace velvaroot
