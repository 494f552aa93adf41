// Schema map values: literals and parameters resolved into value trees with their source spans, map key
// checks, the typed readers, and the conversion to stored data values with the tagged uint and bytes forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gql/gql_schema_testing.hpp"
#include "gql/ddl/schema_value.hpp"

namespace velvaroot {
namespace {

using namespace gql_schema_testing;

// Puts expr as the only field, probe, of a node schema map literal. Resolving that map does not
// check its keys, so any expression can be probed and its spans found after "probe: ".
std::string Wrap(std::string_view expr) {
  return "ALTER CURRENT GRAPH TYPE ADD {NODE N = {probe: " + std::string(expr) + "}}";
}

// The `probe` value of Wrap(expr), resolved and converted to a stored value.
Result<PropValue> ProbeProp(const std::string& text, const GqlParamMap& params = {}) {
  // Parses the statement, resolves the first ADD item's map, and converts its single entry's
  // value. A refusal from resolution is passed through unchanged.
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  const GqlSchemaValueContext context{params};
  auto map = gql_schema_value_resolve(context, ItemsOf(statement).at(0).value, "node schema");
  if (!map) return fail(map.error());
  const auto& entries = std::get<GqlSchemaValue::Map>(map->v);
  EXPECT_EQ(entries.size(), 1u);
  return gql_schema_value_to_prop(entries.at(0).value);
}

// Builds the expected PropValue for a plain two-key map.
PropValue Map2(std::string k1, PropValue v1, std::string k2, PropValue v2) {
  PropMap m;
  m.set(std::move(k1), std::move(v1));
  m.set(std::move(k2), std::move(v2));
  return PropValue::map(std::move(m));
}

TEST(GqlSchemaValueTest, LiteralsConvertToStoredValues) {
  struct Case {
    std::string expr;
    PropValue want;
  };
  // The uint cases show that a leading '+' is accepted and that the key order inside a tagged
  // literal does not matter. The last case shows that a plain map compares equal whatever order
  // its keys were written in.
  const std::vector<Case> cases = {
      {"null", PropValue::null()},
      {"true", PropValue::boolean(true)},
      {"7", PropValue::integer(7)},
      {"-7", PropValue::integer(-7)},
      {"-1.5", PropValue::floating(-1.5)},
      {"'x'", PropValue::string("x")},
      {"[1, 'a', [null]]",
       PropValue::array({PropValue::integer(1), PropValue::string("a"), PropValue::array({PropValue::null()})})},
      {"{type: 'uint', value: '+18446744073709551615'}",
       PropValue::uinteger(std::numeric_limits<std::uint64_t>::max())},
      {"{value: '0', type: 'uint'}", PropValue::uinteger(0)},
      {"{type: 'bytes', value: [0, 255]}", PropValue::bytes({0, 255})},
      {"{type: 'bytes', value: []}", PropValue::bytes({})},
      // Only "uint" and "bytes" tag a map; any other type text leaves a plain map.
      {"{type: 'float', value: 1}", Map2("type", PropValue::string("float"), "value", PropValue::integer(1))},
      {"{type: 1, value: 'x'}", Map2("type", PropValue::integer(1), "value", PropValue::string("x"))},
      {"{b: 1, a: 2}", Map2("a", PropValue::integer(2), "b", PropValue::integer(1))},
  };
  for (const Case& c : cases) {
    // Every literal is accepted here, and the case's message is printed when it is not.
    auto got = ProbeProp(Wrap(c.expr));
    ASSERT_TRUE(got) << c.expr << ": " << got.error().debug_repr();
    EXPECT_EQ(*got, c.want) << c.expr << " gave " << got->debug_repr();
  }
}

TEST(GqlSchemaValueTest, RefusedLiteralsNameWhatTheyRefuseAtItsSpan) {
  struct Case {
    std::string expr;
    std::string message;
    std::string needle;  // the text the span covers: its first occurrence inside the probe value
    std::size_t length;
  };
  const std::string kOnly = "schema maps and OPTIONS accept only literal values and parameters";
  const std::string kU64 = "tagged uint value must fit in u64";
  const std::string kOctet = "tagged bytes values must be integers in [0, 255]";
  // Non-literal expressions are refused over their whole text. Tagged uint errors span the whole
  // map: for example 27 is the length of "{type: 'uint', value: '-1'}". Octet errors point at the
  // offending element, and 1.0 is refused even though its value is whole.
  const std::vector<Case> cases = {
      // An overflowing float literal such as 1e999 no longer parses (the lexer refuses it), so no schema
      // literal can be non-finite.
      {"-(1 + 2)", kOnly, "-(1 + 2)", 8},
      {"-$p", kOnly, "-$p", 3},
      {"NOT true", kOnly, "NOT true", 8},
      {"1 + 2", kOnly, "1 + 2", 5},
      {"x", kOnly, "x}", 1},
      {"size('a')", kOnly, "size('a')", 9},
      {"[1, a.b]", kOnly, "a.b", 3},
      {"{type: 'uint', value: '18446744073709551616'}", kU64, "{type", 45},
      {"{type: 'uint', value: '-1'}", kU64, "{type", 27},
      {"{type: 'uint', value: ''}", kU64, "{type", 25},
      {"{type: 'uint', value: '+'}", kU64, "{type", 26},
      {"{type: 'uint', value: '1a'}", kU64, "{type", 27},
      {"{type: 'uint', value: 1}", "tagged uint value must be a decimal string", "1}", 1},
      {"{type: 'uint', value: '1', note: 1}", "tagged uint literal must contain exactly type and value", "{type", 35},
      {"{type: 'bytes', note: 1}", "tagged bytes literal requires value", "{type", 24},
      {"{type: 'bytes', value: [1, 256]}", kOctet, "256", 3},
      {"{type: 'bytes', value: [-1]}", kOctet, "-1", 2},
      {"{type: 'bytes', value: [1.0]}", kOctet, "1.0", 3},
      {"{type: 'bytes', value: 'ab'}", "tagged bytes value must be a list", "'ab'", 4},
      {"{a: 1, b: {a: 1, a: 2}}", "duplicate map literal field 'a'", "a: 2", 1},
  };
  for (const Case& c : cases) {
    const std::string text = Wrap(c.expr);
    GqlParamMap params;
    // $p is bound so that "-$p" is refused for being a negation, not for a missing parameter.
    params.emplace("p", GqlParamValue{std::int64_t{-1}});
    auto got = ProbeProp(text, params);
    ASSERT_FALSE(got) << c.expr;
    // Needles are searched from the probe onward, so a match earlier in the statement text is
    // never taken.
    const std::size_t probe = text.find("probe: ");
    ExpectInvalidParameter(got.error(), c.message, At{text.find(c.needle, probe), c.length}, text);
  }
}

// Values that come from a parameter have no source text of their own, so every node inside them,
// keys included, carries the span of the $n reference.
TEST(GqlSchemaValueTest, ParameterValuesTakeTheSpanOfTheReferenceAndSortedKeys) {
  const std::string text = "ALTER CURRENT GRAPH TYPE ADD {NODE N = $n}";
  GqlParamMap params;
  params.emplace("n", GqlParamValue{GqlParamMapEntries{
                          {"additional_properties", GqlParamValue{std::string("reject")}},
                          {"key", GqlParamValue{GqlParamList{GqlParamValue{std::uint64_t{5}}, GqlParamValue{}}}},
                      }});
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  const GqlSchemaValueContext context{params};
  auto value = gql_schema_value_resolve(context, ItemsOf(statement)[0].value, "node schema");
  ASSERT_TRUE(value) << value.error().debug_repr();
  // The span covers "$n", which is two characters long.
  const SourceSpan ref = OneLine({Pos(text, "$n"), 2});
  EXPECT_EQ(value->span, ref);
  const auto& entries = std::get<GqlSchemaValue::Map>(value->v);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "additional_properties");
  EXPECT_EQ(entries[1].key, "key");
  for (const GqlSchemaMapEntry& e : entries) {
    EXPECT_EQ(e.key_span, ref);
    EXPECT_EQ(e.value.span, ref);
  }
  const auto& list = std::get<GqlSchemaValue::List>(entries[1].value.v);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<std::uint64_t>(list[0].v), 5u);  // a parameter can carry UInt, a literal cannot
  EXPECT_EQ(list[1].span, ref);
  // A UInt parameter converts straight to a uinteger, with no tagged form involved.
  EXPECT_EQ(*gql_schema_value_to_prop(list[0]), PropValue::uinteger(5));
}

