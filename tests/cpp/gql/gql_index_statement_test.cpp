// Property-index statements against a real database, where a statement's rows cannot show it: the id a
// repeated CREATE keeps, the order of SHOW (whose rows' states a background build may change between two
// reads of a live database), the spans of the lowering refusals, the labels an explain or a refusal does not
// create, and a closed database. The rows, refusals and plans of the statements are cases in
// tests/gql/ddl/property_indexes.test.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/database_testing.hpp"
#include "engine/engine_testing.hpp"
#include "engine/read/read_view.hpp"
#include "gql/ddl/index_statement.hpp"
#include "gql/gql_parse_testing.hpp"
#include "gql/parser/parser.hpp"

namespace velvaroot {
namespace {

using gql_testing::Pos;
using testing::immediate_options;
using testing::make_temp_dir;
using testing::open_or_die;

// Runs property-index statements against a real database opened fresh for each test. parse_index
// parses full GQL text and takes its index statement body; on a parse failure it records the
// failure and returns an empty show statement. In the fixture, SetUp opens the engine and run
// executes against it, stamped with the current steady-clock time. run_ok records any error and
// returns an empty result, and node_label_exists reads the label table in a read view to see
// whether a statement declared a label. The tests check idempotent ids, SHOW ordering, refusals
// that declare nothing, lowering spans, explain plans and a closed database.
GqlIndexStatement parse_index(std::string_view text) {
  auto parsed = gql_parse(text, GqlParseLimits{});
  if (!parsed) {
    ADD_FAILURE() << parsed.error().display();
    return GqlIndexShow{};
  }
  // A text that parses to some other statement makes std::get throw std::bad_variant_access.
  return std::get<GqlIndexStatement>(std::move(parsed->body));
}

// The map a row's field list holds for a property field: its key plus source "property".
GqlValue property_field(std::string key) {
  return GqlValue(GqlValueMap{{"key", GqlValue(std::move(key))}, {"source", GqlValue(std::string("property"))}});
}
GqlValue str(const char* s) {
  return GqlValue(std::string(s));
}

class GqlIndexStatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new temporary directory, so declarations from one test never appear in
    // another.
    engine_ = open_or_die(make_temp_dir(), immediate_options());
    ASSERT_TRUE(engine_);
  }

  Result<GqlExecutionResult> run(std::string_view text, const GqlExecutionOptions& options = {}) {
    return gql_execute_index_statement(*engine_, parse_index(text), options, std::chrono::steady_clock::now());
  }

  GqlExecutionResult run_ok(std::string_view text, const GqlExecutionOptions& options = {}) {
    auto result = run(text, options);
    if (!result) {
      ADD_FAILURE() << text << ": " << result.error().display();
      return {};
    }
    return std::move(*result);
  }

  bool node_label_exists(std::string_view name) {
    auto read = engine_->begin_read();
    // False when the read cannot begin as well as when the label is absent, so a failed read looks
    // like a missing label.
    return read && read->view().labels->node_labels.id_of(name).has_value();
  }

  EngineHandle engine_;
};

TEST_F(GqlIndexStatementTest, CreateReturnsTheDeclarationAndIsIdempotent) {
  const auto first = run_ok("CREATE PROPERTY INDEX FOR (n:Person) ON (n.name) KIND EQUALITY");
  EXPECT_EQ(first.kind, GqlStatementKind::Index);
  EXPECT_EQ(first.columns, gql_index_create_columns());
  ASSERT_EQ(first.rows.size(), 1u);
  const auto& row = first.rows[0];
  ASSERT_EQ(row.size(), 11u);
  // Column 7 carries the index id, taken from the row so the expected row and the repeat below can
  // compare against it.
  const std::uint64_t index_id = row[7].as<std::uint64_t>();
  const std::vector<GqlValue> expected{str("create_property_index"),
                                       str("node"),
                                       str("Person"),
                                       GqlValue(GqlValueList{property_field("name")}),
                                       str("equality"),
                                       str("ensured"),
                                       str("building"),
                                       GqlValue(index_id),
                                       GqlValue(),
                                       GqlValue(false),
                                       GqlValue(std::uint64_t{1})};
  EXPECT_EQ(row, expected);
  EXPECT_FALSE(first.next_cursor);
  EXPECT_EQ(first.stats.rows_returned, 1u);
  ASSERT_TRUE(first.index_stats);
  EXPECT_EQ(first.index_stats->operation, "create_property_index");
  EXPECT_EQ(first.index_stats->indexes_ensured, 1u);
  // elapsed_us stays unset and no plan is attached because neither profile nor include_plan was
  // requested.
  EXPECT_FALSE(first.index_stats->elapsed_us);
  EXPECT_FALSE(first.plan);
  // A successful CREATE declares its label, which the refusal and explain tests rely on by
  // contrast.
  EXPECT_TRUE(node_label_exists("Person"));

  const auto again = run_ok("CREATE PROPERTY INDEX FOR (n:Person) ON (n.name) KIND EQUALITY");
  ASSERT_EQ(again.rows.size(), 1u);
  // Repeating the same declaration returns the same id instead of a second index.
  EXPECT_EQ(again.rows[0][7], GqlValue(index_id));
}

