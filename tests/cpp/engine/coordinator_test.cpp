// The coordinator: one request at a time in arrival order, each reply to its own caller, the bounded
// queue, write admission's deferral, failure notices, and survival of faults inside requests.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <type_traits>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/coordinator/coordinator.hpp"
#include "engine/engine_state.hpp"
#include "engine_testing.hpp"

namespace velvaroot {
namespace {

using testing::eventually;
using testing::FakeServices;
using testing::Gate;
using testing::make_test_runtime;
using testing::reply_text;
using testing::stays_false;

// Wraps a name in the EnsureNodeLabel kind, which these tests use as a tagged request because
// op_label can read the name back out during execution.
CoreWriteOp label_op(std::string name) { return core_op::EnsureNodeLabel{std::move(name)}; }

// Returns a pointer into op's own storage, valid only while op lives, and null for every other
// kind, so the hooks treat unlabeled requests as anonymous.
const std::string* op_label(const CoreWriteOp& op) {
  if (const auto* ensure = std::get_if<core_op::EnsureNodeLabel>(&op)) return &ensure->name;
  return nullptr;
}

// Records the label of every EnsureNodeLabel it executes, in execution order; holds the coordinator inside a
// request named "hold" until `release` opens; checks that no two executions overlap.
struct RecordingEngine {
  // Shared with the engine, so hooks that tests install or replace on it are the ones the
  // coordinator calls.
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::mutex mutex;
  std::vector<std::string> order;
  // Counts executions in flight: a fetch_add that finds it nonzero means two requests ran at once,
  // which latches overlapped.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> holding{false};
  Gate release;
  EngineHandle engine;

  RecordingEngine() {
    services->on_execute = [this](EngineRuntime&, CoreWriteOp& op) -> ExecutedOp {
      if (inside.fetch_add(1) != 0) overlapped = true;
      // Unlabeled requests keep position 0 and are not recorded; labeled ones get their index in
      // order.
      std::uint64_t position = 0;
      if (const std::string* name = op_label(op)) {
        // The "hold" request blocks inside execution until release opens, keeping the coordinator
        // busy so every later submission has to queue; holding is set before the wait so hold()
        // can see it.
        if (*name == "hold") {
          holding = true;
          release.wait();
        }
        // Test threads read order while the coordinator appends, so both sides take the mutex.
        std::lock_guard lock(mutex);
        position = order.size();
        order.push_back(*name);
      }
      inside.fetch_sub(1);
      // The reply id is the request's index in order: the third labeled request to run gets Id{2},
      // so a submitter can find its own name with order.at(id).
      return {core_reply::Id{position}, PublicationLevel::kNone};
    };
    // The engine starts only after on_execute is installed, so the first request already goes
    // through the recording hook.
    engine = DatabaseEngine::start(make_test_runtime(), services);
  }

