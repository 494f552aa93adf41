// The profile of a graph-row read: how long each stage of the statement took and what the planners
// counted while they planned its page. Only a profiled call reads the clock past its start.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velvaroot {

struct GqlStageTimings {
  std::uint64_t bind = 0;  // nanoseconds, like every duration here
  std::uint64_t lower = 0;
  std::uint64_t prepare = 0;
  std::uint64_t snapshot = 0;
  std::uint64_t graph_row_plan_and_execute = 0;
  std::uint64_t graph_row_planning = 0;
  std::uint64_t graph_row_execution = 0;
  std::uint64_t projection = 0;
  std::uint64_t node_legal_universe_sources = 0;
  std::uint64_t edge_source_consults = 0;
  std::uint64_t edge_source_misses = 0;
  std::uint64_t secondary_index_followups = 0;
};

// Nanoseconds on the monotonic clock since `start`; 0 when the clock reads earlier.
std::uint64_t gql_stage_ns(std::chrono::steady_clock::time_point start);

// The plan note "stage timing (nanoseconds): ..." with every duration and counter in order.
std::string gql_render_stage_timings(const GqlStageTimings& timings);

}  // namespace velvaroot
