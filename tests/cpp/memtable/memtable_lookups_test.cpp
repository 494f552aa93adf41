// Secondary-index lookups and counts of a memtable: equality (hash-only and confirmed), compound prefix and
// range scans, numeric range counts, and the paged range iterator over a memtable and a segment sidecar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <thread>
#include <atomic>

#include "common/numeric_range_key.hpp"
#include "common/secondary_index_key.hpp"
#include "memtable/memtable.hpp"
#include "memtable/memtable_testing.hpp"

namespace velvaroot {
namespace {

using namespace velvaroot::testing;
using Ids = std::vector<std::uint64_t>;

// Labels the fixture's indexes are declared under: kPerson for nodes and kLink for edges. kOther
// is a node label that no index is declared under, so writes carrying it show how labels filter
// (or do not filter) the answers.
constexpr LabelId kPerson = 7;
constexpr LabelId kOther = 8;
constexpr LabelId kLink = 5;
// Index ids registered by SetUp. kNoIndex is never registered, so every reader given it goes down
// the unknown-index path.
constexpr std::uint64_t kColorEq = 1;
constexpr std::uint64_t kAgeRange = 2;
constexpr std::uint64_t kKindEq = 3;
constexpr std::uint64_t kAgeNameField = 4;
constexpr std::uint64_t kNoIndex = 999;
// 2^63 = 9223372036854775808. It serves as a limit or page size far beyond any count here, next to
// the full uint64 maximum, to show that huge values neither overflow nor drive allocation.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 63;

// Encodes a value to its range sort key and unwraps the result. It is only called with numeric
// values, whose encoding the tests expect to succeed.
NumericRangeSortKey num_key(const PropValue& v) { return NumericRangeSortKey::encode(v).value(); }
NumericRangeSortKey num_key(std::int64_t v) { return num_key(PropValue::integer(v)); }

// Field list of the compound index kAgeNameField: age first, then name. tuple_key reuses it so the
// test's keys are laid out as the index lays out its own.
std::vector<SecondaryIndexFieldManifest> age_name_fields() {
  return {SecondaryIndexFieldManifest::property("age"), SecondaryIndexFieldManifest::property("name")};
}

// The compound key of the leading fields' values (a prefix of every full key starting with them).
std::vector<std::uint8_t> tuple_key(std::initializer_list<PropValue> values) {
  // The compound key is encoded from pointers to the caller's values. Those point into the
  // initializer list, which lives until the encode call below has returned.
  const auto fields = age_name_fields();
  std::vector<CompoundFieldValue> encoded;
  for (const PropValue& v : values) encoded.push_back(CompoundFieldValue::property(&v));
  return encode_compound_index_key(CompoundKeyDeclaration{fields, kPerson, 0}, encoded).value();
}

// Casts away const on the memtable body so a test can plant entries straight into an equality
// bucket, which no public write path would produce.
MemtableBody& mutable_body(Memtable& m) { return const_cast<MemtableBody&>(MemtableTestAccess::body(m)); }

// Each test gets a fresh memtable with four indexes: equality on node color, range on node age,
// equality on edge kind, and compound on (age, name). All four belong to kPerson, except the edge
// index on kLink.
class MemtableLookups : public ::testing::Test {
 protected:
  // The indexes are added before any write, so every put in a test is filed under them.
  void SetUp() override {
    m_->add_index(node_property_index(kColorEq, kPerson, "color", SecondaryIndexKind::Equality));
    m_->add_index(node_property_index(kAgeRange, kPerson, "age", SecondaryIndexKind::Range));
    m_->add_index(edge_property_index(kKindEq, kLink, "kind", SecondaryIndexKind::Equality));
    m_->add_index(node_field_index(kAgeNameField, kPerson, age_name_fields()));
  }

  // Writes a node whose only property is color, keyed "k<id>". The sequence and the id are
  // separate arguments so one node can be rewritten at later sequences.
  void put_color(SeqNo s, NodeId id, PropValue color, LabelId label = kPerson) {
    put(*m_, s, node(id, {label}, "k" + std::to_string(id), props({{"color", std::move(color)}})));
  }

  // Nodes 40..49 for the range and compound scans; 41 is deleted at 60.
  void put_ages() {
    // A null age or a null name pointer leaves that property out of the map rather than storing a
    // null. The compound key then encodes those fields as Missing.
    auto aged = [](NodeId id, PropValue age, const char* name) {
      PropMap p;
      if (!age.is_null()) p.set("age", std::move(age));
      if (name != nullptr) p.set("name", PropValue::string(name));
      return node(id, {kPerson}, "n" + std::to_string(id), std::move(p));
    };
    // Sequences 50..59 write nodes 40..49. Age 30 appears as Integer, UInteger and Float on 40,
    // 41, 46 and 47 and collapses to one numeric key. 48 (text) and 49 (NaN) get no range entry.
    put(*m_, 50, aged(40, PropValue::integer(30), "a"));
    put(*m_, 51, aged(41, PropValue::integer(30), "b"));
    put(*m_, 52, aged(42, PropValue::integer(31), "a"));
    put(*m_, 53, aged(43, PropValue::integer(29), nullptr));
    put(*m_, 54, aged(44, PropValue::null(), "z"));
    put(*m_, 55, aged(45, PropValue::integer(50), nullptr));
    put(*m_, 56, aged(46, PropValue::uinteger(30), nullptr));
    put(*m_, 57, aged(47, PropValue::floating(30.0), nullptr));
    put(*m_, 58, aged(48, PropValue::string("thirty"), nullptr));
    put(*m_, 59, aged(49, PropValue::floating(std::nan("")), nullptr));
    // Deleted at 60, so any snapshot at 59 or below still sees node 41.
    del_node(*m_, 60, 41);
  }

