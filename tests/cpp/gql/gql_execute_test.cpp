// execute_gql's engine side end to end: one statement text in, one result out. Reads of both forms with
// their statistics, capped-rows warnings and cursors; LIMIT 0 without a read; plans and profiles; the
// routes of the other statement kinds and their refusals; errors passing through unchanged.
#include <gtest/gtest.h>

#include <algorithm>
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

// Node ids of a one-column result of nodes, or the text of integers.
std::vector<std::string> cells(const GqlExecutionResult& result) {
  std::vector<std::string> out;
  for (const auto& row : result.rows) {
    std::string line;
    for (const GqlValue& v : row) {
      if (!line.empty()) line += " ";
      switch (v.kind()) {
        case GqlValueKind::Node:
          line += "n" + std::to_string(v.as<GqlNodeValue>().id.value_or(0));
          break;
        case GqlValueKind::Int:
          line += std::to_string(v.as<std::int64_t>());
          break;
        case GqlValueKind::UInt:
          line += std::to_string(v.as<std::uint64_t>());
          break;
        case GqlValueKind::Null:
          line += "null";
          break;
        default:
          line += "?";
      }
    }
    out.push_back(line);
  }
  return out;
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

TEST_F(GqlExecuteTest, GraphRowReadsReturnRowsAndCounters) {
  const auto result = run_ok("MATCH (a:Person)-[:KNOWS]->(b) WHERE a.age >= 30 RETURN a, b.age AS age");
  EXPECT_EQ(result.kind, GqlStatementKind::Query);
  EXPECT_EQ(result.columns, (std::vector<std::string>{"a", "age"}));
  std::vector<std::string> got = cells(result);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"n1 25", "n1 40", "n4 20"}));
  EXPECT_FALSE(result.next_cursor);
  EXPECT_EQ(result.stats.rows_returned, 3u);
  EXPECT_GE(result.stats.rows_matched, 3u);
  EXPECT_EQ(result.stats.db_hits, 0u);  // counted only when profiled
  EXPECT_FALSE(result.stats.elapsed_us);
  EXPECT_TRUE(result.stats.warnings.empty());
  EXPECT_FALSE(result.plan);

  const auto ordered = run_ok("MATCH (a:Person) RETURN a ORDER BY a.age DESC, id(a) SKIP 1 LIMIT 3");
  EXPECT_EQ(cells(ordered), (std::vector<std::string>{"n1", "n4", "n2"}));

  GqlParamMap params;
  params.emplace("min", GqlParamValue{std::uint64_t{30}});
  EXPECT_EQ(cells(run_ok("MATCH (a:Person) WHERE a.age > $min RETURN a", {}, params)),
            (std::vector<std::string>{"n3"}));
}

TEST_F(GqlExecuteTest, LimitZeroReadsNothing) {
  GqlExecutionOptions options;
  options.include_plan = true;
  options.profile = true;
  const auto result = run_ok("MATCH (a:Person) RETURN a.age AS age LIMIT 0", options);
  EXPECT_EQ(result.columns, (std::vector<std::string>{"age"}));
  EXPECT_TRUE(result.rows.empty());
  EXPECT_FALSE(result.next_cursor);
  EXPECT_EQ(result.stats.rows_matched, 0u);
  EXPECT_EQ(result.stats.rows_after_filter, 0u);
  EXPECT_EQ(result.stats.intermediate_bindings, 0u);
  EXPECT_EQ(result.stats.db_hits, 0u);
  EXPECT_TRUE(result.stats.elapsed_us);
  ASSERT_TRUE(result.plan);
  ASSERT_TRUE(result.plan->read);
  EXPECT_EQ(result.plan->read->target, GqlReadTargetKind::GraphRowQuery);
  // Not even a closed database is noticed: no read view is taken.
  ASSERT_TRUE(engine_->close(false));
  EXPECT_TRUE(run("MATCH (a:Person) RETURN a LIMIT 0"));
  auto closed = run("MATCH (a:Person) RETURN a");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed);
}

