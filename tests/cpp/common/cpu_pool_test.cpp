#include "common/cpu_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velvaroot {
namespace {

TEST(CpuPool, WorkerCountFollowsOnlineProcessors) {
  EXPECT_EQ(cpu_pool_worker_count_for(8), 8u);
  EXPECT_EQ(cpu_pool_worker_count_for(0), 1u);
  EXPECT_EQ(cpu_pool_worker_count_for(-1), 1u);
  EXPECT_EQ(cpu_pool_worker_count_for(1'000'000), 65535u);
}

TEST(CpuPool, WorkerNamesFitTheOsLimitWithoutLosingTheIndex) {
  EXPECT_EQ(cpu_worker_name(0), "velvaroot-cpu-0");
  EXPECT_EQ(cpu_worker_os_name(7), "velvaroot-cpu-7");
  EXPECT_EQ(cpu_worker_name(12), "velvaroot-cpu-12");
  EXPECT_EQ(cpu_worker_os_name(12), "vr-cpu-12");
  EXPECT_EQ(cpu_worker_os_name(65534), "vr-cpu-65534");
}

TEST(CpuPool, IsOneProcessWidePoolWhoseWorkersCarryTheirNames) {
  CpuThreadPool* first = nullptr;
  CpuThreadPool* second = nullptr;
  std::thread a([&] { first = &cpu_thread_pool(); });
  std::thread b([&] { second = &cpu_thread_pool(); });
  a.join();
  b.join();
  ASSERT_EQ(first, second);
  ASSERT_EQ(first, &cpu_thread_pool());

  std::mutex mu;
  std::set<std::string> names;
  const auto caller = pthread_self();
  std::atomic<std::size_t> covered{0};
  cpu_thread_pool().parallel_for(4096, [&](std::size_t begin, std::size_t end) {
    covered += end - begin;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (pthread_equal(pthread_self(), caller)) return;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu);
    names.insert(name);
  });
  EXPECT_EQ(covered.load(), 4096u);
  for (const auto& name : names) {
    EXPECT_TRUE(name.starts_with("velvaroot-cpu-") || name.starts_with("vr-cpu-")) << name;
  }
  EXPECT_LE(names.size(), cpu_thread_pool().worker_count());
}

TEST(CpuPool, ForkJoinRunsBothSidesBeforeReturning) {
  int left = 0;
  int right = 0;
  cpu_thread_pool().fork_join([&] { left = 1; }, [&] { right = 2; });
  EXPECT_EQ(left + right, 3);
  // An empty loop runs nothing.
  bool ran = false;
  cpu_thread_pool().parallel_for(0, [&](std::size_t, std::size_t) { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Clock, MillisecondsTruncateAndClampBeforeTheEpoch) {
  EXPECT_EQ(millis_since_epoch(1, 999'999'999), 1999u);
  EXPECT_EQ(millis_since_epoch(0, 0), 0u);
  EXPECT_EQ(millis_since_epoch(-5, 0), 0u);
  const std::uint64_t now = now_millis();
  EXPECT_GT(now, 1'600'000'000'000u);  // after 2020
}

}  // namespace
}  // namespace velvaroot
