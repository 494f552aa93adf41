// Graph-type statements lowered into commands: parameter binding, schema items and drop items, OPTIONS with
// their defaults and refusals, and SHOW labels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/ddl/graph_type_lower.hpp"
#include "gql/check/options.hpp"
#include "gql/gql_schema_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_schema_testing;

// Tests how graph-type statements become commands. Parameters are collected and bound first, then
// items and OPTIONS are lowered into alter, check, drop-current or show commands. LowerText keeps
// the order this needs: bind against the statement, stop at a binding error, and only then lower
// with the bound map. OptionsOf pulls the scan options from a check or alter command, and
// SameOptions compares their three fields one by one. The tests cover option defaults and refusals
// with their source spans, operation order, duplicate drop targets, show labels, and which
// parameters binding takes.
Result<GqlGraphTypeCommand> LowerText(const std::string& text, const GqlParamMap& params = {}) {
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  auto bound = gql_bind_graph_type_params(statement, params, GqlExecutionOptions{});
  if (!bound) return fail(bound.error());
  return gql_lower_graph_type_items(statement, *bound);
}

SchemaScanOptions OptionsOf(const GqlGraphTypeCommand& command) {
  // Any command that is neither check nor alter falls to std::get, which throws
  // std::bad_variant_access, so only call this on those two.
  if (const auto* check = std::get_if<GqlGraphTypeCheckCommand>(&command)) return check->options;
  return std::get<GqlGraphTypeAlterCommand>(command).options;
}

bool SameOptions(const SchemaScanOptions& a, const SchemaScanOptions& b) {
  return a.max_violations == b.max_violations && a.chunk_size == b.chunk_size && a.scan_limit == b.scan_limit;
}

