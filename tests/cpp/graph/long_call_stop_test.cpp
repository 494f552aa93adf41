// Long graph calls stop at their next poll when their call is interrupted or their engine is closed by
// force, and a graceful close still waits for them.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/interrupt.hpp"
#include "engine/source_list_testing.hpp"
#include "graph/personalized_pagerank.hpp"
#include "graph/traversal.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using testing::edge_op;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::node_op;
using testing::open_or_die;

// A ring of three nodes: PageRank with epsilon 0 never converges on it.
EngineHandle ring() {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  commit_or_fail(engine, {WalOp::EnsureNodeLabel{"N", 0}, WalOp::EnsureEdgeLabel{"E", 0}, node_op(1, "a", 1),
                          node_op(1, "b", 2), node_op(1, "c", 3), edge_op(1, 2, 1, 1), edge_op(2, 3, 1, 2),
                          edge_op(3, 1, 1, 3)});
  return engine;
}

PprOptions endless() {
  PprOptions options;
  options.max_iterations = std::numeric_limits<std::uint32_t>::max();
  options.epsilon = 0.0;
  return options;
}

// Runs an endless PageRank on its own thread watching `call` and the engine's flag.
std::future<Result<PersonalizedPageRankResult>> start_endless(EngineHandle& engine, const StopFlag* call) {
  Database db = Database::share(engine);
  return std::async(std::launch::async, [db, call]() mutable {
    const StopScope scope(call, db.read_stop_flag());
    const NodeId seeds[] = {1};
    auto result = personalized_pagerank(db, seeds, endless());
    db.release();
    return result;
  });
}

TEST(LongCallStop, AnInterruptedCallFailsAndTheEngineGoesOn) {
  EngineHandle engine = ring();
  StopFlag call;
  auto running = start_endless(engine, &call);
  ASSERT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  call.raise(StopReason::Interrupted);
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid operation: interrupted");
  // Nothing else was stopped: the next read answers.
  Database db = Database::share(engine);
  PprOptions bounded;
  const NodeId seeds[] = {1};
  EXPECT_TRUE(personalized_pagerank(db, seeds, bounded));
  db.release();
  EXPECT_TRUE(engine->close(false));
}

TEST(LongCallStop, AForcedCloseEndsRunningReadsWithDatabaseClosed) {
  EngineHandle engine = ring();
  auto running = start_endless(engine, nullptr);
  ASSERT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine->close(true));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::DatabaseClosed);
}

TEST(LongCallStop, AGracefulCloseWaitsForARunningRead) {
  EngineHandle engine = ring();
  StopFlag call;
  auto running = start_endless(engine, &call);
  ASSERT_EQ(running.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::thread closer([&] { EXPECT_TRUE(engine->close(false)); });
  // The close waits for the read instead of stopping it; the read ends only when its own call stops.
  EXPECT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  call.raise(StopReason::Interrupted);
  closer.join();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "invalid operation: interrupted");
}

}  // namespace
}  // namespace velvaroot