  // Starts a submitter of a "hold" request and waits until the coordinator is inside it.
  std::thread hold() {
    // The holder's reply is checked as "ok" once release opens; the thread is handed back so the
    // caller can join it after opening the gate.
    std::thread holder([this] { EXPECT_EQ(reply_text(engine->submit_core_write_request(label_op("hold"))), "ok"); });
    // EXPECT rather than ASSERT because this function must still return the started thread.
    EXPECT_TRUE(eventually([&] { return holding.load(); }));
    return holder;
  }
};

TEST(CoordinatorTest, ManySubmittersEachGetTheReplyToTheirOwnRequestOneAtATime) {
  RecordingEngine fixture;
  // 8 threads of 200 requests give the 1600 entries checked at the end.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        // The id indexes fixture.order, so a reply delivered to the wrong caller would name
        // another thread's request and count as a mismatch.
        auto reply = expect_reply<core_reply::Id>(fixture.engine->submit_core_write_request(label_op(name)));
        // An ASSERT inside the lambda only returns from this submitter thread, not from the test.
        ASSERT_TRUE(reply.has_value());
        std::lock_guard lock(fixture.mutex);
        if (fixture.order.at(reply->id) != name) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  // overlapped staying false shows the coordinator never ran two requests concurrently.
  EXPECT_FALSE(fixture.overlapped.load());
  EXPECT_EQ(fixture.order.size(), std::size_t{kThreads * kPerThread});
  // Each submitter waits for its reply, so its own requests run in its order.
  for (int t = 0; t < kThreads; ++t) {
    // next is the suffix the thread's next request must carry: for t=3 the names starting with
    // "t3-" must appear as t3-0, t3-1, t3-2 and so on.
    int next = 0;
    const std::string prefix = "t" + std::to_string(t) + "-";
    for (const std::string& name : fixture.order) {
      if (name.starts_with(prefix)) {
        EXPECT_EQ(name, prefix + std::to_string(next++));
      }
    }
  }
  // Close must report success once every request has been answered.
  EXPECT_TRUE(fixture.engine->close(false));
}

// Callers poll for their reply, and the idle coordinator for the next request, only for a bounded time
// before they sleep. Requests slower than that poll, and callers pausing longer than the coordinator's,
// must still be answered: a wake-up lost between polling and sleeping would hang the caller here.
TEST(CoordinatorTest, EveryReplyArrivesWhetherTheCallerOrTheCoordinatorWasPollingOrAsleep) {
  using std::chrono::microseconds;
  // One hand-off timing: how long the coordinator works and how long the caller pauses before its
  // next request.
  struct Case {
    microseconds work;   // time the coordinator spends inside the request
    microseconds pause;  // time the caller waits before its next request
  };
  // Work and pause range from none to 2000 microseconds on either side, so replies are handed over
  // both while the other party is still polling and after it has gone to sleep.
  const Case cases[] = {{microseconds(0), microseconds(0)},    {microseconds(5), microseconds(0)},
                        {microseconds(0), microseconds(200)},  {microseconds(300), microseconds(0)},
                        {microseconds(300), microseconds(300)}, {microseconds(2000), microseconds(2000)}};
  // Atomic because the main thread changes it between cases while the coordinator reads it in each
  // execution.
  std::atomic<std::int64_t> work_us{0};
  std::atomic<std::uint64_t> executed{0};
  auto services = std::make_shared<FakeServices>();
  services->on_execute = [&](EngineRuntime&, CoreWriteOp&) -> ExecutedOp {
    if (const auto work = work_us.load(); work > 0) std::this_thread::sleep_for(std::chrono::microseconds(work));
    // fetch_add returns the previous count, so replies are numbered 0, 1, 2, … in execution order,
    // which a single submitter can predict.
    return {core_reply::Id{executed.fetch_add(1)}, PublicationLevel::kNone};
  };
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  // Tracks the single submitter's requests across all cases: 6 cases of 20 give 120 before the
  // racing phase.
  std::uint64_t expected = 0;
  for (const Case& c : cases) {
    work_us = c.work.count();
    for (int i = 0; i < 20; ++i) {
      auto reply = expect_reply<core_reply::Id>(engine->submit_core_write_request(label_op("w")));
      // The work and pause values are streamed into the failure message to identify the case.
      ASSERT_TRUE(reply.has_value()) << c.work.count() << " " << c.pause.count();
      EXPECT_EQ(reply->id, expected++);
      if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
    }
  }
  // Two callers racing each other through the same hand-offs.
  work_us = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (!expect_reply<core_reply::Id>(engine->submit_core_write_request(label_op("r")))) ++failures;
        // (i + t) % 50 staggers the two callers' sleeps: thread 0 sleeps at i = 0, 50, 100, thread
        // 1 at i = 49, 99, 149.
        if ((i + t) % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(150));
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  // Two callers of 500 requests each add 1000 executions to the 120 from the timing cases.
  EXPECT_EQ(executed.load(), expected + 1000);
  EXPECT_TRUE(engine->close(false));
}

TEST(CoordinatorTest, QueuedRequestsRunInArrivalOrder) {
  RecordingEngine fixture;
  // The held request occupies the coordinator, so each of the following submissions must wait in
  // the queue.
  std::thread holder = fixture.hold();
  std::vector<std::thread> submitters;
  // The pending count includes the held request: after r0 is queued it is 2, after r19 it is 21.
  for (int i = 0; i < 20; ++i) {
    // The reply is ignored; only the execution order matters here.
    submitters.emplace_back([&, i] { fixture.engine->submit_core_write_request(label_op("r" + std::to_string(i))); });
    // The next one is started only once this one is queued, which fixes the arrival order.
    ASSERT_TRUE(eventually([&] { return fixture.engine->pending_request_count() == std::uint64_t(i) + 2; }));
  }
  fixture.release.open();
  holder.join();
  for (auto& thread : submitters) thread.join();
  std::vector<std::string> expected{"hold"};
  for (int i = 0; i < 20; ++i) expected.push_back("r" + std::to_string(i));
  // The held request ran first, then r0 to r19 exactly as they were queued.
  EXPECT_EQ(fixture.order, expected);
  EXPECT_TRUE(fixture.engine->close(false));
}

TEST(CoordinatorTest, TheSubmitterBeyondTheBoundWaitsForAReply) {
  RecordingEngine fixture;
  std::thread holder = fixture.hold();
  // With the held request executing, 1023 more fill the queue to its bound of 1024 outstanding.
  std::vector<std::thread> submitters;
  // Counting starts at 1 because the held request already takes one of the kCoreWriteQueueCapacity
  // places.
  for (std::uint64_t i = 1; i < kCoreWriteQueueCapacity; ++i) {
    submitters.emplace_back([&] { fixture.engine->submit_core_write_request(label_op("fill")); });
  }
  ASSERT_TRUE(eventually([&] { return fixture.engine->pending_request_count() == kCoreWriteQueueCapacity; }));
  std::atomic<bool> answered{false};
  // The extra submitter is not refused; it blocks until there is room and still gets "ok".
  std::thread extra([&] {
    EXPECT_EQ(reply_text(fixture.engine->submit_core_write_request(label_op("extra"))), "ok");
    answered = true;
  });
  // While the queue is full the extra request is neither answered nor counted, as the unchanged
  // pending count shows.
  EXPECT_TRUE(stays_false([&] { return answered.load(); }));
  EXPECT_EQ(fixture.engine->pending_request_count(), kCoreWriteQueueCapacity);
  fixture.release.open();
  holder.join();
  extra.join();
  for (auto& thread : submitters) thread.join();
  EXPECT_TRUE(answered.load());
  // The extra request could only enter after a place freed up, so it runs behind every fill
  // request.
  EXPECT_EQ(fixture.order.back(), "extra");
  EXPECT_TRUE(fixture.engine->close(false));
}

TEST(CoordinatorTest, AThrowingRequestGetsAnErrorAndTheCoordinatorKeepsServing) {
  auto services = std::make_shared<FakeServices>();
  // Only requests labeled "throw" fault; every other request succeeds with a unit reply.
  services->on_execute = [](EngineRuntime&, CoreWriteOp& op) -> ExecutedOp {
    if (const std::string* name = op_label(op); name && *name == "throw") throw std::runtime_error("boom");
    return {core_reply::Unit{}, PublicationLevel::kNone};
  };
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  // The error names the request's kind and carries the exception's message.
  EXPECT_EQ(reply_text(engine->submit_core_write_request(label_op("throw"))),
            "invalid operation: internal fault in EnsureNodeLabel: boom");
  // The next request is served normally, showing the fault stayed inside its own request.
  EXPECT_EQ(reply_text(engine->submit_core_write_request(label_op("fine"))), "ok");
  EXPECT_EQ(reply_text(engine->submit_core_write_request(label_op("throw"))),
            "invalid operation: internal fault in EnsureNodeLabel: boom");
  // Sync is answered by the coordinator itself, without the services' executor, and still works
  // after the faults.
  EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::Sync{})), "ok");
  EXPECT_TRUE(engine->close(false));
}

