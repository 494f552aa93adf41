/*
 * Checks the comparison rules for property values and their debug text. Fixed tables pin down the
 * exact significand-and-exponent form of each number, semantic versus structural equality,
 * three-way numeric comparison and range membership. Randomized loops check that comparison
 * against an 80-bit long double reference, and check that printed floats read back bit for bit.
 * Each randomized test draws a fresh seed from std::random_device and puts it in the failure
 * trace, so a failing run can be repeated. Small helpers build maps, byte values and printable
 * ordering names for the tables.
 */
#include "common/property_value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <compare>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/property_value_semantics.hpp"

namespace velvaroot {
namespace {

using V = PropValue;

// kTwo53 is the power of two past which doubles skip odd integers, so 2^53 + 1 has no double.
// kTwo63 is the magnitude of the smallest Int. kTwo64 is one above the largest UInt and so is not
// a UInt itself.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwo53 = 9007199254740992.0;
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;
constexpr std::int64_t kIntMin = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kUIntMax = std::numeric_limits<std::uint64_t>::max();
// The smallest positive double, 2^-1074, whose exact form is significand 1 with exponent -1074.
const double kMinSubnormal = std::numeric_limits<double>::denorm_min();

// Keys go through PropMap::set in the order listed, so tables can give map entries in any order
// and rely on the map's own ordering.
PropMap map_of(std::vector<std::pair<std::string, PropValue>> entries) {
  PropMap m;
  for (auto& [k, v] : entries) m.set(k, v);
  return m;
}

PropValue bytes_of(std::vector<std::uint8_t> b) { return V::bytes(std::move(b)); }

// Turns an optional ordering into a word so EXPECT_STREQ prints readable operands on failure; an
// absent ordering, meaning the values are not comparable, prints as "none".
const char* ordering_name(std::optional<std::strong_ordering> o) {
  if (!o) return "none";
  if (*o < 0) return "less";
  if (*o > 0) return "greater";
  return "equal";
}

TEST(PropValueSemantics, ExactNumericForms) {
  using S = NumericSignClass;
  struct Case {
    PropValue value;
    std::optional<ExactNumericForm> form;
  };
  // Each nonzero value is expected as a sign, an odd significand and a power-of-two exponent, e.g.
  // 12 = 3·2^2 and -0.75 = -3·2^-2. Every zero, of any kind or sign, is Zero with 0 and 0. NaN,
  // infinities and non-numbers have no form.
  const Case cases[] = {
      {V::integer(0), ExactNumericForm{S::Zero, 0, 0}},
      {V::uinteger(0), ExactNumericForm{S::Zero, 0, 0}},
      {V::floating(-0.0), ExactNumericForm{S::Zero, 0, 0}},
      {V::integer(12), ExactNumericForm{S::Positive, 3, 2}},
      {V::integer(-12), ExactNumericForm{S::Negative, 3, 2}},
      {V::integer(kIntMin), ExactNumericForm{S::Negative, 1, 63}},
      {V::uinteger(kUIntMax), ExactNumericForm{S::Positive, kUIntMax, 0}},
      {V::floating(12.0), ExactNumericForm{S::Positive, 3, 2}},
      {V::floating(0.5), ExactNumericForm{S::Positive, 1, -1}},
      {V::floating(-0.75), ExactNumericForm{S::Negative, 3, -2}},
      {V::floating(kMinSubnormal), ExactNumericForm{S::Positive, 1, -1074}},
      {V::floating(std::numeric_limits<double>::min()), ExactNumericForm{S::Positive, 1, -1022}},
      {V::floating(std::numeric_limits<double>::max()), ExactNumericForm{S::Positive, (1ull << 53) - 1, 971}},
      {V::floating(kNaN), std::nullopt},
      {V::floating(-kInf), std::nullopt},
      {V::string("1"), std::nullopt},
      {V::boolean(true), std::nullopt},
      {V::null(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_repr());
    const auto form = prop_value_exact_numeric_form(c.value);
    // Asserting presence first keeps the dereferences below off an empty optional. The next check
    // ties finiteness to having a form, so strings, bools and null count as not finite numbers.
    ASSERT_EQ(form.has_value(), c.form.has_value());
    EXPECT_EQ(prop_value_is_finite_number(c.value), c.form.has_value());
    if (form) {
      EXPECT_EQ(form->sign_class, c.form->sign_class);
      EXPECT_EQ(form->significand, c.form->significand);
      EXPECT_EQ(form->exponent, c.form->exponent);
    }
  }
}

TEST(PropValueSemantics, EqualityTable) {
  struct Case {
    PropValue a;
    PropValue b;
    bool semantic;
    bool structural;
  };
  const PropValue nan = V::floating(kNaN);
  // Semantic equality compares numbers by value across Int, UInt and Float, while structural
  // equality needs the same variant. For example, (1<<53)+1 is unequal to 2^53 even though
  // converting the integer to double would round it to 2^53, and UInt max is unequal to 2^64 for
  // the same reason. NaN equals nothing under either rule, and -0.0 matches 0.0 only semantically.
  const Case cases[] = {
      {V::integer(1), V::uinteger(1), true, false},
      {V::integer(1), V::floating(1.0), true, false},
      {V::uinteger(1), V::floating(1.0), true, false},
      {V::floating(-0.0), V::floating(0.0), true, false},
      {V::floating(-0.0), V::integer(0), true, false},
      {V::floating(0.0), V::uinteger(0), true, false},
      {V::integer(0), V::uinteger(0), true, false},
      {V::integer(kIntMin), V::floating(-kTwo63), true, false},
      {V::integer((1ll << 53) + 1), V::floating(kTwo53), false, false},
      {V::uinteger(kUIntMax), V::floating(kTwo64), false, false},
      {V::integer(-1), V::uinteger(kUIntMax), false, false},
      // One integer kind on both sides.
      {V::integer(-7), V::integer(-7), true, true},
      {V::integer(-7), V::integer(7), false, false},
      {V::integer(kIntMin), V::integer(kIntMin + 1), false, false},
      {V::uinteger(kUIntMax), V::uinteger(kUIntMax), true, true},
      {V::uinteger(kUIntMax), V::uinteger(kUIntMax - 1), false, false},
      {nan, nan, false, false},
      {V::floating(kInf), V::floating(kInf), true, true},
      {V::floating(kInf), V::floating(-kInf), false, false},
      {V::floating(kInf), V::uinteger(kUIntMax), false, false},
      {V::floating(2.5), V::floating(2.5), true, true},
      {V::boolean(true), V::integer(1), false, false},
      {V::string("1"), V::integer(1), false, false},
      {V::null(), V::null(), true, true},
      {V::null(), V::integer(0), false, false},
      {V::null(), V::string(""), false, false},
      {V::string("ab"), V::string("ab"), true, true},
      {V::string("ab"), V::string("abc"), false, false},
      {V::string("ab"), bytes_of({'a', 'b'}), false, false},
      {bytes_of({0, 255}), bytes_of({0, 255}), true, true},
      {bytes_of({0, 255}), bytes_of({0}), false, false},
      // Inside arrays and maps, numbers keep their variant.
      {V::array({V::integer(1)}), V::array({V::floating(1.0)}), false, false},
      {V::array({V::floating(0.0)}), V::array({V::floating(-0.0)}), false, false},
      {V::array({nan}), V::array({nan}), false, false},
      {V::array({V::integer(1), V::null()}), V::array({V::integer(1), V::null()}), true, true},
      {V::array({V::integer(1)}), V::array({V::integer(1), V::integer(1)}), false, false},
      {V::array({}), V::array({}), true, true},
      {V::map(map_of({{"a", V::integer(1)}})), V::map(map_of({{"a", V::uinteger(1)}})), false, false},
      {V::map(map_of({{"a", V::integer(1)}, {"b", V::null()}})),
       V::map(map_of({{"b", V::null()}, {"a", V::integer(1)}})), true, true},
      {V::map(map_of({{"a", V::integer(1)}})), V::map(map_of({{"a", V::integer(1)}, {"b", V::null()}})), false,
       false},
      {V::map(map_of({{"a", V::integer(1)}})), V::map(map_of({{"b", V::integer(1)}})), false, false},
      {V::map({}), V::array({}), false, false},
  };
  // Each pair is checked both ways round, so both relations must be symmetric, and operator== must
  // agree with the structural answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.debug_repr() + " vs " + c.b.debug_repr());
    EXPECT_EQ(prop_value_semantic_eq(c.a, c.b), c.semantic);
    EXPECT_EQ(prop_value_semantic_eq(c.b, c.a), c.semantic);
    EXPECT_EQ(prop_value_structural_eq(c.a, c.b), c.structural);
    EXPECT_EQ(prop_value_structural_eq(c.b, c.a), c.structural);
    EXPECT_EQ(c.a == c.b, c.structural);
  }
}

TEST(PropValueSemantics, MapEqualityIgnoresInsertionOrder) {
  PropMap forward;
  PropMap backward;
  // The same keys go into two maps in opposite orders; equality must not depend on that order,
  // while a changed value under an existing key must break it.
  const char* keys[] = {"", "a", "ab", "b", "\xc3\xa9"};
  for (const char* k : keys) forward.set(k, V::string(k));
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) backward.set(*it, V::string(*it));
  EXPECT_EQ(forward, backward);
  backward.set("a", V::string("changed"));
  EXPECT_FALSE(forward == backward);
}

TEST(PropValueSemantics, NumericCompareTable) {
  using O = std::strong_ordering;
  struct Case {
    PropValue a;
    PropValue b;
    std::optional<O> expected;
  };
  // An absent result means not comparable: any NaN, any infinity (even inf against itself) or any
  // non-number. Near 2^64 the double just below it is 2^64 - 2048, so UInt max still compares
  // greater than it.
  const Case cases[] = {
      {V::integer(kIntMin), V::floating(-kTwo63), O::equal},
      {V::uinteger(kUIntMax), V::floating(kTwo64), O::less},
      {V::integer((1ll << 53) + 1), V::floating(kTwo53), O::greater},
      {V::floating(0.5), V::integer(0), O::greater},
      {V::floating(0.5), V::uinteger(1), O::less},
      {V::floating(kMinSubnormal), V::integer(0), O::greater},
      {V::floating(-kMinSubnormal), V::floating(-0.0), O::less},
      {V::floating(-0.0), V::uinteger(0), O::equal},
      {V::integer(-1), V::uinteger(0), O::less},
      {V::integer(-1), V::uinteger(kUIntMax), O::less},
      {V::integer(-3), V::floating(-2.5), O::less},
      {V::integer(-2), V::floating(-2.5), O::greater},
      {V::integer(kIntMin), V::integer(kIntMin + 1), O::less},
      {V::uinteger(kUIntMax), V::uinteger(kUIntMax - 1), O::greater},
      {V::uinteger(kUIntMax), V::floating(std::nextafter(kTwo64, 0.0)), O::greater},
      {V::floating(1.0), V::floating(std::nextafter(1.0, 2.0)), O::less},
      {V::floating(std::numeric_limits<double>::max()), V::uinteger(kUIntMax), O::greater},
      {V::floating(3.0), V::integer(3), O::equal},
      {V::floating(kNaN), V::floating(kNaN), std::nullopt},
      {V::floating(kNaN), V::integer(1), std::nullopt},
      {V::floating(kInf), V::integer(1), std::nullopt},
      {V::integer(1), V::floating(-kInf), std::nullopt},
      {V::floating(kInf), V::floating(kInf), std::nullopt},
      {V::string("1"), V::integer(1), std::nullopt},
      {V::integer(1), V::boolean(true), std::nullopt},
      {V::null(), V::null(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.debug_repr() + " vs " + c.b.debug_repr());
    const auto forward = prop_value_numeric_cmp(c.a, c.b);
    const auto backward = prop_value_numeric_cmp(c.b, c.a);
    EXPECT_STREQ(ordering_name(forward), ordering_name(c.expected));
    // The reversed call must give the mirrored ordering: 0 <=> less is greater, equal stays equal,
    // and absent stays absent.
    const std::optional<O> flipped = c.expected ? std::optional<O>(0 <=> *c.expected) : std::nullopt;
    EXPECT_STREQ(ordering_name(backward), ordering_name(flipped));
  }
}

TEST(PropValueSemantics, NumericInRangeTable) {
  using B = std::optional<RangeBound>;
  struct Case {
    PropValue value;
    B lower;
    B upper;
    std::optional<bool> expected;
  };
  // Absent means the answer is unknown: the value is not a finite number, or a bound that gets
  // consulted is unusable. An infinite bound counts as unusable rather than open. Bounds of any
  // numeric kind work, e.g. Int 5 against an excluded Float 5.0 gives false.
  const Case cases[] = {
      {V::string("5"), std::nullopt, std::nullopt, std::nullopt},
      {V::floating(kNaN), RangeBound::included(V::integer(0)), std::nullopt, std::nullopt},
      {V::floating(kInf), std::nullopt, std::nullopt, std::nullopt},
      {V::integer(-7), std::nullopt, std::nullopt, true},
      {V::integer(5), RangeBound::excluded(V::floating(5.0)), std::nullopt, false},
      {V::integer(5), RangeBound::included(V::uinteger(5)), std::nullopt, true},
      {V::integer(5), std::nullopt, RangeBound::included(V::floating(5.0)), true},
      {V::integer(5), std::nullopt, RangeBound::excluded(V::uinteger(5)), false},
      // A failed lower bound answers false before the unusable upper bound is looked at.
      {V::integer(1), RangeBound::included(V::integer(2)), RangeBound::included(V::string("x")), false},
      {V::integer(3), RangeBound::included(V::integer(2)), RangeBound::included(V::string("x")), std::nullopt},
      {V::integer(3), RangeBound::included(V::floating(kNaN)), std::nullopt, std::nullopt},
      {V::integer(3), std::nullopt, RangeBound::excluded(V::floating(kInf)), std::nullopt},
      {V::floating(0.5), RangeBound::excluded(V::integer(0)), RangeBound::excluded(V::uinteger(1)), true},
      {V::uinteger(kUIntMax), RangeBound::included(V::integer(kIntMin)), RangeBound::excluded(V::floating(kTwo64)),
       true},
      {V::integer((1ll << 53) + 1), std::nullopt, RangeBound::included(V::floating(kTwo53)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug_repr());
    const auto got = prop_value_numeric_in_range(c.value, c.lower, c.upper);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// x86-64's 80-bit long double holds every Int, UInt and finite Float exactly, so it is an independent
// exact reference for the comparison.
static_assert(std::numeric_limits<long double>::digits >= 64);

// Anything that is not Int or UInt is read as a Float, which holds here because random_number
// makes only those three kinds.
long double as_long_double(const PropValue& v) {
  switch (v.kind()) {
    case PropKind::Int: return static_cast<long double>(v.as_int());
    case PropKind::UInt: return static_cast<long double>(v.as_uint());
    default: return static_cast<long double>(v.as_float());
  }
}

// Finite numbers clustered where kinds meet: small values, powers of two and their neighbours, the
// integer limits, and random bit patterns. The same number often appears in several kinds.
PropValue random_number(std::mt19937_64& rng) {
  auto pick = [&](std::uint64_t n) { return rng() % n; };
  std::uint64_t magnitude = 0;
  switch (pick(4)) {
    case 0: magnitude = pick(5); break;
    // pick(3) - 1 wraps in unsigned arithmetic, so this gives 2^k - 1, 2^k or 2^k + 1. For k = 0
    // that is 0, 1 or 2, and for k = 63 it straddles the Int limit.
    case 1: magnitude = (std::uint64_t{1} << pick(64)) + (pick(3) - 1); break;
    // Shifting a full 64-bit draw right by 0 to 63 bits spreads magnitudes over every bit width.
    case 2: magnitude = rng() >> pick(64); break;
    default: {
      double x = 0;
      // Raw bit patterns are redrawn until finite, since NaN and infinities have no exact
      // reference and would make the comparison return nothing.
      do x = std::bit_cast<double>(rng()); while (!std::isfinite(x));
      return V::floating(x);
    }
  }
  const bool negative = pick(2) == 0;
  switch (pick(3)) {
    case 0:
      // Negative magnitudes up to 2^63 fit an Int. For 2^63 the unsigned negation gives 2^63
      // again, which converts to kIntMin. Larger negative magnitudes fall through to a UInt of the
      // magnitude, dropping the sign.
      if (negative && magnitude <= (std::uint64_t{1} << 63)) {
        return V::integer(static_cast<std::int64_t>(0 - magnitude));
      }
      // Non-negative values below 2^63 become Int; the rest need UInt.
      if (!negative && magnitude < (std::uint64_t{1} << 63)) return V::integer(static_cast<std::int64_t>(magnitude));
      return V::uinteger(magnitude);
    case 1: return V::uinteger(magnitude);
    default: {
      const double x = static_cast<double>(magnitude);  // rounds large magnitudes: a nearby float
      // A negative zero magnitude yields -0.0, so zeros of every sign and kind turn up.
      return V::floating(negative ? -x : x);
    }
  }
}

TEST(PropValueSemantics, RandomizedCompareMatchesExactReference) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Every generated value is a finite number, so the comparison must always answer and must match
  // the ordering from exact long double arithmetic; semantic equality must match long double
  // equality too.
  for (int i = 0; i < 200000; ++i) {
    const PropValue a = random_number(rng);
    const PropValue b = random_number(rng);
    const long double x = as_long_double(a);
    const long double y = as_long_double(b);
    const auto expected = x < y ? std::strong_ordering::less
                                : (x > y ? std::strong_ordering::greater : std::strong_ordering::equal);
    const auto got = prop_value_numeric_cmp(a, b);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, expected) << a.debug_repr() << " vs " << b.debug_repr();
    ASSERT_EQ(prop_value_semantic_eq(a, b), x == y) << a.debug_repr() << " vs " << b.debug_repr();
  }
}

TEST(PropValueDebugRepr, CompactTable) {
  struct Case {
    PropValue value;
    const char* text;
  };
  // Floats print in fixed notation, with at least one fractional digit, when the magnitude is from
  // 1e-4 up to below 1e16. Otherwise they print in shortest scientific form with no plus sign or
  // leading exponent zeros, e.g. 1e15 prints in full but 1e16 as "1e16". Map keys print in the
  // map's sorted order, so "a\"" comes before "b" though listed after it. Strings escape quotes,
  // backslashes and newlines.
  const Case cases[] = {
      {V::null(), "Null"},
      {V::boolean(true), "Bool(true)"},
      {V::boolean(false), "Bool(false)"},
      {V::integer(kIntMin), "Int(-9223372036854775808)"},
      {V::uinteger(kUIntMax), "UInt(18446744073709551615)"},
      {V::floating(1e20), "Float(1e20)"},
      {V::floating(2.0), "Float(2.0)"},
      {V::floating(1.5e-7), "Float(1.5e-7)"},
      {V::floating(-0.0), "Float(-0.0)"},
      {V::floating(0.0), "Float(0.0)"},
      {V::floating(0.25), "Float(0.25)"},
      {V::floating(0.1), "Float(0.1)"},
      {V::floating(-123456.789), "Float(-123456.789)"},
      {V::floating(100.0), "Float(100.0)"},
      {V::floating(1e15), "Float(1000000000000000.0)"},
      {V::floating(9999999999999998.0), "Float(9999999999999998.0)"},
      {V::floating(1e16), "Float(1e16)"},
      {V::floating(1.2345e16), "Float(1.2345e16)"},
      {V::floating(1e-4), "Float(0.0001)"},
      {V::floating(1.25e-4), "Float(0.000125)"},
      {V::floating(9.999e-5), "Float(9.999e-5)"},
      {V::floating(kMinSubnormal), "Float(5e-324)"},
      {V::floating(std::numeric_limits<double>::max()), "Float(1.7976931348623157e308)"},
      {V::floating(-kTwo64), "Float(-1.8446744073709552e19)"},
      {V::floating(kNaN), "Float(NaN)"},
      {V::floating(kInf), "Float(inf)"},
      {V::floating(-kInf), "Float(-inf)"},
      {V::string("a\"b\\c\n"), "String(\"a\\\"b\\\\c\\n\")"},
      {V::string(""), "String(\"\")"},
      {bytes_of({}), "Bytes([])"},
      {V::array({V::integer(1), V::null()}), "Array([Int(1), Null])"},
      {V::array({}), "Array([])"},
      {V::map(map_of({{"k", bytes_of({0, 255})}})), "Map({\"k\": Bytes([0, 255])})"},
      {V::map(map_of({{"b", V::null()}, {"a\"", V::array({V::boolean(false)})}})),
       "Map({\"a\\\"\": Array([Bool(false)]), \"b\": Null})"},
      {V::map({}), "Map({})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.debug_repr(), c.text);
  }
}

TEST(PropValueDebugRepr, AlternateLayout) {
  // In the alternate layout each payload goes on its own line inside the parentheses, indented
  // four spaces per level with a trailing comma, and container elements do the same. Null has no
  // payload so it stays on one line, and an empty array keeps "[]" on one line.
  const PropValue value =
      V::map(map_of({{"k", V::array({V::integer(1), V::null(), V::array({})})}, {"z", bytes_of({7})}}));
  EXPECT_EQ(value.debug_repr(true),
            "Map(\n"
            "    {\n"
            "        \"k\": Array(\n"
            "            [\n"
            "                Int(\n"
            "                    1,\n"
            "                ),\n"
            "                Null,\n"
            "                Array(\n"
            "                    [],\n"
            "                ),\n"
            "            ],\n"
            "        ),\n"
            "        \"z\": Bytes(\n"
            "            [\n"
            "                7,\n"
            "            ],\n"
            "        ),\n"
            "    },\n"
            ")");
  EXPECT_EQ(V::null().debug_repr(true), "Null");
  EXPECT_EQ(V::floating(2.0).debug_repr(true), "Float(\n    2.0,\n)");
  // debug_repr_to appends to what the sink already holds.
  std::string sink = "value: ";
  V::integer(3).debug_repr_to(sink);
  EXPECT_EQ(sink, "value: Int(3)");
}

// The float text must read back as the same double, and keep the layout rule, for any bit pattern.
TEST(PropValueDebugRepr, RandomFloatsRoundTrip) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 100000; ++i) {
    double x = std::bit_cast<double>(rng());
    // Every other sample is an integer of random bit width scaled by 2^-40 to 2^39, landing near
    // the 1e-4 and 1e16 switch points more often than raw bit patterns would.
    if (i % 2 == 0) x = std::ldexp(static_cast<double>(rng() >> (rng() % 64)), static_cast<int>(rng() % 80) - 40);
    // Only finite values are checked; non-finite ones print as words such as NaN and inf.
    if (!std::isfinite(x)) continue;
    const std::string repr = V::floating(x).debug_repr();
    ASSERT_EQ(repr.substr(0, 6), "Float(");
    // Drops the six characters of "Float(" and the closing parenthesis.
    const std::string text = repr.substr(6, repr.size() - 7);
    char* end = nullptr;
    const double back = std::strtod(text.c_str(), &end);
    // strtod must consume the whole text and give back the same bits, so the printed digits must
    // round-trip every finite double, -0.0 included.
    ASSERT_EQ(end, text.c_str() + text.size()) << text;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(x)) << text;
    const double m = std::fabs(x);
    // This is the layout rule from the table: nonzero magnitudes below 1e-4 or at least 1e16 must
    // use an exponent. Everything else, zero included, must not, and must carry a decimal point.
    const bool scientific = m != 0 && (m < 1e-4 || m >= 1e16);
    ASSERT_EQ(text.find('e') != std::string::npos, scientific) << text;
    if (!scientific) {
      ASSERT_NE(text.find('.'), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace velvaroot
