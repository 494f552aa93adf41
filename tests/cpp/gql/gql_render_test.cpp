// Expression text in plans, default column names, reserved aliases, scalar function names and the
// id(startNode(x)) shape, each as a table of trees and the exact text or answer they give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gql/gql_ast_builders.hpp"
#include "gql/check/render.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// Each case pairs the exact text a tree must give with a builder, so the tree is made fresh at the
// moment it is checked.
struct TextCase {
  std::string text;  // the expected rendering
  std::function<GqlExpr()> build;
};

// The renderer prints trees flatly. It adds no parentheses, prints a float with an integral value
// without a fraction, and uses double quotes with backslash escapes for strings. It reduces list
// literals, map literals and EXISTS to the fixed words "list", "map" and "EXISTS subquery" instead
// of their contents.
TEST(GqlRenderTest, EveryExpressionKindRendersAsExplainShowsIt) {
  const std::vector<TextCase> cases = {
      {"null", [] { return Null(); }},
      {"true", [] { return Bool(true); }},
      {"false", [] { return Bool(false); }},
      {"-9223372036854775808", [] { return Int(std::numeric_limits<std::int64_t>::min()); }},
      {"3", [] { return Float(3.0); }},
      {"0.5", [] { return Float(0.5); }},
      {"\"it's\"", [] { return Str("it's"); }},
      {"\"say \\\"hi\\\"\"", [] { return Str("say \"hi\""); }},
      {"$limit", [] { return Param("limit"); }},
      {"n", [] { return Var("n"); }},
      {"n.a.b", [] { return Prop(Prop("n", "a"), "b"); }},
      {"NOT x", [] { return Not(Var("x")); }},
      {"-x", [] { return Neg(Var("x")); }},
      {"-1", [] { return Neg(Int(1)); }},
      // (a + b) * c: no parentheses are added, so the grouping does not show.
      {"a + b * c", [] { return Bin(GqlBinaryOp::Mul, Bin(GqlBinaryOp::Add, Var("a"), Var("b")), Var("c")); }},
      {"a + b * c", [] { return Bin(GqlBinaryOp::Add, Var("a"), Bin(GqlBinaryOp::Mul, Var("b"), Var("c"))); }},
      {"NOT a OR b", [] { return Not(Bin(GqlBinaryOp::Or, Var("a"), Var("b"))); }},
      {"x IS NULL", [] { return IsNull(Var("x")); }},
      {"x IS NOT NULL", [] { return IsNull(Var("x"), true); }},
      {"toString(n.x)", [] { return Call("toString", Vec<GqlExpr>(Prop("n", "x"))); }},
      {"coalesce(a, 1, \"z\")", [] { return Call("coalesce", Vec<GqlExpr>(Var("a"), Int(1), Str("z"))); }},
      {"rand()", [] { return Call("rand"); }},
      {"count(*)", [] { return Agg(GqlAggregateFunction::Count, std::nullopt); }},
      {"count(DISTINCT n.x)", [] { return Agg(GqlAggregateFunction::Count, Prop("n", "x"), true); }},
      {"collect(n)", [] { return Agg(GqlAggregateFunction::Collect, Var("n")); }},
      {"avg(n.a + 1)", [] { return Agg(GqlAggregateFunction::Avg, Bin(GqlBinaryOp::Add, Prop("n", "a"), Int(1))); }},
      {"EXISTS subquery", [] { return Exists(Block({})); }},
      {"CASE WHEN x THEN 1 ELSE 2 END",
       [] { return Case(std::nullopt, Vec<GqlCaseBranch>(When(Var("x"), Int(1))), Int(2)); }},
      {"CASE n.k WHEN 1 THEN \"one\" WHEN 2 THEN \"two\" END",
       [] {
         // A simple CASE has an operand after CASE. With no ELSE branch (std::nullopt), the text
         // ends after the last WHEN branch with no ELSE clause.
         return Case(Prop("n", "k"), Vec<GqlCaseBranch>(When(Int(1), Str("one")), When(Int(2), Str("two"))),
                     std::nullopt);
       }},
      {"list", [] { return List(Vec<GqlExpr>(Int(1), Int(2))); }},
      {"map", [] { return Map(MapLit(Entry("k", Int(1)))); }},
      {"size(list) > 0 AND n.name STARTS WITH $p",
       [] {
         // The empty list passed to size still renders as the word "list". AND joins the two
         // comparisons with no grouping marks, as in the arithmetic cases above.
         return Bin(GqlBinaryOp::And, Bin(GqlBinaryOp::Gt, Call("size", Vec<GqlExpr>(List({}))), Int(0)),
                    Bin(GqlBinaryOp::StartsWith, Prop("n", "name"), Param("p")));
       }},
  };
  // Each case builds its tree and renders it once with gql_render_expr, comparing the whole string
  // exactly.
  for (const TextCase& c : cases) EXPECT_EQ(gql_render_expr(c.build()), c.text);
}

