/*
 * Gathers the caps an explain plan reports from the execution options: the derived limits,
 * path-hop cap and full-scan flag.
 */
#include "gql/gql_result.hpp"

namespace velvaroot {

GqlExplainCaps gql_explain_caps(const GqlExecutionOptions& options) {
  return GqlExplainCaps{gql_execution_limits(options), options.max_path_hops, options.allow_full_scan};
}

}  // namespace velvaroot
