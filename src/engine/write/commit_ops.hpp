// Committing a list of log ops: the engine core's least write (core_op::CommitOps), kept for tests and
// for callers that build whole records themselves.
//
// The ops are turned into a planned write (ids of 0 assigned from the counters, ensure-label ops with
// token 0 given the name's token, vectors checked) and committed through commit_planned_write, which owns
// the durability order: every check that can refuse the commit runs before anything is logged, and a
// logged commit is always applied.
//
// Runs on the coordinator thread under the runtime mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/engine_extensions.hpp"
#include "engine/engine_runtime.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

// Numbers, logs and applies `ops` as one commit and then runs the automatic freeze. Per op the reply holds
// the node or edge id (assigned from the counters when 0), the label token (the name's existing token, or
// the next one for a new name, when 0), or the deleted id. Refusals (InvalidOperation unless noted):
//   - "commit holds an atomic batch marker"
//   - a node with no label ("node {} must have at least one label")
//   - a node or edge label token the registry does not know and the commit does not ensure
//   - an ensure-label op giving a token that differs from the name's, or a name the label rules refuse
//   - the vector checks of validate_node_vectors
//   - a deletion of id 0
// and the log's own errors. A failure of the automatic freeze after the commit took effect is reported to the
// next write instead.
ExecutedOp commit_ops(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions,
                      std::vector<WalOp> ops);

}  // namespace velvaroot
