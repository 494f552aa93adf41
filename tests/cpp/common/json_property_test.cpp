/*
 * Checks the JSON form of property values in both directions. Writing gives a compact text and a
 * pretty text at a chosen nesting level, with floats in a fixed shortest layout. Reading takes
 * either text or a document the JSON library has already parsed, and both readers must accept and
 * refuse the same inputs under the same depth bound. Refusals carry a message and a 1-based line
 * and column. Random values check that both layouts differ only in white space and that finite
 * values round-trip exactly.
 */
#include "common/json_property.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "common/prop_value_testing.hpp"

namespace velvaroot {
namespace {

using testing::array_of;
using testing::identical;
using testing::map_of;
using testing::nested_arrays;

// Non-finite floats are written as null, which the reader then refuses, so these values only
// appear in the write tests.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One value paired with its exact JSON text: the writer must produce the text, and the read tests
// use the text as input.
struct WriteCase {
  PropValue value;
  std::string json;
};

// The form is externally tagged: Null is the bare string "Null", and every other variant is a
// one-member object named after the variant. Bytes are an array of numbers, and map members are
// sorted by key.
TEST(JsonPropertyTest, CompactFormOfEveryVariant) {
  const WriteCase cases[] = {
      {PropValue::null(), R"("Null")"},
      {PropValue::boolean(true), R"({"Bool":true})"},
      {PropValue::boolean(false), R"({"Bool":false})"},
      {PropValue::integer(-5), R"({"Int":-5})"},
      {PropValue::integer(std::numeric_limits<std::int64_t>::min()), R"({"Int":-9223372036854775808})"},
      {PropValue::uinteger(std::numeric_limits<std::uint64_t>::max()), R"({"UInt":18446744073709551615})"},
      {PropValue::string(""), R"({"String":""})"},
      {PropValue::string("a\nb\"c\\d"), R"({"String":"a\nb\"c\\d"})"},
      {PropValue::string("\b\t\n\f\r\x01\x1f\x7f/é😀"), R"({"String":"\b\t\n\f\r\u0001\u001f)" "\x7f/é😀\"}"},
      {PropValue::bytes({}), R"({"Bytes":[]})"},
      {PropValue::bytes({1, 0, 255}), R"({"Bytes":[1,0,255]})"},
      {array_of({}), R"({"Array":[]})"},
      {array_of({PropValue::integer(1), PropValue::null(), array_of({})}),
       R"({"Array":[{"Int":1},"Null",{"Array":[]}]})"},
      {map_of({}), R"({"Map":{}})"},
      // Inserted b first: members still come out in key order.
      {map_of({{"b", PropValue::null()}, {"a", PropValue::integer(1)}}), R"({"Map":{"a":{"Int":1},"b":"Null"}})"},
      {map_of({{"k\"\x02", map_of({{"x", PropValue::bytes({7})}})}}),
       R"({"Map":{"k\"\u0002":{"Map":{"x":{"Bytes":[7]}}}}})"},
  };
  for (const WriteCase& c : cases) {
    // An exact string match, so any stray space or member out of order fails.
    EXPECT_EQ(prop_value_to_json(c.value), c.json);
  }
}

// Floats get the shortest digits that read back to the same double. Integral values keep a ".0".
// The exponent form starts at 1e16 and below 1e-5: 1e15 prints as "1000000000000000.0" but 1e16 as
// "1e+16", and 0.00001 stays plain while 0.000001 becomes "1e-6".
TEST(JsonPropertyTest, FloatTextsAreShortestAndLaidOutByExponent) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.00001, "0.00001"},
      {0.00001234, "0.00001234"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& [x, text] : cases) {
    std::string out;
    // append_json_float only appends, so out starts empty on each pass.
    append_json_float(out, x);
    EXPECT_EQ(out, text) << "for " << x;
    // The same text must also appear inside the Float wrapper of the full writer.
    EXPECT_EQ(prop_value_to_json(PropValue::floating(x)), std::string(R"({"Float":)") + text + "}");
  }
}

