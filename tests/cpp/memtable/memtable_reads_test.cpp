// Point reads: by id, key and triple, single and batch, with their found / deleted / absent answers.
#include <gtest/gtest.h>

#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;

// The chain is a put at 5, a deletion at 9 and a put at 12. A snapshot sees the newest entry with
// sequence ≤ s: 4 gives nothing, 8 gives version 5, 11 gives the deletion, 12 and latest give
// version 12.
TEST(MemtableReads, NodeVersionsAcrossSnapshots) {
  Memtable m;
  put(m, 5, node(1, {4}, "k", props({{"v", PropValue::integer(5)}})));
  del_node(m, 9, 1, 4242);
  put(m, 12, node(1, {4}, "k", props({{"v", PropValue::integer(12)}})));
  enum class A { Absent, Found5, Deleted, Found12 };
  struct Case {
    SeqNo s;
    A answer;
  };
  for (const Case& c : {Case{0, A::Absent}, Case{4, A::Absent}, Case{5, A::Found5}, Case{8, A::Found5},
                        Case{9, A::Deleted}, Case{11, A::Deleted}, Case{12, A::Found12},
                        Case{kLatestSeq, A::Found12}}) {
    SCOPED_TRACE("snapshot " + std::to_string(c.s));
    const auto n = m.node_at(1, c.s);
    const auto d = m.node_deletion_at(1, c.s);
    EXPECT_EQ(m.is_node_deleted_at(1, c.s), c.answer == A::Deleted);
    switch (c.answer) {
      case A::Absent:
        EXPECT_FALSE(n || d);
        break;
      case A::Deleted:
        EXPECT_FALSE(n);
        // The marker carries the time passed to del_node and the sequence of the deletion.
        EXPECT_EQ(d, (DeletionMarker{4242, 9}));
        break;
      case A::Found5:
      case A::Found12:
        ASSERT_TRUE(n);
        EXPECT_FALSE(d);
        EXPECT_EQ(n->seq, c.answer == A::Found5 ? 5u : 12u);
        // Each version stores its own sequence in "v", so this ties the props to the version read.
        EXPECT_EQ(n->props.find("v")->as_int(), static_cast<std::int64_t>(n->seq));
        break;
    }
  }
}

TEST(MemtableReads, EdgeSingleReads) {
  Memtable m;
  EdgeRecord e = edge(7, 1, 2, 3, props({{"p", PropValue::boolean(true)}}));
  e.weight = 2.5f;
  put(m, 10, e);
  del_edge(m, 20, 7, 555);
  // At 15 the put from 10 is visible. At 20 the deletion hides it.
  ASSERT_TRUE(m.edge_at(7, 15).has_value());
  EXPECT_EQ(m.edge_at(7, 15)->props, e.props);
  EXPECT_EQ(m.edge_at(7, 15)->seq, 10u);
  EXPECT_FALSE(m.edge_at(7, 20).has_value());
  EXPECT_EQ(m.edge_deletion_at(7, 20), (DeletionMarker{555, 20}));
  EXPECT_FALSE(m.edge_deletion_at(7, 15).has_value());
  EXPECT_TRUE(m.is_edge_deleted_at(7, 20));
  EXPECT_FALSE(m.is_edge_deleted_at(7, 19));
  EXPECT_EQ(m.edge_header_at(7, 15), (EdgeHeader{7, 1, 2, 3, 2.5f, 100, 0, 1000}));
  EXPECT_FALSE(m.edge_header_at(7, 9).has_value());
  // The newest version decides, whatever the snapshot a reader holds.
  EXPECT_FALSE(m.latest_edge_core(7).has_value());
  put(m, 30, e);
  EXPECT_EQ(m.latest_edge_core(7), (LatestEdgeCore{1, 2, 50, 100, 0, 1000, 2.5f}));
  EXPECT_FALSE(m.latest_edge_core(8).has_value());
}

