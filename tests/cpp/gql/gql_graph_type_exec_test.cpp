// Graph-type statements run against a real database: publication, checks with violations, drops, SHOW and
// its row limit, the cursor and ReadOnly rules, plans and profile times.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api/database_schemas.hpp"
#include "engine/write_testing.hpp"
#include "gql/ddl/graph_type_exec.hpp"
#include "gql/ddl/graph_type_explain.hpp"
#include "gql/check/options.hpp"
#include "gql/ddl/schema_render.hpp"
#include "gql/gql_schema_testing.hpp"

namespace velvaroot {
namespace {

using namespace testing;
using gql_schema_testing::ParseGraphType;

GqlValue S(std::string s) {
  return GqlValue(std::move(s));
}
GqlValue U(std::uint64_t v) {
  return GqlValue(v);
}
GqlValue B(bool v) {
  return GqlValue(v);
}

class GqlGraphTypeExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    alice_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "alice", props_of("age", 30))));
    bob_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "bob", props_of("age", -1))));
    knows_ = value_or_die(upsert_edge(as_database(engine_), edge_input(alice_, bob_, "KNOWS")));
  }

  Result<GqlExecutionResult> Run(const std::string& text, const GqlExecutionOptions& options = {},
                                 const GqlParamMap& params = {}) {
    return gql_execute_graph_type_statement(*engine_, ParseGraphType(text), params, options,
                                            std::chrono::steady_clock::now());
  }

  GqlExecutionResult RunOk(const std::string& text, const GqlExecutionOptions& options = {},
                           const GqlParamMap& params = {}) {
    auto result = Run(text, options, params);
    EXPECT_TRUE(result) << text << ": " << result.error().debug_repr();
    return result ? std::move(*result) : GqlExecutionResult{};
  }

  std::size_t NodeSchemaCount() { return value_or_die(list_node_schemas(as_database(engine_))).size(); }
  std::size_t EdgeSchemaCount() { return value_or_die(list_edge_schemas(as_database(engine_))).size(); }

  EngineHandle engine_;
  NodeId alice_ = 0;
  NodeId bob_ = 0;
  EdgeId knows_ = 0;
};

const char* const kAdultsOnly = "NODE Person = {properties: {age: {types: ['int'], numeric_min: {value: 0}}}}";

TEST_F(GqlGraphTypeExecTest, AlterAddPublishesAndShowReadsItBack) {
  const GqlExecutionResult result = RunOk(
      "ALTER CURRENT GRAPH TYPE ADD {EDGE KNOWS = {allow_self_loops: false}, "
      "NODE Person = {properties: {age: {types: ['int']}}}}");
  EXPECT_EQ(result.kind, GqlStatementKind::Schema);
  EXPECT_EQ(result.columns, (std::vector<std::string>{"operation", "target_kind", "label", "action", "checked_records",
                                                      "violation_count", "truncated", "scan_limit_hit"}));
  ASSERT_EQ(result.rows.size(), 2u);
  EXPECT_EQ(result.rows[0], (GqlResultRow{S("alter_graph_type_add"), S("node"), S("Person"), S("published"), U(2), U(0),
                                          B(false), B(false)}));
  EXPECT_EQ(result.rows[1], (GqlResultRow{S("alter_graph_type_add"), S("edge"), S("KNOWS"), S("published"), U(1), U(0),
                                          B(false), B(false)}));
  EXPECT_FALSE(result.next_cursor);
  EXPECT_EQ(result.stats.rows_returned, 2u);
  EXPECT_EQ(result.stats.rows_matched, 0u);
  EXPECT_EQ(result.stats.db_hits, 0u);
  EXPECT_FALSE(result.stats.elapsed_us);
  EXPECT_FALSE(result.plan);
  EXPECT_FALSE(result.mutation_stats);
  ASSERT_TRUE(result.schema_stats);
  const GqlSchemaStats& stats = *result.schema_stats;
  EXPECT_EQ(stats.operation, "alter_graph_type_add");
  EXPECT_EQ(stats.targets_checked, 2u);
  EXPECT_EQ(stats.targets_published, 2u);
  EXPECT_EQ(stats.targets_dropped, 0u);
  EXPECT_EQ(stats.checked_records, 3u);
  EXPECT_EQ(stats.violation_count, 0u);
  EXPECT_FALSE(stats.elapsed_us);
  EXPECT_TRUE(stats.warnings.empty());

  // The catalogue holds what the statement declared, read through the plain schema API.
  NodeSchema person;
  PropertySchemaRule age;
  age.types = {SchemaValueType::Int};
  person.properties = {{"age", age}};
  EdgeSchema knows;
  knows.allow_self_loops = false;
  auto stored = value_or_die(get_node_schema(as_database(engine_), "Person"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->schema, person);

  const GqlExecutionResult shown = RunOk("SHOW CURRENT GRAPH TYPE");
  EXPECT_EQ(shown.columns, (std::vector<std::string>{"target_kind", "label", "schema"}));
  ASSERT_EQ(shown.rows.size(), 2u);
  EXPECT_EQ(shown.rows[0], (GqlResultRow{S("node"), S("Person"), gql_node_schema_to_map(person)}));
  EXPECT_EQ(shown.rows[1], (GqlResultRow{S("edge"), S("KNOWS"), gql_edge_schema_to_map(knows)}));
  EXPECT_EQ(shown.schema_stats->operation, "show_current_graph_type");
  EXPECT_EQ(shown.schema_stats->checked_records, 0u);

  const GqlExecutionResult one = RunOk("SHOW EDGE SCHEMA KNOWS");
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0], shown.rows[1]);
  EXPECT_TRUE(RunOk("SHOW EDGE SCHEMA Person").rows.empty());     // a node label, no edge schema
  EXPECT_TRUE(RunOk("SHOW NODE SCHEMA NeverUsed").rows.empty());  // no such label at all
}