// Each of the sixteen binary operators is placed between two plain variable operands. The expected
// text is the left operand, a space, the operator token, a space and the right operand.
TEST(GqlRenderTest, EveryBinaryOperatorHasItsText) {
  const std::vector<std::pair<GqlBinaryOp, std::string>> ops = {
      {GqlBinaryOp::Or, "a OR b"},
      {GqlBinaryOp::And, "a AND b"},
      {GqlBinaryOp::Add, "a + b"},
      {GqlBinaryOp::Sub, "a - b"},
      {GqlBinaryOp::Mul, "a * b"},
      {GqlBinaryOp::Div, "a / b"},
      {GqlBinaryOp::Eq, "a = b"},
      {GqlBinaryOp::Neq, "a <> b"},
      {GqlBinaryOp::Lt, "a < b"},
      {GqlBinaryOp::Le, "a <= b"},
      {GqlBinaryOp::Gt, "a > b"},
      {GqlBinaryOp::Ge, "a >= b"},
      {GqlBinaryOp::In, "a IN b"},
      {GqlBinaryOp::StartsWith, "a STARTS WITH b"},
      {GqlBinaryOp::EndsWith, "a ENDS WITH b"},
      {GqlBinaryOp::Contains, "a CONTAINS b"},
  };
  // Structured bindings give the operator and its expected text. Each operator gets its own
  // freshly built tree.
  for (const auto& [op, text] : ops) EXPECT_EQ(gql_render_expr(Bin(op, Var("a"), Var("b"))), text);
}

TEST(GqlRenderTest, StringsAreQuotedWithEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("t\tr\rn\nz\0", 8), "\"t\\tr\\rn\\nz\\0\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},                      // printable non-ASCII stays as it is
      {"e\xCC\x81", "\"e\\u{301}\""},                          // combining acute accent
      {"nb\xC2\xA0sp", "\"nb\\u{a0}sp\""},                     // no-break space is a space separator
      {"zw\xE2\x80\x8Bsp", "\"zw\\u{200b}sp\""},               // zero-width space is a format character
      {"ls\xE2\x80\xA8", "\"ls\\u{2028}\""},                   // line separator
      {"pua\xEE\x80\x80", "\"pua\\u{e000}\""},                 // private use
      {"emoji\xF0\x9F\x98\x80", "\"emoji\xF0\x9F\x98\x80\""},  // printable outside the BMP
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},                      // not UTF-8
      {"cut\xE2\x82", "\"cut\xEF\xBF\xBD\xEF\xBF\xBD\""},      // truncated sequence: one replacement per byte
      {"it's", "\"it's\""},
  };
  // The standalone escape helper and the renderer of a string literal must agree on every case.
  // The raw string is streamed on failure to show which one differed.
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(gql_escaped_string(raw), text) << raw;
    EXPECT_EQ(gql_render_expr(Str(raw)), text) << raw;
  }
}

// Floats are written in positional form without an exponent. 1e21 is written out in full with its
// 22 digits, and 1e-7 becomes 0.0000001. An integral value drops any fraction, as 2.0 gives "2".
TEST(GqlRenderTest, FloatTextIsShortestPositional) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {2.0, "2"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {0.30000000000000004, "0.30000000000000004"},
      {nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  // The same value is checked through three entry points: the float text helper, the expression
  // renderer and the default column name. All three must give identical text.
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(gql_float_text(value), text);
    EXPECT_EQ(gql_render_expr(Float(value)), text);
    EXPECT_EQ(gql_default_column_name(Float(value)), text);
  }
  // The largest and smallest magnitudes still read back exactly.
  for (double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
    // strtod reading the text back to the same double shows that the positional digits lose no
    // precision. This holds even for the largest finite double, near 1.8e308, and the smallest
    // denormal, near 4.9e-324, whose texts run to hundreds of characters.
    EXPECT_EQ(std::strtod(gql_float_text(v).c_str(), nullptr), v);
    // Even at these extremes the text contains no 'e', so no exponent form is ever used.
    EXPECT_EQ(gql_float_text(v).find('e'), std::string::npos);
  }
}

