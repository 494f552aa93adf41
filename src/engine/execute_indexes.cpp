/*
 * Index requests are never handled here: every call returns no result, whatever the runtime,
 * extensions or op passed.
 */
#include "engine/request_executors.hpp"

namespace velvaroot {

std::optional<ExecutedOp> execute_index_request(EngineRuntime& /*runtime*/,
                                         const std::shared_ptr<const EngineExtensions>& /*extensions*/,
                                         CoreWriteOp& /*op*/) {
  return std::nullopt;
}

}  // namespace velvaroot
