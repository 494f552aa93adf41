// Mutation targets: resolution of item aliases within input rows with the statement bookkeeping, and the
// one-batch loading of existing targets from a real database's snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/write_testing.hpp"
#include "gql/exec/mutation_target.hpp"

namespace velvaroot {
namespace {

using namespace testing;

// Takes the error itself, for results whose value type differs between tests.
void ExpectInvalid(const EngineError& error, std::string_view message) {
  EXPECT_EQ(error.kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(error.message(), message);
}

// Aliases a and r carry ids; o and e are present but hold no id, as an unmatched optional match
// leaves them.
GqlMutationInputRow Row() {
  GqlMutationInputRow row;
  row.matched_nodes.emplace("a", 10);
  row.matched_nodes.emplace("o", std::nullopt);
  row.matched_edges.emplace("r", 20);
  row.matched_edges.emplace("e", std::nullopt);
  return row;
}

TEST(GqlMutationExecTarget, ResolvesByKindWithCreatedAliasesFirst) {
  GqlMutationInputRow row = Row();
  row.created_node_aliases.emplace("a", 3);  // created later in the statement under a bound name
  row.created_node_aliases.emplace("c", 0);
  row.created_edge_aliases.emplace("k", 1);
  using T = GqlMutationTarget;
  struct Case {
    std::string alias;
    GqlAliasKind kind;
    std::optional<T> target;
    std::string error;
  };
  // Alias a resolves to created node 3 rather than matched node 10. Path and Scalar kinds are
  // refused with fixed messages, whatever the alias.
  const std::vector<Case> cases = {
      {"a", GqlAliasKind::Node, T::created_node(3), ""},
      {"c", GqlAliasKind::Node, T::created_node(0), ""},
      {"k", GqlAliasKind::Edge, T::created_edge(1), ""},
      {"r", GqlAliasKind::Edge, T::existing_edge(20), ""},
      {"o", GqlAliasKind::Node, std::nullopt, ""},
      {"e", GqlAliasKind::Edge, std::nullopt, ""},
      // The kind decides where to look: a node name is not found among edges.
      {"a", GqlAliasKind::Edge, std::nullopt, "GQL mutation edge target alias 'a' was not materialized"},
      {"r", GqlAliasKind::Node, std::nullopt, "GQL mutation node target alias 'r' was not materialized"},
      {"zz", GqlAliasKind::Node, std::nullopt, "GQL mutation node target alias 'zz' was not materialized"},
      {"p", GqlAliasKind::Path, std::nullopt, "path aliases are not scalar mutation targets"},
      {"s", GqlAliasKind::Scalar, std::nullopt, "scalar aliases are not mutation targets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias);
    // A fresh book for each case means the counts reflect one resolution. A failed resolution
    // leaves the book empty. An alias with no id adds one null target and no reference. A resolved
    // target adds one reference entry.
    GqlMutationTargetBook book;
    auto got = gql_resolve_mutation_target_alias(row, c.alias, c.kind, book);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      ExpectInvalid(got.error(), c.error);
      EXPECT_TRUE(book.reference_counts.empty());
      EXPECT_EQ(book.null_targets, 0u);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    EXPECT_EQ(*got, c.target);
    EXPECT_EQ(book.null_targets, c.target ? 0u : 1u);
    EXPECT_EQ(book.reference_counts.size(), c.target ? 1u : 0u);
    // Only existing targets are touched.
    const bool existing =
        c.target && (c.target->kind == T::Kind::ExistingNode || c.target->kind == T::Kind::ExistingEdge);
    EXPECT_EQ(book.touched_nodes.size() + book.touched_edges.size(), existing ? 1u : 0u);
  }
}

TEST(GqlMutationExecTarget, BookkeepingCountsRepeatsAndKeepsFirstTouchOrder) {
  std::vector<GqlMutationInputRow> rows(3);
  // In resolution order (a then b in each row), nodes come as 30, 10, 10, no id, 20, 30. Touches
  // therefore record 30, 10, 20 once each, the single null counts once, and 30 and 10 are
  // referenced twice.
  rows[0].matched_nodes = {{"a", 30}, {"b", 10}};
  rows[1].matched_nodes = {{"a", 10}, {"b", std::nullopt}};
  rows[2].matched_nodes = {{"a", 20}, {"b", 30}};
  rows[2].created_node_aliases = {{"c", 0}};
  rows[0].matched_edges = {{"r", 7}};
  rows[2].matched_edges = {{"r", 7}};
  GqlMutationTargetBook book;
  for (const auto& row : rows) {
    for (const char* alias : {"a", "b"})
      ASSERT_TRUE(gql_resolve_mutation_target_alias(row, alias, GqlAliasKind::Node, book));
  }
  // Edge 7 is resolved from two rows and so gets two references but one touch.
  ASSERT_TRUE(gql_resolve_mutation_target_alias(rows[0], "r", GqlAliasKind::Edge, book));
  ASSERT_TRUE(gql_resolve_mutation_target_alias(rows[2], "r", GqlAliasKind::Edge, book));
  // The created node is resolved twice, counting 2 references and no touch.
  ASSERT_TRUE(gql_resolve_mutation_target_alias(rows[2], "c", GqlAliasKind::Node, book));
  ASSERT_TRUE(gql_resolve_mutation_target_alias(rows[2], "c", GqlAliasKind::Node, book));

  EXPECT_EQ(book.touched_nodes, (std::vector<NodeId>{30, 10, 20}));
  EXPECT_EQ(book.touched_edges, (std::vector<EdgeId>{7}));
  EXPECT_EQ(book.null_targets, 1u);
  using T = GqlMutationTarget;
  const std::map<T, std::uint64_t> counts = {{T::created_node(0), 2},
                                             {T::existing_node(10), 2},
                                             {T::existing_node(20), 1},
                                             {T::existing_node(30), 2},
                                             {T::existing_edge(7), 2}};
  EXPECT_EQ(book.reference_counts, counts);
  // Created targets order before existing ones, nodes before edges within each.
  EXPECT_LT(T::created_edge(99), T::existing_node(0));
  EXPECT_LT(T::existing_node(99), T::existing_edge(0));
}

class GqlMutationExecTargetLoad : public ::testing::Test {
 protected:
  // Alice has two labels, age 30 and weight 0.5. Bob has one label and no properties. Gone is
  // created and then deleted, so its id is absent from later snapshots. Knows links alice to bob
  // with since 2001 and weight 2.0.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    PropMap props = props_of("age", 30);
    alice_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person", "Admin"}, "alice", props, 0.5f)));
    bob_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "bob")));
    gone_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "gone")));
    knows_ = value_or_die(
        upsert_edge(as_database(engine_), edge_input(alice_, bob_, "KNOWS", props_of("since", 2001), 2.0f)));
    ASSERT_TRUE(delete_node(as_database(engine_), gone_));
  }

  EngineHandle engine_;
  NodeId alice_ = 0, bob_ = 0, gone_ = 0;
  EdgeId knows_ = 0;
};

