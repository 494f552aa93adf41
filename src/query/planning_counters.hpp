// What the planners did while they planned candidate sources, counted per thread: a profiled read resets
// its thread's counters before a page and reads them after it, and reads on other threads never disturb
// them. Counting costs an increment of a thread-local word.
#pragma once

#include <cstdint>

namespace velvaroot {

struct PlanningCounters {
  std::uint64_t node_legal_universe_sources = 0;  // universe sources a node plan found legal
  std::uint64_t edge_source_consults = 0;         // edge source plans looked up for a bound anchor
  std::uint64_t edge_source_misses = 0;           // of those, the ones planned afresh
};

// The calling thread's counters.
PlanningCounters& this_thread_planning_counters() noexcept;

}  // namespace velvaroot
