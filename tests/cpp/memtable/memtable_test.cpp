// The memtable data model: versioned values and visibility, the byte estimate, the live counters, the
// accessors, and the poisoned lock.
#include "memtable/memtable.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "memtable/memtable_testing.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;

TEST(MemtableVersioned, WriteRuleAndVisibility) {
  Versioned<int> v(1, 5);
  EXPECT_FALSE(v.write(2, 5));  // same sequence: replaced in place, no history
  EXPECT_EQ(v.current, 2);
  EXPECT_TRUE(v.history.empty());
  EXPECT_TRUE(v.write(3, 9));
  EXPECT_TRUE(v.write(4, 12));
  ASSERT_EQ(v.history.size(), 2u);
  EXPECT_EQ(v.history[0], std::make_pair(2, SeqNo{5}));

  struct Case {
    SeqNo snapshot;
    std::optional<int> visible;
  };
  const Case cases[] = {{0, std::nullopt}, {4, std::nullopt}, {5, 2},  {8, 2},
                        {9, 3},            {11, 3},           {12, 4}, {kLatestSeq, 4}};
  for (const Case& c : cases) {
    const int* got = v.visible_at(c.snapshot);
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.visible) << "snapshot " << c.snapshot;
  }
  // A value whose only version is newer than the snapshot is invisible, not a default.
  EXPECT_EQ(Versioned<int>(7, 100).visible_at(99), nullptr);
}

TEST(Memtable, EmptyMemtable) {
  auto m = Memtable::create();
  EXPECT_EQ(m->max_node_id(), 0u);
  EXPECT_EQ(m->max_edge_id(), 0u);
  EXPECT_EQ(m->estimated_bytes(), 0u);
  EXPECT_EQ(m->live_edge_count(), 0u);
  EXPECT_EQ(m->edge_presence_at(1, kLatestSeq), EdgePresence::Absent);
  EXPECT_FALSE(m->is_poisoned());
}

TEST(Memtable, ByteEstimateFigures) {
  Memtable m;
  // Node: 128 + 3 (key) + 2 x 80 (properties) = 291, key reference 3 + 24, label and time memberships 16 each.
  put(m, 1, node(1, {4}, "abc", props({{"a", PropValue::integer(1)}, {"b", PropValue::string("x")}})));
  EXPECT_EQ(m.estimated_bytes(), 350u);
  // Deletion: marker 24, key reference pushed 24, label and time memberships pushed 16 each; tombstone free.
  del_node(m, 2, 1);
  EXPECT_EQ(m.estimated_bytes(), 350u + 80u);

  Memtable e;
  // Edge: 108, triple reference 24, four adjacency entries 56 each, three memberships 16 each.
  put(e, 1, edge(1, 10, 11, 3));
  EXPECT_EQ(e.estimated_bytes(), 404u);
  del_edge(e, 2, 1);
  // Marker 24, triple 24, four adjacency pushes 56 each, label, ordered label and id memberships 16 each.
  EXPECT_EQ(e.estimated_bytes(), 404u + 24 + 24 + 4 * 56 + 3 * 16);

  // Vectors: 4 bytes per dense component and 8 per sparse entry.
  Memtable v;
  NodeRecord r = node(1, {4}, "");
  r.dense_vector = std::vector<float>{1, 2, 3};
  r.sparse_vector = std::vector<SparseEntry>{{1, 0.5f}, {9, 0.25f}};
  put(v, 1, r);
  EXPECT_EQ(v.estimated_bytes(), 128u + 12 + 16 + 24 + 16 + 16);
}

TEST(Memtable, RewritingAnUnchangedNodeGrowsOneHistoryItemPerRewrittenEntry) {
  Memtable m;
  const NodeRecord r = node(1, {4}, "abc", props({{"a", PropValue::integer(1)}}));
  put(m, 1, r);
  const std::uint64_t before = m.estimated_bytes();
  put(m, 2, r);
  // New version 211, key reference push 24, label and time membership pushes 16 each.
  EXPECT_EQ(m.estimated_bytes() - before, 211u + 24 + 16 + 16);
}