TEST(MemtableReads, ByKeyAndByTriple) {
  Memtable m;
  put(m, 10, node(1, {4, 5}, "alice"));
  put(m, 20, node(1, {5}, "alice"));  // leaves label 4: its key reference is released
  // At 10 label 4 still holds the key. From 20 it does not.
  EXPECT_EQ(m.lookup_node_key(4, "alice", 10), std::make_pair(true, NodeId{1}));
  EXPECT_EQ(m.lookup_node_key(4, "alice", 20).first, false);
  EXPECT_EQ(m.node_by_key_at(4, "alice", 15)->id, 1u);
  EXPECT_FALSE(m.node_by_key_at(4, "alice", 20).has_value());
  EXPECT_EQ(m.node_by_key_at(5, "alice", kLatestSeq)->seq, 20u);
  // Keys must match exactly. A key under a label never used finds nothing.
  EXPECT_FALSE(m.node_by_key_at(5, "alic", kLatestSeq).has_value());
  EXPECT_FALSE(m.node_by_key_at(6, "alice", kLatestSeq).has_value());

  // A reference that names a node whose visible version lacks the label: the record read returns the
  // record, the checked lookup does not.
  MemtableTestAccess::mutable_body(m).node_key_index[4].at("alice").write(NodeId{1}, 25);
  EXPECT_EQ(m.node_by_key_at(4, "alice", 25)->id, 1u);
  EXPECT_FALSE(m.lookup_node_key(4, "alice", 25).first);

  put(m, 30, edge(9, 1, 2, 3));
  del_edge(m, 40, 9);
  // The triple is found at 35 and hidden by the deletion at 40. Swapped endpoints form a different
  // triple.
  EXPECT_EQ(m.edge_by_triple_at(1, 2, 3, 35)->id, 9u);
  EXPECT_FALSE(m.edge_by_triple_at(1, 2, 3, 40).has_value());
  EXPECT_FALSE(m.edge_by_triple_at(2, 1, 3, 35).has_value());
}

TEST(MemtableReads, BatchByIdAnswersFoundDeletedAbsent) {
  Memtable m;
  put(m, 10, node(1, {4}, "a"));
  put(m, 11, node(2, {4}, "b"));
  del_node(m, 12, 2);
  put(m, 20, node(3, {4}, "c"));

  // Pre-filling with a sentinel shows which slots the call writes.
  NodeRecord sentinel = node(99, {4}, "old");
  std::vector<std::optional<NodeRecord>> results(7, sentinel);
  // Each request is {output slot, id}. Node 1 and nodes 3 and 4 are each asked for twice.
  const IdRequest requests[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 1}, {5, 4}, {6, 3}};
  // At 15, node 1 is found and node 2 is deleted (not reported absent). Node 3, put at 20, is
  // absent, and so is node 4, which was never written.
  const auto absent = m.resolve_nodes_at(requests, 15, results);
  // Node 3 is newer than the snapshot and node 4 unknown: both absent, repeats included, in order.
  EXPECT_EQ(absent, (std::vector<IdRequest>{{2, 3}, {3, 4}, {5, 4}, {6, 3}}));
  EXPECT_EQ(results[0]->id, 1u);
  EXPECT_EQ(results[4], results[0]);
  EXPECT_EQ(results[1]->id, 99u);  // deleted: the slot is left alone
  EXPECT_EQ(results[2]->id, 99u);  // absent: likewise

  // An empty request list gives an empty absent list.
  EXPECT_TRUE(m.resolve_nodes_at({}, 15, results).empty());

  std::vector<std::optional<EdgeRecord>> edges(2);
  put(m, 30, edge(5, 1, 3, 7));
  const IdRequest edge_requests[] = {{1, 5}, {0, 6}};
  // At latest, edge 5 fills slot 1. Edge 6 is absent and its slot stays empty.
  EXPECT_EQ(m.resolve_edges_at(edge_requests, kLatestSeq, edges), (std::vector<IdRequest>{{0, 6}}));
  EXPECT_EQ(edges[1]->id, 5u);
  EXPECT_FALSE(edges[0].has_value());
}

TEST(MemtableReads, NodeStatesFallBackToTombstones) {
  Memtable m;
  put(m, 10, node(1, {4, 6}, "a", {}, 1234));
  del_node(m, 11, 2);
  MemtableBody& b = MemtableTestAccess::mutable_body(m);
  b.node_tombstones.try_emplace(NodeId{3}, true, SeqNo{5});    // tombstone without a chain
  b.node_tombstones.try_emplace(NodeId{4}, false, SeqNo{5});   // a membership that is not present

  std::vector<NodeMetadataSlot> slots(6);
  const IdRequest requests[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 1}};
  // Node 1 comes from its chain, node 2 from its deletion, and node 3 from its tombstone entry.
  // Node 4's entry does not count, and node 5 is unknown.
  const auto absent = m.node_states_at(requests, kLatestSeq, slots);
  EXPECT_EQ(absent, (std::vector<IdRequest>{{3, 4}, {4, 5}}));
  EXPECT_EQ(slots[0], (NodeMetadataSlot{NodeMetadataState::Found, 1234, labels({4, 6}), 1.0f}));
  EXPECT_EQ(slots[5], slots[0]);
  EXPECT_EQ(slots[1].state, NodeMetadataState::Deleted);
  EXPECT_EQ(slots[2].state, NodeMetadataState::Deleted);
  EXPECT_EQ(slots[3].state, NodeMetadataState::Absent);
}

