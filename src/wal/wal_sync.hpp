// Durability modes of the log and group commit.
//
// Immediate: each commit appends and syncs before it is applied (wal_commit_immediate in
// wal/wal_writer.hpp); the engine holds the WalWriter itself.
//
// Group commit: commits append to a shared writer inside GroupCommitState, which writes their frames to
// the file (the operating system's cache) before the commit returns, and go on at once; the sync thread
// syncs every interval, or sooner once the unsynced bytes reach the soft trigger. So a process crash loses
// no acknowledged commit, and a power loss at most those of the last interval;
// commits wait while the unsynced bytes stand at the hard cap; after five consecutive failed syncs the
// state fails for good and every later commit and freeze is refused with WalSyncFailed.
//
// Locking: one mutex guards the whole state, no other lock is taken under it, and every wake-up is a
// broadcast. The sync thread does not hold it during the file sync, so that commits never wait for the
// disk below the hard cap: under the mutex it writes out every appended frame and notes how many bytes
// that was (WalWriter::begin_sync), releases the mutex for the file sync, and retakes it to mark durable
// exactly those bytes (WalWriter::finish_sync). Commits appended meanwhile are written to the file beside
// it and stay pending, counting towards the hard cap, until a later sync. A failed file sync leaves every
// unsynced frame, those appended during it included, to be written again before the next attempt.
// While that sync is in flight no other sync, cut or writer replacement touches the file: the forced sync,
// the generation switch and the close wait for it to end (they sync under the mutex themselves), and a
// commit whose write fails meanwhile has its bytes cut off only when the sync has finished.
//
// An internal fault that escapes an operation while
// it holds the mutex poisons the state: every later lock attempt is an internal fault (the pending-byte
// read answers 0 instead). The sync thread never poisons it: it catches every fault, turns it into the
// sticky failure and wakes every waiter, so no commit waits at the hard cap for a thread that is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "common/engine_error.hpp"
#include "common/file_io.hpp"
#include "wal/wal_format.hpp"
#include "wal/wal_writer.hpp"

namespace velvaroot {

struct WalSyncMode {
  struct Immediate {
    friend bool operator==(const Immediate&, const Immediate&) = default;
  };
  struct GroupCommit {
    std::uint64_t interval_ms = 50;
    std::uint64_t soft_trigger_bytes = 2097152;
    std::uint64_t hard_cap_bytes = 16777216;
    friend bool operator==(const GroupCommit&, const GroupCommit&) = default;
  };

  std::variant<Immediate, GroupCommit> mode = GroupCommit{};

  static WalSyncMode immediate() { return {Immediate{}}; }
  static WalSyncMode group_commit(std::uint64_t interval_ms = 50) { return {GroupCommit{.interval_ms = interval_ms}}; }
  bool is_immediate() const noexcept { return std::holds_alternative<Immediate>(mode); }
  const GroupCommit* group_commit_config() const noexcept { return std::get_if<GroupCommit>(&mode); }
  // The name the statistics report uses: "immediate" or "group-commit".
  const char* stats_name() const noexcept { return is_immediate() ? "immediate" : "group-commit"; }

  friend bool operator==(const WalSyncMode&, const WalSyncMode&) = default;
};

// Consecutive failed background syncs after which group commit fails for good.
inline constexpr std::uint32_t kWalSyncMaxConsecutiveFailures = 5;
// Linux limits thread names to 15 bytes.
inline constexpr const char* kWalSyncThreadName = "vr-wal-sync";

// The sync thread's wait for a configured interval. Intervals above a day are waited as a day: the timed
// wait cannot represent arbitrary 64-bit millisecond counts, and a day between syncs is already far
// beyond any useful setting.
std::chrono::milliseconds wal_sync_interval(const WalSyncMode::GroupCommit& config) noexcept;

// InvalidOperation with the first rule broken: interval, soft trigger and hard cap above 0, and the hard
// cap strictly above the soft trigger.
Status wal_check_group_commit_config(const WalSyncMode::GroupCommit& config);

class WalSyncThread;

class GroupCommitState {
 public:
  GroupCommitState(WalWriter writer, WalSyncMode::GroupCommit config);
  GroupCommitState(const GroupCommitState&) = delete;
  GroupCommitState& operator=(const GroupCommitState&) = delete;

