// Write transaction commits: what a commit writes and reports, the conflicts with commits made after the
// transaction began (also when those were flushed into segments), the all-or-nothing outcome of a failed
// commit, deletion cascades and the operation cap, record replacements and watched records.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/database.hpp"
#include "engine/read/read_view.hpp"
#include "engine/write/write_commit.hpp"
#include "txn_testing.hpp"

namespace velvaroot {
namespace {

using testing::alias_ref;
using testing::edge_alias_ref;
using testing::edge_upsert;
using testing::node_upsert;
using testing::prop_v;
using testing::TxnFixture;

// Shares TxnFixture's helpers: db_, begin, create_node, create_edge, commit_ops, read_node,
// read_edge and reopen.
class TxnCommitTest : public TxnFixture {};

TEST_F(TxnCommitTest, ACommitWritesItsOperationsInOrderAndReportsIdsAndLocalReferences) {
  // Created before begin(), so the transaction's new nodes get the next ids, seed + 1 and seed +
  // 2.
  const NodeId seed = create_node({"L"}, "seed");
  WriteTxn txn = begin();
  // The final deletion names node "a" by key, reaching the node created earlier in the same
  // transaction, and takes the first edge with it.
  ASSERT_TRUE(txn.stage({
      node_upsert({"L"}, "a"),                                          // Slot(0)
      node_upsert({"L", "M"}, "b", "b", 2),                             // Alias("b")
      edge_upsert(TxnNodeRef::local(TxnLocalRef::of_slot(0)), alias_ref("b"), "R"),  // Slot(1)
      edge_upsert(alias_ref("b"), TxnNodeRef::id(seed), "R", "e", 3),  // Alias("e")
      txn_op::DeleteNode{TxnNodeRef::by_key("L", "a")},
  }));
  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  const NodeId a = seed + 1;
  const NodeId b = seed + 2;
  // node_ids lists every node the commit created in staging order, including "a", which the same
  // commit then deleted.
  EXPECT_EQ(result->node_ids, (std::vector<NodeId>{a, b}));
  ASSERT_EQ(result->edge_ids.size(), 2u);
  // Edge ids are handed out consecutively in staging order.
  EXPECT_EQ(result->edge_ids[1], result->edge_ids[0] + 1);
  const std::vector<std::pair<TxnLocalRef, NodeId>> node_aliases(result->node_aliases.begin(),
                                                                   result->node_aliases.end());
  // The vector comparison is order-sensitive: node_aliases iterates Slot(0) before Alias("b").
  EXPECT_EQ(node_aliases, (std::vector<std::pair<TxnLocalRef, NodeId>>{{TxnLocalRef::of_slot(0), a},
                                                                        {TxnLocalRef::of_alias("b"), b}}));
  // Slot numbers count the unnamed operations across nodes and edges in order: the node "a" is
  // slot 0, the first edge slot 1.
  EXPECT_EQ(result->edge_aliases.at(TxnLocalRef::of_slot(1)), result->edge_ids[0]);
  EXPECT_EQ(result->edge_aliases.at(TxnLocalRef::of_alias("e")), result->edge_ids[1]);

  EXPECT_FALSE(read_node(TxnNodeRef::id(a)).has_value());
  // Node b is found under its second label M as well.
  auto node_b = read_node(TxnNodeRef::by_key("M", "b"));
  ASSERT_TRUE(node_b.has_value());
  EXPECT_EQ(node_b->id, b);
  EXPECT_EQ(prop_v(node_b->props), 2);
  // The edge from the deleted node went with it; the other stayed.
  EXPECT_FALSE(read_edge(TxnEdgeRef::id(result->edge_ids[0])).has_value());
  auto e = read_edge(TxnEdgeRef::id(result->edge_ids[1]));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->from, TxnNodeRef::id(b));
  EXPECT_EQ(prop_v(e->props), 3);
  // With no explicit validity start, the edge's valid_from equals its creation time.
  EXPECT_EQ(e->valid_from, e->created_at);
}

TEST_F(TxnCommitTest, ChangesCommittedAfterBeginFailTheCommitEvenOnceFlushed) {
  struct Case {
    const char* name;
    // Stages the transaction's dependent operation; returns nothing.
    std::function<void(WriteTxn&, NodeId, NodeId, EdgeId)> stage;
    // The competing commit, made after the transaction began.
    std::function<void(NodeId, NodeId, EdgeId)> compete;
    std::function<std::string(NodeId, NodeId, EdgeId)> message;
  };
  // Each case stages something that depends on the state at begin, then a competing commit changes
  // that state.
  const std::vector<Case> cases = {
      {"upsert of a node updated since (no lost update)",
       [](WriteTxn& t, NodeId, NodeId, EdgeId) { ASSERT_TRUE(t.upsert_node(node_upsert({"L"}, "a", std::nullopt, 9))); },
       [&](NodeId, NodeId, EdgeId) { commit_ops({node_upsert({"L"}, "a", std::nullopt, 5)}); },
       [](NodeId a, NodeId, EdgeId) { return fmt::format("transaction conflict: node {} changed after transaction begin", a); }},
      {"label added to a node updated since",
       [](WriteTxn& t, NodeId a, NodeId, EdgeId) { ASSERT_TRUE(t.add_node_label(TxnNodeRef::id(a), "Q")); },
       [&](NodeId, NodeId, EdgeId) { commit_ops({node_upsert({"L"}, "a", std::nullopt, 5)}); },
       [](NodeId a, NodeId, EdgeId) { return fmt::format("transaction conflict: node {} changed after transaction begin", a); }},
      {"edge from a node deleted since",
       [](WriteTxn& t, NodeId a, NodeId b, EdgeId) {
         ASSERT_TRUE(t.upsert_edge(edge_upsert(TxnNodeRef::id(a), TxnNodeRef::id(b), "S")));
       },
       [&](NodeId a, NodeId, EdgeId) { commit_ops({txn_op::DeleteNode{TxnNodeRef::id(a)}}); },
       [](NodeId a, NodeId, EdgeId) { return fmt::format("transaction conflict: node {} changed after transaction begin", a); }},
      {"key taken since",
       [](WriteTxn& t, NodeId, NodeId, EdgeId) { ASSERT_TRUE(t.upsert_node(node_upsert({"L"}, "fresh"))); },
       [&](NodeId, NodeId, EdgeId) { commit_ops({node_upsert({"L"}, "fresh")}); },
       [](NodeId, NodeId, EdgeId) { return std::string("transaction conflict: node key (1, fresh) appeared after transaction begin"); }},
      {"invalidation of an edge changed since",
       [](WriteTxn& t, NodeId, NodeId, EdgeId e) { ASSERT_TRUE(t.invalidate_edge(TxnEdgeRef::id(e), 100)); },
       [&](NodeId, NodeId, EdgeId e) { commit_ops({txn_op::InvalidateEdge{TxnEdgeRef::id(e), 50}}); },
       [](NodeId, NodeId, EdgeId e) { return fmt::format("transaction conflict: edge {} changed after transaction begin", e); }},
      {"deletion of an edge deleted since",
       [](WriteTxn& t, NodeId, NodeId, EdgeId e) { ASSERT_TRUE(t.delete_edge(TxnEdgeRef::id(e))); },
       [&](NodeId, NodeId, EdgeId e) { commit_ops({txn_op::DeleteEdge{TxnEdgeRef::id(e)}}); },
       [](NodeId, NodeId, EdgeId e) { return fmt::format("transaction conflict: edge {} changed after transaction begin", e); }},
      {"triple taken since",
       [](WriteTxn& t, NodeId a, NodeId b, EdgeId) {
         ASSERT_TRUE(t.upsert_edge(edge_upsert(TxnNodeRef::id(b), TxnNodeRef::id(a), "R")));
       },
       [&](NodeId a, NodeId b, EdgeId) { commit_ops({edge_upsert(TxnNodeRef::id(b), TxnNodeRef::id(a), "R")}); },
       [](NodeId a, NodeId b, EdgeId) {
         return fmt::format("transaction conflict: edge triple ({}, {}, 1) appeared after transaction begin", b, a);
       }},
  };
  // The flushed pass moves the competing change into a segment, so the conflict check cannot rely
  // on memtable contents alone.
  for (const bool flush : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, flush ? " (flushed)" : ""));
      // Each case reopens the fixture's database before creating its own nodes and edge.
      reopen(false);
      const NodeId a = create_node({"L"}, "a", 1);
      const NodeId b = create_node({"L"}, "b", 1);
      const EdgeId e = create_edge(a, b, "R");
      // Begins after the setup commits, so only the competing commit counts as "after begin".
      WriteTxn txn = begin();
      // Something else the transaction writes: it must not appear after the failed commit.
      ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "extra")));
      c.stage(txn, a, b, e);
      c.compete(a, b, e);
      if (flush) {
        auto flushed = db_->flush();
        ASSERT_TRUE(flushed) << flushed.error().display();
        // The inner value is present when the flush wrote a segment.
        ASSERT_TRUE(flushed->has_value());
      }
      auto result = txn.commit();
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::TxnConflict);
      EXPECT_EQ(result.error().display(), c.message(a, b, e));
      // A failed commit closes the transaction; afterwards even reads are refused.
      EXPECT_TRUE(txn.is_closed());
      auto after = txn.get_node(TxnNodeRef::id(a));
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().display(), "transaction is closed");
      // The unrelated staged node is absent too: the commit applies all or nothing.
      EXPECT_FALSE(read_node(TxnNodeRef::by_key("L", "extra")).has_value());
    }
  }
}