  // Held in a shared_ptr because RangeIndexIter::over_memtable takes shared ownership of the
  // memtable.
  std::shared_ptr<Memtable> m_ = Memtable::create();
};

// ---- Equality --------------------------------------------------------------------------------------------

TEST_F(MemtableLookups, EqualityAcrossSnapshotsAndNumericKinds) {
  // Seqs 1–3 store the number 1 in three numeric kinds on nodes 1–3. Node 4 holds text. Node 6 is
  // under kOther. At 10 node 1 changes to 2, at 11 node 2 is deleted, at 12 node 5 gets 1, and at
  // 13 node 3 loses the property.
  put_color(1, 1, PropValue::integer(1));
  put_color(2, 2, PropValue::uinteger(1));
  put_color(3, 3, PropValue::floating(1.0));
  put_color(4, 4, PropValue::string("red"));
  put_color(5, 6, PropValue::integer(1), kOther);  // not under the index's label
  put_color(10, 1, PropValue::integer(2));
  del_node(*m_, 11, 2);
  put_color(12, 5, PropValue::integer(1));
  put(*m_, 13, node(3, {kPerson}, "k3"));  // property dropped

  struct Case {
    SeqNo snapshot;
    Ids ids;
  };
  // Tracing the timeline: snapshot 0 precedes every write. Snapshot 10 drops node 1, whose value
  // became 2. Snapshot 11 drops the deleted node 2. Snapshot 12 adds node 5. Snapshot 13 drops
  // node 3, whose record no longer has color. Node 6 never appears because it is not under
  // kPerson.
  const Case cases[] = {{0, {}},       {2, {1, 2}},  {3, {1, 2, 3}}, {9, {1, 2, 3}}, {10, {2, 3}},
                        {11, {3}},     {12, {3, 5}}, {13, {5}},      {kLatestSeq, {5}}};
  // Int 1, UInt 1 and Float 1.0 share one canonical key: every probe kind finds every stored kind.
  const PropValue probes[] = {PropValue::integer(1), PropValue::uinteger(1), PropValue::floating(1.0)};
  for (const Case& c : cases) {
    for (const PropValue& probe : probes) {
      SCOPED_TRACE(::testing::Message() << "snapshot " << c.snapshot << " probe " << probe.debug_repr());
      // Every probe kind hashes to the same bucket, so one hash serves the hash-only readers for
      // all three probes.
      const std::uint64_t hash = equality_value_hash(probe);
      // With no stale entries in the bucket, the confirmed lookup, the hash-only ids, both counts
      // and the limited ids all agree. The limit of 100 exceeds every answer, so limit_reached
      // stays false.
      EXPECT_EQ(m_->secondary_index_lookup(kColorEq, "color", probe, c.snapshot), c.ids);
      EXPECT_EQ(m_->equality_index_node_ids_at(kColorEq, probe, c.snapshot, 100),
                (EqualityIdsAt{c.ids, false}));
      EXPECT_EQ(m_->equality_index_ids_for_hash_at(kColorEq, hash, c.snapshot, 100), c.ids);
      EXPECT_EQ(m_->equality_index_node_count_at(kColorEq, hash, c.snapshot), c.ids.size());
      EXPECT_EQ(m_->count_nodes_with_property_value_at(kColorEq, "color", probe, c.snapshot), c.ids.size());
    }
  }
  // A text value lives in its own bucket; only node 4 is found under "red".
  EXPECT_EQ(m_->secondary_index_lookup(kColorEq, "color", PropValue::string("red"), kLatestSeq), Ids{4});
}

// A hash bucket can hold memberships whose record does not carry the probe value (a hash collision, a
// stale entry): the hash-only answers keep them, the confirmed ones reread the visible record.
TEST_F(MemtableLookups, ConfirmedAnswersDropWhatTheRecordDoesNotCarry) {
  put_color(1, 5, PropValue::integer(1));
  put_color(2, 4, PropValue::string("red"));
  put_color(3, 6, PropValue::integer(1), kOther);
  // Node 2 holds the value at 4 and is deleted at 5, so its membership is cleared at 5.
  put_color(4, 2, PropValue::integer(1));
  del_node(*m_, 5, 2);
  put(*m_, 6, node(7, {kPerson}, "k7"));  // no color at all

  const std::uint64_t hash = equality_value_hash(PropValue::integer(1));
  // Buckets are keyed by node id. Each planted membership takes the same arguments (true, 7), and
  // the check at the end shows they are invisible at snapshot 6.
  auto& bucket = mutable_body(*m_).equality_entries[kColorEq][hash];
  bucket.try_emplace(4, true, 7);   // "red": a collision
  // Node 2 already has a cleared entry, so this rewrites that entry instead of adding a second
  // one.
  bucket[2].write(true, 7);         // deleted record
  bucket.try_emplace(99, true, 7);  // no record here
  bucket.try_emplace(7, true, 7);   // record without the property
  bucket.try_emplace(6, true, 7);   // the value, under another label: labels play no part

  // Hash-only answers return every id filed in the bucket in ascending order, even 99, which has
  // no record at all.
  EXPECT_EQ(m_->equality_index_ids_for_hash_at(kColorEq, hash, kLatestSeq, 100), (Ids{2, 4, 5, 6, 7, 99}));
  EXPECT_EQ(m_->equality_index_node_count_at(kColorEq, hash, kLatestSeq), 6u);
  // Rereading each record keeps only ids whose visible record holds Integer 1. That leaves 5 and
  // node 6, which sits under kOther. Node 2 is deleted, 4 holds "red", 7 has no color, and 99 has
  // no record.
  EXPECT_EQ(m_->secondary_index_lookup(kColorEq, "color", PropValue::integer(1), kLatestSeq), (Ids{5, 6}));
  EXPECT_EQ(m_->count_nodes_with_property_value_at(kColorEq, "color", PropValue::integer(1), kLatestSeq), 2u);
  // Before the planted entries' sequence only node 5 is filed under the hash (2 was cleared at 5).
  EXPECT_EQ(m_->equality_index_ids_for_hash_at(kColorEq, hash, 6, 100), (Ids{5}));
}

// node_ids_at answers from the bucket, so both NaN nodes come back. The confirmed lookup and count
// compare values, and NaN equals no value, itself included, so they find nothing.
TEST_F(MemtableLookups, NaNReachesItsBucketButConfirmsNothing) {
  const PropValue nan = PropValue::floating(std::nan(""));
  put_color(1, 20, nan);
  put_color(2, 21, nan);
  EXPECT_EQ(m_->equality_index_node_ids_at(kColorEq, nan, kLatestSeq, 10), (EqualityIdsAt{{20, 21}, false}));
  EXPECT_EQ(m_->secondary_index_lookup(kColorEq, "color", nan, kLatestSeq), Ids{});
  EXPECT_EQ(m_->count_nodes_with_property_value_at(kColorEq, "color", nan, kLatestSeq), 0u);
}

// Edges 1 and 2 carry "a" and edge 3 carries "b". Edge 2 is deleted at 4 and edge 3 switches to
// "a" at 5. The counts at snapshots 3, 4 and 5 are therefore 2 (1, 2), then 1 (1), then 2 (1, 3).
TEST_F(MemtableLookups, EdgeEqualityCounts) {
  auto kind = [](const char* k) { return props({{"kind", PropValue::string(k)}}); };
  put(*m_, 1, edge(1, 10, 11, kLink, kind("a")));
  put(*m_, 2, edge(2, 10, 12, kLink, kind("a")));
  put(*m_, 3, edge(3, 10, 13, kLink, kind("b")));
  del_edge(*m_, 4, 2);
  put(*m_, 5, edge(3, 10, 13, kLink, kind("a")));
  const PropValue a = PropValue::string("a");
  const std::uint64_t hash = equality_value_hash(a);
  const std::pair<SeqNo, std::uint64_t> cases[] = {{0, 0}, {1, 1}, {3, 2}, {4, 1}, {5, 2}, {kLatestSeq, 2}};
  for (const auto& [snapshot, count] : cases) {
    EXPECT_EQ(m_->count_edges_with_property_value_at(kKindEq, "kind", a, snapshot), count) << snapshot;
    EXPECT_EQ(m_->equality_index_edge_count_at(kKindEq, hash, snapshot), count) << snapshot;
  }
}

// The limit is the caller's: it bounds the work and the answer, never an allocation.
TEST_F(MemtableLookups, EqualityLimits) {
  // Nodes 30..34 are written at sequences 30..34, all with color "blue".
  for (NodeId id = 30; id < 35; ++id) put_color(id, id, PropValue::string("blue"));
  const PropValue blue = PropValue::string("blue");
  const std::uint64_t hash = equality_value_hash(blue);
  struct Case {
    std::uint64_t limit;
    std::size_t size;
    bool reached;
  };
  // limit_reached is set whenever the limit is met, including exactly 5 of 5 and limit 0 with
  // nothing returned. Limit 6 returns all five ids and is not reached.
  const Case cases[] = {{0, 0, true}, {1, 1, true}, {4, 4, true}, {5, 5, true}, {6, 5, false}, {kHuge, 5, false},
                        {std::numeric_limits<std::uint64_t>::max(), 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit);
    const EqualityIdsAt got = m_->equality_index_node_ids_at(kColorEq, blue, kLatestSeq, c.limit);
    EXPECT_EQ(got.ids.size(), c.size);
    EXPECT_EQ(got.limit_reached, c.reached);
    // The capacity bound shows that even a limit of 2^64-1 is never used to reserve space.
    EXPECT_LE(got.ids.capacity(), 64u);
    EXPECT_TRUE(std::is_sorted(got.ids.begin(), got.ids.end()));
    for (std::uint64_t id : got.ids) EXPECT_TRUE(id >= 30 && id < 35);
    const Ids by_hash = m_->equality_index_ids_for_hash_at(kColorEq, hash, kLatestSeq, c.limit);
    EXPECT_EQ(by_hash.size(), c.size);
    EXPECT_LE(by_hash.capacity(), 64u);
  }
  // Entries newer than the snapshot do not count toward the limit.
  EXPECT_EQ(m_->equality_index_node_ids_at(kColorEq, blue, 31, 3), (EqualityIdsAt{{30, 31}, false}));
}

TEST_F(MemtableLookups, UnknownIndexAnswersEmpty) {
  put_color(1, 1, PropValue::integer(1));
  put_ages();
  const PropValue one = PropValue::integer(1);
  EXPECT_EQ(m_->secondary_index_lookup(kNoIndex, "color", one, kLatestSeq), Ids{});
  EXPECT_EQ(m_->equality_index_node_ids_at(kNoIndex, one, kLatestSeq, 10), (EqualityIdsAt{{}, false}));
  EXPECT_EQ(m_->equality_index_ids_for_hash_at(kNoIndex, equality_value_hash(one), kLatestSeq, 10), Ids{});
  EXPECT_EQ(m_->equality_index_node_count_at(kNoIndex, equality_value_hash(one), kLatestSeq), 0u);
  EXPECT_EQ(m_->count_nodes_with_property_value_at(kNoIndex, "color", one, kLatestSeq), 0u);
  EXPECT_EQ(m_->count_edges_with_property_value_at(kNoIndex, "color", one, kLatestSeq), 0u);
  // Any bounds will do here: an unregistered id must answer empty whatever the bounds.
  const CompoundPrefixBounds prefix{{}, {0xff, 0xff}};
  const CompoundRangeBounds range{{0xff, 0xff}, std::nullopt, false};
  EXPECT_EQ(m_->field_index_prefix_ids_at(kNoIndex, prefix, kLatestSeq), Ids{});
  EXPECT_EQ(m_->field_index_prefix_count_at(kNoIndex, prefix, kLatestSeq), 0u);
  EXPECT_EQ(m_->field_index_range_ids_at(kNoIndex, range, kLatestSeq), Ids{});
  EXPECT_EQ(m_->field_index_range_count_at(kNoIndex, range, kLatestSeq), 0u);
  EXPECT_EQ(m_->range_index_count_at(kNoIndex, std::nullopt, std::nullopt, std::nullopt, kLatestSeq), 0u);
  // The equality index id has no range entries, and the other way round.
  EXPECT_EQ(m_->range_index_count_at(kColorEq, std::nullopt, std::nullopt, std::nullopt, kLatestSeq), 0u);
  EXPECT_EQ(m_->equality_index_node_count_at(kAgeRange, equality_value_hash(PropValue::integer(30)), kLatestSeq), 0u);
  // An iterator over an unregistered index ends on its very first step.
  auto iter = RangeIndexIter::over_memtable(m_, kNoIndex, kLatestSeq, std::nullopt, std::nullopt, 10);
  EXPECT_EQ(iter.next().value(), RangeIndexStep::end());
}

// ---- Compound scans ------------------------------------------------------------------------------------------

TEST_F(MemtableLookups, CompoundPrefixAndRangeScans) {
  put_ages();
  const auto p29 = tuple_key({PropValue::integer(29)});
  const auto p30 = tuple_key({PropValue::integer(30)});
  const auto p31 = tuple_key({PropValue::integer(31)});
  const auto p50 = tuple_key({PropValue::integer(50)});
  const auto full_30a = tuple_key({PropValue::integer(30), PropValue::string("a")});
  // Appends a zero byte, giving a key that full_30a is a proper prefix of.
  auto plus_byte = [](std::vector<std::uint8_t> k) {
    k.push_back(0);
    return k;
  };
  // Key order: 44 (age missing: the Missing class sorts first) < 43 (29) < the age-30 keys < 42 (31) < 45 (50),
  // then the text and NaN ages (48, 49), whose classes sort above every number.
  struct Prefix {
    const char* name;
    std::vector<std::uint8_t> lower, upper;
    SeqNo snapshot;
    Ids ids;
  };
  // Age 30 keys: 46 and 47 have no name (Missing 0x01 sorts first), then 40 ("a"), then 41 ("b").
  const Prefix prefixes[] = {
      {"age 30", p30, p31, kLatestSeq, {46, 47, 40}},
      {"age 30 before 41's deletion", p30, p31, 59, {46, 47, 40, 41}},
      {"age 30 before 46 and 47 exist", p30, p31, 55, {40, 41}},
      {"age 29 up to 31", p29, p31, kLatestSeq, {43, 46, 47, 40}},
      {"empty range", p31, p30, kLatestSeq, {}},
      {"nothing yet", p29, p50, 49, {}},
  };
  // Prefix bounds take every key from lower up to, but not including, upper. With lower p29 and
  // upper p31 that is 43 and the age-30 keys; 42, whose key extends p31, is left out. At snapshot
  // 49 no node has been written yet.
  for (const Prefix& c : prefixes) {
    SCOPED_TRACE(c.name);
    const CompoundPrefixBounds b{c.lower, c.upper};
    EXPECT_EQ(m_->field_index_prefix_ids_at(kAgeNameField, b, c.snapshot), c.ids);
    EXPECT_EQ(m_->field_index_prefix_count_at(kAgeNameField, b, c.snapshot), c.ids.size());
  }

  struct Range {
    const char* name;
    std::vector<std::uint8_t> upper;
    std::optional<std::vector<std::uint8_t>> lower;
    bool lower_exclusive;
    Ids ids;
  };
  // upper is exclusive. A lower marked exclusive skips every key that extends it, not only an
  // equal key.
  const Range ranges[] = {
      {"below 30", p30, std::nullopt, false, {44, 43}},
      {"from 30 below 50", p50, p30, false, {46, 47, 40, 42}},
      {"after 30 below 50", p50, p30, true, {42}},
      {"after 29 below 50", p50, p29, true, {46, 47, 40, 42}},
      {"an upper equal to a key excludes it", full_30a, std::nullopt, false, {44, 43, 46, 47}},
      {"a key that is a proper prefix of the upper is kept", plus_byte(full_30a), std::nullopt, false,
       {44, 43, 46, 47, 40}},
      {"lower exclusive on a full key", p50, full_30a, true, {42}},
      {"lower inclusive on a full key", p50, full_30a, false, {40, 42}},
      {"empty lower bytes exclusive: every key extends them", p50, std::vector<std::uint8_t>{}, true, {}},
      {"lower all 0xff exclusive", {0xff, 0xff, 0xff}, std::vector<std::uint8_t>{0xff}, true, {}},
  };
  // Tracing "after 30 below 50": 46, 47 and 40 all extend p30 and are skipped, leaving 42. 45
  // extends p50 and so is not below it. With lower p29, only 43 is skipped.
  for (const Range& c : ranges) {
    SCOPED_TRACE(c.name);
    const CompoundRangeBounds b{c.upper, c.lower, c.lower_exclusive};
    EXPECT_EQ(m_->field_index_range_ids_at(kAgeNameField, b, kLatestSeq), c.ids);
    EXPECT_EQ(m_->field_index_range_count_at(kAgeNameField, b, kLatestSeq), c.ids.size());
  }
}

// ---- Numeric range -----------------------------------------------------------------------------------------

TEST_F(MemtableLookups, RangeCountBoundsResumeAndSnapshots) {
  put_ages();
  // Entries: (29, 43), (30, 40), (30, 41) until 60, (30, 46), (30, 47), (31, 42), (50, 45). Text and NaN ages
  // have none.
  const auto k29 = num_key(29), k30 = num_key(30), k31 = num_key(31), k50 = num_key(50);
  struct Case {
    const char* name;
    std::optional<RangeKeyBound> lower, upper;
    std::optional<RangeIndexItem> resume;
    SeqNo snapshot;
    std::uint64_t count;
  };
  // A resume pair is exclusive and combines with the bounds, the stricter one winning. Resuming
  // after (30, 40) leaves (30, 46), (30, 47), (31, 42) and (50, 45), a count of 4. The pair (30,
  // 0) precedes every age-30 entry, so it skips nothing.
  const Case cases[] = {
      {"everything", std::nullopt, std::nullopt, std::nullopt, kLatestSeq, 6},
      {"everything before 41's deletion", std::nullopt, std::nullopt, std::nullopt, 59, 7},
      {"at 55", std::nullopt, std::nullopt, std::nullopt, 55, 5},
      {"lower 30 inclusive", RangeKeyBound{k30, true}, std::nullopt, std::nullopt, kLatestSeq, 5},
      {"lower 30 exclusive skips every id of 30", RangeKeyBound{k30, false}, std::nullopt, std::nullopt, kLatestSeq,
       2},
      {"upper 30 exclusive", std::nullopt, RangeKeyBound{k30, false}, std::nullopt, kLatestSeq, 1},
      {"upper 30 inclusive takes every id of 30", std::nullopt, RangeKeyBound{k30, true}, std::nullopt, kLatestSeq, 4},
      {"30 to 31 inclusive", RangeKeyBound{k30, true}, RangeKeyBound{k31, true}, std::nullopt, kLatestSeq, 4},
      {"resume after (30, 40)", RangeKeyBound{k30, true}, std::nullopt, RangeIndexItem{k30, 40}, kLatestSeq, 4},
      {"resume at the lower pair", RangeKeyBound{k30, true}, std::nullopt, RangeIndexItem{k30, 0}, kLatestSeq, 5},
      {"resume before the lower bound has no effect", RangeKeyBound{k30, true}, std::nullopt,
       RangeIndexItem{k29, 43}, kLatestSeq, 5},
      {"resume inside an exclusive lower key has no effect", RangeKeyBound{k30, false}, std::nullopt,
       RangeIndexItem{k30, 46}, kLatestSeq, 2},
      {"resume without lower", std::nullopt, std::nullopt, RangeIndexItem{k31, 42}, kLatestSeq, 1},
      {"resume past everything", std::nullopt, std::nullopt, RangeIndexItem{k50, 45}, kLatestSeq, 0},
      {"lower above upper", RangeKeyBound{k50, true}, RangeKeyBound{k29, true}, std::nullopt, kLatestSeq, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(m_->range_index_count_at(kAgeRange, c.lower, c.upper, c.resume, c.snapshot), c.count) << c.name;
  }
}

// Collects items until the first non-Item step, which must be End; an Unavailable step fails the
// test. max_steps stops a scan that never ends.
std::vector<RangeIndexItem> drain(RangeIndexIter& iter, std::size_t max_steps = 10000) {
  std::vector<RangeIndexItem> items;
  for (std::size_t i = 0; i < max_steps; ++i) {
    RangeIndexStep step = iter.next().value();
    if (step.kind != RangeIndexStep::Kind::Item) {
      EXPECT_EQ(step.kind, RangeIndexStep::Kind::End);
      return items;
    }
    items.push_back(step.item);
  }
  ADD_FAILURE() << "iterator did not end";
  return items;
}

// Items come in key order and then id order. Every page size, from 1 through 2^64-1, must produce
// exactly the same sequence.
TEST_F(MemtableLookups, MemtableIteratorPagesYieldOneOrder) {
  put_ages();
  const auto k30 = num_key(30);
  const std::vector<RangeIndexItem> all = {{num_key(29), 43}, {k30, 40}, {k30, 46},
                                           {k30, 47},         {num_key(31), 42}, {num_key(50), 45}};
  // Lower 30 inclusive and upper 50 exclusive drop only the first (29) and last (50) entries.
  const std::vector<RangeIndexItem> from_30 = {all.begin() + 1, all.end() - 1};
  for (std::uint64_t page : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{4}, std::uint64_t{6},
                             std::uint64_t{1000}, kHuge, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(::testing::Message() << "page size " << page);
    auto iter = RangeIndexIter::over_memtable(m_, kAgeRange, kLatestSeq, std::nullopt, std::nullopt, page);
    EXPECT_EQ(drain(iter), all);
    EXPECT_EQ(iter.next().value(), RangeIndexStep::end());  // stays at End
    auto bounded = RangeIndexIter::over_memtable(m_, kAgeRange, kLatestSeq, RangeKeyBound{k30, true},
                                                 RangeKeyBound{num_key(50), false}, page);
    EXPECT_EQ(drain(bounded), from_30);
  }
  // With a page size of 0 no entry can be fetched, so the scan ends at once and stays ended.
  auto zero = RangeIndexIter::over_memtable(m_, kAgeRange, kLatestSeq, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(zero.next().value(), RangeIndexStep::end());
  EXPECT_EQ(zero.next().value(), RangeIndexStep::end());
}

// The lock is released between pages: later writes carry later sequences and stay invisible, and a removed
// index ends the scan at the next refill.
TEST_F(MemtableLookups, MemtableIteratorAcrossWritesBetweenPages) {
  put_ages();
  // Snapshot 59 still sees node 41. A page of 2 means the writes below land after the first page
  // has been read.
  auto iter = RangeIndexIter::over_memtable(m_, kAgeRange, 59, std::nullopt, std::nullopt, 2);
  std::vector<RangeIndexItem> seen = {iter.next()->item, iter.next()->item};
  // Sequences 70 and 71 lie above the snapshot: node 60 never shows up, and the deleted node 42
  // still does.
  put(*m_, 70, node(60, {kPerson}, "n60", props({{"age", PropValue::floating(30.5)}})));
  del_node(*m_, 71, 42);
  for (RangeIndexItem item : drain(iter)) seen.push_back(item);
  const auto k30 = num_key(30);
  const std::vector<RangeIndexItem> at_59 = {{num_key(29), 43}, {k30, 40}, {k30, 41}, {k30, 46},
                                             {k30, 47},         {num_key(31), 42}, {num_key(50), 45}};
  EXPECT_EQ(seen, at_59);

  auto removed = RangeIndexIter::over_memtable(m_, kAgeRange, kLatestSeq, std::nullopt, std::nullopt, 2);
  // These two steps use up the first page, so the third step has to refill and finds the index
  // entries removed.
  EXPECT_EQ(removed.next()->kind, RangeIndexStep::Kind::Item);
  EXPECT_EQ(removed.next()->kind, RangeIndexStep::Kind::Item);
  m_->remove_index_entries(kAgeRange);
  EXPECT_EQ(removed.next().value(), RangeIndexStep::end());
}

// A segment's range sidecar as the iterator sees it: pages of a sorted list within the bounds.
class FakeSidecar : public RangeSidecarSource {
 public:
  Result<bool> range_sidecar_lookup(std::uint64_t index_id, const std::optional<RangeKeyBound>& lower,
                                    const std::optional<RangeKeyBound>& upper,
                                    const std::optional<RangeIndexItem>& last, std::uint64_t page_size,
                                    std::vector<RangeIndexItem>& page) const override {
    ++calls;
    seen_index_id = index_id;
    page.clear();
    if (failure) {
      page.push_back({num_key(-1), 0});  // scribbles on the buffer before failing
      return fail(*failure);
    }
    if (!usable) return false;
    // Each pass skips pairs up to the resume point and below the lower bound. It stops at the
    // first pair past the upper bound, which relies on sorted items, or when the page is full.
    for (const RangeIndexItem& item : items) {
      if (last && item <= *last) continue;
      if (lower && (lower->inclusive ? item.key < lower->key : item.key <= lower->key)) continue;
      if (upper && (upper->inclusive ? item.key > upper->key : item.key >= upper->key)) break;
      if (page.size() >= page_size) break;
      page.push_back(item);
    }
    return true;
  }

  std::vector<RangeIndexItem> items;
  bool usable = true;
  std::optional<EngineError> failure;
  // Mutable because the lookup is const yet records how it was called.
  mutable int calls = 0;
  mutable std::uint64_t seen_index_id = 0;
};

TEST(MemtableRangeSidecar, PagesInKeyIdOrder) {
  auto sidecar = std::make_shared<FakeSidecar>();
  // Two ids per key from -3 to 3. Sorting orders them by key, then id, so each key yields id 2
  // before id 9.
  for (std::int64_t v = -3; v <= 3; ++v) {
    for (std::uint64_t id : {9, 2}) sidecar->items.push_back({num_key(v), id});
  }
  std::sort(sidecar->items.begin(), sidecar->items.end());
  for (std::uint64_t page : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{100}, kHuge}) {
    auto iter = RangeIndexIter::over_sidecar(sidecar, 17, std::nullopt, std::nullopt, page);
    EXPECT_EQ(drain(iter), sidecar->items) << page;
    EXPECT_EQ(sidecar->seen_index_id, 17u);
  }
  // The bounds exclude -1 and include 1, leaving keys 0 and 1. That is four items over two full
  // pages, and a third call finds nothing and ends.
  auto bounded = RangeIndexIter::over_sidecar(sidecar, 17, RangeKeyBound{num_key(-1), false},
                                              RangeKeyBound{num_key(1), true}, 2);
  const std::vector<RangeIndexItem> expected = {
      {num_key(0), 2}, {num_key(0), 9}, {num_key(1), 2}, {num_key(1), 9}};
  EXPECT_EQ(drain(bounded), expected);
}

TEST(MemtableRangeSidecar, FailureUnavailableAndEndAreNotSticky) {
  auto sidecar = std::make_shared<FakeSidecar>();
  // All five items share key 10, so order and resume points depend on the id alone.
  for (std::uint64_t id = 1; id <= 5; ++id) sidecar->items.push_back({num_key(10), id});
  auto iter = RangeIndexIter::over_sidecar(sidecar, 1, std::nullopt, std::nullopt, 2);
  EXPECT_EQ(iter.next()->item.id, 1u);
  EXPECT_EQ(iter.next()->item.id, 2u);

  // A failed refill is handed up unchanged and moves nothing: the next good refill resumes after id 2.
  sidecar->failure = EngineError::corrupt_record("u64 read at offset 96 exceeds data length 90");
  auto failed = iter.next();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), *sidecar->failure);
  EXPECT_EQ(iter.last(), (RangeIndexItem{num_key(10), 2}));
  sidecar->failure.reset();

