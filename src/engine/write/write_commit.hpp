// Committing a planned write: the one place where a write becomes durable and visible.
//
// Every change to records reaches the database in two steps on the coordinator thread: a planner turns
// the request into a PlannedWrite (the reply, the ordered log ops and a few flags), and
// commit_planned_write makes that plan durable and visible as one atomic change:
//
//   1. checks that can refuse the plan run first, before anything is logged: the label tokens of every op
//      against the registry and the plan's own ensure-label ops, and the previous state of every edge the
//      plan touches (a failed segment read refuses the commit). A large plan's log frames are encoded on
//      the CPU pool beside these checks and dropped when one of them refuses;
//   2. the ops get consecutive engine sequences and are logged: one plain frame for a single op, one
//      atomic batch for several. Immediate mode syncs before returning (and withdraws the frames when the
//      sync fails); group commit appends and leaves durability to the sync thread;
//   3. the ops are applied: label tokens registered, versions inserted into the active memtable with their
//      sequences, degree deltas folded in; then the id and sequence counters are published;
//   4. flush control freezes the active memtable once it reaches the flush threshold.
//
// A plan refused in step 1 or 2 changes nothing. Once the log append succeeded the write has happened (it
// comes back at every reopen), and nothing after that reports it as failed, or the caller would retry (and
// duplicate) a write that happened: the AfterAppendGuard below takes every later fault. A logged plan is
// applied whole; should applying still fail, the log and memory disagree, and the write path refuses every
// later write with that error until the database is reopened. A failure of step 4, or of publishing the
// view afterwards, goes to the next write request.
//
// Runs on the coordinator thread under the runtime mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/engine_error.hpp"
#include "common/function_ref.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "wal/wal_op.hpp"

namespace velvaroot {

struct EngineRuntime;
struct EngineExtensions;

// Held by every commit from the moment its log append succeeded, and by the coordinator when it publishes
// a durable op's view: the one place where faults after the append go, so that none becomes the write's
// reply.
class AfterAppendGuard {
 public:
  // What runs after the append, in order (for the test seam below).
  enum class Step : std::uint8_t { Apply, FlushControl, Publish };

  explicit AfterAppendGuard(EngineRuntime& runtime) noexcept : runtime_(runtime) {}

  // Runs one step that leaves memory consistent with the log when it fails (flush control, publishing): a
  // failure it returns or throws is kept for the next write request.
  void run(Step step, FunctionRef<Status()> body);
  // Runs applying the logged ops: a failure it returns or throws leaves memory behind the log, so the
  // write path stops until reopen. Returns whether it succeeded.
  bool run_apply(FunctionRef<Status()> body);
  // The write's own reply, marked durable.
  ExecutedOp done(CoreWriteReply reply, PublicationLevel level);

 private:
  // The fault of a step as an error value, with the injected fault of the test seam first.
  static Status attempt(Step step, FunctionRef<Status()> body);

  EngineRuntime& runtime_;
};

// Tests: runs at the start of every after-append step; an exception it throws stands for a fault of that
// step. Null (the default) runs nothing.
using AfterAppendFaultHook = std::function<void(AfterAppendGuard::Step)>;
void set_after_append_fault_hook(AfterAppendFaultHook hook);

// The engine's next node and edge ids.
struct WriteCounters {
  std::uint64_t next_node_id = 1;
  std::uint64_t next_edge_id = 1;
  friend bool operator==(const WriteCounters&, const WriteCounters&) = default;
};

// The outcome of planning one write request or transaction commit.
struct PlannedWrite {
  CoreWriteReply reply = core_reply::Unit{};
  // Logged and applied in this order; ensure-label ops come before every op that uses their tokens.
  std::vector<WalOp> ops;
  // Flush control runs after the ops are applied.
  bool run_flush_control = false;
  // The plan allocated label tokens: the commit publishes a new label catalogue.
  bool new_label_tokens = false;
  // The counters when planning started.
  WriteCounters counters_before;
  // The counters after planning: new records took ids below these. Published only by a commit that
  // succeeds, so a refused write hands its ids out again.
  WriteCounters counters;
};

// An empty plan over the runtime's current counters.
PlannedWrite begin_planned_write(const EngineRuntime& runtime);

// The next id, advancing the counter; "node id counter overflow" / "edge id counter overflow" when the
// counter has reached 2^64 - 1.
Result<NodeId> allocate_node_id(WriteCounters& counters);
Result<EdgeId> allocate_edge_id(WriteCounters& counters);

// Validates, logs, applies and publishes the plan (see above). Returns the plan's reply, or the error that
// ended the commit, with the publication level the coordinator republishes at: none for an empty or
// refused plan, a fresh catalogue when tokens were registered, rebuilt sources after a freeze.
ExecutedOp commit_planned_write(EngineRuntime& runtime, const std::shared_ptr<const EngineExtensions>& extensions,
                                PlannedWrite&& plan);

// The error a write request must be refused with before it is planned: the write path's sticky failure
// (kept), else a failure deferred from the previous write (taken, so it is reported once).
std::optional<EngineError> take_write_refusal(EngineRuntime& runtime);

}  // namespace velvaroot
