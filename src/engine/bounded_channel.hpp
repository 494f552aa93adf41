// A multi-producer channel with a capacity bound, for the background flush worker: the job channel
// (unbounded), the one-slot hand-off from the segment writer to the publisher, and the event channel back to
// the coordinator.
//
// The capacity only bounds how many items may wait; storage grows with the items actually queued, so a huge
// capacity costs nothing up front. There is deliberately no zero-capacity (rendezvous) mode: the flush
// worker raises its sent-event counter only after a send returns, and the coordinator receives only while
// received < sent, so a send that waits for its receiver would wait forever.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velvaroot {

inline constexpr std::uint64_t kUnboundedChannel = std::numeric_limits<std::uint64_t>::max();

// The event channel's capacity: the larger of max_immutable_memtables and 4, plus one, saturating at the
// unbounded value instead of wrapping to zero.
constexpr std::uint64_t bg_flush_event_channel_capacity(std::uint64_t max_immutable_memtables) noexcept {
  const std::uint64_t base = std::max<std::uint64_t>(max_immutable_memtables, 4);
  return base == kUnboundedChannel ? kUnboundedChannel : base + 1;
}

template <class T>
class BoundedChannel {
 public:
  // A capacity of 0 is raised to 1 (see above).
  explicit BoundedChannel(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Waits while the channel is full. False, with the item dropped, once the channel is closed.
  bool send(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Waits for an item; none once the channel is closed and empty.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop_locked();
  }

  // Never waits.
  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // Refuses later sends and wakes every waiter; items already queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Every queued item, in arrival order, without waiting.
  std::vector<T> drain() {
    std::lock_guard lock(mutex_);
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    not_full_.notify_all();
    return out;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::uint64_t capacity() const noexcept { return capacity_; }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velvaroot
