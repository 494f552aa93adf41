// Graph-type statements: the trees of ALTER, CHECK, DROP and SHOW with their schema blocks and OPTIONS,
// and every refusal with its message and place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gql/gql_ast_builders.hpp"
#include "gql/gql_parse_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// Builds the expected schema item: the flag is true for EDGE and false for NODE, the label goes
// through Id, and the trailing member is left empty-initialised.
GqlSchemaItem SchemaItem(bool edge, std::string label, GqlMapOrParameter value) {
  return GqlSchemaItem{edge, Id(std::move(label)), std::move(value), {}};
}
// The name is stored without the dollar sign, so the text `$a` is expected as PVal("a").
GqlMapOrParameter PVal(std::string name) {
  return GqlMapParameter{std::move(name), {}};
}

// The expected tree comes from a factory that the loop calls once per case, so every comparison
// gets a freshly built statement.
struct ShapeCase {
  std::string text;
  std::function<GqlGraphTypeStatement()> expected;
};

// Each text must parse as a Schema statement whose graph-type body matches the expected tree once
// both sides go through Stripped.
TEST(GqlParseGraphType, StatementShapes) {
  using A = GqlGraphTypeAction;
  const std::vector<ShapeCase> cases = {
      {"alter current graph type add {node Person = {key: {type: 'string'}}}",
       [] {
         GqlGraphTypeAlter a;
         // The "ADD {}" case below expects a default GqlGraphTypeAlter with no action set, so Add
         // must be the default action.
         a.action = A::Add;
         a.items.push_back(
             SchemaItem(false, "Person", MapLit(Entry("key", Map(MapLit(Entry("type", Str("string"))))))));
         return GqlGraphTypeStatement{std::move(a)};
       }},
      {"ALTER CURRENT GRAPH TYPE ADD {}", [] { return GqlGraphTypeStatement{GqlGraphTypeAlter{}}; }},
      {"ALTER CURRENT GRAPH TYPE SET {NODE A = $a, EDGE T = {}} OPTIONS {chunk_size: 100}",
       [] {
         GqlGraphTypeAlter a;
         a.action = A::Set;
         a.items.push_back(SchemaItem(false, "A", PVal("a")));
         // `EDGE T = {}` gives an empty map literal, not a parameter, and the flag true marks the
         // edge.
         a.items.push_back(SchemaItem(true, "T", GqlMapLiteral{}));
         // OPTIONS holds its own map, separate from the schema items.
         a.options = MapLit(Entry("chunk_size", Int(100)));
         return GqlGraphTypeStatement{std::move(a)};
       }},
      {"ALTER CURRENT GRAPH TYPE ADD {NODE 'My Label' = {}} OPTIONS $opts",
       [] {
         // No action is set here although the text says ADD; this relies on Add being the default.
         GqlGraphTypeAlter a;
         // The quoted label keeps its space and becomes a plain identifier, with no quotes kept.
         a.items.push_back(SchemaItem(false, "My Label", GqlMapLiteral{}));
         // OPTIONS may also be a parameter reference instead of a map.
         a.options = PVal("opts");
         return GqlGraphTypeStatement{std::move(a)};
       }},
      {"ALTER CURRENT GRAPH TYPE DROP {NODE A, EDGE T}",
       [] {
         GqlGraphTypeAlter a;
         a.action = A::Drop;
         // Drop items carry only the NODE or EDGE flag and a label, with no value.
         a.drop_items.push_back(GqlSchemaDropItem{false, Id("A"), {}});
         a.drop_items.push_back(GqlSchemaDropItem{true, Id("T"), {}});
         return GqlGraphTypeStatement{std::move(a)};
       }},
      {"CHECK CURRENT GRAPH TYPE SET {EDGE T = $t}",
       [] {
         GqlGraphTypeCheck c;
         // CHECK records SET as a flag, so the "check ... add" case, which expects a default
         // GqlGraphTypeCheck, shows that false means ADD.
         c.set = true;
         c.items.push_back(SchemaItem(true, "T", PVal("t")));
         return GqlGraphTypeStatement{std::move(c)};
       }},
      {"check current graph type add {}", [] { return GqlGraphTypeStatement{GqlGraphTypeCheck{}}; }},
      {"DROP CURRENT GRAPH TYPE", [] { return GqlGraphTypeStatement{GqlGraphTypeDropCurrent{}}; }},
      {"DROP CURRENT GRAPH TYPE;", [] { return GqlGraphTypeStatement{GqlGraphTypeDropCurrent{}}; }},
      {"SHOW CURRENT GRAPH TYPE",
       [] { return GqlGraphTypeStatement{GqlGraphTypeShow{GqlShowCurrentGraphType{}, {}}}; }},
      {"SHOW NODE SCHEMAS", [] { return GqlGraphTypeStatement{GqlGraphTypeShow{GqlShowNodeSchemas{}, {}}}; }},
      {"show edge schemas", [] { return GqlGraphTypeStatement{GqlGraphTypeShow{GqlShowEdgeSchemas{}, {}}}; }},
      {"SHOW NODE SCHEMA Person",
       [] { return GqlGraphTypeStatement{GqlGraphTypeShow{GqlShowNodeSchema{Id("Person")}, {}}}; }},
      {"SHOW EDGE SCHEMA 'KNOWS'",
       [] { return GqlGraphTypeStatement{GqlGraphTypeShow{GqlShowEdgeSchema{Id("KNOWS")}, {}}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = gql_parse(c.text, Limits());
    // On a failed parse, the error's debug form is printed before the remaining steps are skipped.
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    EXPECT_EQ(got->kind, GqlStatementKind::Schema);
    // get_if turns a body of the wrong kind into an assertion failure rather than an exception.
    const auto* statement = std::get_if<GqlGraphTypeStatement>(&got->body);
    ASSERT_NE(statement, nullptr);
    EXPECT_TRUE(gql_eq(Stripped(gql_clone(*statement)), Stripped(c.expected())));
  }
}

TEST(GqlParseGraphType, SpansAndParameters) {
  const std::string text = "ALTER CURRENT GRAPH TYPE SET {NODE A = $a, EDGE T = {k: $k}} OPTIONS {n: $o};";
  auto got = gql_parse(text, Limits());
  ASSERT_TRUE(got.has_value());
  const auto& alter = std::get<GqlGraphTypeAlter>(std::get<GqlGraphTypeStatement>(got->body));
  // The span starts at 0 and its length is the offset of ';', so the trailing semicolon is not
  // part of the statement.
  EXPECT_EQ(alter.span, OneLine({0, Pos(text, ";")}));
  EXPECT_EQ(got->span, alter.span);
  // The item span covers exactly "A = $a", which is 6 characters: label, '=' and value.
  EXPECT_EQ(alter.items[0].span, OneLine({Pos(text, "A ="), 6}));
  // The parameter span includes the dollar sign: "$a" is 2 characters.
  EXPECT_EQ(std::get<GqlMapParameter>(alter.items[0].value).span, OneLine({Pos(text, "$a"), 2}));
  auto params = gql_parse_collect_params(text, Limits());
  ASSERT_TRUE(params.has_value());
  // Names come without '$'; a, k, o is both their text order and their alphabetical order.
  EXPECT_EQ(*params, (std::vector<std::string>{"a", "k", "o"}));
}

TEST(GqlParseGraphType, Refusals) {
  struct Case {
    std::string text;
    std::string message;
    // Combined with an empty needle, the expected length below becomes 0.
    std::string needle;  // empty: the end of the text
    // Which occurrence of the needle to use, counting from 0; e.g. `{NODE A = {},}` with "}" and 1
    // points at the brace after the trailing comma, not the one closing the inner map.
    int nth = 0;
    // A negative length means the needle's own length; "DROP {A}" uses the needle "A}" to avoid
    // the A in ALTER and GRAPH, then length 1 to mark only the A.
    int length = -1;
  };
  const std::string alter = "ALTER CURRENT GRAPH TYPE ";
  const std::vector<Case> cases = {
      {alter + "DROP {NODE A} OPTIONS {}", "unexpected token after schema statement", "OPTIONS"},
      {alter + "REPLACE {}", "expected ADD, SET, or DROP after GRAPH TYPE", "REPLACE"},
      {"CHECK CURRENT GRAPH TYPE DROP {NODE A}", "expected ADD or SET after GRAPH TYPE", "DROP"},
      {alter + "ADD {NODE A = {},}", "expected NODE or EDGE schema item", "}", 1},
      {alter + "ADD {NODE A {}}", "expected '=' after node schema label", "{", 1},
      {alter + "ADD {EDGE T {}}", "expected '=' after edge schema label", "{", 1},
      {alter + "ADD {NODE A = [1]}", "expected node schema map or parameter", "["},
      {alter + "ADD {EDGE T = 1}", "expected edge schema map or parameter", "1"},
      {alter + "ADD {NODE match = {}}", "expected node schema label", "match"},
      {alter + "ADD {EDGE = {}}", "expected edge schema label", "="},
      {alter + "ADD {LABEL A = {}}", "expected NODE or EDGE schema item", "LABEL"},
      {alter + "ADD NODE A = {}", "expected '{' to start schema block", "NODE"},
      {alter + "ADD {NODE A = {} NODE B = {}}", "expected '}' to close schema block", "NODE", 1},
      {alter + "ADD {} OPTIONS [1]", "expected OPTIONS map or parameter", "["},
      {alter + "DROP NODE A", "expected '{' to start schema drop block", "NODE"},
      {alter + "DROP {NODE A = {}}", "expected '}' to close schema drop block", "="},
      {alter + "DROP {A}", "expected NODE or EDGE schema drop item", "A}", 0, 1},
      {"DROP CURRENT GRAPH TYPE; SHOW CURRENT GRAPH TYPE", "multiple statements are not supported", ";"},
      {"SHOW CURRENT USER", "expected GRAPH after CURRENT", "USER"},
      {"SHOW CURRENT GRAPH", "expected TYPE after GRAPH", ""},
      {"SHOW NODE SCHEMA", "expected node schema label", ""},
      {"SHOW EDGE SCHEMA 1", "expected edge schema label", "1"},
      {"SHOW NODE SCHEMAS Person", "unexpected token after schema statement", "Person"},
      {"ALTER CURRENT GRAPH TYPE ADD {NODE A = {a: }}", "expected expression", "}"},
  };
  for (const auto& c : cases) {
    auto got = gql_parse(c.text, Limits());
    // A case that wrongly parses is reported with its text and then skipped, so error() is never
    // called on a success.
    EXPECT_FALSE(got.has_value()) << c.text;
    if (got) continue;
    // An empty needle means the error sits at the end of the text, e.g. "SHOW CURRENT GRAPH"
    // reports at offset 18.
    const std::uint64_t offset = c.needle.empty() ? c.text.size() : Pos(c.text, c.needle, c.nth);
    const std::uint64_t length = c.length >= 0 ? c.length : c.needle.size();
    ExpectError(got.error(), Parse(c.message, {offset, length}), c.text);
  }
}

}  // namespace
}  // namespace velvaroot
