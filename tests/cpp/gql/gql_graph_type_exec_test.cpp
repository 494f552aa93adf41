// Graph-type statements against a real database, compared with the plain schema API: what ADD publishes and
// SHOW renders, a CHECK's rows against the API's report, a scan limit of 0, and explain changing nothing.
// The statements' rows, refusals and statistics are cases in tests/gql/ddl/graph_type.test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/schemas.hpp"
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

// Short builders for the string, unsigned and boolean cells of expected result rows.
GqlValue S(std::string s) {
  return GqlValue(std::move(s));
}
GqlValue U(std::uint64_t v) {
  return GqlValue(v);
}
GqlValue B(bool v) {
  return GqlValue(v);
}

// The fixture holds Person nodes alice (age 30) and bob (age -1) and one KNOWS edge from alice to
// bob, so any minimum age of 0 rejects exactly bob.
class GqlGraphTypeExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
    alice_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "alice", props_of("age", 30))));
    bob_ = value_or_die(upsert_node(as_database(engine_), node_input({"Person"}, "bob", props_of("age", -1))));
    knows_ = value_or_die(upsert_edge(as_database(engine_), edge_input(alice_, bob_, "KNOWS")));
  }

  // Parses the text as a graph-type statement and executes it directly, with the current
  // steady-clock time as the statement's start.
  Result<GqlExecutionResult> Run(const std::string& text, const GqlExecutionOptions& options = {},
                                 const GqlParamMap& params = {}) {
    return gql_execute_graph_type_statement(*engine_, ParseGraphType(text), params, options,
                                            std::chrono::steady_clock::now());
  }

  // A failed run is recorded as a non-fatal failure and returns an empty result, so the test goes
  // on and its row-count assertions then fail.
  GqlExecutionResult RunOk(const std::string& text, const GqlExecutionOptions& options = {},
                           const GqlParamMap& params = {}) {
    auto result = Run(text, options, params);
    EXPECT_TRUE(result) << text << ": " << result.error().debug_repr();
    return result ? std::move(*result) : GqlExecutionResult{};
  }

  // Counts of stored schemas read through the plain API, used to show that a CHECK or an explain
  // published nothing.
  std::size_t NodeSchemaCount() { return value_or_die(list_node_schemas(as_database(engine_))).size(); }
  std::size_t EdgeSchemaCount() { return value_or_die(list_edge_schemas(as_database(engine_))).size(); }

  EngineHandle engine_;
  NodeId alice_ = 0;
  NodeId bob_ = 0;
  EdgeId knows_ = 0;
};

// Age must be an int of at least 0: alice's 30 passes and bob's -1 is the one violation.
const char* const kAdultsOnly = "NODE Person = {properties: {age: {types: ['int'], numeric_min: {value: 0}}}}";

// What ADD publishes is what the plain schema API reads back, and what SHOW renders from it.
TEST_F(GqlGraphTypeExecTest, AlterAddPublishesWhatTheSchemaApiReadsBack) {
  RunOk("ALTER CURRENT GRAPH TYPE ADD {EDGE KNOWS = {allow_self_loops: false}, "
        "NODE Person = {properties: {age: {types: ['int']}}}}");
  // The expected node and edge schemas are built by hand from the API types; the edge schema is
  // only used to check SHOW's rendering.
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
  // SHOW gives one row per schema, the node before the edge, each holding kind, label and the
  // schema rendered as a map.
  ASSERT_EQ(shown.rows.size(), 2u);
  EXPECT_EQ(shown.rows[0], (GqlResultRow{S("node"), S("Person"), gql_node_schema_to_map(person)}));
  EXPECT_EQ(shown.rows[1], (GqlResultRow{S("edge"), S("KNOWS"), gql_edge_schema_to_map(knows)}));
}