  sidecar->usable = false;
  // A refused lookup surfaces as an Unavailable step and also leaves the resume point at id 2.
  EXPECT_EQ(iter.next().value(), RangeIndexStep::unavailable());
  sidecar->usable = true;
  EXPECT_EQ(iter.next()->item.id, 3u);
  EXPECT_EQ(iter.next()->item.id, 4u);
  EXPECT_EQ(iter.next()->item.id, 5u);
  EXPECT_EQ(iter.next().value(), RangeIndexStep::end());
  // No exhausted state: after End the segment is asked again.
  const int calls = sidecar->calls;
  sidecar->items.push_back({num_key(11), 1});
  EXPECT_EQ(iter.next().value(), RangeIndexStep::of({num_key(11), 1}));
  EXPECT_EQ(sidecar->calls, calls + 1);
}

// ---- Locking ---------------------------------------------------------------------------------------------------

// Every reader of this family refuses a memtable that a failing writer poisoned, including the iterator and the
// cursor, which take the lock per page or step.
TEST(MemtableReadersOfAPoisonedMemtable, RefuseToRead) {
  auto m = Memtable::create();
  put(*m, 1, node(1, {kPerson}, "k"));
  // The iterator and cursor are created before the poisoning. They take the lock on each page or
  // step, so they still observe it afterwards.
  auto iter = RangeIndexIter::over_memtable(m, kAgeRange, kLatestSeq, std::nullopt, std::nullopt, 4);
  auto cursor = EdgeIdScanCursor::over_memtable(m, kLatestSeq);
  EXPECT_THROW(m->add_index(node_field_index(9, kPerson, {})), InternalFault);  // the encoder refuses: poisoned
  ASSERT_TRUE(m->is_poisoned());
  const PropValue one = PropValue::integer(1);
  EXPECT_THROW((void)m->secondary_index_lookup(kColorEq, "color", one, kLatestSeq), InternalFault);
  EXPECT_THROW((void)m->equality_index_node_ids_at(kColorEq, one, kLatestSeq, 1), InternalFault);
  EXPECT_THROW((void)m->field_index_prefix_ids_at(kAgeNameField, {}, kLatestSeq), InternalFault);
  EXPECT_THROW((void)m->range_index_count_at(kAgeRange, std::nullopt, std::nullopt, std::nullopt, kLatestSeq),
               InternalFault);
  EXPECT_THROW((void)iter.next(), InternalFault);
  EXPECT_THROW((void)cursor.next(), InternalFault);
  // Neighbor, live-id, deletion and range-entry readers refuse the poisoned memtable as well.
  EXPECT_THROW((void)m->neighbors_at(1, Direction::Both, {}, kLatestSeq), InternalFault);
  EXPECT_THROW((void)m->live_node_ids_at(kLatestSeq), InternalFault);
  EXPECT_THROW((void)m->node_deletions(), InternalFault);
  EXPECT_THROW((void)m->present_range_entries(), InternalFault);
}

// Readers run beside the writer: pages and steps taken while it applies see exactly their snapshot.
TEST(MemtableReadersBesideAWriter, SeeTheirSnapshot) {
  auto m = Memtable::create();
  m->add_index(node_property_index(kAgeRange, kPerson, "age", SecondaryIndexKind::Range));
  auto person = [](NodeId id) {
    return node(id, {kPerson}, "k" + std::to_string(id),
                props({{"age", PropValue::integer(static_cast<std::int64_t>(id % 17))}}));
  };
  // Nodes 1..200 are written at sequences 1..200 with ages id % 17, and edges 1..100 at 201..300.
  // Snapshot 300 therefore sees all 200 nodes and 100 edges.
  for (NodeId id = 1; id <= 200; ++id) put(*m, id, person(id));
  for (EdgeId id = 1; id <= 100; ++id) put(*m, 200 + id, edge(id, id, id + 1, kLink));
  constexpr SeqNo kSnapshot = 300;
  // A single page of 2^63 drains every entry in one refill and gives the baseline that paged scans
  // must match.
  auto first = RangeIndexIter::over_memtable(m, kAgeRange, kSnapshot, std::nullopt, std::nullopt, kHuge);
  const auto expected = drain(first);
  ASSERT_EQ(expected.size(), 200u);

  std::atomic<bool> done{false};
  // Every write uses a sequence above 1000, well past the snapshot. Its deletes hit node ids up to
  // 400 and edges 1..100, so an unsnapshotted reader would see the changes.
  std::thread writer([&] {
    SeqNo seq = 1000;
    for (NodeId id = 1; id <= 400; ++id) {
      put(*m, ++seq, person(id + 1000));
      if (id % 3 == 0) del_node(*m, ++seq, id);
      if (id % 5 == 0) del_edge(*m, ++seq, id % 100 + 1);
    }
    done = true;
  });
  int rounds = 0;
  // Readers keep going while the writer runs and make at least three rounds even if it finishes
  // first.
  while (!done || rounds < 3) {
    // A page of 7 forces many refills, each retaking the lock while the writer holds it between
    // writes.
    auto iter = RangeIndexIter::over_memtable(m, kAgeRange, kSnapshot, std::nullopt, std::nullopt, 7);
    EXPECT_EQ(drain(iter), expected);
    auto cursor = EdgeIdScanCursor::over_memtable(m, kSnapshot);
    std::size_t edges = 0;
    while (cursor.next().value()) ++edges;
    EXPECT_EQ(edges, 100u);
    ++rounds;
  }
  writer.join();
}

// ---- Randomized against a plain model ------------------------------------------------------------------------

// Random upserts and deletes of indexed nodes; at random snapshots every equality and range answer must match
// the model's live records at that snapshot.
TEST_F(MemtableLookups, RandomizedAgainstModel) {
  // The seed is taken fresh each run and traced so that a failing run can be replayed.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // Uniform in [0, n-1]; n must be at least 1.
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  // Values overlap across kinds: integers -2..3, unsigned 0..3 and floats -1..2.5 in steps of 0.5,
  // plus NaN, text and a boolean. Nullopt leaves the property out.
  auto random_value = [&]() -> std::optional<PropValue> {
    switch (pick(7)) {
      case 0: return std::nullopt;
      case 1: return PropValue::integer(static_cast<std::int64_t>(pick(6)) - 2);
      case 2: return PropValue::uinteger(pick(4));
      case 3: return PropValue::floating(static_cast<double>(pick(8)) / 2 - 1);
      case 4: return PropValue::floating(std::nan(""));
      case 5: return PropValue::string(pick(2) ? "x" : "y");
      default: return PropValue::boolean(true);
    }
  };

  // history[id] = (seq, record or none for a deletion), oldest first.
  std::map<NodeId, std::vector<std::pair<SeqNo, std::optional<NodeRecord>>>> history;
  SeqNo seq = 0;
  for (int op = 0; op < 400; ++op) {
    const NodeId id = 1 + pick(25);
    // Sequences advance by 1 or 2, leaving gaps that the random snapshots can fall into.
    seq += 1 + pick(2);
    // About one operation in five deletes, possibly a node that was never written or is already
    // gone.
    if (pick(5) == 0) {
      del_node(*m_, seq, id);
      history[id].emplace_back(seq, std::nullopt);
      continue;
    }
    PropMap p;
    if (auto v = random_value()) p.set("color", *v);
    if (auto v = random_value()) p.set("age", *v);
    // One write in four is under kOther, which the indexes do not cover.
    NodeRecord r = node(id, {pick(4) == 0 ? kOther : kPerson}, "k" + std::to_string(id), std::move(p));
    put(*m_, seq, r);
    history[id].emplace_back(seq, r);
  }

  // The model takes each node's last version at or below the snapshot. A deletion hides the node,
  // and only kPerson records count, since the indexes are declared for kPerson.
  auto live_at = [&](SeqNo snapshot) {
    std::vector<const NodeRecord*> live;
    for (const auto& [id, versions] : history) {
      const NodeRecord* visible = nullptr;
      for (const auto& [s, r] : versions) {
        if (s <= snapshot) visible = r ? &*r : nullptr;
      }
      if (visible != nullptr && visible->labels.contains(kPerson)) live.push_back(visible);
    }
    return live;
  };

  // The probes cover every kind written. -0.5 can only be matched by a float value.
  const PropValue probes[] = {PropValue::integer(0), PropValue::floating(1.0), PropValue::uinteger(2),
                              PropValue::string("x"), PropValue::boolean(true), PropValue::floating(-0.5)};
  for (int round = 0; round < 40; ++round) {
    // Round 0 reads the latest state. Other rounds pick a snapshot in 0..seq+1, which includes
    // before every write and past the last one.
    const SeqNo snapshot = round == 0 ? kLatestSeq : pick(seq + 2);
    SCOPED_TRACE(::testing::Message() << "snapshot " << snapshot);
    const auto live = live_at(snapshot);
    for (const PropValue& probe : probes) {
      Ids expected;
      for (const NodeRecord* r : live) {
        const PropValue* v = r->props.find("color");
        // NaN never matches. history is ordered by id, so expected comes out in ascending order,
        // matching the index's answers.
        if (v != nullptr && prop_value_semantic_eq(*v, probe)) expected.push_back(r->id);
      }
      EXPECT_EQ(m_->secondary_index_lookup(kColorEq, "color", probe, snapshot), expected) << probe.debug_repr();
      EXPECT_EQ(m_->equality_index_node_ids_at(kColorEq, probe, snapshot, kHuge).ids, expected);
    }

    std::vector<RangeIndexItem> entries;
    for (const NodeRecord* r : live) {
      const PropValue* v = r->props.find("age");
      if (v == nullptr) continue;
      // Only ages whose encoding succeeds get an entry; text, NaN and booleans are expected to
      // produce none.
      if (auto k = NumericRangeSortKey::encode(*v)) entries.push_back({*k, r->id});
    }
    std::sort(entries.begin(), entries.end());
    const std::uint64_t page = 1 + pick(4);
    std::optional<RangeKeyBound> lower, upper;
    // Lower bounds fall in -1..2 and upper bounds in 0..3, so they can cross. Each is inclusive
    // when pick(2) is 0.
    if (pick(2)) lower = RangeKeyBound{num_key(static_cast<std::int64_t>(pick(4)) - 1), pick(2) == 0};
    if (pick(2)) upper = RangeKeyBound{num_key(static_cast<std::int64_t>(pick(4))), pick(2) == 0};
    std::vector<RangeIndexItem> expected;
    for (const RangeIndexItem& e : entries) {
      if (lower && (lower->inclusive ? e.key < lower->key : e.key <= lower->key)) continue;
      if (upper && (upper->inclusive ? e.key > upper->key : e.key >= upper->key)) continue;
      expected.push_back(e);
    }
    auto iter = RangeIndexIter::over_memtable(m_, kAgeRange, snapshot, lower, upper, page);
    EXPECT_EQ(drain(iter), expected) << "page " << page;
    EXPECT_EQ(m_->range_index_count_at(kAgeRange, lower, upper, std::nullopt, snapshot), expected.size());
    // Resuming after expected[at] must count exactly the entries past it, size - at - 1; for
    // example at 0 of 5 leaves 4.
    if (!expected.empty()) {
      const std::size_t at = pick(expected.size());
      EXPECT_EQ(m_->range_index_count_at(kAgeRange, lower, upper, expected[at], snapshot),
                expected.size() - at - 1);
    }
  }
}

}  // namespace
}  // namespace velvaroot
