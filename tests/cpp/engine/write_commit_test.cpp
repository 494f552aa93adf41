// The commit of planned writes: what is refused before anything is logged, what happens when the log or
// flush control fails, and what survives flush and reopen.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_io_fault.hpp"
#include "engine/write/write_commit.hpp"
#include "engine/write/write_plan.hpp"
#include "segment/degree_cache.hpp"
#include "wal/wal_writer.hpp"
#include "write_testing.hpp"

namespace velvaroot {
namespace {

using namespace testing;

ExecutedOp commit_by_hand(EngineHandle& engine, std::vector<WalOp> ops) {
  RuntimeAccess access = engine->lock_runtime();
  PlannedWrite plan = begin_planned_write(*access.runtime);
  plan.ops = std::move(ops);
  plan.run_flush_control = true;
  ExecutedOp done = commit_planned_write(*access.runtime, nullptr, std::move(plan));
  if (!engine->publish_read_view(*access.runtime, done.level)) ADD_FAILURE() << "publish failed";
  return done;
}

WalOp node_with_label(LabelId label, std::string key) {
  NodeRecord record;
  record.id = 50;
  record.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{label});
  record.key = std::move(key);
  return WalOp::Node{std::move(record)};
}

// Whatever applying could refuse is refused before the first byte is logged, so that a logged commit is
// always applied whole.
TEST(WriteCommitTest, LabelTokensAreCheckedBeforeLogging) {
  const std::string dir = make_temp_dir();
  EngineHandle engine = open_or_die(dir, immediate_options());
  ASSERT_EQ(value_or_die(ensure_node_label(as_database(engine), "A")), 1u);
  ASSERT_EQ(value_or_die(ensure_edge_label(as_database(engine), "E")), 1u);
  const std::uint64_t log = log_bytes(dir);
  const SeqNo seq = published_seq(engine);
  struct Case {
    std::vector<WalOp> ops;
    std::string outcome;
  };
  std::vector<Case> cases;
  cases.push_back({{WalOp::EnsureNodeLabel{"A", 5}},
                   "invalid operation: node label token conflict: label 'A' already has label_id 1, not 5"});
  cases.push_back({{WalOp::EnsureNodeLabel{"B", 1}},
                   "invalid operation: node label token conflict: label_id 1 is assigned to both 'A' and 'B'"});
  cases.push_back({{WalOp::EnsureNodeLabel{"B", 2}, WalOp::EnsureNodeLabel{"C", 2}},
                   "invalid operation: node label token conflict: label_id 2 is assigned to both 'B' and 'C'"});
  cases.push_back({{WalOp::EnsureEdgeLabel{"F", 0}}, "invalid operation: edge-label token ID 0 is reserved"});
  // A record may only use a token that exists before it in the commit.
  cases.push_back({{node_with_label(2, "k"), WalOp::EnsureNodeLabel{"B", 2}},
                   "invalid operation: node label_id 2 does not exist in the node label catalog"});
  cases.push_back({{WalOp::EnsureEdgeLabel{"F", 2}, edge_op(1, 2, 3)},
                   "invalid operation: edge-label label_id 3 does not exist in the edge-label catalog"});
  for (Case& c : cases) {
    ExecutedOp done = commit_by_hand(engine, std::move(c.ops));
    EXPECT_EQ(reply_text(done.reply), c.outcome);
    EXPECT_EQ(done.level, PublicationLevel::kNone);
  }
  EXPECT_EQ(log_bytes(dir), log);
  EXPECT_EQ(published_seq(engine), seq);
  EXPECT_FALSE(node_label_token(engine, "B"));
  // A consistent plan with a new token ahead of its use goes through.
  ExecutedOp done = commit_by_hand(engine, {WalOp::EnsureNodeLabel{"B", 2}, node_with_label(2, "k")});
  EXPECT_EQ(reply_text(done.reply), "ok");
  EXPECT_EQ(done.level, PublicationLevel::kNewCatalog);
  EXPECT_EQ(node_of(engine, 50)->key, "k");
  EXPECT_EQ(published_seq(engine), seq + 2);
}

// A large plan's frames are encoded beside the checks that run before logging. Whatever it is refused with
// must be what the same plan at a small size is refused with (a check's refusal before an op that cannot
// be encoded), and nothing of it may reach the log; a plan that passes is logged whole, in either log
// mode.
TEST(WriteCommitTest, ALargePlanIsRefusedAsASmallOneAndLoggedWhole) {
  for (const bool immediate : {true, false}) {
    SCOPED_TRACE(immediate ? "immediate" : "group commit");
    const std::string dir = make_temp_dir();
    const DbOptions options = immediate ? immediate_options() : DbOptions{};
    EngineHandle engine = open_or_die(dir, options);
    ASSERT_EQ(value_or_die(ensure_node_label(as_database(engine), "A")), 1u);
    ASSERT_EQ(value_or_die(ensure_edge_label(as_database(engine), "E")), 1u);
    const std::uint64_t log = log_bytes(dir);
    const SeqNo seq = published_seq(engine);
    const std::string unknown_label =
        "invalid operation: edge-label label_id 3 does not exist in the edge-label catalog";
    const std::string unencodable = "serialization error: string too long: 70000 bytes (max 65535)";
    const WalOp long_key = node_with_label(1, std::string(70000, 'k'));
    struct Case {
      // Ops replaced in a plan of valid edges, by position from its end.
      std::vector<std::pair<std::size_t, WalOp>> replaced;
      std::string outcome;
    };
    const Case cases[] = {
        {{{1, edge_op(1, 2, 3, 1)}}, unknown_label},
        {{{2, long_key}}, unencodable},
        // The op that cannot be encoded comes first, the check's refusal still wins.
        {{{9, long_key}, {1, edge_op(1, 2, 3, 1)}}, unknown_label},
    };
    for (const std::size_t size : {std::size_t{10}, kWalParallelEncodeMinOps + 10}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome + " at size " + std::to_string(size));
        std::vector<WalOp> ops;
        for (std::size_t i = 0; i < size; ++i) ops.push_back(edge_op(1 + i % 7, 1 + i % 11, 1, 1 + i));
        for (const auto& [from_end, op] : c.replaced) ops[size - from_end] = op;
        ExecutedOp done = commit_by_hand(engine, std::move(ops));
        EXPECT_EQ(reply_text(done.reply), c.outcome);
        EXPECT_EQ(done.level, PublicationLevel::kNone);
        EXPECT_EQ(log_bytes(dir), log);
        EXPECT_EQ(published_seq(engine), seq);
      }
    }
    const std::size_t count = kWalParallelEncodeMinOps + 10;
    std::vector<WalOp> ops;
    for (std::size_t i = 0; i < count; ++i) ops.push_back(edge_op(1 + i % 7, 1 + i % 11, 1, 1 + i));
    ExecutedOp done = commit_by_hand(engine, std::move(ops));
    EXPECT_EQ(reply_text(done.reply), "ok");
    EXPECT_EQ(published_seq(engine), seq + count);
    ASSERT_TRUE(engine->close(/*force=*/false));
    engine = open_or_die(dir, options);
    for (const EdgeId id : {EdgeId{1}, EdgeId{count}}) {
      const std::optional<EdgeRecord> edge = edge_of(engine, id);
      ASSERT_TRUE(edge) << id;
      EXPECT_EQ(edge->from, 1 + (id - 1) % 7);
      EXPECT_EQ(edge->to, 1 + (id - 1) % 11);
    }
    EXPECT_FALSE(edge_of(engine, count + 1));
  }
}

