// DeferredRelease: drops references on a thread of its own.
//
// A read view replaced after a flush is often the last holder of a frozen memtable; freeing its millions
// of entries would otherwise run on the coordinator, inside a write request. Handing the reference over
// here moves that work to another core. What is released keeps no order with later requests: only what
// nobody reads any more belongs here, and never anything that owns this object.
//
// Freed memory goes back to the system: after a drop the thread trims the heap, at most once per trim
// interval. A trim put off by the interval is owed, and paid when the interval has passed even if no
// further release comes, so a memtable dropped just after a trim does not stay resident until the next
// write.
//
// Threads: release() and drain() may be called from any thread (they lock); the releasing thread starts
// with the first release and is joined, after it has dropped everything queued, by stop() or the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velvaroot {

class DeferredRelease {
 public:
  using TrimFn = void (*)() noexcept;

  // Every write retires a view, so releases come with every write; the heap walk of a trim must not. A
  // bulk load commits a large batch about every tenth of a second, and each leaves freed pages in the
  // arenas of the threads that built it: trimming at that pace hands them back before the next batch and
  // the caller's buffer for it pile up on top. The walk runs here, beside the writes, not inside one.
  static constexpr std::chrono::milliseconds kDefaultTrimInterval{100};

  DeferredRelease() noexcept;
  // `trim` returns free heap pages to the system (the allocator's own trim when null); tests pass a
  // counter and a short interval.
  DeferredRelease(std::chrono::milliseconds trim_interval, TrimFn trim) noexcept;
  ~DeferredRelease();
  DeferredRelease(const DeferredRelease&) = delete;
  DeferredRelease& operator=(const DeferredRelease&) = delete;

  // Queues `object` to be dropped on the releasing thread; drops it here when that thread cannot start or
  // after stop().
  void release(std::shared_ptr<const void> object) noexcept;

  // Returns once everything queued before the call has been dropped (destructors run), so that a caller
  // about to build a large working set can trim the heap with the released memory already free. Must not be
  // called from a destructor of a released object.
  void drain() noexcept;

  // Drops everything queued and joins the releasing thread, so that no thread outlives a close.
  void stop() noexcept;

 private:
  void run() noexcept;

  const std::chrono::milliseconds trim_interval_;
  const TrimFn trim_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::vector<std::shared_ptr<const void>> queue_;
  // Objects handed to the thread, and of those the ones it has dropped: a drain waits for the second to
  // reach the first as it stood when the drain began.
  std::uint64_t queued_count_ = 0;
  std::uint64_t dropped_count_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velvaroot
