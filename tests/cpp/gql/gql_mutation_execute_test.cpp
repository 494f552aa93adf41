// Mutation statements end to end through the statement entry: one statement, one write transaction. The
// read part's row caps, statements without a read part, RETURN before and after the commit, statistics and
// profile, and the failures that must leave the database exactly as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/engine_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "gql/exec/execute.hpp"

namespace velvaroot {
namespace {

using source_list_testing::flush_all;
using testing::as_database;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::open_or_die;

std::string cell_text(const GqlValue& v) {
  switch (v.kind()) {
    case GqlValueKind::Int:
      return std::to_string(v.as<std::int64_t>());
    case GqlValueKind::UInt:
      return std::to_string(v.as<std::uint64_t>());
    case GqlValueKind::String:
      return v.as<std::string>();
    case GqlValueKind::Bool:
      return v.as<bool>() ? "true" : "false";
    case GqlValueKind::Null:
      return "null";
    case GqlValueKind::Node: {
      const GqlNodeValue& n = v.as<GqlNodeValue>();
      return "node " + n.key.value_or("?") + (n.id ? " #" : " (no id)");
    }
    default:
      return "?";
  }
}

std::vector<std::string> cells(const GqlExecutionResult& result) {
  std::vector<std::string> out;
  for (const auto& row : result.rows) {
    std::string line;
    for (const GqlValue& v : row) line += (line.empty() ? "" : " ") + cell_text(v);
    out.push_back(line);
  }
  return out;
}

class GqlMutationExecuteTest : public ::testing::Test {
 protected:
  // Five people, ages 30 25 40 | 30 20: three in a segment, two in the memtable.
  void SetUp() override {
    DbOptions options = immediate_options();
    options.edge_uniqueness = true;
    engine_ = open_or_die(make_temp_dir(), options);
    ASSERT_TRUE(engine_);
    run_ok("CREATE (:Person {elementKey: 'p1', age: 30}), (:Person {elementKey: 'p2', age: 25}), "
           "(:Person {elementKey: 'p3', age: 40})");
    flush_all(engine_);
    run_ok("CREATE (:Person {elementKey: 'p4', age: 30}), (:Person {elementKey: 'p5', age: 20})");
  }

  Result<GqlExecutionResult> run(std::string_view text, const GqlExecutionOptions& options = {},
                                 const GqlParamMap& params = {}) {
    auto db = as_database(engine_);
    return gql_execute_statement(db, text, params, options);
  }

  GqlExecutionResult run_ok(std::string_view text, const GqlExecutionOptions& options = {},
                            const GqlParamMap& params = {}) {
    auto result = run(text, options, params);
    if (!result) {
      ADD_FAILURE() << text << ": " << result.error().display();
      return {};
    }
    return std::move(*result);
  }

  // Every person's key and age, in key order: the database's whole visible state for these tests.
  std::vector<std::string> people() {
    auto result = run_ok("MATCH (p:Person) RETURN elementKey(p) AS k, p.age AS age, p.seen AS seen ORDER BY k");
    return cells(result);
  }