// Default column names keep the text of variables, parameters, property chains, literals and
// calls. Strings appear unquoted and unescaped. Any compound operator node becomes "expr", and
// list and map literals become "list" and "map". Inside a call or aggregate, each argument is
// reduced the same way, so sum(a + 1) gives "sum(expr)".
TEST(GqlRenderTest, DefaultColumnNames) {
  const std::vector<TextCase> cases = {
      {"n.name", [] { return Prop("n", "name"); }},
      {"n.a.b", [] { return Prop(Prop("n", "a"), "b"); }},
      {"count(*)", [] { return Agg(GqlAggregateFunction::Count, std::nullopt); }},
      {"count(DISTINCT n.x)", [] { return Agg(GqlAggregateFunction::Count, Prop("n", "x"), true); }},
      {"sum(expr)", [] { return Agg(GqlAggregateFunction::Sum, Bin(GqlBinaryOp::Add, Var("a"), Int(1))); }},
      {"toString(n.x)", [] { return Call("toString", Vec<GqlExpr>(Prop("n", "x"))); }},
      {"f(a, expr, a b, list)", [] { return Call("f", Vec<GqlExpr>(Var("a"), Neg(Var("b")), Str("a b"), List({}))); }},
      {"a b", [] { return Str("a b"); }},
      {"say \"hi\"", [] { return Str("say \"hi\""); }},
      {"null", [] { return Null(); }},
      {"true", [] { return Bool(true); }},
      {"-12", [] { return Int(-12); }},
      {"expr", [] { return Neg(Int(1)); }},  // a negative number written in the text is a Unary node
      {"expr", [] { return Bin(GqlBinaryOp::Add, Prop("n", "x"), Int(1)); }},
      {"expr", [] { return IsNull(Var("x")); }},
      {"expr", [] { return Exists(Block({})); }},
      {"expr", [] { return Case(std::nullopt, Vec<GqlCaseBranch>(When(Var("x"), Int(1))), std::nullopt); }},
      {"list", [] { return List(Vec<GqlExpr>(Int(1), Int(2))); }},
      {"map", [] { return Map(MapLit()); }},
      {"$limit", [] { return Param("limit"); }},
      {"n", [] { return Var("n"); }},
  };
  // Each tree is built fresh and passed by value to gql_default_column_name.
  for (const TextCase& c : cases) EXPECT_EQ(gql_default_column_name(c.build()), c.text);
}

// Reserved names are the exact names "__node" and "__edge" plus anything starting with "__gql_" or
// "__vr_". The prefix alone counts. The match is case-sensitive and anchored at the start, so
// "__nodes", "__Node", "__GQL_x" and "x__gql_" are all free.
TEST(GqlRenderTest, ReservedAliases) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"__node", true},  {"__edge", true},   {"__gql_x", true}, {"__gql_", true}, {"__vr_y", true},
      {"__vr_", true},   {"__nodes", false}, {"__Node", false}, {"__gq", false},  {"__vr", false},
      {"_gql_x", false}, {"__GQL_x", false}, {"node", false},   {"", false},      {"x__gql_", false},
  };
  // The name is streamed on failure so the failing row can be identified.
  for (const auto& [name, reserved] : cases) EXPECT_EQ(gql_is_reserved_alias(name), reserved) << name;
}

