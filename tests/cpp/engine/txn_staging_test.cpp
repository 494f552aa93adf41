// Write transactions before the commit: staging checks, local references and aliases, reads through the
// staged state, label operations, atomic lists and the closed state.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/coordinator/coordinator.hpp"
#include "engine/engine_state.hpp"
#include "txn_testing.hpp"

namespace velvaroot {
namespace {

using testing::alias_ref;
using testing::edge_alias_ref;
using testing::edge_upsert;
using testing::node_upsert;
using testing::prop_v;
using testing::TxnFixture;

// Empty subclass so these tests report under their own suite name while using the fixture's
// database helpers.
class TxnStagingTest : public TxnFixture {};

// An upsert on the key of an existing node overlays that node inside the transaction: each name
// tried, including a key under a label only the staged version carries, reads the staged content
// with the database id.
TEST_F(TxnStagingTest, StagedNodeReadsTheSameByEveryNameAndDatabaseNodesKeepTheirId) {
  const NodeId existing = create_node({"Person"}, "ann", 1);
  WriteTxn txn = begin();
  auto slot = txn.upsert_node(node_upsert({"Person", "Admin"}, "ann", std::nullopt, 7));
  ASSERT_TRUE(slot) << slot.error().display();
  // Slot 0 because this is the first slot-taking operation of the transaction.
  EXPECT_EQ(*slot, TxnLocalRef::of_slot(0));

  for (const TxnNodeRef& ref : {TxnNodeRef::local(*slot), TxnNodeRef::by_key("Person", "ann"),
                                TxnNodeRef::by_key("Admin", "ann"), TxnNodeRef::id(existing)}) {
    auto node = txn.get_node(ref);
    ASSERT_TRUE(node) << node.error().display();
    ASSERT_TRUE(node->has_value()) << txn_node_ref_text(ref);
    EXPECT_EQ((*node)->id, existing);
    EXPECT_EQ(prop_v((*node)->props), 7);
    EXPECT_EQ((*node)->labels, (std::vector<std::string>{"Person", "Admin"}));
    // The staged view carries no update time.
    EXPECT_FALSE((*node)->updated_at.has_value());
  }
  // Outside the transaction nothing changed.
  auto outside = read_node(TxnNodeRef::id(existing));
  ASSERT_TRUE(outside.has_value());
  EXPECT_EQ(prop_v(outside->props), 1);
}

// Unaliased node and edge upserts draw from one slot counter; an aliased upsert returns its alias
// and leaves the counter alone.
TEST_F(TxnStagingTest, SlotsAreSharedByNodeAndEdgeUpsertsAndAliasesTakeNone) {
  WriteTxn txn = begin();
  auto a = txn.upsert_node(node_upsert({"L"}, "a"));
  auto named = txn.upsert_node(node_upsert({"L"}, "b", "same"));
  // With the aliased node taking no slot, this edge is the second slot-taker and gets slot 1.
  auto e = txn.upsert_edge(edge_upsert(TxnNodeRef::local(*a), alias_ref("same"), "R"));
  // A node alias and an edge alias live in separate name spaces.
  auto aliased_edge = txn.upsert_edge(edge_upsert(TxnNodeRef::local(*a), alias_ref("same"), "R", "same"));
  ASSERT_TRUE(a && named && e && aliased_edge);
  EXPECT_EQ(*a, TxnLocalRef::of_slot(0));
  EXPECT_EQ(*named, TxnLocalRef::of_alias("same"));
  EXPECT_EQ(*e, TxnLocalRef::of_slot(1));
  EXPECT_EQ(*aliased_edge, TxnLocalRef::of_alias("same"));
  // Two slots used: `a` at 0 and `e` at 1.
  EXPECT_EQ(txn.next_local_slot(), 2u);

  // A list takes the same slots as the one-at-a-time calls would.
  ASSERT_TRUE(txn.stage({node_upsert({"L"}, "c"), edge_upsert(alias_ref("same"), TxnNodeRef::local(*a), "R")}));
  EXPECT_EQ(txn.next_local_slot(), 4u);
  auto c = txn.get_node(TxnNodeRef::local(TxnLocalRef::of_slot(2)));
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ((*c)->key, "c");
}

// Each refused operation must report its cause, consume no slot, and leave the alias, edge and
// delete staged before it intact.
TEST_F(TxnStagingTest, StagingRefusalsNameTheirCauseAndLeaveTheStateAsItWas) {
  const NodeId a = create_node({"A"}, "k");
  const NodeId b = create_node({"B"}, "k");
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "x", "n")));
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(alias_ref("n"), TxnNodeRef::id(a), "R", "e")));
  ASSERT_TRUE(txn.delete_node(TxnNodeRef::id(b)));
  // Captured after the three valid ops so the refusals below are checked against it.
  const std::uint32_t slot_before = txn.next_local_slot();

  struct Case {
    const char* name;
    TxnOp op;
    std::string message;
  };
  // "labels resolve to two nodes": (A, k) and (B, k) are two different database nodes, so one
  // upsert under both labels with key k has no single target. "endpoint deleted by key": b was
  // deleted by id, and its key (B, k) then reads as deleted too. The key limit is 65535 bytes, so
  // 65536 is refused and 65535 accepted below.
  const std::vector<Case> cases = {
      {"labels resolve to two nodes", node_upsert({"A", "B"}, "k"), "invalid operation: node key conflict for key 'k'"},
      {"duplicate node alias", node_upsert({"L"}, "y", "n"), "invalid operation: duplicate transaction node alias 'n'"},
      {"duplicate edge alias", edge_upsert(alias_ref("n"), TxnNodeRef::id(a), "R", "e"),
       "invalid operation: duplicate transaction edge alias 'e'"},
      {"endpoint deleted by id", edge_upsert(TxnNodeRef::id(b), TxnNodeRef::id(a), "R"),
       fmt::format("invalid operation: transaction node id {} is deleted", b)},
      {"endpoint deleted by key", edge_upsert(TxnNodeRef::by_key("B", "k"), TxnNodeRef::id(a), "R"),
       "invalid operation: transaction node key (B, k) is deleted"},
      {"unknown alias", edge_upsert(alias_ref("nope"), TxnNodeRef::id(a), "R"),
       "invalid operation: unknown transaction node local ref Alias(\"nope\")"},
      {"empty label list", node_upsert({}, "y"), "invalid operation: node label set must contain at least one label"},
      {"key too long", node_upsert({"L"}, std::string(65536, 'k')),
       "invalid operation: node key must be at most 65535 UTF-8 bytes, got 65536"},
      {"bad edge label", edge_upsert(alias_ref("n"), TxnNodeRef::id(a), " R"),
       "invalid operation: label token name must not contain leading or trailing whitespace"},
  };
  for (const Case& c : cases) {
    auto staged = txn.stage_op(c.op, std::nullopt, std::nullopt);
    ASSERT_FALSE(staged) << c.name;
    // Only a prefix is compared, so text a message carries after it is not pinned.
    EXPECT_TRUE(staged.error().display().starts_with(c.message)) << c.name << ": " << staged.error().display();
  }
  // No refusal consumed a slot.
  EXPECT_EQ(txn.next_local_slot(), slot_before);
  // A key of exactly 65535 bytes is fine.
  EXPECT_TRUE(txn.upsert_node(node_upsert({"L"}, std::string(65535, 'k'))));

  // What was staged before the refusals still reads the same.
  auto n = txn.get_node(alias_ref("n"));
  ASSERT_TRUE(n && n->has_value());
  EXPECT_EQ((*n)->key, "x");
  auto e = txn.get_edge(edge_alias_ref("e"));
  ASSERT_TRUE(e && e->has_value());
  // The aliased edge still points at a.
  EXPECT_EQ((*e)->to, TxnNodeRef::id(a));
  auto gone = txn.get_node(TxnNodeRef::id(b));
  ASSERT_TRUE(gone);
  // A node deleted in the transaction reads as absent, not as an error.
  EXPECT_FALSE(gone->has_value());
}

