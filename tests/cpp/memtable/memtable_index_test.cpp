// Index declarations in a memtable: registration and its bytes, building entries from held records,
// removal, and the secondary-index entries that applied ops keep current.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;
using Field = SecondaryIndexFieldManifest;

// Record ids present at s under the value's hash in an equality index.
std::set<std::uint64_t> equality_ids(const Memtable& m, std::uint64_t index_id, const PropValue& v, SeqNo s) {
  std::set<std::uint64_t> out;
  const auto& entries = MemtableTestAccess::body(m).equality_entries;
  auto idx = entries.find(index_id);
  if (idx == entries.end()) return out;
  auto ids = idx->second.find(equality_value_hash(v));
  if (ids == idx->second.end()) return out;
  for (const auto& [id, membership] : ids->second) {
    if (present_at(membership, s)) out.insert(id);
  }
  return out;
}

// (value as sort key, id) pairs present at s in a range index, in map order.
std::vector<std::pair<NumericRangeSortKey, std::uint64_t>> range_pairs(const Memtable& m, std::uint64_t index_id,
                                                                       SeqNo s) {
  std::vector<std::pair<NumericRangeSortKey, std::uint64_t>> out;
  const auto& entries = MemtableTestAccess::body(m).range_entries;
  if (auto idx = entries.find(index_id); idx != entries.end()) {
    for (const auto& [key, membership] : idx->second) {
      if (present_at(membership, s)) out.emplace_back(key.key, key.id);
    }
  }
  return out;
}

std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> field_pairs(const Memtable& m,
                                                                             std::uint64_t index_id, SeqNo s) {
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>> out;
  const auto& entries = MemtableTestAccess::body(m).field_index_entries;
  if (auto idx = entries.find(index_id); idx != entries.end()) {
    for (const auto& [key, membership] : idx->second) {
      if (present_at(membership, s)) out.emplace_back(key.key, key.id);
    }
  }
  return out;
}

NumericRangeSortKey sort_key(const PropValue& v) { return *NumericRangeSortKey::encode(v); }

TEST(MemtableIndex, DeclarationBytesAndSharedRegistryEntries) {
  Memtable m;
  // 96 + "age" for the declaration, "age" + 56 for the new registry entry.
  m.add_index(node_property_index(1, 4, "age", SecondaryIndexKind::Equality));
  EXPECT_EQ(m.estimated_bytes(), 99u + 59u);
  // The same label, key and kind share the registry entry: one more id costs 8.
  SecondaryIndexManifestEntry second = node_property_index(2, 4, "age", SecondaryIndexKind::Equality);
  second.last_error = "boom";  // counts with its length
  m.add_index(second);
  EXPECT_EQ(m.estimated_bytes(), 158u + 103u + 8u);
  const auto& reg = MemtableTestAccess::body(m).node_property_equality_keys;
  EXPECT_EQ(reg.at(4).at("age"), (std::vector<std::uint64_t>{1, 2}));

  // A declaration whose id is registered changes nothing, even when it differs.
  m.add_index(node_property_index(1, 9, "other", SecondaryIndexKind::Range));
  EXPECT_EQ(m.estimated_bytes(), 269u);

  // A field index: 96 + "city" + 16 per metadata field; a new label entry 56.
  m.add_index(node_field_index(3, 4, {Field::property("city"), Field::node_metadata(NodeMetadataField::Key)}));
  EXPECT_EQ(m.estimated_bytes(), 269u + 116u + 56u);

  m.remove_index_entries(1);  // the shared entry keeps id 2 and gives back 8
  EXPECT_EQ(m.estimated_bytes(), 269u + 172u - 99u - 8u);
  EXPECT_EQ(reg.at(4).at("age"), (std::vector<std::uint64_t>{2}));
  m.remove_index_entries(1);  // unknown now: nothing
  m.remove_index_entries(2);
  m.remove_index_entries(3);
  EXPECT_EQ(m.estimated_bytes(), 0u);
  EXPECT_TRUE(reg.empty());
  EXPECT_TRUE(MemtableTestAccess::body(m).node_field_indexes_by_label.empty());
  EXPECT_TRUE(MemtableTestAccess::body(m).index_declarations.empty());
}

