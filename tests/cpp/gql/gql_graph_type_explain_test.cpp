// The explain of graph-type statements: operation, targets, effect flags, options, columns, caps and notes,
// from the lowered command alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/ddl/graph_type_explain.hpp"
#include "gql/check/options.hpp"
#include "gql/gql_schema_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_schema_testing;

// Checks that explaining a lowered graph-type command yields the expected schema plan, result
// columns, notes and caps. CommandOf parses text and lowers it with an empty parameter map. Plan
// assembles the expected GqlSchemaPlan from a Flags bundle, and the column vectors hold the result
// columns for each family of statement. Each case compares the explain output with these
// expectations. It also checks that the standalone column and operation-name helpers, which work
// from the command alone, agree with the plan. A second test checks that the caps repeat the
// caller's execution options.
GqlGraphTypeCommand CommandOf(const std::string& text) {
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  auto command = gql_lower_graph_type_items(statement, GqlParamMap{});
  EXPECT_TRUE(command) << text << ": " << command.error().debug_repr();
  // On a lowering failure the EXPECT has already recorded it, and a drop-current command is
  // returned so the loop still has a value to explain; that case then fails its plan comparison as
  // well.
  return command ? std::move(*command) : GqlGraphTypeCommand{GqlGraphTypeDropCurrentCommand{}};
}

using T = GqlSchemaPlanTarget;
// Serves both as the missing label of a graph, list or drop-current target and as the absent
// scan_limit in expected options.
constexpr auto kNone = std::nullopt;

// Positional aggregate read in the order Plan passes it on, so a case literal such as {false,
// true, true, true, false} means replaces=false, publishes=true, validates=true, queue=true,
// side_effect_free=false.
struct Flags {
  bool replaces, publishes, validates, queue, side_effect_free;
};

// Options default to a value-initialised GqlSchemaPlanOptions, which is what DROP and SHOW cases
// expect since they carry no scan options.
GqlSchemaPlan Plan(std::string operation, std::vector<T> targets, Flags f, GqlSchemaPlanOptions options = {}) {
  return GqlSchemaPlan{std::move(operation), std::move(targets),
                       f.replaces,           f.publishes,
                       f.validates,          f.queue,
                       f.side_effect_free,   options};
}

// Columns of ALTER ADD and SET; CHECK (next) has no action column and appends violations at the
// end.
const std::vector<std::string> kPublishColumns = {"operation",       "target_kind",     "label",     "action",
                                                  "checked_records", "violation_count", "truncated", "scan_limit_hit"};
const std::vector<std::string> kCheckColumns = {"operation",       "target_kind", "label",          "checked_records",
                                                "violation_count", "truncated",   "scan_limit_hit", "violations"};
const std::vector<std::string> kShowColumns = {"target_kind", "label", "schema"};