TEST(CoordinatorTest, WhenTheCoordinatorDiesEveryQueuedAndLaterRequestIsRefused) {
  RecordingEngine fixture;
  std::atomic<bool> fault_intake{false};
  // The intake hook runs between requests, so throwing here happens outside any request and ends
  // the coordinator thread.
  fixture.services->on_intake = [&]() -> BackgroundIntake {
    if (fault_intake) throw std::runtime_error("intake fault");
    return {};
  };
  std::vector<std::string> replies(3);
  std::string held_reply;
  // The holder's reply is stored and compared after the join because it must equal the death
  // notice.
  std::thread holder([&] { held_reply = reply_text(fixture.engine->submit_core_write_request(label_op("hold"))); });
  ASSERT_TRUE(eventually([&] { return fixture.holding.load(); }));
  std::vector<std::thread> queued;
  for (int i = 0; i < 3; ++i) {
    // Each thread writes its own slot, so no lock is needed.
    queued.emplace_back([&, i] { replies[i] = reply_text(fixture.engine->submit_core_write_request(label_op("q"))); });
  }
  // Four pending: the held request plus the three queued behind it.
  ASSERT_TRUE(eventually([&] { return fixture.engine->pending_request_count() == 4; }));
  // The take-in after the held request faults outside any request: the thread ends.
  fault_intake = true;
  // Opening the gate lets the held request finish; the intake that follows it throws.
  fixture.release.open();
  holder.join();
  for (auto& thread : queued) thread.join();
  const std::string died = "invalid operation: coordinator thread died";
  // Even the held request, whose label was already recorded, gets the death notice instead of
  // "ok".
  EXPECT_EQ(held_reply, died);
  for (const std::string& reply : replies) EXPECT_EQ(reply, died);
  // A submission after the death is refused at once instead of waiting for a thread that no longer
  // exists.
  EXPECT_EQ(reply_text(fixture.engine->submit_core_write_request(label_op("later"))), died);
  // The dead coordinator leaves nothing counted as pending.
  EXPECT_EQ(fixture.engine->pending_request_count(), 0u);
  // Close neither waits for the dead thread's requests nor fails because of it.
  EXPECT_TRUE(fixture.engine->close(true));
}

