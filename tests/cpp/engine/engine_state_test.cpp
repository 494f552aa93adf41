// Engine lifecycle: read admission against close, the close sequence's order, the close on release of the
// last handle, the exclusive compaction gate, and the threads left after close.
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_state.hpp"
#include "engine_testing.hpp"
#include "wal/wal_writer.hpp"

namespace velvaroot {
namespace {

using testing::eventually;
using testing::FakeServices;
using testing::Gate;
using testing::make_test_runtime;
using testing::reply_text;
using testing::stays_false;

// The message every refused call carries once close has begun; the tests compare display strings,
// so read, write, gate and repeated-close refusals are all checked against this one text.
const std::string kClosed = "database is closed";

// Turns a Status into one comparable string: "ok" on success, otherwise the error's display text,
// so success and each refusal can be matched with EXPECT_EQ.
std::string status_text(const Status& status) { return status ? "ok" : status.error().display(); }

// A read admitted before close keeps the closer thread blocked in kClosing; only releasing that
// read lets close finish.
TEST(EngineStateTest, CloseWaitsForAdmittedReadsAndRefusesNewOnes) {
  auto services = std::make_shared<FakeServices>();
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  Result<ReadGuard> read = engine->begin_read();
  ASSERT_TRUE(read.has_value());
  const auto view_at_admission = read->view_ptr();

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(status_text(engine->close(false)), "ok");
    closed = true;
  });
  // Waits for kClosing before probing, so the refusals below are judged against a close in
  // progress and do not race its start.
  ASSERT_TRUE(eventually([&] { return engine->close_phase() == DatabaseEngine::kClosing; }));
  EXPECT_TRUE(stays_false([&] { return closed.load(); }));
  // The admitted read still runs against its own view.
  EXPECT_EQ(read->view_ptr(), view_at_admission);
  // Once closing, new reads, core writes and the compaction gate are all refused with the same
  // message, even while the old read is still held.
  Result<ReadGuard> late = engine->begin_read();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), kClosed);
  EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::Sync{})), kClosed);
  EXPECT_EQ(status_text(engine->acquire_compaction_gate()), kClosed);

  // Releasing the admitted read is what unblocks close; without it closer.join() would hang.
  read->release();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(engine->close_phase(), DatabaseEngine::kClosed);
  // No read outlives close: the in-flight count is back to zero once close returns.
  EXPECT_EQ(engine->in_flight_reads(), 0u);
  // A second close, graceful or forced, does no work again and only reports kClosed.
  EXPECT_EQ(status_text(engine->close(false)), kClosed);
  EXPECT_EQ(status_text(engine->close(true)), kClosed);
  // Graceful: flushed everything, persisted, tore the runtime down, all exactly once.
  EXPECT_EQ(services->flush_everything_calls.load(), 1);
  EXPECT_EQ(services->stop_background_calls.load(), 0);
  EXPECT_EQ(services->drop_calls.load(), 1);
}

TEST(EngineStateTest, RequestsQueuedBeforeCloseAreAnsweredAndLaterOnesRefused) {
  auto services = std::make_shared<FakeServices>();
  Gate release;
  std::atomic<bool> holding{false};
  std::atomic<int> executed{0};
  // Only the first executed request (fetch_add returns 0) blocks on the gate, so the two later
  // submissions pile up behind it.
  services->on_execute = [&](EngineRuntime&, CoreWriteOp&) -> ExecutedOp {
    if (executed.fetch_add(1) == 0) {
      holding = true;
      release.wait();
    }
    return {core_reply::Unit{}, PublicationLevel::kNone};
  };
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  std::vector<std::string> replies(3);
  std::vector<std::thread> submitters;
  submitters.emplace_back([&] { replies[0] = reply_text(engine->submit_core_write_request(core_op::DeleteNode{1})); });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  for (int i = 1; i < 3; ++i) {
    submitters.emplace_back(
        [&, i] { replies[i] = reply_text(engine->submit_core_write_request(core_op::DeleteNode{1})); });
  }
  // All three requests must be pending before close starts, so they count as queued before close
  // rather than arriving after it.
  ASSERT_TRUE(eventually([&] { return engine->pending_request_count() == 3; }));
  std::thread closer([&] { EXPECT_EQ(status_text(engine->close(true)), "ok"); });
  ASSERT_TRUE(eventually([&] { return engine->close_phase() == DatabaseEngine::kClosing; }));
  // A request submitted after close has begun is refused at once, while the three queued earlier
  // are still waiting to run.
  EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::DeleteNode{2})), kClosed);
  // Opening the gate lets the held request finish and the two queued ones run, so executed reaches
  // 3 and every reply is "ok".
  release.open();
  closer.join();
  for (auto& thread : submitters) thread.join();
  EXPECT_EQ(replies, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(executed.load(), 3);
  // Forced: the memtable is not flushed, background work is stopped instead.
  EXPECT_EQ(services->flush_everything_calls.load(), 0);
  EXPECT_EQ(services->stop_background_calls.load(), 1);
}

