// DeferredRelease: drops references on a thread of its own.
//
// A read view replaced after a flush is often the last holder of a frozen memtable; freeing its millions
// of entries would otherwise run on the coordinator, inside a write request. Handing the reference over
// here moves that work to another core. What is released keeps no order with later requests: only what
// nobody reads any more belongs here, and never anything that owns this object.
//
// Threads: release() may be called from any thread (it locks); the releasing thread starts with the first
// release and is joined, after it has dropped everything queued, by stop() or the destructor.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velvaroot {

class DeferredRelease {
 public:
  DeferredRelease() = default;
  ~DeferredRelease();
  DeferredRelease(const DeferredRelease&) = delete;
  DeferredRelease& operator=(const DeferredRelease&) = delete;

  // Queues `object` to be dropped on the releasing thread; drops it here when that thread cannot start or
  // after stop().
  void release(std::shared_ptr<const void> object) noexcept;

  // Drops everything queued and joins the releasing thread, so that no thread outlives a close.
  void stop() noexcept;

 private:
  void run() noexcept;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<const void>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velvaroot
