// Property-index statements: the trees CREATE, DROP and SHOW build, their spans, and every refusal with its
// exact message and place.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/index_declaration.hpp"
#include "gql/gql_ast_builders.hpp"
#include "gql/gql_parse_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// Builds an expected index target from the target kind, the pattern variable, the single label and
// the ordered ON fields.
GqlIndexTarget Target(GqlIndexTargetKind kind, std::string variable, std::string label,
                      std::vector<GqlIndexField> fields) {
  GqlIndexTarget t;
  t.target_kind = kind;
  t.variable = Id(std::move(variable));
  t.label = Id(std::move(label));
  t.fields = std::move(fields);
  return t;
}
// A plain `var.key` field, e.g. `n.name` becomes PropField("n", "name").
GqlIndexField PropField(std::string variable, std::string key) {
  return GqlIndexPropertyField{Id(std::move(variable)), Id(std::move(key))};
}
// A metadata-function field such as `weight(n)`, holding the function and its variable.
GqlIndexField MetaField(GqlMetadataFunction f, std::string variable) {
  return GqlIndexMetadataField{f, Id(std::move(variable))};
}
// An endpoint field: `id(startNode(r))` becomes EndField(GqlEndpoint::Start, "r"), and endNode
// maps to End.
GqlIndexField EndField(GqlEndpoint e, std::string variable) {
  return GqlIndexEndpointField{e, Id(std::move(variable))};
}

// Pairs each text with a factory for its expected index statement, which the loop calls once per
// case.
struct ShapeCase {
  std::string text;
  std::function<GqlIndexStatement()> expected;
};