// The third argument is the nesting level the value sits at. The opening brace is not indented,
// members go one level deeper, and the closing brace sits at the given level: at level 2, "Int"
// has 6 spaces and the brace 4.
TEST(JsonPropertyTest, PrettyFormAtANestingLevel) {
  std::string out;
  prop_value_to_json_pretty(PropValue::integer(5), out, 2);
  EXPECT_EQ(out, "{\n      \"Int\": 5\n    }");

  out.clear();
  // A bare Null has no members, so the level adds no line breaks.
  prop_value_to_json_pretty(PropValue::null(), out, 3);
  EXPECT_EQ(out, "\"Null\"");

  const PropValue v = map_of({
      {"b", PropValue::bytes({})},
      {"a", array_of({PropValue::integer(1), PropValue::null()})},
      {"c", PropValue::bytes({9, 10})},
      {"d", map_of({})},
  });
  out.clear();
  // Empty Bytes and an empty Map stay on one line as [] and {}, non-empty Bytes put one number per
  // line, and keys come out sorted although b was inserted first.
  prop_value_to_json_pretty(v, out, 0);
  EXPECT_EQ(out,
            "{\n"
            "  \"Map\": {\n"
            "    \"a\": {\n"
            "      \"Array\": [\n"
            "        {\n"
            "          \"Int\": 1\n"
            "        },\n"
            "        \"Null\"\n"
            "      ]\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"Bytes\": []\n"
            "    },\n"
            "    \"c\": {\n"
            "      \"Bytes\": [\n"
            "        9,\n"
            "        10\n"
            "      ]\n"
            "    },\n"
            "    \"d\": {\n"
            "      \"Map\": {}\n"
            "    }\n"
            "  }\n"
            "}");

  // The pretty form is the library's own pretty layout of the same document.
  EXPECT_EQ(out, nlohmann::json::parse(prop_value_to_json(v)).dump(2));

  out.clear();
  // The fourth argument replaces the two-space indent unit, so level 1 with a tab unit puts the
  // member after two tabs.
  prop_value_to_json_pretty(PropValue::boolean(true), out, 1, "\t");
  EXPECT_EQ(out, "{\n\t\t\"Bool\": true\n\t}");
}

// Reading accepts more than the writer produces. Null may be written as an object holding null,
// integer text may fill a Float, and exponents may be upper case. An Int may be -0, a repeated map
// name keeps its last value, and member order does not matter. Float text 18446744073709551615
// reads as 2^64, the nearest double.
TEST(JsonPropertyTest, ReadsEveryAcceptedForm) {
  const WriteCase cases[] = {
      {PropValue::null(), R"("Null")"},
      {PropValue::null(), R"({"Null":null})"},
      {PropValue::null(), " \n\t \"Null\" \r\n"},
      {PropValue::boolean(false), R"({"Bool":false})"},
      {PropValue::integer(std::numeric_limits<std::int64_t>::min()), R"({"Int":-9223372036854775808})"},
      {PropValue::integer(std::numeric_limits<std::int64_t>::max()), R"({"Int":9223372036854775807})"},
      {PropValue::integer(0), R"({"Int":-0})"},
      {PropValue::uinteger(std::numeric_limits<std::uint64_t>::max()), R"({"UInt":18446744073709551615})"},
      {PropValue::floating(3.0), R"({"Float":3})"},
      {PropValue::floating(-3.0), R"({"Float":-3})"},
      {PropValue::floating(18446744073709551616.0), R"({"Float":18446744073709551615})"},
      {PropValue::floating(1.5e-7), R"({"Float":1.5e-7})"},
      {PropValue::floating(100.0), R"({"Float":1E2})"},
      {PropValue::string("a\"\n\u00e9"), R"({"String":"a\"\n\u00e9"})"},
      {PropValue::bytes({0, 255}), R"({"Bytes":[0,255]})"},
      {PropValue::bytes({}), R"({"Bytes":[]})"},
      {array_of({PropValue::null(), PropValue::integer(2)}), R"({"Array":["Null",{"Int":2}]})"},
      {map_of({{"a", PropValue::integer(2)}}), R"({"Map":{"a":{"Int":1},"a":{"Int":2}}})"},
      {map_of({{"a", PropValue::null()}, {"b", PropValue::null()}}), R"({"Map":{"b":"Null","a":"Null"}})"},
  };
  for (const WriteCase& c : cases) {
    const JsonResult<PropValue> read = prop_value_from_json(c.json);
    ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().display();
    EXPECT_TRUE(identical(*read, c.value)) << c.json;
  }
}