TEST_F(TxnCommitTest, ChangesCommittedBeforeBeginAndUnrelatedChangesDoNotConflict) {
  const NodeId a = create_node({"L"}, "a", 1);
  const NodeId b = create_node({"L"}, "b", 1);
  // Committed and flushed before begin, so the transaction's snapshot already includes it.
  commit_ops({node_upsert({"L"}, "a", std::nullopt, 2)});
  ASSERT_TRUE(db_->flush());
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "a", std::nullopt, 3)));
  // A self-loop on "a" depends on "a" existing, which no later commit touches.
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(TxnNodeRef::id(a), TxnNodeRef::id(a), "R")));
  // Another commit touches a different node and a different key.
  commit_ops({node_upsert({"L"}, "b", std::nullopt, 7), node_upsert({"L"}, "c")});
  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  // The transaction's value 3 replaces the value 2 seen at begin.
  EXPECT_EQ(prop_v(read_node(TxnNodeRef::id(a))->props), 3);
  EXPECT_EQ(prop_v(read_node(TxnNodeRef::id(b))->props), 7);
}

TEST_F(TxnCommitTest, AFailedCommitWritesNothingAndUsesNoIdOrLabel) {
  const NodeId a = create_node({"L"}, "a", 1);
  WriteTxn txn = begin();
  // Brings two labels the database has not seen yet.
  ASSERT_TRUE(txn.upsert_node(node_upsert({"Brand", "New"}, "x")));
  ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "a", std::nullopt, 9)));
  commit_ops({node_upsert({"L"}, "a", std::nullopt, 5)});
  ASSERT_FALSE(txn.commit());

  WriteTxn probe = begin();
  // The label the failed commit would have created was never registered.
  EXPECT_FALSE(probe.snapshot()->labels->node_labels.id_of("Brand").has_value());
  EXPECT_EQ(prop_v(read_node(TxnNodeRef::id(a))->props), 5);
  // The id the failed commit had planned for "x" is handed out again.
  EXPECT_EQ(create_node({"L"}, "next"), a + 1);

  // A commit refused by validation rather than by a conflict ends the same way.
  WriteTxn invalid = begin();
  ASSERT_TRUE(invalid.upsert_node(node_upsert({"L"}, "plain")));
  auto with_vector = node_upsert({"L"}, "vec");
  // The fixture's options set up no dense vector writes, so the commit is refused.
  with_vector.dense_vector = std::vector<float>{1.0f, 2.0f};
  ASSERT_TRUE(invalid.upsert_node(std::move(with_vector)));
  auto refused = invalid.commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_TRUE(refused.error().message().starts_with("dense vector writes are not configured")) << refused.error().display();
  EXPECT_TRUE(invalid.is_closed());
  // The valid node staged alongside is not written either.
  EXPECT_FALSE(read_node(TxnNodeRef::by_key("L", "plain")).has_value());
}