TEST(WriteCommitTest, AStoppedWritePathRefusesEveryWriteUntilReopen) {
  const std::string dir = make_temp_dir();
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    ASSERT_TRUE(upsert_node(as_database(engine), node_input({"A"}, "kept")));
    {
      RuntimeAccess access = engine->lock_runtime();
      access.runtime->write_path_failure = EngineError::invalid_operation("write path stopped: test");
    }
    const std::uint64_t log = log_bytes(dir);
    EXPECT_EQ(error_text(upsert_node(as_database(engine), node_input({"A"}, "x"))),
              "invalid operation: write path stopped: test");
    EXPECT_EQ(error_text(commit(engine, {WalOp::DeleteNode{1, 1}})), "invalid operation: write path stopped: test");
    EXPECT_EQ(error_text(delete_node(as_database(engine), 1)), "invalid operation: write path stopped: test");
    EXPECT_EQ(log_bytes(dir), log);
    ASSERT_TRUE(engine->close(/*force=*/true));
  }
  EngineHandle engine = open_or_die(dir, immediate_options());
  EXPECT_EQ(node_of(engine, 1)->key, "kept");
  EXPECT_TRUE(upsert_node(as_database(engine), node_input({"A"}, "x")));
}

// The freeze that flush control runs after a commit fails: the commit stands and is reported as done, the
// failure goes to the next write, and the write after that proceeds.
TEST(WriteCommitTest, FlushControlFailureIsNotTheWritesFailure) {
  const std::string dir = make_temp_dir();
  FaultInjectingFileSystem fs;
  DbOptions options = immediate_options();
  options.memtable_flush_threshold = 1;
  {
    EngineHandle engine = open_or_die(dir, options, fs);
    fs.inject(FileFault::on(FileOpKind::Rename).on_path("manifest"));
    const NodeId first = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "first")));
    EXPECT_EQ(node_of(engine, first)->key, "first");
    auto reported = upsert_node(as_database(engine), node_input({"A"}, "second"));
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().kind(), ErrorKind::IoError);
    const NodeId third = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "third")));
    EXPECT_EQ(third, first + 1);
    ASSERT_TRUE(engine->close(/*force=*/true));
  }
  EngineHandle engine = open_or_die(dir, options, fs);
  EXPECT_EQ(node_of(engine, 1)->key, "first");
  EXPECT_EQ(node_of(engine, 2)->key, "third");
  EXPECT_FALSE(node_of(engine, 3));
}