// Defaults differ by statement: ALTER gets max_violations 1 and CHECK gets 100, with chunk_size
// 4096 and no scan_limit for both; zero is accepted for max_violations and scan_limit, and an
// explicit null scan_limit means absent.
TEST(GqlGraphTypeLowerTest, OptionsTakeTheStatementDefaultsAndAcceptNonNegativeIntegers) {
  struct Case {
    std::string text;
    SchemaScanOptions want;
  };
  const std::string add = "ALTER CURRENT GRAPH TYPE ADD {NODE N = {}}";
  const std::string check = "CHECK CURRENT GRAPH TYPE ADD {NODE N = {}}";
  const std::vector<Case> cases = {
      {add, {1, 4096, std::nullopt}},
      {add + " OPTIONS {}", {1, 4096, std::nullopt}},
      {"ALTER CURRENT GRAPH TYPE SET {}", {1, 4096, std::nullopt}},
      {check, {100, 4096, std::nullopt}},
      {check + " OPTIONS {}", {100, 4096, std::nullopt}},
      {"CHECK CURRENT GRAPH TYPE SET {} OPTIONS {max_violations: 0, chunk_size: 7, scan_limit: 0}", {0, 7, 0}},
      {add + " OPTIONS {scan_limit: null, max_violations: 5}", {5, 4096, std::nullopt}},
      {add + " OPTIONS {scan_limit: 12}", {1, 4096, 12}},
  };
  for (const Case& c : cases) {
    auto got = LowerText(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().debug_repr();
    const SchemaScanOptions options = OptionsOf(*got);
    // value_or(999) only gives an absent scan_limit something to print in the failure message.
    EXPECT_TRUE(SameOptions(options, c.want)) << c.text << ": " << options.max_violations << " " << options.chunk_size
                                              << " " << options.scan_limit.value_or(999);
  }

  // From a parameter, unsigned values are accepted as they come.
  GqlParamMap params;
  // Unsigned integer values from a parameter map bind directly: chunk_size 9 and max_violations 3,
  // with scan_limit left absent.
  params.emplace("o", GqlParamValue{GqlParamMapEntries{{"chunk_size", GqlParamValue{std::uint64_t{9}}},
                                                       {"max_violations", GqlParamValue{std::uint64_t{3}}}}});
  auto got = LowerText(check + " OPTIONS $o", params);
  ASSERT_TRUE(got) << got.error().debug_repr();
  EXPECT_TRUE(SameOptions(OptionsOf(*got), {3, 9, std::nullopt}));
}

TEST(GqlGraphTypeLowerTest, OptionsRefusalsPointAtTheOffendingValue) {
  struct Case {
    std::string options;
    std::string message;
    // Text searched for after the word OPTIONS to find where the expected error span starts;
    // length is the span's expected size.
    std::string needle;
    std::size_t length;
  };
  const std::string kMax = "max_violations must be a non-negative integer";
  // "0}" pins the needle to the value right before the closing brace while length 1 covers only
  // the digit. The duplicate case spans the 10-byte key of the second entry. In the fixed-order
  // cases max_violations is judged first and chunk_size second, which is why the error lands on
  // the last "-1" or on "0".
  const std::vector<Case> cases = {
      {"{max_violations: null}", kMax, "null", 4},
      {"{max_violations: -1}", kMax, "-1", 2},
      {"{max_violations: 1.0}", kMax, "1.0", 3},
      {"{max_violations: '1'}", kMax, "'1'", 3},
      {"{chunk_size: 0}", "OPTIONS chunk_size must be positive", "0}", 1},
      {"{chunk_size: true}", "chunk_size must be a non-negative integer", "true", 4},
      {"{scan_limit: -2}", "scan_limit must be null or a non-negative integer", "-2", 2},
      {"{scan_limit: [1]}", "scan_limit must be null or a non-negative integer", "[1]", 3},
      {"{max_violations: 1, bogus: 1}", "unknown schema OPTIONS field 'bogus'", "bogus", 5},
      {"{chunk_size: 1, chunk_size: 2}", "duplicate schema OPTIONS field 'chunk_size'", "chunk_size: 2", 10},
      // The three keys are checked in a fixed order whatever the order written.
      {"{scan_limit: -1, chunk_size: 0, max_violations: -1}", kMax, "-1}", 2},
      {"{scan_limit: -1, chunk_size: 0}", "OPTIONS chunk_size must be positive", "0}", 1},
  };
  // Both an ALTER and a CHECK prefix run every case, showing that the two statements share one
  // OPTIONS validation with the same spans.
  for (const std::string prefix :
       {"ALTER CURRENT GRAPH TYPE ADD {NODE N = {}}", "CHECK CURRENT GRAPH TYPE SET {EDGE E = {}}"}) {
    for (const Case& c : cases) {
      const std::string text = prefix + std::string(" OPTIONS ") + c.options;
      auto got = LowerText(text);
      ASSERT_FALSE(got) << text;
      // The search starts at "OPTIONS" so that a needle such as "0}" or "E" cannot match inside
      // the statement prefix.
      ExpectInvalidParameter(got.error(), c.message, At{text.find(c.needle, text.find("OPTIONS")), c.length}, text);
    }
  }

  // A schema item error is reported before an OPTIONS error.
  const std::string both = "ALTER CURRENT GRAPH TYPE ADD {NODE N = {key: 1}} OPTIONS {chunk_size: 0}";
  // chunk_size 0 is also invalid here, yet the error reported is the node key that is not a map,
  // so items are lowered before OPTIONS.
  auto first = LowerText(both);
  ASSERT_FALSE(first);
  ExpectInvalidParameter(first.error(), "node schema key must be a map", At{Pos(both, "1}"), 1}, both);

  // OPTIONS from a parameter that is no map.
  const std::string param = "CHECK CURRENT GRAPH TYPE SET {} OPTIONS $o";
  GqlParamMap params;
  // A list bound in place of a map is refused, and the error spans the two-byte $o reference, not
  // any value.
  params.emplace("o", GqlParamValue{GqlParamList{}});
  auto not_map = LowerText(param, params);
  ASSERT_FALSE(not_map);
  ExpectInvalidParameter(not_map.error(), "schema OPTIONS must be a map", At{Pos(param, "$o"), 2}, param);
}

// Items are written E, B, A; the lowered operations are expected as B, A, E.
TEST(GqlGraphTypeLowerTest, AlterAndCheckCarryTheirSchemaAndOperations) {
  auto add = LowerText("ALTER CURRENT GRAPH TYPE ADD {EDGE E = {}, NODE B = {}, NODE A = {}}");
  ASSERT_TRUE(add) << add.error().debug_repr();
  const auto& alter = std::get<GqlGraphTypeAlterCommand>(*add);
  EXPECT_EQ(alter.action, GqlGraphTypeAction::Add);
  ASSERT_TRUE(alter.graph_schema);
  ASSERT_EQ(alter.operations.size(), 3u);
  // Node operations come before edge operations, in item order.
  EXPECT_EQ(std::get<GraphSchemaAlteration::NodeSet>(alter.operations[0].op).label, "B");
  EXPECT_EQ(std::get<GraphSchemaAlteration::NodeSet>(alter.operations[1].op).label, "A");
  EXPECT_EQ(std::get<GraphSchemaAlteration::EdgeSet>(alter.operations[2].op).label, "E");

  // An empty SET is accepted: it gives an empty graph schema and no operations, unlike the empty
  // ADD and DROP refused below.
  auto set = LowerText("ALTER CURRENT GRAPH TYPE SET {}");
  ASSERT_TRUE(set);
  const auto& set_alter = std::get<GqlGraphTypeAlterCommand>(*set);
  EXPECT_EQ(set_alter.action, GqlGraphTypeAction::Set);
  ASSERT_TRUE(set_alter.graph_schema);
  EXPECT_TRUE(set_alter.graph_schema->node_schemas.empty());
  EXPECT_TRUE(set_alter.operations.empty());

  auto check = LowerText("CHECK CURRENT GRAPH TYPE SET {NODE N = {additional_properties: 'reject'}}");
  ASSERT_TRUE(check);
  const auto& c = std::get<GqlGraphTypeCheckCommand>(*check);
  EXPECT_TRUE(c.is_set);
  ASSERT_EQ(c.graph_schema.node_schemas.size(), 1u);
  EXPECT_EQ(c.graph_schema.node_schemas[0].second.additional_properties, AdditionalPropertiesMode::Reject);

  auto drop_current = LowerText("DROP CURRENT GRAPH TYPE");
  ASSERT_TRUE(drop_current);
  EXPECT_TRUE(std::holds_alternative<GqlGraphTypeDropCurrentCommand>(*drop_current));
}

// Each refusal spans the whole statement. The CHECK case carries an invalid chunk_size, which
// shows that the empty-item error wins over OPTIONS.
TEST(GqlGraphTypeLowerTest, EmptyItemBlocksAreRefusedWhereTheyMeanNothing) {
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"ALTER CURRENT GRAPH TYPE ADD {}", "ALTER CURRENT GRAPH TYPE ADD requires at least one schema item"},
           {"ALTER CURRENT GRAPH TYPE DROP {}", "ALTER CURRENT GRAPH TYPE DROP requires at least one schema item"},
           {"CHECK CURRENT GRAPH TYPE ADD {} OPTIONS {chunk_size: 0}",
            "CHECK CURRENT GRAPH TYPE ADD requires at least one schema item"},
       }) {
    auto got = LowerText(text);
    ASSERT_FALSE(got) << text;
    ExpectInvalidParameter(got.error(), message, At{0, text.size()}, text);
  }
}