// A transaction commit is a logged write like any other: once it is in the log, a fault in publishing
// it is not the commit's failure. It is reported once, to the next write.
TEST_F(TxnCommitTest, AFaultAfterTheLogAppendIsNotTheCommitsFailure) {
  const NodeId a = create_node({"L"}, "a");
  struct Hook {
    bool fired = false;
    Hook() {
      // Fires only at the Publish step and only once, so later writes run without the fault.
      set_after_append_fault_hook([this](AfterAppendGuard::Step step) {
        if (step != AfterAppendGuard::Step::Publish || fired) return;
        fired = true;
        throw std::runtime_error("injected");
      });
    }
    ~Hook() { set_after_append_fault_hook(nullptr); }
  };
  {
    Hook hook;
    WriteTxn txn = begin();
    ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "b")));
    auto committed = txn.commit();
    ASSERT_TRUE(hook.fired);
    // The commit reports success and its id although publishing threw.
    ASSERT_TRUE(committed) << committed.error().display();
    EXPECT_EQ(committed->node_ids, std::vector<NodeId>{a + 1});
  }
  WriteTxn next = begin();
  ASSERT_TRUE(next.upsert_node(node_upsert({"L"}, "c")));
  auto refused = next.commit();
  ASSERT_FALSE(refused);
  // The stored fault is handed to the next commit as an InvalidOperation carrying the thrown
  // message.
  EXPECT_EQ(refused.error().display(), "invalid operation: injected");
  // Once reported, the fault is gone; the refused "c" took no id, so "d" gets a + 2.
  EXPECT_EQ(create_node({"L"}, "d"), a + 2);
  // The faulted commit's node is readable, since it was in the log.
  EXPECT_TRUE(read_node(TxnNodeRef::by_key("L", "b")).has_value());
}

