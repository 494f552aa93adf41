#include "engine/deferred_release.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include "common/heap_trim.hpp"
#include "common/thread_name.hpp"

namespace velvaroot {

DeferredRelease::~DeferredRelease() { stop(); }

void DeferredRelease::stop() noexcept {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  // The thread drops everything queued before it ends.
  if (thread.joinable()) thread.join();
}

void DeferredRelease::release(std::shared_ptr<const void> object) noexcept {
  if (!object) return;
  std::unique_lock lock(mutex_);
  if (!stopping_ && !thread_.joinable()) {
    try {
      thread_ = start_engine_thread("vr-release", [this] { run(); });
    } catch (const std::exception&) {
      // No thread: the release happens below, as it would without this class.
    }
  }
  if (stopping_ || !thread_.joinable()) {
    lock.unlock();
    object.reset();
    return;
  }
  try {
    queue_.push_back(std::move(object));
  } catch (const std::exception&) {
    lock.unlock();
    object.reset();
    return;
  }
  lock.unlock();
  wake_.notify_one();
}

void DeferredRelease::run() noexcept {
  // Every write retires a view, so releases come with every write; the heap walk of a trim must not. At
  // most one trim per interval: a frozen memtable dropped here is given back by the next release after it.
  constexpr auto kTrimInterval = std::chrono::milliseconds(500);
  auto last_trim = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<const void>> taken;
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left
    taken.swap(queue_);
    lock.unlock();
    // The last references, dropped outside the lock so that release() never waits for a destructor.
    taken.clear();
    // What was dropped may have been the last view of a frozen memtable: its chunks go back to the system.
    if (const auto now = std::chrono::steady_clock::now(); now - last_trim >= kTrimInterval) {
      return_free_heap_pages();
      last_trim = now;
    }
    lock.lock();
  }
}

}  // namespace velvaroot
