/*
 * Runs the post-open payload check on one engine thread named vr-verify. start drops the segments
 * already checked and starts the thread only if some remain. run goes through the segments in
 * order: it hashes held payloads until stop_ is set, settles the outcome with verify_payloads, and
 * reports each recorded damage to the error sink. stop sets the flag and joins the thread. The
 * destructor calls stop, so the thread's raw pointer to the pass is not left dangling.
 */
#include "engine/background_payload_check.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/thread_name.hpp"
#include "segment/segment_reader.hpp"

namespace velvaroot {

namespace {

// Shared by every pass in the process and guarded by hook_mutex, because a test may set the hook
// while a pass is reading it.
std::mutex hook_mutex;
std::function<void()> start_hook;

}  // namespace

void BackgroundPayloadCheck::set_start_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  start_hook = std::move(hook);
}

std::shared_ptr<BackgroundPayloadCheck> BackgroundPayloadCheck::start(
    std::vector<std::shared_ptr<const SegmentReader>> segments, std::shared_ptr<BackgroundErrorSink> errors) {
  // An open where every segment is already checked starts no thread and returns null.
  std::erase_if(segments, [](const auto& segment) { return segment->payloads_checked(); });
  if (segments.empty()) return nullptr;
  // Built with new because the constructor is private, which make_shared cannot reach.
  std::shared_ptr<BackgroundPayloadCheck> check(new BackgroundPayloadCheck());
  // The thread holds the pass only through this raw pointer: the owner joins it before the pass goes.
  BackgroundPayloadCheck* self = check.get();
  check->thread_ = start_engine_thread(
      "vr-verify", [self, segments = std::move(segments), errors = std::move(errors)] { self->run(segments, *errors); });
  return check;
}

BackgroundPayloadCheck::~BackgroundPayloadCheck() { stop(); }

void BackgroundPayloadCheck::stop() noexcept {
  stop_.store(true, std::memory_order_release);
  // Skips the join when called on the pass's own thread, where std::thread::join would throw.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void BackgroundPayloadCheck::run(const std::vector<std::shared_ptr<const SegmentReader>>& segments,
                                 BackgroundErrorSink& errors) {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    // The hook is copied under the lock and run outside it, so a hook that blocks does not hold up
    // set_start_hook.
    hook = start_hook;
  }
  if (hook) hook();
  for (const auto& segment : segments) {
    if (stop_.load(std::memory_order_acquire)) return;
    // A false result means the stop flag cut the hashing short: the pass ends without reporting or
    // marking itself completed.
    if (!segment->check_held_payloads_until(stop_)) return;
    // Every held payload is hashed: this settles the outcomes (marking damaged optional parts, recording a
    // damaged required one) without hashing again.
    ignore_result(segment->verify_payloads(), "the reader records the outcome; the damage is reported below");
    for (const EngineError& damage : segment->payload_damage()) {
      errors.report(BackgroundSource::PayloadCheck,
                    fmt::format("background payload check of segment {}: {}", segment->segment_id(), damage.display()));
    }
  }
  // Reached only after every segment was checked without a stop, so completed() stays false after
  // an early stop.
  completed_.store(true, std::memory_order_release);
}

}  // namespace velvaroot