// The expected name depends on where the reference sits: a whole schema reports "node schema" or
// "edge schema", while a value nested inside a literal reports "literal-compatible schema value".
TEST(GqlSchemaValueTest, MissingAndNonFiniteParametersAreRefused) {
  struct Case {
    std::string text;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> missing = {
      {"ALTER CURRENT GRAPH TYPE ADD {NODE N = $gone}", "gone", "node schema"},
      {"ALTER CURRENT GRAPH TYPE ADD {EDGE E = $gone}", "gone", "edge schema"},
      {"ALTER CURRENT GRAPH TYPE ADD {NODE N = {key: $gone}}", "gone", "literal-compatible schema value"},
  };
  for (const Case& c : missing) {
    const GqlGraphTypeStatement statement = ParseGraphType(c.text);
    const GqlParamMap params;
    const GqlSchemaItem& item = ItemsOf(statement)[0];
    auto got =
        gql_schema_value_resolve(GqlSchemaValueContext{params}, item.value, item.edge ? "edge schema" : "node schema");
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().kind(), ErrorKind::GqlParameter);
    EXPECT_EQ(got.error().name(), c.name);
    EXPECT_EQ(got.error().expected(), c.expected);
    EXPECT_EQ(got.error().message(), "missing parameter '$gone'");
    EXPECT_EQ(got.error().span(), OneLine({Pos(c.text, "$gone"), 5}));
  }

  const std::string text = "ALTER CURRENT GRAPH TYPE ADD {NODE N = {key: [1, $f]}}";
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  // NaN and infinity are refused even inside a nested list, and the error points at the $f
  // reference.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    GqlParamMap params;
    params.emplace("f", GqlParamValue{GqlParamList{GqlParamValue{bad}}});
    auto got = gql_schema_value_resolve(GqlSchemaValueContext{params}, ItemsOf(statement)[0].value, "node schema");
    ASSERT_FALSE(got);
    ExpectInvalidParameter(got.error(), "schema parameter floats must be finite", At{Pos(text, "$f"), 2}, text);
  }
}