// A list is all or nothing: when its last op fails, the aliases, slots, deletes and overlays of
// the earlier ops in it are all undone.
TEST_F(TxnStagingTest, AFailingListStagesNothingAndLeavesNoTraceInTheOverlay) {
  const NodeId a = create_node({"A"}, "a");
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "kept", "kept")));
  const std::uint32_t slot_before = txn.next_local_slot();

  // Builds the same list twice; the bad op goes last so every other op is staged before the
  // failure.
  auto list = [&](bool with_bad) {
    std::vector<TxnOp> ops = {
        node_upsert({"L"}, "x", "n", 1),
        node_upsert({"L"}, "y"),  // takes a slot, as the upsert of "a" below does
        edge_upsert(alias_ref("n"), TxnNodeRef::id(a), "R", "e"),
        txn_op::DeleteNode{TxnNodeRef::by_key("L", "kept")},
        node_upsert({"A"}, "a", std::nullopt, 9),  // replaces the database node in the overlay
    };
    if (with_bad) ops.push_back(edge_upsert(alias_ref("missing"), TxnNodeRef::id(a), "R"));
    return ops;
  };
  auto failed = txn.stage(list(true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "invalid operation: unknown transaction node local ref Alias(\"missing\")");
  // The list held two slot-taking upserts (`y` and `a`), and neither kept its slot.
  EXPECT_EQ(txn.next_local_slot(), slot_before);

  // Every name the list touched reads as before it.
  auto n = txn.get_node(alias_ref("n"));
  // The alias is unknown again, which is an error rather than an absent read.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "invalid operation: unknown transaction node local ref Alias(\"n\")");
  auto e = txn.get_edge(edge_alias_ref("e"));
  EXPECT_FALSE(e);
  // The list's delete of (L, kept) was undone with the rest.
  auto kept = txn.get_node(alias_ref("kept"));
  ASSERT_TRUE(kept && kept->has_value());
  auto db_node = txn.get_node(TxnNodeRef::id(a));
  ASSERT_TRUE(db_node && db_node->has_value());
  // The database node reads its original value again, not the 9 the list staged.
  EXPECT_EQ(prop_v((*db_node)->props), 0);
  auto by_key = txn.get_node(TxnNodeRef::by_key("L", "x"));
  ASSERT_TRUE(by_key);
  // The key the list created reads as absent.
  EXPECT_FALSE(by_key->has_value());

  // The aliases are free again: the same list without its bad operation stages, with the same slots.
  ASSERT_TRUE(txn.stage(list(false)));
  // `y` and the upsert of `a` take the two slots, so `y` sits at `slot_before`.
  EXPECT_EQ(txn.next_local_slot(), slot_before + 2);
  auto y = txn.get_node(TxnNodeRef::local(TxnLocalRef::of_slot(slot_before)));
  ASSERT_TRUE(y && y->has_value());
  EXPECT_EQ((*y)->key, "y");

  // The commit carries exactly one copy of the list.
  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  // These come from the first upsert and the second list; the failed list adds nothing.
  EXPECT_EQ(result->node_ids.size(), 4u);  // kept, x, y, a
  EXPECT_EQ(result->edge_ids.size(), 1u);
}

