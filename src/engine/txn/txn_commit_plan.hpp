// Planning a write transaction's commit on the coordinator thread: the staged operations and record
// replacements become one PlannedWrite, committed like any other write.
//
// The plan resolves label names (allocating tokens only for labels the transaction writes), replays every
// staged operation against the latest committed state, applies the replacements, and checks every record
// the transaction depended on for changes committed after its snapshot (TxnConflict "transaction conflict:
// ..."). Any failure leaves the engine exactly as it was: no op logged, no token registered, no id used.
//
// Runs on the coordinator thread under the runtime mutex; takes the label registry's read lock while it
// resolves labels.
#pragma once

#include "common/engine_error.hpp"
#include "engine/txn/txn_types.hpp"
#include "engine/write/write_commit.hpp"

namespace velvaroot {

struct EngineRuntime;

// The plan of one commit: reply TxnCommit with the commit result, the ops (ensure-label ops first), flush
// control requested, the counters advanced past the ids the commit created.
Result<PlannedWrite> plan_txn_commit(EngineRuntime& runtime, const StagedTxn& request);

}  // namespace velvaroot