TEST(GqlGraphTypeExplainTest, EachStatementStatesWhatItWouldDo) {
  struct Case {
    std::string text;
    GqlSchemaPlan plan;
    std::vector<std::string> columns;
  };
  // Same field order as the lowering's scan options: max_violations 1, chunk_size 4096, no
  // scan_limit; the ADD case overrides only scan_limit to 5.
  const GqlSchemaPlanOptions alter_defaults{1, 4096, kNone};
  const std::vector<Case> cases = {
      // Node targets come before edge targets whatever the order written.
      {"ALTER CURRENT GRAPH TYPE ADD {EDGE E = {}, NODE B = {}, NODE A = {}} OPTIONS {scan_limit: 5}",
       Plan("alter_graph_type_add", {T{"node", "B", "publish"}, T{"node", "A", "publish"}, T{"edge", "E", "publish"}},
            {false, true, true, true, false}, {1, 4096, 5}),
       kPublishColumns},
      {"ALTER CURRENT GRAPH TYPE SET {NODE A = {}}",
       Plan("alter_graph_type_set", {T{"node", "A", "publish"}}, {true, true, true, true, false}, alter_defaults),
       kPublishColumns},
      {"ALTER CURRENT GRAPH TYPE SET {}",
       Plan("alter_graph_type_set", {T{"graph", kNone, "publish_empty_graph_type"}}, {true, true, false, true, false},
            alter_defaults),
       kPublishColumns},
      {"ALTER CURRENT GRAPH TYPE DROP {NODE A, EDGE A}",
       Plan("alter_graph_type_drop", {T{"node", "A", "drop"}, T{"edge", "A", "drop"}},
            {false, true, false, true, false}),
       {"operation", "target_kind", "label", "action"}},
      {"DROP CURRENT GRAPH TYPE",
       Plan("drop_current_graph_type", {T{"graph", kNone, "drop"}}, {true, true, false, true, false}),
       {"operation", "target_kind", "label", "action", "node_schemas_dropped", "edge_schemas_dropped"}},
      {"CHECK CURRENT GRAPH TYPE ADD {EDGE E = {}} OPTIONS {max_violations: 7, chunk_size: 8}",
       Plan("check_graph_type_add", {T{"edge", "E", "publish"}}, {false, false, true, false, true}, {7, 8, kNone}),
       kCheckColumns},
      {"CHECK CURRENT GRAPH TYPE SET {}",
       Plan("check_graph_type_set", {T{"graph", kNone, "check_empty_graph_type"}}, {true, false, false, false, true},
            {100, 4096, kNone}),
       kCheckColumns},
      {"SHOW CURRENT GRAPH TYPE",
       Plan("show_current_graph_type", {T{"graph", kNone, "show"}}, {false, false, false, false, true}), kShowColumns},
      {"SHOW NODE SCHEMAS", Plan("show_node_schemas", {T{"node", kNone, "show"}}, {false, false, false, false, true}),
       kShowColumns},
      {"SHOW EDGE SCHEMAS", Plan("show_edge_schemas", {T{"edge", kNone, "show"}}, {false, false, false, false, true}),
       kShowColumns},
      {"SHOW NODE SCHEMA P", Plan("show_node_schema", {T{"node", "P", "show"}}, {false, false, false, false, true}),
       kShowColumns},
      {"SHOW EDGE SCHEMA R", Plan("show_edge_schema", {T{"edge", "R", "show"}}, {false, false, false, false, true}),
       kShowColumns},
  };
  // This first note is expected unchanged for every statement; only the second note depends on the
  // plan.
  const std::string kFirst =
      "Schema explain is side-effect-free and does not publish schemas, create labels, write manifests, drop "
      "schemas, or scan graph data";
  for (const Case& c : cases) {
    const GqlGraphTypeCommand command = CommandOf(c.text);
    const GqlExplainPlan plan = gql_explain_graph_type_statement(command, GqlExecutionOptions{});
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plan.kind, GqlStatementKind::Schema);
    ASSERT_TRUE(plan.schema);
    // Streaming the operation name identifies which plan differed when the structs are printed
    // poorly.
    EXPECT_EQ(*plan.schema, c.plan) << plan.schema->operation;
    EXPECT_EQ(plan.columns, c.columns);
    // Columns computed straight from the command must match those the explain reports, so both
    // paths stay in step.
    EXPECT_EQ(gql_graph_type_columns(command), c.columns);
    EXPECT_EQ(gql_graph_type_operation_name(command), c.plan.operation);
    EXPECT_TRUE(plan.warnings.empty());
    // A schema statement is never reported as a read in these cases.
    EXPECT_FALSE(plan.read);
    // Chosen by the expected plan's queue flag: DROP, ALTER and the other queued statements get
    // the write-queue note, CHECK and SHOW get the other.
    const std::string second =
        c.plan.uses_core_write_queue
            ? "Schema execution routes catalog publication/drop through the core serialized write queue"
            : "Schema execution uses side-effect-free CHECK or catalog SHOW APIs without the core write queue";
    EXPECT_EQ(plan.notes, (std::vector<std::string>{kFirst, second}));
  }
}

TEST(GqlGraphTypeExplainTest, CapsAreTheCallersOptionsAsGiven) {
  GqlExecutionOptions options;
  options.max_rows = 3;
  options.max_skip = 77;
  options.max_path_hops = 4;
  options.allow_full_scan = true;
  const GqlExplainPlan plan = gql_explain_graph_type_statement(CommandOf("SHOW NODE SCHEMAS"), options);
  // front and back pin the first and last named limits; their values are the options set above,
  // passed through unchanged.
  EXPECT_EQ(plan.caps.limits.front().name, "max_rows");
  EXPECT_EQ(plan.caps.limits.front().value, 3u);
  EXPECT_EQ(plan.caps.limits.back().name, "max_skip");
  EXPECT_EQ(plan.caps.limits.back().value, 77u);
  // Path-hop and full-scan settings also come from the caller even though a SHOW touches neither.
  EXPECT_EQ(plan.caps.max_path_hops, 4);
  EXPECT_TRUE(plan.caps.allow_full_scan);
}

}  // namespace
}  // namespace velvaroot