TEST(GqlGraphTypeLowerTest, DropItemsBecomeDropOperationsOncePerKind) {
  // NODE Person and EDGE Person are not duplicates because duplicates are counted per kind; only a
  // repeated label within one kind is refused.
  auto got = LowerText("ALTER CURRENT GRAPH TYPE DROP {NODE Person, EDGE Person, EDGE KNOWS}");
  ASSERT_TRUE(got) << got.error().debug_repr();
  const auto& alter = std::get<GqlGraphTypeAlterCommand>(*got);
  EXPECT_EQ(alter.action, GqlGraphTypeAction::Drop);
  EXPECT_FALSE(alter.graph_schema);
  EXPECT_TRUE(SameOptions(alter.options, {1, 4096, std::nullopt}));
  ASSERT_EQ(alter.operations.size(), 3u);
  EXPECT_EQ(std::get<GraphSchemaAlteration::NodeDrop>(alter.operations[0].op).label, "Person");
  EXPECT_EQ(std::get<GraphSchemaAlteration::EdgeDrop>(alter.operations[1].op).label, "Person");
  EXPECT_EQ(std::get<GraphSchemaAlteration::EdgeDrop>(alter.operations[2].op).label, "KNOWS");

  for (const auto& [items, message, nth] : std::vector<std::tuple<std::string, std::string, int>>{
           {"NODE Person, NODE Person", "duplicate node drop schema target 'Person'", 1},
           {"EDGE A, NODE A, EDGE B, EDGE A", "duplicate edge drop schema target 'A'", 2},
       }) {
    const std::string text = "ALTER CURRENT GRAPH TYPE DROP {" + items + "}";
    auto refused = LowerText(text);
    ASSERT_FALSE(refused) << text;
    // Takes the label between the message's quotes: for "duplicate edge drop schema target 'A'"
    // the label is A.
    const std::string label = message.substr(message.find('\'') + 1, message.rfind('\'') - message.find('\'') - 1);
    // Starts at the first " label" after the opening brace and steps forward nth times. For "EDGE
    // A, NODE A, EDGE B, EDGE A" with nth 2 it moves from the first EDGE A to NODE A, then to the
    // last EDGE A, which is the repeated edge target the span must cover.
    std::size_t at = text.find(" " + label, text.find("{")) + 1;
    for (int k = 0; k < nth; ++k) at = text.find(" " + label, at) + 1;
    ExpectInvalidParameter(refused.error(), message, At{at, label.size()}, text);
  }

  // The parser gives DROP no OPTIONS; a statement that carries them still has them read and checked.
  const std::string text = "ALTER CURRENT GRAPH TYPE DROP {NODE Person}";
  GqlGraphTypeStatement statement = ParseGraphType(text);
  const SourceSpan ref{0, 6, 1, 1};
  // Puts an OPTIONS parameter reference by hand on a DROP statement that the parser built without
  // one.
  std::get<GqlGraphTypeAlter>(statement).options = GqlMapOrParameter{GqlMapParameter{"o", ref}};
  GqlParamMap params;
  params.emplace("o", GqlParamValue{GqlParamMapEntries{{"chunk_size", GqlParamValue{std::uint64_t{0}}}}});
  auto bound = gql_bind_graph_type_params(statement, params, GqlExecutionOptions{});
  ASSERT_TRUE(bound);
  auto refused = gql_lower_graph_type_items(statement, *bound);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "OPTIONS chunk_size must be positive");
  // The error spans the parameter reference itself, since a bound value has no source position of
  // its own.
  EXPECT_EQ(refused.error().span(), ref);
}