// Only the lowercase spellings are recognised: "Abs" and "toString" are refused. Graph accessors
// such as id, labels, type and the timestamp fields, the aggregate count and the empty string are
// not scalar function names.
TEST(GqlRenderTest, ScalarFunctionNames) {
  for (const char* name : {"abs", "ceil", "trim", "size", "head", "last", "floor", "round", "lower", "upper", "tofloat",
                           "coalesce", "tostring", "tointeger", "substring"}) {
    EXPECT_TRUE(gql_is_scalar_function_name(name)) << name;
  }
  for (const char* name : {"Abs", "toString", "id", "labels", "nodeids", "type", "length", "startnode", "weight",
                           "elementkey", "createdat", "updatedat", "validfrom", "validto", "count", ""}) {
    // Every name in this second list must be refused, including the empty string.
    EXPECT_FALSE(gql_is_scalar_function_name(name)) << name;
  }
}

// The matcher accepts an outer id call, with its name in any letter case, that has exactly one
// argument. That argument must be a startNode or endNode call, also in any case, applied to
// exactly one plain variable. A match reports which endpoint was named and the variable name.
TEST(GqlRenderTest, EndpointIdCallShape) {
  // what labels a failing row. An empty endpoint means the arguments must not match the shape.
  struct Case {
    const char* what;
    std::string name;
    std::function<std::vector<GqlExpr>()> args;
    std::optional<GqlEndpoint> endpoint;
  };
  // Wraps one inner call as the single outer argument, which is the shape every positive case
  // uses.
  auto inner = [](std::string fn, std::vector<GqlExpr> args) {
    return Vec<GqlExpr>(Call(std::move(fn), std::move(args)));
  };
  const std::vector<Case> cases = {
      {"ID(startNode(r))", "ID", [&] { return inner("startNode", Vec<GqlExpr>(Var("r"))); }, GqlEndpoint::Start},
      {"id(STARTNODE(r))", "id", [&] { return inner("STARTNODE", Vec<GqlExpr>(Var("r"))); }, GqlEndpoint::Start},
      {"Id(EndNode(r))", "Id", [&] { return inner("EndNode", Vec<GqlExpr>(Var("r"))); }, GqlEndpoint::End},
      {"id(startNode(r), 1)", "id",
       [&] {
         // Appending a second outer argument after the inner call breaks the single-argument rule
         // even though the inner call is valid.
         auto v = inner("startNode", Vec<GqlExpr>(Var("r")));
         v.push_back(Int(1));
         return v;
       },
       std::nullopt},
      {"id(startNode(r.x))", "id", [&] { return inner("startNode", Vec<GqlExpr>(Prop("r", "x"))); }, std::nullopt},
      {"id(startNode())", "id", [&] { return inner("startNode", {}); }, std::nullopt},
      {"id(startNode(r, s))", "id", [&] { return inner("startNode", Vec<GqlExpr>(Var("r"), Var("s"))); }, std::nullopt},
      {"id(node(r))", "id", [&] { return inner("node", Vec<GqlExpr>(Var("r"))); }, std::nullopt},
      {"idx(startNode(r))", "idx", [&] { return inner("startNode", Vec<GqlExpr>(Var("r"))); }, std::nullopt},
      {"id(r)", "id", [] { return Vec<GqlExpr>(Var("r")); }, std::nullopt},
      {"id(startNode($r))", "id", [&] { return inner("startNode", Vec<GqlExpr>(Param("r"))); }, std::nullopt},
  };
  for (const Case& c : cases) {
    // The arguments are built once, and the outer name and argument list are given to the matcher
    // separately.
    const std::vector<GqlExpr> args = c.args();
    const auto got = gql_match_endpoint_id_call(c.name, args);
    // ASSERT stops the row before c.endpoint is dereferenced when a match came back that was not
    // expected.
    ASSERT_EQ(got.has_value(), c.endpoint.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->endpoint, *c.endpoint) << c.what;
      // Every matching row names the variable r, so the reported variable is checked against that
      // fixed name.
      EXPECT_EQ(got->variable, "r") << c.what;
    }
  }
}

// Each alias kind maps to its capitalised enumerator name.
TEST(GqlRenderTest, AliasKindNames) {
  EXPECT_EQ(gql_alias_kind_name(GqlAliasKind::Node), "Node");
  EXPECT_EQ(gql_alias_kind_name(GqlAliasKind::Edge), "Edge");
  EXPECT_EQ(gql_alias_kind_name(GqlAliasKind::Path), "Path");
  EXPECT_EQ(gql_alias_kind_name(GqlAliasKind::Scalar), "Scalar");
}

}  // namespace
}  // namespace velvaroot
