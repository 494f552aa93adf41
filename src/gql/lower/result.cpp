/*
 * Builds explain caps from the options and measures elapsed time for the profile option.
 */
#include "gql/lower/result.hpp"

namespace velvaroot {

GqlExplainCaps gql_explain_caps(const GqlExecutionOptions& options) {
  return GqlExplainCaps{gql_execution_limits(options), options.max_path_hops, options.allow_full_scan};
}

std::optional<std::uint64_t> gql_elapsed_us(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // A zero or negative reading gives 0; otherwise whole microseconds, so 1999 ns gives 1.
  if (nanos <= 0) return std::uint64_t{0};
  return static_cast<std::uint64_t>(nanos) / 1000;
}

}  // namespace velvaroot