TEST_F(GqlGraphTypeExecTest, PublicationThatExistingDataViolatesChangesNothing) {
  auto refused = Run(std::string("ALTER CURRENT GRAPH TYPE ADD {") + kAdultsOnly + "}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
  EXPECT_EQ(refused.error().message().rfind("schema publication rejected: ", 0), 0u) << refused.error().message();
  EXPECT_EQ(NodeSchemaCount(), 0u);
  EXPECT_TRUE(RunOk("SHOW NODE SCHEMA Person").rows.empty());
}

TEST_F(GqlGraphTypeExecTest, CheckReportsViolationsWithoutPublishing) {
  const std::string text = std::string("CHECK CURRENT GRAPH TYPE ADD {") + kAdultsOnly + ", EDGE KNOWS = {}}";
  const GqlExecutionResult result = RunOk(text);
  EXPECT_EQ(result.columns, (std::vector<std::string>{"operation", "target_kind", "label", "checked_records",
                                                      "violation_count", "truncated", "scan_limit_hit", "violations"}));
  ASSERT_EQ(result.rows.size(), 2u);

  // The same check through the plain API, rendered, is what the row carries.
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  auto command = gql_lower_graph_type_items(statement, GqlParamMap{});
  ASSERT_TRUE(command);
  const auto report = value_or_die(check_graph_schema_add(
      as_database(engine_), std::get<GqlGraphTypeCheckCommand>(*command).graph_schema, SchemaScanOptions{}));
  ASSERT_EQ(report.entries.size(), 2u);
  ASSERT_EQ(report.entries[0].report.violations.size(), 1u);
  GqlValueList violations;
  for (const SchemaViolation& v : report.entries[0].report.violations) {
    violations.push_back(gql_schema_violation_to_map(v));
  }
  EXPECT_EQ(result.rows[0], (GqlResultRow{S("check_graph_type_add"), S("node"), S("Person"), U(2), U(1), B(false),
                                          B(false), GqlValue(violations)}));
  EXPECT_EQ(result.rows[1], (GqlResultRow{S("check_graph_type_add"), S("edge"), S("KNOWS"), U(1), U(0), B(false),
                                          B(false), GqlValue(GqlValueList{})}));
  // The violating node is bob, named by a tagged id.
  const GqlValueMap& target = violations[0].as<GqlValueMap>().at("target").as<GqlValueMap>();
  EXPECT_EQ(target.at("id"), gql_tagged_uint_value(bob_));
  EXPECT_EQ(target.at("key"), S("bob"));
  EXPECT_EQ(target.at("kind"), S("node"));

  const GqlSchemaStats& stats = *result.schema_stats;
  EXPECT_EQ(stats.operation, "check_graph_type_add");
  EXPECT_EQ(stats.targets_checked, 2u);
  EXPECT_EQ(stats.targets_published, 0u);
  EXPECT_EQ(stats.checked_records, 3u);
  EXPECT_EQ(stats.violation_count, 1u);
  EXPECT_EQ(NodeSchemaCount(), 0u);
  EXPECT_EQ(EdgeSchemaCount(), 0u);

  // max_violations 0 keeps none but still counts; scan_limit stops the scan.
  const GqlExecutionResult truncated =
      RunOk(std::string("CHECK CURRENT GRAPH TYPE ADD {") + kAdultsOnly + "} OPTIONS {max_violations: 0}");
  ASSERT_EQ(truncated.rows.size(), 1u);
  EXPECT_EQ(truncated.rows[0][4], U(1));
  EXPECT_EQ(truncated.rows[0][5], B(true));
  EXPECT_EQ(truncated.rows[0][7], GqlValue(GqlValueList{}));
  EXPECT_TRUE(truncated.schema_stats->truncated);
  const GqlExecutionResult limited =
      RunOk(std::string("CHECK CURRENT GRAPH TYPE SET {") + kAdultsOnly + "} OPTIONS {scan_limit: 1}");
  ASSERT_EQ(limited.rows.size(), 1u);
  EXPECT_EQ(limited.rows[0][0], S("check_graph_type_set"));
  EXPECT_EQ(limited.rows[0][3], U(1));
  EXPECT_EQ(limited.rows[0][6], B(true));
  EXPECT_TRUE(limited.schema_stats->scan_limit_hit);
}

// A scan limit of 0 is the engine's to judge: the statement reports exactly what the engine does with it.
TEST_F(GqlGraphTypeExecTest, ScanLimitZeroReachesTheEngineAsGiven) {
  auto direct = check_graph_schema_add(as_database(engine_), GraphSchema{{{"Person", NodeSchema{}}}, {}},
                                       SchemaScanOptions{100, 4096, 0});
  auto through = Run("CHECK CURRENT GRAPH TYPE ADD {NODE Person = {}} OPTIONS {scan_limit: 0}");
  ASSERT_EQ(direct.has_value(), through.has_value());
  if (!direct) {
    EXPECT_EQ(through.error().display(), direct.error().display());
    return;
  }
  ASSERT_EQ(through->rows.size(), 1u);
  EXPECT_EQ(through->rows[0][3], U(direct->entries[0].report.checked_records));
  EXPECT_EQ(through->rows[0][6], B(direct->entries[0].report.scan_limit_hit));
  EXPECT_EQ(through->schema_stats->scan_limit_hit, direct->scan_limit_hit);
}

TEST_F(GqlGraphTypeExecTest, EmptySetStatementsReturnTheirSingleGraphRow) {
  RunOk("ALTER CURRENT GRAPH TYPE ADD {NODE Person = {}, EDGE KNOWS = {}}");
  const GqlExecutionResult check = RunOk("CHECK CURRENT GRAPH TYPE SET {}");
  ASSERT_EQ(check.rows.size(), 1u);
  EXPECT_EQ(check.rows[0], (GqlResultRow{S("check_graph_type_set"), S("graph"), GqlValue(), U(0), U(0), B(false),
                                         B(false), GqlValue(GqlValueList{})}));
  EXPECT_EQ(NodeSchemaCount(), 1u);

  const GqlExecutionResult set = RunOk("ALTER CURRENT GRAPH TYPE SET {}");
  ASSERT_EQ(set.rows.size(), 1u);
  EXPECT_EQ(set.rows[0], (GqlResultRow{S("alter_graph_type_set"), S("graph"), GqlValue(),
                                       S("published_empty_graph_type"), U(0), U(0), B(false), B(false)}));
  EXPECT_EQ(set.schema_stats->operation, "alter_graph_type_set");
  EXPECT_EQ(NodeSchemaCount(), 0u);
  EXPECT_EQ(EdgeSchemaCount(), 0u);

  // SET with items replaces the whole catalogue.
  RunOk("ALTER CURRENT GRAPH TYPE ADD {NODE Person = {}, EDGE KNOWS = {}}");
  const GqlExecutionResult replace = RunOk("ALTER CURRENT GRAPH TYPE SET {NODE City = {}}");
  ASSERT_EQ(replace.rows.size(), 1u);
  EXPECT_EQ(replace.rows[0][0], S("alter_graph_type_set"));
  EXPECT_EQ(replace.rows[0][2], S("City"));
  const GqlExecutionResult shown = RunOk("SHOW CURRENT GRAPH TYPE");
  ASSERT_EQ(shown.rows.size(), 1u);
  EXPECT_EQ(shown.rows[0][1], S("City"));
}

TEST_F(GqlGraphTypeExecTest, DropsReportEachTargetAndTheirCounts) {
  const GqlExecutionResult nothing = RunOk("DROP CURRENT GRAPH TYPE");
  EXPECT_EQ(nothing.columns, (std::vector<std::string>{"operation", "target_kind", "label", "action",
                                                       "node_schemas_dropped", "edge_schemas_dropped"}));
  ASSERT_EQ(nothing.rows.size(), 1u);
  EXPECT_EQ(nothing.rows[0],
            (GqlResultRow{S("drop_current_graph_type"), S("graph"), GqlValue(), S("dropped"), U(0), U(0)}));

  RunOk("ALTER CURRENT GRAPH TYPE ADD {NODE Person = {}, NODE City = {}, EDGE KNOWS = {}}");
  const GqlExecutionResult some = RunOk("ALTER CURRENT GRAPH TYPE DROP {NODE Person, NODE Ghost, EDGE KNOWS}");
  EXPECT_EQ(some.columns, (std::vector<std::string>{"operation", "target_kind", "label", "action"}));
  ASSERT_EQ(some.rows.size(), 3u);
  EXPECT_EQ(some.rows[0], (GqlResultRow{S("alter_graph_type_drop"), S("node"), S("Person"), S("dropped")}));
  EXPECT_EQ(some.rows[1], (GqlResultRow{S("alter_graph_type_drop"), S("node"), S("Ghost"), S("not_found")}));
  EXPECT_EQ(some.rows[2], (GqlResultRow{S("alter_graph_type_drop"), S("edge"), S("KNOWS"), S("dropped")}));
  EXPECT_EQ(some.schema_stats->operation, "alter_graph_type_drop");
  EXPECT_EQ(some.schema_stats->targets_dropped, 2u);
  EXPECT_EQ(NodeSchemaCount(), 1u);

  RunOk("ALTER CURRENT GRAPH TYPE ADD {NODE Person = {}, EDGE KNOWS = {}}");
  const GqlExecutionResult all = RunOk("DROP CURRENT GRAPH TYPE");
  ASSERT_EQ(all.rows.size(), 1u);
  EXPECT_EQ(all.rows[0],
            (GqlResultRow{S("drop_current_graph_type"), S("graph"), GqlValue(), S("dropped"), U(2), U(1)}));
  EXPECT_EQ(NodeSchemaCount(), 0u);
  EXPECT_EQ(EdgeSchemaCount(), 0u);
}

TEST_F(GqlGraphTypeExecTest, ShowListsAreSortedAndHeldToMaxRows) {
  RunOk("ALTER CURRENT GRAPH TYPE ADD {NODE Personal = {}, NODE Person = {}, NODE City = {}, EDGE KNOWS = {}}");
  const GqlExecutionResult nodes = RunOk("SHOW NODE SCHEMAS");
  ASSERT_EQ(nodes.rows.size(), 3u);
  EXPECT_EQ(nodes.rows[0][1], S("City"));
  EXPECT_EQ(nodes.rows[1][1], S("Person"));  // a label that prefixes another sorts first
  EXPECT_EQ(nodes.rows[2][1], S("Personal"));
  EXPECT_EQ(nodes.schema_stats->operation, "show_node_schemas");
  EXPECT_EQ(RunOk("SHOW EDGE SCHEMAS").rows.size(), 1u);

  GqlExecutionOptions exact;
  exact.max_rows = 4;
  EXPECT_EQ(RunOk("SHOW CURRENT GRAPH TYPE", exact).rows.size(), 4u);
  for (const auto& [text, rows] :
       std::vector<std::pair<std::string, int>>{{"SHOW CURRENT GRAPH TYPE", 4}, {"SHOW NODE SCHEMAS", 3}}) {
    GqlExecutionOptions tight;
    tight.max_rows = rows - 1;
    auto refused = Run(text, tight);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation);
    EXPECT_EQ(refused.error().message(), "GQL schema SHOW result has " + std::to_string(rows) +
                                             " rows, exceeding max_rows=" + std::to_string(rows - 1) +
                                             "; schema SHOW does not support cursors");
  }
  // Other statements do not apply max_rows.
  GqlExecutionOptions one;
  one.max_rows = 1;
  EXPECT_EQ(RunOk("CHECK CURRENT GRAPH TYPE ADD {NODE Person = {}, EDGE KNOWS = {}}", one).rows.size(), 2u);
}