// A CHECK's row carries the plain API's report of the same check, rendered.
TEST_F(GqlGraphTypeExecTest, CheckRowsAreTheSchemaApiReport) {
  const std::string text = std::string("CHECK CURRENT GRAPH TYPE ADD {") + kAdultsOnly + ", EDGE KNOWS = {}}";
  const GqlExecutionResult result = RunOk(text);
  ASSERT_EQ(result.rows.size(), 2u);

  // The same text is lowered with no parameters to get the graph schema that the plain check API
  // receives.
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  auto command = gql_lower_graph_type_items(statement, GqlParamMap{});
  ASSERT_TRUE(command);
  // Default scan options are used because the statement text has no OPTIONS clause.
  const auto report = value_or_die(check_graph_schema_add(
      as_database(engine_), std::get<GqlGraphTypeCheckCommand>(*command).graph_schema, SchemaScanOptions{}));
  ASSERT_EQ(report.entries.size(), 2u);
  ASSERT_EQ(report.entries[0].report.violations.size(), 1u);
  GqlValueList violations;
  for (const SchemaViolation& v : report.entries[0].report.violations) {
    violations.push_back(gql_schema_violation_to_map(v));
  }
  // Column 3 is the checked record count (two Person nodes, one KNOWS edge) and column 6 the
  // scan-limit flag, as the scan-limit test reads them; only Person has a violation.
  EXPECT_EQ(result.rows[0], (GqlResultRow{S("check_graph_type_add"), S("node"), S("Person"), U(2), U(1), B(false),
                                          B(false), GqlValue(violations)}));
  EXPECT_EQ(result.rows[1], (GqlResultRow{S("check_graph_type_add"), S("edge"), S("KNOWS"), U(1), U(0), B(false),
                                          B(false), GqlValue(GqlValueList{})}));
  // The violating node is bob, named by a tagged id.
  const GqlValueMap& target = violations[0].as<GqlValueMap>().at("target").as<GqlValueMap>();
  EXPECT_EQ(target.at("id"), gql_tagged_uint_value(bob_));
  // CHECK only reports, so no schema is stored afterwards.
  EXPECT_EQ(NodeSchemaCount(), 0u);
  EXPECT_EQ(EdgeSchemaCount(), 0u);
}

// A scan limit of 0 is the engine's to judge: the statement reports exactly what the engine does with it.
TEST_F(GqlGraphTypeExecTest, ScanLimitZeroReachesTheEngineAsGiven) {
  // The direct call gets 0 as its last scan option, which is compared with the statement's
  // scan_limit: 0.
  auto direct = check_graph_schema_add(as_database(engine_), GraphSchema{{{"Person", NodeSchema{}}}, {}},
                                       SchemaScanOptions{100, 4096, 0});
  auto through = Run("CHECK CURRENT GRAPH TYPE ADD {NODE Person = {}} OPTIONS {scan_limit: 0}");
  // Either both succeed or both fail; on failure the statement must surface the engine's error
  // text as it is.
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

// Each statement is only bound, lowered and explained, never executed, so the one stored schema
// (City) must survive SET, DROP and DROP of Person.
TEST_F(GqlGraphTypeExecTest, ExplainAloneChangesNothing) {
  for (const std::string text : {"ALTER CURRENT GRAPH TYPE SET {NODE Person = {}, EDGE KNOWS = {}}",
                                 "DROP CURRENT GRAPH TYPE", "ALTER CURRENT GRAPH TYPE DROP {NODE Person}"}) {
    // Re-adding the same City schema each round keeps exactly one node schema in place, so every
    // round starts from the same state.
    RunOk("ALTER CURRENT GRAPH TYPE ADD {NODE City = {}}");
    const GqlGraphTypeStatement statement = ParseGraphType(text);
    auto bound = gql_bind_graph_type_params(statement, GqlParamMap{}, GqlExecutionOptions{});
    ASSERT_TRUE(bound);
    auto command = gql_lower_graph_type_items(statement, *bound);
    ASSERT_TRUE(command);
    const GqlExplainPlan plan = gql_explain_graph_type_statement(*command, GqlExecutionOptions{});
    // The plan says executing would publish a new manifest, yet the stored schemas below are
    // unchanged.
    EXPECT_TRUE(plan.schema->publishes_manifest) << text;
    const auto nodes = value_or_die(list_node_schemas(as_database(engine_)));
    ASSERT_EQ(nodes.size(), 1u) << text;
    EXPECT_EQ(nodes[0].label, "City");
    EXPECT_EQ(EdgeSchemaCount(), 0u);
  }
}

}  // namespace
}  // namespace velvaroot
