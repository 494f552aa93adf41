#include "engine/coordinator/request_executors.hpp"

#include <memory>

#include "engine/engine_state.hpp"
#include "engine/txn/txn_commit_plan.hpp"
#include "engine/write/write_commit.hpp"

namespace velvaroot {

std::optional<ExecutedOp> execute_txn_request(EngineRuntime& runtime,
                                              const std::shared_ptr<const EngineExtensions>& extensions,
                                              CoreWriteOp& op) {
  auto* commit = std::get_if<core_op::CommitTxn>(&op);
  if (commit == nullptr) return std::nullopt;
  if (!commit->txn) {
    return ExecutedOp{error_reply(EngineError::internal_fault("transaction commit carries no transaction")),
                      PublicationLevel::kNone};
  }
  // A write path that is refusing writes refuses transaction commits too.
  if (std::optional<EngineError> refusal = take_write_refusal(runtime)) {
    return ExecutedOp{error_reply(std::move(*refusal)), PublicationLevel::kNone};
  }
  // The staged operations and the snapshot are not needed once the commit is planned and applied, nor the
  // records of a plan refused before it was logged. A large transaction's take long to free: the engine's
  // releasing thread frees them, so that the answer (a refusal for an interrupted caller) does not wait.
  const std::shared_ptr<DatabaseEngine> engine = runtime.engine.lock();
  const auto release = [&](std::shared_ptr<const void> leftover) {
    if (engine) engine->release_later(std::move(leftover));
  };
  auto plan = plan_txn_commit(runtime, *commit->txn);
  if (!plan) {
    release(std::move(commit->txn));
    return ExecutedOp{error_reply(std::move(plan.error())), PublicationLevel::kNone};
  }
  ExecutedOp executed = commit_planned_write(runtime, extensions, std::move(*plan));
  if (!plan->ops.empty()) release(std::make_shared<const PlannedWrite>(std::move(*plan)));
  release(std::move(commit->txn));
  return executed;
}

}  // namespace velvaroot