TEST_F(GqlGraphTypeExecTest, CursorAndReadOnlyRulesComeFirst) {
  GqlExecutionOptions cursor;
  cursor.cursor = "abc";
  cursor.mode = GqlMode::ReadOnly;
  for (const std::string text : {"SHOW NODE SCHEMAS", "ALTER CURRENT GRAPH TYPE ADD {NODE N = $missing}"}) {
    auto refused = Run(text, cursor);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidCursor);
    EXPECT_EQ(refused.error().message(), "GQL schema statements do not accept cursors");
  }

  GqlExecutionOptions read_only;
  read_only.mode = GqlMode::ReadOnly;
  // Refused before the parameters are bound: the missing one is not what is reported.
  for (const std::string text : {"ALTER CURRENT GRAPH TYPE ADD {NODE N = $missing}", "ALTER CURRENT GRAPH TYPE SET {}",
                                 "ALTER CURRENT GRAPH TYPE DROP {NODE N}", "DROP CURRENT GRAPH TYPE"}) {
    auto refused = Run(text, read_only);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidOperation) << text;
    EXPECT_EQ(refused.error().message(), "GQL schema publication is not allowed in ReadOnly mode");
  }
  EXPECT_EQ(RunOk("CHECK CURRENT GRAPH TYPE ADD {NODE Person = {}}", read_only).rows.size(), 1u);
  EXPECT_TRUE(RunOk("SHOW CURRENT GRAPH TYPE", read_only).rows.empty());

  // Without ReadOnly the missing parameter is the error.
  auto missing = Run("ALTER CURRENT GRAPH TYPE ADD {NODE N = $missing}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::GqlParameter);
  EXPECT_EQ(NodeSchemaCount(), 0u);
}