TEST_F(TxnCommitTest, ACommitOnAClosedDatabaseFailsAndClosesTheTransaction) {
  const NodeId a = create_node({"L"}, "a");
  WriteTxn txn = begin();
  ASSERT_TRUE(db_->close(false));
  // The snapshot is still there to stage against.
  ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "b")));
  auto read = txn.get_node(TxnNodeRef::id(a));
  ASSERT_TRUE(read && read->has_value());
  auto result = txn.commit();
  ASSERT_FALSE(result);
  // Staging and snapshot reads work after close; only the commit fails, and it closes the
  // transaction.
  EXPECT_EQ(result.error().display(), "database is closed");
  EXPECT_TRUE(txn.is_closed());
}

TEST_F(TxnCommitTest, AnEmptyCommitStillGoesThroughAndTheViewAfterACommitShowsIt) {
  WriteTxn empty = begin();
  // A transaction with nothing staged still commits and returns empty id and alias lists.
  auto nothing = empty.commit();
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_TRUE(nothing->node_ids.empty() && nothing->edge_ids.empty() && nothing->node_aliases.empty());

  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "a")));
  auto with_view = txn.commit_with_read_view();
  ASSERT_TRUE(with_view) << with_view.error().display();
  ASSERT_NE(with_view->second, nullptr);
  // The returned view is newer than the transaction's snapshot, so it includes the commit.
  EXPECT_GT(with_view->second->published_seq(), txn.snapshot()->published_seq());
}