TEST(EngineStateTest, ReleasingTheLastHandleClosesOnlyThen) {
  auto services = std::make_shared<FakeServices>();
  EngineHandle slot = DatabaseEngine::start(make_test_runtime(), services);
  std::weak_ptr<const ReadView> first_view = slot->current_view();
  // Three handles share one engine; close must wait for the last of them.
  EngineHandle call = slot;
  EngineHandle txn = call;
  // The raw pointer reads the phase after two handles are gone; it stays valid only because txn
  // still holds the engine.
  DatabaseEngine* raw = slot.get();
  slot.reset();
  call.reset();
  EXPECT_EQ(raw->close_phase(), DatabaseEngine::kOpen);
  EXPECT_EQ(reply_text(txn->submit_core_write_request(core_op::Sync{})), "ok");
  // Dropping the last handle closes like a forced close: background work stopped once, nothing
  // flushed, runtime dropped once.
  txn.reset();
  // The engine, its coordinator and its runtime are gone with the last handle.
  EXPECT_TRUE(first_view.expired());
  EXPECT_EQ(services->stop_background_calls.load(), 1);
  EXPECT_EQ(services->flush_everything_calls.load(), 0);
  EXPECT_EQ(services->drop_calls.load(), 1);
}

TEST(EngineStateTest, TwoHandlesReleasedAtOnceCloseExactlyOnce) {
  // Repeated 100 times to catch the race where both releases run together; the barrier lines the
  // two threads up so the resets overlap.
  for (int round = 0; round < 100; ++round) {
    auto services = std::make_shared<FakeServices>();
    EngineHandle a = DatabaseEngine::start(make_test_runtime(), services);
    EngineHandle b = a;
    std::barrier start(2);
    std::thread t1([&] {
      start.arrive_and_wait();
      a.reset();
    });
    std::thread t2([&] {
      start.arrive_and_wait();
      b.reset();
    });
    t1.join();
    t2.join();
    // ASSERT stops at the first round that closed twice or not at all.
    ASSERT_EQ(services->stop_background_calls.load(), 1) << "round " << round;
    ASSERT_EQ(services->drop_calls.load(), 1) << "round " << round;
  }
}

TEST(EngineStateTest, AnExplicitCloseMakesTheReleaseCloseNothing) {
  auto services = std::make_shared<FakeServices>();
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  // After an explicit graceful close, dropping the handle triggers no second close:
  // stop_background stays at 0 and the runtime is dropped only once.
  EXPECT_TRUE(engine->close(false));
  engine.reset();
  EXPECT_EQ(services->drop_calls.load(), 1);
  EXPECT_EQ(services->stop_background_calls.load(), 0);
}

TEST(EngineStateTest, TheCompactionGateWaitsForRequestsAndHoldsNewOnesBack) {
  auto services = std::make_shared<FakeServices>();
  Gate release;
  std::atomic<bool> holding{false};
  std::mutex mutex;
  std::vector<std::string> events;
  // DeleteNode blocks until the gate opens; every executed op then logs its kind under the mutex,
  // and the compactor logs "compaction", so the final order shows who waited for whom.
  services->on_execute = [&](EngineRuntime&, CoreWriteOp& op) -> ExecutedOp {
    if (std::holds_alternative<core_op::DeleteNode>(op)) {
      holding = true;
      release.wait();
    }
    std::lock_guard lock(mutex);
    events.push_back(core_write_kind_name(op));
    return {core_reply::Unit{}, PublicationLevel::kNone};
  };
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  std::thread busy([&] { engine->submit_core_write_request(core_op::DeleteNode{1}); });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  std::atomic<bool> gate_held{false};
  std::thread compactor([&] {
    ASSERT_TRUE(engine->acquire_compaction_gate());
    gate_held = true;
    {
      std::lock_guard lock(mutex);
      events.push_back("compaction");
    }
    // A write submitted now must wait for the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine->release_compaction_gate();
  });
  // While DeleteNode is still executing, the gate is not granted for 50 ms.
  EXPECT_TRUE(stays_false([&] { return gate_held.load(); }, 50));
  release.open();
  busy.join();
  ASSERT_TRUE(eventually([&] { return gate_held.load(); }));
  // Submitted while the compactor holds the gate, this write waits out its 50 ms sleep and
  // release, so its event lands after "compaction".
  EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::EnsureEdgeLabel{"KNOWS"})), "ok");
  compactor.join();
  EXPECT_EQ(events, (std::vector<std::string>{"DeleteNode", "compaction", "EnsureEdgeLabel"}));
  EXPECT_TRUE(engine->close(false));
}