TEST(CoordinatorTest, ADeferredWriteRunsBeforeEverythingQueuedAfterIt) {
  RecordingEngine fixture;
  // full decides the admission verdict; progress tells the next intake that background work
  // finished.
  std::atomic<bool> full{true};
  std::atomic<bool> progress{false};
  fixture.services->on_admission = [&]() -> WriteAdmission {
    WriteAdmission admission;
    admission.verdict = full ? WriteAdmission::Verdict::kDefer : WriteAdmission::Verdict::kProceed;
    return admission;
  };
  fixture.services->on_intake = [&]() -> BackgroundIntake {
    BackgroundIntake intake;
    // exchange reports taken_in as true at most once each time progress is set.
    intake.taken_in = progress.exchange(false);
    return intake;
  };
  // The recording hook is copied so label requests can still be delegated to it after on_execute
  // is replaced.
  auto base = fixture.services->on_execute;
  fixture.services->on_execute = [&, base](EngineRuntime& runtime, CoreWriteOp& op) -> ExecutedOp {
    // op_label returns null for UpsertNode, so the recording hook would not record it; it is
    // logged here as "upsert".
    if (std::holds_alternative<core_op::UpsertNode>(op)) {
      std::lock_guard lock(fixture.mutex);
      fixture.order.push_back("upsert");
      return {core_reply::Id{0}, PublicationLevel::kNone};
    }
    return base(runtime, op);
  };

  // The writer's UpsertNode needs admission and is deferred while full is true.
  std::thread writer([&] { fixture.engine->submit_core_write_request(core_op::UpsertNode{}); });
  ASSERT_TRUE(eventually([&] { return fixture.engine->pending_request_count() == 1; }));
  // EnsureNodeLabel skips admission, so it could run at once if the coordinator let it pass the
  // deferred write.
  std::thread later([&] { fixture.engine->submit_core_write_request(label_op("later")); });
  ASSERT_TRUE(eventually([&] { return fixture.engine->pending_request_count() == 2; }));
  // A wake-up that finds no finished work leaves the deferred request waiting, and nothing overtakes it.
  fixture.engine->wake_coordinator();
  // Neither the deferred upsert nor the later label request has run.
  EXPECT_TRUE(stays_false([&] {
    std::lock_guard lock(fixture.mutex);
    return !fixture.order.empty();
  }));
  // Both are set before the wake: admission now proceeds and the intake reports work it took in.
  full = false;
  progress = true;
  // Read before the wake so the comparison below shows the completion generation advanced.
  const std::uint64_t generation = fixture.engine->completion_generation();
  fixture.engine->wake_coordinator();
  writer.join();
  later.join();
  // The deferred write ran first, then the request queued after it.
  EXPECT_EQ(fixture.order, (std::vector<std::string>{"upsert", "later"}));
  EXPECT_GT(fixture.engine->completion_generation(), generation);
  EXPECT_TRUE(fixture.engine->close(false));
}

