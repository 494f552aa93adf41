// The one wall clock: every stamp the engine takes follows an installed test clock and goes back to the
// system clock after it.
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "engine/write/write_plan.hpp"
#include "segment/component_writer.hpp"

namespace velvaroot {
namespace {

// Test clocks are plain noexcept functions. far_clock reads beyond the int64 range, so it shows
// how the signed readers clamp.
std::uint64_t fixed_clock() noexcept { return 1'234'567; }
std::uint64_t far_clock() noexcept { return std::numeric_limits<std::uint64_t>::max(); }
std::uint64_t before_epoch_clock() noexcept { return 0; }

TEST(WallClock, EveryReaderFollowsTheInstalledClockUntilItIsRestored) {
  struct Case {
    const char* name;
    WallClock clock;
    std::uint64_t millis;
    std::int64_t stamp;
  };
  // millis is what the unsigned reader returns, and stamp is what every signed reader must return.
  // Unsigned max becomes int64 max instead of wrapping to a negative value.
  const Case cases[] = {
      {"fixed", &fixed_clock, 1'234'567, 1'234'567},
      {"past int64: stamps clamp", &far_clock, std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::int64_t>::max()},
      {"before the epoch", &before_epoch_clock, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      ScopedWallClock pinned(c.clock);
      EXPECT_EQ(now_millis(), c.millis);
      EXPECT_EQ(now_millis_i64(), c.stamp);
      EXPECT_EQ(wall_clock_ms(), c.stamp);
      EXPECT_EQ(write_clock_now_ms(), c.stamp);
    }
    // The system clock again: after 2020.
    EXPECT_GT(now_millis(), 1'600'000'000'000u);
    EXPECT_GT(wall_clock_ms(), 1'600'000'000'000);
  }
}

TEST(WallClock, InstallingNullRestoresTheSystemClock) {
  // install_wall_clock returns the clock it replaces. The test keeps that clock and reinstalls it
  // at the end, so later tests see whatever was installed before.
  const WallClock previous = install_wall_clock(&fixed_clock);
  EXPECT_EQ(now_millis(), 1'234'567u);
  EXPECT_EQ(install_wall_clock(nullptr), &fixed_clock);
  EXPECT_GT(now_millis(), 1'600'000'000'000u);
  install_wall_clock(previous);
}

}  // namespace
}  // namespace velvaroot
