// execute_gql's engine side where a statement's rows and errors cannot show it: LIMIT 0 takes no read view,
// and a profiled graph-row read notes its stage timings and planning counters, which vary from run to run.
// The statements' rows, warnings, cursors and errors are cases in tests/gql/execute/reads.test.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "engine/database.hpp"
#include "engine/database_testing.hpp"
#include "engine/engine_testing.hpp"
#include "engine/source_list_testing.hpp"
#include "gql/exec/execute.hpp"

namespace velvaroot {
namespace {

using source_list_testing::commit_or_fail;
using source_list_testing::flush_all;
using testing::as_database;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::open_or_die;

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

class GqlExecuteTest : public ::testing::Test {
 protected:
  // Person ages: 1:30 2:25 3:40 (segment) | 4:30 5:20 (memtable). KNOWS 1->2, 1->3 | 2->3, 4->5.
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    commit_or_fail(engine_, {WalOp::EnsureNodeLabel{"Person", 0}, WalOp::EnsureEdgeLabel{"KNOWS", 0}});
    commit_or_fail(engine_, {person(1, 30), person(2, 25), person(3, 40), knows(1, 1, 2), knows(2, 1, 3)});
    flush_all(engine_);
    commit_or_fail(engine_, {person(4, 30), person(5, 20), knows(3, 2, 3), knows(4, 4, 5)});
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

// LIMIT 0 takes no read view, so not even a closed engine is noticed (the Python binding refuses every
// call on a closed database before it reaches the engine, so this stays here).
TEST_F(GqlExecuteTest, LimitZeroTakesNoReadView) {
  ASSERT_TRUE(engine_->close(false));
  EXPECT_TRUE(run("MATCH (a:Person) RETURN a LIMIT 0"));
  auto closed = run("MATCH (a:Person) RETURN a");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
}

// The profile of a graph-row read ends its plan's notes with the stage timings and the planners' counters;
// without profile (or without a plan) no such note is made. The counters are this page's alone.
TEST_F(GqlExecuteTest, ProfiledGraphRowReadsNoteStageTimings) {
  static const std::regex kNote(
      "stage timing \\(nanoseconds\\): bind=\\d+ lower=\\d+ prepare=\\d+ snapshot=\\d+ "
      "graph_row_plan_and_execute=\\d+ graph_row_planning=\\d+ graph_row_execution=\\d+ projection=\\d+; "
      "planning counters: node_legal_universe_sources=(\\d+) edge_source_consults=(\\d+) "
      "edge_source_misses=(\\d+) secondary_index_followups=0; graph_row_planning covers .*cursor preparation");
  const auto timing_notes = [](const GqlExecutionResult& r) {
    std::vector<std::string> found;
    if (r.plan) {
      for (const std::string& note : r.plan->notes) {
        if (note.starts_with("stage timing")) found.push_back(note);
      }
    }
    return found;
  };
  GqlExecutionOptions profiled;
  profiled.include_plan = true;
  profiled.profile = true;
  const char* text = "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.age >= 30 RETURN b.age AS age";
  for (int round = 0; round < 2; ++round) {  // the second round starts from the first one's counts
    const auto result = run_ok(text, profiled);
    const std::vector<std::string> notes = timing_notes(result);
    ASSERT_EQ(notes.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(notes[0], m, kNote)) << notes[0];
    EXPECT_GE(std::stoull(m[1]), 2u);  // both labelled node patterns plan a universe source
    EXPECT_GE(std::stoull(m[2]), std::stoull(m[3]));
    EXPECT_LE(std::stoull(m[1]), 16u);
  }
  GqlExecutionOptions plan_only;
  plan_only.include_plan = true;
  EXPECT_TRUE(timing_notes(run_ok(text, plan_only)).empty());
  GqlExecutionOptions profile_only;
  profile_only.profile = true;
  const auto unplanned = run_ok(text, profile_only);
  EXPECT_FALSE(unplanned.plan);
  EXPECT_TRUE(unplanned.stats.elapsed_us);
  // Pipeline reads record no stage timings.
  EXPECT_TRUE(timing_notes(run_ok("MATCH (a:Person) RETURN count(a) AS n", profiled)).empty());
}

}  // namespace
}  // namespace velvaroot