TEST(GqlGraphTypeLowerTest, ShowCommandsAndTheirLabels) {
  struct Case {
    std::string text;
    GqlSchemaShowKind kind;
    std::string label;
  };
  // List and current-graph shows lower with an empty label; only the single-schema shows carry the
  // written name.
  const std::vector<Case> cases = {
      {"SHOW CURRENT GRAPH TYPE", GqlSchemaShowKind::Current, ""},
      {"SHOW NODE SCHEMAS", GqlSchemaShowKind::NodeList, ""},
      {"SHOW EDGE SCHEMAS", GqlSchemaShowKind::EdgeList, ""},
      {"SHOW NODE SCHEMA Person", GqlSchemaShowKind::Node, "Person"},
      {"SHOW EDGE SCHEMA KNOWS", GqlSchemaShowKind::Edge, "KNOWS"},
  };
  for (const Case& c : cases) {
    auto got = LowerText(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().debug_repr();
    const auto& show = std::get<GqlGraphTypeShowCommand>(*got);
    EXPECT_EQ(show.kind, c.kind) << c.text;
    EXPECT_EQ(show.label, c.label) << c.text;
  }
  const std::string text = "SHOW EDGE SCHEMA Knows";
  GqlGraphTypeStatement statement = ParseGraphType(text);
  auto& target = std::get<GqlShowEdgeSchema>(std::get<GqlGraphTypeShow>(statement).target);
  // A name with a leading space is refused at lowering, and the span stays on the label as written
  // in the source, five bytes at "Knows".
  target.label.name = " padded";
  auto refused = gql_lower_graph_type_items(statement, GqlParamMap{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::GqlSemantic);
  EXPECT_EQ(refused.error().semantic_code(), GqlSemanticCode::InvalidParameter);
  EXPECT_EQ(refused.error().span(), OneLine({Pos(text, "Knows"), 5}));
}

TEST(GqlGraphTypeLowerTest, BindingTakesEveryReferencedParameterAndOnlyThose) {
  const std::string text =
      "ALTER CURRENT GRAPH TYPE ADD {NODE N = {key: {enum_values: [$b, $a]}}, EDGE E = $e} OPTIONS $o";
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  // References are written b, a, e, o but come back ordered by name, each with the span of its
  // reference.
  const auto spans = gql_collect_graph_type_params(statement);
  std::vector<std::string> names;
  for (const auto& [name, span] : spans) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "e", "o"}));
  EXPECT_EQ(spans.at("b"), OneLine({Pos(text, "$b"), 2}));
  EXPECT_EQ(spans.at("o"), OneLine({Pos(text, "$o"), 2}));

  GqlParamMap params;
  params.emplace("a", GqlParamValue{std::string("x")});
  params.emplace("b", GqlParamValue{std::string("y")});
  params.emplace("e", GqlParamValue{GqlParamMapEntries{}});
  params.emplace("unused", GqlParamValue{true});
  // "unused" is present and "o" is not, so binding fails on the missing one with a parameter error
  // at $o.
  auto missing = gql_bind_graph_type_params(statement, params, GqlExecutionOptions{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::GqlParameter);
  EXPECT_EQ(missing.error().name(), "o");
  EXPECT_EQ(missing.error().message(), "missing parameter '$o'");
  EXPECT_EQ(missing.error().span(), OneLine({Pos(text, "$o"), 2}));

  params.emplace("o", GqlParamValue{GqlParamMapEntries{}});
  auto bound = gql_bind_graph_type_params(statement, params, GqlExecutionOptions{});
  ASSERT_TRUE(bound) << bound.error().debug_repr();
  // Only the four referenced names are bound; the extra "unused" entry is dropped.
  EXPECT_EQ(bound->size(), 4u);
  EXPECT_FALSE(bound->contains("unused"));
  auto command = gql_lower_graph_type_items(statement, *bound);
  ASSERT_TRUE(command) << command.error().debug_repr();
  const auto& alter = std::get<GqlGraphTypeAlterCommand>(*command);
  // Enum values keep their written order, [$b, $a] gives y then x.
  EXPECT_EQ(alter.graph_schema->node_schemas[0].second.key->enum_values, (std::vector<std::string>{"y", "x"}));

  // A parameter inside an expression the lowering refuses is still reported missing at its own reference.
  for (const std::string nested : {"ALTER CURRENT GRAPH TYPE ADD {NODE N = {key: size($z)}}",
                                   "CHECK CURRENT GRAPH TYPE SET {} OPTIONS {chunk_size: CASE WHEN true THEN $z END}",
                                   "ALTER CURRENT GRAPH TYPE ADD {NODE N = {key: [1 + $z]}}"}) {
    // Binding walks into size(), CASE and arithmetic that lowering would refuse, so the missing $z
    // is reported by binding, with its own span.
    auto unbound = gql_bind_graph_type_params(ParseGraphType(nested), GqlParamMap{}, GqlExecutionOptions{});
    ASSERT_FALSE(unbound) << nested;
    EXPECT_EQ(unbound.error().name(), "z");
    EXPECT_EQ(unbound.error().span(), OneLine({Pos(nested, "$z"), 2})) << nested;
  }

  // The caller's limits apply to the bound values.
  GqlExecutionOptions tight;
  // A one-byte parameter limit is exceeded by the bound values, which gives a parameter error
  // rather than a semantic one.
  tight.max_param_bytes = 1;
  auto limited = gql_bind_graph_type_params(statement, params, tight);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ErrorKind::GqlParameter);
}

}  // namespace
}  // namespace velvaroot
