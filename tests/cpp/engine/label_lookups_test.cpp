// Label names turned into ids through a read view's catalog, and records turned into the named values
// handed to callers.
#include "engine/read/label_lookups.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velvaroot {
namespace {

// Ids deliberately do not follow name order (Person 3, Tag 5, City 7), so the ascending-id
// ordering checked below differs visibly from the order names are given in.
constexpr LabelId kPerson = 3;
constexpr LabelId kCity = 7;
constexpr LabelId kTag = 5;
constexpr LabelId kKnows = 1;
constexpr LabelId kLikes = 2;

// Node and edge labels are separate maps, so "KNOWS" resolves only as an edge label. Every insert
// is expected to succeed.
LabelCatalog catalog() {
  LabelCatalog out;
  EXPECT_TRUE(out.node_labels.insert("Person", kPerson));
  EXPECT_TRUE(out.node_labels.insert("City", kCity));
  EXPECT_TRUE(out.node_labels.insert("Tag", kTag));
  EXPECT_TRUE(out.edge_labels.insert("KNOWS", kKnows));
  EXPECT_TRUE(out.edge_labels.insert("LIKES", kLikes));
  return out;
}

// The result of from_id_vec is dereferenced unchecked, so every id list passed here must be one it
// accepts.
NodeLabelSet labels_of(std::vector<LabelId> ids) { return *NodeLabelSet::from_id_vec(std::move(ids)); }

// from and to are derived from the id: edge(3, …) gives from 13 and to 23, the values the expected
// NamedEdgeRecord in the later test holds.
EdgeRecord edge(EdgeId id, LabelId label) {
  EdgeRecord record;
  record.id = id;
  record.from = 10 + id;
  record.to = 20 + id;
  record.label_id = label;
  record.props = PropMap{};
  record.created_at = 100;
  record.updated_at = 200;
  record.weight = 0.5f;
  record.valid_from = 1;
  record.valid_to = 2;
  return record;
}

// The result holds an optional. An unknown or differently cased name succeeds with nullopt, and
// only a malformed (empty) name is an InvalidOperation error.
TEST(NodeLabelIdLookup, KnownUnknownAndMalformedNames) {
  struct Case {
    std::string name;
    std::optional<LabelId> id;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases{
      {"Person", kPerson, ""},
      {"City", kCity, ""},
      {"person", std::nullopt, ""},  // exact bytes, no case folding
      {"Nobody", std::nullopt, ""},
      {"KNOWS", std::nullopt, ""},  // an edge label is no node label
      {"", std::nullopt, "label token name must not be empty"},
  };
  const LabelCatalog labels = catalog();
  for (const Case& c : cases) {
    auto id = node_label_id_lookup(labels, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.name << ": " << id.error().display();
      // Optional is compared with optional, so the nullopt rows are checked too, not only the
      // found ids.
      EXPECT_EQ(*id, c.id) << c.name;
    } else {
      ASSERT_FALSE(id) << c.name;
      EXPECT_EQ(id.error().kind(), ErrorKind::InvalidOperation);
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
}

// Unknown names are counted in unknown_label_count. Any drops them and stays Labels while one
// known name remains, while All with any unknown name becomes NoNodes. Empty, oversized, duplicate
// or malformed lists fail whole, and their kind, mode and ids fields are unused placeholders.
TEST(ResolveNodeLabelFilter, TableOfFilters) {
  using Kind = ResolvedNodeLabelFilter::Kind;
  using Mode = LabelFilterMode;
  struct Case {
    const char* name;
    std::optional<NodeLabelFilter> filter;
    Kind kind;
    Mode mode;
    std::vector<LabelId> ids;
    std::uint64_t unknown;
    std::string error;  // empty: success
  };
  std::vector<std::string> eleven;
  // Eleven names, one over the limit of 10 named in the expected message.
  for (int i = 0; i < 11; ++i) eleven.push_back("L" + std::to_string(i));
  // In "ascending whatever the order", City 7, Tag 5 and Person 3 resolve to [3, 5, 7].
  const std::vector<Case> cases{
      {"no filter", std::nullopt, Kind::AllNodes, Mode::Any, {}, 0, ""},
      {"any, second unknown", NodeLabelFilter{{"Person", "Nobody"}, Mode::Any}, Kind::Labels, Mode::Any, {kPerson},
       1, ""},
      {"all, second unknown", NodeLabelFilter{{"Person", "Nobody"}, Mode::All}, Kind::NoNodes, Mode::All, {}, 1, ""},
      {"any, all unknown", NodeLabelFilter{{"X", "Y"}, Mode::Any}, Kind::NoNodes, Mode::Any, {}, 2, ""},
      {"all, all unknown", NodeLabelFilter{{"X"}, Mode::All}, Kind::NoNodes, Mode::All, {}, 1, ""},
      {"ascending whatever the order", NodeLabelFilter{{"City", "Tag", "Person"}, Mode::All}, Kind::Labels,
       Mode::All, {kPerson, kTag, kCity}, 0, ""},
      {"empty list", NodeLabelFilter{{}, Mode::Any}, Kind::AllNodes, Mode::Any, {}, 0,
       "node label set must contain at least one label"},
      {"eleven names", NodeLabelFilter{eleven, Mode::Any}, Kind::AllNodes, Mode::Any, {}, 0,
       "node label set must contain at most 10 labels"},
      {"a name twice", NodeLabelFilter{{"Person", "City", "Person"}, Mode::Any}, Kind::AllNodes, Mode::Any, {}, 0,
       "node label set contains duplicate label 'Person'"},
      {"malformed name", NodeLabelFilter{{"Person", ""}, Mode::Any}, Kind::AllNodes, Mode::Any, {}, 0,
       "label token name must not be empty"},
  };
  const LabelCatalog labels = catalog();
  for (const Case& c : cases) {
    auto resolved = resolve_node_label_filter(labels, c.filter);
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved) << c.name;
      EXPECT_EQ(resolved.error().kind(), ErrorKind::InvalidOperation) << c.name;
      EXPECT_EQ(resolved.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(resolved) << c.name << ": " << resolved.error().display();
    EXPECT_EQ(resolved->filter.kind, c.kind) << c.name;
    EXPECT_EQ(resolved->filter.mode, c.mode) << c.name;
    // The resolved label container is copied into a vector so its order is compared as well as its
    // contents.
    EXPECT_EQ(std::vector<LabelId>(resolved->filter.labels.begin(), resolved->filter.labels.end()), c.ids) << c.name;
    EXPECT_EQ(resolved->unknown_label_count, c.unknown) << c.name;
  }
}

// Labels given as City then Person come back named Person, City (3 before 7). seq is set but has
// no slot in the expected named record, which holds the other fields as moved over.
TEST(NodeRecordMaterialize, NamesInIdOrderAndFieldsMovedOver) {
  NodeRecord record;
  record.id = 42;
  record.labels = labels_of({kCity, kPerson});
  record.key = "k42";
  record.created_at = 1;
  record.updated_at = 2;
  record.seq = 9;
  record.weight = 0.25f;
  record.dense_vector = std::vector<float>{1.0f, 2.0f};
  record.sparse_vector = std::vector<SparseEntry>{{4, 0.5f}};
  const NamedNodeRecord expected{42, {"Person", "City"}, "k42", PropMap{}, 1, 2, 0.25f,
                                 std::vector<float>{1.0f, 2.0f}, std::vector<SparseEntry>{{4, 0.5f}}};
  auto named = node_record_materialize(std::move(record), catalog());
  ASSERT_TRUE(named) << named.error().display();
  EXPECT_EQ(*named, expected);
}

TEST(NodeRecordMaterialize, FailuresTable) {
  struct Case {
    const char* name;
    std::vector<LabelId> labels;
    std::optional<LabelId> found_by;  // none: plain materialize
    std::string error;                // empty: success
  };
  // "found by a carried label" passes because the record carries City. "found by another label"
  // fails with Tag's id 5 and the record's sorted label set. The last row passes the carried-label
  // check yet still fails on unnamed label 9, so naming is checked after it.
  const std::vector<Case> cases{
      {"unnamed label", {kPerson, 9}, std::nullopt, "node record 5 references missing node label_id 9"},
      {"found by a carried label", {kPerson, kCity}, kCity, ""},
      {"found by another label", {kPerson, kCity}, kTag,
       "node record 5 resolved by label_id 5 but found NodeLabelSet([3, 7])"},
      {"found by label, another unnamed", {kPerson, 9}, kPerson, "node record 5 references missing node label_id 9"},
  };
  const LabelCatalog labels = catalog();
  for (const Case& c : cases) {
    NodeRecord record;
    record.id = 5;
    record.labels = labels_of(c.labels);
    auto named = c.found_by ? node_record_materialize_if_labeled(std::move(record), *c.found_by, labels)
                            : node_record_materialize(std::move(record), labels);
    if (c.error.empty()) {
      EXPECT_TRUE(named) << c.name << ": " << named.error().display();
    } else {
      ASSERT_FALSE(named) << c.name;
      EXPECT_EQ(named.error().kind(), ErrorKind::InvalidOperation) << c.name;
      EXPECT_EQ(named.error().message(), c.error) << c.name;
    }
  }
}

TEST(EdgeRecordMaterialize, ByCatalogAndByExpectedLabel) {
  struct Case {
    const char* name;
    LabelId record_label;
    std::optional<LabelId> expected;  // none: catalog lookup
    std::string label;                // the name given or expected back
    std::string error;                // empty: success
  };
  // With an expected id, named_edge_record_for_label trusts the given name: label 9, absent from
  // the catalog, succeeds as "SOMETHING". A record id differing from the expected one fails,
  // quoting both ids.
  const std::vector<Case> cases{
      {"catalog knows it", kLikes, std::nullopt, "LIKES", ""},
      {"catalog lacks it", 9, std::nullopt, "", "edge record 3 references missing edge-label label_id 9"},
      // The given name is used as is, without asking the catalog.
      {"expected matches", 9, 9, "SOMETHING", ""},
      {"expected differs", kLikes, kKnows, "KNOWS",
       "edge record 3 resolved by edge label 'KNOWS' expected label_id 1 but found 2"},
  };
  const LabelCatalog labels = catalog();
  for (const Case& c : cases) {
    auto named = c.expected ? named_edge_record_for_label(edge(3, c.record_label), *c.expected, c.label)
                            : edge_record_materialize(edge(3, c.record_label), labels);
    if (c.error.empty()) {
      ASSERT_TRUE(named) << c.name << ": " << named.error().display();
      EXPECT_EQ(*named, (NamedEdgeRecord{3, 13, 23, c.label, PropMap{}, 100, 200, 0.5f, 1, 2})) << c.name;
    } else {
      ASSERT_FALSE(named) << c.name;
      EXPECT_EQ(named.error().kind(), ErrorKind::InvalidOperation) << c.name;
      EXPECT_EQ(named.error().message(), c.error) << c.name;
    }
  }
}

TEST(CollectEdgesWithLabelName, OneStrayLabelFailsTheWholeRun) {
  // Ids 1 to 3 come back in input order, each given the single name passed in.
  std::vector<EdgeRecord> good{edge(1, kKnows), edge(2, kKnows), edge(3, kKnows)};
  auto named = collect_edges_with_label_name(std::move(good), kKnows, "KNOWS");
  ASSERT_TRUE(named) << named.error().display();
  ASSERT_EQ(named->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*named)[i].id, i + 1);
    EXPECT_EQ((*named)[i].label, "KNOWS");
  }

  // The first stray record, id 3, fails the whole call, and the error names it rather than id 4.
  // An empty input succeeds with an empty vector.
  std::vector<EdgeRecord> stray{edge(1, kKnows), edge(2, kKnows), edge(3, kLikes), edge(4, kLikes)};
  auto failed = collect_edges_with_label_name(std::move(stray), kKnows, "KNOWS");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(failed.error().message(), "edge record 3 resolved by edge label 'KNOWS' expected label_id 1 but found 2");

  auto empty = collect_edges_with_label_name({}, kKnows, "KNOWS");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace velvaroot
