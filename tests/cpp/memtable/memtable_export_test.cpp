// Whole-set exports of a memtable: deleted ids as of a snapshot, the newest state's deletion entries, and the
// present equality and range entries that the flush writes into index sidecars.
#include <gtest/gtest.h>

#include "common/numeric_range_key.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;

constexpr LabelId kPerson = 7;
constexpr LabelId kLink = 5;

// Builds an IdSet from a braced list, so the case table and expectations below can spell id sets
// inline.
IdSet ids(std::initializer_list<std::uint64_t> list) { return IdSet(list); }

// A deleted id is reported at a snapshot when its newest op at or before that snapshot is a
// deletion, so a later put hides it again.
TEST(MemtableExport, DeletedIdsAtSnapshots) {
  Memtable m;
  put(m, 1, node(1, {kPerson}, "a"));
  put(m, 3, edge(7, 1, 1, kLink));
  del_node(m, 10, 1);
  // The deletion still counts on its own: node 2 is reported from snapshot 11 on.
  del_node(m, 11, 2);  // never written here
  put(m, 12, node(1, {kPerson}, "a"));
  del_edge(m, 13, 7);

  struct Case {
    SeqNo snapshot;
    IdSet nodes, edges;
  };
  // Traced: at 9 nothing is deleted yet; at 12 node 1 is written again, leaving only node 2; edge
  // 7 is deleted at 13, so only the latest snapshot reports it.
  const Case cases[] = {
      {9, {}, {}},
      {10, ids({1}), {}},
      {11, ids({1, 2}), {}},
      {12, ids({2}), {}},
      {kLatestSeq, ids({2}), ids({7})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m.deleted_node_ids_at(c.snapshot), c.nodes) << c.snapshot;
    EXPECT_EQ(m.deleted_edge_ids_at(c.snapshot), c.edges) << c.snapshot;
  }
}

// Only the newest state of each id counts: an id whose newest op is a put yields no entry, and
// each marker holds the delete's last argument and its sequence.
TEST(MemtableExport, DeletionEntriesOfTheNewestState) {
  Memtable m;
  put(m, 1, node(1, {kPerson}, "a"));
  del_node(m, 2, 1, 500);
  put(m, 3, node(1, {kPerson}, "a"));  // re-created: no entry
  put(m, 4, node(2, {kPerson}, "b"));
  del_node(m, 5, 2, 100);
  del_node(m, 6, 2, 200);  // deleted twice: the later delete wins
  del_node(m, 7, 3, 300);  // never written here: the marker alone
  put(m, 8, edge(9, 1, 2, kLink));
  del_edge(m, 9, 9, 400);
  // Edge 10 was never written, like node 3, yet still yields an entry.
  del_edge(m, 10, 10, 600);

  // Entries come in ascending id order; node 1's marker of 500 is gone because the put at 3
  // superseded it.
  EXPECT_EQ(m.node_deletions(), (DeletionEntries{{2, DeletionMarker{200, 6}}, {3, DeletionMarker{300, 7}}}));
  EXPECT_EQ(m.edge_deletions(), (DeletionEntries{{9, DeletionMarker{400, 9}}, {10, DeletionMarker{600, 10}}}));
}

// Only entries present in the newest state are exported, and an index with no present entries is
// left out entirely: index 3 loses its only edge and index 4 matches no record.
TEST(MemtableExport, PresentIndexEntries) {
  Memtable m;
  m.add_index(node_property_index(1, kPerson, "color", SecondaryIndexKind::Equality));
  m.add_index(node_property_index(2, kPerson, "age", SecondaryIndexKind::Range));
  m.add_index(edge_property_index(3, kLink, "kind", SecondaryIndexKind::Equality));
  m.add_index(node_property_index(4, kPerson, "never", SecondaryIndexKind::Range));
  // Each node gets its own key, "k" plus its id, so the nodes differ only in their properties.
  auto person = [](NodeId id, const char* color, std::int64_t age) {
    return node(id, {kPerson}, "k" + std::to_string(id),
                props({{"color", PropValue::string(color)}, {"age", PropValue::integer(age)}}));
  };
  put(m, 1, person(20, "red", 5));
  put(m, 2, person(21, "red", 5));
  put(m, 3, person(22, "blue", -1));
  put(m, 4, person(22, "green", -1));  // "blue" is left without ids
  put(m, 5, person(23, "red", 9));
  del_node(m, 6, 23);
  put(m, 7, edge(1, 20, 21, kLink, props({{"kind", PropValue::string("x")}})));
  del_edge(m, 8, 1);  // index 3 is left without entries

  // Equality entries are grouped by index id, then by value hash; "blue" is absent because node 22
  // moved to "green", and node 23's "red" is gone with its deletion.
  const EqualityEntriesExport equality = {
      {1, {{equality_value_hash(PropValue::string("red")), {20, 21}},
           {equality_value_hash(PropValue::string("green")), {22}}}}};
  EXPECT_EQ(m.present_equality_entries(), equality);
  // The integer encodes to a sort key here, so the value() call succeeds.
  const auto key = [](std::int64_t v) { return NumericRangeSortKey::encode(PropValue::integer(v)).value(); };
  // Range pairs sort by key, then by id: -1 comes first, and the two ties at 5 are ordered by id.
  const RangeEntriesExport range = {{2, {{key(-1), 22}, {key(5), 20}, {key(5), 21}}}};
  EXPECT_EQ(m.present_range_entries(), range);
}

// A declared index with no records still exports nothing.
TEST(MemtableExport, EmptyMemtable) {
  Memtable m;
  m.add_index(node_property_index(1, kPerson, "color", SecondaryIndexKind::Equality));
  EXPECT_TRUE(m.deleted_node_ids_at(kLatestSeq).empty());
  EXPECT_TRUE(m.deleted_edge_ids_at(kLatestSeq).empty());
  EXPECT_TRUE(m.node_deletions().empty());
  EXPECT_TRUE(m.edge_deletions().empty());
  EXPECT_TRUE(m.present_equality_entries().empty());
  EXPECT_TRUE(m.present_range_entries().empty());
}

}  // namespace
}  // namespace velvaroot
