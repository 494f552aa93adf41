#include "engine/coordinator/request_executors.hpp"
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
  auto plan = plan_txn_commit(runtime, *commit->txn);
  if (!plan) return ExecutedOp{error_reply(std::move(plan.error())), PublicationLevel::kNone};
  ExecutedOp executed = commit_planned_write(runtime, extensions, std::move(*plan));
  // The staged operations and the snapshot are not needed once the commit is planned and applied.
  commit->txn.reset();
  return executed;
}

}  // namespace velvaroot