TEST_F(GqlExecuteTest, CappedPagesWarnAndResumeByCursor) {
  struct Case {
    const char* text;
    std::uint64_t max_rows;
    std::uint64_t max_bindings;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases{
      {"MATCH (a:Person) RETURN a", 2, 65536, {"GQL result rows capped at max_rows=2"}},
      {"MATCH (a:Person) RETURN a ORDER BY a.age",
       2,
       65536,
       {"GQL ORDER BY evaluated over capped rows at max_rows=2; ordered results may be incomplete"}},
      {"MATCH (a:Person) RETURN a", 4, 3, {"GQL result rows capped at max_intermediate_bindings=3"}},
      {"MATCH (a:Person) RETURN a LIMIT 2", 2, 65536, {}},  // a LIMIT within the cap is no cap
      {"MATCH (a:Person) RETURN a LIMIT 4", 2, 65536, {"GQL result rows capped at max_rows=2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GqlExecutionOptions options;
    options.max_rows = c.max_rows;
    options.max_intermediate_bindings = c.max_bindings;
    const auto first = run_ok(c.text, options);
    EXPECT_EQ(first.stats.warnings, c.warnings);
    if (!c.warnings.empty()) {
      EXPECT_TRUE(first.next_cursor);
    }
    if (std::string(c.text).find("LIMIT") == std::string::npos && !c.warnings.empty()) {
      EXPECT_EQ(first.stats.rows_matched, first.stats.rows_returned);
    }
  }
  // Paging by cursor visits every person once.
  GqlExecutionOptions options;
  options.max_rows = 2;
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  for (int pages = 0; pages < 10; ++pages) {
    options.cursor = cursor;
    const auto page = run_ok("MATCH (a:Person) RETURN a", options);
    for (const std::string& cell : cells(page)) seen.push_back(cell);
    cursor = page.next_cursor;
    if (!cursor) break;
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5"}));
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

TEST_F(GqlExecuteTest, PipelineReadsAggregateAndExplain) {
  const auto count = run_ok("MATCH (a:Person) RETURN count(a) AS people");
  EXPECT_EQ(count.columns, (std::vector<std::string>{"people"}));
  EXPECT_EQ(cells(count), (std::vector<std::string>{"5"}));
  EXPECT_EQ(count.stats.rows_returned, 1u);

  const auto grouped = run_ok("MATCH (a:Person) WITH a.age AS age, count(a) AS n RETURN age, n ORDER BY age");
  EXPECT_EQ(cells(grouped), (std::vector<std::string>{"20 1", "25 1", "30 2", "40 1"}));

  GqlExecutionOptions options;
  options.include_plan = true;
  options.profile = true;
  const auto planned = run_ok("MATCH (a:Person) WITH a RETURN a.age AS age ORDER BY age LIMIT 2", options);
  EXPECT_EQ(cells(planned), (std::vector<std::string>{"20", "25"}));
  ASSERT_TRUE(planned.plan);
  ASSERT_TRUE(planned.plan->read);
  EXPECT_EQ(planned.plan->read->target, GqlReadTargetKind::GraphPipelineQuery);
  EXPECT_EQ(planned.plan->caps.limits[0].name, "max_rows");
  EXPECT_TRUE(planned.stats.elapsed_us);
  EXPECT_TRUE(std::is_sorted(planned.stats.warnings.begin(), planned.stats.warnings.end()));
}

TEST_F(GqlExecuteTest, OtherStatementKindsReachTheirRoutes) {
  const auto created = run_ok("CREATE PROPERTY INDEX FOR (n:Person) ON (n.age) KIND RANGE");
  EXPECT_EQ(created.kind, GqlStatementKind::Index);
  ASSERT_TRUE(created.index_stats);
  EXPECT_EQ(run_ok("SHOW PROPERTY INDEXES").rows.size(), 1u);

  const auto schema = run_ok("SHOW CURRENT GRAPH TYPE");
  EXPECT_EQ(schema.kind, GqlStatementKind::Schema);
  ASSERT_TRUE(schema.schema_stats);

  // Mutations: the cursor refusal comes first, then read-only mode.
  const char* mutation = "MATCH (a:Person) SET a.seen = true";
  GqlExecutionOptions both;
  both.cursor = "x";
  both.mode = GqlMode::ReadOnly;
  auto cursor = run(mutation, both);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().kind(), ErrorKind::InvalidCursor);
  EXPECT_EQ(cursor.error().message(), "GQL mutation statements do not accept cursors");
  GqlExecutionOptions read_only;
  read_only.mode = GqlMode::ReadOnly;
  auto refused = run(mutation, read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::GqlSemantic);
  EXPECT_EQ(refused.error().semantic_code(), GqlSemanticCode::ReadOnlyViolation);
  EXPECT_EQ(refused.error().message(), "GQL mutation statements are not allowed when mode is ReadOnly");
}

TEST_F(GqlExecuteTest, ErrorsPassThroughUnchanged) {
  auto parse = run("MATCH (a:Person RETURN a");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().kind(), ErrorKind::GqlParse);

  GqlExecutionOptions small;
  small.max_query_bytes = 8;
  auto too_long = run("MATCH (a:Person) RETURN a", small);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), ErrorKind::GqlParse);

  auto unknown = run("MATCH (a:Person) RETURN b");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::GqlSemantic);

  auto missing_param = run("MATCH (a:Person) WHERE a.age = $p RETURN a");
  ASSERT_FALSE(missing_param);
  EXPECT_EQ(missing_param.error().kind(), ErrorKind::GqlParameter) << missing_param.error().display();

  auto full_scan = run("MATCH (a) RETURN a");
  ASSERT_FALSE(full_scan);
  EXPECT_EQ(full_scan.error().kind(), ErrorKind::GqlSemantic);
  EXPECT_EQ(full_scan.error().semantic_code(), GqlSemanticCode::FullScanNotAllowed);
  GqlExecutionOptions allow;
  allow.allow_full_scan = true;
  const auto scanned = run_ok("MATCH (a) RETURN a", allow);
  EXPECT_EQ(scanned.rows.size(), 5u);
  // The lowering's warning first, then the planner's.
  EXPECT_EQ(scanned.stats.warnings,
            (std::vector<std::string>{"full scan explicitly allowed for unanchored graph pattern",
                                      "FullScanExplicitlyAllowed"}));

  auto skip = run("MATCH (a:Person) RETURN a SKIP 100001");
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error().message(), "SKIP/OFFSET value 100001 exceeds max_skip=100000");
}

}  // namespace
}  // namespace velvaroot
