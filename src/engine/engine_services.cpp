/*
 * Implements the EngineServices the coordinator calls once a database is open. execute sends each
 * write request to the executor its request traits name, and execute_maintenance runs Flush,
 * EndIngest and Compact against the engine. Kinds an executor does not handle are refused with
 * InvalidOperation. Background intake publishes a finished compaction, then applies ready flush
 * events. Three close paths differ in how much work they finish: flush everything, cancel and
 * stop, or just stop. Every executor shares the extensions fixed at construction.
 */
#include "engine/engine_services.hpp"

#include <fmt/core.h>

#include <cstdio>

#include "engine/compaction/background_compaction.hpp"
#include "engine/write/commit_ops.hpp"
#include "engine/compaction/compaction_driver.hpp"
#include "engine/flush/flush_control.hpp"
#include "engine/flush/flush_worker.hpp"
#include "engine/coordinator/request_executors.hpp"
#include "memtable/memtable.hpp"

namespace velvaroot {

namespace {

// The message names the request kind, for example "{kind} is not supported by this engine build".
EngineError unsupported(const CoreWriteOp& op) {
  return EngineError::invalid_operation(
      fmt::format("{} is not supported by this engine build", core_write_kind_name(op)));
}

// Applies each event in order. A failed event is not returned: it stays as the runtime's flush
// failure, and take_bg_flush_failure reports it later.
void apply_returned_events(EngineRuntime& runtime, std::vector<BgFlushEvent> events) {
  for (BgFlushEvent& event : events) ignore_result(
      apply_bg_flush_event(runtime, std::move(event)),
      "a failed event is kept as the runtime's flush failure and reported from there");
}

class CoreEngineServices final : public EngineServices {
 public:
  // A null argument becomes an empty EngineExtensions, so the executors never check for null and
  // every hook is simply unset.
  explicit CoreEngineServices(std::shared_ptr<const EngineExtensions> extensions)
      : extensions_(extensions ? std::move(extensions) : std::make_shared<const EngineExtensions>()) {}

  // kCoreOps handles only CommitOps. Any other kind routed there, and the kinds the coordinator
  // runs itself, fall through to the unsupported reply.
  ExecutedOp execute(EngineRuntime& runtime, CoreWriteOp& op) override {
    std::optional<ExecutedOp> done;
    switch (request_traits(op).executor) {
      case Executor::kCoreOps:
        if (auto* commit = std::get_if<core_op::CommitOps>(&op)) {
          return commit_ops(runtime, extensions_, std::move(commit->ops));
        }
        break;
      case Executor::kWritePath:
        done = execute_write_request(runtime, extensions_, op);
        break;
      case Executor::kTxn:
        done = execute_txn_request(runtime, extensions_, op);
        break;
      case Executor::kPolicies:
        done = execute_policy_request(runtime, extensions_, op);
        break;
      case Executor::kIndexes:
        done = execute_index_request(runtime, extensions_, op);
        break;
      case Executor::kSchemas:
        done = execute_schema_request(runtime, extensions_, op);
        break;
      // The coordinator runs these itself, or through execute_maintenance.
      case Executor::kSync:
      case Executor::kIngestMode:
      case Executor::kMaintenance:
        break;
    }
    // An executor declines a kind it does not know: the declaration routed it to the wrong one.
    if (done) return std::move(*done);
    // Nothing ran, so nothing is published.
    return {error_reply(unsupported(op)), PublicationLevel::kNone};
  }

  // Only Flush, EndIngest and Compact are handled here; any other kind gets the unsupported error.
  CoreWriteReply execute_maintenance(DatabaseEngine& engine, CoreWriteOp& op) override {
    if (std::holds_alternative<core_op::Flush>(op)) {
      auto flushed = request_flush_and_wait(engine, extensions_);
      if (!flushed) return error_reply(std::move(flushed.error()));
      return core_reply::Segment{std::move(*flushed)};
    }
    if (std::holds_alternative<core_op::EndIngest>(op) || std::holds_alternative<core_op::Compact>(op)) {
      // Everything written so far (in ingest mode above all) reaches segments before they are merged.
      auto compacted = compact_on_request(engine, extensions_);
      if (!compacted) return error_reply(std::move(compacted.error()));
      // An empty inner value means nothing was compacted, so the reply carries no stats.
      if (!*compacted) return core_reply::Compaction{};
      return core_reply::Compaction{std::make_shared<const CompactionStats>(**compacted)};
    }
    return error_reply(unsupported(op));
  }

  WriteAdmission check_write_backpressure(DatabaseEngine&, EngineRuntime& runtime) override {
    return velvaroot::check_write_backpressure(runtime, extensions_);
  }

  BackgroundIntake take_in_background_work(EngineRuntime& runtime) override {
    BackgroundIntake intake;
    // A finished compaction is published before the flushes, which may start the next one.
    BackgroundCompactionIntake compaction = take_in_finished_background_compaction(runtime);
    // The sources are rebuilt only when flushes were applied or the compaction produced stats. For
    // example, a compaction taken in without stats still sets taken_in, but the level stays as it
    // was.
    intake.taken_in = try_apply_all_bg_flushes(runtime, "drain_ready_bg_flush_events_for_runtime", &intake.installed);
    if (intake.taken_in || compaction.stats) intake.level = PublicationLevel::kRebuildSources;
    intake.taken_in = intake.taken_in || compaction.taken;
    return intake;
  }

  Status close_flush_everything(EngineRuntime& runtime) override {
    auto flushed = flush_all_and_wait(runtime, extensions_);
    finish_running_background_compactions(runtime);
    apply_returned_events(runtime, stop_bg_flush_worker(runtime));
    // The flushes applied last may have started one more.
    finish_running_background_compactions(runtime);
    // The flush error is returned only after both compaction waits and the worker stop have run,
    // so a failed flush still leaves no background work running.
    if (!flushed) return fail(std::move(flushed.error()));
    return {};
  }

  // A forced close starts no new flush. It applies the events that are already ready, then stops
  // the worker.
  void close_stop_background(EngineRuntime& runtime) override {
    cancel_background_compaction(runtime);
    try_apply_all_bg_flushes(runtime, "try_apply_all_bg_flushes");
    apply_returned_events(runtime, stop_bg_flush_worker(runtime));
  }

  std::optional<EngineError> take_bg_flush_failure(EngineRuntime& runtime) override {
    return velvaroot::take_bg_flush_failure(runtime);
  }

  void drop_background(EngineRuntime& runtime) override {
    finish_running_background_compactions(runtime);
    // Unlike the close paths, this drops the events returned by the stop without applying them.
    stop_bg_flush_worker(runtime);
  }

  const std::shared_ptr<const EngineExtensions>& extensions() const noexcept { return extensions_; }

 private:
  std::shared_ptr<const EngineExtensions> extensions_;
};

}  // namespace

std::shared_ptr<EngineServices> make_engine_services(std::shared_ptr<const EngineExtensions> extensions) {
  return std::make_shared<CoreEngineServices>(std::move(extensions));
}

// Any other EngineServices implementation yields null, so the caller must handle a missing set of
// extensions.
std::shared_ptr<const EngineExtensions> engine_services_extensions(const EngineServices& services) {
  if (const auto* core = dynamic_cast<const CoreEngineServices*>(&services)) return core->extensions();
  return nullptr;
}

}  // namespace velvaroot
