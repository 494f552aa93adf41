/*
 * Keeps the installed clock function in one process-wide atomic, and every reading calls through
 * it. The system source converts a real-time reading into epoch milliseconds. Installing a clock
 * swaps the pointer and returns the old one, so a caller can put it back.
 */
#include "common/clock.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace velvaroot {
namespace {

std::atomic<WallClock> g_wall_clock{&system_wall_clock_millis};

}  // namespace

std::uint64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
  if (seconds < 0 || nanoseconds < 0) return 0;
  // Truncates rather than rounds: 5 s and 999,999,999 ns give 5,999 ms.
  return static_cast<std::uint64_t>(seconds) * 1000u + static_cast<std::uint64_t>(nanoseconds) / 1000000u;
}

std::uint64_t system_wall_clock_millis() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return millis_since_epoch(ts.tv_sec, ts.tv_nsec);
}

std::uint64_t now_millis() noexcept { return g_wall_clock.load(std::memory_order_acquire)(); }

std::int64_t now_millis_i64() noexcept {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(now_millis(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

WallClock install_wall_clock(WallClock clock) noexcept {
  // A null clock is replaced by the system clock here, so now_millis never calls a null pointer.
  return g_wall_clock.exchange(clock != nullptr ? clock : &system_wall_clock_millis, std::memory_order_acq_rel);
}

}  // namespace velvaroot
