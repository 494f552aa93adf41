#include "engine/coordinator/coordinator.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <new>
#include <string_view>

#include "common/secondary_index_key.hpp"
#include "common/spin_wait.hpp"
#include "engine/engine_state.hpp"
#include "engine/write/write_commit.hpp"
#include "segment/segment_reader.hpp"
#include "common/warnings.hpp"

namespace velvaroot {

namespace detail {
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable cond;
  std::optional<CoreWriteReply> reply;
  bool done = false;
  // Mirrors `done` for a receiver that polls before it sleeps; stored (release) after `reply` is set.
  std::atomic<bool> ready{false};
};
}  // namespace detail

namespace {
// After a poll that found nothing, this many waits sleep at once. A partner that takes longer than the
// poll (a file sync in immediate mode, a caller that is not writing in a loop) then costs one fruitless
// poll in this many waits instead of one in every wait.
constexpr std::uint32_t kSleepsAfterFruitlessPoll = 32;

// A reply that follows a file sync comes after the sync. Sleeping through it costs a second wake-up on
// top of the one the sync's completion gives the coordinator: about a tenth of a small immediate-mode
// commit on a virtual machine, where a store that syncs on the caller's own thread pays only the first.
// The caller would block for the sync anyway, so it polls through a typical one instead. On a disk whose
// syncs take milliseconds the polls come to nothing; the waits after such a poll sleep at once, so that
// disk costs one fruitless poll in nine commits.
constexpr std::chrono::microseconds kFileSyncReplySpin{300};
constexpr std::uint32_t kSleepsAfterFruitlessSyncPoll = 8;

// Polls with `ready` for up to `budget` unless a recent poll came to nothing; counts the waits that
// sleep at once, `sleeps_after_fruitless` after a poll that found nothing.
template <class Ready>
void poll_before_sleeping(std::uint32_t& skips, Ready&& ready, std::chrono::nanoseconds budget = kHandOffSpin,
                          std::uint32_t sleeps_after_fruitless = kSleepsAfterFruitlessPoll) {
  if (skips > 0) {
    --skips;
    return;
  }
  if (!spin_until(ready, budget)) skips = sleeps_after_fruitless;
}

// Diagnostics name the kind; two kinds sharing a name would make them ambiguous.
consteval bool request_names_distinct() {
  for (std::size_t i = 0; i < kRequestTraits.size(); ++i) {
    if (std::string_view(kRequestTraits[i].name).empty()) return false;
    for (std::size_t j = i + 1; j < kRequestTraits.size(); ++j) {
      if (std::string_view(kRequestTraits[i].name) == kRequestTraits[j].name) return false;
    }
  }
  return true;
}
static_assert(request_names_distinct(), "every request kind has its own non-empty name");

std::uint64_t saturating_decrement(std::uint64_t value) noexcept { return value == 0 ? 0 : value - 1; }

bool is_error_reply(const CoreWriteReply& reply) noexcept { return std::holds_alternative<core_reply::Error>(reply); }

}  // namespace

// ---- Replies ------------------------------------------------------------------------------------------

std::unexpected<EngineError> unexpected_reply(std::string_view what) {
  return std::unexpected(EngineError::internal_fault(fmt::format("unexpected coordinator reply: {}", what)));
}

// ---- Reply channel ------------------------------------------------------------------------------------

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    close();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void ReplySender::send(CoreWriteReply reply) {
  if (!slot_) internal_fault("reply sent twice on a one-shot channel");
  {
    std::lock_guard lock(slot_->mutex);
    slot_->reply.emplace(std::move(reply));
    slot_->done = true;
    slot_->ready.store(true, std::memory_order_release);
  }
  slot_->cond.notify_all();
  slot_.reset();
}

void ReplySender::close() noexcept {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mutex);
    slot_->done = true;
    slot_->ready.store(true, std::memory_order_release);
  }
  slot_->cond.notify_all();
  slot_.reset();
}