  // The commit path: refuses with WalSyncFailed once the state has failed; waits while the unsynced
  // bytes stand at the hard cap; appends the commit's frames (one frame, or an atomic batch for 2 or
  // more ops), writes them to the file and counts them as pending, waking the sync thread at the soft
  // trigger. Does not wait for the sync. An append or write error is returned with the pending count unchanged and nothing of the commit
  // left in the log. Returns the bytes appended.
  Result<std::uint64_t> commit_append(std::span<const WalSeqOp> ops);
  Result<std::uint64_t> commit_append(WalOpRun run);
  // The same for a run encoded beforehand, outside the mutex (see WalEncodedBatch).
  Result<std::uint64_t> commit_append(WalEncodedBatch&& batch);

  // The memtable freeze: waits for a sync in flight; WalSyncFailed once failed; otherwise makes every
  // pending byte durable (IoError on failure, with the pending count and failure count unchanged).
  Status forced_sync();

  // The freeze's switch to the next generation: waits for a sync in flight, opens it (WalWriter::open)
  // under the mutex and puts it in place of the current writer. Call after a successful forced_sync(); replacing a writer that still
  // holds unsynced frames is an internal fault (they would be lost).
  Status open_next_generation(FileSystem& fs, const std::string& dir, std::uint64_t generation);
  void replace_writer(WalWriter writer);

  // Pending (unsynced) bytes, read under the mutex; 0 when the state is poisoned.
  std::uint64_t pending_bytes() const noexcept;
  std::optional<std::string> sticky_failure() const;
  std::uint32_t consecutive_failures() const;
  const WalSyncMode::GroupCommit& config() const noexcept { return config_; }

  // Used once at close: marks the state shut down, wakes and joins the sync thread (`thread` may be null
  // or not joinable), printing "WAL sync thread panicked during shutdown\n" when it ended with an
  // internal fault, then makes the last pending bytes durable whatever the sticky failure says (IoError
  // on failure), after any sync still in flight.
  static Status shutdown(const std::shared_ptr<GroupCommitState>& state, WalSyncThread* thread);

 private:
  friend class WalSyncThread;
  friend void wal_sync_thread_main(std::shared_ptr<GroupCommitState> state, std::chrono::milliseconds interval);
  class Lock;

  void run_sync_loop(std::chrono::milliseconds interval);
  // commit_append over either form of a commit's ops.
  template <class Ops>
  Result<std::uint64_t> commit_append_ops(Ops ops);
  // The sync thread's sync, with the mutex released for the file sync (see the top of this file). Called
  // with the mutex held; returns with it held.
  Status sync_releasing_lock(Lock& lock);
  // Waits, under the mutex, until no sync of the sync thread is in flight.
  void wait_for_sync_in_flight(Lock& lock);
  void record_sync_thread_fault(const char* what) noexcept;
  // Sets the shutdown flag and wakes everyone, without the poison check (used from destructors).
  void request_shutdown() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  const WalSyncMode::GroupCommit config_;
  WalWriter writer_;
  std::optional<std::string> sticky_failure_;
  std::uint64_t pending_bytes_ = 0;
  std::uint32_t consecutive_failures_ = 0;
  bool shutdown_ = false;
  bool poisoned_ = false;
  bool sync_thread_faulted_ = false;
};

// The join handle of the sync thread.
class WalSyncThread {
 public:
  WalSyncThread() = default;
  // Starts wal_sync_thread_main on a thread named kWalSyncThreadName.
  static WalSyncThread start(std::shared_ptr<GroupCommitState> state, std::chrono::milliseconds interval);
  WalSyncThread(WalSyncThread&&) noexcept = default;
  WalSyncThread& operator=(WalSyncThread&&) noexcept;
  // A thread still running when its handle is destroyed without GroupCommitState::shutdown is told to
  // stop and joined (it makes the pending bytes durable on its way out).
  ~WalSyncThread();

  bool joinable() const noexcept { return thread_.joinable(); }

 private:
  friend class GroupCommitState;
  void stop_and_join() noexcept;

  std::shared_ptr<GroupCommitState> state_;
  std::thread thread_;
};

// The body of the sync thread: until shutdown (after a last sync of pending bytes) or the fifth
// consecutive failure, waits up to `interval` or for a broadcast, then writes out and syncs when bytes
// are pending. Each failure prints "WAL sync error ({n}/5): {error}\n" to standard error; the fifth sets
// the sticky failure "WAL sync failed 5 consecutive times, last error: {error}" and ends the thread.
void wal_sync_thread_main(std::shared_ptr<GroupCommitState> state, std::chrono::milliseconds interval);

}  // namespace velvaroot
