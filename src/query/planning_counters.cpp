/*
 * Hands each thread its own planning counters, zeroed on first use.
 */
#include "query/planning_counters.hpp"

namespace velvaroot {

PlanningCounters& this_thread_planning_counters() noexcept {
  thread_local PlanningCounters counters;
  return counters;
}

}  // namespace velvaroot