// Injects one fault, at the first after-append step of the given kind, and removes the hook at scope end.
class InjectAfterAppend {
 public:
  explicit InjectAfterAppend(AfterAppendGuard::Step at) {
    set_after_append_fault_hook([this, at](AfterAppendGuard::Step step) {
      if (step != at || fired_) return;
      fired_ = true;
      throw std::runtime_error("injected");
    });
  }
  ~InjectAfterAppend() { set_after_append_fault_hook(nullptr); }
  bool fired() const { return fired_; }

 private:
  bool fired_ = false;
};

// Once a write is in the log it has happened and comes back at every reopen: a fault after the append
// (applying it, flush control, publishing its view) is never reported as the write's failure, or the
// caller would retry and duplicate it. Applying leaves memory behind the log, so the write path stops until
// reopen; the other faults are reported once, to the next write.
TEST(WriteCommitTest, AFaultAfterTheLogAppendNeverFailsTheWrite) {
  using Step = AfterAppendGuard::Step;
  struct Case {
    const char* name;
    Step step;
    std::string next_write;
    bool write_path_stops;
  };
  const std::vector<Case> cases = {
      {"apply", Step::Apply,
       "invalid operation: write path stopped: a logged commit could not be applied (invalid operation: applying a "
       "logged commit failed: injected); reopen the database",
       true},
      {"flush control", Step::FlushControl, "invalid operation: injected", false},
      {"publish", Step::Publish, "invalid operation: injected", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = make_temp_dir();
    {
      EngineHandle engine = open_or_die(dir, immediate_options());
      ASSERT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"A"}, "before"))), 1u);
      {
        InjectAfterAppend fault(c.step);
        auto durable = upsert_node(as_database(engine), node_input({"A"}, "durable"));
        ASSERT_TRUE(fault.fired());
        ASSERT_TRUE(durable) << durable.error().display();
        EXPECT_EQ(*durable, 2u);
      }
      auto next = upsert_node(as_database(engine), node_input({"A"}, "next"));
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().display(), c.next_write);
      // The engine's own fault, not the caller's: shown as an invalid operation, told apart by its kind.
      EXPECT_EQ(next.error().kind(), ErrorKind::InternalFault);
      auto after = upsert_node(as_database(engine), node_input({"A"}, "after"));
      if (c.write_path_stops) {
        EXPECT_EQ(error_text(after), c.next_write);
      } else {
        EXPECT_EQ(value_or_die(std::move(after)), 3u);
        EXPECT_EQ(node_of(engine, 2)->key, "durable");
      }
      ASSERT_TRUE(engine->close(/*force=*/true));
    }
    EngineHandle engine = open_or_die(dir, immediate_options());
    EXPECT_EQ(node_of(engine, 2)->key, "durable");
    EXPECT_EQ(node_of(engine, 3).has_value(), !c.write_path_stops);
  }
}

