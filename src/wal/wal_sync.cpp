/*
 * Coordinates the group-commit path with a background sync thread through one mutex and one
 * condition variable. Commits append under the mutex and add their bytes to pending_bytes_. The
 * sync thread subtracts only the bytes a finished sync covered. The forced sync, writer
 * replacement and close first wait out any sync in flight, then touch the file while still holding
 * the mutex. Faults on the commit side poison the state through Lock, while faults in the sync
 * thread are caught and become the sticky failure.
 */
#include "wal/wal_sync.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/core.h>

#include "common/thread_name.hpp"
#include "common/warnings.hpp"

namespace velvaroot {

// The rules are checked in this order and the first one broken is returned; for example, soft 2
// MiB with hard 2 MiB fails only the last check.
Status wal_check_group_commit_config(const WalSyncMode::GroupCommit& config) {
  if (config.interval_ms == 0) return fail(EngineError::invalid_operation("GroupCommit interval_ms must be > 0"));
  if (config.soft_trigger_bytes == 0) {
    return fail(EngineError::invalid_operation("GroupCommit soft_trigger_bytes must be > 0"));
  }
  if (config.hard_cap_bytes == 0) return fail(EngineError::invalid_operation("GroupCommit hard_cap_bytes must be > 0"));
  if (config.hard_cap_bytes <= config.soft_trigger_bytes) {
    return fail(EngineError::invalid_operation(
        fmt::format("GroupCommit hard_cap_bytes ({}) must be > soft_trigger_bytes ({})", config.hard_cap_bytes,
                    config.soft_trigger_bytes)));
  }
  return {};
}

std::chrono::milliseconds wal_sync_interval(const WalSyncMode::GroupCommit& config) noexcept {
  constexpr std::uint64_t kDayMs = 24ull * 60 * 60 * 1000;
  // A value of 0 is waited as 1 ms and anything above a day as one day; the clamped value always
  // fits the signed cast.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(config.interval_ms, 1, kDayMs)));
}

// Holds the state's mutex. Refuses a poisoned state; poisons it when an exception leaves the scope while
// the mutex is held (unless the holder is the sync thread, whose faults become the sticky failure).
class GroupCommitState::Lock {
 public:
  // The uncaught-exception count taken here lets the destructor tell an exception thrown inside
  // this scope from one that was already unwinding when the lock was taken.
  Lock(const GroupCommitState& state, bool poison_on_fault)
      : state_(const_cast<GroupCommitState&>(state)),
        lock_(state_.mutex_),
        exceptions_(std::uncaught_exceptions()),
        poison_on_fault_(poison_on_fault) {
    check_poisoned();
  }
  ~Lock() {
    // Poisoning requires the mutex to still be held, so a refusal from check_poisoned, which
    // unlocks first, never poisons again.
    if (poison_on_fault_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_.poisoned_ = true;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  std::unique_lock<std::mutex>& raw() noexcept { return lock_; }

  // After every wait: the state may have been poisoned meanwhile.
  void check_poisoned() {
    if (state_.poisoned_) {
      lock_.unlock();
      internal_fault("WAL group-commit state is poisoned by an earlier internal fault");
    }
  }

 private:
  GroupCommitState& state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
  bool poison_on_fault_;
};

GroupCommitState::GroupCommitState(WalWriter writer, WalSyncMode::GroupCommit config)
    : config_(config), writer_(std::move(writer)) {
  // Each commit's frames reach the operating system before the commit is acknowledged: a process crash
  // loses nothing acknowledged, and only a power loss can take the frames of the last interval.
  writer_.set_write_through(true);
}

template <class Ops>
Result<std::uint64_t> GroupCommitState::commit_append_ops(Ops ops) {
  Lock lock(*this, true);
  if (sticky_failure_) return fail(EngineError::wal_sync_failed(*sticky_failure_));
  // Broadcasts wake every waiter, so the cap is rechecked after each wake; with a 16 MiB cap and
  // 16 MiB pending, the commit waits until a sync subtracts its bytes.
  while (pending_bytes_ >= config_.hard_cap_bytes) {
    // Nobody is left to bring the bytes down after shutdown; waiting would never end.
    if (shutdown_) return fail(EngineError::database_closed());
    wakeup_.wait(lock.raw());
    lock.check_poisoned();
    if (sticky_failure_) return fail(EngineError::wal_sync_failed(*sticky_failure_));
  }
  // A failed append returns here with pending_bytes_ unchanged.
  auto appended = writer_.append_batch(std::move(ops));
  if (!appended) return appended;
  pending_bytes_ += *appended;
  // With the 2 MiB default, a commit that lifts the pending count to 2.1 MiB makes the sync
  // thread's wait predicate true.
  if (pending_bytes_ >= config_.soft_trigger_bytes) wakeup_.notify_all();
  return appended;
}

Result<std::uint64_t> GroupCommitState::commit_append(std::span<const WalSeqOp> ops) {
  return commit_append_ops(ops);
}

Result<std::uint64_t> GroupCommitState::commit_append(WalOpRun run) {
  return commit_append_ops(run);
}

Result<std::uint64_t> GroupCommitState::commit_append(WalEncodedBatch&& batch) {
  return commit_append_ops(std::move(batch));
}

void GroupCommitState::wait_for_sync_in_flight(Lock& lock) {
  while (writer_.sync_in_flight()) {
    wakeup_.wait(lock.raw());
    lock.check_poisoned();
  }
}

Status GroupCommitState::sync_releasing_lock(Lock& lock) {
  // The ticket records the bytes written out under the mutex; if it fails, no sync is in flight
  // and the mutex is still held.
  auto ticket = writer_.begin_sync();
  if (!ticket) return fail(std::move(ticket.error()));
  Status synced;
  lock.raw().unlock();
  try {
    synced = ticket->sync_file();
  } catch (...) {
    // The mutex is retaken before finish_sync because the writer is guarded by it, and the
    // broadcast releases anyone waiting in wait_for_sync_in_flight before the fault propagates.
    lock.raw().lock();
    writer_.finish_sync(*ticket, false);
    wakeup_.notify_all();
    throw;
  }
  lock.raw().lock();
  writer_.finish_sync(*ticket, synced.has_value());
  // Only the ticket's bytes are subtracted: 3 MiB synced while pending grew to 3.5 MiB leaves 0.5
  // MiB for a later sync.
  if (synced) pending_bytes_ -= ticket->bytes();
  // Wakes commits at the hard cap and a freeze or close waiting for this sync to end.
  wakeup_.notify_all();
  return synced;
}

Status GroupCommitState::forced_sync() {
  Lock lock(*this, true);
  // This wait comes first because the writer's own sync refuses to run while a sync is in flight.
  // The mutex is then held through the whole file sync, so commits wait for it.
  wait_for_sync_in_flight(lock);
  if (sticky_failure_) return fail(EngineError::wal_sync_failed(*sticky_failure_));
  if (pending_bytes_ == 0) return {};
  if (auto s = writer_.sync(); !s) return s;
  pending_bytes_ = 0;
  consecutive_failures_ = 0;
  wakeup_.notify_all();
  return {};
}

Status GroupCommitState::open_next_generation(FileSystem& fs, const std::string& dir, std::uint64_t generation) {
  Lock lock(*this, true);
  wait_for_sync_in_flight(lock);
  // The next generation is opened while the mutex is held, before the check for unsynced frames,
  // so a failed open leaves the current writer in place.
  auto next = WalWriter::open(fs, dir, generation);
  if (!next) return fail(std::move(next.error()));
  if (writer_.unsynced_bytes() != 0) internal_fault("WAL writer replaced while it holds unsynced frames");
  writer_ = std::move(*next);
  writer_.set_write_through(true);
  return {};
}

void GroupCommitState::replace_writer(WalWriter writer) {
  Lock lock(*this, true);
  wait_for_sync_in_flight(lock);
  if (writer_.unsynced_bytes() != 0) internal_fault("WAL writer replaced while it holds unsynced frames");
  writer_ = std::move(writer);
  writer_.set_write_through(true);
}

std::uint64_t GroupCommitState::pending_bytes() const noexcept {
  std::lock_guard guard(mutex_);
  // A plain lock_guard skips the poison check, which keeps this method noexcept.
  return poisoned_ ? 0 : pending_bytes_;
}

std::optional<std::string> GroupCommitState::sticky_failure() const {
  Lock lock(*this, true);
  return sticky_failure_;
}

std::uint32_t GroupCommitState::consecutive_failures() const {
  Lock lock(*this, true);
  return consecutive_failures_;
}

void GroupCommitState::run_sync_loop(std::chrono::milliseconds interval) {
  // The interval is clamped again here because start() passes whatever interval it was given.
  interval = std::clamp<std::chrono::milliseconds>(interval, std::chrono::milliseconds(1), std::chrono::hours(24));
  // This lock never poisons: a fault that escapes goes to wal_sync_thread_main, which records it
  // as the sticky failure.
  Lock lock(*this, false);
  // After a failed sync the next attempt waits for the full interval, not for the soft trigger, so a
  // failing device is not retried in a tight loop.
  bool backing_off = false;
  for (;;) {
    // wait_for also returns on timeout, so a sync round runs at least once per interval even while
    // backing off.
    wakeup_.wait_for(lock.raw(), interval, [&] {
      return shutdown_ || (!backing_off && pending_bytes_ >= config_.soft_trigger_bytes);
    });
    lock.check_poisoned();
    // The thread can leave after shutdown only once nothing is pending, or through the exit at the
    // end of the loop.
    if (pending_bytes_ == 0) {
      if (shutdown_) return;
      continue;
    }
    if (auto synced = sync_releasing_lock(lock); synced) {
      consecutive_failures_ = 0;
      backing_off = false;
    } else {
      ++consecutive_failures_;
      backing_off = true;
      const std::string error = synced.error().display();
      report_warning(fmt::format("WAL sync error ({}/{}): {}", consecutive_failures_, kWalSyncMaxConsecutiveFailures,
                                 error));
      // With the limit of 5, the fifth failure in a row sets the sticky failure, wakes all waiters
      // and ends the thread.
      if (consecutive_failures_ >= kWalSyncMaxConsecutiveFailures) {
        sticky_failure_ =
            fmt::format("WAL sync failed {} consecutive times, last error: {}", consecutive_failures_, error);
        wakeup_.notify_all();
        return;
      }
    }
    // Frames appended while the file synced are still pending: on the way out they get one more round
    // (the wait ends at once), unless the device has just failed.
    if (shutdown_ && (backing_off || pending_bytes_ == 0)) return;
  }
}

void GroupCommitState::record_sync_thread_fault(const char* what) noexcept {
  // An existing sticky failure, such as the one set by the fifth failed sync, is kept rather than
  // overwritten.
  std::lock_guard guard(mutex_);
  sync_thread_faulted_ = true;
  if (!sticky_failure_) {
    try {
      sticky_failure_ = fmt::format("WAL sync thread stopped by an internal fault: {}", what);
    } catch (...) {
      sticky_failure_.emplace("WAL sync thread stopped by an internal fault");
    }
  }
  // Commits waiting at the hard cap would otherwise wait for a thread that no longer exists.
  wakeup_.notify_all();
}

void GroupCommitState::request_shutdown() noexcept {
  std::lock_guard guard(mutex_);
  shutdown_ = true;
  wakeup_.notify_all();
}

void wal_sync_thread_main(std::shared_ptr<GroupCommitState> state, std::chrono::milliseconds interval) {
  pthread_setname_np(pthread_self(), kWalSyncThreadName);
  try {
    state->run_sync_loop(interval);
  } catch (const std::exception& fault) {
    state->record_sync_thread_fault(fault.what());
  } catch (...) {
    state->record_sync_thread_fault("unknown fault");
  }
}

// The order matters: set the flag, join the thread so its last round ends, then sync any leftover
// bytes under the mutex, even after a sticky failure.
Status GroupCommitState::shutdown(const std::shared_ptr<GroupCommitState>& state, WalSyncThread* thread) {
  {
    Lock lock(*state, true);
    state->shutdown_ = true;
    state->wakeup_.notify_all();
  }
  if (thread != nullptr && thread->joinable()) {
    thread->thread_.join();
    // After the join, the handle's state is dropped, so its later stop_and_join finds nothing to
    // do.
    thread->state_.reset();
    bool faulted;
    {
      Lock lock(*state, true);
      faulted = state->sync_thread_faulted_;
    }
    if (faulted) report_warning("WAL sync thread panicked during shutdown");
  }
  Lock lock(*state, true);
  state->wait_for_sync_in_flight(lock);
  if (state->pending_bytes_ != 0) {
    if (auto s = state->writer_.sync(); !s) return s;
    state->pending_bytes_ = 0;
  }
  return {};
}

WalSyncThread WalSyncThread::start(std::shared_ptr<GroupCommitState> state, std::chrono::milliseconds interval) {
  WalSyncThread handle;
  // The handle keeps its own reference so that stop_and_join can request shutdown while the thread
  // still runs.
  handle.state_ = state;
  handle.thread_ = start_engine_thread(kWalSyncThreadName, [state = std::move(state), interval]() mutable {
    wal_sync_thread_main(std::move(state), interval);
  });
  return handle;
}

WalSyncThread& WalSyncThread::operator=(WalSyncThread&& other) noexcept {
  if (this != &other) {
    // The running thread is stopped before it is overwritten, because assigning over a joinable
    // std::thread terminates the program.
    stop_and_join();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

WalSyncThread::~WalSyncThread() { stop_and_join(); }

void WalSyncThread::stop_and_join() noexcept {
  if (!thread_.joinable()) return;
  // Only the flag is set; the loop itself makes one more pass over the pending bytes before it
  // returns.
  if (state_) state_->request_shutdown();
  thread_.join();
  state_.reset();
}

}  // namespace velvaroot
