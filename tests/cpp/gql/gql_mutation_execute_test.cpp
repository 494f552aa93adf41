// Mutation statements through the statement entry, where the figures vary from run to run: a profile's
// elapsed time and hit counts. Everything a statement's rows, statistics or errors show is a case in
// tests/gql/mutations/execute.test.
#include <gtest/gtest.h>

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

  EngineHandle engine_;
};

// A profiled mutation measures once for the whole statement: the read part's rows, the preloaded targets
// and what the RETURN read all count, and both statistics blocks report the same figures.
TEST_F(GqlMutationExecuteTest, ProfileCountsTheWholeStatementOnce) {
  GqlExecutionOptions profiled;
  profiled.profile = true;
  const auto measured =
      run_ok("MATCH (p:Person) WHERE p.age >= 30 SET p.seen = true RETURN elementKey(p) AS k", profiled);
  EXPECT_EQ(measured.rows.size(), 3u);
  ASSERT_TRUE(measured.mutation_stats);
  EXPECT_TRUE(measured.stats.elapsed_us);
  EXPECT_EQ(measured.mutation_stats->elapsed_us, measured.stats.elapsed_us);
  // The read part's rows, the three preloaded targets and what the RETURN read.
  EXPECT_GE(measured.stats.db_hits, 6u);
  EXPECT_EQ(measured.mutation_stats->db_hits, measured.stats.db_hits);
}

}  // namespace
}  // namespace velvaroot
