// Plain JSON read as property values: the kind each JSON value lands in, the depth bound, and refusals
// whose descriptions are printable text naming where the reader stopped.
#include "common/json_plain.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velvaroot {
namespace {

TEST(PlainJson, ValuesLandInTheirKinds) {
  const struct {
    std::string text;
    PropValue expected;
  } cases[] = {
      {"null", PropValue::null()},
      {" true ", PropValue::boolean(true)},
      {"-5", PropValue::integer(-5)},
      {"9223372036854775807", PropValue::integer(9223372036854775807LL)},
      // From 2^63 up an integer is a Float, never a UInt.
      {"9223372036854775808", PropValue::floating(9223372036854775808.0)},
      {"18446744073709551615", PropValue::floating(18446744073709551615.0)},
      {"123456789012345678901234567890", PropValue::floating(123456789012345678901234567890.0)},
      {"5.0", PropValue::floating(5.0)},
      {"1e2", PropValue::floating(100.0)},
      {"\"\\u00e9\"", PropValue::string("\xc3\xa9")},
      {"[1, \"x\", [null]]", PropValue::array({PropValue::integer(1), PropValue::string("x"),
                                               PropValue::array({PropValue::null()})})},
  };
  for (const auto& c : cases) {
    auto value = plain_json_to_prop_value(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error().display();
    EXPECT_TRUE(*value == c.expected) << c.text;
  }
}

TEST(PlainJson, ObjectsKeepTheLastValueOfARepeatedName) {
  auto value = plain_json_to_prop_value(R"({"b": 1, "a": {"x": 1}, "b": 2})");
  ASSERT_TRUE(value);
  ASSERT_EQ(value->kind(), PropKind::Map);
  const PropMap& map = value->as_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(*map.find("b") == PropValue::integer(2));
  EXPECT_EQ(map.find("a")->kind(), PropKind::Map);
}

TEST(PlainJson, NestingIsBounded) {
  const std::string ok = std::string(kPlainJsonMaxDepth, '[') + std::string(kPlainJsonMaxDepth, ']');
  EXPECT_TRUE(plain_json_to_prop_value(ok));
  const std::string deep = std::string(kPlainJsonMaxDepth + 1, '[') + std::string(kPlainJsonMaxDepth + 1, ']');
  auto refused = plain_json_to_prop_value(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "nesting deeper than 128 arrays and objects at line 1, column 129");
  // A text far deeper than the bound is refused just as fast, without building anything.
  EXPECT_FALSE(plain_json_to_prop_value(std::string(1 << 20, '[')));
}

TEST(PlainJson, RefusalsAreReadableText) {
  const struct {
    std::string text;
    std::string fragment;
  } cases[] = {
      {R"({"a": 1} x)", "line 1, column 10"},
      {"{\"a\":\n tru}", "line 2"},
      {"", "unexpected end of input"},
      {"{\"s\": \"\xff\"}", "\\xFF"},
      {"[1,]", "syntax error"},
  };
  for (const auto& c : cases) {
    auto value = plain_json_to_prop_value(c.text);
    ASSERT_FALSE(value) << c.text;
    const std::string text = value.error().display();
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << text;  // every quoted byte made printable
  }
}

}  // namespace
}  // namespace velvaroot