// Immediate mode: a commit whose sync failed was refused, so it must not come back at the next open.
TEST(WriteCommitTest, ImmediateSyncFailureLeavesNothingToReplay) {
  const std::string dir = make_temp_dir();
  FaultInjectingFileSystem fs;
  {
    EngineHandle engine = open_or_die(dir, immediate_options(), fs);
    ASSERT_TRUE(upsert_node(as_database(engine), node_input({"A"}, "before")));
    fs.inject(FileFault::on(FileOpKind::Sync).on_path(".wal"));
    auto single = upsert_node(as_database(engine), node_input({"A"}, "refused"));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().kind(), ErrorKind::IoError);
    fs.inject(FileFault::on(FileOpKind::Sync).on_path(".wal"));
    auto batch = batch_upsert_nodes(as_database(engine), {node_input({"New"}, "b1"), node_input({"New"}, "b2")});
    ASSERT_FALSE(batch);
    EXPECT_FALSE(node_label_token(engine, "New"));
    // The refused writes took no id: the next node gets the one the first refused write had planned.
    EXPECT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"A"}, "after"))), 2u);
  }
  fs.simulate_crash();
  EngineHandle engine = open_or_die(dir, immediate_options(), fs);
  EXPECT_EQ(node_of(engine, 1)->key, "before");
  EXPECT_EQ(node_of(engine, 2)->key, "after");
  EXPECT_FALSE(node_of(engine, 3));
  EXPECT_FALSE(node_label_token(engine, "New"));
  EXPECT_EQ(value_or_die(upsert_node(as_database(engine), node_input({"A"}, "refused"))), 3u);
}

// Version sequences are part of a record's identity for transaction conflict checks: a flush or a reopen
// must not change them.
TEST(WriteCommitTest, RecordSequencesSurviveFlushAndReopen) {
  const std::string dir = make_temp_dir();
  NodeRecord node;
  EdgeRecord edge;
  NodeRecord logged;
  {
    EngineHandle engine = open_or_die(dir, immediate_options());
    const NodeId id = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "k")));
    const EdgeId e = value_or_die(upsert_edge(as_database(engine), edge_input(id, id, "E")));
    ASSERT_TRUE(upsert_node(as_database(engine), node_input({"A"}, "other")));
    node = *node_of(engine, id);
    edge = *edge_of(engine, e);
    EXPECT_GT(node.seq, 0u);
    EXPECT_GT(edge.seq, node.seq);
    ASSERT_TRUE(flush_now(engine));
    EXPECT_EQ(*node_of(engine, id), node);
    EXPECT_EQ(*edge_of(engine, e), edge);
    // Left in the log by a forced close: replay gives it the sequence of its frame.
    const NodeId logged_id = value_or_die(upsert_node(as_database(engine), node_input({"A"}, "logged")));
    logged = *node_of(engine, logged_id);
    ASSERT_TRUE(engine->close(/*force=*/true));
  }
  EngineHandle engine = open_or_die(dir, immediate_options());
  EXPECT_EQ(*node_of(engine, node.id), node);
  EXPECT_EQ(*edge_of(engine, edge.id), edge);
  EXPECT_EQ(*node_of(engine, logged.id), logged);
  // Later writes continue above every sequence seen before.
  ASSERT_TRUE(upsert_node(as_database(engine), node_input({"A"}, "k")));
  EXPECT_GT(node_of(engine, node.id)->seq, logged.seq);
}

