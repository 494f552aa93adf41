// The bounded poll in front of a blocking wait: it must see a condition set by another thread, and it must
// give up once its budget is spent, however long the condition stays false.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/spin_wait.hpp"

namespace velvaroot {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SpinWait, GivesUpAfterItsBudgetAndNotLongBefore) {
  struct Case {
    std::chrono::nanoseconds budget;
  };
  for (const Case c : {Case{0ns}, Case{-5us}, Case{20us}, Case{2ms}}) {
    int polls = 0;
    const auto begin = Clock::now();
    EXPECT_FALSE(spin_until([&] { return ++polls, false; }, c.budget)) << c.budget.count();
    const auto spent = Clock::now() - begin;
    EXPECT_GE(polls, 1);
    if (c.budget.count() <= 0) {
      EXPECT_EQ(polls, 1) << "an empty budget polls once and returns";
    } else {
      EXPECT_GE(spent, c.budget);
      // Far above the budget only when the clock check is skipped for too long.
      EXPECT_LT(spent, c.budget + 200ms);
    }
  }
}

TEST(SpinWait, SeesAConditionSetByAnotherThread) {
  std::atomic<bool> flag{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(1ms);
    flag.store(true, std::memory_order_release);
  });
  EXPECT_TRUE(spin_until([&] { return flag.load(std::memory_order_acquire); }, 10s));
  setter.join();
  // Already true: no wait, even with no budget at all.
  EXPECT_TRUE(spin_until([&] { return flag.load(std::memory_order_acquire); }, 0ns));
}

}  // namespace
}  // namespace velvaroot
