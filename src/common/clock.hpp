// The wall clock: milliseconds since the Unix epoch, as record stamps, prune cutoffs, schema times and build
// times use it.
//
// Every wall-clock reading in the engine goes through now_millis(), which calls the installed clock: the
// system's real-time clock by default. A test pins time for the whole process with ScopedWallClock. The
// clock is a plain function pointer held in an atomic, so a reading costs one load and one call.
// Elapsed-time measurements (durations, timeouts) use the monotonic steady clock and do not go through here.
#pragma once

#include <cstdint>

namespace velvaroot {

// A wall-clock source: milliseconds since the epoch, 0 before it.
using WallClock = std::uint64_t (*)() noexcept;

// The system's real-time clock; 0 when it is set before the epoch.
std::uint64_t system_wall_clock_millis() noexcept;

// The conversion of a real-time clock reading (seconds may be negative): 0 before the epoch, else the
// milliseconds truncated.
std::uint64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanoseconds) noexcept;

// The installed clock's reading.
std::uint64_t now_millis() noexcept;

// The same reading as a signed stamp, clamped at the largest int64 (a clock past year 292 million cannot
// occur; clamping keeps it from turning negative).
std::int64_t now_millis_i64() noexcept;

// Installs `clock` (null for the system clock) and returns the one it replaces.
WallClock install_wall_clock(WallClock clock) noexcept;

// Installs a clock for the lifetime of the object and restores the previous one after.
class ScopedWallClock {
 public:
  explicit ScopedWallClock(WallClock clock) noexcept : previous_(install_wall_clock(clock)) {}
  ~ScopedWallClock() { install_wall_clock(previous_); }
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;

 private:
  WallClock previous_;
};

}  // namespace velvaroot
