// The flush worker's channels: the event channel's capacity never wraps to a rendezvous (which would hang
// the worker's first send), a full channel holds its sender back, and closing releases every waiter.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "engine/bounded_channel.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

using testing::eventually;
using testing::stays_false;

TEST(BoundedChannelTest, EventChannelCapacity) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t max_immutable_memtables;
    std::uint64_t capacity;
  };
  const Case cases[] = {{0, 5}, {1, 5}, {4, 5}, {5, 6}, {1000, 1001}, {kMax - 1, kMax}, {kMax, kMax}};
  for (const Case& c : cases) {
    EXPECT_EQ(bg_flush_event_channel_capacity(c.max_immutable_memtables), c.capacity) << c.max_immutable_memtables;
  }
}

TEST(BoundedChannelTest, AHugeCapacityNeitherAllocatesUpFrontNorBlocksTheSender) {
  // The worker sends before anyone receives; with the largest setting this must not wait.
  BoundedChannel<int> events(bg_flush_event_channel_capacity(std::numeric_limits<std::uint64_t>::max()));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(events.send(i));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(events.try_receive(), i);
  EXPECT_EQ(events.try_receive(), std::nullopt);
}

TEST(BoundedChannelTest, AFullChannelHoldsItsSenderUntilAReceive) {
  BoundedChannel<int> handoff(1);
  ASSERT_TRUE(handoff.send(1));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(handoff.send(2));
    sent = true;
  });
  EXPECT_TRUE(stays_false([&] { return sent.load(); }, 50));
  EXPECT_EQ(handoff.receive(), 1);
  sender.join();
  EXPECT_EQ(handoff.receive(), 2);
}

TEST(BoundedChannelTest, ClosingReleasesWaitersAndKeepsQueuedItems) {
  BoundedChannel<int> channel(1);
  std::optional<int> received{-1};
  std::thread receiver([&] { received = channel.receive(); });
  channel.close();
  receiver.join();
  EXPECT_EQ(received, std::nullopt);

  BoundedChannel<int> full(1);
  ASSERT_TRUE(full.send(7));
  std::atomic<int> refused{0};
  std::thread sender([&] { refused = full.send(8) ? 1 : 2; });
  ASSERT_TRUE(stays_false([&] { return refused.load() != 0; }, 20));
  full.close();
  sender.join();
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(full.drain(), std::vector<int>{7});
  EXPECT_FALSE(full.send(9));
}

}  // namespace
}  // namespace velvaroot