std::optional<CoreWriteReply> ReplyReceiver::wait(ReplyWait expected) {
  if (!slot_) return std::nullopt;
  // A small write is answered within microseconds: polling for that long saves the sleep and the wake-up.
  // The mutex is taken either way, so the reply is read after the sender has let go of it.
  const auto ready = [&] { return slot_->ready.load(std::memory_order_acquire); };
  if (expected == ReplyWait::FileSync) {
    thread_local std::uint32_t sync_skips = 0;
    poll_before_sleeping(sync_skips, ready, kFileSyncReplySpin, kSleepsAfterFruitlessSyncPoll);
  } else {
    thread_local std::uint32_t skips = 0;
    poll_before_sleeping(skips, ready);
  }
  std::unique_lock lock(slot_->mutex);
  slot_->cond.wait(lock, [&] { return slot_->done; });
  return std::move(slot_->reply);
}

std::pair<ReplySender, ReplyReceiver> make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  ReplySender sender;
  ReplyReceiver receiver;
  sender.slot_ = slot;
  receiver.slot_ = std::move(slot);
  return {std::move(sender), std::move(receiver)};
}

// ---- Failure notices ----------------------------------------------------------------------------------

SecondaryIndexFailureKey make_secondary_index_failure_key(std::uint8_t target_kind, std::uint64_t index_id,
                                                          const std::optional<EngineError>& error) {
  if (target_kind > 3) internal_fault("secondary index target kind out of range");
  SecondaryIndexFailureKey key;
  key.code = static_cast<std::uint8_t>(2 * target_kind);
  key.index_id = index_id;
  // A sidecar that does not exist is an index still to be built, not a fault worth a reason.
  const bool not_found = error && error->kind() == ErrorKind::IoError && error->os_errno() == ENOENT;
  if (error && !not_found) {
    std::string text = error->display();
    key.reason = target_kind >= 2 ? compound_unavailable_reason(text) : std::move(text);
    key.code += 1;
  }
  return key;
}

// ---- Submission ---------------------------------------------------------------------------------------

CoreWriteReply DatabaseEngine::submit_core_write_request(CoreWriteOp op) {
  if (compaction_gate_held_by_current_thread()) {
    return error_reply(EngineError::invalid_operation(fmt::format(
        "cannot run {} from a compaction progress callback of the same database", core_write_kind_name(op))));
  }
  auto [sender, receiver] = make_reply_channel();
  {
    std::unique_lock lock(queue_mutex_);
    for (;;) {
      if (queue_.intake_stopped || queue_.closed) return error_reply(EngineError::database_closed());
      if (queue_.coordinator_died) return error_reply(EngineError::internal_fault("coordinator thread died"));
      if (!queue_.compaction_gate &&
          queue_.queue.size() + (queue_.coordinator_busy ? 1 : 0) < queue_.queue_capacity) {
        break;
      }
      queue_cond_.wait(lock);
    }
    ++queue_.pending_operations;
    ++queue_.pending_requests;
    queue_.queue.push_back(
        CoreWriteRequest{std::move(sender), std::nullopt, std::move(op), current_stop_watch().call});
  }
  // Broadcast with the mutex let go: a coordinator woken while the submitter still held it would only
  // block on the mutex at once and need a second wake-up.
  queue_cond_.notify_all();
  std::optional<CoreWriteReply> reply =
      receiver.wait(replies_follow_file_syncs_ ? ReplyWait::FileSync : ReplyWait::HandOff);
  if (!reply) return error_reply(EngineError::internal_fault("coordinator thread died"));
  return std::move(*reply);
}

void DatabaseEngine::report_secondary_index_failure(std::uint8_t target_kind, std::uint64_t index_id,
                                                    const std::optional<EngineError>& error) {
  SecondaryIndexFailureKey key = make_secondary_index_failure_key(target_kind, index_id, error);
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    if (queue_.intake_stopped || queue_.closed || queue_.coordinator_died || queue_.failure_keys.contains(key)) {
      return;
    }
    if (!queue_.compaction_gate && queue_.queue.size() + (queue_.coordinator_busy ? 1 : 0) < queue_.queue_capacity) {
      break;
    }
    queue_cond_.wait(lock);
  }
  ++queue_.pending_operations;
  ++queue_.pending_requests;
  queue_.failure_keys.insert(key);
  queue_.queue.push_back(CoreWriteRequest{
      ReplySender{}, std::move(key),
      core_op::ReportSecondaryIndexFailure{.target_kind = target_kind, .index_id = index_id, .error = error}});
  queue_cond_.notify_all();
}

void DatabaseEngine::wake_coordinator() {
  std::lock_guard lock(queue_mutex_);
  queue_.wake_requested = true;
  queue_cond_.notify_all();
}

