// Planning of write requests: the first of the two steps every write takes on the coordinator thread.
//
// The planner reads the committed state and decides what the write is: it resolves label names to tokens
// (allocating new ones within the request), finds the records the request refers to, assigns ids and
// times, and builds the complete new records. The result is a PlannedWrite (the reply and the ordered log
// ops, label ops first); nothing is logged or applied here, and a refused request changes nothing, id
// counters included. commit_planned_write then makes the plan durable and visible.
//
// One wall-clock reading in milliseconds serves a whole request: updated_at of every record, created_at
// of new ones, the default valid_from of new edges and the time of deletions.
#pragma once

#include <cstdint>

#include "engine/coordinator/coordinator.hpp"
#include "engine/write/write_commit.hpp"

namespace velvaroot {

struct EngineRuntime;

// Whether `op` is one of the requests planned here: label ensures, node and edge upserts, label changes,
// deletions, invalidation, batches, graph patches and explicit prunes.
bool is_planned_write_kind(const CoreWriteOp& op) noexcept;

// Plans one request; its inputs are moved out of `op`. On refusal the plan's reply is the error and its
// ops are empty. Any other kind is refused with "request does not use the planner write path".
// Coordinator thread, runtime mutex held.
PlannedWrite plan_write_request(EngineRuntime& runtime, CoreWriteOp& op);

// The wall clock (common/clock.hpp) in milliseconds since the Unix epoch; 0 before it.
std::int64_t write_clock_now_ms() noexcept;

}  // namespace velvaroot