// Replacing a node's label set changes which keys reach it, and deleting then upserting the same
// key brings back the same node id.
TEST_F(TxnStagingTest, RelabellingMovesTheKeyAndAnUpsertAfterDeleteRevivesTheNode) {
  const NodeId n = create_node({"A", "B"}, "k");
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_node(node_upsert({"A", "C"}, "k")));
  // After the relabel, B no longer carries the node, so (B, k) reads absent while A and C reach
  // it.
  auto b = txn.get_node(TxnNodeRef::by_key("B", "k"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_value());
  for (const char* label : {"A", "C"}) {
    auto node = txn.get_node(TxnNodeRef::by_key(label, "k"));
    ASSERT_TRUE(node && node->has_value()) << label;
    EXPECT_EQ((*node)->id, n);
  }

  ASSERT_TRUE(txn.delete_node(TxnNodeRef::by_key("C", "k")));
  // Deleting it again, by any name, must not lose what the first deletion remembered of it.
  ASSERT_TRUE(txn.delete_node(TxnNodeRef::id(n)));
  ASSERT_TRUE(txn.delete_node(TxnNodeRef::by_key("A", "k")));
  auto deleted = txn.get_node(TxnNodeRef::id(n));
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->has_value());
  ASSERT_TRUE(txn.upsert_node(node_upsert({"A"}, "k", std::nullopt, 3)));
  // The revival through key (A, k) reuses id n rather than creating a new node.
  auto back = txn.get_node(TxnNodeRef::id(n));
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->id, n);
  EXPECT_EQ(prop_v((*back)->props), 3);
  // The commit does what the transaction read.
  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  // Both upserts of the transaction report id n; the deletes add no ids.
  EXPECT_EQ(result->node_ids, (std::vector<NodeId>{n, n}));
  auto committed = read_node(TxnNodeRef::by_key("A", "k"));
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->id, n);
  // The last upsert's labels replace {A, C}.
  EXPECT_EQ(committed->labels, std::vector<std::string>{"A"});
}

// Deleting a node drops the staged edges touching it, however the edge named it, and hides
// committed edges of a deleted database node.
TEST_F(TxnStagingTest, DeletingANodeHidesItsSnapshotEdgesAndTakesItsStagedEdgesAlong) {
  const NodeId a = create_node({"A"}, "a");
  const NodeId b = create_node({"A"}, "b");
  const EdgeId snap_edge = create_edge(a, b, "R");
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_node(node_upsert({"N"}, "n", "n")));
  // Named through three different names of the same new node.
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(alias_ref("n"), TxnNodeRef::id(b), "R", "e1")));
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(TxnNodeRef::by_key("N", "n"), TxnNodeRef::id(a), "S", "e2")));
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(TxnNodeRef::id(a), TxnNodeRef::by_key("N", "n"), "T", "e3")));

  // Deleting by key reaches edges that named the node by alias or key, as source or target.
  ASSERT_TRUE(txn.delete_node(TxnNodeRef::by_key("N", "n")));
  for (const char* e : {"e1", "e2", "e3"}) {
    auto edge = txn.get_edge(edge_alias_ref(e));
    ASSERT_TRUE(edge) << e;
    EXPECT_FALSE(edge->has_value()) << e;
  }
  // Reviving the node by its key brings the alias back, but the deleted edges stay deleted.
  ASSERT_TRUE(txn.upsert_node(node_upsert({"N"}, "n")));
  auto revived = txn.get_node(alias_ref("n"));
  ASSERT_TRUE(revived && revived->has_value());
  auto e1 = txn.get_edge(edge_alias_ref("e1"));
  ASSERT_TRUE(e1);
  // The edges removed with the node are not brought back by the revival.
  EXPECT_FALSE(e1->has_value());

  // A snapshot edge of a deleted database node reads as absent by id and by triple.
  auto before = txn.get_edge(TxnEdgeRef::id(snap_edge));
  ASSERT_TRUE(before && before->has_value());
  // After deleting endpoint b, the committed edge a-[R]->b is looked up again by id and by triple.
  ASSERT_TRUE(txn.delete_node(TxnNodeRef::id(b)));
  auto by_id = txn.get_edge(TxnEdgeRef::id(snap_edge));
  ASSERT_TRUE(by_id);
  EXPECT_FALSE(by_id->has_value());
  auto by_triple = txn.get_edge_by_triple(TxnNodeRef::id(a), TxnNodeRef::id(b), "R");
  ASSERT_TRUE(by_triple);
  EXPECT_FALSE(by_triple->has_value());
}