// Two ops on one edge in one commit: the second op's degree change starts from the first op's version.
TEST(WriteCommitTest, DegreeDeltasFollowEveryOpOfACommit) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  GraphPatchRequest patch;
  patch.upsert_edges = {edge_input(1, 2, "E", {}, 0.5f)};
  patch.invalidate_edges = {{1, 55}};
  ASSERT_EQ(value_or_die(graph_patch(as_database(engine), std::move(patch))).edge_ids, (std::vector<EdgeId>{1}));
  const auto degree_of = [&](NodeId node) -> NodeDegreeDelta {
    auto guard = engine->begin_read();
    const NodeDegreeDelta* found = guard->view().core->active_degree_cache->find(node);
    return found != nullptr ? *found : NodeDegreeDelta{};
  };
  // Only the invalidated version counts: no longer valid, so no degree, but bounded in time. Had the second
  // op started from the committed state (no edge), the first version would still be counted.
  EXPECT_EQ(degree_of(1).out_count, 0);
  EXPECT_EQ(degree_of(1).out_weight_sum, 0.0);
  EXPECT_EQ(degree_of(1).time_bounded_count, 1);
  EXPECT_EQ(degree_of(2).in_count, 0);
  EXPECT_EQ(degree_of(2).time_bounded_count, 1);
  // Replaced and then deleted in one patch: nothing remains.
  GraphPatchRequest second;
  second.invalidate_edges = {{1, INT64_MAX}};
  second.delete_edge_ids = {1};
  ASSERT_TRUE(graph_patch(as_database(engine), std::move(second)));
  EXPECT_TRUE(degree_of(1).is_zero());
  EXPECT_TRUE(degree_of(2).is_zero());

  // A batch writing one new edge several times among edges written once: each version replaces the one
  // before it, and the edges written once count once.
  DbOptions unique = immediate_options();
  unique.edge_uniqueness = true;
  EngineHandle batched = open_or_die(make_temp_dir(), unique);
  const auto ids = value_or_die(batch_upsert_edges(
      as_database(batched),
      {edge_input(5, 6, "E", {}, 0.5f), edge_input(5, 7, "E", {}, 1.0f), edge_input(5, 6, "E", {}, 2.0f),
       edge_input(8, 5, "E", {}, 4.0f), edge_input(5, 6, "E", {}, 3.0f)}));
  ASSERT_EQ(ids[0], ids[4]);
  const auto batched_degree = [&](NodeId node) -> NodeDegreeDelta {
    auto guard = batched->begin_read();
    const NodeDegreeDelta* found = guard->view().core->active_degree_cache->find(node);
    return found != nullptr ? *found : NodeDegreeDelta{};
  };
  EXPECT_EQ(batched_degree(5).out_count, 2);
  EXPECT_EQ(batched_degree(5).out_weight_sum, 4.0);
  EXPECT_EQ(batched_degree(5).in_count, 1);
  EXPECT_EQ(batched_degree(5).in_weight_sum, 4.0);
  EXPECT_EQ(batched_degree(6).in_count, 1);
  EXPECT_EQ(batched_degree(6).in_weight_sum, 3.0);
  EXPECT_EQ(batched_degree(7).in_count, 1);
  EXPECT_EQ(batched_degree(8).out_count, 1);
}

