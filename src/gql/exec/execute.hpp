// execute_gql's engine side: one GQL statement parsed under the call's limits and routed by its kind. Reads
// run one page (one graph-row request, or a graph pipeline); property-index and graph-type statements go to
// their executors. The statement dispatcher keeps nothing between calls and runs on the caller's thread
// without the interpreter lock.
#pragma once

#include <string_view>

#include "common/engine_error.hpp"
#include "gql/check/options.hpp"
#include "gql/check/params.hpp"
#include "gql/lower/result.hpp"

namespace velvaroot {

class Database;

// `params` holds at most the parameters the text references (name without "$"). Parse errors, the errors
// of preparation, binding, lowering and the page, and "database is closed" come back unchanged; nothing
// partial is returned.
Result<GqlExecutionResult> gql_execute_statement(Database& db, std::string_view text, const GqlParamMap& params,
                                                 const GqlExecutionOptions& options);

}  // namespace velvaroot
