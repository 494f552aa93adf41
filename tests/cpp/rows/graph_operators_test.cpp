/*
 * Tests the row-value operators on fixed tables and on random inputs. graph_binary_op_apply and
 * graph_row_apply_unary are checked against expected values and exact error messages. Random Int,
 * UInt and Float values, clustered where a conversion to double would round, are used to check
 * graph_value_compare, graph_value_equals and Lt against ref_numeric_cmp. Random integer Add, Sub
 * and Mul are checked against __int128 arithmetic, both for the value and for the kind of the
 * result. A last test builds a list nested past kGraphMaxNesting to check that equality refuses
 * it.
 */
#include <gtest/gtest.h>

#include <random>

#include "rows/expr/operators.hpp"
#include "rows_testing.hpp"

namespace velvaroot {
namespace {

using namespace rows_testing;
using Op = GraphBinaryOp;

// Builds the expected overflow message from the operation word, e.g. "addition" gives "graph row
// integer addition overflowed".
std::string overflow(const char* word) {
  return fmt::format("graph row integer {} overflowed", word);
}

// One table row: op applied to left and right must give expected, or fail with exactly error when
// error is not empty.
struct BinaryCase {
  const char* name;
  Op op;
  GraphRowValue left;
  GraphRowValue right;
  GraphRowValue expected;  // ignored when `error` is set
  std::string error;
};

TEST(GraphRowOperators, BinaryOperatorTable) {
  const std::string numeric = "graph row numeric operators require numeric or null operands";
  const std::string compare_nonfinite = "graph row non-finite floats are not valid in comparison contexts";
  const std::string inexact_int = "graph row float arithmetic input cannot represent integer value exactly as float";
  const std::string inexact_uint =
      "graph row float arithmetic input cannot represent unsigned integer value exactly as float";
  // Worked rows: U(0) - U(2^63) is exactly -2^63 and fits Int. U(0) - U(UINT64_MAX) is -(2^64 -
  // 1), which fits neither kind, and fails with the "integer arithmetic" message, not
  // "subtraction". 2^53 + 1 has no exact double, so it is refused before float arithmetic, while
  // 2^53 + 0.5 passes. A Null left operand gives Null before the right one is type-checked, but a
  // string on the left fails even when the right is Null.
  const BinaryCase cases[] = {
      // Arithmetic of two Ints stays Int and never widens.
      {"int add", Op::Add, I(2), I(3), I(5), ""},
      {"int max plus one", Op::Add, I(INT64_MAX), I(1), N(), overflow("addition")},
      {"int min minus one", Op::Sub, I(INT64_MIN), I(1), N(), overflow("subtraction")},
      {"int min times -1", Op::Mul, I(INT64_MIN), I(-1), N(), overflow("multiplication")},
      {"int mul", Op::Mul, I(-4), I(5), I(-20), ""},
      // UInt with UInt.
      {"uint add", Op::Add, U(UINT64_MAX - 1), U(1), U(UINT64_MAX), ""},
      {"uint add overflow", Op::Add, U(UINT64_MAX), U(1), N(), overflow("addition")},
      {"uint mul overflow", Op::Mul, U(kTwo63), U(2), N(), overflow("multiplication")},
      {"uint 3 - 5", Op::Sub, U(3), U(5), I(-2), ""},
      {"uint 0 - 2^63", Op::Sub, U(0), U(kTwo63), I(INT64_MIN), ""},
      {"uint 0 - max", Op::Sub, U(0), U(UINT64_MAX), N(), overflow("integer arithmetic")},
      {"uint 5 - 3", Op::Sub, U(5), U(3), U(2), ""},
      // Int with UInt: exact, then the narrowest kind that holds the result.
      {"uint max + int -1", Op::Add, U(UINT64_MAX), I(-1), U(UINT64_MAX - 1), ""},
      {"int -1 * uint 2^63", Op::Mul, I(-1), U(kTwo63), I(INT64_MIN), ""},
      {"uint 2^63-1 + int 1", Op::Add, U(kTwo63 - 1), I(1), U(kTwo63), ""},
      {"int min - uint 1", Op::Sub, I(INT64_MIN), U(1), N(), overflow("integer arithmetic")},
      {"int 1 + uint max", Op::Add, I(1), U(UINT64_MAX), N(), overflow("integer arithmetic")},
      {"int -1 * uint max", Op::Mul, I(-1), U(UINT64_MAX), N(), overflow("integer arithmetic")},
      {"int 5 - uint 7", Op::Sub, I(5), U(7), I(-2), ""},
      // Floats: integers enter only when exact.
      {"7 / 2", Op::Div, I(7), I(2), F(3.5), ""},
      {"div by int 0", Op::Div, I(1), I(0), N(), "graph row division by zero"},
      {"div by uint 0", Op::Div, I(1), U(0), N(), "graph row division by zero"},
      {"div by -0.0", Op::Div, F(1.0), F(-0.0), N(), "graph row division by zero"},
      {"1e308 * 10", Op::Mul, F(1e308), I(10), N(), "graph row arithmetic result must be finite"},
      {"1e308 / 1e-10", Op::Div, F(1e308), F(1e-10), N(), "graph row division result must be finite"},
      {"2^53+1 / 1", Op::Div, I(kTwo53 + 1), I(1), N(), inexact_int},
      {"2^53+1 + 0.5", Op::Add, I(kTwo53 + 1), F(0.5), N(), inexact_int},
      {"2^53 + 0.5", Op::Add, I(kTwo53), F(0.5), F(9007199254740992.5), ""},
      {"int min * 1.0", Op::Mul, I(INT64_MIN), F(1.0), F(-9223372036854775808.0), ""},
      {"uint max + 0.0", Op::Add, U(UINT64_MAX), F(0.0), N(), inexact_uint},
      {"uint 2^63 + 0.0", Op::Add, U(kTwo63), F(0.0), F(9223372036854775808.0), ""},
      {"0.1 + 0.2", Op::Add, F(0.1), F(0.2), F(0.1 + 0.2), ""},
      // Operand order and nulls: the left operand is examined first.
      {"null + string", Op::Add, N(), S("a"), N(), ""},
      {"string + null", Op::Add, S("a"), N(), N(), numeric},
      {"1 + null", Op::Add, I(1), N(), N(), ""},
      {"nan + 1", Op::Add, F(kNaN), I(1), N(), "graph row numeric expression must be finite"},
      {"1 / inf", Op::Div, I(1), F(kInf), N(), "graph row numeric expression must be finite"},
      {"null / 0", Op::Div, N(), I(0), N(), ""},
      {"bool + 1", Op::Add, B(true), I(1), N(), numeric},
      // Equality by exact value.
      {"1 = 1.0", Op::Eq, I(1), F(1.0), B(true), ""},
      {"-0.0 = 0", Op::Eq, F(-0.0), I(0), B(true), ""},
      {"uint 1 = int 1", Op::Eq, U(1), I(1), B(true), ""},
      {"2^53+1 = 2^53 float", Op::Eq, I(kTwo53 + 1), F(9007199254740992.0), B(false), ""},
      {"uint max = 2^64 float", Op::Eq, U(UINT64_MAX), F(18446744073709551616.0), B(false), ""},
      {"int -1 = uint max", Op::Eq, I(-1), U(UINT64_MAX), B(false), ""},
      {"[1, 2] = [1.0, 2]", Op::Eq, L({I(1), I(2)}), L({F(1.0), U(2)}), B(true), ""},
      {"{a:1} = {a:1.0}", Op::Eq, M({{"a", I(1)}}), M({{"a", F(1.0)}}), B(true), ""},
      {"{a:1} <> {b:1}", Op::Neq, M({{"a", I(1)}}), M({{"b", I(1)}}), B(true), ""},
      {"'1' = 1", Op::Eq, S("1"), I(1), B(false), ""},
      {"bytes = string", Op::Eq, Bytes({'a'}), S("a"), B(false), ""},
      {"null = null", Op::Eq, N(), N(), N(), ""},
      {"null <> 1", Op::Neq, N(), I(1), N(), ""},
      {"nan = 1", Op::Eq, F(kNaN), I(1), N(), compare_nonfinite},
      {"'a' = nan", Op::Eq, S("a"), F(kNaN), N(), compare_nonfinite},
      {"list with nan", Op::Eq, L({F(kNaN)}), L({F(kNaN)}), N(), compare_nonfinite},
      {"nodes by id", Op::Eq, NodeRef(4), GraphRowValue(GraphNodeBinding::with_value(4, GraphNodeValue{})), B(true),
       ""},
      {"node vs edge", Op::Eq, NodeRef(4), EdgeRef(4), B(false), ""},
      {"paths by ids", Op::Eq, PathOf({1, 2}, {9}), PathOf({1, 2}, {9}), B(true), ""},
      {"paths differ in edges", Op::Eq, PathOf({1, 2}, {9}), PathOf({1, 2}, {8}), B(false), ""},
      // Ordering.
      {"2^53+1 > 2^53 float", Op::Gt, I(kTwo53 + 1), F(9007199254740992.0), B(true), ""},
      {"uint max < 2^64 float", Op::Lt, U(UINT64_MAX), F(18446744073709551616.0), B(true), ""},
      {"int min < next float up", Op::Lt, I(INT64_MIN), F(-9223372036854774784.0), B(true), ""},
      {"-1 < uint 0", Op::Lt, I(-1), U(0), B(true), ""},
      {"1 <= 1.0", Op::Le, I(1), F(1.0), B(true), ""},
      {"subnormal > 0", Op::Gt, F(4.9e-324), I(0), B(true), ""},
      {"-subnormal < -0.0", Op::Lt, F(-4.9e-324), F(-0.0), B(true), ""},
      {"false < true", Op::Lt, B(false), B(true), B(true), ""},
      {"prefix first", Op::Lt, S("ab"), S("abc"), B(true), ""},
      {"bytes unsigned", Op::Gt, Bytes({0xff}), Bytes({0x01, 0x00}), B(true), ""},
      {"utf8 bytewise", Op::Gt, S("\xc3\xa9"), S("z"), B(true), ""},
      {"null < 1", Op::Lt, N(), I(1), N(), ""},
      {"lists unordered", Op::Lt, L({}), L({}), N(), "graph row list and map values are not orderable"},
      {"paths unordered", Op::Lt, PathOf({1}, {}), PathOf({2}, {}), N(),
       "graph row path values support equality but not arbitrary comparison"},
      {"nodes unordered", Op::Lt, NodeRef(1), NodeRef(2), N(),
       "graph row ordering comparison is not supported for these values"},
      {"bool vs int", Op::Lt, B(true), I(1), N(), "graph row ordering comparison is not supported for these values"},
      {"int vs string", Op::Ge, I(1), S("1"), N(), "graph row ordering comparison is not supported for these values"},
      {"inf >= 1", Op::Ge, F(kInf), I(1), N(), compare_nonfinite},
      // Membership.
      {"2 in [1, null]", Op::In, I(2), L({I(1), N()}), N(), ""},
      {"1 in [1, null]", Op::In, I(1), L({I(1), N()}), B(true), ""},
      {"1.0 in [uint 1]", Op::In, F(1.0), L({U(1)}), B(true), ""},
      {"1 in []", Op::In, I(1), L({}), B(false), ""},
      {"1 in 1", Op::In, I(1), I(1), N(), "graph row IN requires a list right-hand operand"},
      {"null in 5", Op::In, N(), I(5), N(), ""},
      // An empty list holds nothing an unknown value could equal.
      {"null in []", Op::In, N(), L({}), B(false), ""},
      {"null in [1]", Op::In, N(), L({I(1)}), N(), ""},
      {"null in null", Op::In, N(), N(), N(), ""},
      {"1 in null", Op::In, I(1), N(), N(), ""},
      {"nan in []", Op::In, F(kNaN), L({}), B(false), ""},
      {"nan in [null]", Op::In, F(kNaN), L({N()}), N(), ""},
      {"nan in [1]", Op::In, F(kNaN), L({I(1)}), N(), compare_nonfinite},
      // String predicates, byte-wise.
      {"starts", Op::StartsWith, S("héllo"), S("hé"), B(true), ""},
      {"ends", Op::EndsWith, S("héllo"), S("llo"), B(true), ""},
      {"contains", Op::Contains, S("héllo"), S("él"), B(true), ""},
      {"longer right", Op::StartsWith, S("a"), S("ab"), B(false), ""},
      {"empty right", Op::EndsWith, S("a"), S(""), B(true), ""},
      {"null right", Op::StartsWith, S("a"), N(), N(), ""},
      {"null left, bad right", Op::Contains, N(), I(1), N(), ""},
      {"bytes refused", Op::Contains, Bytes({'a'}), S("a"), N(),
       "graph row string predicates require string or null operands"},
  };
  // SCOPED_TRACE tags every failure with the row's name, since the table is checked in one loop.
  for (const BinaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = graph_binary_op_apply(c.op, c.left, c.right);
    // A row that expects an error needs a failed result of kind InvalidOperation with the message
    // matching character for character.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << r->debug_repr();
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidOperation);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    // Structural equality keeps kinds apart: Int(3) is not UInt(3) is not Float(3.0).
    EXPECT_TRUE(graph_row_value_eq(*r, c.expected)) << r->debug_repr() << " vs " << c.expected.debug_repr();
    // For Float results the sign bit is compared too, in addition to value equality; e.g. a row
    // expecting -0.0 needs a negative zero.
    if (c.expected.kind() == GraphRowKind::Float) {
      EXPECT_EQ(std::signbit(r->as<double>()), std::signbit(c.expected.as<double>()));
    }
  }
}

TEST(GraphRowOperators, UnaryOperators) {
  struct Case {
    GraphUnaryOp op;
    GraphRowValue operand;
    GraphRowValue expected;
    std::string error;
  };
  const std::string boolean = "graph row boolean operators require boolean or null operands";
  // Negating a UInt always yields an Int here. U(2^63) becomes INT64_MIN because -2^63 fits, while
  // U(2^63 + 1) would need -2^63 - 1 and overflows. Neg of F(0.0) must give -0.0.
  const Case cases[] = {
      {GraphUnaryOp::Not, N(), N(), ""},
      {GraphUnaryOp::Not, B(true), B(false), ""},
      {GraphUnaryOp::Not, I(0), N(), boolean},
      {GraphUnaryOp::Not, S("x"), N(), boolean},
      {GraphUnaryOp::Neg, N(), N(), ""},
      {GraphUnaryOp::Neg, I(5), I(-5), ""},
      {GraphUnaryOp::Neg, I(INT64_MIN), N(), overflow("negation")},
      {GraphUnaryOp::Neg, U(0), I(0), ""},
      {GraphUnaryOp::Neg, U(kTwo63), I(INT64_MIN), ""},
      {GraphUnaryOp::Neg, U(kTwo63 + 1), N(), overflow("negation")},
      {GraphUnaryOp::Neg, F(0.0), F(-0.0), ""},
      {GraphUnaryOp::Neg, F(kNaN), N(), "graph row numeric expression must be finite"},
      {GraphUnaryOp::Neg, B(true), N(), "graph row numeric operators require numeric or null operands"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operand.debug_repr());
    auto r = graph_row_apply_unary(c.op, c.operand);
    // Successful cases carry an empty error string, so one comparison checks both failure and
    // success.
    ASSERT_EQ(error_text(r), c.error);
    if (!r) continue;
    EXPECT_TRUE(graph_row_value_eq(*r, c.expected)) << r->debug_repr();
    // The only Float expectation in the table is -0.0, so a Float result must have its sign bit
    // set.
    if (c.expected.kind() == GraphRowKind::Float) {
      EXPECT_TRUE(std::signbit(r->as<double>()));
    }
  }
}

// Numbers of every kind around the places where a float conversion would lose or bend the order.
std::vector<GraphRowValue> edge_numbers() {
  // The values sit at the limits of Int and UInt, at 2^53, past which doubles skip integers, and
  // at 2^63. They also include 2^64 as a double (just above UINT64_MAX) and the largest double
  // below it, 18446744073709549568, plus the smallest subnormal and the smallest normal, the
  // largest finite double, and the neighbours of 1.0.
  std::vector<GraphRowValue> v = {I(0),
                                  I(1),
                                  I(-1),
                                  I(INT64_MIN),
                                  I(INT64_MAX),
                                  I(kTwo53),
                                  I(kTwo53 + 1),
                                  I(-kTwo53 - 1),
                                  I(INT64_MIN + 1),
                                  U(0),
                                  U(1),
                                  U(UINT64_MAX),
                                  U(UINT64_MAX - 1),
                                  U(kTwo63),
                                  U(kTwo63 - 1),
                                  U(kTwo63 + 1),
                                  U(kTwo53 + 1),
                                  F(0.0),
                                  F(-0.0),
                                  F(0.5),
                                  F(-0.5),
                                  F(1.0),
                                  F(4.9e-324),
                                  F(-4.9e-324),
                                  F(2.2250738585072014e-308),
                                  F(1.7976931348623157e308),
                                  F(-1.7976931348623157e308),
                                  F(9007199254740992.0),
                                  F(9223372036854775808.0),
                                  F(-9223372036854775808.0),
                                  F(18446744073709551616.0),
                                  F(18446744073709549568.0),
                                  F(std::nextafter(1.0, 2.0)),
                                  F(std::nextafter(1.0, 0.0))};
  return v;
}

GraphRowValue random_number(std::mt19937_64& rng, const std::vector<GraphRowValue>& edges) {
  // Picks one of six generators from rng() % 6: a listed edge value, a random Int, a random UInt,
  // a float next to an integer, any finite double bit pattern, or a wide odd integer next to its
  // rounded double.
  switch (rng() % 6) {
    case 0:
      return edges[rng() % edges.size()];
    case 1:
      // Shifting a random signed value right by 0 to 63 bits spreads the results over every bit
      // length, with either sign.
      return I(static_cast<std::int64_t>(rng()) >> (rng() % 64));
    case 2:
      return U(rng() >> (rng() % 64));
    case 3: {
      // A float near an integer of random magnitude, so integer and float values interleave closely.
      const std::int64_t base = static_cast<std::int64_t>(rng()) >> (rng() % 64);
      double f = static_cast<double>(base);
      // Moves the double up or down by 0 to 2 units in the last place, so it lands on the
      // integer's double or just beside it.
      for (std::uint64_t i = rng() % 3; i > 0; --i) f = std::nextafter(f, rng() % 2 ? kInf : -kInf);
      return F(f);
    }
    case 4: {
      const std::uint64_t bits = rng();
      double f = std::bit_cast<double>(bits);
      // A random bit pattern is used as a double directly, unless it is NaN or infinite. In that
      // case its top 53 bits are used instead, which stay below 2^53 and so convert exactly.
      return std::isfinite(f) ? F(f) : F(static_cast<double>(bits >> 11));
    }
    default: {
      // Integers that need more than 53 bits next to the float that rounds from them.
      const std::uint64_t u = (rng() | 1) >> (rng() % 11);
      return rng() % 2 ? U(u) : F(static_cast<double>(u));
    }
  }
}

TEST(GraphRowOperators, ComparisonMatchesExactReferenceOverRandomNumbers) {
  // A new seed is drawn each run and put in the trace, so a failing sequence can be replayed by
  // hard-coding that seed.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  const auto edges = edge_numbers();
  for (int i = 0; i < 20000; ++i) {
    const GraphRowValue a = random_number(rng, edges);
    const GraphRowValue b = random_number(rng, edges);
    // ref_numeric_cmp gives the sign of a - b, as -1, 0 or 1, for the exact values.
    const int want = ref_numeric_cmp(a, b);
    auto got = graph_value_compare(a, b);
    ASSERT_TRUE(got);
    // Maps GraphCompare onto -1, 0 or 1 so it can be compared with the reference.
    const int g = *got == GraphCompare::Less ? -1 : *got == GraphCompare::Greater ? 1 : 0;
    ASSERT_EQ(g, want) << a.debug_repr() << " vs " << b.debug_repr();
    // Equality and Lt must agree with the three-way comparison. Each call is asserted to succeed
    // because random_number only produces finite values.
    auto eq = graph_value_equals(a, b);
    ASSERT_TRUE(eq);
    ASSERT_EQ(*eq, want == 0) << a.debug_repr() << " vs " << b.debug_repr();
    auto lt = graph_binary_op_apply(Op::Lt, a, b);
    ASSERT_TRUE(lt);
    ASSERT_EQ(lt->as<bool>(), want < 0);
  }
}

TEST(GraphRowOperators, ExactIntegerArithmeticMatches128BitReference) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  // Yields a random Int of either sign or a random UInt, with the magnitude spread by a random
  // shift.
  auto random_int = [&]() -> GraphRowValue {
    const std::uint64_t bits = rng() >> (rng() % 64);
    switch (rng() % 3) {
      case 0:
        return I(static_cast<std::int64_t>(bits));
      case 1:
        // Halving first keeps the magnitude at most 2^63 - 1, so the negation cannot overflow
        // int64.
        return I(-static_cast<std::int64_t>(bits >> 1));
      default:
        return U(bits);
    }
  };
  // Widens either kind to __int128 without changing its value; UINT64_MAX becomes 2^64 - 1, not
  // -1.
  auto wide = [](const GraphRowValue& v) -> __int128 {
    return v.kind() == GraphRowKind::Int ? __int128{v.as<std::int64_t>()} : __int128{v.as<std::uint64_t>()};
  };
  for (int i = 0; i < 20000; ++i) {
    const GraphRowValue a = random_int();
    const GraphRowValue b = random_int();
    for (Op op : {Op::Add, Op::Sub, Op::Mul}) {
      const __int128 x = wide(a), y = wide(b);
      // |x|, |y| < 2^64, so the exact product may need more than 128 bits only in magnitude: guard it.
      __int128 exact = 0;
      bool representable = true;
      if (op == Op::Mul) {
        representable = !__builtin_mul_overflow(x, y, &exact);
      } else {
        // Sums and differences of values below 2^64 in magnitude always fit __int128, so only Mul
        // needs the overflow check.
        exact = op == Op::Add ? x + y : x - y;
      }
      auto r = graph_binary_op_apply(op, a, b);
      const bool both_int = a.kind() == GraphRowKind::Int && b.kind() == GraphRowKind::Int;
      const bool fits_int = representable && exact >= INT64_MIN && exact <= INT64_MAX;
      const bool fits_uint = representable && exact >= 0 && exact <= static_cast<__int128>(UINT64_MAX);
      const bool both_uint = a.kind() == GraphRowKind::UInt && b.kind() == GraphRowKind::UInt;
      // Mixed kinds succeed when the exact result fits Int or UInt, two Ints only when it fits
      // Int, and two UInts only when it fits UInt. The exception is Sub of two UInts, which may go
      // below zero into Int. For example, U(3) - U(5) = -2 is accepted as Int, while U(0) -
      // U(UINT64_MAX) fits neither.
      bool ok = fits_int || fits_uint;
      if (both_int) ok = fits_int;
      if (both_uint && op != Op::Sub) ok = fits_uint;
      ASSERT_EQ(static_cast<bool>(r), ok) << a.debug_repr() << " op " << int(op) << " " << b.debug_repr();
      if (!r) {
        // Every integer overflow message shares the "graph row integer " prefix, whichever
        // operation word follows.
        EXPECT_TRUE(r.error().message().starts_with("graph row integer "));
        continue;
      }
      ASSERT_EQ(wide(*r), exact);
      // The kind: Int for two Ints, UInt for two UInts unless the difference is negative, otherwise Int
      // whenever the result fits.
      GraphRowKind want = fits_int ? GraphRowKind::Int : GraphRowKind::UInt;
      // For two UInts the kind follows the sign alone, e.g. U(5) - U(3) gives UInt 2 even though 2
      // fits Int. For mixed kinds, U(UINT64_MAX) + I(-1) stays UInt because it exceeds INT64_MAX.
      if (both_uint) want = exact < 0 ? GraphRowKind::Int : GraphRowKind::UInt;
      EXPECT_EQ(r->kind(), want);
    }
  }
}

TEST(GraphRowOperators, EqualityRefusesNestingBeyondTheLimit) {
  GraphRowValue deep = I(1);
  // Wraps I(1) in a single-element list kGraphMaxNesting + 5 times, moving each level into the
  // next so no copy of the growing value is made.
  for (std::size_t i = 0; i < kGraphMaxNesting + 5; ++i) {
    GraphRowList wrap;
    wrap.push_back(std::move(deep));
    deep = GraphRowValue(std::move(wrap));
  }
  // Comparing the value with itself still fails with the nesting error. graph_row_value_eq returns
  // false for it rather than true.
  auto r = graph_value_equals(deep, deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), graph_nesting_error().message());
  EXPECT_FALSE(graph_row_value_eq(deep, deep));
}

}  // namespace
}  // namespace velvaroot
