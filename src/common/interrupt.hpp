// Stopping a long call part way: the cancellation token that long loops poll.
//
// A call that may run for a long time (a traversal, a path search, a graph-row run, a scan, a search, a
// compaction, an index build) is watched by up to two stop flags: the call's own, which the Python layer
// raises when SIGINT arrives, and the engine's, which a forced close raises so that running reads end
// instead of holding the close up. The calling thread installs them with a StopScope; the CPU pool carries
// the caller's scope into its workers, so work split across the pool sees the same flags.
//
// Polling is a thread-local load and one or two relaxed atomic loads, with no allocation: loops call
// StopPoll::tick() per step, which looks at the flags every kStopPollInterval steps, or check_stop() where
// a step is itself large (one PageRank iteration, one neighbour batch). A stopped loop returns the error of
// check_stop() and unwinds like any other failure: reads leave nothing behind, and writes check only
// before they commit, so a write is either committed whole or not at all.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/engine_error.hpp"

namespace velvaroot {

// Why a call was asked to stop; a raised flag never goes back to None.
enum class StopReason : std::uint8_t { None = 0, Interrupted = 1, Closed = 2 };

class StopFlag {
 public:
  // Async-signal-safe (a lock-free atomic store): a signal handler may raise it.
  void raise(StopReason reason) noexcept { reason_.store(static_cast<std::uint8_t>(reason), std::memory_order_relaxed); }
  void clear() noexcept { reason_.store(0, std::memory_order_relaxed); }
  StopReason reason() const noexcept { return static_cast<StopReason>(reason_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint8_t> reason_{0};
  static_assert(std::atomic<std::uint8_t>::is_always_lock_free);
};

// The flags the calling thread answers to.
struct StopWatch {
  const StopFlag* call = nullptr;
  const StopFlag* engine = nullptr;
};

// Installs `watch` for the calling thread for the scope's life; the previous watch comes back after it.
// A null flag is not watched, and a scope inside another keeps the outer flags it does not replace.
class StopScope {
 public:
  StopScope(const StopFlag* call, const StopFlag* engine) noexcept;
  explicit StopScope(StopWatch watch) noexcept;
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  StopWatch saved_;
};

// Shields a stretch that must run to its end, such as a write past the moment it is logged, from the
// calling thread's flags: nothing in it sees a stop, and the outer watch comes back after it.
class StopShield {
 public:
  StopShield() noexcept;
  ~StopShield();
  StopShield(const StopShield&) = delete;
  StopShield& operator=(const StopShield&) = delete;

 private:
  StopWatch saved_;
};

// The calling thread's watch (what the CPU pool hands to its workers).
StopWatch current_stop_watch() noexcept;

// The reason the calling thread's call should stop: Closed before Interrupted when both are raised.
StopReason stop_requested() noexcept;

// The error a stopped loop returns: DatabaseClosed for a forced close, InvalidOperation "interrupted"
// for an interruption.
EngineError stop_error(StopReason reason);

// Fails with stop_error() when the calling thread's call should stop.
Status check_stop();

// How many steps StopPoll lets pass between two looks at the flags.
inline constexpr std::uint32_t kStopPollInterval = 4096;

namespace detail {
inline thread_local std::uint32_t t_stop_ticks = 0;
}  // namespace detail

// One step of a loop that keeps no StopPoll of its own (a helper called once per produced row): counted
// on the calling thread, with a look at the flags every kStopPollInterval steps.
inline Status stop_tick() {
  if ((++detail::t_stop_ticks & (kStopPollInterval - 1)) != 0) return {};
  return check_stop();
}

// A step counter for a tight loop: a look at the flags costs a thread-local load, so only every
// kStopPollInterval-th tick pays it.
class StopPoll {
 public:
  Status tick() {
    if ((++count_ & (kStopPollInterval - 1)) != 0) return {};
    return check_stop();
  }
  // Whether the call should stop, looked at on every kStopPollInterval-th step.
  bool due() noexcept { return (++count_ & (kStopPollInterval - 1)) == 0 && stop_requested() != StopReason::None; }

 private:
  std::uint32_t count_ = 0;
};

}  // namespace velvaroot