TEST(EngineStateTest, CloseWaitsForAnExclusiveCompaction) {
  auto services = std::make_shared<FakeServices>();
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  // Close must wait for a held compaction gate, just as it waits for admitted reads.
  ASSERT_TRUE(engine->acquire_compaction_gate());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(engine->close(false));
    closed = true;
  });
  ASSERT_TRUE(eventually([&] { return engine->close_phase() == DatabaseEngine::kClosing; }));
  EXPECT_TRUE(stays_false([&] { return closed.load(); }));
  engine->release_compaction_gate();
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(EngineStateTest, NoEngineThreadIsLeftAfterClose) {
  // Baseline thread count, so the check counts only threads this engine adds.
  const std::size_t before = testing::engine_thread_count();
  // Checks both graceful and forced close.
  for (const bool force : {false, true}) {
    auto runtime = make_test_runtime();
    // Group-commit mode with a log sync thread, so an open engine runs at least two threads of its
    // own that close must end.
    runtime->wal_mode = WalSyncMode::group_commit(5);
    auto writer = WalWriter::open(*runtime->fs, runtime->dir, 0);
    ASSERT_TRUE(writer.has_value()) << writer.error().display();
    runtime->group_commit =
        std::make_shared<GroupCommitState>(std::move(*writer), *runtime->wal_mode.group_commit_config());
    runtime->wal_sync_thread = std::make_unique<WalSyncThread>(
        WalSyncThread::start(runtime->group_commit, wal_sync_interval(*runtime->wal_mode.group_commit_config())));
    EngineHandle engine = DatabaseEngine::start(std::move(runtime), std::make_shared<FakeServices>());
    // The coordinator and the log sync thread run while the database is open.
    EXPECT_GE(testing::engine_thread_count(), before + 2);
    EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::Sync{})), "ok");
    EXPECT_TRUE(engine->close(force));
    // Both the coordinator and the sync thread are gone once close returns.
    EXPECT_EQ(testing::engine_thread_count(), before);
  }
}

TEST(EngineStateTest, CloseRecordsTheLiveCountersGenerationAndLabelsInTheManifest) {
  auto runtime = make_test_runtime();
  const std::string dir = runtime->dir;
  // Distinct values so each field can be traced into the manifest written at close: 42 and 7 for
  // ids, 99 for the sequence, 3 and 4 for generations.
  runtime->counters->next_node_id = 42;
  runtime->counters->next_edge_id = 7;
  runtime->counters->engine_seq = 99;
  runtime->active_wal_generation = 3;
  runtime->manifest.active_wal_generation_id = 3;
  runtime->manifest.next_wal_generation_id = 4;
  // Registering Person with id 1 is expected to leave next_node_label_id at 2 in the persisted
  // manifest.
  ASSERT_TRUE(register_node_label_token(runtime->labels->registry, "Person", 1, true, 3));
  EngineHandle engine = DatabaseEngine::start(std::move(runtime), std::make_shared<FakeServices>());
  // A forced close still persists the live counters and labels.
  ASSERT_TRUE(engine->close(true));

  auto loaded = load_manifest(posix_file_system(), dir);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const ManifestState& manifest = (*loaded)->manifest;
  EXPECT_EQ(manifest.next_node_id, 42u);
  EXPECT_EQ(manifest.next_edge_id, 7u);
  EXPECT_EQ(manifest.next_engine_seq, 99u);
  EXPECT_EQ(manifest.active_wal_generation_id, 3u);
  EXPECT_EQ(manifest.next_wal_generation_id, 4u);
  EXPECT_EQ(manifest.node_label_tokens, (LabelTokenNameMap{{"Person", 1}}));
  EXPECT_EQ(manifest.next_node_label_id, 2u);
}

TEST(EngineStateTest, ACloseThatCannotPersistStillEndsClosed) {
  auto runtime = make_test_runtime();
  // Removing manifest.current makes persisting fail during close.
  std::filesystem::remove(runtime->dir + "/manifest.current");
  auto services = std::make_shared<FakeServices>();
  EngineHandle engine = DatabaseEngine::start(std::move(runtime), services);
  // Close reports the manifest error yet still ends in kClosed and drops the runtime; a later
  // close reports kClosed and does not retry.
  EXPECT_EQ(status_text(engine->close(false)), "manifest error: manifest missing");
  EXPECT_EQ(engine->close_phase(), DatabaseEngine::kClosed);
  EXPECT_EQ(services->drop_calls.load(), 1);
  EXPECT_EQ(status_text(engine->close(false)), kClosed);
}

}  // namespace
}  // namespace velvaroot