// A staged edge is reached by triple through its endpoint's key; a missing key reads absent, and
// an unknown alias is an error.
TEST_F(TxnStagingTest, AStagedEdgeFollowsItsEndpointsVisibility) {
  const NodeId b = create_node({"A"}, "b");
  WriteTxn txn = begin();
  ASSERT_TRUE(txn.upsert_node(node_upsert({"N"}, "n", "n")));
  ASSERT_TRUE(txn.upsert_edge(edge_upsert(alias_ref("n"), TxnNodeRef::id(b), "R", "e")));
  // Found by triple through the key of a node that exists only in the transaction.
  auto by_key = txn.get_edge_by_triple(TxnNodeRef::by_key("N", "n"), TxnNodeRef::id(b), "R");
  ASSERT_TRUE(by_key && by_key->has_value());
  auto nowhere = txn.get_edge_by_triple(TxnNodeRef::by_key("N", "zz"), TxnNodeRef::id(b), "R");
  ASSERT_TRUE(nowhere);
  // A key that names no node gives an absent read.
  EXPECT_FALSE(nowhere->has_value());
  auto unknown = txn.get_edge_by_triple(alias_ref("zz"), TxnNodeRef::id(b), "R");
  // An unknown alias is an error, not an absent read; the same holds for edge aliases below.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "invalid operation: unknown transaction node local ref Alias(\"zz\")");
  auto unknown_edge = txn.get_edge(edge_alias_ref("zz"));
  ASSERT_FALSE(unknown_edge);
  EXPECT_EQ(unknown_edge.error().display(), "invalid operation: unknown transaction edge local ref Alias(\"zz\")");
}

// Runs once without and once with edge uniqueness; with it, upserts of one triple resolve to the
// one existing edge, without it each upsert stages its own edge.
TEST_F(TxnStagingTest, EdgeUpsertsOfOneTripleAddressOneEdgeOnlyWithUniqueness) {
  for (const bool unique : {false, true}) {
    // reopen takes the uniqueness flag for the database each iteration uses.
    reopen(unique);
    const NodeId a = create_node({"A"}, "a");
    const NodeId b = create_node({"A"}, "b");
    const EdgeId existing = create_edge(a, b, "R", 1);
    WriteTxn txn = begin();
    // Two upserts of the same triple a-[R]->b with values 2 and 3.
    auto first = txn.upsert_edge(edge_upsert(TxnNodeRef::id(a), TxnNodeRef::id(b), "R", std::nullopt, 2));
    auto second = txn.upsert_edge(edge_upsert(TxnNodeRef::id(a), TxnNodeRef::id(b), "R", std::nullopt, 3));
    ASSERT_TRUE(first && second);
    auto e1 = txn.get_edge(TxnEdgeRef::local(*first));
    auto e2 = txn.get_edge(TxnEdgeRef::local(*second));
    auto by_triple = txn.get_edge_by_triple(TxnNodeRef::id(a), TxnNodeRef::id(b), "R");
    ASSERT_TRUE(e1 && e1->has_value() && e2 && e2->has_value() && by_triple && by_triple->has_value());
    // In both modes a read by triple returns the later upsert's value.
    EXPECT_EQ(prop_v((*by_triple)->props), 3) << unique;
    EXPECT_EQ(prop_v((*e2)->props), 3);
    // The staged edge is open-ended.
    EXPECT_EQ((*e2)->valid_to, kTxnOpenValidTo);
    if (unique) {
      // Both names are the existing edge, with its identity and the second upsert's content.
      EXPECT_EQ((*e1)->id, existing);
      EXPECT_EQ(prop_v((*e1)->props), 3);
      // The merged edge's validity starts at its creation time.
      EXPECT_EQ((*e2)->valid_from, (*e2)->created_at);
    } else {
      // Without uniqueness the first upsert is a separate new edge, with no id until the commit
      // and its own value 2.
      EXPECT_FALSE((*e1)->id.has_value());
      EXPECT_EQ(prop_v((*e1)->props), 2);
    }
    auto result = txn.commit();
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->edge_ids.size(), 2u);
    if (unique) {
      // Both upserts resolved to the existing edge.
      EXPECT_EQ(result->edge_ids, (std::vector<EdgeId>{existing, existing}));
    } else {
      // Two new edges get consecutive ids.
      EXPECT_EQ(result->edge_ids[1], result->edge_ids[0] + 1);
    }
  }
}

