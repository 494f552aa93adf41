/*
 * Runs planned write requests on the coordinator. It declines any op that is not a planned write
 * kind and answers with a pending write refusal if there is one. Otherwise it plans the request
 * and commits the plan, unless planning already produced an error reply.
 */
#include <utility>
#include <variant>

#include "engine/engine_runtime.hpp"
#include "engine/coordinator/request_executors.hpp"
#include "engine/write/write_commit.hpp"
#include "engine/write/write_plan.hpp"

namespace velvaroot {

std::optional<ExecutedOp> execute_write_request(EngineRuntime& runtime,
                                                const std::shared_ptr<const EngineExtensions>& extensions,
                                                CoreWriteOp& op) {
  if (!is_planned_write_kind(op)) return std::nullopt;
  if (std::optional<EngineError> refusal = take_write_refusal(runtime)) {
    return ExecutedOp{error_reply(std::move(*refusal)), PublicationLevel::kNone};
  }
  PlannedWrite plan = plan_write_request(runtime, op);
  if (std::holds_alternative<core_reply::Error>(plan.reply)) {
    return ExecutedOp{std::move(plan.reply), PublicationLevel::kNone};
  }
  // Read before the plan is moved into the commit. Only a one-operation commit leaves
  // last_committed_seq belonging to the returned edge, so larger plans keep the edge's sequence as
  // committed.
  const bool single_op = plan.ops.size() == 1;
  ExecutedOp done = commit_planned_write(runtime, extensions, std::move(plan));
  // The new version an invalidation returns carries the sequence its commit gave it.
  if (auto* edge = std::get_if<core_reply::OptionalEdge>(&done.reply); edge != nullptr && edge->edge && single_op) {
    edge->edge->seq = runtime.last_committed_seq;
  }
  return done;
}

}  // namespace velvaroot