// The readers report the first bad key in source order. In "{a: 1, a: 2}" the first a is reported
// as unknown before any duplicate, and in the last case zz is reported before the repeated key,
// which comes after it.
TEST(GqlSchemaValueTest, MapFieldsRejectTheFirstUnknownOrRepeatedKey) {
  struct Case {
    std::string map;
    std::string message;
    std::string needle;
    int nth;
  };
  const std::vector<Case> cases = {
      {"[1]", "node schema must be a map", "[1]", 0},
      {"{a: 1, a: 2}", "unknown node schema field 'a'", "a:", 0},
      {"{key: {}, key: {}}", "duplicate node schema field 'key'", "key", 1},
      {"{key: {}, zz: 1, key: {}}", "unknown node schema field 'zz'", "zz", 0},
  };
  static constexpr std::string_view kAllowed[] = {"key", "weight"};
  for (const Case& c : cases) {
    const std::string text = "ALTER CURRENT GRAPH TYPE ADD {NODE N = {probe: " + c.map + "}}";
    const GqlGraphTypeStatement statement = ParseGraphType(text);
    const GqlParamMap params;
    auto outer = gql_schema_value_resolve(GqlSchemaValueContext{params}, ItemsOf(statement)[0].value, "node schema");
    ASSERT_TRUE(outer);
    const GqlSchemaValue& probe = std::get<GqlSchemaValue::Map>(outer->v)[0].value;
    auto got = gql_schema_map_fields(probe, "node schema", kAllowed);
    ASSERT_FALSE(got) << c.map;
    const std::size_t from = text.find("probe: ") + 7;
    std::size_t at = text.find(c.needle, from);
    // nth skips earlier matches. For the duplicate key, the second "key" is the one reported.
    for (int k = 0; k < c.nth; ++k) at = text.find(c.needle, at + 1);
    // The whole list "[1]" is the span for a non-map value, while the needle "a:" only locates the
    // key, whose span is the single character a.
    const std::size_t length = c.needle == "[1]" ? 3 : c.needle == "a:" ? 1 : c.needle.size();
    ExpectInvalidParameter(got.error(), c.message, At{at, length}, text);
  }
}