// Deletes and invalidations aimed at ids, keys or triples that name nothing succeed as no-ops, and
// labels named only by such references are not added to the catalog.
TEST_F(TxnStagingTest, DeletingOrInvalidatingWhatIsNotThereSucceeds) {
  const NodeId a = create_node({"A"}, "a");
  WriteTxn txn = begin();
  EXPECT_TRUE(txn.invalidate_edge(TxnEdgeRef::id(999), 5));
  EXPECT_TRUE(txn.delete_edge(TxnEdgeRef::id(999)));
  EXPECT_TRUE(txn.delete_node(TxnNodeRef::id(12345)));
  // The triple's target key names no node.
  EXPECT_TRUE(txn.delete_edge(TxnEdgeRef::triple("R", TxnNodeRef::id(a), TxnNodeRef::by_key("A", "zz"))));
  // Labels that only references name are looked up, never created.
  EXPECT_TRUE(txn.delete_node(TxnNodeRef::by_key("Nowhere", "x")));
  EXPECT_TRUE(txn.delete_edge(TxnEdgeRef::triple("NoSuchEdge", TxnNodeRef::id(a), TxnNodeRef::id(a))));
  auto still = txn.get_node(TxnNodeRef::id(a));
  ASSERT_TRUE(still && still->has_value());
  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  // No upsert was staged, so the commit reports no node ids.
  EXPECT_TRUE(result->node_ids.empty());
  WriteTxn after = begin();
  // A fresh transaction's snapshot catalog has neither label.
  EXPECT_FALSE(after.snapshot()->labels->node_labels.id_of("Nowhere").has_value());
  EXPECT_FALSE(after.snapshot()->labels->edge_labels.id_of("NoSuchEdge").has_value());
  EXPECT_TRUE(read_node(TxnNodeRef::id(a)).has_value());
}

// Adding or removing a label stages an upsert of the whole node: the result says whether the label
// set changed, props are kept, and keys follow the new labels.
TEST_F(TxnStagingTest, LabelOperationsStageWholeNodeUpserts) {
  const NodeId n = create_node({"A"}, "k", 4);
  WriteTxn txn = begin();
  auto added = txn.add_node_label(TxnNodeRef::id(n), "B");
  ASSERT_TRUE(added) << added.error().display();
  // true means B was not yet on the node.
  EXPECT_TRUE(*added);
  // (B, k) already resolves because of the add just staged; a second add of B changes nothing and
  // returns false.
  auto again = txn.add_node_label(TxnNodeRef::by_key("B", "k"), "B");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto not_carried = txn.remove_node_label(TxnNodeRef::id(n), "Z");
  ASSERT_TRUE(not_carried);
  // Removing a label the node lacks is not an error; false reports no change.
  EXPECT_FALSE(*not_carried);
  auto removed = txn.remove_node_label(TxnNodeRef::id(n), "A");
  ASSERT_TRUE(removed && *removed);
  // B is the only label left after A was removed, so this removal is refused.
  auto last = txn.remove_node_label(TxnNodeRef::id(n), "B");
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().display(), "invalid operation: cannot remove the last node label");
  auto bad = txn.add_node_label(TxnNodeRef::id(n), "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid operation: label token name must not be empty");

  auto node = txn.get_node(TxnNodeRef::id(n));
  ASSERT_TRUE(node && node->has_value());
  // The refused calls left the labels at {B}; value 4 is carried over.
  EXPECT_EQ((*node)->labels, std::vector<std::string>{"B"});
  EXPECT_EQ(prop_v((*node)->props), 4);
  auto old_key = txn.get_node(TxnNodeRef::by_key("A", "k"));
  ASSERT_TRUE(old_key);
  // Removing A also removed the key (A, k).
  EXPECT_FALSE(old_key->has_value());

  // An aliased node keeps answering to its alias and takes no slot.
  ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, "x", "x")));
  const std::uint32_t slots = txn.next_local_slot();
  ASSERT_TRUE(txn.add_node_label(alias_ref("x"), "M"));
  // The label op's upsert of an aliased node reuses the alias, so no slot is drawn.
  EXPECT_EQ(txn.next_local_slot(), slots);
  auto x = txn.get_node(alias_ref("x"));
  ASSERT_TRUE(x && x->has_value());
  EXPECT_EQ((*x)->labels, (std::vector<std::string>{"L", "M"}));

  ASSERT_TRUE(txn.delete_node(alias_ref("x")));
  auto gone = txn.add_node_label(alias_ref("x"), "Q");
  ASSERT_FALSE(gone);
  // Label ops need an existing target: on a deleted node they fail instead of being no-ops.
  EXPECT_EQ(gone.error().display(), "invalid operation: transaction node target does not exist");

  auto result = txn.commit();
  ASSERT_TRUE(result) << result.error().display();
  auto committed = read_node(TxnNodeRef::id(n));
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ(committed->labels, std::vector<std::string>{"B"});
}

