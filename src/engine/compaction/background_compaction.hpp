// Background compaction: after every compact_after_n_flushes applied flushes the coordinator hands a
// snapshot of the open segments to one plain thread, which merges them into one new segment while writes,
// flushes and reads go on. When the thread is done it wakes the coordinator, which publishes the result:
// manifest, segment list, index declarations, read view.
//
// At most one exists per database: the handle stays in the runtime from the start until a finisher takes
// it out. Finishers: the coordinator when it takes in background work and sees the finished flag;
// compaction with progress and the compaction on request, which wait for a running one first; a graceful
// close, which waits for it; the final teardown. A forced close (or the close on release) cancels it
// instead and discards its result.
//
// Failures never reach a caller: finishing prints them on standard error, one line each, and the database
// keeps its previous segments and manifest.
//
// Threads and locks: start and finish run with the runtime mutex held (or on a runtime a close has taken
// out); the manifest mutex is held from the reload to the write of the publication. The thread touches only
// its snapshot: the input readers are shared, immutable maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "common/engine_error.hpp"
#include "engine/compaction/compaction_stats.hpp"
#include "engine/engine_runtime.hpp"

namespace velvaroot {

class BackgroundCompaction {
 public:
  // What the thread leaves for its finisher; written before `finished` is set.
  struct Outcome;

  BackgroundCompaction();
  // A handle still running here (an engine dropped without any close) is cancelled and joined.
  ~BackgroundCompaction();
  BackgroundCompaction(const BackgroundCompaction&) = delete;
  BackgroundCompaction& operator=(const BackgroundCompaction&) = delete;

  // Set by the thread when it ends, successful or not (release); read with acquire.
  bool finished() const noexcept { return finished_->load(std::memory_order_acquire); }
  // Forced shutdown only; the thread polls it between its steps.
  void request_cancel() noexcept { cancel_requested_->store(true, std::memory_order_relaxed); }
  // Joins the thread (nothing when it already was joined, or is the calling thread).
  void join() noexcept;

 private:
  friend Status start_background_compaction(EngineRuntime& runtime);
  friend std::optional<CompactionStats> finish_background_compaction(EngineRuntime& runtime,
                                                                     std::shared_ptr<BackgroundCompaction> handle);
  friend void cancel_background_compaction(EngineRuntime& runtime);

  std::shared_ptr<std::atomic<bool>> cancel_requested_;
  std::shared_ptr<std::atomic<bool>> finished_;
  std::shared_ptr<Outcome> outcome_;
  std::thread thread_;
};

// Called after every applied flush (and after each publication): starts a compaction when none exists, no
// foreground compaction runs, background compaction has not been stopped by a forced close,
// compact_after_n_flushes is not 0, the flushes since the last compaction reached it, and at least two
// segments are open. Takes the output id and resets the flush count when it starts. ManifestError
// "background compaction snapshot missing root segment info" when an open segment has no manifest entry
// (nothing changes, so the next flush tries again); the policy resolution's error; an I/O error when the
// thread cannot be created (also printed, since the flush path drops the error).
Status start_background_compaction(EngineRuntime& runtime);

// Waits for the taken handle's thread and publishes its result in the manifest and the runtime (not in
// the read view: callers republish at kRebuildSources when this returns statistics). None when the
// compaction failed, was replaced meanwhile by a foreground compaction, or could not be published; every
// failure is printed. Ends by trying to start the next compaction.
std::optional<CompactionStats> finish_background_compaction(EngineRuntime& runtime,
                                                            std::shared_ptr<BackgroundCompaction> handle);

struct BackgroundCompactionIntake {
  // A handle was taken out (finished, whatever its outcome).
  bool taken = false;
  std::optional<CompactionStats> stats;
};
// The coordinator's take-in: finishes the compaction only when its thread has already ended.
BackgroundCompactionIntake take_in_finished_background_compaction(EngineRuntime& runtime);

// Waits for and publishes compactions until none exists (a publication may start the next one). Returns
// whether any installed its output. For a graceful close and the foreground compactions.
bool finish_running_background_compactions(EngineRuntime& runtime);

// Forced close: sets the running compaction's cancel flag, waits for its thread and discards its result
// (removing an output it had already installed under its final name, which no manifest lists), and keeps
// any further compaction from starting.
void cancel_background_compaction(EngineRuntime& runtime);

}  // namespace velvaroot
