// The stop flags long calls poll, and the warning sink: which flags a thread answers to (nesting, the CPU
// pool's workers), what a stopped loop returns, and where warning lines go.
#include "common/interrupt.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/cpu_pool.hpp"
#include "common/warnings.hpp"

namespace velvaroot {
namespace {

TEST(StopFlags, ScopesNestAndRestoreWhatTheyReplaced) {
  StopFlag call;
  StopFlag engine;
  EXPECT_EQ(stop_requested(), StopReason::None);
  EXPECT_TRUE(check_stop());
  {
    const StopScope outer(&call, &engine);
    EXPECT_EQ(stop_requested(), StopReason::None);
    call.raise(StopReason::Interrupted);
    EXPECT_EQ(stop_requested(), StopReason::Interrupted);
    {
      // A scope that names only an engine flag keeps answering to the outer call's flag.
      StopFlag other_engine;
      const StopScope inner(nullptr, &other_engine);
      EXPECT_EQ(stop_requested(), StopReason::Interrupted);
      other_engine.raise(StopReason::Closed);
      // A forced close wins: the call fails as the database closed under it.
      EXPECT_EQ(stop_requested(), StopReason::Closed);
    }
    EXPECT_EQ(stop_requested(), StopReason::Interrupted);
    call.clear();
    EXPECT_EQ(stop_requested(), StopReason::None);
  }
  engine.raise(StopReason::Closed);
  EXPECT_EQ(stop_requested(), StopReason::None);
}

TEST(StopFlags, StoppedLoopsFailWithTheReasonsError) {
  EXPECT_EQ(stop_error(StopReason::Closed).kind(), ErrorKind::DatabaseClosed);
  EXPECT_EQ(stop_error(StopReason::Closed).display(), "database is closed");
  EXPECT_EQ(stop_error(StopReason::Interrupted).display(), "invalid operation: interrupted");
  StopFlag call;
  const StopScope scope(&call, nullptr);
  call.raise(StopReason::Interrupted);
  auto stopped = check_stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "invalid operation: interrupted");
}

TEST(StopFlags, APollLooksOnlyEveryIntervalSteps) {
  StopFlag call;
  const StopScope scope(&call, nullptr);
  call.raise(StopReason::Interrupted);
  StopPoll poll;
  for (std::uint32_t i = 1; i < kStopPollInterval; ++i) ASSERT_TRUE(poll.tick()) << i;
  EXPECT_FALSE(poll.tick());
  std::uint32_t ticks = 0;
  while (stop_tick()) ++ticks;
  EXPECT_LT(ticks, kStopPollInterval);
}

TEST(StopFlags, PoolWorkersAnswerToTheCallersFlags) {
  StopFlag call;
  const StopScope scope(&call, nullptr);
  call.raise(StopReason::Interrupted);
  std::atomic<std::size_t> seen_stopped{0};
  cpu_thread_pool().parallel_for(64, [&](std::size_t begin, std::size_t end) {
    if (stop_requested() == StopReason::Interrupted) seen_stopped.fetch_add(end - begin);
  });
  EXPECT_EQ(seen_stopped.load(), 64u);
  // A worker's scope ends with its chunk: a call from a thread without flags sees none, though the flag
  // above is still raised.
  std::atomic<std::size_t> later{0};
  std::thread([&] {
    cpu_thread_pool().parallel_for(64, [&](std::size_t begin, std::size_t end) {
      if (stop_requested() != StopReason::None) later.fetch_add(end - begin);
    });
  }).join();
  EXPECT_EQ(later.load(), 0u);
}

std::vector<std::string>* g_lines = nullptr;
void keep_line(std::string_view line) noexcept { g_lines->emplace_back(line); }

TEST(WarningSink, LinesGoToTheInstalledSinkAndBackToStderrAfter) {
  std::vector<std::string> lines;
  g_lines = &lines;
  EXPECT_EQ(set_warning_sink(&keep_line), nullptr);
  ::testing::internal::CaptureStderr();
  report_warning("warning: one");
  report_warning("two");
  EXPECT_EQ(set_warning_sink(nullptr), &keep_line);
  report_warning("three");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "three\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"warning: one", "two"}));
  g_lines = nullptr;
}

}  // namespace
}  // namespace velvaroot