TEST(CoordinatorTest, WriteAdmissionFailureIsTheReplyAndLabelEnsuresAreNeverHeldBack) {
  auto services = std::make_shared<FakeServices>();
  // Every admission fails with the same error.
  services->on_admission = [] {
    WriteAdmission admission;
    admission.verdict = WriteAdmission::Verdict::kFail;
    admission.error = EngineError::invalid_operation("bg flush Build failed for epoch 3 wal 3: disk full");
    return admission;
  };
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  // DeleteNode needs admission, and the admission error becomes its reply word for word.
  EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::DeleteNode{7})),
            "invalid operation: bg flush Build failed for epoch 3 wal 3: disk full");
  // The failed request never reaches the executor.
  EXPECT_EQ(services->executed.load(), 0);
  // EnsureNodeLabel skips admission, so the failing verdict does not hold it back.
  EXPECT_EQ(reply_text(engine->submit_core_write_request(label_op("Person"))), "ok");
  EXPECT_EQ(services->executed.load(), 1);
  EXPECT_TRUE(engine->close(false));
}

TEST(CoordinatorTest, AdmissionAppliesExactlyToTheDataChangingKinds) {
  struct Case {
    CoreWriteOp op;
    bool admitted;
  };
  const Case cases[] = {
      {core_op::EnsureNodeLabel{}, false}, {core_op::EnsureEdgeLabel{}, false}, {core_op::UpsertNode{}, true},
      {core_op::GraphPatch{}, true},       {core_op::CommitTxn{}, true},        {core_op::Prune{}, true},
      {core_op::SetPrunePolicy{}, false},  {core_op::DropGraphSchema{}, false}, {core_op::Sync{}, false},
      {core_op::Compact{}, false},
  };
  // The kind name is streamed so a failure shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(core_write_needs_admission(c.op), c.admitted) << core_write_kind_name(c.op);
}

