#include "common/cpu_pool.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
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

// The two sides are handed out as separate tasks: each side waits for the other to start, which only
// returns promptly when they run at once (a pool that ran them one after the other would time out).
TEST(CpuPool, ForkJoinLetsBothSidesRunAtOnce) {
  if (cpu_thread_pool().worker_count() < 2) GTEST_SKIP() << "one worker cannot run two sides at once";
  std::atomic<bool> left_started{false};
  std::atomic<bool> right_started{false};
  const auto wait_for = [](const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return flag.load();
  };
  bool left_saw_right = false;
  bool right_saw_left = false;
  cpu_thread_pool().fork_join(
      [&] {
        left_started = true;
        left_saw_right = wait_for(right_started);
      },
      [&] {
        right_started = true;
        right_saw_left = wait_for(left_started);
      });
  EXPECT_TRUE(left_saw_right);
  EXPECT_TRUE(right_saw_left);
}

// A caller is never left waiting for a worker: while another call's tasks hold every worker (a flush's
// jobs), a second caller (a commit applying its batch) runs its own call to the end. Each task of the first
// call waits for the second call to finish; a pool that made the second caller wait for a free worker
// would only get there when those waits time out.
TEST(CpuPool, SecondCallerFinishesWhileAnotherCallHoldsEveryWorker) {
  CpuThreadPool& pool = cpu_thread_pool();
  if (pool.worker_count() < 2) GTEST_SKIP() << "one worker keeps one slot for callers";
  std::atomic<bool> second_done{false};
  std::atomic<std::size_t> first_started{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::thread first([&] {
    pool.parallel_for(4 * pool.worker_count() + 4, [&](std::size_t, std::size_t) {
      ++first_started;
      while (!second_done.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
  });
  // Every worker the first call can have is held once no more of its tasks start (each task keeps its
  // thread until the end).
  for (std::size_t seen = 0; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::size_t now_started = first_started.load();
    if (now_started > 0 && now_started == seen) break;
    seen = now_started;
  }
  std::atomic<std::size_t> covered{0};
  pool.parallel_for(64, [&](std::size_t begin, std::size_t end) { covered += end - begin; });
  const bool finished_in_time = std::chrono::steady_clock::now() < deadline;
  second_done = true;
  first.join();
  EXPECT_EQ(covered.load(), 64u);
  EXPECT_TRUE(finished_in_time);
}

// Workers that come and go between calls from several threads never end up sharing a name.
TEST(CpuPool, LiveWorkersNeverShareAName) {
  const auto round = [] {
    for (int i = 0; i < 50; ++i) {
      cpu_thread_pool().parallel_for(
          256, [](std::size_t, std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(20)); });
    }
  };
  std::thread a(round);
  std::thread b(round);
  round();
  a.join();
  b.join();
  std::mutex mu;
  std::map<std::string, std::set<pid_t>> holders;
  cpu_thread_pool().parallel_for(4096, [&](std::size_t, std::size_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    const std::string text(name);
    if (!text.starts_with("velvaroot-cpu-") && !text.starts_with("vr-cpu-")) return;
    std::lock_guard lock(mu);
    holders[text].insert(static_cast<pid_t>(syscall(SYS_gettid)));
  });
  for (const auto& [name, threads] : holders) EXPECT_EQ(threads.size(), 1u) << name;
  EXPECT_LE(holders.size(), cpu_thread_pool().worker_count());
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