// In this batch a deleted edge is reported absent, unlike the id batches, where a deletion is left
// out of the absent list.
TEST(MemtableReads, TripleBatchTreatsDeletionsAsAbsent) {
  Memtable m;
  put(m, 10, edge(1, 1, 2, 3));
  put(m, 11, edge(2, 1, 3, 3));
  del_edge(m, 12, 2);
  std::vector<std::optional<EdgeRecord>> results(4);
  // Each request is {output slot, from, to, label}.
  const TripleRequest requests[] = {{0, 1, 2, 3}, {1, 1, 3, 3}, {2, 9, 9, 9}, {3, 1, 2, 3}};
  const auto absent = m.edges_by_triples_at(requests, kLatestSeq, results);
  EXPECT_EQ(absent, (std::vector<TripleRequest>{{1, 1, 3, 3}, {2, 9, 9, 9}}));
  EXPECT_EQ(results[0]->id, 1u);
  EXPECT_EQ(results[3], results[0]);
  // The deleted edge's slot is left empty.
  EXPECT_FALSE(results[1].has_value());
}

TEST(MemtableReads, Projections) {
  Memtable m;
  NodeRecord n = node(1, {4}, "key", props({{"a", PropValue::integer(1)}, {"b", PropValue::integer(2)}}));
  n.sparse_vector = std::vector<SparseEntry>{{3, 0.5f}};
  put(m, 10, n);
  put(m, 11, edge(2, 1, 1, 5, props({{"w", PropValue::string("x")}})));

  struct Case {
    NodeReadProjection projection;
    ProjectedNode expected;
  };
  // The fields every projection returns. The remaining members stay empty unless asked for.
  ProjectedNode base{1, labels({4}), 1.0f, 100, {}, {}, {}, {}, {}};
  ProjectedNode all = base;
  all.props = n.props;
  ProjectedNode keys = base;
  // A duplicate name and a missing name are dropped, so only "b" comes back. The two flags set add
  // the key and the 50 stamp.
  keys.props = props({{"b", PropValue::integer(2)}});
  keys.key = "key";
  keys.created_at = 50;
  ProjectedNode sparse = base;
  sparse.sparse_vector = n.sparse_vector;
  const Case cases[] = {
      {NodeReadProjection{PropertyProjection::all(), false, false, GraphVectorSelection::None}, all},
      {NodeReadProjection{PropertyProjection::keys({"b", "missing", "b"}), true, true, GraphVectorSelection::None},
       keys},
      // Dense asked of a record without one: absent, not empty.
      {NodeReadProjection{PropertyProjection::none(), false, false, GraphVectorSelection::Dense}, base},
      {NodeReadProjection{PropertyProjection::none(), false, false, GraphVectorSelection::Both}, sparse},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<ProjectedNode>> out(1);
    const IdRequest requests[] = {{0, 1}};
    // Node 1 exists, so nothing is absent for any projection.
    EXPECT_TRUE(m.nodes_at_many(requests, c.projection, kLatestSeq, out).empty());
    EXPECT_EQ(out[0], c.expected);
  }

  std::vector<std::optional<ProjectedEdge>> edges(2);
  const IdRequest edge_requests[] = {{0, 2}, {1, 3}};
  // Edge 2 is found and edge 3 is absent. The set flag adds the 50 stamp, and props stay empty
  // under none().
  const auto absent = m.edges_at_many(edge_requests, EdgeReadProjection{PropertyProjection::none(), true},
                                      kLatestSeq, edges);
  EXPECT_EQ(absent, (std::vector<IdRequest>{{1, 3}}));
  EXPECT_EQ(edges[0], (ProjectedEdge{2, 1, 1, 5, 0.5f, 100, 0, 1000, 50, {}}));
}

}  // namespace
}  // namespace velvaroot