// Every kind as its declaration must route it: the name diagnostics print, whether write admission is asked,
// and whether it reaches the services' executors (the rest run in the coordinator itself or as maintenance).
TEST(CoordinatorTest, EachKindIsNamedAdmittedAndRoutedAsDeclared) {
  struct Case {
    CoreWriteOp op;
    const char* name;
    bool admitted;
    bool executed;
  };
  const Case cases[] = {
      {core_op::EnsureNodeLabel{}, "EnsureNodeLabel", false, true},
      {core_op::EnsureEdgeLabel{}, "EnsureEdgeLabel", false, true},
      {core_op::UpsertNode{}, "UpsertNode", true, true},
      {core_op::AddNodeLabel{}, "AddNodeLabel", true, true},
      {core_op::RemoveNodeLabel{}, "RemoveNodeLabel", true, true},
      {core_op::UpsertEdge{}, "UpsertEdge", true, true},
      {core_op::BatchUpsertNodes{}, "BatchUpsertNodes", true, true},
      {core_op::BatchUpsertEdges{}, "BatchUpsertEdges", true, true},
      {core_op::DeleteNode{}, "DeleteNode", true, true},
      {core_op::DeleteEdge{}, "DeleteEdge", true, true},
      {core_op::InvalidateEdge{}, "InvalidateEdge", true, true},
      {core_op::GraphPatch{}, "GraphPatch", true, true},
      {core_op::CommitTxn{}, "CommitTxn", true, true},
      {core_op::Prune{}, "Prune", true, true},
      {core_op::SetPrunePolicy{}, "SetPrunePolicy", false, true},
      {core_op::RemovePrunePolicy{}, "RemovePrunePolicy", false, true},
      {core_op::SetNodeSchema{}, "SetNodeSchema", false, true},
      {core_op::DropNodeSchema{}, "DropNodeSchema", false, true},
      {core_op::SetEdgeSchema{}, "SetEdgeSchema", false, true},
      {core_op::DropEdgeSchema{}, "DropEdgeSchema", false, true},
      {core_op::SetGraphSchema{}, "SetGraphSchema", false, true},
      {core_op::AlterGraphSchema{}, "AlterGraphSchema", false, true},
      {core_op::DropGraphSchema{}, "DropGraphSchema", false, true},
      {core_op::EnsureNodePropertyIndex{}, "EnsureNodePropertyIndex", false, true},
      {core_op::DropNodePropertyIndex{}, "DropNodePropertyIndex", false, true},
      {core_op::EnsureEdgePropertyIndex{}, "EnsureEdgePropertyIndex", false, true},
      {core_op::DropEdgePropertyIndex{}, "DropEdgePropertyIndex", false, true},
      {core_op::ReportSecondaryIndexFailure{}, "ReportSecondaryIndexFailure", false, true},
      {core_op::Sync{}, "Sync", false, false},
      {core_op::Flush{}, "Flush", false, false},
      {core_op::BeginIngest{}, "BeginIngest", false, false},
      {core_op::EndIngest{}, "EndIngest", false, false},
      {core_op::Compact{}, "Compact", false, false},
      {core_op::CommitOps{}, "CommitOps", true, true},
  };
  // Ties the table length to the number of CoreWriteOp alternatives at compile time, so a new kind
  // fails the build until it gets a case.
  static_assert(std::extent_v<decltype(cases)> == std::variant_size_v<CoreWriteOp>, "a case for every kind");
  // A set of variant indices: its size equals the case count only if no kind appears twice, so
  // with the static_assert each kind appears exactly once.
  std::set<std::size_t> covered;
  for (const Case& c : cases) covered.insert(c.op.index());
  EXPECT_EQ(covered.size(), std::size(cases));

  auto services = std::make_shared<FakeServices>();
  std::atomic<int> admissions{0};
  // Counts admission calls; the default WriteAdmission lets every request through, as the "ok"
  // replies show.
  services->on_admission = [&] {
    ++admissions;
    return WriteAdmission{};
  };
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(core_write_kind_name(c.op), c.name);
    EXPECT_EQ(core_write_needs_admission(c.op), c.admitted);
    // Counters are read before each request so only that request's executions and admissions are
    // compared.
    const int executed_before = services->executed.load();
    const int admissions_before = admissions.load();
    // Every kind, default-constructed and run on these services, replies "ok".
    EXPECT_EQ(reply_text(engine->submit_core_write_request(c.op)), "ok");
    EXPECT_EQ(services->executed.load() - executed_before, c.executed ? 1 : 0);
    EXPECT_EQ(admissions.load() - admissions_before, c.admitted ? 1 : 0);
  }
  EXPECT_TRUE(engine->close(false));
}