// Each refusal must still carry a non-empty message and a position counted from 1, even for empty
// input.
TEST(JsonPropertyTest, RefusesMalformedAndMistypedValues) {
  const char* const cases[] = {
      R"("Bool")",                            // a variant with a payload named without one
      R"("Foo")",                             // unknown bare name
      R"("null")",                            // names are case-sensitive
      R"({"int":1})",
      R"({"Foo":1})",
      R"({})",                                // no member
      R"({"Int":1,"Int":2})",                 // a second member, even with the same name
      R"({"Int":1,"UInt":2})",
      R"({"Null":1})",
      R"({"Bool":1})",
      R"({"Int":3.0})",
      R"({"Int":1e2})",
      R"({"Int":9223372036854775808})",
      R"({"Int":-9223372036854775809})",
      R"({"UInt":-1})",
      R"({"UInt":18446744073709551616})",
      R"({"Float":null})",                    // NaN and infinities do not come back
      R"({"Float":"1.0"})",
      R"({"String":5})",
      R"({"Bytes":[256]})",
      R"({"Bytes":[-1]})",
      R"({"Bytes":[1.0]})",
      R"({"Bytes":"AQ=="})",
      R"({"Bytes":[[1]]})",
      R"({"Array":[1]})",
      R"({"Array":{"a":"Null"}})",
      R"({"Array":["Null",{"Int":1,"Int":2}]})",
      R"({"Map":[]})",
      R"({"Map":{"a":1}})",
      R"(5)",
      R"(null)",
      R"(true)",
      R"([])",
      R"(["Null"])",
      R"()",
      R"({"Int":1} x)",                       // trailing content
      R"({"Int":1})" R"({"Int":1})",
      R"({"Int":)",                           // truncated
      R"({"Map":{"a":"Null")",
      R"({"String":"\x"})",
  };
  for (const char* text : cases) {
    const JsonResult<PropValue> read = prop_value_from_json(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_FALSE(read.error().message.empty()) << text;
    EXPECT_GE(read.error().line, 1u) << text;
    EXPECT_GE(read.error().column, 1u) << text;
  }
}

TEST(JsonPropertyTest, ErrorsNameTheLineAndColumn) {
  const JsonResult<PropValue> semantic = prop_value_from_json("{\n  \"Map\": {\n    \"a\": {\"Bogus\": 1}\n  }\n}");
  ASSERT_FALSE(semantic.has_value());
  EXPECT_EQ(semantic.error().line, 3u);
  EXPECT_NE(semantic.error().message.find("unknown variant `Bogus`"), std::string::npos) << semantic.error().message;
  EXPECT_NE(semantic.error().display().find("at line 3, column"), std::string::npos) << semantic.error().display();

  const JsonResult<PropValue> syntax = prop_value_from_json("{\n\n  \"Int\": 1,,\n}");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().line, 3u) << syntax.error().display();
}

TEST(JsonPropertyTest, NestingIsBoundedOnReadAndUnboundedOnWrite) {
  // Builds levels of Array wrappers around a Bytes leaf. The leaf's own number array counts as one
  // more level toward kJsonMaxValueDepth.
  auto nested_text = [](std::size_t levels) {
    std::string s;
    for (std::size_t i = 0; i < levels; ++i) s += R"({"Array":[)";
    s += R"({"Bytes":[]})";
    for (std::size_t i = 0; i < levels; ++i) s += "]}";
    return s;
  };
  // The Bytes payload is one more level: 1023 arrays around it make the deepest accepted value.
  const JsonResult<PropValue> deepest = prop_value_from_json(nested_text(kJsonMaxValueDepth - 1));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().display();
  EXPECT_TRUE(identical(*deepest, nested_arrays(kJsonMaxValueDepth - 1, PropValue::bytes({}))));
  EXPECT_FALSE(prop_value_from_json(nested_text(kJsonMaxValueDepth)).has_value());
  // Refusing 200000 levels shows that depth is checked before any recursion runs that deep.
  EXPECT_FALSE(prop_value_from_json(nested_text(200000)).has_value());  // refused without exhausting the stack

  // The library parses these documents itself, so the depth bound of prop_value_from_json_value is
  // tested on a ready document, at the same edge as the text reader.
  const nlohmann::json doc_ok = nlohmann::json::parse(nested_text(kJsonMaxValueDepth - 1));
  EXPECT_TRUE(prop_value_from_json_value(doc_ok).has_value());
  const nlohmann::json doc_deep = nlohmann::json::parse(nested_text(kJsonMaxValueDepth));
  EXPECT_FALSE(prop_value_from_json_value(doc_deep).has_value());

  // The writer keeps its own stack: a value far deeper than any reader accepts is still written whole.
  const std::size_t levels = 5000;
  std::string expected;
  for (std::size_t i = 0; i < levels; ++i) expected += R"({"Array":[)";
  expected += R"({"Int":1})";
  for (std::size_t i = 0; i < levels; ++i) expected += "]}";
  EXPECT_EQ(prop_value_to_json(nested_arrays(levels)), expected);
}