// The typed readers over a map built from parameters, so UInt and out-of-range values can reach them.
TEST(GqlSchemaValueTest, TypedReadersAcceptTheirShapesAndNameTheKeyOtherwise) {
  // No source text exists for these values, so every resolved node carries this given span, and
  // the u64 errors are checked against it.
  const SourceSpan span{3, 4, 1, 4};
  // Wraps the value as entry "k" of a parameter map and resolves it, so values a literal cannot
  // write, such as UInt and 1 << 63, still reach the readers.
  auto fields_of = [&](GqlParamValue value) {
    GqlParamMap params;
    auto resolved = gql_schema_value_from_param(GqlSchemaValueContext{params},
                                                GqlParamValue{GqlParamMapEntries{{"k", std::move(value)}}}, span);
    EXPECT_TRUE(resolved);
    return *resolved;
  };
  static constexpr std::string_view kKeys[] = {"k"};
  struct Case {
    GqlParamValue value;
    std::optional<std::uint64_t> u64;  // none with an error text below means refused
    std::string u64_error;
    std::optional<std::int64_t> i64;
    std::string i64_error;
  };
  const std::uint64_t big = std::uint64_t{1} << 63;
  // Null reads as none for both readers. -2 is refused as a u64 but accepted as an i64, 1 << 63 is
  // the opposite, and the float 1.0 and the string "1" are refused by both.
  const std::vector<Case> cases = {
      {GqlParamValue{}, std::nullopt, "", std::nullopt, ""},
      {GqlParamValue{std::uint64_t{5}}, 5, "", 5, ""},
      {GqlParamValue{std::int64_t{-2}}, std::nullopt, "k must be a non-negative integer", -2, ""},
      {GqlParamValue{big}, big, "", std::nullopt, "k must fit in i64"},
      {GqlParamValue{1.0}, std::nullopt, "k must be a non-negative integer", std::nullopt, "k must be an integer"},
      {GqlParamValue{std::string("1")}, std::nullopt, "k must be a non-negative integer", std::nullopt,
       "k must be an integer"},
  };
  for (const Case& c : cases) {
    const GqlSchemaValue value = fields_of(c.value);
    auto fields = gql_schema_map_fields(value, "test", kKeys);
    ASSERT_TRUE(fields);
    auto u = gql_schema_opt_u64_field(*fields, "k");
    if (c.u64_error.empty()) {
      ASSERT_TRUE(u) << u.error().debug_repr();
      EXPECT_EQ(*u, c.u64);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), c.u64_error);
      EXPECT_EQ(u.error().span(), span);
    }
    auto i = gql_schema_opt_i64_field(*fields, "k");
    if (c.i64_error.empty()) {
      ASSERT_TRUE(i) << i.error().debug_repr();
      EXPECT_EQ(*i, c.i64);
    } else {
      ASSERT_FALSE(i);
      EXPECT_EQ(i.error().message(), c.i64_error);
    }
  }
  // Absent keys read as none for both.
  GqlParamMap params;
  // An empty parameter map, which has no "k" at all.
  auto empty = gql_schema_value_from_param(GqlSchemaValueContext{params}, GqlParamValue{GqlParamMapEntries{}}, span);
  auto none = gql_schema_map_fields(*empty, "test", kKeys);
  ASSERT_TRUE(none);
  EXPECT_EQ(*gql_schema_opt_u64_field(*none, "k"), std::nullopt);
  EXPECT_EQ(*gql_schema_opt_bool_field(*none, "k"), std::nullopt);
  // A present boolean must be a Bool, null included.
  const GqlSchemaValue null_value = fields_of(GqlParamValue{});
  auto null_bool = gql_schema_map_fields(null_value, "test", kKeys);
  auto refused = gql_schema_opt_bool_field(*null_bool, "k");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "k must be a boolean");
}

