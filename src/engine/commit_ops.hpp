// Committing a list of log ops: the engine core's least write, and the seam the write path commits its
// planned ops through (core_op::CommitOps).
//
// Order, which is the durability argument: every check that can refuse the commit (ids, label tokens,
// vectors, the previous state of each edge) runs first; then the ops are numbered and logged (immediate
// mode syncs before returning, group commit appends and lets the sync thread make them durable); only then
// are they applied to the active memtable, its degree cache and the label registry. A refused or unlogged
// commit changes nothing; a logged one is always applied, so the memtable never lacks a logged op and
// never holds an unlogged one.
//
// Runs on the coordinator thread under the runtime mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/engine_error.hpp"
#include "engine/coordinator.hpp"
#include "engine/engine_extensions.hpp"
#include "engine/engine_state.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

// Numbers, logs and applies `ops` as one commit and then runs the automatic freeze. Per op the reply holds
// the node or edge id (assigned from the counters when 0), the label token (the name's existing token, or
// the next one for a new name, when 0), or the deleted id. Refusals (InvalidOperation unless noted):
//   - "commit holds an atomic batch marker"
//   - a node with no label
//   - a node or edge label token the registry does not know and the commit does not ensure
//   - an ensure-label op giving a token that differs from the name's, or a name the label rules refuse
//   - the vector checks of validate_node_vectors
//   - a deletion of id 0
// and the log's own errors. An error of the automatic freeze is returned after the commit took effect.
ExecutedOp commit_ops(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions,
                      std::vector<WalOp> ops);

}  // namespace velvaroot