TEST_F(GqlGraphTypeExecTest, PlansAndProfileTimesAreAddedOnRequest) {
  GqlExecutionOptions plan_only;
  plan_only.include_plan = true;
  const GqlExecutionResult shown = RunOk("SHOW NODE SCHEMAS", plan_only);
  ASSERT_TRUE(shown.plan);
  EXPECT_EQ(shown.plan->schema->operation, "show_node_schemas");
  EXPECT_FALSE(shown.stats.elapsed_us);
  EXPECT_FALSE(shown.schema_stats->elapsed_us);

  GqlExecutionOptions both = plan_only;
  both.profile = true;
  GqlParamMap params;
  params.emplace("p", GqlParamValue{GqlParamMapEntries{}});
  const GqlExecutionResult added = RunOk("ALTER CURRENT GRAPH TYPE ADD {NODE Person = $p}", both, params);
  ASSERT_TRUE(added.plan);
  EXPECT_EQ(added.plan->kind, GqlStatementKind::Schema);
  EXPECT_EQ(added.plan->columns, added.columns);
  EXPECT_TRUE(added.plan->schema->uses_core_write_queue);
  EXPECT_TRUE(added.stats.elapsed_us);
  EXPECT_TRUE(added.schema_stats->elapsed_us);
  EXPECT_EQ(NodeSchemaCount(), 1u);  // the plan rides along; the statement still ran
}