TEST_F(TxnCommitTest, DeletingANodeRemovesItsEdgesWithinTheOperationCap) {
  const NodeId hub = create_node({"L"}, "hub");
  std::vector<EdgeId> edges;
  for (int i = 0; i < 5; ++i) {
    const NodeId leaf = create_node({"L"}, fmt::format("leaf{}", i));
    // Even leaves get outgoing edges and odd ones incoming, so the cascade must follow both
    // directions.
    edges.push_back(i % 2 == 0 ? create_edge(hub, leaf, "R") : create_edge(leaf, hub, "R"));
  }
  ASSERT_TRUE(db_->flush());
  const NodeId other = create_node({"L"}, "other");
  edges.push_back(create_edge(other, hub, "S"));  // in the memtable, the rest in a segment

  struct CapCase {
    std::uint64_t cap;
    std::string message;
  };
  // Cap 0 refuses at the node deletion itself (attempted 1); cap 3 reports 4, one past the cap,
  // not the 7 the whole deletion needs.
  for (const CapCase& c : {CapCase{0, "invalid operation: GQL mutation max_mutation_ops exceeded: attempted 1, cap 0"},
                           CapCase{3, "invalid operation: GQL mutation max_mutation_ops exceeded: attempted 4, cap 3"}}) {
    WriteTxn txn = begin();
    ASSERT_TRUE(txn.set_op_limit({"GQL mutation", "max_mutation_ops", c.cap}));
    ASSERT_TRUE(txn.delete_node(TxnNodeRef::id(hub)));
    auto refused = txn.commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.message);
  }
  // Neither refused commit removed the hub.
  ASSERT_TRUE(read_node(TxnNodeRef::id(hub)).has_value());

  WriteTxn txn = begin();
  // 1 edge upsert, 2 node deletions, 7 edge deletions.
  ASSERT_TRUE(txn.set_op_limit({"GQL mutation", "max_mutation_ops", 10}));
  // This edge is created and removed by the same commit's cascade, yet still appears in edge_ids.
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(TxnNodeRef::id(other), TxnNodeRef::id(hub), "T", "staged")));
  ASSERT_TRUE(txn.delete_node(TxnNodeRef::id(hub)));
  ASSERT_TRUE(txn.delete_node(TxnNodeRef::id(hub)));  // twice: its edges are deleted once
  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->edge_ids.size(), 1u);
  edges.push_back(result->edge_ids[0]);
  EXPECT_FALSE(read_node(TxnNodeRef::id(hub)).has_value());
  for (EdgeId e : edges) EXPECT_FALSE(read_edge(TxnEdgeRef::id(e)).has_value()) << e;
  EXPECT_TRUE(read_node(TxnNodeRef::id(other)).has_value());
}

