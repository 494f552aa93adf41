#include "engine/deferred_release.hpp"

#include <exception>
#include <utility>

#include "common/heap_trim.hpp"
#include "common/thread_name.hpp"

namespace velvaroot {

DeferredRelease::DeferredRelease() noexcept : DeferredRelease(kDefaultTrimInterval, nullptr) {}

DeferredRelease::DeferredRelease(std::chrono::milliseconds trim_interval, TrimFn trim) noexcept
    : trim_interval_(trim_interval), trim_(trim != nullptr ? trim : &return_free_heap_pages) {}

DeferredRelease::~DeferredRelease() {
  stop();
}

void DeferredRelease::stop() noexcept {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  drained_.notify_all();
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
  ++queued_count_;
  lock.unlock();
  wake_.notify_one();
}

void DeferredRelease::drain() noexcept {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = queued_count_;
  // After stop() the thread is gone or being joined, and stop() itself drops what is left: waiting here
  // would wait for a thread that may already have ended.
  drained_.wait(lock, [&] { return dropped_count_ >= target || stopping_; });
}

void DeferredRelease::run() noexcept {
  using Clock = std::chrono::steady_clock;
  auto last_trim = Clock::now();
  // Something was dropped since the last trim.
  bool trim_owed = false;
  std::vector<std::shared_ptr<const void>> taken;
  std::unique_lock lock(mutex_);
  while (true) {
    if (trim_owed) {
      // Sleeps until the owed trim is due, unless more work (or the stop) comes first.
      const bool woken =
          wake_.wait_until(lock, last_trim + trim_interval_, [&] { return stopping_ || !queue_.empty(); });
      if (!woken) {
        lock.unlock();
        trim_();
        last_trim = Clock::now();
        trim_owed = false;
        lock.lock();
        continue;
      }
    } else {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    }
    if (queue_.empty()) return;  // stopping, with nothing left; the process is closing the database
    taken.swap(queue_);
    const std::uint64_t count = taken.size();
    lock.unlock();
    // The last references, dropped outside the lock so that release() never waits for a destructor.
    taken.clear();
    // What was dropped may have been the last view of a frozen memtable: its chunks go back to the system,
    // now if the interval allows, else once it has passed.
    trim_owed = true;
    if (const auto now = Clock::now(); now - last_trim >= trim_interval_) {
      trim_();
      last_trim = now;
      trim_owed = false;
    }
    lock.lock();
    dropped_count_ += count;
    drained_.notify_all();
  }
}

}  // namespace velvaroot
