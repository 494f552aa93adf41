// Applying committed ops: every derived structure after upserts, relabels, rekeys, endpoint changes and
// deletes, read back at several snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <vector>

#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;

// nullopt: nothing visible (or no entry); otherwise the visible reference, itself absent when released.
std::optional<std::optional<NodeId>> key_ref(const Memtable& m, LabelId label, const std::string& key, SeqNo s) {
  const auto& idx = MemtableTestAccess::body(m).node_key_index;
  auto l = idx.find(label);
  if (l == idx.end()) return std::nullopt;
  auto k = l->second.find(key);
  if (k == l->second.end()) return std::nullopt;
  const auto* v = k->second.visible_at(s);
  return v ? std::optional<std::optional<NodeId>>(*v) : std::nullopt;
}

std::optional<std::optional<EdgeId>> triple_ref(const Memtable& m, NodeId from, NodeId to, LabelId label, SeqNo s) {
  const auto& idx = MemtableTestAccess::body(m).edge_triple_index;
  auto it = idx.find(EdgeTriple{from, to, label});
  if (it == idx.end()) return std::nullopt;
  const auto* v = it->second.visible_at(s);
  return v ? std::optional<std::optional<EdgeId>>(*v) : std::nullopt;
}

// The neighbour and label a node's adjacency shows for an edge at s ({0, 0} when released or invisible).
std::pair<NodeId, LabelId> adjacency(const Memtable& m, NodeId node, Direction dir, EdgeId edge, SeqNo s) {
  for (const NeighborHit& hit : m.neighbors_at(node, dir, EdgeLabelFilter(), s)) {
    if (hit.edge_id == edge) return {hit.node_id, hit.label_id};
  }
  return {0, 0};
}