  EngineHandle engine_;
};

TEST_F(GqlMutationExecuteTest, StatementsWithoutReadPartRunOnceOnOneEmptyRow) {
  const auto created = run_ok("CREATE (n:Person {elementKey: 'p6', age: 50}) RETURN n");
  EXPECT_EQ(created.kind, GqlStatementKind::Mutation);
  EXPECT_EQ(created.columns, (std::vector<std::string>{"n"}));
  EXPECT_EQ(cells(created), (std::vector<std::string>{"node p6 #"}));  // the id the commit assigned
  ASSERT_TRUE(created.mutation_stats);
  EXPECT_EQ(created.mutation_stats->nodes_created, 1u);
  EXPECT_EQ(created.mutation_stats->rows_matched, 1u);
  EXPECT_EQ(created.mutation_stats->mutation_rows, 1u);
  EXPECT_EQ(created.stats.rows_matched, 1u);
  EXPECT_EQ(created.stats.rows_returned, 1u);
  EXPECT_FALSE(created.next_cursor);

  GqlExecutionOptions none;
  none.max_mutation_rows = 0;
  auto refused = run("CREATE (:Person {elementKey: 'p7', age: 1})", none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "GQL mutation max_mutation_rows exceeded: attempted 1, cap 0");
  EXPECT_EQ(people().size(), 6u);
}

TEST_F(GqlMutationExecuteTest, ReadPartRowsAreCappedBeforeAnyOperation) {
  const std::vector<std::string> before = people();
  const char* text = "MATCH (p:Person) WHERE p.age >= 25 SET p.seen = true";  // four rows
  struct Case {
    std::uint64_t max_mutation_rows;
    std::uint64_t max_intermediate_bindings;
    const char* error;  // empty: succeeds
  };
  const Case cases[] = {
      {3, 65536, "GQL mutation max_mutation_rows exceeded: attempted 4, cap 3"},
      // The page stops at the bindings cap with rows still to come; a tie names the bindings cap.
      {2, 2, "GQL mutation max_intermediate_bindings exceeded: attempted 3, cap 2"},
      {4, 65536, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_mutation_rows);
    GqlExecutionOptions options;
    options.max_mutation_rows = c.max_mutation_rows;
    options.max_intermediate_bindings = c.max_intermediate_bindings;
    auto result = run(text, options);
    if (*c.error != '\0') {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidOperation);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(people(), before);
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->mutation_stats->rows_matched, 4u);
    EXPECT_EQ(result->mutation_stats->nodes_updated, 4u);
    EXPECT_EQ(result->mutation_stats->properties_set, 4u);
  }
  EXPECT_EQ(people(), (std::vector<std::string>{"p1 30 true", "p2 25 true", "p3 40 true", "p4 30 true",
                                                "p5 20 null"}));
}

TEST_F(GqlMutationExecuteTest, AReadPartMatchingNothingStillCommitsEmpty) {
  const auto result = run_ok("MATCH (p:Person) WHERE p.age > 100 SET p.seen = true RETURN p");
  EXPECT_EQ(result.columns, (std::vector<std::string>{"p"}));
  EXPECT_TRUE(result.rows.empty());
  EXPECT_EQ(result.stats.rows_matched, 0u);
  EXPECT_EQ(result.mutation_stats->rows_matched, 0u);
  EXPECT_EQ(result.mutation_stats->mutation_ops, 0u);
}

TEST_F(GqlMutationExecuteTest, ReturnSeesTheCommittedState) {
  const auto updated = run_ok(
      "MATCH (p:Person) WHERE p.age = 30 SET p.age = p.age + 1 RETURN elementKey(p) AS k, p.age AS age ORDER BY k");
  EXPECT_EQ(cells(updated), (std::vector<std::string>{"p1 31", "p4 31"}));
  // SKIP past every row: a plain commit, no rows, the columns still named.
  const auto skipped = run_ok("MATCH (p:Person) WHERE p.age = 31 SET p.seen = true RETURN elementKey(p) AS k SKIP 5");
  EXPECT_EQ(skipped.columns, (std::vector<std::string>{"k"}));
  EXPECT_TRUE(skipped.rows.empty());
  EXPECT_EQ(skipped.mutation_stats->nodes_updated, 2u);
  EXPECT_EQ(people(), (std::vector<std::string>{"p1 31 true", "p2 25 null", "p3 40 null", "p4 31 true",
                                                "p5 20 null"}));
  // Edges created between matched nodes, read back with their endpoints.
  const auto linked = run_ok(
      "MATCH (a:Person {elementKey: 'p1'}) MATCH (b:Person {elementKey: 'p5'}) CREATE (a)-[r:KNOWS]->(b) "
      "RETURN type(r) AS t, elementKey(a) AS a, elementKey(b) AS b");
  EXPECT_EQ(cells(linked), (std::vector<std::string>{"KNOWS p1 p5"}));
  EXPECT_EQ(linked.mutation_stats->edges_created, 1u);
  const auto count = run_ok("MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS n");
  EXPECT_EQ(cells(count), (std::vector<std::string>{"1"}));
}

TEST_F(GqlMutationExecuteTest, FailuresBeforeTheCommitWriteNothing) {
  const std::vector<std::string> before = people();
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      // A RETURN value that cannot be ordered fails after the operations ran, before staging.
      {"MATCH (p:Person) SET p.seen = true RETURN elementKey(p) AS k ORDER BY [p.age]",
       "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not "
       "orderable"},
      // A created key that is already stored.
      {"CREATE (:Person {elementKey: 'p1', age: 1})", ""},
      // An unanchored read part without allow_full_scan fails before the transaction opens.
      {"MATCH (n) SET n.seen = true", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = run(c.text);
    ASSERT_FALSE(result);
    if (*c.message != '\0') {
      EXPECT_EQ(result.error().message(), c.message);
    }
    EXPECT_EQ(people(), before);
  }
  auto unanchored = run("MATCH (n) SET n.seen = true");
  ASSERT_FALSE(unanchored);
  EXPECT_EQ(unanchored.error().semantic_code(), GqlSemanticCode::FullScanNotAllowed);
}

TEST_F(GqlMutationExecuteTest, StatisticsAndProfile) {
  const auto plain = run_ok("MATCH (p:Person) WHERE p.age < 30 DETACH DELETE p");
  ASSERT_TRUE(plain.mutation_stats);
  EXPECT_EQ(plain.mutation_stats->nodes_deleted, 2u);
  EXPECT_EQ(plain.stats.db_hits, 0u);
  EXPECT_EQ(plain.mutation_stats->db_hits, 0u);
  EXPECT_FALSE(plain.stats.elapsed_us);
  EXPECT_FALSE(plain.mutation_stats->elapsed_us);
  EXPECT_EQ(plain.stats.rows_after_filter, 2u);
  EXPECT_EQ(plain.stats.intermediate_bindings, 2u);

  GqlExecutionOptions profiled;
  profiled.profile = true;
  const auto measured = run_ok("MATCH (p:Person) SET p.seen = true RETURN elementKey(p) AS k", profiled);
  EXPECT_EQ(measured.rows.size(), 3u);
  EXPECT_TRUE(measured.stats.elapsed_us);
  EXPECT_EQ(measured.mutation_stats->elapsed_us, measured.stats.elapsed_us);
  // The read part's rows, the three preloaded targets and what the RETURN read.
  EXPECT_GE(measured.stats.db_hits, 6u);
  EXPECT_EQ(measured.mutation_stats->db_hits, measured.stats.db_hits);
  EXPECT_EQ(people(), (std::vector<std::string>{"p1 30 true", "p3 40 true", "p4 30 true"}));
}

TEST_F(GqlMutationExecuteTest, MergeFindsOrCreatesAcrossStatements) {
  const char* text =
      "MATCH (p:Person) WHERE p.age = 30 MERGE (c:City {elementKey: 'paris'}) ON CREATE SET c.n = 1 "
      "ON MATCH SET c.n = c.n + 1 MERGE (p)-[l:LIVES_IN]->(c) RETURN c.n AS n";
  const auto first = run_ok(text);
  // Two rows: the first creates the city, the second matches what the first created.
  EXPECT_EQ(cells(first), (std::vector<std::string>{"2", "2"}));
  EXPECT_EQ(first.mutation_stats->nodes_created, 1u);
  EXPECT_EQ(first.mutation_stats->edges_created, 2u);
  const auto second = run_ok(text);
  EXPECT_EQ(second.mutation_stats->nodes_created, 0u);
  EXPECT_EQ(second.mutation_stats->edges_created, 0u);
  EXPECT_EQ(cells(second), (std::vector<std::string>{"4", "4"}));
}

}  // namespace
}  // namespace velvaroot