TEST_F(TxnCommitTest, ReplacementsMoveKeysInASafeOrderAndRefuseWhatCannotBeDone) {
  const NodeId a = create_node({"M"}, "k", 1);
  const NodeId b = create_node({"L", "N"}, "k", 1);
  const NodeId c = create_node({"P"}, "j", 1);
  // Builds a whole-record replacement, taking created_at from the current node, or 0 when no node
  // is found (as for id 999).
  auto node_rep = [&](NodeId id, std::vector<std::string> labels, std::string key, std::int64_t v) {
    auto view = read_node(TxnNodeRef::id(id));
    txn_replacement::Node r;
    r.node_id = id;
    r.labels = std::move(labels);
    r.key = std::move(key);
    r.created_at = view ? *view->created_at : 0;
    r.props = testing::props_of({{"v", v}});
    return TxnReplacement{r};
  };

  // A claims (L, k), which B gives up later in the list: B's record is written first.
  {
    WriteTxn txn = begin();
    ASSERT_TRUE(txn.add_replacement(node_rep(c, {"P"}, "j", 8)));
    ASSERT_TRUE(txn.add_replacement(node_rep(a, {"M", "L"}, "k", 2)));
    ASSERT_TRUE(txn.add_replacement(node_rep(b, {"N"}, "k", 2)));
    auto result = txn.commit();
    ASSERT_TRUE(result) << result.error().display();
    // Written order is c, b, a: b moves ahead of a, while c, with no key dependency, keeps its
    // place.
    EXPECT_EQ(result->node_ids, (std::vector<NodeId>{c, b, a}));
    EXPECT_EQ(read_node(TxnNodeRef::by_key("L", "k"))->id, a);
    EXPECT_EQ(prop_v(read_node(TxnNodeRef::id(c))->props), 8);
  }
  struct Case {
    const char* name;
    std::function<void(WriteTxn&)> build;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"keys swapped in a cycle",
       [&](WriteTxn& t) {
         // A gives up (L, k) and takes (N, k); B does the reverse.
         ASSERT_TRUE(t.add_replacement(node_rep(a, {"N"}, "k", 3)));
         ASSERT_TRUE(t.add_replacement(node_rep(b, {"L"}, "k", 3)));
       },
       "invalid operation: cyclic node label/key replacements cannot be planned safely in one transaction"},
      {"two claims of one pair",
       [&](WriteTxn& t) {
         // a and b both claim (L, k) in one transaction.
         ASSERT_TRUE(t.add_replacement(node_rep(c, {"P", "Z"}, "j", 3)));
         ASSERT_TRUE(t.add_replacement(node_rep(a, {"M", "L"}, "k", 3)));
         ASSERT_TRUE(t.add_replacement(node_rep(b, {"N", "L"}, "k", 3)));
       },
       fmt::format("invalid operation: node key conflict for key 'k': requested label memberships resolve to node IDs "
                   "{} and {}",
                   a, b)},
      {"key changed",
       [&](WriteTxn& t) { ASSERT_TRUE(t.add_replacement(node_rep(c, {"P"}, "other", 3))); },
       fmt::format("invalid operation: transaction node {} replacement cannot change key", c)},
      {"node deleted earlier",
       [&](WriteTxn& t) {
         // A node deleted earlier in the transaction cannot then be replaced.
         ASSERT_TRUE(t.delete_node(TxnNodeRef::id(c)));
         ASSERT_TRUE(t.add_replacement(node_rep(c, {"P"}, "j", 3)));
       },
       fmt::format("invalid operation: transaction node {} was deleted earlier in the transaction", c)},
      {"node not in the snapshot",
       [&](WriteTxn& t) { ASSERT_TRUE(t.add_replacement(node_rep(999, {"P"}, "j", 3))); },
       "invalid operation: transaction node 999 does not exist in the transaction snapshot"},
  };
  for (const Case& c : cases) {
    WriteTxn txn = begin();
    c.build(txn);
    auto result = txn.commit();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.message) << c.name;
  }
}

