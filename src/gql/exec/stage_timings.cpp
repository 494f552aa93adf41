/*
 * Measures how long a stage took on the monotonic clock and renders the whole profile as one plan
 * note. The note lists the durations and counters in a fixed layout.
 */
#include "gql/exec/stage_timings.hpp"

#include <fmt/format.h>

namespace velvaroot {

std::uint64_t gql_stage_ns(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // The count is signed, so zero or negative elapsed time is clamped to 0 rather than cast to a
  // huge unsigned value.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Placeholders and arguments are matched by position, so a new field must be added to both lists
// at the same position.
std::string gql_render_stage_timings(const GqlStageTimings& t) {
  return fmt::format(
      "stage timing (nanoseconds): bind={} lower={} prepare={} snapshot={} graph_row_plan_and_execute={} "
      "graph_row_planning={} graph_row_execution={} projection={}; planning counters: "
      "node_legal_universe_sources={} edge_source_consults={} edge_source_misses={} secondary_index_followups={}; "
      "graph_row_planning covers runtime-plan normalization and cost-based physical planning inside the shared "
      "read view; graph_row_execution covers index probe, traversal, hydration, filtering, ordering, pagination, "
      "and projection; graph_row_plan_and_execute also includes GQL target normalization and cursor preparation",
      t.bind, t.lower, t.prepare, t.snapshot, t.graph_row_plan_and_execute, t.graph_row_planning,
      t.graph_row_execution, t.projection, t.node_legal_universe_sources, t.edge_source_consults,
      t.edge_source_misses, t.secondary_index_followups);
}

}  // namespace velvaroot