// A reply of another kind than the request answers with is the caller's internal fault, naming what the
// caller expected; an error reply stays the caller's error.
TEST(CoordinatorTest, AnUnexpectedReplyKindIsAnInternalFault) {
  auto services = std::make_shared<FakeServices>();
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  // These services answer every maintenance request with compaction stats, a flush included: the caller
  // gets the engine's own fault as an error, never a reply of the wrong kind.
  auto flushed = expect_reply<core_reply::Segment>(engine->submit_core_write_request(core_op::Flush{}),
                                                   "flush must return optional segment info");
  ASSERT_FALSE(flushed);
  // The kind is InternalFault even though the displayed text begins with "invalid operation".
  EXPECT_EQ(flushed.error().kind(), ErrorKind::InternalFault);
  EXPECT_EQ(flushed.error().display(),
            "invalid operation: unexpected coordinator reply: flush must return optional segment info");
  // expect_unit_reply is fed a Bool reply directly, without the engine, and rejects it as the
  // wrong kind.
  auto synced = expect_unit_reply(core_reply::Bool{true}, "sync must return unit");
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().kind(), ErrorKind::InternalFault);
  // An error reply passes through with its own text, not wrapped as an unexpected-reply fault.
  auto refused = expect_unit_reply(error_reply(EngineError::database_closed()), "sync must return unit");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), EngineError::database_closed().display());
  // Compact gets the Compaction reply it expects, so it succeeds.
  auto compacted = expect_reply<core_reply::Compaction>(engine->submit_core_write_request(core_op::Compact{}));
  EXPECT_TRUE(compacted.has_value());
  EXPECT_TRUE(engine->close(false));
}

TEST(CoordinatorTest, FailureNoticeKeys) {
  struct Case {
    std::uint8_t target;
    std::optional<EngineError> error;
    std::uint8_t code;
    std::optional<std::string> reason;
  };
  // The expected reasons show: no error gives no reason, ENOENT gives none but EACCES gives its
  // display text, target 2 keeps its message with the outer spaces trimmed, and target 3 gets the
  // "compound secondary index unavailable: " prefix.
  const Case cases[] = {
      {0, std::nullopt, 0, std::nullopt},
      {1, EngineError::io_errno(ENOENT), 2, std::nullopt},
      {0, EngineError::corrupt_record("bad sidecar"), 1, "corrupt record: bad sidecar"},
      {1, EngineError::io_errno(EACCES), 3, EngineError::io_errno(EACCES).display()},
      {2, EngineError::invalid_operation("compound secondary index unavailable:  stale fingerprint "), 5,
       "compound secondary index unavailable:  stale fingerprint"},
      {3, EngineError::corrupt_record("truncated"), 7,
       "compound secondary index unavailable: corrupt record: truncated"},
  };
  for (const Case& c : cases) {
    // The index id 42 is carried into the key unchanged in every case.
    SecondaryIndexFailureKey key = make_secondary_index_failure_key(c.target, 42, c.error);
    EXPECT_EQ(key.code, c.code);
    EXPECT_EQ(key.index_id, 42u);
    EXPECT_EQ(key.reason, c.reason);
  }
}

TEST(CoordinatorTest, AnIndexFailureIsQueuedOnceUntilExecuted) {
  RecordingEngine fixture;
  std::atomic<int> notices{0};
  auto base = fixture.services->on_execute;
  // Notices are counted and answered with unit; they are not recorded in order.
  fixture.services->on_execute = [&, base](EngineRuntime& runtime, CoreWriteOp& op) -> ExecutedOp {
    if (std::holds_alternative<core_op::ReportSecondaryIndexFailure>(op)) {
      ++notices;
      return {core_reply::Unit{}, PublicationLevel::kNone};
    }
    return base(runtime, op);
  };
  // The coordinator is held so the notices stay queued instead of running.
  std::thread holder = fixture.hold();
  const auto error = std::optional(EngineError::corrupt_record("bad"));
  fixture.engine->report_secondary_index_failure(0, 9, error);
  // The identical second report is dropped: pending is 2, the held request plus one notice.
  fixture.engine->report_secondary_index_failure(0, 9, error);
  EXPECT_EQ(fixture.engine->pending_request_count(), 2u);
  // A different reason is a different notice.
  fixture.engine->report_secondary_index_failure(0, 9, std::nullopt);
  // Without an error the key differs, so this notice is queued as well.
  EXPECT_EQ(fixture.engine->pending_request_count(), 3u);
  fixture.release.open();
  holder.join();
  ASSERT_TRUE(eventually([&] { return fixture.engine->pending_request_count() == 0; }));
  // Two distinct notices ran; the duplicate never did.
  EXPECT_EQ(notices.load(), 2);
  // Once the earlier notice has run, the same key can be queued and executed again.
  fixture.engine->report_secondary_index_failure(0, 9, error);
  ASSERT_TRUE(eventually([&] { return notices.load() == 3; }));
  EXPECT_TRUE(fixture.engine->close(false));
}

