// Constants while lowering: literal and parameter values, IN lists, element ids read from values, and the
// request parameters converted for the graph-row layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gql/lower/lower_const.hpp"
#include "gql/gql_parse_testing.hpp"

namespace velvaroot {
namespace {

using namespace gql_testing;

// Wraps a string as a parameter value for the fixture below.
GqlParamValue str(std::string s) {
  return GqlParamValue{std::move(s)};
}

// Shared parameters: one signed integer, one unsigned integer, one string, one two-element list
// and one map, rebuilt fresh for each call.
GqlParamMap params() {
  GqlParamMap p;
  p.emplace("i", GqlParamValue{std::int64_t{-2}});
  p.emplace("u", GqlParamValue{std::uint64_t{7}});
  p.emplace("s", str("a"));
  p.emplace("l", GqlParamValue{GqlParamList{GqlParamValue{std::int64_t{1}}, str("x")}});
  // The map is inserted with "z" before "a", yet the expected debug text lists "a" first, so the
  // output order does not follow insertion order.
  p.emplace("m", GqlParamValue{GqlParamMapEntries{{"z", GqlParamValue{true}}, {"a", GqlParamValue{}}}});
  return p;
}

// The value's debug text, "none" for not-a-constant, or the error message.
std::string const_text(const std::string& text) {
  // A text that fails to parse makes the case fail twice: here, and again because the empty string
  // matches no expected value.
  auto expr = ParseExpr(text);
  EXPECT_TRUE(expr.has_value()) << text;
  if (!expr) return "";
  auto got = gql_const_prop_value(*expr, params());
  if (!got) return "error: " + got.error().message();
  // Distinguishes three outcomes: a constant value, "none" for an expression that is not constant,
  // and an error.
  return *got ? (*got)->debug_repr() : "none";
}

TEST(GqlLowerConst, ConstantValues) {
  // Among these cases, a repeated map key keeps its last value, arithmetic such as 1 + 1 is not
  // folded, and one non-constant element makes a whole list "none".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "Null"},
      {"true", "Bool(true)"},
      // A minus sign is an operator, so a negative number written in the text is not a constant.
      {"-5", "Int(-5)"},  // a minus over a literal folds to a constant
      {"5", "Int(5)"},
      {"2.5", "Float(2.5)"},
      {"'q'", "String(\"q\")"},
      {"$u", "UInt(7)"},
      {"$m", "Map({\"a\": Null, \"z\": Bool(true)})"},
      {"[1, $s]", "Array([Int(1), String(\"a\")])"},
      {"{a: 1, a: 2}", "Map({\"a\": Int(2)})"},
      {"[1, n.x]", "none"},
      {"1 + 1", "none"},
      {"n", "none"},
      // A missing parameter is reported even after a non-constant element.
      {"[n.x, $nope]", "error: missing parameter '$nope'"},
      {"{k: $nope}", "error: missing parameter '$nope'"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(const_text(text), want) << text;
}

TEST(GqlLowerConst, InLists) {
  struct Case {
    std::string text, want, expected_kind;
  };
  const std::vector<Case> cases = {
      {"[1, $l]", "[Int(1), Array([Int(1), String(\"x\")])]", ""},
      {"$l", "[Int(1), String(\"x\")]", ""},
      {"[]", "[]", ""},
      {"[1, n.x]", "none", ""},
      {"n.list", "none", ""},
      {"$i", "error: parameter '$i' must be a list for IN", "list"},
      {"$nope", "error: missing parameter '$nope'", "list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto expr = ParseExpr(c.text);
    ASSERT_TRUE(expr.has_value());
    // A list parameter given alone supplies the values directly, while inside a list literal it
    // stays one nested Array element.
    auto got = gql_lower_in_list(*expr, params());
    std::string text;
    if (!got) {
      text = "error: " + got.error().message();
      EXPECT_EQ(got.error().kind(), ErrorKind::GqlParameter);
      EXPECT_EQ(got.error().expected(), c.expected_kind);
      // The error span is that of the whole IN operand, not of the parameter inside it.
      EXPECT_EQ(got.error().span(), expr->span);
    } else if (!*got) {
      text = "none";
    } else {
      text = "[";
      // A separator is added once the text holds more than the opening bracket, i.e. before every
      // element but the first.
      for (const auto& v : **got) text += (text.size() > 1 ? ", " : "") + v.debug_repr();
      text += "]";
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(GqlLowerConst, IdsFromValues) {
  // The operand's span is the one the errors below must carry.
  GqlExpr operand(GqlVariableExpr{"n"}, SourceSpan{3, 4, 1, 4});
  struct Case {
    PropValue value;
    std::string want;
  };
  // Ids come from non-negative integers and from whole, non-negative floats; -0.0 gives 0, 2^53 is
  // exact, and 2^64 as a double lies beyond uint64 and never matches. Negative or fractional
  // values never match, while non-finite values and null make the id filter not applicable.
  const std::vector<Case> cases = {
      {PropValue::integer(3), "3"},
      {PropValue::integer(-3), "never"},
      {PropValue::uinteger(~std::uint64_t{0}), "18446744073709551615"},
      {PropValue::floating(2.0), "2"},
      {PropValue::floating(-0.0), "0"},
      {PropValue::floating(2.5), "never"},
      {PropValue::floating(-1.0), "never"},
      {PropValue::floating(18446744073709551616.0), "never"},
      {PropValue::floating(9007199254740992.0), "9007199254740992"},
      {PropValue::floating(std::numeric_limits<double>::infinity()), "n/a"},
      {PropValue::floating(std::numeric_limits<double>::quiet_NaN()), "n/a"},
      {PropValue::null(), "n/a"},
  };
  for (const auto& c : cases) {
    // The label, here "node id", is placed at the start of any error message.
    auto got = gql_id_from_value(c.value, "node id", operand);
    ASSERT_TRUE(got.has_value()) << c.value.debug_repr();
    std::string text = std::holds_alternative<GqlIdNeverMatches>(*got)    ? "never"
                       : std::holds_alternative<GqlIdNotApplicable>(*got) ? "n/a"
                                                                          : std::to_string(std::get<0>(*got));
    EXPECT_EQ(text, c.want) << c.value.debug_repr();
  }
  // A string read from a variable operand is a semantic error of type ParameterTypeMismatch that
  // carries the operand's span.
  auto semantic = gql_id_from_value(PropValue::string("a"), "edge id", operand);
  ASSERT_FALSE(semantic.has_value());
  EXPECT_EQ(semantic.error().kind(), ErrorKind::GqlSemantic);
  EXPECT_EQ(semantic.error().semantic_code(), GqlSemanticCode::ParameterTypeMismatch);
  EXPECT_EQ(semantic.error().message(), "edge id must be a non-negative integer");
  EXPECT_EQ(semantic.error().span(), operand.span);

  GqlExpr param(GqlParameterExpr{"p"}, SourceSpan{9, 2, 1, 10});
  // The same failure on a parameter operand is a parameter error named without the dollar sign,
  // expecting "compatible scalar".
  auto parameter = gql_id_from_value(PropValue::boolean(true), "edge endpoint id", param);
  ASSERT_FALSE(parameter.has_value());
  EXPECT_EQ(parameter.error().kind(), ErrorKind::GqlParameter);
  EXPECT_EQ(parameter.error().name(), "p");
  EXPECT_EQ(parameter.error().expected(), "compatible scalar");
  EXPECT_EQ(parameter.error().message(), "edge endpoint id must be a non-negative integer");
}

TEST(GqlLowerConst, IdLists) {
  auto ids = [](std::vector<PropValue> values) -> std::string {
    auto got = gql_ids_from_values(values);
    if (std::holds_alternative<GqlIdsEmpty>(got)) return "empty";
    if (std::holds_alternative<GqlIdsInvalid>(got)) return "invalid";
    std::string out;
    for (auto id : std::get<0>(got)) out += std::to_string(id) + ",";
    return out;
  };
  // Negative and fractional values are dropped, and duplicates are kept: the signed 1 and the
  // unsigned 1 both remain.
  EXPECT_EQ(ids({PropValue::integer(1), PropValue::integer(-1), PropValue::floating(1.5), PropValue::uinteger(1)}),
            "1,1,");
  // When every value is dropped the result is "empty", the same as for no values at all.
  EXPECT_EQ(ids({PropValue::integer(-1)}), "empty");
  EXPECT_EQ(ids({}), "empty");
  // A single non-numeric, non-finite or null value makes the whole list invalid, whereas a single
  // id made from null is only "not applicable".
  EXPECT_EQ(ids({PropValue::integer(1), PropValue::string("a")}), "invalid");
  EXPECT_EQ(ids({PropValue::integer(1), PropValue::floating(std::numeric_limits<double>::infinity())}), "invalid");
  EXPECT_EQ(ids({PropValue::null()}), "invalid");
}

TEST(GqlLowerConst, StringsAndGraphParams) {
  // Duplicates are removed, keeping first-seen order.
  EXPECT_EQ(gql_strings_from_values({PropValue::string("T"), PropValue::string("U"), PropValue::string("T")}),
            (std::vector<std::string>{"T", "U"}));
  // Any non-string value, or an empty input, yields nullopt.
  EXPECT_EQ(gql_strings_from_values({PropValue::string("T"), PropValue::integer(1)}), std::nullopt);
  EXPECT_EQ(gql_strings_from_values({}), std::nullopt);

  GqlParamMap p = params();
  p.emplace("b", GqlParamValue{GqlParamBytes{"\x01\x02"}});
  GraphParamMap got = gql_params_to_graph_values(p);
  std::string text;
  // Both maps are rendered in their own iteration order, so names and debug values must match pair
  // by pair.
  for (const auto& [name, value] : got) text += name + "=" + value.debug_repr() + "; ";
  GraphParamMap want;
  want.emplace("b", GraphParamValue(GraphBytes{1, 2}));
  want.emplace("i", GraphParamValue(std::int64_t{-2}));
  want.emplace("l",
               GraphParamValue(GraphParamList{GraphParamValue(std::int64_t{1}), GraphParamValue(std::string("x"))}));
  GraphParamMap inner;
  inner.emplace("z", GraphParamValue(true));
  inner.emplace("a", GraphParamValue());
  want.emplace("m", GraphParamValue(std::move(inner)));
  want.emplace("s", GraphParamValue(std::string("a")));
  want.emplace("u", GraphParamValue(std::uint64_t{7}));
  std::string want_text;
  for (const auto& [name, value] : want) want_text += name + "=" + value.debug_repr() + "; ";
  EXPECT_EQ(text, want_text);
  EXPECT_TRUE(gql_params_to_graph_values({}).empty());
}

// A weight is given only when the value converts exactly to a 32-bit float; milliseconds here come
// only from signed integers.
TEST(GqlLowerConst, ExactWeightsAndTimestamps) {
  struct Case {
    PropValue value;
    std::optional<float> weight;
    std::optional<std::int64_t> millis;
  };
  const std::vector<Case> cases = {
      {PropValue::floating(0.5), 0.5F, std::nullopt},
      {PropValue::floating(0.1), std::nullopt, std::nullopt},  // no exact 32-bit float
      {PropValue::integer(2), 2.0F, 2},
      {PropValue::integer(16777217), std::nullopt, 16777217},  // 2^24 + 1 rounds in a float
      {PropValue::integer(std::numeric_limits<std::int64_t>::min()), -9223372036854775808.0F,
       std::numeric_limits<std::int64_t>::min()},
      {PropValue::integer(std::numeric_limits<std::int64_t>::max()), std::nullopt,
       std::numeric_limits<std::int64_t>::max()},
      {PropValue::uinteger(std::uint64_t{1} << 63), 9223372036854775808.0F, std::nullopt},
      {PropValue::uinteger(~std::uint64_t{0}), std::nullopt, std::nullopt},
      {PropValue::floating(1e300), std::nullopt, std::nullopt},
      {PropValue::floating(std::numeric_limits<double>::infinity()), std::nullopt, std::nullopt},
      {PropValue::string("1"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // `std::optional` equality makes nullopt on either side match only nullopt.
    EXPECT_EQ(gql_exact_weight(c.value), c.weight) << c.value.debug_repr();
    EXPECT_EQ(gql_exact_millis(c.value), c.millis) << c.value.debug_repr();
  }
}

}  // namespace
}  // namespace velvaroot
