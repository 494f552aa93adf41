// The coordinator's executors, one per request area. Each takes the requests of its own area and
// declines every other kind (none), so the engine's services can offer a request to each in turn.
//
// All run on the coordinator thread under the runtime mutex.
#pragma once

#include <memory>
#include <optional>

#include "engine/coordinator/coordinator.hpp"
#include "engine/engine_extensions.hpp"

namespace velvaroot {

struct EngineRuntime;

// Label ensures, node and edge writes, label changes, deletions, invalidation, batches, graph patches and
// explicit prune requests.
std::optional<ExecutedOp> execute_write_request(EngineRuntime& runtime,
                                                const std::shared_ptr<const EngineExtensions>& extensions,
                                                CoreWriteOp& op);

// Write transaction commits.
std::optional<ExecutedOp> execute_txn_request(EngineRuntime& runtime,
                                              const std::shared_ptr<const EngineExtensions>& extensions,
                                              CoreWriteOp& op);

// Prune policies: set and remove.
std::optional<ExecutedOp> execute_policy_request(EngineRuntime& runtime,
                                                 const std::shared_ptr<const EngineExtensions>& extensions,
                                                 CoreWriteOp& op);

// Secondary index declarations and background build failure notices.
std::optional<ExecutedOp> execute_index_request(EngineRuntime& runtime,
                                                const std::shared_ptr<const EngineExtensions>& extensions,
                                                CoreWriteOp& op);

// Node, edge and graph schema publication and drops.
std::optional<ExecutedOp> execute_schema_request(EngineRuntime& runtime,
                                                 const std::shared_ptr<const EngineExtensions>& extensions,
                                                 CoreWriteOp& op);

}  // namespace velvaroot