// Each text must parse as an Index statement whose tree matches the expected one once both are
// stripped.
TEST(GqlParseIndex, StatementShapes) {
  using K = GqlIndexTargetKind;
  using M = GqlMetadataFunction;
  const std::vector<ShapeCase> cases = {
      {"CREATE PROPERTY INDEX FOR (n:Person) ON (n.name) KIND EQUALITY",
       [] {
         // The trailing empty member is the same default that the other create and drop cases use.
         return GqlIndexCreate{
             Target(K::Node, "n", "Person", {PropField("n", "name")}), SecondaryIndexKind::Equality, {}};
       }},
      {"create property index for (n:Person) on (n.name) kind equality;",
       [] {
         return GqlIndexCreate{
             Target(K::Node, "n", "Person", {PropField("n", "name")}), SecondaryIndexKind::Equality, {}};
       }},
      {"DROP PROPERTY INDEX FOR ()-[r:KNOWS]-() ON (r.since, id(startNode(r))) KIND RANGE",
       [] {
         return GqlIndexDrop{
             Target(K::Edge, "r", "KNOWS", {PropField("r", "since"), EndField(GqlEndpoint::Start, "r")}),
             SecondaryIndexKind::Range,
             {}};
       }},
      {"CREATE PROPERTY INDEX FOR (n:'My Label') ON (n.'first name', Weight(n), ID(n), elementKey(n)) KIND range",
       [] {
         // Quoted label and key keep their spaces; `Weight`, `ID` and `elementKey` show that
         // function names match without regard to case.
         return GqlIndexCreate{Target(K::Node, "n", "My Label",
                                      {PropField("n", "first name"), MetaField(M::Weight, "n"), MetaField(M::Id, "n"),
                                       MetaField(M::ElementKey, "n")}),
                               SecondaryIndexKind::Range,
                               {}};
       }},
      {"CREATE PROPERTY INDEX FOR ()-[e:T]-() ON (validFrom(e), validto(e), id(ENDNODE(e)), createdAt(e)) KIND "
       "EQUALITY",
       [] {
         // `validto` and `ENDNODE` again vary in case; fields keep the order they are written in.
         return GqlIndexCreate{Target(K::Edge, "e", "T",
                                      {MetaField(M::ValidFrom, "e"), MetaField(M::ValidTo, "e"),
                                       EndField(GqlEndpoint::End, "e"), MetaField(M::CreatedAt, "e")}),
                               SecondaryIndexKind::Equality,
                               {}};
       }},
      // The field's variable need not be the target's: that is for the lowering to refuse.
      {"CREATE PROPERTY INDEX FOR (n:P) ON (m.x) KIND EQUALITY",
       [] {
         return GqlIndexCreate{Target(K::Node, "n", "P", {PropField("m", "x")}), SecondaryIndexKind::Equality, {}};
       }},
      {"SHOW PROPERTY INDEXES", [] { return GqlIndexShow{GqlIndexShowScope::All, {}}; }},
      {"SHOW PROPERTY INDEX", [] { return GqlIndexShow{GqlIndexShowScope::All, {}}; }},
      {"show node property indexes", [] { return GqlIndexShow{GqlIndexShowScope::Node, {}}; }},
      {"SHOW EDGE PROPERTY INDEXES;", [] { return GqlIndexShow{GqlIndexShowScope::Edge, {}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = gql_parse(c.text, Limits());
    ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
    // Index statements report their own kind, distinct from the graph-type Schema kind.
    EXPECT_EQ(got->kind, GqlStatementKind::Index);
    const auto* index = std::get_if<GqlIndexStatement>(&got->body);
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(gql_eq(Stripped(gql_clone(*index)), Stripped(c.expected())));
  }
}

TEST(GqlParseIndex, Spans) {
  const std::string text = "CREATE PROPERTY INDEX FOR (n:L) ON (n.a, n.b) KIND RANGE;";
  auto got = gql_parse(text, Limits());
  ASSERT_TRUE(got.has_value());
  const auto& create = std::get<GqlIndexCreate>(std::get<GqlIndexStatement>(got->body));
  // The span stops just before ';', so its length equals the offset of the semicolon.
  EXPECT_EQ(create.span, OneLine({0, Pos(text, ";")}));
  EXPECT_EQ(got->span, create.span);
  // The target span runs from "(n:L)" up to " KIND", so it covers the ON field list as well:
  // "(n:L) ON (n.a, n.b)".
  EXPECT_EQ(create.target.span, OneLine({Pos(text, "(n:L)"), Pos(text, " KIND") - Pos(text, "(n:L)")}));
  // The field-list span includes both parentheses: "(n.a, n.b)" is 10 characters.
  EXPECT_EQ(create.target.fields_span, OneLine({Pos(text, "(n.a"), 10}));
  // Searching for "L)" finds the label itself rather than the L in "PROPERTY INDEX"; length 1
  // keeps only the L.
  EXPECT_EQ(create.target.label.span, OneLine({Pos(text, "L)"), 1}));
  const auto& key = std::get<GqlIndexPropertyField>(create.target.fields[1]).key;
  // Fields keep their text order, so index 1 is `n.b`, and its key span is just the "b".
  EXPECT_EQ(key.span, OneLine({Pos(text, "b)"), 1}));

  const std::string show = "SHOW NODE PROPERTY INDEXES";
  auto shown = gql_parse(show, Limits());
  ASSERT_TRUE(shown.has_value());
  // With no semicolon, the span covers the whole text.
  EXPECT_EQ(shown->span, OneLine({0, show.size()}));
}

struct ErrorCase {
  std::string text;
  ExpectedError error;
};

TEST(GqlParseIndex, Refusals) {
  const std::string c = "CREATE PROPERTY INDEX FOR ";
  // Nine property fields, one more than the largest accepted list, as the eight-field test below
  // shows.
  const std::string nine = "(n.a, n.b, n.c, n.d, n.e, n.f, n.g, n.h, n.i)";
  // Messages from the field-list rules carry this prefix; target and syntax errors do not.
  const std::string ddl = "GQL index DDL error: ";
  const std::string param = "parameters are not allowed in GQL index DDL";
  // Converts a needle into the place of the expected error: the offset of its nth occurrence, with
  // the needle's length unless a length is given.
  auto at = [](const std::string& text, const std::string& needle, int nth = 0, int length = -1) {
    return At{Pos(text, needle, nth), length < 0 ? needle.size() : static_cast<std::uint64_t>(length)};
  };
  std::vector<ErrorCase> cases;
  // An empty needle puts the error at the end of the text with length 0.
  auto add_parse = [&](std::string text, std::string message, std::string needle, int nth = 0, int length = -1) {
    const At where = needle.empty() ? At{text.size(), 0} : at(text, needle, nth, length);
    cases.push_back({text, Parse(std::move(message), where)});
  };
  // Unsupported cases always point at the first occurrence of the needle, with the needle's full
  // length.
  auto add_unsupported = [&](std::string text, std::string feature, std::string message, std::string needle) {
    const At where = at(text, needle);
    cases.push_back({text, Unsupported(std::move(feature), std::move(message), where)});
  };
  // "(n" with length 1 marks the '(' where FOR was expected.
  add_parse("CREATE PROPERTY INDEX (n:L) ON (n.a) KIND RANGE", "expected FOR after PROPERTY INDEX", "(n", 0, 1);
  add_parse(c + "n:L ON (n.a) KIND RANGE", "expected index target pattern after FOR", "n:", 0, 1);
  add_parse(c + "(n:Match) ON (n.a) KIND RANGE", "expected node property index label", "Match");
  // The second ':' (nth 1) is where the extra label B starts.
  add_parse(c + "(n:A:B) ON (n.a) KIND RANGE", "node property index target supports exactly one label", ":", 1);
  add_parse(c + "(n:A|B) ON (n.a) KIND RANGE", "expected ')' after node property index target", "|");
  // The first ')' in the text closes the label-less target.
  add_parse(c + "(n) ON (n.a) KIND RANGE", "node property index target requires exactly one label", ")");
  add_parse(c + "(:L) ON (n.a) KIND RANGE", "node property index target requires a variable", ":");
  add_parse(c + "(n {a: 1}) ON (n.a) KIND RANGE", "node property index target must not include a property map", "{");
  add_parse(c + "(n:L {a: 1}) ON (n.a) KIND RANGE", "node property index target must not include a property map", "{");
  add_unsupported(c + "(n:L WHERE n.a = 1) ON (n.a) KIND RANGE", "node property index target predicates",
                  "node property index target predicates are not supported", "WHERE");
  add_parse(c + "($n:L) ON (n.a) KIND RANGE", param, "$");
  add_parse(c + "(n:$L) ON (n.a) KIND RANGE", param, "$");
  add_parse(c + "(n:L) (n.a) KIND RANGE", "expected ON after index target", "(n.a", 0, 1);
  // Only the '(' of the named left endpoint is marked.
  add_parse(c + "(a)-[r:T]-() ON (r.a) KIND RANGE",
            "edge property index target endpoints must be empty anonymous nodes", "(a)", 0, 1);
  add_unsupported(c + "()-[r:T]->() ON (r.a) KIND RANGE", "directed edge property index target",
                  "edge property index target must be undirected: use ()-[r:Label]-()", "->");
  add_unsupported(c + "()<-[r:T]-() ON (r.a) KIND RANGE", "directed edge property index target",
                  "edge property index target must be undirected: use ()-[r:Label]-()", "<-");
  add_unsupported(c + "()-[r:T*1..2]-() ON (r.a) KIND RANGE", "variable-length edge property index target",
                  "variable-length edge property index targets are not supported", "*");
  add_unsupported(c + "()-[r:T WHERE r.a > 1]-() ON (r.a) KIND RANGE", "edge property index target predicates",
                  "edge property index target predicates are not supported", "WHERE");
  // A lone `()` is read as the start of an edge target, so the error falls on ON where '-' was
  // expected.
  add_parse(c + "() ON (r.a) KIND RANGE", "expected '-' after edge property index endpoint", "ON");
  add_parse(c + "()-(r:T)-() ON (r.a) KIND RANGE", "expected '[' to start edge property index relationship target",
            "(r", 0, 1);
  add_parse(c + "()-[:T]-() ON (r.a) KIND RANGE", "edge property index target requires a relationship variable", ":");
  add_parse(c + "()-[r]-() ON (r.a) KIND RANGE", "edge property index target requires exactly one relationship label",
            "]");
  add_parse(c + "()-[r:T|U]-() ON (r.a) KIND RANGE",
            "edge property index target supports exactly one relationship label", "|");
  add_parse(c + "()-[r:T {a: 1}]-() ON (r.a) KIND RANGE", "edge property index target must not include a property map",
            "{");
  add_parse(c + "()-[r:]-() ON (r.a) KIND RANGE", "expected edge property index label", "]");
  // The first ')' belongs to the left endpoint, so nth 1 marks the ')' that wrongly closes the
  // bracket.
  add_parse(c + "()-[r:T)-() ON (r.a) KIND RANGE", "expected ']' after edge property index relationship target", ")",
            1);
  // The second "()" is the right endpoint that follows `]` without a dash; only its '(' is marked.
  add_parse(c + "()-[r:T]() ON (r.a) KIND RANGE", "expected '-' after edge property index relationship target", "()", 1,
            1);
  add_parse(c + "()-[r:T]-[] ON (r.a) KIND RANGE", "expected empty endpoint node in edge property index target", "[]",
            0, 1);
  add_parse(c + "(n:L) ON n.a KIND RANGE", "expected '(' after ON", "n.a", 0, 1);
  // The first ')' closes the target, so nth 1 marks the ')' of the empty field list; the
  // trailing-comma case below is refused at the same place.
  add_parse(c + "(n:L) ON () KIND RANGE", ddl + "index ON field list must contain 1 to 8 fields", ")", 1);
  add_parse(c + "(n:L) ON (n.a,) KIND RANGE", ddl + "index ON field list must contain 1 to 8 fields", ")", 1);
  // Nine fields are refused at the closing ')' of the list, not at the ninth field.
  add_parse(c + "(n:L) ON " + nine + " KIND RANGE", ddl + "compound secondary indexes support at most 8 fields", ")",
            1);
  add_parse(c + "(n:L) ON (labels(n)) KIND RANGE", ddl + "labels is not a supported scalar index field", "labels");
  add_parse(c + "(n:L) ON (foo(n)) KIND RANGE", ddl + "unsupported metadata function 'foo' in index ON field list",
            "foo");
  // The argument is checked before the function name, so `foo(1)` reports the missing variable
  // rather than an unknown function.
  add_parse(c + "(n:L) ON (foo(1)) KIND RANGE", "expected variable in index metadata function", "1");
  // A missing ')' after the last field is reported at KIND with the field-list message.
  add_parse(c + "(n:L) ON (weight(n) KIND RANGE", "expected ')' after index ON field list", "KIND");
  add_parse(c + "(n:L) ON (weight(n, m)) KIND RANGE", "expected ')' after index metadata function variable", ",");
  add_parse(c + "()-[r:T]-() ON (elementKey(r)) KIND RANGE",
            ddl + "elementKey metadata is valid only for node property indexes", "elementKey");
  add_parse(c + "(n:L) ON (validTo(n)) KIND RANGE", ddl + "validity metadata is valid only for edge property indexes",
            "validTo");
  add_parse(c + "(n:L) ON (id(endNode(n))) KIND RANGE",
            ddl + "endpoint metadata functions are valid only for edge property indexes", "endNode");
  add_parse(c + "()-[r:T]-() ON (id(startNode(1))) KIND RANGE", "expected variable in endpoint metadata function", "1");
  add_parse(c + "()-[r:T]-() ON (id(startNode(r) KIND RANGE", "expected ')' after id(endpoint) metadata function",
            "KIND");
  // "n)" matches only the bare field, because the target is written "(n:L)"; length 1 marks just
  // the n.
  add_parse(c + "(n:L) ON (n) KIND RANGE", "expected index field", "n)", 0, 1);
  add_parse(c + "(n:L) ON (n.$k) KIND RANGE", param, "$");
  add_parse(c + "(n:L) ON ($k) KIND RANGE", param, "$");
  add_parse(c + "(n:L) ON (n.a, $k) KIND RANGE", param, "$");
  // `end` is refused as a field variable at this position; the SET test in the mutation file
  // accepts `end` as a property key.
  add_parse(c + "(n:L) ON (end.a) KIND RANGE", "expected variable in index ON property reference", "end");
  add_parse(c + "(n:L) ON (n.1) KIND RANGE", "expected property key after '.'", "1");
  add_parse(c + "(n:L) ON (n.a) RANGE", "expected KIND after index target", "RANGE");
  add_parse(c + "(n:L) ON (n.a) KIND $k", param, "$");
  add_parse(c + "(n:L) ON (n.a) KIND hash",
            "unsupported property index kind 'hash'; supported kinds are equality and range", "hash");
  add_parse(c + "(n:L) ON (n.a) KIND 3", "expected property index kind", "3");
  // With nothing after KIND, the error sits at the end of the text.
  add_parse(c + "(n:L) ON (n.a) KIND", "expected property index kind", "");
  // Index statements take no OPTIONS clause, unlike graph-type ALTER.
  add_parse(c + "(n:L) ON (n.a) KIND RANGE OPTIONS {}", "unexpected token after index statement", "OPTIONS");
  add_parse(c + "(n:L) ON (n.a) KIND RANGE; MATCH (n) RETURN n", "multiple statements are not supported", ";");
  add_parse("SHOW PROPERTY INDEXES extra", "unexpected token after index statement", "extra");
  for (const auto& e : cases) {
    auto got = gql_parse(e.text, Limits());
    // ASSERT_FALSE ends the test at the first text that wrongly parses, so error() is only read on
    // failures.
    ASSERT_FALSE(got.has_value()) << e.text;
    ExpectError(got.error(), e.error, e.text);
  }
}

// Eight fields is the largest accepted list; together with the nine-field refusal this pins the
// boundary.
TEST(GqlParseIndex, EightFieldsAreAccepted) {
  auto got =
      gql_parse("CREATE PROPERTY INDEX FOR (n:L) ON (n.a, n.b, n.c, n.d, n.e, n.f, n.g, n.h) KIND RANGE", Limits());
  ASSERT_TRUE(got.has_value()) << got.error().debug_repr();
  EXPECT_EQ(std::get<GqlIndexCreate>(std::get<GqlIndexStatement>(got->body)).target.fields.size(), 8u);
  // No parameters in an index statement.
  auto params = gql_parse_collect_params("SHOW PROPERTY INDEXES", Limits());
  ASSERT_TRUE(params.has_value());
  EXPECT_TRUE(params->empty());
}

}  // namespace
}  // namespace velvaroot