bool has_id(const std::vector<EdgeId>& ids, EdgeId id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

TEST(MemtableApply, NodeRelabelRekeyAndDelete) {
  Memtable m;
  put(m, 10, node(1, {1, 2}, "k", {}, 100));
  put(m, 20, node(1, {2, 3}, "k2", {}, 200));  // drops 1, keeps 2, adds 3, new key and time
  del_node(m, 30, 1);
  const MemtableBody& b = MemtableTestAccess::body(m);
  using Ref = std::optional<std::optional<NodeId>>;
  const Ref none = std::nullopt, released = std::optional<NodeId>(), one = std::optional<NodeId>(1);

  struct Case {
    SeqNo s;
    Ref k1, k2, k2_new, k3_new;                          // key references
    std::optional<bool> l1, l2, l3;                      // node label lists
    std::optional<bool> t1_100, t2_100, t2_200, t3_200;  // node time lists
  };
  const Case cases[] = {
      {9, none, none, none, none, {}, {}, {}, {}, {}, {}, {}},
      // Label 3 and the time 200 are filed from 20 on; at 10 they read as not holding.
      {10, one, one, none, none, true, true, false, true, true, false, false},
      {20, released, released, one, one, false, true, true, false, false, true, true},
      {30, released, released, released, released, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("snapshot " + std::to_string(c.s));
    EXPECT_EQ(key_ref(m, 1, "k", c.s), c.k1);
    EXPECT_EQ(key_ref(m, 2, "k", c.s), c.k2);
    EXPECT_EQ(key_ref(m, 2, "k2", c.s), c.k2_new);
    EXPECT_EQ(key_ref(m, 3, "k2", c.s), c.k3_new);
    EXPECT_EQ(label_member_at(b, 1, 1, c.s), c.l1);
    EXPECT_EQ(label_member_at(b, 2, 1, c.s), c.l2);
    EXPECT_EQ(label_member_at(b, 3, 1, c.s), c.l3);
    EXPECT_EQ(time_member_at(b, 1, 100, 1, c.s), c.t1_100);
    EXPECT_EQ(time_member_at(b, 2, 100, 1, c.s), c.t2_100);
    EXPECT_EQ(time_member_at(b, 2, 200, 1, c.s), c.t2_200);
    EXPECT_EQ(time_member_at(b, 3, 200, 1, c.s), c.t3_200);
    EXPECT_EQ(membership_at(b.node_tombstones, NodeId{1}, c.s), c.s >= 30 ? std::optional<bool>(true) : std::nullopt);
  }
  // The kept label's rewrite at 20 and the deletion filed nothing more: label 2 lists the node once, under
  // each of its two times.
  EXPECT_EQ(b.node_label_index.at(2).size(), 1u);
  EXPECT_EQ(b.node_updated_at_index.at(2).size(), 2u);
  EXPECT_EQ(b.node_count, 0u);

  // Upserting the deleted node clears its tombstone at the upsert's sequence and counts it live again.
  put(m, 40, node(1, {1}, "k"));
  EXPECT_EQ(membership_at(b.node_tombstones, NodeId{1}, 39), std::optional<bool>(true));
  EXPECT_EQ(membership_at(b.node_tombstones, NodeId{1}, 40), std::optional<bool>(false));
  EXPECT_EQ(key_ref(m, 1, "k", 40), one);
  EXPECT_EQ(b.node_count, 1u);
}

TEST(MemtableApply, UnchangedKeyAndTimeKeepTheirEntries) {
  Memtable m;
  put(m, 10, node(1, {1}, "k", {}, 100));
  put(m, 20, node(1, {1}, "k", {}, 100));
  const MemtableBody& b = MemtableTestAccess::body(m);
  // The time entry is filed once and holds at both versions.
  EXPECT_EQ(b.node_updated_at_index.at(1).size(), 1u);
  EXPECT_EQ(time_member_at(b, 1, 100, 1, 10), std::optional<bool>(true));
  EXPECT_EQ(time_member_at(b, 1, 100, 1, 20), std::optional<bool>(true));
  EXPECT_EQ(b.node_key_index.at(1).at("k").history.size(), 1u);
}

TEST(MemtableApply, DeletingAnUnknownNodeTouchesNoIndex) {
  Memtable m;
  del_node(m, 5, 42, 777);
  const MemtableBody& b = MemtableTestAccess::body(m);
  EXPECT_TRUE(b.node_key_index.empty());
  EXPECT_TRUE(b.node_label_index.empty());
  EXPECT_EQ(b.node_count, 0u);
  EXPECT_EQ(m.estimated_bytes(), 24u);
  EXPECT_EQ(m.node_deletion_at(42, 5), (DeletionMarker{777, 5}));
  EXPECT_TRUE(m.is_node_deleted_at(42, 5));
}

TEST(MemtableApply, EdgeEndpointAndLabelChanges) {
  Memtable m;
  put(m, 10, edge(1, 1, 2, 5));
  put(m, 20, edge(1, 1, 3, 5));  // new target: old adjacency released, triple moves
  put(m, 30, edge(1, 1, 3, 6));  // label only: adjacency overwritten, not released
  del_edge(m, 40, 1);
  const MemtableBody& b = MemtableTestAccess::body(m);
  using Ref = std::optional<std::optional<EdgeId>>;
  const Ref none = std::nullopt, released = std::optional<EdgeId>(), one = std::optional<EdgeId>(1);
  using Adj = std::pair<NodeId, LabelId>;  // neighbour and label seen from an endpoint ({0, 0}: none)
  struct Case {
    SeqNo s;
    Ref t125, t135, t136;
    Adj out1, in2, in3;
    bool label5, label6, id;
  };
  const Case cases[] = {
      {9, none, none, none, {0, 0}, {0, 0}, {0, 0}, false, false, false},
      {10, one, none, none, {2, 5}, {1, 5}, {0, 0}, true, false, true},
      {20, released, one, none, {3, 5}, {0, 0}, {1, 5}, true, false, true},
      {30, released, released, one, {3, 6}, {0, 0}, {1, 6}, false, true, true},
      {40, released, released, released, {0, 0}, {0, 0}, {0, 0}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("snapshot " + std::to_string(c.s));
    EXPECT_EQ(triple_ref(m, 1, 2, 5, c.s), c.t125);
    EXPECT_EQ(triple_ref(m, 1, 3, 5, c.s), c.t135);
    EXPECT_EQ(triple_ref(m, 1, 3, 6, c.s), c.t136);
    EXPECT_EQ(adjacency(m, 1, Direction::Outgoing, 1, c.s), c.out1);
    EXPECT_EQ(adjacency(m, 2, Direction::Incoming, 1, c.s), c.in2);
    EXPECT_EQ(adjacency(m, 3, Direction::Incoming, 1, c.s), c.in3);
    EXPECT_EQ(has_id(m.edge_ids_with_label_at(5, c.s), 1), c.label5);
    EXPECT_EQ(has_id(m.edge_ids_with_label_at(6, c.s), 1), c.label6);
    EXPECT_EQ(m.next_edge_id_after(6, c.s, std::nullopt) == std::optional<EdgeId>(1), c.label6);
    EXPECT_EQ(m.edge_presence_at(1, c.s) == EdgePresence::Live, c.id);
  }
  // Entries are never removed: node 2 keeps its released in entry, node 1 its one out entry.
  const NodeId two[] = {2}, one_node[] = {1};
  EXPECT_EQ(m.adjacency_count_upper_bound(two, Direction::Incoming, EdgeLabelFilter(), 40).count, 1u);
  EXPECT_EQ(m.adjacency_count_upper_bound(one_node, Direction::Outgoing, EdgeLabelFilter(), 40).count, 1u);
  // Every write counts as a versioned entry would: a new entry and every later write at another sequence
  // cost one unit (adjacency 56 in each of its two maps, memberships 16, references 24); the release and
  // set of node 1's out entry by the move at 20 are one write. By op: 108 + 24 + 4*56 + 3*16;
  // 108 + 2*24 + 6*56 + 3*16; 108 + 2*24 + 4*56 + 5*16; 24 + 24 + 4*56 + 3*16.
  EXPECT_EQ(m.estimated_bytes(), 404u + 540u + 460u + 320u);
  EXPECT_EQ(b.edge_count, 0u);
}

TEST(MemtableApply, TripleOwnershipBetweenParallelEdges) {
  Memtable m;
  put(m, 10, edge(1, 1, 2, 5));
  put(m, 11, edge(2, 1, 2, 5));  // no live version of edge 2 here: it takes the triple over
  EXPECT_EQ(triple_ref(m, 1, 2, 5, 11), std::optional<std::optional<EdgeId>>(2));
  put(m, 12, edge(1, 1, 2, 5));  // edge 1 keeps its triple: it does not take it back
  EXPECT_EQ(triple_ref(m, 1, 2, 5, 12), std::optional<std::optional<EdgeId>>(2));
  del_edge(m, 13, 1);  // the entry names edge 2: left alone
  EXPECT_EQ(triple_ref(m, 1, 2, 5, 13), std::optional<std::optional<EdgeId>>(2));
  EXPECT_EQ(m.edge_by_triple_at(1, 2, 5, 13)->id, 2u);
  del_edge(m, 14, 2);
  EXPECT_EQ(triple_ref(m, 1, 2, 5, 14), std::optional<std::optional<EdgeId>>(std::optional<EdgeId>()));
  EXPECT_FALSE(m.edge_by_triple_at(1, 2, 5, 14).has_value());
  EXPECT_EQ(m.edge_by_triple_at(1, 2, 5, 10)->id, 1u);
}

// When the edge that holds a triple leaves it (deleted, or moved to other endpoints or another label), a
// parallel edge that still carries the triple must keep the triple lookup answering, at that snapshot and
// later, while older snapshots keep their answers.
TEST(MemtableApply, TripleHandedOnWhenItsHolderLeaves) {
  Memtable m;
  put(m, 10, edge(1, 1, 2, 5));
  put(m, 11, edge(2, 1, 2, 5));
  put(m, 12, edge(3, 1, 2, 5));  // holder: 3, the newest to enter
  del_edge(m, 13, 3);            // handed to 2, the newest still there
  put(m, 14, edge(2, 1, 4, 5));  // 2 moves away: handed to 1
  put(m, 15, edge(2, 1, 2, 5));  // 2 comes back: it enters again and takes the triple
  put(m, 16, edge(2, 1, 2, 6));  // 2 relabelled: handed to 1
  del_edge(m, 17, 1);            // nobody left: released
  put(m, 18, edge(4, 1, 2, 5));
  const std::pair<SeqNo, std::optional<EdgeId>> cases[] = {{9, std::nullopt}, {10, 1}, {11, 2}, {12, 3}, {13, 2},
                                                           {14, 1},         {15, 2}, {16, 1}, {17, {}}, {18, 4}};
  for (const auto& [s, expected] : cases) {
    const auto got = m.edge_by_triple_at(1, 2, 5, s);
    EXPECT_EQ(got ? std::optional<EdgeId>(got->id) : std::nullopt, expected) << "snapshot " << s;
  }
  EXPECT_EQ(m.edge_by_triple_at(1, 2, 6, 16)->id, 2u);
  EXPECT_EQ(m.edge_by_triple_at(1, 4, 5, 14)->id, 2u);
  EXPECT_FALSE(m.edge_by_triple_at(1, 4, 5, 15).has_value());
}

// Random upserts, moves and deletes of parallel edges over two triples: at every snapshot the lookup gives
// the live edge that entered the triple last, or none when no live edge carries it.
TEST(MemtableApply, TripleLookupMatchesParallelEdgeModel) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    std::mt19937_64 rng{seed};
    Memtable m;
    struct Held {
      LabelId label = 0;  // 0: deleted or never written
      SeqNo entered = 0;
    };
    std::map<EdgeId, Held> edges;
    std::vector<std::array<std::optional<EdgeId>, 2>> expected{{}};  // per sequence, per label 5 and 6
    for (SeqNo s = 1; s <= 60; ++s) {
      const EdgeId id = 1 + rng() % 5;
      Held& h = edges[id];
      if (rng() % 3 == 0) {
        del_edge(m, s, id);
        h = Held{};
      } else {
        const LabelId label = 5 + static_cast<LabelId>(rng() % 2);
        put(m, s, edge(id, 1, 2, label));
        if (h.label != label) h = Held{label, s};
      }
      std::array<std::optional<EdgeId>, 2> at_s{};
      std::array<SeqNo, 2> newest{};
      for (const auto& [e, held] : edges) {
        if (held.label == 0) continue;
        const std::size_t slot = held.label - 5;
        if (!at_s[slot] || held.entered > newest[slot]) at_s[slot] = e, newest[slot] = held.entered;
      }
      expected.push_back(at_s);
    }
    for (SeqNo s = 0; s < expected.size(); ++s) {
      for (LabelId label : {5u, 6u}) {
        const auto got = m.edge_by_triple_at(1, 2, label, s);
        EXPECT_EQ(got ? std::optional<EdgeId>(got->id) : std::nullopt, expected[s][label - 5])
            << "seed " << seed << " snapshot " << s << " label " << label;
      }
    }
  }
}

}  // namespace
}  // namespace velvaroot