// A commit of thousands of edge ops gathers its degree changes beside the memtable apply that takes its
// records over. Its cache must equal the one the same changes leave when committed one request at a time:
// new edges (self loops and time-bounded ones among them), triples written again within the batch, and
// committed edges invalidated and deleted. Weights are small binary fractions, so every sum is exact in
// either order.
TEST(WriteCommitTest, ALargeCommitsDegreeChangesMatchOneRequestAtATime) {
  DbOptions options = immediate_options();
  options.edge_uniqueness = true;
  EngineHandle batched = open_or_die(make_temp_dir(), options);
  EngineHandle single = open_or_die(make_temp_dir(), options);
  constexpr NodeId kNodes = 97;
  constexpr std::int64_t kFarFuture = std::int64_t{1} << 60;
  const auto nth_edge = [&](std::size_t i) {
    EdgeInput input = edge_input(1 + (i * 7) % kNodes, 1 + (i * 13) % kNodes, i % 5 == 0 ? "F" : "E", {},
                                 0.5f * static_cast<float>(1 + i % 4));
    if (i % 11 == 0) input.to = input.from;
    if (i % 9 == 0) {
      input.valid_from = 10;
      input.valid_to = kFarFuture;
    }
    if (i % 17 == 0) input.valid_to = 20;
    return input;
  };
  // Committed before the large batch, in both databases.
  std::vector<EdgeId> committed;
  for (std::size_t i = 0; i < 300; ++i) {
    const EdgeId id = value_or_die(upsert_edge(as_database(single), nth_edge(i)));
    ASSERT_EQ(value_or_die(upsert_edge(as_database(batched), nth_edge(i))), id);
    committed.push_back(id);
  }
  GraphPatchRequest patch;
  // A triple comes back every 485 indices (97 nodes, 5 labels) unless one of the two is a self loop: the
  // batch updates edges committed above and edges it wrote itself.
  for (std::size_t i = 300; i < 3300; ++i) patch.upsert_edges.push_back(nth_edge(i));
  for (std::size_t k = 0; k < committed.size(); k += 3) patch.invalidate_edges.push_back({committed[k], 55});
  for (std::size_t k = 1; k < committed.size(); k += 5) patch.delete_edge_ids.push_back(committed[k]);
  for (const EdgeInput& input : patch.upsert_edges) ASSERT_TRUE(upsert_edge(as_database(single), input));
  for (const EdgeInvalidation& item : patch.invalidate_edges) {
    ASSERT_TRUE(invalidate_edge(as_database(single), item.edge_id, item.valid_to));
  }
  for (const EdgeId id : patch.delete_edge_ids) ASSERT_TRUE(delete_edge(as_database(single), id));
  ASSERT_TRUE(graph_patch(as_database(batched), std::move(patch)));

  const auto degree_of = [](EngineHandle& engine, NodeId node) -> NodeDegreeDelta {
    auto guard = engine->begin_read();
    const NodeDegreeDelta* found = guard->view().core->active_degree_cache->find(node);
    return found != nullptr ? *found : NodeDegreeDelta{};
  };
  std::size_t nodes_with_edges = 0;
  for (NodeId node = 1; node <= kNodes; ++node) {
    SCOPED_TRACE(node);
    const NodeDegreeDelta expected = degree_of(single, node);
    EXPECT_EQ(degree_of(batched, node), expected);
    if (!expected.is_zero()) ++nodes_with_edges;
  }
  EXPECT_EQ(nodes_with_edges, kNodes);
}

TEST(WriteCommitTest, PlannerRefusesKindsItDoesNotPlan) {
  EngineHandle engine = open_or_die(make_temp_dir(), immediate_options());
  RuntimeAccess access = engine->lock_runtime();
  CoreWriteOp op = core_op::Sync{};
  EXPECT_FALSE(is_planned_write_kind(op));
  EXPECT_EQ(reply_text(plan_write_request(*access.runtime, op).reply),
            "invalid operation: request does not use the planner write path");
  WriteCounters counters{.next_node_id = UINT64_MAX, .next_edge_id = UINT64_MAX};
  EXPECT_EQ(error_text(allocate_node_id(counters)), "invalid operation: node id counter overflow");
  EXPECT_EQ(error_text(allocate_edge_id(counters)), "invalid operation: edge id counter overflow");
}

}  // namespace
}  // namespace velvaroot