TEST(Memtable, LiveCountersAndMaxIds) {
  Memtable m;
  put(m, 1, edge(5, 1, 2, 3));
  put(m, 2, edge(5, 1, 2, 3));  // still one live edge
  put(m, 3, edge(9, 1, 2, 4));
  EXPECT_EQ(m.live_edge_count(), 2u);
  del_edge(m, 4, 5);
  del_edge(m, 5, 5);  // deleting a deleted edge changes no counter
  EXPECT_EQ(m.live_edge_count(), 1u);
  put(m, 6, edge(5, 1, 2, 3));
  EXPECT_EQ(m.live_edge_count(), 2u);
  // A delete of an id never written here records a chain, and counts for the maximum id.
  del_edge(m, 7, 77);
  del_node(m, 8, 1234);
  EXPECT_EQ(m.live_edge_count(), 2u);
  EXPECT_EQ(m.max_edge_id(), 77u);
  EXPECT_EQ(m.max_node_id(), 1234u);
  EXPECT_EQ(MemtableTestAccess::body(m).node_count, 0u);
}

TEST(Memtable, EdgePresenceAtSnapshots) {
  Memtable m;
  put(m, 10, edge(1, 1, 2, 3));
  del_edge(m, 20, 1);
  put(m, 30, edge(1, 1, 2, 3));
  struct Case {
    SeqNo snapshot;
    EdgePresence presence;
  };
  for (const Case& c : {Case{9, EdgePresence::Absent}, Case{10, EdgePresence::Live}, Case{19, EdgePresence::Live},
                        Case{20, EdgePresence::Deleted}, Case{29, EdgePresence::Deleted},
                        Case{30, EdgePresence::Live}, Case{kLatestSeq, EdgePresence::Live}}) {
    EXPECT_EQ(m.edge_presence_at(1, c.snapshot), c.presence) << "snapshot " << c.snapshot;
  }
  EXPECT_EQ(m.edge_presence_at(2, kLatestSeq), EdgePresence::Absent);
}

// What makes a memtable worth freezing: any record version, a deletion marker included (it shadows older
// sources and holds its log generation until it reaches a segment). Index entries and label or batch ops
// alone do not.
TEST(Memtable, EmptinessCountsEveryVersionButNoIndexOrMarkerOp) {
  struct Case {
    const char* name;
    std::function<void(Memtable&)> fill;
    bool empty;
  };
  const Case cases[] = {
      {"new", [](Memtable&) {}, true},
      {"index declaration only",
       [](Memtable& m) { m.add_index(node_property_index(1, 4, "age", SecondaryIndexKind::Equality)); }, true},
      {"label and batch ops only",
       [](Memtable& m) {
         m.apply_committed_op(WalOp{WalOp::EnsureNodeLabel{"Person", 4}}, 1);
         m.apply_committed_op(WalOp{WalOp::BeginAtomicBatch{2, 1}}, 2);
         m.apply_committed_op(WalOp{WalOp::CommitAtomicBatch{2, 1}}, 3);
       },
       true},
      {"node deletion only", [](Memtable& m) { del_node(m, 1, 42); }, false},
      {"edge deletion only", [](Memtable& m) { del_edge(m, 1, 42); }, false},
      {"node", [](Memtable& m) { put(m, 1, node(1, {4}, "k")); }, false},
      {"edge", [](Memtable& m) { put(m, 1, edge(1, 10, 11, 3)); }, false},
      {"node then its deletion",
       [](Memtable& m) {
         put(m, 1, node(1, {4}, "k"));
         del_node(m, 2, 1);
       },
       false},
  };
  for (const Case& c : cases) {
    Memtable m;
    c.fill(m);
    EXPECT_EQ(m.is_empty(), c.empty) << c.name;
    // Whatever is not empty has a size, so it can reach a freeze threshold.
    if (!c.empty) {
      EXPECT_GT(m.estimated_bytes(), 0u) << c.name;
    }
  }
}