TEST(CoordinatorTest, IngestModeSavesTheCompactionSettingOnceAndEndIngestRestoresIt) {
  auto services = std::make_shared<FakeServices>();
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  // Reads the setting through lock_runtime, which gives access to the runtime from the test
  // thread.
  const auto setting = [&] {
    RuntimeAccess access = engine->lock_runtime();
    return access.runtime->flush_options.compact_after_n_flushes;
  };
  // The test runtime starts with compaction after every 4 flushes.
  ASSERT_EQ(setting(), 4u);
  EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::BeginIngest{})), "ok");
  // A second BeginIngest keeps the saved 4; the restore below would give 0 if it had saved the
  // already-cleared value.
  EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::BeginIngest{})), "ok");
  EXPECT_EQ(setting(), 0u);
  EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::EndIngest{})), "ok");
  EXPECT_EQ(setting(), 4u);
  // Without a saved value EndIngest leaves the setting alone.
  EXPECT_EQ(reply_text(engine->submit_core_write_request(core_op::EndIngest{})), "ok");
  // The second EndIngest found no saved value, so the setting is still 4.
  EXPECT_EQ(setting(), 4u);
  EXPECT_TRUE(engine->close(false));
}

TEST(CoordinatorTest, ACommitAskingForItsViewGetsTheViewPublishedRightAfterIt) {
  auto services = std::make_shared<FakeServices>();
  // Each execution bumps published_seq, and kReuseCatalog has a view published after it, here with
  // sequence 1.
  services->on_execute = [](EngineRuntime& runtime, CoreWriteOp&) -> ExecutedOp {
    runtime.published_seq += 1;
    return {core_reply::TxnCommit{}, PublicationLevel::kReuseCatalog};
  };
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  auto reply = expect_reply<core_reply::TxnCommitWithView>(
      engine->submit_core_write_request(core_op::CommitTxn{.txn = nullptr, .want_read_view = true}));
  ASSERT_TRUE(reply.has_value());
  ASSERT_NE(reply->view, nullptr);
  EXPECT_EQ(reply->view->published_seq(), 1u);
  // The returned view is the same object as the engine's current view, the one published right
  // after the commit.
  EXPECT_EQ(reply->view, engine->current_view());
  // Without the flag the plain reply comes back.
  EXPECT_TRUE(expect_reply<core_reply::TxnCommit>(engine->submit_core_write_request(core_op::CommitTxn{})));
  EXPECT_TRUE(engine->close(false));
}

TEST(CoordinatorTest, APublicationFailureReplacesASuccessfulReplyAndLeavesTheViewAlone) {
  auto services = std::make_shared<FakeServices>();
  services->on_execute = [](EngineRuntime& runtime, CoreWriteOp&) -> ExecutedOp {
    // The policy names the label "Ghost", which the manifest lacks, and kRebuildSources makes the
    // publication check it.
    runtime.manifest.prune_policies["old"] =
        PrunePolicy{.max_age_ms = 10, .max_weight = std::nullopt, .label = "Ghost"};
    return {core_reply::Unit{}, PublicationLevel::kRebuildSources};
  };
  EngineHandle engine = DatabaseEngine::start(make_test_runtime(), services);
  const auto before = engine->current_view();
  // The failed publication's manifest error replaces the executor's unit reply.
  EXPECT_EQ(reply_text(engine->submit_core_write_request(label_op("x"))),
            "manifest error: prune policy references missing node label 'Ghost'");
  // The current view is still the same object as before the failed publication.
  EXPECT_EQ(engine->current_view(), before);
  EXPECT_TRUE(engine->close(false));
}

}  // namespace
}  // namespace velvaroot