TEST_F(TxnCommitTest, EdgeReplacementsKeepTheEdgesIdentity) {
  const NodeId a = create_node({"L"}, "a");
  const NodeId b = create_node({"L"}, "b");
  const EdgeId e = create_edge(a, b, "R");
  const EdgeId other_label = create_edge(a, b, "S");
  auto view = read_edge(TxnEdgeRef::id(e));
  ASSERT_TRUE(view.has_value());
  auto rep = [&](std::string label, std::int64_t from, std::int64_t to) {
    txn_replacement::Edge r;
    r.edge_id = e;
    r.from = a;
    r.to = b;
    r.label = std::move(label);
    // Keeps id, endpoints and created_at; only label, validity window and weight vary per call.
    r.created_at = *view->created_at;
    r.valid_from = from;
    r.valid_to = to;
    r.weight = 2.0f;
    return TxnReplacement{r};
  };
  struct Case {
    TxnReplacement r;
    std::string message;
  };
  // An empty window (5, 5) is refused, and so is a label change, which would alter the edge's
  // identity.
  for (const Case& c : {Case{rep("R", 5, 5), "invalid operation: transaction edge replacement requires valid_from < valid_to"},
                        Case{rep("S", 4, 5), fmt::format("invalid operation: transaction edge {} replacement cannot "
                                                         "change endpoints or label",
                                                         e)}}) {
    WriteTxn txn = begin();
    ASSERT_TRUE(txn.add_replacement(c.r));
    auto result = txn.commit();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.message);
  }
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.add_replacement(rep("R", 4, 5)));
  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->edge_ids, std::vector<EdgeId>{e});
  auto after = read_edge(TxnEdgeRef::id(e));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->valid_to, 5);
  EXPECT_EQ(after->weight, 2.0f);
  // The edge a->b S is untouched, so the refused label change did not reach it.
  EXPECT_TRUE(read_edge(TxnEdgeRef::id(other_label)).has_value());
}

TEST_F(TxnCommitTest, WatchedRecordsMustSurviveUnchangedUntilTheCommit) {
  const NodeId a = create_node({"L"}, "a");
  const NodeId b = create_node({"L"}, "b");
  const EdgeId e = create_edge(a, b, "R");
  {
    WriteTxn txn = begin();
    // Watches node a without staging any write to it.
    ASSERT_TRUE(txn.add_read_set({a}, {}));
    // Changing a watched node after begin fails the commit.
    commit_ops({node_upsert({"L"}, "a", std::nullopt, 4)});
    auto result = txn.commit();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), fmt::format("transaction conflict: node {} changed after transaction begin", a));
  }
  {
    WriteTxn txn = begin();
    ASSERT_TRUE(txn.add_read_set({}, {e}));
    // The transaction deletes an edge it watches itself, which the commit refuses.
    ASSERT_TRUE(txn.delete_edge(TxnEdgeRef::id(e)));
    auto result = txn.commit();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              fmt::format("transaction conflict: edge {} was deleted before GQL mutation RETURN projection", e));
  }
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.add_read_set({b}, {e}));
  // Watching b twice is accepted and treated as one entry; nothing watched changed, so the commit
  // succeeds.
  ASSERT_TRUE(txn.add_read_set({b}, {}));  // duplicates collapse
  EXPECT_TRUE(txn.commit());
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

class TxnCompactionTest : public testing::TxnFixture {};

// A compaction drops tombstones: a node deleted after the snapshot can leave no trace at all, and the
// commit must still see that the node it relied on is gone.
TEST_F(TxnCompactionTest, ANodeWhoseDeletionWasCompactedAwayStillConflicts) {
  const NodeId a = create_node({"L"}, "a");
  const NodeId b = create_node({"L"}, "b");
  // Both nodes go to the first segment before the snapshot is taken.
  ASSERT_TRUE(db_->flush());
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_edge(testing::edge_upsert(TxnNodeRef::id(a), TxnNodeRef::id(b), "R")));
  commit_ops({txn_op::DeleteNode{TxnNodeRef::id(a)}});
  // The deletion and one more node go into the second segment together.
  create_node({"L"}, "c");
  ASSERT_TRUE(db_->flush());
  auto compacted = db_->compact();
  // The test is skipped when this build cannot compact.
  if (!compacted && compacted.error().message().find("not supported") != std::string::npos) {
    GTEST_SKIP() << "compaction is not part of this build: " << compacted.error().display();
  }
  ASSERT_TRUE(compacted) << compacted.error().display();
  ASSERT_TRUE(compacted->has_value());
  auto result = txn.commit();
  ASSERT_FALSE(result);
  // The conflict is still found after compaction removed every trace of the deletion.
  EXPECT_EQ(result.error().display(), fmt::format("transaction conflict: node {} changed after transaction begin", a));
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