TEST(GqlSchemaValueTest, NumericBoundsAndStringLists) {
  struct Case {
    std::string expr;
    std::optional<SchemaNumericBound> want;
    std::string error;  // empty when accepted
    std::string needle;
    std::size_t length = 0;
  };
  // The value itself is not type-checked here, so 'a' is accepted as a string bound. A missing
  // inclusive defaults to true.
  const std::vector<Case> cases = {
      {"null", std::nullopt, "", "", 0},
      {"{value: 0}", SchemaNumericBound{PropValue::integer(0), true}, "", "", 0},
      {"{value: -1.5, inclusive: false}", SchemaNumericBound{PropValue::floating(-1.5), false}, "", "", 0},
      {"{value: 'a'}", SchemaNumericBound{PropValue::string("a"), true}, "", "", 0},
      {"3", std::nullopt, "numeric field min must be a map", "3}", 1},
      {"{inclusive: true}", std::nullopt, "numeric bound requires value", "{inclusive", 17},
      // A missing value is reported before a bad inclusive, a bad inclusive before a bad value.
      {"{inclusive: 1}", std::nullopt, "numeric bound requires value", "{inclusive", 14},
      {"{value: {type: 'uint', value: 'x'}, inclusive: 1}", std::nullopt, "inclusive must be a boolean", "1}", 1},
      {"{value: 1, max: 2}", std::nullopt, "unknown numeric bound field 'max'", "max", 3},
  };
  for (const Case& c : cases) {
    const std::string text = Wrap(c.expr);
    const GqlGraphTypeStatement statement = ParseGraphType(text);
    const GqlParamMap params;
    auto outer = gql_schema_value_resolve(GqlSchemaValueContext{params}, ItemsOf(statement)[0].value, "node schema");
    ASSERT_TRUE(outer);
    // The given description prefixes the not-a-map message, as in "numeric field min must be a
    // map".
    auto got = gql_numeric_bound_from_value(std::get<GqlSchemaValue::Map>(outer->v)[0].value, "numeric field min");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.expr << ": " << got.error().debug_repr();
      EXPECT_EQ(*got, c.want) << c.expr;
    } else {
      ASSERT_FALSE(got) << c.expr;
      ExpectInvalidParameter(got.error(), c.error, At{text.find(c.needle, text.find("probe")), c.length}, text);
    }
  }

  // The first non-string element, the 1, is refused, and the span covers just that element.
  const std::string text = Wrap("['a', 'b', 'a', 1]");
  const GqlGraphTypeStatement statement = ParseGraphType(text);
  const GqlParamMap params;
  auto outer = gql_schema_value_resolve(GqlSchemaValueContext{params}, ItemsOf(statement)[0].value, "node schema");
  const GqlSchemaValue& list = std::get<GqlSchemaValue::Map>(outer->v)[0].value;
  auto refused = gql_schema_string_list_field(list, "all_of");
  ASSERT_FALSE(refused);
  ExpectInvalidParameter(refused.error(), "all_of must be a string", At{Pos(text, "1]"), 1}, text);
  // Rebuilds a list from elements 0 and 2, both 'a', with an empty span, so that only valid
  // strings are read.
  auto kept = gql_schema_string_list_field(
      GqlSchemaValue{
          GqlSchemaValue::List{std::get<GqlSchemaValue::List>(list.v)[0], std::get<GqlSchemaValue::List>(list.v)[2]},
          {}},
      "all_of");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"a", "a"}));  // duplicates are validation's to judge
  // A default GqlSchemaValue is not a list, so the reader refuses it with a message that names the
  // expected list of strings.
  auto not_list = gql_schema_string_list_field(GqlSchemaValue{}, "all_of");
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error().message(), "all_of must be a list of strings");
}

}  // namespace
}  // namespace velvaroot
