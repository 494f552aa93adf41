// The open database: DatabaseEngine with its lifecycle, read admission and close; the runtime state that
// the coordinator changes (engine_runtime.hpp); and the two handle types callers hold (engine_handle.hpp).
//
// Lifecycle: Open (close_phase 0) -> Closing (1) -> Closed (2), never backwards. Exactly one close sequence
// runs: the first caller that finds none of closed / intake_stopped / closing set claims it under the
// queue mutex. The sequence stops intake, waits for admitted reads, waits for queued requests and an
// exclusive compaction, stops and joins the coordinator, then takes the runtime out and tears it down.
//
// Locks, in the only order they nest: runtime mutex -> (queue mutex | manifest mutex | group-commit mutex).
// The close sequence never holds the queue mutex while it takes the runtime mutex. Reads take no lock at
// all: two atomic read-modify-writes of the in-flight count, two loads of the phase and one of the view.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/engine_error.hpp"
#include "common/interrupt.hpp"
#include "engine/coordinator/coordinator.hpp"
#include "engine/deferred_release.hpp"
#include "engine/engine_handle.hpp"
#include "engine/engine_runtime.hpp"
#include "engine/read/read_view.hpp"

namespace velvaroot {

// Locked access to the runtime; `runtime` is null once close has taken it out.
struct RuntimeAccess {
  std::unique_lock<std::mutex> lock;
  EngineRuntime* runtime = nullptr;
  explicit operator bool() const noexcept { return runtime != nullptr; }
};

class DatabaseEngine : public std::enable_shared_from_this<DatabaseEngine> {
 public:
  // Close phases.
  static constexpr std::uint8_t kOpen = 0;
  static constexpr std::uint8_t kClosing = 1;
  static constexpr std::uint8_t kClosed = 2;

  // Wraps an opened runtime (with its sources rebuilt), publishes its first view and starts the coordinator
  // thread with a reference of its own. Returns the first outside handle: the close on release runs when
  // the last outside handle goes.
  static EngineHandle start(std::unique_ptr<EngineRuntime> runtime, std::shared_ptr<EngineServices> services);

  ~DatabaseEngine();
  DatabaseEngine(const DatabaseEngine&) = delete;
  DatabaseEngine& operator=(const DatabaseEngine&) = delete;

  // ---- Reads ---------------------------------------------------------------------------------------
  // What the bytes of a read may reach. Anything: raw segment payloads too, so every segment of the view
  // has its payload digests checked first (a damaged one fails the read). CheckedReads: only the segment
  // reader's reads that check each component's digest before serving it, so only damage already found
  // fails the read, and the first read after an open hashes just what it touches.
  enum class ReadReach : std::uint8_t { Anything, CheckedReads };
  // Admits a read against the current view; DatabaseClosed once a close has begun. Release the guard
  // before releasing the handle it was taken under: a close on release waits for admitted reads.
  Result<ReadGuard> begin_read(ReadReach reach = ReadReach::Anything);
  void end_read() noexcept;
  std::uint64_t in_flight_reads() const noexcept { return in_flight_reads_.load(std::memory_order_acquire); }
  std::uint8_t close_phase() const noexcept { return close_phase_.load(std::memory_order_acquire); }
  // Raised by a forced close: long reads watching it (common/interrupt.hpp) stop with DatabaseClosed
  // instead of holding the close up.
  const StopFlag& read_stop_flag() const noexcept { return read_stop_; }
  // The currently published view (no admission; for the coordinator and tests).
  std::shared_ptr<const ReadView> current_view() const noexcept { return published_view_.load(); }

  // ---- Close ---------------------------------------------------------------------------------------
  // The explicit close. Graceful (force false) flushes every memtable into segments first; forced leaves
  // the active memtable in the log. DatabaseClosed when a close has begun or finished. The teardown runs
  // to its end and the engine ends Closed whatever the result.
  Status close(bool force);

  // ---- Exclusive compaction ------------------------------------------------------------------------
  // Waits until no request is queued or executing and holds new ones back until release.
  Status acquire_compaction_gate();
  void release_compaction_gate() noexcept;
  // Whether the calling thread holds this engine's gate. Such a thread must not submit requests or close:
  // both would wait for the gate it holds (a progress callback calling back into the database).
  bool compaction_gate_held_by_current_thread() const noexcept;