TEST_F(GqlIndexStatementTest, ShowOrdersAndScopesDeclarations) {
  // Six declarations created in mixed order so that the sort in SHOW is visible.
  run_ok("CREATE PROPERTY INDEX FOR ()-[r:A]-() ON (r.x) KIND EQUALITY");
  run_ok("CREATE PROPERTY INDEX FOR (n:B) ON (n.y) KIND RANGE");
  run_ok("CREATE PROPERTY INDEX FOR (n:B) ON (n.y) KIND EQUALITY");
  run_ok("CREATE PROPERTY INDEX FOR (n:B) ON (n.y, id(n)) KIND EQUALITY");
  run_ok("CREATE PROPERTY INDEX FOR (n:B) ON (id(n)) KIND EQUALITY");
  run_ok("CREATE PROPERTY INDEX FOR (n:A) ON (n.z) KIND EQUALITY");

  const auto all = run_ok("SHOW PROPERTY INDEXES");
  EXPECT_EQ(all.columns, gql_index_show_columns());
  std::vector<std::string> order;
  for (const auto& row : all.rows) {
    // Each line is built from columns 1, 2 and 4 plus every field's "key" or, for metadata, its
    // "field" entry.
    std::string line = row[1].as<std::string>() + ":" + row[2].as<std::string>() + ":" + row[4].as<std::string>();
    for (const GqlValue& field : row[3].as<GqlValueList>()) {
      const auto& map = field.as<GqlValueMap>();
      line += ":" + (map.contains("key") ? map.at("key") : map.at("field")).as<std::string>();
    }
    order.push_back(line);
  }
  // node before edge; label; properties before metadata, a prefix first; equality before range.
  EXPECT_EQ(order, (std::vector<std::string>{"node:A:equality:z", "node:B:equality:y", "node:B:range:y",
                                             "node:B:equality:y:id", "node:B:equality:id", "edge:A:equality:x"}));
  ASSERT_TRUE(all.index_stats);
  EXPECT_EQ(all.index_stats->operation, "show_property_indexes");
  EXPECT_EQ(all.index_stats->indexes_returned, 6u);
  EXPECT_EQ(all.stats.rows_returned, 6u);
  // SHOW rows have 9 columns against the 11 of a CREATE row.
  EXPECT_EQ(all.rows[0].size(), 9u);
  // The background builder may finish an index over an empty label before SHOW reads it: either state is
  // sound here, and any other is not.
  EXPECT_TRUE(all.rows[0][5] == str("building") || all.rows[0][5] == str("ready"));
  // Row 3 is the declaration on (n.y, id(n)), the only one with two fields.
  EXPECT_EQ(all.rows[3][7], GqlValue(true));
  EXPECT_EQ(all.rows[3][8], GqlValue(std::uint64_t{2}));

  // Five of the six declarations are on nodes.
  EXPECT_EQ(run_ok("SHOW NODE PROPERTY INDEXES").rows.size(), 5u);
  const auto edges = run_ok("SHOW EDGE PROPERTY INDEXES");
  ASSERT_EQ(edges.rows.size(), 1u);
  EXPECT_EQ(edges.index_stats->operation, "show_edge_property_indexes");
}