class TxnEndpointTest : public testing::TxnFixture {};

// Staging cannot tell whether an id names a node; the commit must, or the edge would dangle.
TEST_F(TxnEndpointTest, AnEdgeToANodeThatDoesNotExistIsRefusedAtCommit) {
  const NodeId a = create_node({"L"}, "a");
  struct Case {
    TxnNodeRef to;
    std::string message;
  };
  // A nonexistent id and a missing key are both refused at commit, each error naming the
  // unresolved reference.
  for (const Case& c : {Case{TxnNodeRef::id(a + 100),
                             fmt::format("invalid operation: transaction node ref Id({}) does not resolve to an "
                                         "existing or staged node",
                                         a + 100)},
                        Case{TxnNodeRef::by_key("L", "missing"),
                             "invalid operation: transaction node ref Key { label: \"L\", key: \"missing\" } does not "
                             "resolve to an existing or staged node"}}) {
    WriteTxn txn = begin();
    ASSERT_TRUE(txn.upsert_edge(edge_upsert(TxnNodeRef::id(a), c.to, "R")));
    auto result = txn.commit();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.message);
  }
  // A node created earlier in the same commit is a valid endpoint, named by its alias or its key.
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "b", "b")));
  // The new node "b" can be named by its alias or by its key in the same commit.
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(TxnNodeRef::id(a), alias_ref("b"), "R")));
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(TxnNodeRef::id(a), TxnNodeRef::by_key("L", "b"), "S")));
  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->edge_ids.size(), 2u);
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

class TxnOwnIdsTest : public testing::TxnFixture {};

// An id the transaction names was read from the database; the ids its commit hands to new records did not
// exist when it staged, so a reference that happens to equal one of them must not reach the new record.
TEST_F(TxnOwnIdsTest, AnIdReferenceNeverNamesARecordTheSameCommitCreates) {
  const NodeId a = create_node({"L"}, "a");
  const NodeId b = create_node({"L"}, "b");
  const EdgeId e = create_edge(a, b, "R");
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "new")));
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(TxnNodeRef::id(a), TxnNodeRef::id(b), "R")));
  // The ids the commit is about to hand out.
  ASSERT_TRUE(txn.delete_node(TxnNodeRef::id(b + 1)));
  ASSERT_TRUE(txn.delete_edge(TxnEdgeRef::id(e + 1)));
  // e + 1 likewise becomes the new edge's id; neither the deletion nor the invalidation reaches
  // it.
  ASSERT_TRUE(txn.invalidate_edge(TxnEdgeRef::id(e + 1), 5));
  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->node_ids, std::vector<NodeId>{b + 1});
  EXPECT_EQ(result->edge_ids, std::vector<EdgeId>{e + 1});
  EXPECT_TRUE(read_node(TxnNodeRef::id(b + 1)).has_value());
  auto edge = read_edge(TxnEdgeRef::id(e + 1));
  ASSERT_TRUE(edge.has_value());
  // The new edge keeps its open validity end.
  EXPECT_EQ(edge->valid_to, kTxnOpenValidTo);

  // Nor does an edge endpoint given by such an id.
  WriteTxn other = begin();
  ASSERT_TRUE(other.upsert_node(node_upsert({"L"}, "newer")));
  // b + 2 becomes the id of "newer", yet as an endpoint it is refused like any id missing from the
  // snapshot.
  ASSERT_TRUE(other.upsert_edge(edge_upsert(TxnNodeRef::id(a), TxnNodeRef::id(b + 2), "R")));
  auto refused = other.commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            fmt::format("invalid operation: transaction node ref Id({}) does not resolve to an existing or staged node",
                        b + 2));
}

}  // namespace
}  // namespace velvaroot