// After commit or rollback, each of the ten calls below fails with the same closed error.
TEST_F(TxnStagingTest, EveryCallOnAClosedTransactionSaysSo) {
  for (const bool by_commit : {true, false}) {
    WriteTxn txn = begin();
    ASSERT_TRUE(txn.upsert_node(node_upsert({"L"}, by_commit ? "committed" : "rolled")));
    if (by_commit) {
      ASSERT_TRUE(txn.commit());
    } else {
      ASSERT_TRUE(txn.rollback());
    }
    EXPECT_TRUE(txn.is_closed());
    std::vector<EngineError> errors;
    // Only failures are kept, so a count of 10 means each of the ten calls failed.
    auto collect = [&](const auto& r) {
      if (!r) errors.push_back(r.error());
    };
    collect(txn.commit());
    collect(txn.commit_with_read_view());
    collect(txn.rollback());
    collect(txn.stage({node_upsert({"L"}, "y")}));
    collect(txn.upsert_node(node_upsert({"L"}, "y")));
    collect(txn.delete_node(TxnNodeRef::id(1)));
    collect(txn.get_node(TxnNodeRef::id(1)));
    collect(txn.get_edge(TxnEdgeRef::id(1)));
    collect(txn.add_node_label(TxnNodeRef::id(1), "Q"));
    collect(txn.add_read_set({1}, {}));
    ASSERT_EQ(errors.size(), 10u);
    for (const EngineError& e : errors) EXPECT_EQ(e.display(), "transaction is closed");
  }
  EXPECT_TRUE(read_node(TxnNodeRef::by_key("L", "committed")).has_value());
  // The rolled-back upsert never reached the database.
  EXPECT_FALSE(read_node(TxnNodeRef::by_key("L", "rolled")).has_value());
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

// Renders a node read into one comparable line, including errors and absence; a missing id or
// local ref prints as "-", labels in their stored order.
std::string describe(const Result<std::optional<TxnNodeView>>& r) {
  if (!r) return "error " + r.error().display();
  if (!*r) return "absent";
  const TxnNodeView& v = **r;
  std::string labels;
  for (const auto& l : v.labels) labels += l + ",";
  return fmt::format("node id={} key={} labels={} v={} local={}", v.id ? std::to_string(*v.id) : "-", v.key, labels,
                     testing::prop_v(v.props), v.local ? txn_local_ref_text(*v.local) : "-");
}

// Same for an edge read; a missing valid_to prints as -1.
std::string describe(const Result<std::optional<TxnEdgeView>>& r) {
  if (!r) return "error " + r.error().display();
  if (!*r) return "absent";
  const TxnEdgeView& v = **r;
  return fmt::format("edge id={} {}-[{}]->{} v={} valid_to={} local={}", v.id ? std::to_string(*v.id) : "-",
                     txn_node_ref_text(v.from), v.label, txn_node_ref_text(v.to), testing::prop_v(v.props),
                     v.valid_to.value_or(-1), v.local ? txn_local_ref_text(*v.local) : "-");
}

// The parts of a node view that mean the same before and after the commit (a created node has no id yet).
std::string node_summary(const Result<std::optional<TxnNodeView>>& r) {
  if (!r) return "error " + r.error().display();
  if (!*r) return "absent";
  std::vector<std::string> labels = (*r)->labels;
  // Sorted so label order does not affect the comparison; the id and local ref are left out.
  std::ranges::sort(labels);
  std::string text = fmt::format("key={} v={} labels=", (*r)->key, testing::prop_v((*r)->props));
  for (const auto& l : labels) text += l + ",";
  return text;
}

// Random operations staged one at a time, many of them bound to fail: a refused operation must leave every
// read of the transaction exactly as it was, and what the transaction read of its nodes is what the
// database shows once it committed.
std::string edge_summary(const Result<std::optional<TxnEdgeView>>& r) {
  if (!r) return "error " + r.error().display();
  if (!*r) return "absent";
  // As in node_summary, the id and local ref are left out so the line can be compared across the
  // commit.
  return fmt::format("{}->{} v={} valid_to={}", txn_node_ref_text((*r)->from), txn_node_ref_text((*r)->to),
                     testing::prop_v((*r)->props), (*r)->valid_to.value_or(-1));
}

class TxnStagingRandomTest : public testing::TxnFixture {
 protected:
  // Ten rounds of one transaction each, 30 random steps per round over a small name space, then a
  // commit whose outcome is compared with the transaction's own reads.
  void run_rounds(bool edge_uniqueness) {
    reopen(edge_uniqueness);
    // Derived from gtest's random seed and traced, so a failing run can be repeated with the same
    // seed.
    const std::uint32_t seed = static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()) + 7;
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // Three labels, keys and aliases keep names colliding often; the third label holds a control
    // byte.
    const std::vector<std::string> labels = {"L", "M", "bad\x01"};
    const std::vector<std::string> keys = {"k0", "k1", "k2"};
    const std::vector<std::string> aliases = {"a0", "a1", "a2"};
    std::vector<NodeId> db_nodes;
    // Three database nodes (L, k0..k2) and one edge k0-[R]->k1 exist before the first round.
    for (const auto& k : keys) db_nodes.push_back(create_node({"L"}, k));
    create_edge(db_nodes[0], db_nodes[1], "R");

    // Rounds of one transaction each over the same database.
    int refused = 0;
    int compared = 0;
    // Committed rounds stay in the database, so later rounds start from earlier results.
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      WriteTxn txn = begin();
      // Edges that exist when the round begins: only those have ids the transaction can read.
      std::vector<EdgeId> known_edges;
      // Probes ids 1 to 64 for edges visible to this round's snapshot; only those are compared by
      // id after the commit.
      for (EdgeId id = 1; id <= 64; ++id) {
        auto edge = txn.get_edge(TxnEdgeRef::id(id));
        if (edge && edge->has_value()) known_edges.push_back(id);
      }
      auto node_ref = [&]() -> TxnNodeRef {
        switch (pick(4)) {
          case 0: {
            // Now and then an id that names nothing.
            const NodeId id = db_nodes[pick(db_nodes.size())];
            return TxnNodeRef::id(id + (pick(10) == 0 ? 100 : 0));
          }
          case 1: {
            const std::string& label = labels[pick(labels.size())];
            return TxnNodeRef::by_key(label, keys[pick(keys.size())]);
          }
          case 2: return alias_ref(aliases[pick(aliases.size())]);
          // Slots 0 to 5, which may not yet be allocated.
          default: return TxnNodeRef::local(TxnLocalRef::of_slot(static_cast<std::uint32_t>(pick(6))));
        }
      };
      auto edge_ref = [&]() -> TxnEdgeRef {
        switch (pick(3)) {
          // Ids 1 to 3, which may or may not exist.
          case 0: return TxnEdgeRef::id(1 + pick(3));
          case 1: {
            TxnNodeRef from = node_ref();
            return TxnEdgeRef::triple("R", std::move(from), node_ref());
          }
          default: return pick(2) ? edge_alias_ref(aliases[pick(aliases.size())])
                                  : TxnEdgeRef::local(TxnLocalRef::of_slot(static_cast<std::uint32_t>(pick(6))));
        }
      };
      // The reads the transaction can make over the name space, rendered with describe, so a
      // refusal that changes any answer, including turning an error into absent, shows up as a
      // mismatch.
      auto snapshot_reads = [&]() {
        std::vector<std::string> reads;
        for (const auto& l : labels)
          for (const auto& k : keys) reads.push_back(describe(txn.get_node(TxnNodeRef::by_key(l, k))));
        for (const auto& a : aliases) {
          reads.push_back(describe(txn.get_node(alias_ref(a))));
          reads.push_back(describe(txn.get_edge(edge_alias_ref(a))));
        }
        for (std::uint32_t s = 0; s < 6; ++s) {
          reads.push_back(describe(txn.get_node(TxnNodeRef::local(TxnLocalRef::of_slot(s)))));
          reads.push_back(describe(txn.get_edge(TxnEdgeRef::local(TxnLocalRef::of_slot(s)))));
        }
        for (NodeId id : db_nodes) reads.push_back(describe(txn.get_node(TxnNodeRef::id(id))));
        for (EdgeId id = 1; id <= 3; ++id) reads.push_back(describe(txn.get_edge(TxnEdgeRef::id(id))));
        for (NodeId from : db_nodes)
          for (NodeId to : db_nodes)
            reads.push_back(describe(txn.get_edge_by_triple(TxnNodeRef::id(from), TxnNodeRef::id(to), "R")));
        return reads;
      };

      for (int step = 0; step < 30; ++step) {
        const std::vector<std::string> before = snapshot_reads();
        const std::uint32_t slot_before = txn.next_local_slot();
        Status outcome;
        std::optional<std::string> alias;
        // About half of the upserts carry an alias, often one already taken.
        if (pick(2)) alias = aliases[pick(aliases.size())];
        switch (pick(6)) {
          case 0: {
            std::vector<std::string> ls = {labels[pick(labels.size())]};
            if (pick(2)) ls.push_back(labels[pick(labels.size())]);
            const std::string key = keys[pick(keys.size())];
            auto r = txn.upsert_node(node_upsert(ls, key, alias, step));
            outcome = r ? Status{} : fail(r.error());
            break;
          }
          case 1: {
            TxnNodeRef from = node_ref();
            TxnNodeRef to = node_ref();
            auto r = txn.upsert_edge(edge_upsert(std::move(from), std::move(to), "R", alias, step));
            outcome = r ? Status{} : fail(r.error());
            break;
          }
          case 2: outcome = txn.delete_node(node_ref()); break;
          case 3: outcome = txn.delete_edge(edge_ref()); break;
          case 4: outcome = txn.invalidate_edge(edge_ref(), step); break;
          default: {
            const std::string key = keys[pick(keys.size())];
            TxnNodeRef from = node_ref();
            TxnNodeRef to = node_ref();
            // The default case stages a two-op list, so list failures are covered too.
            std::vector<TxnOp> ops = {node_upsert({"M"}, key, std::nullopt, step),
                                      edge_upsert(std::move(from), std::move(to), "R", std::nullopt, step)};
            outcome = txn.stage(std::move(ops));
            break;
          }
        }
        // Only refused steps are checked, against the reads and slot counter captured before them;
        // a staged step may change reads.
        if (!outcome) {
          ++refused;
          ASSERT_EQ(snapshot_reads(), before) << "step " << step << ": " << outcome.error().display();
          ASSERT_EQ(txn.next_local_slot(), slot_before);
        }
      }

      // What the transaction read of the nodes is what the database shows once it committed.
      auto node_reads = [&](auto&& read) {
        std::vector<std::string> reads;
        for (const auto& l : labels)
          for (const auto& k : keys) reads.push_back(node_summary(read(TxnNodeRef::by_key(l, k))));
        for (NodeId id : db_nodes) reads.push_back(node_summary(read(TxnNodeRef::id(id))));
        return reads;
      };
      auto edge_reads = [&](auto&& read) {
        std::vector<std::string> reads;
        // Without edge uniqueness a triple can name several parallel edges, and which one a read by triple
        // returns is not the same question before and after the commit.
        if (edge_uniqueness) {
          for (NodeId from : db_nodes) {
            for (NodeId to : db_nodes) {
              reads.push_back(edge_summary(read(TxnEdgeRef::triple("R", TxnNodeRef::id(from), TxnNodeRef::id(to)))));
            }
          }
        }
        // Only edges known at the round's start are compared by id, since ids of edges created in
        // the round are not known beforehand.
        for (EdgeId id : known_edges) reads.push_back(edge_summary(read(TxnEdgeRef::id(id))));
        return reads;
      };
      // Both captured before the commit closes the transaction.
      const std::vector<std::string> staged_edges = edge_reads([&](const TxnEdgeRef& r) { return txn.get_edge(r); });
      const std::vector<std::string> staged = node_reads([&](const TxnNodeRef& r) { return txn.get_node(r); });
      auto result = txn.commit();
      // The commit may refuse what staging cannot see (edges to nodes that do not exist), but never with a
      // transaction conflict: nothing else wrote since the snapshot.
      if (!result) {
        EXPECT_NE(result.error().kind(), ErrorKind::TxnConflict) << result.error().display();
        // The only refusal accepted is an endpoint that resolves to no existing or staged node.
        EXPECT_NE(result.error().message().find("does not resolve to an existing or staged node"), std::string::npos)
            << result.error().display();
        // A refused commit skips the comparison for this round.
        continue;
      }
      // A new transaction's snapshot shows the committed result.
      WriteTxn after = begin();
      EXPECT_EQ(node_reads([&](const TxnNodeRef& r) { return after.get_node(r); }), staged);
      EXPECT_EQ(edge_reads([&](const TxnEdgeRef& r) { return after.get_edge(r); }), staged_edges);
      ++compared;
    }
    EXPECT_GT(refused, 10);
    EXPECT_GT(compared, 0);
  }
};

