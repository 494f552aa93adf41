/*
 * Keeps each thread's stop flags in a thread-local watch. Scopes and shields save that watch, swap
 * in new flags, and restore the saved watch on destruction, so nested ones unwind in reverse
 * order. stop_requested reads the watch, and check_stop turns a raised reason into its error.
 */
#include "common/interrupt.hpp"

namespace velvaroot {

namespace {

thread_local StopWatch t_watch;

}  // namespace

// Saves the whole outer watch first, so the destructor restores it exactly, even where a null
// argument left an outer flag in place.
StopScope::StopScope(const StopFlag* call, const StopFlag* engine) noexcept : saved_(t_watch) {
  if (call != nullptr) t_watch.call = call;
  if (engine != nullptr) t_watch.engine = engine;
}

StopScope::StopScope(StopWatch watch) noexcept : StopScope(watch.call, watch.engine) {}

StopScope::~StopScope() { t_watch = saved_; }

StopShield::StopShield() noexcept : saved_(t_watch) { t_watch = StopWatch{}; }

StopShield::~StopShield() { t_watch = saved_; }

StopWatch current_stop_watch() noexcept { return t_watch; }

StopReason stop_requested() noexcept {
  const StopWatch watch = t_watch;
  // The engine flag is looked at first, so a raised engine flag decides the reason even while the
  // call's own flag is also raised.
  if (watch.engine != nullptr && watch.engine->reason() != StopReason::None) return watch.engine->reason();
  if (watch.call != nullptr) return watch.call->reason();
  return StopReason::None;
}

EngineError stop_error(StopReason reason) {
  if (reason == StopReason::Closed) return EngineError::database_closed();
  return EngineError::invalid_operation("interrupted");
}

Status check_stop() {
  const StopReason reason = stop_requested();
  if (reason == StopReason::None) return {};
  return fail(stop_error(reason));
}

}  // namespace velvaroot