TEST_F(GqlMutationExecTargetLoad, LoadsStoredAndWorkingSides) {
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard.has_value());
  // Ids are asked for as bob then alice, but the result map iterates from the smallest id, so
  // request order is not kept.
  auto nodes = gql_load_node_targets(guard->view(), {bob_, alice_});
  ASSERT_TRUE(nodes.has_value()) << nodes.error().debug_repr();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ(nodes->begin()->first, std::min(alice_, bob_));
  const GqlNodeTargetState& alice = nodes->at(alice_);
  EXPECT_EQ(alice.stored.id, alice_);
  EXPECT_EQ(alice.stored.key, "alice");
  // The labels are sorted before comparing because their stored order is not fixed here.
  std::vector<std::string> sorted = alice.stored_labels;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Admin", "Person"}));
  // Before any change, the working side matches the stored side: same labels, properties and
  // weight.
  EXPECT_EQ(alice.working.labels, alice.stored_labels);
  EXPECT_EQ(alice.working.props, alice.stored.props);
  EXPECT_EQ(alice.working.props, props_of("age", 30));
  EXPECT_EQ(alice.working.weight, 0.5f);
  EXPECT_EQ(nodes->at(bob_).stored_labels, (std::vector<std::string>{"Person"}));

  auto edges = gql_load_edge_targets(guard->view(), {knows_});
  ASSERT_TRUE(edges.has_value()) << edges.error().debug_repr();
  const GqlEdgeTargetState& knows = edges->at(knows_);
  EXPECT_EQ(knows.stored_label, "KNOWS");
  EXPECT_EQ(knows.stored.from, alice_);
  EXPECT_EQ(knows.stored.to, bob_);
  EXPECT_EQ(knows.working.props, props_of("since", 2001));
  EXPECT_EQ(knows.working.weight, 2.0f);
  EXPECT_EQ(knows.working.valid_from, knows.stored.valid_from);
  EXPECT_EQ(knows.working.valid_to, knows.stored.valid_to);

  // An empty id list succeeds with an empty map rather than an error.
  auto none = gql_load_node_targets(guard->view(), {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(GqlMutationExecTargetLoad, MissingIdsFailWithTheSmallest) {
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard.has_value());
  const NodeId unknown = 1'000'000;
  // Alice exists, but both gone and the unknown id are missing, and the error names the smaller of
  // the two.
  auto deleted = gql_load_node_targets(guard->view(), {alice_, gone_, unknown});
  ASSERT_FALSE(deleted.has_value());
  ExpectInvalid(deleted.error(), "GQL mutation target node " + std::to_string(std::min(gone_, unknown)) +
                                     " was not found in the transaction snapshot");
  // With both ids unknown, 1000000 is the smaller one reported.
  auto absent = gql_load_node_targets(guard->view(), {unknown, unknown + 5});
  ASSERT_FALSE(absent.has_value());
  ExpectInvalid(absent.error(), "GQL mutation target node 1000000 was not found in the transaction snapshot");
  // An existing edge next to a missing one fails, naming the missing one.
  auto edge = gql_load_edge_targets(guard->view(), {knows_, 777});
  ASSERT_FALSE(edge.has_value());
  ExpectInvalid(edge.error(), "GQL mutation target edge 777 was not found in the transaction snapshot");
}

TEST_F(GqlMutationExecTargetLoad, SnapshotIsTheViewGivenNotTheNewestState) {
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard.has_value());
  // A commit after the snapshot was taken is not seen by loads from it.
  ASSERT_TRUE(upsert_node(as_database(engine_), node_input({"Person"}, "alice", props_of("age", 31))));
  auto nodes = gql_load_node_targets(guard->view(), {alice_});
  ASSERT_TRUE(nodes.has_value()) << nodes.error().debug_repr();
  EXPECT_EQ(nodes->at(alice_).working.props, props_of("age", 30));
}

}  // namespace
}  // namespace velvaroot
