// explain_gql's engine side: a read's plan is the one a run with include_plan carries, and only the steps
// that need the data take a read view (so a closed engine stops exactly those). How each statement kind is
// routed under the cursor and read_only rules is a set of cases in tests/gql/execute/explain_routes.test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/write_testing.hpp"
#include "gql/exec/execute.hpp"
#include "gql/explain/explain.hpp"

namespace velvaroot {
namespace {

using namespace testing;

// Both tests share one small graph: Person nodes "a" (age 30) and "b" (age 20) joined by a single
// KNOWS edge from a to b.
class GqlExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    const NodeId alice =
        value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "a", props_of("age", 30))));
    const NodeId bob =
        value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "b", props_of("age", 20))));
    value_or_die(upsert_edge(as_database(engine_), edge_input(alice, bob, "KNOWS")));
  }

  // Explains with an empty parameter map and passes the options through unchanged, so a test can
  // hand the same options to a real run.
  Result<GqlExplainPlan> explain(std::string_view text, const GqlExecutionOptions& options = {}) {
    auto db = as_database(engine_);
    return gql_explain_statement(db, text, {}, options);
  }

  EngineHandle engine_;
};

// The same statement is executed with include_plan and then explained with the same options, and
// every plan field that explain fills must match the executed one.
TEST_F(GqlExplainTest, ReadPlanIsTheOneARunCarries) {
  GqlExecutionOptions options;
  options.include_plan = true;
  options.max_rows = 3;
  const char* text = "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age > 25 RETURN b.age AS age ORDER BY age";
  auto db = as_database(engine_);
  auto run = gql_execute_statement(db, text, {}, options);
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_TRUE(run->plan && run->plan->read);
  auto plan = explain(text, options);
  ASSERT_TRUE(plan) << plan.error().display();
  ASSERT_TRUE(plan->read);
  EXPECT_EQ(plan->kind, GqlStatementKind::Query);
  EXPECT_EQ(plan->columns, run->plan->columns);
  EXPECT_EQ(plan->read->projection, run->plan->read->projection);
  EXPECT_EQ(plan->read->row_ops, run->plan->read->row_ops);
  EXPECT_EQ(plan->read->residual, run->plan->read->residual);
  EXPECT_EQ(plan->read->pushed_down, run->plan->read->pushed_down);
  EXPECT_EQ(plan->warnings, run->plan->warnings);
  // The max_rows of 3 set above shows up as the first cap limit, so explain carries the run's caps
  // as well as its plan.
  EXPECT_EQ(plan->caps.limits[0].value, 3u);
  // A read query has no schema or index section in its plan.
  EXPECT_FALSE(plan->schema || plan->index);
}

// The engine is closed before anything is explained, so any step that asks for a read view fails
// with DatabaseClosed.
TEST_F(GqlExplainTest, OnlyStepsThatReadDataNoticeAClosedEngine) {
  ASSERT_TRUE(engine_->close(false));
  struct Case {
    const char* text;
    bool needs_view;
  };
  // LIMIT 0, index listing, index creation and graph-type changes explain without a view; a plain
  // projection and an aggregate need one.
  const Case cases[] = {
      {"MATCH (a:Person) RETURN a.age AS age LIMIT 0", false},
      {"SHOW PROPERTY INDEXES", false},
      {"CREATE PROPERTY INDEX FOR (n:Person) ON (n.age) KIND RANGE", false},
      {"ALTER CURRENT GRAPH TYPE ADD {NODE Person = {}}", false},
      {"MATCH (a:Person) RETURN a.age AS age", true},
      {"MATCH (a:Person) RETURN a.age AS age, count(a) AS n", true},
  };
  for (const Case& c : cases) {
    auto plan = explain(c.text);
    if (c.needs_view) {
      ASSERT_FALSE(plan) << c.text;
      EXPECT_EQ(plan.error().kind(), ErrorKind::DatabaseClosed) << c.text;
    } else {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only when there is an error.
      EXPECT_TRUE(plan) << c.text << ": " << plan.error().display();
    }
  }
}

}  // namespace
}  // namespace velvaroot
