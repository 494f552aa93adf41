// The releasing thread: what it was handed is destroyed before a drain returns or a stop ends, and the
// heap trim it owes after a drop is paid once its interval has passed, with no further release to wake it,
// and never more than once per interval.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "engine/deferred_release.hpp"

namespace velvaroot {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Destroyed slowly, as a frozen memtable with millions of entries is: a drain that returned when the queue
// was taken, rather than when its objects were gone, would see the count short.
std::atomic<Clock::rep> g_last_destroyed{0};

struct SlowToDestroy {
  explicit SlowToDestroy(std::atomic<int>& count) noexcept : destroyed(&count) {}
  SlowToDestroy(const SlowToDestroy&) = delete;
  SlowToDestroy& operator=(const SlowToDestroy&) = delete;
  std::atomic<int>* destroyed;
  ~SlowToDestroy() {
    std::this_thread::sleep_for(20ms);
    destroyed->fetch_add(1);
    g_last_destroyed.store(Clock::now().time_since_epoch().count());
  }
};

std::shared_ptr<const void> slow_object(std::atomic<int>& destroyed) {
  return std::make_shared<SlowToDestroy>(destroyed);
}

std::atomic<int> g_trims{0};
std::atomic<Clock::rep> g_last_trim{0};
void count_trim() noexcept {
  g_trims.fetch_add(1);
  g_last_trim.store(Clock::now().time_since_epoch().count());
}

// Waits until `done` holds or `limit` has passed; true when it holds.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(DeferredReleaseTest, DrainAndStopReturnOnlyAfterEverythingHandedOverIsDestroyed) {
  std::atomic<int> destroyed{0};
  DeferredRelease release(std::chrono::hours(1), &count_trim);
  release.drain();  // nothing handed over yet, no thread: returns at once

  // Handed over one by one and as a burst, so that the thread takes them in several batches.
  release.release(slow_object(destroyed));
  std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 4; ++i) release.release(slow_object(destroyed));
  release.drain();
  EXPECT_EQ(destroyed.load(), 5);
  release.drain();  // everything is dropped: returns at once
  EXPECT_EQ(destroyed.load(), 5);

  for (int i = 0; i < 3; ++i) release.release(slow_object(destroyed));
  release.stop();
  EXPECT_EQ(destroyed.load(), 8);
  // After the stop a release is dropped by the caller and a drain does not wait for the ended thread.
  release.release(slow_object(destroyed));
  EXPECT_EQ(destroyed.load(), 9);
  release.drain();
}

TEST(DeferredReleaseTest, AnOwedTrimIsPaidWithoutAnotherReleaseAndAtMostOncePerInterval) {
  constexpr auto kInterval = 100ms;
  g_trims.store(0);
  std::atomic<int> destroyed{0};
  DeferredRelease release(kInterval, &count_trim);

  // The thread starts with this release, which is inside the first interval: the trim is owed, and paid
  // although nothing more is released.
  const auto began = Clock::now();
  release.release(slow_object(destroyed));
  ASSERT_TRUE(eventually([] { return g_trims.load() == 1; })) << "the owed trim was never paid";
  EXPECT_GE(Clock::now() - began, kInterval);
  // Idle with nothing owed: no further trim.
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(g_trims.load(), 1);

  // A release per few milliseconds, as writes retire views: trims stay at one per interval, and the last
  // drop is still followed by one.
  const auto burst_began = Clock::now();
  for (int i = 0; i < 40; ++i) {
    release.release(std::make_shared<int>(i));
    std::this_thread::sleep_for(5ms);
  }
  const int released_at = destroyed.load();
  release.release(slow_object(destroyed));
  release.drain();
  EXPECT_EQ(destroyed.load(), released_at + 1);
  const auto burst = Clock::now() - burst_began;
  EXPECT_LE(g_trims.load() - 1, burst / kInterval + 1);
  ASSERT_TRUE(eventually([] { return g_last_trim.load() >= g_last_destroyed.load(); }))
      << "no trim followed the last drop";
  const int settled = g_trims.load();
  std::this_thread::sleep_for(3 * kInterval);
  EXPECT_EQ(g_trims.load(), settled);
}

}  // namespace
}  // namespace velvaroot