TEST(Memtable, LabelAndBatchMarkerOpsChangeNothing) {
  Memtable m;
  put(m, 1, node(1, {4}, "k"));
  const std::uint64_t bytes = m.estimated_bytes();
  m.apply_committed_op(WalOp{WalOp::EnsureNodeLabel{"Person", 4}}, 2);
  m.apply_committed_op(WalOp{WalOp::EnsureEdgeLabel{"knows", 1}}, 3);
  m.apply_committed_op(WalOp{WalOp::BeginAtomicBatch{4, 2}}, 4);
  m.apply_committed_op(WalOp{WalOp::CommitAtomicBatch{4, 2}}, 5);
  EXPECT_EQ(m.estimated_bytes(), bytes);
  EXPECT_EQ(m.node_at(1, kLatestSeq)->seq, 1u);
}

// A writer that stops with an internal fault leaves the memtable poisoned: no later reader or writer may
// see the half-applied state.
TEST(Memtable, InternalFaultPoisonsTheLock) {
  Memtable m;
  // A node field index that names edge metadata breaks the validation invariant; it is accepted while no
  // record qualifies, and the first record under the label trips it inside apply.
  m.add_index(node_field_index(1, 4, {SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::From)}));
  put(m, 1, node(1, {5}, "other-label"));
  EXPECT_FALSE(m.is_poisoned());
  try {
    put(m, 2, node(2, {4}, "k"));
    FAIL() << "apply should have stopped";
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "node field-index declaration contains edge metadata");
  }
  EXPECT_TRUE(m.is_poisoned());
  EXPECT_THROW((void)m.node_at(1, kLatestSeq), InternalFault);
  EXPECT_THROW((void)m.estimated_bytes(), InternalFault);
  EXPECT_THROW(put(m, 3, node(3, {5}, "x")), InternalFault);
  EXPECT_THROW(m.remove_index_entries(1), InternalFault);
  // Other threads are refused as well (and the lock is not left held).
  std::thread reader([&] { EXPECT_THROW((void)m.max_node_id(), InternalFault); });
  reader.join();
}

TEST(Memtable, FaultInIndexBuildPoisonsAndFaultInReaderDoesNot) {
  Memtable m;
  put(m, 1, node(1, {4}, "k"));
  EXPECT_THROW(m.add_index(node_field_index(1, 4, {})), InternalFault);  // zero fields: the encoder refuses
  EXPECT_TRUE(m.is_poisoned());

  // A reader's programming error (a request index beyond the results) stops the read but poisons nothing.
  Memtable r;
  put(r, 1, node(1, {4}, "k"));
  std::vector<std::optional<NodeRecord>> results(1);
  const IdRequest bad[] = {{5, 1}};
  EXPECT_THROW((void)r.resolve_nodes_at(bad, kLatestSeq, results), InternalFault);
  EXPECT_FALSE(r.is_poisoned());
  EXPECT_TRUE(r.node_at(1, kLatestSeq).has_value());
}

// Readers on other threads see each op wholly or not at all, and a fixed snapshot keeps answering the same
// while the writer goes on.
TEST(Memtable, ReadersSeeWholeOpsWhileTheWriterApplies) {
  Memtable m;
  auto version = [](SeqNo s) {
    return node(1, {4}, "k" + std::to_string(s % 3),
                props({{"a", PropValue::uinteger(s)}, {"b", PropValue::uinteger(s)}}));
  };
  put(m, 1, version(1));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto latest = m.node_at(1, kLatestSeq);
        if (!latest || latest->props.find("a")->as_uint() != latest->seq ||
            latest->props.find("b")->as_uint() != latest->seq) {
          ++torn;
        }
        const auto fixed = m.node_at(1, 1);
        if (!fixed || fixed->seq != 1) ++torn;
        const auto [found, id] = m.lookup_node_key(4, "k" + std::to_string(latest ? latest->seq % 3 : 0), kLatestSeq);
        (void)found;
        (void)id;
      }
    });
  }
  for (SeqNo s = 2; s <= 1000; ++s) put(m, s, version(s));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(m.node_at(1, kLatestSeq)->seq, 1000u);
}

}  // namespace
}  // namespace velvaroot