std::uint64_t DatabaseEngine::completion_generation() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.completion_generation;
}

std::uint64_t DatabaseEngine::pending_request_count() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.pending_requests;
}

std::optional<SegmentInfo> DatabaseEngine::take_completed_flush(std::uint64_t epoch_id) {
  std::lock_guard lock(queue_mutex_);
  auto node = queue_.completed_flushes.extract(epoch_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// ---- Taking in background work ------------------------------------------------------------------------

bool drain_ready_bg_flush_events_for_runtime(DatabaseEngine& engine) {
  BackgroundIntake intake;
  {
    RuntimeAccess access = engine.lock_runtime();
    if (!access) return false;
    intake = engine.services_->take_in_background_work(*access.runtime);
    ignore_result(engine.publish_read_view(*access.runtime, intake.level),
                  "a view that cannot be published now is published by the next request that changes state");
  }
  if (!intake.taken_in) return false;
  std::lock_guard lock(engine.queue_mutex_);
  auto& completed = engine.queue_.completed_flushes;
  for (auto& [epoch_id, segment] : intake.installed) completed.insert_or_assign(epoch_id, std::move(segment));
  // Flushes started by the threshold or by write admission have no waiter to take their entry.
  while (completed.size() > kCompletedFlushesKept) completed.erase(completed.begin());
  ++engine.queue_.completion_generation;
  engine.queue_cond_.notify_all();
  return true;
}

// ---- Executing one request ----------------------------------------------------------------------------

CoreWriteReply DatabaseEngine::execute_sync() {
  RuntimeAccess access = lock_runtime();
  if (!access) return error_reply(EngineError::database_closed());
  EngineRuntime& runtime = *access.runtime;
  // Immediate mode has synced every commit already; group commit makes the pending bytes durable now.
  if (!runtime.wal_mode.is_immediate() && runtime.group_commit) {
    if (Status synced = runtime.group_commit->forced_sync(); !synced) return error_reply(std::move(synced.error()));
  }
  return core_reply::Unit{};
}

ExecutedOp DatabaseEngine::execute_under_runtime(CoreWriteOp& op, bool& deferred) {
  deferred = false;
  RuntimeAccess access = lock_runtime();
  if (!access) return {error_reply(EngineError::database_closed())};
  EngineRuntime& runtime = *access.runtime;

  PublicationLevel level = PublicationLevel::kNone;
  if (core_write_needs_admission(op)) {
    WriteAdmission admission = services_->check_write_backpressure(*this, runtime);
    level = admission.level;
    switch (admission.verdict) {
      case WriteAdmission::Verdict::kProceed:
        break;
      case WriteAdmission::Verdict::kDefer: {
        // Readers see a freeze admission made before the request waits for the flush.
        if (Status published = publish_read_view(runtime, level); !published) {
          return {error_reply(std::move(published.error()))};
        }
        deferred = true;
        return {};
      }
      case WriteAdmission::Verdict::kFail:
        ignore_result(publish_read_view(runtime, level), "the admission's own error is the one this request reports");
        if (!admission.error) internal_fault("write admission failed without an error");
        return {error_reply(std::move(*admission.error))};
    }
  }

  ExecutedOp executed;
  if (request_traits(op).executor == Executor::kIngestMode) {
    // A second BeginIngest keeps the value saved by the first, so EndIngest restores the real setting.
    if (!runtime.saved_compact_after_n_flushes) {
      runtime.saved_compact_after_n_flushes = runtime.flush_options.compact_after_n_flushes;
    }
    runtime.flush_options.compact_after_n_flushes = 0;
    executed = {core_reply::Unit{}, PublicationLevel::kNone};
  } else if (Status verified = verify_segment_payloads(runtime.segments); !verified) {
    // A write reads what it changes (properties it merges, edges a delete cascades to): it must not
    // carry damaged bytes into the log.
    executed = {error_reply(std::move(verified.error()))};
  } else {
    executed = services_->execute(runtime, op);
  }
  level = max_level(level, executed.level);

  if (executed.durable) {
    // A logged write has happened whatever publishing does: its failure goes to the next write request.
    AfterAppendGuard(runtime).run(AfterAppendGuard::Step::Publish, [&] { return publish_read_view(runtime, level); });
  } else if (Status published = publish_read_view(runtime, level); !published) {
    // The executor's result is released: its change is durable, but the caller learns that readers
    // could not be shown it.
    if (!is_error_reply(executed.reply)) executed.reply = error_reply(std::move(published.error()));
    return executed;
  }
  if (auto* commit = std::get_if<core_op::CommitTxn>(&op); commit && commit->want_read_view) {
    if (auto* result = std::get_if<core_reply::TxnCommit>(&executed.reply)) {
      std::shared_ptr<const ReadView> view = published_view_.load();
      if (!view) internal_fault("published read view captured for txn commit");
      executed.reply = core_reply::TxnCommitWithView{std::move(result->result), std::move(view)};
    }
  }
  return executed;
}

void DatabaseEngine::remove_segment_dirs_held_for_reply() {
  RuntimeAccess access = lock_runtime();
  if (!access || !access.runtime->segment_dir_removals_held) return;
  access.runtime->segment_dir_removals_held = false;
  remove_pending_segment_dirs(*access.runtime);
}

bool DatabaseEngine::coordinator_execute_request(CoreWriteRequest& request, CoreWriteReply& reply) {
  CoreWriteOp& op = request.op;
  // An exception escaping an executor must not end the coordinator: every queued caller and close would
  // wait for it forever. It becomes this request's error and the coordinator serves the next one.
  try {
    const Executor executor = request_traits(op).executor;
    if (executor == Executor::kSync) {
      reply = execute_sync();
      return true;
    }
    if (std::holds_alternative<core_op::EndIngest>(op)) {
      RuntimeAccess access = lock_runtime();
      if (access) {
        EngineRuntime& runtime = *access.runtime;
        if (runtime.saved_compact_after_n_flushes) {
          runtime.flush_options.compact_after_n_flushes = *runtime.saved_compact_after_n_flushes;
          runtime.saved_compact_after_n_flushes.reset();
        }
        remove_pending_segment_dirs(runtime);
      }
    }
    if (executor == Executor::kMaintenance) {
      // A compaction asked for by a call ends when its caller is interrupted, as one run on the caller's
      // thread does (compact_with_progress), and leaves the segments as they were; flushes, and the
      // compaction that ends ingest mode, run to their end.
      const bool compaction = std::holds_alternative<core_op::Compact>(op);
      const StopScope caller_stop(compaction ? request.caller_stop : nullptr, nullptr);
      reply = services_->execute_maintenance(*this, op);
      return true;
    }
    // Data writes and transaction commits stop when their caller is interrupted, but only before they
    // are logged (commit_planned_write shields the rest); other requests run to their end.
    const bool stoppable = executor == Executor::kWritePath || executor == Executor::kTxn;
    const StopScope caller_stop(stoppable ? request.caller_stop : nullptr, nullptr);
    if (stoppable) {
      if (Status ok = check_stop(); !ok) {
        reply = error_reply(std::move(ok.error()));
        return true;
      }
    }
    bool deferred = false;
    ExecutedOp executed = execute_under_runtime(op, deferred);
    if (deferred) return false;
    reply = std::move(executed.reply);
    return true;
  } catch (const std::bad_alloc&) {
    // Running out of memory is no broken invariant: it is reported as the OS reports it (ENOMEM), which
    // callers that map errors to their own kinds can tell apart.
    reply = error_reply(EngineError::io_errno(ENOMEM));
    return true;
  } catch (const std::exception& fault) {
    reply = error_reply(EngineError::internal_fault(
        fmt::format("internal fault in {}: {}", core_write_kind_name(op), fault.what())));
    return true;
  } catch (...) {
    reply = error_reply(EngineError::internal_fault(
        fmt::format("internal fault in {}: unknown exception", core_write_kind_name(op))));
    return true;
  }
}

// ---- The coordinator loop -----------------------------------------------------------------------------

void DatabaseEngine::fail_everything_queued(CoreWriteRequest* held) noexcept {
  std::deque<CoreWriteRequest> orphaned;
  {
    std::lock_guard lock(queue_mutex_);
    queue_.coordinator_died = true;
    orphaned.swap(queue_.queue);
    std::uint64_t dropped = orphaned.size() + (held != nullptr ? 1 : 0);
    queue_.pending_operations = queue_.pending_operations >= dropped ? queue_.pending_operations - dropped : 0;
    queue_.pending_requests = queue_.pending_requests >= dropped ? queue_.pending_requests - dropped : 0;
    queue_.failure_keys.clear();
    queue_.coordinator_busy = false;
    queue_cond_.notify_all();
  }
  // Dropping the senders closes every channel: each caller gets "coordinator thread died".
  if (held != nullptr) held->reply.close();
  orphaned.clear();
}

void coordinator_thread_main(std::shared_ptr<DatabaseEngine> engine_ref) {
  DatabaseEngine& engine = *engine_ref;
  CoordinatorQueueState& queue = engine.queue_;
  // A request taken off the queue (or handed back deferred by write admission) and not yet answered.
  std::optional<CoreWriteRequest> held;
  // A deferred request is held: nothing else runs until background progress lets it through.
  bool waiting = false;
  // Set after each answered request: the next one is often on its way (a caller writing in a loop), and
  // polling for it briefly saves both the coordinator's and, later, the caller's sleep and wake-up.
  bool expect_more = false;
  std::uint32_t idle_poll_skips = 0;
  try {
    for (;;) {
      bool stop = false;
      {
        std::unique_lock lock(engine.queue_mutex_);
        for (;;) {
          // While a deferred request waits, only a wake-up (background progress) is worth a look; stopping
          // cannot happen before it is answered, since close waits for it first.
          const bool held_waiting = held.has_value() && waiting;
          if (queue.wake_requested || (queue.stop_requested && !held_waiting)) {
            if (!held && !queue.queue.empty()) {
              held.emplace(std::move(queue.queue.front()));
              queue.queue.pop_front();
              queue.coordinator_busy = true;
            }
            break;
          }
          if (held && !waiting) break;
          if (!held && !waiting && !queue.queue.empty()) {
            held.emplace(std::move(queue.queue.front()));
            queue.queue.pop_front();
            queue.coordinator_busy = true;
            break;
          }
          if (expect_more && !held) {
            // Poll for the next request with the lock let go, looking under it now and then; whatever the
            // poll finds or misses, the loop tests again under the lock before it sleeps.
            expect_more = false;
            lock.unlock();
            std::uint32_t polls = 0;
            poll_before_sleeping(idle_poll_skips, [&] {
              if ((++polls & 7u) != 0) return false;
              std::unique_lock probe(engine.queue_mutex_, std::try_to_lock);
              return probe.owns_lock() && (!queue.queue.empty() || queue.wake_requested || queue.stop_requested);
            });
            lock.lock();
            continue;
          }
          engine.queue_cond_.wait(lock);
        }
        queue.wake_requested = false;
        stop = queue.stop_requested;
      }

      const bool taken_in = drain_ready_bg_flush_events_for_runtime(engine);
      if (waiting && !taken_in) {
        if (stop && !held) break;
        continue;
      }
      if (!held) {
        if (stop && !taken_in) break;
        waiting = false;
        continue;
      }

      CoreWriteReply reply;
      if (!engine.coordinator_execute_request(*held, reply)) {
        waiting = true;
        continue;
      }
      drain_ready_bg_flush_events_for_runtime(engine);
      const bool maintenance = request_traits(held->op).executor == Executor::kMaintenance;
      {
        std::lock_guard lock(engine.queue_mutex_);
        if (held->failure_key) queue.failure_keys.erase(*held->failure_key);
        queue.coordinator_busy = false;
        queue.pending_operations = saturating_decrement(queue.pending_operations);
        queue.pending_requests = saturating_decrement(queue.pending_requests);
        if (held->reply) held->reply.send(std::move(reply));
        engine.queue_cond_.notify_all();
      }
      held.reset();
      if (maintenance) engine.remove_segment_dirs_held_for_reply();
      waiting = false;
      expect_more = true;
    }
  } catch (const std::exception& fault) {
    report_warning(std::string("coordinator thread died: ") + fault.what());
    engine.fail_everything_queued(held ? &*held : nullptr);
    held.reset();
  } catch (...) {
    report_warning("coordinator thread died: unknown exception");
    engine.fail_everything_queued(held ? &*held : nullptr);
    held.reset();
  }
  {
    std::lock_guard lock(engine.queue_mutex_);
    queue.coordinator_exited = true;
    engine.queue_cond_.notify_all();
  }
  engine_ref.reset();
}

}  // namespace velvaroot