TEST(MemtableIndex, AddIndexBuildsFromNewestLiveVersionsOnly) {
  Memtable m;
  put(m, 10, node(1, {4}, "a", props({{"age", PropValue::integer(30)}})));
  put(m, 20, node(1, {4}, "a", props({{"age", PropValue::integer(31)}})));
  put(m, 11, node(2, {4, 5}, "b", props({{"age", PropValue::uinteger(30)}})));
  put(m, 12, node(3, {4}, "c", props({{"age", PropValue::integer(30)}})));
  del_node(m, 13, 3);                                                        // deleted: no entry
  put(m, 14, node(4, {5}, "d", props({{"age", PropValue::integer(30)}})));  // other label
  put(m, 15, node(5, {4}, "e"));                                             // lacks the property
  const std::uint64_t before = m.estimated_bytes();

  m.add_index(node_property_index(1, 4, "age", SecondaryIndexKind::Equality));
  EXPECT_EQ(equality_ids(m, 1, PropValue::floating(30.0), kLatestSeq), (std::set<std::uint64_t>{2}));
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(31), kLatestSeq), (std::set<std::uint64_t>{1}));
  // The entry carries the newest version's sequence: an older snapshot does not see it.
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(31), 19), (std::set<std::uint64_t>{}));
  // Node 1 held 30 at sequence 10, but older versions get no entries.
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(30), 19), (std::set<std::uint64_t>{2}));
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(30), 10), (std::set<std::uint64_t>{}));
  EXPECT_EQ(m.estimated_bytes() - before, 99u + 59u + 2 * 16u);

  // A field index gives every record with the label an entry, an absent property included.
  m.add_index(node_field_index(2, 4, {Field::property("age")}));
  const auto fields = field_pairs(m, 2, kLatestSeq);
  ASSERT_EQ(fields.size(), 3u);
  // Missing (class 0x01) sorts before numbers.
  EXPECT_EQ(fields[0].second, 5u);
  EXPECT_EQ(fields[0].first, (std::vector<std::uint8_t>{0x01, 0, 0}));
  EXPECT_EQ(fields[1].second, 2u);
  EXPECT_EQ(fields[2].second, 1u);

  // Removing gives back every byte the index added, entries included.
  m.remove_index_entries(2);
  m.remove_index_entries(1);
  EXPECT_EQ(m.estimated_bytes(), before);
  EXPECT_TRUE(MemtableTestAccess::body(m).equality_entries.empty());
  EXPECT_TRUE(MemtableTestAccess::body(m).field_index_entries.empty());
}

TEST(MemtableIndex, RangeIndexTakesFiniteNumbersOnly) {
  Memtable m;
  const std::pair<NodeId, PropValue> values[] = {
      {1, PropValue::integer(0)},
      {2, PropValue::uinteger(0)},
      {3, PropValue::floating(-0.0)},
      {4, PropValue::floating(std::nan(""))},
      {5, PropValue::floating(std::numeric_limits<double>::infinity())},
      {6, PropValue::boolean(true)},
      {7, PropValue::string("1")},
      {8, PropValue::integer(-3)},
      {9, PropValue::floating(2.5)},
  };
  SeqNo s = 1;
  for (const auto& [id, v] : values) put(m, s++, node(id, {4}, "k" + std::to_string(id), props({{"x", v}})));
  m.add_index(node_property_index(1, 4, "x", SecondaryIndexKind::Range));
  const auto pairs = range_pairs(m, 1, kLatestSeq);
  const NumericRangeSortKey zero = sort_key(PropValue::integer(0));
  const std::vector<std::pair<NumericRangeSortKey, std::uint64_t>> expected = {
      {sort_key(PropValue::integer(-3)), 8}, {zero, 1}, {zero, 2}, {zero, 3}, {sort_key(PropValue::floating(2.5)), 9}};
  EXPECT_EQ(pairs, expected);
}

// Apply keeps the entries of every declaration current: inserts, diffs of kept labels, removals of dropped
// labels and deletions, each at the op's sequence.
TEST(MemtableIndex, ApplyKeepsNodeEntriesCurrent) {
  Memtable m;
  m.add_index(node_property_index(1, 4, "age", SecondaryIndexKind::Equality));
  m.add_index(node_property_index(2, 4, "score", SecondaryIndexKind::Range));
  m.add_index(node_field_index(3, 4, {Field::property("city"), Field::node_metadata(NodeMetadataField::Key)}));
  m.add_index(node_property_index(4, 5, "age", SecondaryIndexKind::Equality));  // on the other label

  put(m, 10, node(1, {4, 5}, "n1",
                  props({{"age", PropValue::integer(1)}, {"score", PropValue::floating(2.5)},
                         {"city", PropValue::string("x")}})));
  const std::uint64_t after_insert = m.estimated_bytes();
  // Int 1 -> Float 1.0 is no change for either index kind; the score changes; the city and key do not.
  put(m, 20, node(1, {4, 5}, "n1",
                  props({{"age", PropValue::floating(1.0)}, {"score", PropValue::integer(3)},
                         {"city", PropValue::string("x")}})));
  put(m, 30, node(1, {5}, "n1", props({{"age", PropValue::integer(2)}})));  // drops label 4
  del_node(m, 40, 1);

  const auto ids = [](std::initializer_list<std::uint64_t> v) { return std::set<std::uint64_t>(v); };
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(1), 9), ids({}));
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(1), 10), ids({1}));
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(1), 29), ids({1}));
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(1), 30), ids({}));
  EXPECT_EQ(equality_ids(m, 4, PropValue::integer(1), 29), ids({1}));
  EXPECT_EQ(equality_ids(m, 4, PropValue::integer(2), 30), ids({1}));
  EXPECT_EQ(equality_ids(m, 4, PropValue::integer(2), 40), ids({}));
  // The unchanged equality value grew no history.
  const auto& eq = MemtableTestAccess::body(m).equality_entries.at(1).at(equality_value_hash(PropValue::integer(1)));
  EXPECT_EQ(eq.at(1).history.size(), 1u);  // set at 10, cleared at 30

  using Pairs = std::vector<std::pair<NumericRangeSortKey, std::uint64_t>>;
  EXPECT_EQ(range_pairs(m, 2, 10), (Pairs{{sort_key(PropValue::floating(2.5)), 1}}));
  EXPECT_EQ(range_pairs(m, 2, 20), (Pairs{{sort_key(PropValue::integer(3)), 1}}));
  EXPECT_EQ(range_pairs(m, 2, 30), Pairs{});

  ASSERT_EQ(field_pairs(m, 3, 20).size(), 1u);
  EXPECT_EQ(field_pairs(m, 3, 20), field_pairs(m, 3, 10));
  EXPECT_EQ(field_pairs(m, 3, 30).size(), 0u);
  const auto& field_map = MemtableTestAccess::body(m).field_index_entries.at(3);
  ASSERT_EQ(field_map.size(), 1u);
  EXPECT_EQ(field_map.begin()->second.history.size(), 1u);  // set at 10, cleared at 30; untouched at 20

  // Bytes of the first insert: version 128 + 2 + 240, key refs 2 x 26, label and time memberships 4 x 16,
  // equality 2 x 16, range 16, field entry key + 24.
  const std::uint64_t field_key_len = field_map.begin()->first.key.size();
  const std::uint64_t declarations = (96 + 3) + (96 + 5) + (96 + 4 + 16) + (96 + 3);
  const std::uint64_t registries = (3 + 56) + (5 + 56) + 56 + (3 + 56);
  EXPECT_EQ(after_insert - declarations - registries, 370u + 52 + 64 + 32 + 16 + field_key_len + 24);
}

