// Plain JSON read as property values: the kind each JSON value lands in, the depth bound, refusals whose
// descriptions are printable text naming where the reader stopped, and flat objects (read without the
// general reader when they are plain enough) landing exactly where the general reader puts them.
#include "common/json_plain.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <random>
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
      {"[1, \"x\", [null]]",
       PropValue::array({PropValue::integer(1), PropValue::string("x"), PropValue::array({PropValue::null()})})},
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
      {R"({"a": 1} x)", "line 1, column 10"}, {"{\"a\":\n tru}", "line 2"}, {"", "unexpected end of input"},
      {"{\"s\": \"\xff\"}", "\\xFF"},         {"[1,]", "syntax error"},
  };
  for (const auto& c : cases) {
    auto value = plain_json_to_prop_value(c.text);
    ASSERT_FALSE(value) << c.text;
    const std::string text = value.error().display();
    EXPECT_NE(text.find(c.fragment), std::string::npos) << text;
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << text;  // every quoted byte made printable
  }
}

// The documented mapping applied to a document the library parsed: what the reader must answer.
PropValue expected_value(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return PropValue::null();
    case nlohmann::json::value_t::boolean:
      return PropValue::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return PropValue::integer(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return PropValue::integer(static_cast<std::int64_t>(u));
      }
      return PropValue::floating(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return PropValue::floating(j.get<double>());
    case nlohmann::json::value_t::string:
      return PropValue::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      PropArray items;
      for (const auto& item : j) items.push_back(expected_value(item));
      return PropValue::array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      PropMap members;
      for (const auto& [key, item] : j.items()) members.set(key, expected_value(item));
      return PropValue::map(std::move(members));
    }
    default:
      break;
  }
  ADD_FAILURE() << "unexpected document kind";
  return PropValue::null();
}

// Flat objects, mostly of the plain shape, with the near misses that must go to the general reader: long
// and leading-zero integers, fractions, exponents, escapes, non-ASCII bytes, nesting, repeated names
// (the last value stays, as in the library's document), odd spacing, and malformed texts (refused exactly
// when the library refuses them).
TEST(PlainJson, FlatObjectsLandAsTheGeneralReaderPutsThem) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const char* const names[] = {"a", "b", "name", "w", "", "x y", "\\u0041", "caf\xc3\xa9", "a\\\"b"};
  const char* const values[] = {"0",
                                "-0",
                                "7",
                                "-42",
                                "123456789012345678",
                                "-123456789012345678",
                                "1234567890123456789",
                                "99999999999999999999",
                                "007",
                                "1.5",
                                "2e3",
                                "-1E-2",
                                "true",
                                "false",
                                "null",
                                "\"\"",
                                "\"p12\"",
                                "\"tab\\there\"",
                                "\"\xc3\xa9\"",
                                "[1]",
                                "{\"k\": 1}",
                                "tru",
                                "-",
                                "1x",
                                "\"open"};
  const char* const spaces[] = {"", " ", "\n", "\t ", "\r\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string text = spaces[pick(5)];
    text += "{";
    const std::size_t members = pick(5);
    for (std::size_t m = 0; m < members; ++m) {
      if (m > 0) text += std::string(spaces[pick(5)]) + ",";
      text += std::string(spaces[pick(5)]) + "\"" + names[pick(std::size(names))] + "\"" + spaces[pick(5)] + ":";
      text += std::string(spaces[pick(5)]) + values[pick(std::size(values))];
    }
    text += std::string(spaces[pick(5)]) + "}" + (pick(10) == 0 ? " x" : spaces[pick(5)]);
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    auto value = plain_json_to_prop_value(text);
    if (doc.is_discarded()) {
      EXPECT_FALSE(value) << text;
      continue;
    }
    ASSERT_TRUE(value) << text << ": " << value.error().display();
    EXPECT_TRUE(*value == expected_value(doc)) << text;
  }
}

}  // namespace
}  // namespace velvaroot
