/*
 * Drives graph_scalar_function_apply through tables of cases, each naming a function, its
 * arguments and either the expected value or the exact error message, all checked by the shared
 * run_cases helper. The tests cover argument-count checks, positional shortest-digit text for
 * floats, exact integer and float conversions, rounding, character-counting string functions, and
 * the result checks of head, last and coalesce. One randomized test seeds a 64-bit Mersenne
 * Twister from random_device and prints the seed in its trace, so a failing run can be replayed
 * with that seed.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <random>

#include "rows/expr/functions.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using Fn = GraphScalarFunction;

// One table row: a non-empty error selects the failure path, and expected is then ignored (the
// tables pass N() there); an empty error means the call must succeed and equal expected, including
// when expected is N() for a null input.
struct FnCase {
  const char* name;
  Fn f;
  std::vector<GraphRowValue> args;
  GraphRowValue expected;
  std::string error;
};

// Runs every row under SCOPED_TRACE with its name, so a failure reports which row broke; an ASSERT
// failure returns from run_cases and skips the remaining rows of that table.
void run_cases(const std::vector<FnCase>& cases) {
  for (const FnCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = graph_scalar_function_apply(c.f, c.args);
    if (!c.error.empty()) {
      // The streamed debug_repr is evaluated only when the assertion fails, that is when r holds a
      // value, so dereferencing it there is valid.
      ASSERT_FALSE(r) << r->debug_repr();
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    // Likewise error() is read only when r failed, so the message is always present when printed.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(graph_row_value_eq(*r, c.expected)) << r->debug_repr() << " vs " << c.expected.debug_repr();
    // Float results also need a matching sign bit, so a wrong-signed zero is caught even if
    // graph_row_value_eq accepts it: abs of -0.0 must give +0.0, and ceil of -0.5 must give -0.0.
    if (r->kind() == GraphRowKind::Float && c.expected.kind() == GraphRowKind::Float) {
      EXPECT_EQ(std::signbit(r->as<double>()), std::signbit(c.expected.as<double>()));
    }
  }
}

// Each row passes an argument count outside the function's accepted range and expects the count
// message, whatever the argument values are.
TEST(GraphRowFunctions, ArityComesFirst) {
  run_cases({
      {"toString two args",
       Fn::ToString,
       {I(1), I(2)},
       N(),
       "graph row function toString expects exactly one argument"},
      {"size none", Fn::Size, {}, N(), "graph row function size expects exactly one argument"},
      {"substring one", Fn::Substring, {S("a")}, N(), "graph row function substring expects two or three arguments"},
      {"substring four",
       Fn::Substring,
       {S("a"), I(0), I(1), I(1)},
       N(),
       "graph row function substring expects two or three arguments"},
      {"coalesce none", Fn::Coalesce, {}, N(), "graph row function coalesce expects at least one argument"},
  });
}

// Null passes through as null without error, whole floats print without a fraction (1.0 gives
// "1"), negative zero keeps its sign, and no exponent is ever used: 1e21 and 1.5e-7 are written
// out digit by digit. 0.1 + 0.2 needs 17 digits to read back, so all 17 appear.
TEST(GraphRowFunctions, ToStringWritesPositionalShortestDigits) {
  // 1e300 as a double is not exactly ten to the 300th, but its shortest digits are just "1", so
  // positional layout pads with zeros: a '1' followed by 300 zeros, 301 characters.
  std::string three_hundred_one(301, '0');
  three_hundred_one[0] = '1';
  run_cases({
      {"null", Fn::ToString, {N()}, N(), ""},
      {"true", Fn::ToString, {B(true)}, S("true"), ""},
      {"int min", Fn::ToString, {I(INT64_MIN)}, S("-9223372036854775808"), ""},
      {"uint max", Fn::ToString, {U(UINT64_MAX)}, S("18446744073709551615"), ""},
      {"1.0", Fn::ToString, {F(1.0)}, S("1"), ""},
      {"0.1", Fn::ToString, {F(0.1)}, S("0.1"), ""},
      {"-0.0", Fn::ToString, {F(-0.0)}, S("-0"), ""},
      {"1e21", Fn::ToString, {F(1e21)}, S("1000000000000000000000"), ""},
      {"1e300", Fn::ToString, {F(1e300)}, S(three_hundred_one), ""},
      {"1.5e-7", Fn::ToString, {F(1.5e-7)}, S("0.00000015"), ""},
      {"2^53+2", Fn::ToString, {F(9007199254740994.0)}, S("9007199254740994"), ""},
      {"0.1+0.2", Fn::ToString, {F(0.1 + 0.2)}, S("0.30000000000000004"), ""},
      {"string as is", Fn::ToString, {S("x y")}, S("x y"), ""},
      {"nan", Fn::ToString, {F(kNaN)}, N(), "to_string float input must be finite"},
      {"list",
       Fn::ToString,
       {L({})},
       N(),
       "graph row function to_string expects a scalar numeric, boolean, string, or null value"},
      {"bytes",
       Fn::ToString,
       {Bytes({1})},
       N(),
       "graph row function to_string expects a scalar numeric, boolean, string, or null value"},
  });
  // The smallest subnormal: its shortest digits (5e-324) laid out positionally, reading back.
  auto r = graph_scalar_function_apply(Fn::ToString, std::vector<GraphRowValue>{F(4.9e-324)});
  // Both 4.9e-324 and 5e-324 parse to this same double, so the shortest text carries the single
  // digit 5.
  ASSERT_TRUE(r);
  const std::string& text = r->as<std::string>();
  // 326 characters: "0." is two, then 323 zeros, then the 5, which sits in the 324th decimal
  // place.
  EXPECT_EQ(text.size(), 2 + 323 + 1);  // "0." then 323 zeros before the digit 5
  double back = 0;
  // The from_chars result is not checked; a failed parse would leave back at 0 and fail the
  // comparison below.
  std::from_chars(text.data(), text.data() + text.size(), back);
  EXPECT_EQ(back, 4.9e-324);
}

// Random finite doubles must survive ToString then ToFloat bit for bit, and their text must hold
// no exponent character.
TEST(GraphRowFunctions, ToStringAndToFloatRoundTripEveryFiniteFloat) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 20000; ++i) {
    // Reinterpreting 64 random bits covers every exponent, subnormals included; the non-finite
    // patterns are skipped, so fewer than 20000 values are checked.
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    // Odd iterations replace x with an integer of 0 to 63 random bits scaled by 2^-60 up to 2^59;
    // such values have few significant bits, and many are whole, e.g. 12 scaled by 2^-2 gives 3.0,
    // which prints as "3".
    if (i % 2) x = std::ldexp(static_cast<double>(rng() >> (rng() % 64)), static_cast<int>(rng() % 120) - 60);
    auto text = graph_scalar_function_apply(Fn::ToString, std::vector<GraphRowValue>{F(x)});
    ASSERT_TRUE(text);
    const std::string& s = text->as<std::string>();
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    auto back = graph_scalar_function_apply(Fn::ToFloat, std::vector<GraphRowValue>{*text});
    ASSERT_TRUE(back) << s << ": " << back.error().message();
    // Bits are compared rather than values, so -0.0 reading back as 0.0 fails here, which == would
    // let through.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back->as<double>()), std::bit_cast<std::uint64_t>(x)) << s;
    // Shortest: dropping the last significant digit no longer reads back (whole values aside, whose
    // trailing zeros are positional padding).
    const std::size_t point = s.find('.');
    // Text without a point is a whole value whose trailing zeros are padding; with a point the
    // last character is a significant digit, so e.g. "0.5" cut to "0." must no longer parse to
    // 0.5.
    if (point != std::string::npos) {
      const std::string shorter = s.substr(0, s.size() - 1);
      double y = 0;
      std::from_chars(shorter.data(), shorter.data() + shorter.size(), y);
      ASSERT_NE(y, x) << s;
    }
  }
}

// to_integer takes only an optional single sign and decimal digits within i64, integral floats
// inside the asymmetric i64 range (-2^63 fits, 2^63 does not) and uints up to INT64_MAX. to_float
// takes integers only when exactly representable (2^53 + 1 needs 54 bits), rounds decimal strings
// to nearest (9007199254740993 becomes 2^53), lets 1e-400 underflow to zero, and rejects overflow
// and the NaN and Infinity words by the finiteness check after parsing, while hex and a NaN
// payload fail as malformed text.
TEST(GraphRowFunctions, ToIntegerAndToFloatRefuseWhatIsNotExact) {
  // Shared by every malformed string, so out-of-range digits and stray characters give one
  // message.
  const std::string base10 = "graph row function to_integer expects a base-10 integer string";
  const std::string integral = "graph row function to_integer expects an integral float in i64 range";
  const std::string float_text = "graph row function to_float expects a finite float string";
  run_cases({
      {"+5", Fn::ToInteger, {S("+5")}, I(5), ""},
      {"-0", Fn::ToInteger, {S("-0")}, I(0), ""},
      {"min", Fn::ToInteger, {S("-9223372036854775808")}, I(INT64_MIN), ""},
      {"2^63", Fn::ToInteger, {S("9223372036854775808")}, N(), base10},
      {"leading space", Fn::ToInteger, {S(" 5")}, N(), base10},
      {"1e3", Fn::ToInteger, {S("1e3")}, N(), base10},
      {"5.0", Fn::ToInteger, {S("5.0")}, N(), base10},
      {"empty", Fn::ToInteger, {S("")}, N(), base10},
      {"lone sign", Fn::ToInteger, {S("-")}, N(), base10},
      {"two signs", Fn::ToInteger, {S("+-5")}, N(), base10},
      {"underscore", Fn::ToInteger, {S("1_000")}, N(), base10},
      {"3.0", Fn::ToInteger, {F(3.0)}, I(3), ""},
      {"-2^63 float", Fn::ToInteger, {F(-9223372036854775808.0)}, I(INT64_MIN), ""},
      {"3.5", Fn::ToInteger, {F(3.5)}, N(), integral},
      {"2^63 float", Fn::ToInteger, {F(9223372036854775808.0)}, N(), integral},
      {"inf", Fn::ToInteger, {F(kInf)}, N(), "to_integer float input must be finite"},
      {"uint 2^63",
       Fn::ToInteger,
       {U(kTwo63)},
       N(),
       "graph row function to_integer cannot represent uint value as int"},
      {"uint 2^63-1", Fn::ToInteger, {U(kTwo63 - 1)}, I(INT64_MAX), ""},
      {"bool", Fn::ToInteger, {B(true)}, N(), "graph row function to_integer expects numeric, string, or null input"},
      {"int 2^53", Fn::ToFloat, {I(kTwo53)}, F(9007199254740992.0), ""},
      {"int 2^53+1",
       Fn::ToFloat,
       {I(kTwo53 + 1)},
       N(),
       "to_float integer input cannot represent integer value exactly as float"},
      {"int min", Fn::ToFloat, {I(INT64_MIN)}, F(-9223372036854775808.0), ""},
      {"uint max",
       Fn::ToFloat,
       {U(UINT64_MAX)},
       N(),
       "to_float unsigned integer input cannot represent unsigned integer value exactly as float"},
      {"uint 2^63", Fn::ToFloat, {U(kTwo63)}, F(9223372036854775808.0), ""},
      {".5", Fn::ToFloat, {S(".5")}, F(0.5), ""},
      {"5.", Fn::ToFloat, {S("5.")}, F(5.0), ""},
      {"+1.5E+2", Fn::ToFloat, {S("+1.5E+2")}, F(150.0), ""},
      {"-0", Fn::ToFloat, {S("-0")}, F(-0.0), ""},
      {"correctly rounded", Fn::ToFloat, {S("9007199254740993")}, F(9007199254740992.0), ""},
      {"underflow", Fn::ToFloat, {S("1e-400")}, F(0.0), ""},
      {"1e400", Fn::ToFloat, {S("1e400")}, N(), "to_float string result must be finite"},
      {"NaN", Fn::ToFloat, {S("NaN")}, N(), "to_float string result must be finite"},
      {"-Infinity", Fn::ToFloat, {S("-Infinity")}, N(), "to_float string result must be finite"},
      {"leading space", Fn::ToFloat, {S(" 1")}, N(), float_text},
      {"lone point", Fn::ToFloat, {S(".")}, N(), float_text},
      {"bare exponent", Fn::ToFloat, {S("1e")}, N(), float_text},
      {"hex", Fn::ToFloat, {S("0x10")}, N(), float_text},
      {"nan payload", Fn::ToFloat, {S("nan(1)")}, N(), float_text},
      {"float nan", Fn::ToFloat, {F(kNaN)}, N(), "to_float float input must be finite"},
      {"bool", Fn::ToFloat, {B(false)}, N(), "graph row function to_float expects numeric, string, or null input"},
  });
}

// abs of INT64_MIN fails because +2^63 is not an i64, and abs of a uint is the identity. round
// takes halves away from zero (2.5 to 3, -2.5 to -3, -0.5 to -1). floor and ceil keep integer
// kinds unchanged, non-finite floats are refused, and strings and booleans get the numeric
// operators' message rather than one naming the function.
TEST(GraphRowFunctions, NumericFunctions) {
  const std::string numeric = "graph row numeric operators require numeric or null operands";
  run_cases({
      {"abs int min", Fn::Abs, {I(INT64_MIN)}, N(), "graph row integer absolute value overflowed"},
      {"abs -5", Fn::Abs, {I(-5)}, I(5), ""},
      {"abs uint", Fn::Abs, {U(5)}, U(5), ""},
      {"abs -0.0", Fn::Abs, {F(-0.0)}, F(0.0), ""},
      {"abs inf", Fn::Abs, {F(-kInf)}, N(), "graph row numeric expression must be finite"},
      {"abs string", Fn::Abs, {S("1")}, N(), numeric},
      {"round 2.5", Fn::Round, {F(2.5)}, F(3.0), ""},
      {"round -2.5", Fn::Round, {F(-2.5)}, F(-3.0), ""},
      {"round -0.5", Fn::Round, {F(-0.5)}, F(-1.0), ""},
      {"floor int", Fn::Floor, {I(7)}, I(7), ""},
      {"floor -0.5", Fn::Floor, {F(-0.5)}, F(-1.0), ""},
      {"ceil -0.5", Fn::Ceil, {F(-0.5)}, F(-0.0), ""},
      {"ceil uint", Fn::Ceil, {U(UINT64_MAX)}, U(UINT64_MAX), ""},
      {"round nan", Fn::Round, {F(kNaN)}, N(), "graph row numeric expression must be finite"},
      {"floor bool", Fn::Floor, {B(true)}, N(), numeric},
  });
}

// The source splits escaped literals like "stra\xc3\x9f" "e" because a hex escape would otherwise
// also consume a following hex-digit letter; adjacent literals join without that risk. Counts are
// in characters: a two-byte sequence is one character, so the six-byte "h\xc3\xa9llo" has size
// U(5), and substring from 1 for 3 returns that two-byte character plus "ll". A start past the end
// gives "", a huge length saturates, and a null argument yields null before start is validated, so
// a float start with null text is not an error.
TEST(GraphRowFunctions, StringFunctionsCountCharactersNotBytes) {
  run_cases({
      {"upper sharp s",
       Fn::Upper,
       {S("stra\xc3\x9f"
          "e")},
       S("STRASSE"),
       ""},
      {"lower final sigma",
       Fn::Lower,
       {S("\xce\x9f\xce\x94\xce\x9f\xce\xa3")},
       S("\xce\xbf\xce\xb4\xce\xbf\xcf\x82"),
       ""},
      {"lower medial sigma", Fn::Lower, {S("\xce\xa3\xce\x91")}, S("\xcf\x83\xce\xb1"), ""},
      {"lower ascii", Fn::Lower, {S("MiXeD 123")}, S("mixed 123"), ""},
      {"upper accents", Fn::Upper, {S("h\xc3\xa9llo")}, S("H\xc3\x89LLO"), ""},
      {"lower dotted I", Fn::Lower, {S("\xc4\xb0")}, S("i\xcc\x87"), ""},
      {"trim spaces only", Fn::Trim, {S("   ")}, S(""), ""},
      {"trim unicode space", Fn::Trim, {S("\xe3\x80\x80\t a b\xc2\xa0\xe2\x80\xa8")}, S("a b"), ""},
      {"trim keeps zero width",
       Fn::Trim,
       {S("\xe2\x80\x8b"
          "a")},
       S("\xe2\x80\x8b"
         "a"),
       ""},
      {"lower int", Fn::Lower, {I(1)}, N(), "graph row function lower expects string or null input"},
      {"trim null", Fn::Trim, {N()}, N(), ""},
      {"substring", Fn::Substring, {S("h\xc3\xa9llo"), I(1), I(3)}, S("\xc3\xa9ll"), ""},
      {"substring to end", Fn::Substring, {S("h\xc3\xa9llo"), U(2)}, S("llo"), ""},
      {"substring far", Fn::Substring, {S("h\xc3\xa9llo"), I(10)}, S(""), ""},
      {"substring zero length", Fn::Substring, {S("h\xc3\xa9llo"), I(1), I(0)}, S(""), ""},
      {"substring saturating", Fn::Substring, {S("abc"), I(1), U(UINT64_MAX)}, S("bc"), ""},
      {"substring astral",
       Fn::Substring,
       {S("a\xf0\x9f\x98\x80"
          "b"),
        I(1), I(1)},
       S("\xf0\x9f\x98\x80"),
       ""},
      {"substring null length", Fn::Substring, {S("abc"), I(1), N()}, N(), ""},
      {"substring null text, bad start", Fn::Substring, {N(), F(1.0)}, N(), ""},
      {"substring -1",
       Fn::Substring,
       {S("abc"), I(-1)},
       N(),
       "graph row function substring start expects a non-negative integer"},
      {"substring float start",
       Fn::Substring,
       {S("abc"), F(1.0)},
       N(),
       "graph row function substring start expects a non-negative integer"},
      {"substring bad length",
       Fn::Substring,
       {S("abc"), I(0), I(-2)},
       N(),
       "graph row function substring length expects a non-negative integer"},
      {"substring of int", Fn::Substring, {I(1), I(0)}, N(), "graph row function substring expects a string value"},
      {"size text", Fn::Size, {S("h\xc3\xa9llo")}, U(5), ""},
      {"size list", Fn::Size, {L({})}, U(0), ""},
      {"size map", Fn::Size, {M({{"a", I(1)}, {"b", N()}})}, U(2), ""},
      {"size bytes",
       Fn::Size,
       {Bytes({1, 2})},
       N(),
       "graph row function size expects string, list, map, or null input"},
  });
}

// head and last give null for an empty list. Results must be scalar, list, map or null all the way
// down, so a node reference, a path inside a map or a NaN nested in a list is refused. coalesce
// checks only the value it returns, so a node reference after the first non-null argument passes.
TEST(GraphRowFunctions, HeadLastAndCoalesceCheckWhatTheyReturn) {
  // The {} is filled per row through fmt::runtime, since the text is not a compile-time format
  // string.
  const std::string scalar_only = "graph row function {} expects scalar, list, map, or null input";
  run_cases({
      {"head empty", Fn::Head, {L({})}, N(), ""},
      {"head", Fn::Head, {L({I(1), I(2)})}, I(1), ""},
      {"last", Fn::Last, {L({I(1), I(2)})}, I(2), ""},
      {"head node", Fn::Head, {L({NodeRef(1)})}, N(), fmt::format(fmt::runtime(scalar_only), "head")},
      {"last nested nan", Fn::Last, {L({I(1), L({F(kNaN)})})}, N(), "graph row scalar function result must be finite"},
      {"head of map", Fn::Head, {M({})}, N(), "graph row function head expects list or null input"},
      {"coalesce", Fn::Coalesce, {N(), N(), I(3)}, I(3), ""},
      {"coalesce nulls", Fn::Coalesce, {N(), N()}, N(), ""},
      {"coalesce node", Fn::Coalesce, {N(), NodeRef(1)}, N(), fmt::format(fmt::runtime(scalar_only), "coalesce")},
      {"coalesce nan", Fn::Coalesce, {N(), F(kNaN)}, N(), "graph row scalar function result must be finite"},
      {"coalesce stops at first", Fn::Coalesce, {I(1), NodeRef(1)}, I(1), ""},
      {"coalesce map with path",
       Fn::Coalesce,
       {M({{"p", PathOf({1}, {})}})},
       N(),
       fmt::format(fmt::runtime(scalar_only), "coalesce")},
  });
}

}  // namespace
}  // namespace velvaroot