// Without edge uniqueness, reads by triple are left out of the post-commit comparison.
TEST_F(TxnStagingRandomTest, ARefusedOperationNeverChangesWhatTheTransactionReads) { run_rounds(false); }

TEST_F(TxnStagingRandomTest, ARefusedOperationNeverChangesWhatTheTransactionReadsWithUniqueEdges) {
  run_rounds(true);
}

}  // namespace
}  // namespace velvaroot

namespace velvaroot {
namespace {

class TxnPruneTest : public testing::TxnFixture {};

// A prune policy can make a committed node invisible to a transaction's reads, while a node the
// transaction stages under the same key is visible.
TEST_F(TxnPruneTest, ANodeAPrunePolicyHidesReadsAsAbsentUntilTheTransactionStagesIt) {
  const NodeId light = create_node({"L"}, "light");  // weight 1
  // Policy "light" with max_weight 5.0 on label L, which covers the node created above.
  auto set = expect_reply<core_reply::Unit>(db_->engine()->submit_core_write_request(
      core_op::SetPrunePolicy{"light", PrunePolicy{.max_age_ms = std::nullopt, .max_weight = 5.0f, .label = "L"}}));
  ASSERT_TRUE(set) << set.error().display();

  WriteTxn txn = begin();
  for (const TxnNodeRef& ref : {TxnNodeRef::id(light), TxnNodeRef::by_key("L", "light")}) {
    auto hidden = txn.get_node(ref);
    ASSERT_TRUE(hidden) << hidden.error().display();
    // Both the id and the key read as absent.
    EXPECT_FALSE(hidden->has_value()) << txn_node_ref_text(ref);
  }
  // Staging the key again under alias n makes it readable, with the staged value 2.
  ASSERT_TRUE(txn.upsert_node(testing::node_upsert({"L"}, "light", "n", 2)));
  auto staged = txn.get_node(TxnNodeRef::by_key("L", "light"));
  ASSERT_TRUE(staged && staged->has_value());
  EXPECT_EQ(testing::prop_v((*staged)->props), 2);
}

}  // namespace
}  // namespace velvaroot