TEST_F(GqlGraphTypeExecTest, ExplainAloneChangesNothing) {
  for (const std::string text : {"ALTER CURRENT GRAPH TYPE SET {NODE Person = {}, EDGE KNOWS = {}}",
                                 "DROP CURRENT GRAPH TYPE", "ALTER CURRENT GRAPH TYPE DROP {NODE Person}"}) {
    RunOk("ALTER CURRENT GRAPH TYPE ADD {NODE City = {}}");
    const GqlGraphTypeStatement statement = ParseGraphType(text);
    auto bound = gql_bind_graph_type_params(statement, GqlParamMap{}, GqlExecutionOptions{});
    ASSERT_TRUE(bound);
    auto command = gql_lower_graph_type_items(statement, *bound);
    ASSERT_TRUE(command);
    const GqlExplainPlan plan = gql_explain_graph_type_statement(*command, GqlExecutionOptions{});
    EXPECT_TRUE(plan.schema->publishes_manifest) << text;
    const auto nodes = value_or_die(list_node_schemas(as_database(engine_)));
    ASSERT_EQ(nodes.size(), 1u) << text;
    EXPECT_EQ(nodes[0].label, "City");
    EXPECT_EQ(EdgeSchemaCount(), 0u);
  }
}

}  // namespace
}  // namespace velvaroot