// A refused CREATE declares no label; a closed database is noticed by every index statement.
TEST_F(GqlIndexStatementTest, RefusalsLeaveNoLabelAndAClosedDatabaseIsNoticed) {
  GqlExecutionOptions read_only;
  read_only.mode = GqlMode::ReadOnly;
  // Read-only mode and a cursor each refuse CREATE before anything is declared, so label P never
  // appears.
  ASSERT_FALSE(run("CREATE PROPERTY INDEX FOR (n:P) ON (n.a) KIND EQUALITY", read_only));
  GqlExecutionOptions with_cursor;
  with_cursor.cursor = "abc";
  ASSERT_FALSE(run("CREATE PROPERTY INDEX FOR (n:P) ON (n.a) KIND EQUALITY", with_cursor));
  EXPECT_FALSE(node_label_exists("P"));

  ASSERT_TRUE(engine_->close(false));
  // Both a read-only SHOW and a CREATE report DatabaseClosed after close.
  for (const char* text : {"SHOW PROPERTY INDEXES", "CREATE PROPERTY INDEX FOR (n:P) ON (n.a) KIND EQUALITY"}) {
    auto closed = run(text);
    ASSERT_FALSE(closed) << text;
    EXPECT_EQ(closed.error().kind(), ErrorKind::DatabaseClosed) << closed.error().display();
  }
}

