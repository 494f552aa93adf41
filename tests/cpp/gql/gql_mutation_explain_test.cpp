// The explain of mutation statements where its plan cannot show it: names quoted with escapes in the
// operation lines, a closed database, and that explaining allocates no label token and publishes nothing.
// The plans and refusals of single statements are cases in tests/gql/mutations/explain.test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/label_names.hpp"
#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/engine_state.hpp"
#include "engine/engine_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "gql/exec/execute.hpp"
#include "gql/explain/mutation_explain.hpp"
#include "gql/lower/mutation_statement.hpp"
#include "gql/gql_mutation_testing.hpp"
#include "query/node_planner.hpp"

namespace velvaroot {
namespace {

using namespace gql_mutation_testing;
using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::as_database;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::open_or_die;

// Builds a node-record write with label id 1, key "p" followed by the id, an age property, both
// timestamps 1000 and weight 1.
WalOp person(NodeId id, std::int64_t age) {
  NodeRecord r;
  r.id = id;
  r.labels = *NodeLabelSet::from_ids(std::vector<LabelId>{1});
  r.key = "p" + std::to_string(id);
  r.props.set("age", PropValue::integer(age));
  r.created_at = r.updated_at = 1000;
  r.weight = 1.0f;
  return WalOp::Node{std::move(r)};
}

// Builds an edge-record write with label id 1, weight 1 and a validity from 0 to INT64_MAX.
WalOp knows(EdgeId id, NodeId from, NodeId to) {
  EdgeRecord r;
  r.id = id;
  r.from = from;
  r.to = to;
  r.label_id = 1;
  r.weight = 1.0f;
  r.created_at = r.updated_at = 1000;
  r.valid_from = 0;
  r.valid_to = INT64_MAX;
  return WalOp::Edge{r};
}

class GqlMutationExplainTest : public ::testing::Test {
 protected:
  // Persons 1..3 in a segment, 4 in the memtable; KNOWS 1->2, 2->3.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    // The labels are ensured in their own commit, before the records that use them are committed.
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {person(1, 30), person(2, 25), person(3, 40), knows(1, 1, 2), knows(2, 2, 3)});
    // The flush comes after the first batch only, so person 4, committed afterwards, stays out of
    // the segment.
    flush_all(engine_);
    commit_or_fail(engine_, {person(4, 35)});
  }

  // Parses with Limits() and refuses any body that is not a mutation with a test error, before
  // taking the database. The statement and its span then go to the explain entry.
  Result<GqlExplainPlan> Explain(std::string_view text, const GqlExecutionOptions& options = {},
                                 const GqlParamMap& params = {}) {
    auto parsed = gql_parse(text, Limits());
    if (!parsed) return fail(std::move(parsed.error()));
    auto* statement = std::get_if<GqlMutationStatement>(&parsed->body);
    if (statement == nullptr) return fail(EngineError::invalid_operation("test: not a mutation statement"));
    auto db = as_database(engine_);
    return gql_explain_mutation_statement(db, std::move(*statement), parsed->span, params, options);
  }

  GqlExplainPlan ExplainOk(std::string_view text, const GqlExecutionOptions& options = {},
                           const GqlParamMap& params = {}) {
    auto plan = Explain(text, options, params);
    if (!plan) {
      ADD_FAILURE() << text << ": " << plan.error().debug_repr();
      return {};
    }
    // A plan without a mutation section is reported but still returned, so the caller's own checks
    // run too.
    if (!plan->mutation) ADD_FAILURE() << text << ": no mutation section";
    return std::move(*plan);
  }

  EngineHandle engine_;
};

TEST(GqlMutationExplainLines, NamesAreQuotedWithEscapes) {
  GqlMutationCreate create;
  GqlCreatePath path;
  GqlCreateNode node;
  node.alias = "a";
  node.labels = {GqlIdentifier{"q\"uo\\te", {}}, GqlIdentifier{"tab\there", {}}};
  node.values.property_keys = {"line\nbreak", "plain"};
  path.nodes.push_back(std::move(node));
  create.paths.push_back(std::move(path));
  // One create node gives one operation line.
  const auto lines = gql_explain_create_ops(create);
  ASSERT_EQ(lines.size(), 1u);
  // Quotes, backslashes, tabs and newlines in label and property names come out backslash-escaped
  // inside double quotes.
  EXPECT_EQ(lines[0].detail,
            "labels=[\"q\\\"uo\\\\te\", \"tab\\there\"]; properties=[\"line\\nbreak\", \"plain\"]; staged through "
            "WriteTxn during execution");
  // A create with no paths gives no lines.
  EXPECT_TRUE(gql_explain_create_ops(GqlMutationCreate{}).empty());
}

// A closed database is noticed when the read view is taken (the Python binding refuses every call on a
// closed database before it reaches the engine, so this stays here).
TEST_F(GqlMutationExplainTest, AClosedDatabaseIsNoticedWhenTheViewIsTaken) {
  ASSERT_TRUE(engine_->close(false));
  auto closed = Explain("CREATE (n:L {elementKey: 'k'})");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
}

TEST_F(GqlMutationExplainTest, ExplainingChangesNothing) {
  const std::string text =
      "MATCH (a:Person) MERGE (m:Fresh {elementKey: 'k'}) ON CREATE SET m.x = 1 CREATE (a)-[:NEWREL]->(m) "
      "SET a.y = 2 RETURN m";
  // Reads the published sequence number from a fresh read view, or a default SeqNo if the view
  // cannot be taken.
  auto seq = [&] {
    auto guard = engine_->begin_read();
    EXPECT_TRUE(guard.has_value());
    return guard ? guard->view().published_seq() : SeqNo{};
  };
  const SeqNo before = seq();
  const GqlExplainPlan first = ExplainOk(text);
  const GqlExplainPlan second = ExplainOk(text);
  // Two explains leave the published sequence where it was.
  EXPECT_EQ(seq(), before);
  ASSERT_TRUE(first.mutation && second.mutation);
  EXPECT_EQ(first.mutation->operations, second.mutation->operations);
  EXPECT_EQ(first.mutation->return_plan, second.mutation->return_plan);
  EXPECT_EQ(first.mutation->would_create_node_labels, (std::vector<std::string>{"Fresh"}));
  EXPECT_EQ(first.mutation->would_create_edge_labels, (std::vector<std::string>{"NEWREL"}));
  EXPECT_EQ(first.mutation->read_prefix->internal_columns, second.mutation->read_prefix->internal_columns);
  EXPECT_EQ(first.mutation->read_prefix->graph_row_target->projection,
            second.mutation->read_prefix->graph_row_target->projection);
  // No label token was allocated for the labels the statement would create.
  auto guard = engine_->begin_read();
  ASSERT_TRUE(guard.has_value());
  // The lookup succeeds, but for each of Fresh and NEWREL it finds no id in either the node or the
  // edge label names.
  for (const auto* names : {&guard->view().labels->node_labels, &guard->view().labels->edge_labels}) {
    for (const char* name : {"Fresh", "NEWREL"}) {
      auto id = lookup_label_token_id(*names, name);
      ASSERT_TRUE(id.has_value());
      EXPECT_FALSE(id->has_value()) << name;
    }
  }
}

}  // namespace
}  // namespace velvaroot
