// The lookup facade over an open database: batches answered from one view with request order kept, label
// names resolved once and judged before anything is read, records in memtables and segments alike, and the
// label catalogue read from the live registry.
#include "client/lookups.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/database.hpp"
#include "client/writes.hpp"
#include "engine/engine_testing.hpp"

namespace velvaroot {
namespace {

class DatabaseLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DatabaseOptions options;
    options.wal_immediate = true;
    auto opened = Database::open(testing::make_temp_dir() + "/db", options);
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
  }

  NodeId write(const std::string& label, const std::string& key) {
    NodeInput node;
    node.labels = {label};
    node.key = key;
    auto id = upsert_node(*db_, std::move(node));
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }

  void flush() {
    auto flushed = db_->flush();
    ASSERT_TRUE(flushed) << flushed.error().display();
  }

  // The key of each answer, "-" for none.
  static std::vector<std::string> keys_of(const std::vector<std::optional<NamedNodeRecord>>& nodes) {
    std::vector<std::string> out;
    for (const auto& node : nodes) out.push_back(node ? node->key : "-");
    return out;
  }

  std::optional<Database> db_;
};

TEST_F(DatabaseLookupsTest, KeyBatchKeepsQueryOrderAcrossMemtableAndSegments) {
  write("Person", "ann");
  flush();  // ann now lives in a segment, bob in the memtable
  write("Person", "bob");
  write("City", "ann");  // the same key under another label is another node

  const std::vector<NodeKeyQuery> queries = {
      {"Person", "bob"}, {"Ghost", "ann"}, {"Person", "ann"}, {"City", "ann"}, {"Person", "ann"}, {"Person", "zed"},
  };
  auto found = lookup_nodes_by_keys(*db_, queries);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(keys_of(*found), (std::vector<std::string>{"bob", "-", "ann", "ann", "ann", "-"}));
  EXPECT_EQ((*found)[2]->labels, std::vector<std::string>{"Person"});
  EXPECT_EQ((*found)[3]->labels, std::vector<std::string>{"City"});
  EXPECT_NE((*found)[2]->id, (*found)[3]->id);
  EXPECT_EQ((*found)[2]->id, (*found)[4]->id);

  auto single = lookup_node_by_key(*db_, "Person", "ann");
  ASSERT_TRUE(single && *single);
  EXPECT_EQ((*single)->id, (*found)[2]->id);
  auto empty = lookup_nodes_by_keys(*db_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(DatabaseLookupsTest, OneMalformedLabelNameFailsTheWholeBatch) {
  write("Person", "ann");
  const struct {
    std::string label;
    std::string message;
  } cases[] = {
      {"", "invalid operation: label token name must not be empty"},
      {" Person", "invalid operation: label token name must not contain leading or trailing whitespace"},
      {"Per\tson", "invalid operation: label token name must not contain ASCII control characters or NUL"},
      {std::string(256, 'x'), "invalid operation: label token name must be at most 255 UTF-8 bytes, got 256"},
  };
  for (const auto& c : cases) {
    const std::vector<NodeKeyQuery> queries = {{"Person", "ann"}, {c.label, "ann"}};
    auto found = lookup_nodes_by_keys(*db_, queries);
    ASSERT_FALSE(found) << c.message;
    EXPECT_EQ(found.error().display(), c.message);
  }
}

TEST_F(DatabaseLookupsTest, IdBatchAnswersEachPositionAndHidesDeletedNodes) {
  const NodeId ann = write("Person", "ann");
  const NodeId bob = write("Person", "bob");
  flush();
  auto deleted = delete_node(*db_, bob);
  ASSERT_TRUE(deleted) << deleted.error().display();

  const std::vector<NodeId> ids = {ann, 999, ann, bob};
  auto found = lookup_nodes(*db_, ids);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(keys_of(*found), (std::vector<std::string>{"ann", "-", "ann", "-"}));

  flush();  // the deletion now sits in a segment's tombstones over the older segment's record
  auto after = lookup_node(*db_, bob);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  auto edges = lookup_edges(*db_, std::vector<EdgeId>{1, 2});
  ASSERT_TRUE(edges);
  EXPECT_EQ(edges->size(), 2u);
  EXPECT_FALSE((*edges)[0] || (*edges)[1]);
}

TEST_F(DatabaseLookupsTest, LabelCatalogueReadsTheRegistryByTokenOrder) {
  write("b", "1");
  write("a", "1");
  auto listed = list_labels(*db_, LabelSpace::Node);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "b");  // registered first, so the lower token, although it sorts after "a"
  EXPECT_EQ((*listed)[1].name, "a");
  EXPECT_LT((*listed)[0].id, (*listed)[1].id);

  auto id = lookup_label_id(*db_, LabelSpace::Node, "a");
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(**id, (*listed)[1].id);
  auto name = lookup_label_name(*db_, LabelSpace::Node, **id);
  ASSERT_TRUE(name && *name);
  EXPECT_EQ(**name, "a");

  // The edge space is separate, token 0 is never bound, and a malformed name is an error, not unknown.
  auto edge_id = lookup_label_id(*db_, LabelSpace::Edge, "a");
  ASSERT_TRUE(edge_id);
  EXPECT_FALSE(*edge_id);
  auto reserved = lookup_label_name(*db_, LabelSpace::Node, 0);
  ASSERT_TRUE(reserved);
  EXPECT_FALSE(*reserved);
  auto edges = list_labels(*db_, LabelSpace::Edge);
  ASSERT_TRUE(edges);
  EXPECT_TRUE(edges->empty());
  auto bad = lookup_label_id(*db_, LabelSpace::Node, "a ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(),
            "invalid operation: label token name must not contain leading or trailing whitespace");
}

TEST_F(DatabaseLookupsTest, ClosedDatabaseRefusesEveryLookup) {
  write("Person", "ann");
  ASSERT_TRUE(db_->close(true));
  EXPECT_EQ(lookup_node(*db_, 1).error().display(), "database is closed");
  EXPECT_EQ(lookup_node_by_key(*db_, "Person", "ann").error().display(), "database is closed");
  EXPECT_EQ(lookup_edge_by_triple(*db_, 1, 1, "E").error().display(), "database is closed");
  EXPECT_EQ(list_labels(*db_, LabelSpace::Node).error().display(), "database is closed");
  db_->release();
  EXPECT_EQ(lookup_label_name(*db_, LabelSpace::Node, 1).error().display(), "database is closed");
}

}  // namespace
}  // namespace velvaroot