TEST_F(GqlIndexStatementTest, LoweringRefusalsNameTheirSpans) {
  struct Case {
    std::string text;
    std::string message;
    std::string span_of;  // the text the error's span starts at; "" for the statement
    std::uint64_t length;
  };
  // A label of 256 one-byte characters is one byte over the 255-byte limit, and its span covers
  // all 256 bytes.
  const std::string long_label(256, 'x');
  const std::vector<Case> cases{
      {"CREATE PROPERTY INDEX FOR (n:P) ON (n.a, m.b) KIND EQUALITY",
       "GQL index DDL error: index ON variable 'm' does not match target variable 'n'", "m.b", 1},
      {"CREATE PROPERTY INDEX FOR (n:P) ON (n.a, n.a) KIND EQUALITY",
       "GQL index DDL error: duplicate field property `a`", "", 0},
      {"DROP PROPERTY INDEX FOR (n:P) ON (n.'') KIND RANGE", "GQL index DDL error: property key must not be empty", "",
       0},
      {"CREATE PROPERTY INDEX FOR (n:" + long_label + ") ON (n.a) KIND EQUALITY",
       "GQL index DDL error: label token name must be at most 255 UTF-8 bytes, got 256", "xxx", 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const GqlIndexStatement statement = parse_index(c.text);
    auto refused = gql_execute_index_statement(*engine_, statement, {}, std::chrono::steady_clock::now());
    ASSERT_FALSE(refused);
    const EngineError& error = refused.error();
    EXPECT_EQ(error.kind(), ErrorKind::GqlSemantic) << error.display();
    EXPECT_EQ(error.semantic_code(), GqlSemanticCode::InvalidParameter);
    EXPECT_TRUE(error.message().starts_with("GQL index DDL error: ")) << error.message();
    EXPECT_EQ(error.message(), c.message);
    if (c.span_of.empty()) {
      // An empty span_of means the refusal spans the whole statement, offset 0 through its full
      // length.
      EXPECT_EQ(error.span().offset, 0u);
      EXPECT_EQ(error.span().length, c.text.size());
    } else {
      EXPECT_EQ(error.span().offset, Pos(c.text, c.span_of));
      EXPECT_EQ(error.span().length, c.length);
    }
    // The same refusal from explain, and nothing was declared.
    auto explained = gql_explain_index_statement(statement, {});
    ASSERT_FALSE(explained);
    EXPECT_EQ(explained.error().message(), error.message());
  }
  // None of the refused statements declared an index or a label.
  EXPECT_TRUE(run_ok("SHOW PROPERTY INDEXES").rows.empty());
  EXPECT_FALSE(node_label_exists("P"));

  // The field kinds the parser already refuses are refused again by the lowering of a built target.
  GqlIndexTarget edge_target;
  // Built by hand because the parser already refuses these field kinds, so only a hand-made target
  // reaches the lowering checks.
  edge_target.target_kind = GqlIndexTargetKind::Edge;
  edge_target.variable.name = "r";
  edge_target.label.name = "T";
  edge_target.fields.push_back(GqlIndexMetadataField{GqlMetadataFunction::ElementKey, edge_target.variable});
  // elementKey is refused on an edge target; the next two reverse this, refusing edge-only
  // metadata on a node target.
  auto element_key = gql_lower_index_statement(edge_target, SecondaryIndexKind::Equality, {});
  ASSERT_FALSE(element_key);
  EXPECT_EQ(element_key.error().message(),
            "GQL index DDL error: elementKey metadata is valid only for node property indexes");
  GqlIndexTarget node_target = edge_target;
  node_target.target_kind = GqlIndexTargetKind::Node;
  node_target.fields = {GqlIndexMetadataField{GqlMetadataFunction::ValidTo, node_target.variable}};
  EXPECT_EQ(gql_lower_index_statement(node_target, SecondaryIndexKind::Equality, {}).error().message(),
            "GQL index DDL error: validity metadata is valid only for edge property indexes");
  node_target.fields = {GqlIndexEndpointField{GqlEndpoint::End, node_target.variable}};
  EXPECT_EQ(gql_lower_index_statement(node_target, SecondaryIndexKind::Equality, {}).error().message(),
            "GQL index DDL error: endpoint metadata functions are valid only for edge property indexes");
}

TEST_F(GqlIndexStatementTest, ExplainBuildsThePlanWithoutSideEffects) {
  auto plan = gql_explain_index_statement(
      parse_index("CREATE PROPERTY INDEX FOR (n:Person) ON (n.name, createdAt(n)) KIND RANGE"), {});
  ASSERT_TRUE(plan) << plan.error().display();
  EXPECT_EQ(plan->kind, GqlStatementKind::Index);
  EXPECT_EQ(plan->columns, gql_index_create_columns());
  ASSERT_TRUE(plan->index);
  GqlIndexPlan want;
  want.operation = "create_property_index";
  // Expected target: kind, label, fields as (source, key, function), index kind, action "ensure"
  // and a final true flag.
  want.targets.push_back({"node",
                          std::string("Person"),
                          {{"property", std::string("name"), std::nullopt}, {"metadata", std::nullopt, "createdAt"}},
                          std::string("range"),
                          "ensure",
                          true});
  want.uses_core_write_queue = want.publishes_manifest = want.creates_labels = want.schedules_background_build = true;
  EXPECT_EQ(*plan->index, want);
  EXPECT_EQ(plan->notes, (std::vector<std::string>{
                             "Index explain is side-effect-free and does not create labels, write manifests, enqueue "
                             "builds, drop declarations, inspect sidecars, or scan graph records"}));
  // With default options the limits list has max_rows first and max_skip at index 19, and
  // max_path_hops is 16.
  EXPECT_EQ(plan->caps.limits[0].name, "max_rows");
  EXPECT_EQ(plan->caps.limits[19].name, "max_skip");
  EXPECT_EQ(plan->caps.max_path_hops, 16);
  // Explaining a CREATE declares nothing, so Person is still absent.
  EXPECT_FALSE(node_label_exists("Person"));

  auto drop =
      gql_explain_index_statement(parse_index("DROP PROPERTY INDEX FOR ()-[r:T]-() ON (r.w) KIND EQUALITY"), {});
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->index->targets[0].action, "drop");
  // A drop plan schedules async removal of index data, creates no labels and is not
  // side-effect-free.
  EXPECT_TRUE(drop->index->drops_index_data_async);
  EXPECT_FALSE(drop->index->creates_labels);
  EXPECT_FALSE(drop->index->side_effect_free);

  auto show = gql_explain_index_statement(parse_index("SHOW PROPERTY INDEXES"), {});
  ASSERT_TRUE(show);
  EXPECT_EQ(show->columns, gql_index_show_columns());
  GqlIndexPlan show_want;
  show_want.operation = "show_property_indexes";
  // SHOW targets the catalog itself, with no label, fields or index kind, and sets no flag other
  // than side_effect_free.
  show_want.targets.push_back({"property_index_catalog", std::nullopt, {}, std::nullopt, "show", false});
  show_want.side_effect_free = true;
  EXPECT_EQ(*show->index, show_want);

  // execute with include_plan and profile: the plan rides along and elapsed_us is measured.
  GqlExecutionOptions options;
  options.include_plan = true;
  options.profile = true;
  const auto ran = run_ok("CREATE PROPERTY INDEX FOR (n:Person) ON (n.name) KIND EQUALITY", options);
  ASSERT_TRUE(ran.plan);
  EXPECT_EQ(ran.plan->index->operation, "create_property_index");
  ASSERT_TRUE(ran.stats.elapsed_us);
  ASSERT_TRUE(ran.index_stats);
  // With profile on, the index stats report the same elapsed time as the general stats.
  EXPECT_EQ(ran.index_stats->elapsed_us, ran.stats.elapsed_us);
  EXPECT_TRUE(node_label_exists("Person"));
}

}  // namespace
}  // namespace velvaroot