// Each accepted text must give identical values through both readers. Note that {"UInt":-0} is
// accepted while {"UInt":-1} is refused.
TEST(JsonPropertyTest, DocumentReaderFollowsTheSameRules) {
  const char* const accepted[] = {R"("Null")", R"({"Null":null})", R"({"Float":3})", R"({"UInt":-0})",
                                  R"({"Map":{"a":{"Int":1},"a":{"Int":2}}})", R"({"Bytes":[0,255]})"};
  for (const char* text : accepted) {
    const JsonResult<PropValue> from_text = prop_value_from_json(text);
    const JsonResult<PropValue> from_doc = prop_value_from_json_value(nlohmann::json::parse(text));
    ASSERT_TRUE(from_text.has_value() && from_doc.has_value()) << text;
    EXPECT_TRUE(identical(*from_text, *from_doc)) << text;
  }
  const char* const refused[] = {R"("Bool")", R"({"Foo":1})", R"({"Int":3.0})", R"({"UInt":-1})",
                                 R"({"Int":9223372036854775808})", R"({"Float":null})", R"({"Bytes":[256]})",
                                 R"({"Bytes":"ab"})", R"({"Int":1,"UInt":2})", R"(5)", R"({"Array":[1]})",
                                 R"({"Map":{"a":1}})", R"({})"};
  for (const char* text : refused) {
    EXPECT_FALSE(prop_value_from_json_value(nlohmann::json::parse(text)).has_value()) << text;
  }
}

// Drops white space outside JSON strings.
std::string without_layout(const std::string& text) {
  // Tracks whether the scan is inside a string, and whether the previous byte was a backslash, so
  // that an escaped quote does not end the string. Spaces, newlines and tabs are dropped only
  // outside strings. Carriage returns are kept.
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n' && c != '\t') {
      out.push_back(c);
    }
  }
  return out;
}

// Every finite value reads back identically from both layouts; a value holding NaN or an infinity is
// written (as null) but refused when read.
TEST(JsonPropertyTest, RandomValuesRoundTrip) {
  // The seed is traced so that a failing run can be repeated.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::RandomPropValues gen(seed);
  for (int i = 0; i < 2000; ++i) {
    const PropValue v = gen.value(4);
    const std::string compact = prop_value_to_json(v);
    std::string pretty;
    prop_value_to_json_pretty(v, pretty, gen.pick(3));
    // Both layouts hold the same tokens; only white space between them differs.
    ASSERT_EQ(without_layout(pretty), compact);
    // A NaN or infinity anywhere in the value is written as null, which the reader refuses as a
    // Float. So a read succeeds exactly when the value is finite.
    const bool finite = !testing::contains_nonfinite_float(v);
    for (const std::string& text : {compact, pretty}) {
      const JsonResult<PropValue> back = prop_value_from_json(text);
      ASSERT_EQ(back.has_value(), finite) << text;
      if (finite) {
        ASSERT_TRUE(identical(*back, v)) << text;
      }
    }
    // The library reads the text as the same value.
    const nlohmann::json doc = nlohmann::json::parse(compact);
    if (finite) {
      const JsonResult<PropValue> from_doc = prop_value_from_json_value(doc);
      ASSERT_TRUE(from_doc.has_value()) << compact;
      ASSERT_TRUE(identical(*from_doc, v)) << compact;
    }
  }
}

}  // namespace
}  // namespace velvaroot