  // ---- Coordinator ---------------------------------------------------------------------------------
  // Queues the op and blocks until its reply; errors come back as core_reply::Error.
  CoreWriteReply submit_core_write_request(CoreWriteOp op);
  // Queues a notice that a declared index was unusable and returns at once; dropped when an equal notice
  // is already queued or executing, or the engine is closing.
  void report_secondary_index_failure(std::uint8_t target_kind, std::uint64_t index_id,
                                      const std::optional<EngineError>& error);
  // Asks the coordinator to take in finished background work.
  void wake_coordinator();
  // Snapshots of the queue state (statistics and tests).
  std::uint64_t completion_generation() const;
  // Requests queued or executing.
  std::uint64_t pending_request_count() const;
  std::optional<SegmentInfo> take_completed_flush(std::uint64_t epoch_id);

  // ---- Runtime and publication ---------------------------------------------------------------------
  RuntimeAccess lock_runtime();
  // Publishes a new view at `level`; the caller holds the runtime mutex (through lock_runtime).
  Status publish_read_view(EngineRuntime& runtime, PublicationLevel level);
  // Returns once every view replaced so far has been dropped, with what it was last to hold (a flushed
  // memtable, merged segments), so that a heap trim after it finds that memory free. May be called under
  // the runtime mutex: dropping a view never takes it.
  void drain_retired_views() noexcept { retired_views_.drain(); }
  // Drops `object` on the same releasing thread: for what a large request leaves behind (a transaction's
  // staged state, a refused plan), whose freeing would otherwise hold up its caller's answer, and a Ctrl-C
  // refusing it. Only what nobody reads any more, never anything that owns the engine.
  void release_later(std::shared_ptr<const void> object) noexcept { retired_views_.release(std::move(object)); }
  EngineServices& services() noexcept { return *services_; }

 private:
  friend class EngineHandle;
  friend class ReadGuard;
  friend void coordinator_thread_main(std::shared_ptr<DatabaseEngine> engine);
  friend bool drain_ready_bg_flush_events_for_runtime(DatabaseEngine& engine);
  struct PrivateTag {};

 public:
  DatabaseEngine(PrivateTag, std::unique_ptr<EngineRuntime> runtime, std::shared_ptr<EngineServices> services);

 private:
  // Close steps.
  bool claim_close(bool store_phase_under_lock);
  void wait_for_reads_to_drain();
  void wait_for_pending_operations();
  void signal_coordinator_stop();
  void join_coordinator();
  std::unique_ptr<EngineRuntime> take_runtime();
  void finish_close();
  Status graceful_teardown(EngineRuntime& runtime);
  Status shutdown_runtime(EngineRuntime& runtime);
  Status persist_runtime_on_close(EngineRuntime& runtime);
  void drop_engine_runtime(std::unique_ptr<EngineRuntime> runtime);
  // Run by the outside handle whose release takes the count to zero.
  void close_on_last_release() noexcept;

  // Coordinator internals (coordinator.cpp).
  // Executes one held request; false when write admission deferred it (the reply is then unset).
  bool coordinator_execute_request(CoreWriteRequest& request, CoreWriteReply& reply);
  ExecutedOp execute_under_runtime(CoreWriteOp& op, bool& deferred);
  // After a reply: removes the segment directories a compaction on request held back for it.
  void remove_segment_dirs_held_for_reply();
  CoreWriteReply execute_sync();
  void fail_everything_queued(CoreWriteRequest* held) noexcept;

  std::shared_ptr<EngineServices> services_;

  std::mutex runtime_mutex_;
  std::unique_ptr<EngineRuntime> runtime_;
  // Immediate mode: a write's reply comes after the log's file sync (how long its submitter polls).
  const bool replies_follow_file_syncs_;

  PublishedViewSlot published_view_;
  // Replaced views go here, so that the frozen memtables they may be last to hold are freed off the
  // coordinator. Declared after the runtime so that it is joined (everything dropped) before the runtime.
  DeferredRelease retired_views_;
  std::atomic<std::uint64_t> in_flight_reads_{0};
  std::mutex read_drain_mutex_;
  std::condition_variable read_drain_cond_;
  std::atomic<std::uint8_t> close_phase_{kOpen};
  StopFlag read_stop_;

  // Outside handles alive. Counted exactly, so the release that takes it to zero, and only that one,
  // runs the close on release even when several handles are released at the same moment.
  std::atomic<std::uint64_t> outside_handles_{0};

  mutable std::mutex queue_mutex_;
  std::condition_variable queue_cond_;
  CoordinatorQueueState queue_;

  std::mutex coordinator_thread_mutex_;
  std::thread coordinator_thread_;
};

}  // namespace velvaroot