TEST(MemtableIndex, ApplyMovesEdgeEntriesWithTheLabel) {
  Memtable m;
  m.add_index(edge_property_index(1, 5, "w", SecondaryIndexKind::Equality));
  m.add_index(edge_property_index(2, 6, "w", SecondaryIndexKind::Equality));
  m.add_index(edge_field_index(3, 5, {Field::edge_metadata(EdgeMetadataField::To)}));
  put(m, 10, edge(1, 1, 2, 5, props({{"w", PropValue::integer(7)}})));
  put(m, 20, edge(1, 1, 3, 5, props({{"w", PropValue::integer(7)}})));  // same label: field key changes
  put(m, 30, edge(1, 1, 3, 6, props({{"w", PropValue::integer(7)}})));  // label change: remove, then insert
  del_edge(m, 40, 1);
  const auto one = std::set<std::uint64_t>{1}, none = std::set<std::uint64_t>{};
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(7), 29), one);
  EXPECT_EQ(equality_ids(m, 1, PropValue::integer(7), 30), none);
  EXPECT_EQ(equality_ids(m, 2, PropValue::integer(7), 30), one);
  EXPECT_EQ(equality_ids(m, 2, PropValue::integer(7), 40), none);

  const EdgeRecord to2 = edge(1, 1, 2, 5), to3 = edge(1, 1, 3, 5);
  const std::vector<Field> fields = {Field::edge_metadata(EdgeMetadataField::To)};
  const auto key2 = Memtable::edge_field_index_key(5, fields, to2);
  const auto key3 = Memtable::edge_field_index_key(5, fields, to3);
  using Pairs = std::vector<std::pair<std::vector<std::uint8_t>, std::uint64_t>>;
  EXPECT_EQ(field_pairs(m, 3, 10), (Pairs{{key2, 1}}));
  EXPECT_EQ(field_pairs(m, 3, 20), (Pairs{{key3, 1}}));
  EXPECT_EQ(field_pairs(m, 3, 30), Pairs{});
}

TEST(MemtableIndex, RemovalNeverWrapsTheEstimate) {
  Memtable m;
  m.add_index(node_property_index(1, 4, "age", SecondaryIndexKind::Equality));
  put(m, 10, node(1, {4}, "a", props({{"age", PropValue::integer(1)}})));
  MemtableTestAccess::mutable_body(m).estimated_bytes = 10;
  m.remove_index_entries(1);
  EXPECT_EQ(m.estimated_bytes(), 0u);
}

TEST(MemtableIndex, FieldIndexKeyFaults) {
  const NodeRecord n = node(1, {4}, "k");
  const EdgeRecord e = edge(1, 1, 2, 5);
  EXPECT_THROW(Memtable::node_field_index_key(4, std::vector<Field>{}, n), InternalFault);
  EXPECT_THROW(Memtable::edge_field_index_key(5, std::vector<Field>(9, Field::property("p")), e), InternalFault);
  try {
    Memtable::edge_field_index_key(5, std::vector<Field>{Field::node_metadata(NodeMetadataField::Key)}, e);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "edge field-index declaration contains node metadata");
  }
  try {
    Memtable::node_field_index_key(4, std::vector<Field>{}, n);
    FAIL();
  } catch (const InternalFault& f) {
    EXPECT_STREQ(f.what(), "validated node field-index declaration must encode");
  }
}

}  // namespace
}  // namespace velvaroot
