/*
 * Implements the graph expression operators on values that are already evaluated.
 * graph_binary_op_apply dispatches by operator. Eq and Neq use equals_at, which asks
 * graph_value_compare first, so numbers of any kind compare by exact value and only pairs with a
 * non-numeric side fall back to structural comparison. ordering follows the same pattern before
 * its Bool, String and Bytes cases. arithmetic checks both operands, then takes the float path for
 * division or any Float operand and the exact integer path otherwise. Each entry point settles
 * Null before it checks operand kinds.
 */
#include "rows/expr/operators.hpp"

#include <cmath>
#include <string_view>

#include "rows/values/numeric.hpp"

namespace velvaroot {

namespace {

constexpr std::string_view kBooleanOperands = "graph row boolean operators require boolean or null operands";
constexpr std::string_view kNumericOperands = "graph row numeric operators require numeric or null operands";

EngineError invalid(std::string_view text) {
  return EngineError::invalid_operation(std::string(text));
}

bool is_non_finite_float(const GraphRowValue& v) noexcept {
  return v.kind() == GraphRowKind::Float && !std::isfinite(v.as<double>());
}

std::strong_ordering bytes_cmp(std::string_view a, std::string_view b) noexcept {
  // std::string_view compares bytes as unsigned char: a proper prefix orders first.
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Views the bytes as chars without copying them, so Bytes values can reuse bytes_cmp.
std::string_view as_view(const GraphBytes& b) noexcept {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Numbers are settled by graph_value_compare, so Int 1, UInt 1 and Float 1.0 are equal. A pair
// with any non-numeric side comes back Incomparable and is matched by kind, and a kind mismatch
// such as String "1" against Int 1 is false. A nested Null equals Null, so [null] = [null] is
// true. Lists compare element by element in order, and maps compare by key whatever their order.
// The first error or false element ends the walk, and nesting beyond kGraphMaxNesting fails.
Result<bool> equals_at(const GraphRowValue& a, const GraphRowValue& b, std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  auto cmp = graph_value_compare(a, b);
  if (!cmp) return fail(std::move(cmp.error()));
  if (*cmp != GraphCompare::Incomparable) return *cmp == GraphCompare::Equal;
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case GraphRowKind::Null:
      return true;
    case GraphRowKind::Bool:
      return a.as<bool>() == b.as<bool>();
    case GraphRowKind::String:
      return a.as<std::string>() == b.as<std::string>();
    case GraphRowKind::Bytes:
      return a.as<GraphBytes>() == b.as<GraphBytes>();
    case GraphRowKind::List: {
      const GraphRowList& x = a.as<GraphRowList>();
      const GraphRowList& y = b.as<GraphRowList>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        auto eq = equals_at(x[i], y[i], depth + 1);
        if (!eq || !*eq) return eq;
      }
      return true;
    }
    case GraphRowKind::Map: {
      const GraphRowMap& x = a.as<GraphRowMap>();
      const GraphRowMap& y = b.as<GraphRowMap>();
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end()) return false;
        auto eq = equals_at(v, it->second, depth + 1);
        if (!eq || !*eq) return eq;
      }
      return true;
    }
    case GraphRowKind::Node:
      return a.as<GraphNodeBinding>().id == b.as<GraphNodeBinding>().id;
    case GraphRowKind::Edge:
      return a.as<GraphEdgeBinding>().id == b.as<GraphEdgeBinding>().id;
    case GraphRowKind::Path: {
      const GraphPathBinding& x = a.as<GraphPathBinding>();
      const GraphPathBinding& y = b.as<GraphPathBinding>();
      return x.node_ids == y.node_ids && x.edge_ids == y.edge_ids;
    }
    default:
      return false;  // numeric kinds were decided above
  }
}

// Numbers order by exact value, Bool puts false before true, and String and Bytes order bytewise.
// Any other pairing fails, including a number against a string or two nodes; lists, maps and paths
// get their own messages. The default case covers Ge, the only operator left once
// graph_binary_op_apply has routed Lt, Le and Gt here.
Result<GraphRowValue> ordering(GraphBinaryOp op, const GraphRowValue& a, const GraphRowValue& b) {
  auto cmp = graph_value_compare(a, b);
  if (!cmp) return fail(std::move(cmp.error()));
  std::strong_ordering order = std::strong_ordering::equal;
  if (*cmp != GraphCompare::Incomparable) {
    order = *cmp == GraphCompare::Less      ? std::strong_ordering::less
            : *cmp == GraphCompare::Greater ? std::strong_ordering::greater
                                            : std::strong_ordering::equal;
  } else if (a.kind() == GraphRowKind::Bool && b.kind() == GraphRowKind::Bool) {
    order = a.as<bool>() <=> b.as<bool>();
  } else if (a.kind() == GraphRowKind::String && b.kind() == GraphRowKind::String) {
    order = bytes_cmp(a.as<std::string>(), b.as<std::string>());
  } else if (a.kind() == GraphRowKind::Bytes && b.kind() == GraphRowKind::Bytes) {
    order = bytes_cmp(as_view(a.as<GraphBytes>()), as_view(b.as<GraphBytes>()));
  } else {
    auto is = [&](GraphRowKind k) { return a.kind() == k || b.kind() == k; };
    if (is(GraphRowKind::List) || is(GraphRowKind::Map))
      return fail(invalid("graph row list and map values are not orderable"));
    if (is(GraphRowKind::Path)) {
      return fail(invalid("graph row path values support equality but not arbitrary comparison"));
    }
    return fail(invalid("graph row ordering comparison is not supported for these values"));
  }
  switch (op) {
    case GraphBinaryOp::Lt:
      return GraphRowValue(order < 0);
    case GraphBinaryOp::Le:
      return GraphRowValue(order <= 0);
    case GraphBinaryOp::Gt:
      return GraphRowValue(order > 0);
    default:
      return GraphRowValue(order >= 0);
  }
}

// Step 1 and 2 of arithmetic: Null ends the operation (nullopt), a number is taken, anything else fails.
Result<bool> arithmetic_operand(const GraphRowValue& v) {
  // Returns false for Null and true for a usable number. A NaN or infinite Float fails before the
  // kind check, so its error is the non-finite one rather than the operand-kind one.
  if (v.is_null()) return false;
  if (is_non_finite_float(v)) return fail(graph_not_finite_error("graph row numeric expression"));
  if (!graph_is_numeric(v)) return fail(invalid(kNumericOperands));
  return true;
}

// Widens an Int or UInt to double only when the conversion is exact, so Int 2^53 + 1 in float
// arithmetic fails instead of rounding. A Float passes through unchanged.
Result<double> float_operand(const GraphRowValue& v) {
  switch (v.kind()) {
    case GraphRowKind::Int: {
      auto f = graph_int_to_float_exact(v.as<std::int64_t>());
      if (!f) return fail(graph_inexact_int_error("graph row float arithmetic input"));
      return *f;
    }
    case GraphRowKind::UInt: {
      auto f = graph_uint_to_float_exact(v.as<std::uint64_t>());
      if (!f) return fail(graph_inexact_uint_error("graph row float arithmetic input"));
      return *f;
    }
    default:
      return v.as<double>();
  }
}

// -0.0 == 0.0 holds, so a divisor of -0.0 also fails as division by zero.
bool is_zero(const GraphRowValue& v) noexcept {
  switch (v.kind()) {
    case GraphRowKind::Int:
      return v.as<std::int64_t>() == 0;
    case GraphRowKind::UInt:
      return v.as<std::uint64_t>() == 0;
    default:
      return v.as<double>() == 0.0;
  }
}

// Names the operation in the overflow errors of the same-kind integer paths.
const char* op_word(GraphBinaryOp op) noexcept {
  return op == GraphBinaryOp::Add ? "addition" : op == GraphBinaryOp::Sub ? "subtraction" : "multiplication";
}

// Handles only Add, Sub and Mul, since division is handled before this call. Same-kind operands
// keep their kind, so UInt 1 + UInt 1 is UInt 2, and any overflow fails.
Result<GraphRowValue> integer_arithmetic(GraphBinaryOp op, const GraphRowValue& a, const GraphRowValue& b) {
  if (a.kind() == GraphRowKind::Int && b.kind() == GraphRowKind::Int) {
    const std::int64_t x = a.as<std::int64_t>();
    const std::int64_t y = b.as<std::int64_t>();
    std::int64_t r = 0;
    const bool overflow = op == GraphBinaryOp::Add   ? __builtin_add_overflow(x, y, &r)
                          : op == GraphBinaryOp::Sub ? __builtin_sub_overflow(x, y, &r)
                                                     : __builtin_mul_overflow(x, y, &r);
    if (overflow) return fail(graph_int_overflow_error(op_word(op)));
    return GraphRowValue(r);
  }
  if (a.kind() == GraphRowKind::UInt && b.kind() == GraphRowKind::UInt) {
    const std::uint64_t x = a.as<std::uint64_t>();
    const std::uint64_t y = b.as<std::uint64_t>();
    // UInt subtraction may go negative. For example, 1 - 3 gives magnitude 2 and Int -2, and 0 -
    // 2^63 gives INT64_MIN. A larger magnitude has no Int and fails.
    if (op == GraphBinaryOp::Sub) {
      if (x >= y) return GraphRowValue(x - y);
      const std::uint64_t magnitude = y - x;
      if (magnitude > (std::uint64_t{1} << 63)) return fail(graph_int_overflow_error("integer arithmetic"));
      // Two's complement negation of a magnitude up to 2^63, which maps 2^63 to the most negative Int.
      return GraphRowValue(static_cast<std::int64_t>(~magnitude + 1));
    }
    std::uint64_t r = 0;
    const bool overflow =
        op == GraphBinaryOp::Add ? __builtin_add_overflow(x, y, &r) : __builtin_mul_overflow(x, y, &r);
    if (overflow) return fail(graph_int_overflow_error(op_word(op)));
    return GraphRowValue(r);
  }
  // One Int and one UInt: exact in 128 bits (|product| < 2^127), then the narrowest kind that holds it.
  auto wide = [](const GraphRowValue& v) -> __int128 {
    return v.kind() == GraphRowKind::Int ? static_cast<__int128>(v.as<std::int64_t>())
                                         : static_cast<__int128>(v.as<std::uint64_t>());
  };
  const __int128 x = wide(a);
  const __int128 y = wide(b);
  const __int128 r = op == GraphBinaryOp::Add ? x + y : op == GraphBinaryOp::Sub ? x - y : x * y;
  // The Int range is tried first, so Int 5 * UInt 3 gives Int 15. Only a positive result above
  // INT64_MAX becomes UInt; for example, Int -1 + UInt 2^64-1 gives UInt 2^64-2.
  if (r >= INT64_MIN && r <= INT64_MAX) return GraphRowValue(static_cast<std::int64_t>(r));
  if (r > 0 && r <= static_cast<__int128>(UINT64_MAX)) return GraphRowValue(static_cast<std::uint64_t>(r));
  return fail(graph_int_overflow_error("integer arithmetic"));
}

// The left operand is checked completely before the right one, and a Null ends the work at once.
// So Null + "x" gives Null, while "x" + Null fails.
Result<GraphRowValue> arithmetic(GraphBinaryOp op, const GraphRowValue& a, const GraphRowValue& b) {
  auto left = arithmetic_operand(a);
  if (!left) return fail(std::move(left.error()));
  if (!*left) return GraphRowValue{};
  auto right = arithmetic_operand(b);
  if (!right) return fail(std::move(right.error()));
  if (!*right) return GraphRowValue{};
  // Division always gives a Float, even for integers (Int 4 / Int 2 gives 2.0). The zero check
  // comes before conversion, so a zero divisor of any kind fails as division by zero. A quotient
  // of finite operands can still overflow, as in 1e308 / 1e-308, and then fails.
  if (op == GraphBinaryOp::Div) {
    if (is_zero(b)) return fail(invalid("graph row division by zero"));
    auto x = float_operand(a);
    if (!x) return fail(std::move(x.error()));
    auto y = float_operand(b);
    if (!y) return fail(std::move(y.error()));
    const double q = *x / *y;
    if (!std::isfinite(q)) return fail(graph_not_finite_error("graph row division result"));
    return GraphRowValue(q);
  }
  // Any Float operand moves the whole operation to doubles, and the other side must convert
  // exactly.
  if (a.kind() == GraphRowKind::Float || b.kind() == GraphRowKind::Float) {
    auto x = float_operand(a);
    if (!x) return fail(std::move(x.error()));
    auto y = float_operand(b);
    if (!y) return fail(std::move(y.error()));
    const double r = op == GraphBinaryOp::Add ? *x + *y : op == GraphBinaryOp::Sub ? *x - *y : *x * *y;
    if (!std::isfinite(r)) return fail(graph_not_finite_error("graph row arithmetic result"));
    return GraphRowValue(r);
  }
  return integer_arithmetic(op, a, b);
}

Result<GraphRowValue> string_predicate(GraphBinaryOp op, const GraphRowValue& a, const GraphRowValue& b) {
  // Null on either side gives Null before kinds are checked, so Null STARTS WITH 5 is Null rather
  // than an error. An empty part matches every text for all three predicates.
  if (a.is_null() || b.is_null()) return GraphRowValue{};
  if (a.kind() != GraphRowKind::String || b.kind() != GraphRowKind::String) {
    return fail(invalid("graph row string predicates require string or null operands"));
  }
  const std::string_view text = a.as<std::string>();
  const std::string_view part = b.as<std::string>();
  switch (op) {
    case GraphBinaryOp::StartsWith:
      return GraphRowValue(text.starts_with(part));
    case GraphBinaryOp::EndsWith:
      return GraphRowValue(text.ends_with(part));
    default:
      return GraphRowValue(text.find(part) != std::string_view::npos);
  }
}

}  // namespace

Result<GraphCompare> graph_value_compare(const GraphRowValue& a, const GraphRowValue& b) {
  // The non-finite check comes first, so NaN against a String fails instead of giving
  // Incomparable.
  if (is_non_finite_float(a) || is_non_finite_float(b)) {
    return fail(invalid("graph row non-finite floats are not valid in comparison contexts"));
  }
  if (!graph_is_numeric(a) || !graph_is_numeric(b)) return GraphCompare::Incomparable;
  const std::strong_ordering c = exact_numeric_cmp(graph_numeric_form(a), graph_numeric_form(b));
  return c < 0 ? GraphCompare::Less : c > 0 ? GraphCompare::Greater : GraphCompare::Equal;
}

Result<bool> graph_value_equals(const GraphRowValue& a, const GraphRowValue& b) {
  return equals_at(a, b, 0);
}

Result<GraphRowValue> graph_value_in_list(const GraphRowValue& needle, const GraphRowValue& haystack) {
  // The Null haystack is checked first, so Null IN Null is Null. A Null needle returns before the
  // list-kind check, so it gives Null even against a haystack that is not a list.
  if (haystack.is_null()) return GraphRowValue{};
  if (needle.is_null()) {
    // An unknown value may equal any element, but an empty list has none to equal.
    const bool empty = haystack.kind() == GraphRowKind::List && haystack.as<GraphRowList>().empty();
    return empty ? GraphRowValue(false) : GraphRowValue{};
  }
  if (haystack.kind() != GraphRowKind::List) return fail(invalid("graph row IN requires a list right-hand operand"));
  // Null elements are skipped but remembered. A match still wins (1 IN [null, 1] is true), a miss
  // with a Null element becomes Null (2 IN [null, 1]), and a miss with no Null element is false (2
  // IN [1]). An equality error ends the scan only if it is reached before a match.
  bool saw_null = false;
  for (const GraphRowValue& element : haystack.as<GraphRowList>()) {
    if (element.is_null()) {
      saw_null = true;
      continue;
    }
    auto eq = graph_value_equals(needle, element);
    if (!eq) return fail(std::move(eq.error()));
    if (*eq) return GraphRowValue(true);
  }
  return saw_null ? GraphRowValue{} : GraphRowValue(false);
}

Result<GraphRowValue> graph_binary_op_apply(GraphBinaryOp op, const GraphRowValue& left, const GraphRowValue& right) {
  switch (op) {
    case GraphBinaryOp::Or:
    case GraphBinaryOp::And:
      return fail(EngineError::internal_fault("graph row boolean operators are evaluated by the evaluators"));
    case GraphBinaryOp::Eq:
    case GraphBinaryOp::Neq: {
      // Only a top-level Null makes Eq and Neq Null. Nulls nested in lists and maps are compared
      // by graph_value_equals, where Null equals Null.
      if (left.is_null() || right.is_null()) return GraphRowValue{};
      auto eq = graph_value_equals(left, right);
      if (!eq) return fail(std::move(eq.error()));
      return GraphRowValue(op == GraphBinaryOp::Eq ? *eq : !*eq);
    }
    case GraphBinaryOp::Lt:
    case GraphBinaryOp::Le:
    case GraphBinaryOp::Gt:
    case GraphBinaryOp::Ge:
      if (left.is_null() || right.is_null()) return GraphRowValue{};
      return ordering(op, left, right);
    case GraphBinaryOp::In:
      return graph_value_in_list(left, right);
    case GraphBinaryOp::Add:
    case GraphBinaryOp::Sub:
    case GraphBinaryOp::Mul:
    case GraphBinaryOp::Div:
      return arithmetic(op, left, right);
    case GraphBinaryOp::StartsWith:
    case GraphBinaryOp::EndsWith:
    case GraphBinaryOp::Contains:
      return string_predicate(op, left, right);
  }
  // Reached only by an operator value outside the enumerators handled above, and it gives Null.
  return GraphRowValue{};
}

Result<GraphRowValue> graph_row_apply_unary(GraphUnaryOp op, const GraphRowValue& operand) {
  // Null gives Null for both Not and negation. Every operator other than Not is treated as
  // negation below.
  if (operand.is_null()) return GraphRowValue{};
  if (op == GraphUnaryOp::Not) {
    if (operand.kind() != GraphRowKind::Bool) return fail(invalid(kBooleanOperands));
    return GraphRowValue(!operand.as<bool>());
  }
  switch (operand.kind()) {
    case GraphRowKind::Int: {
      const std::int64_t i = operand.as<std::int64_t>();
      if (i == INT64_MIN) return fail(graph_int_overflow_error("negation"));
      return GraphRowValue(-i);
    }
    case GraphRowKind::UInt: {
      const std::uint64_t u = operand.as<std::uint64_t>();
      // A UInt negates into an Int for values up to 2^63, which maps to INT64_MIN; for example,
      // UInt 5 gives Int -5.
      if (u > (std::uint64_t{1} << 63)) return fail(graph_int_overflow_error("negation"));
      return GraphRowValue(static_cast<std::int64_t>(~u + 1));
    }
    case GraphRowKind::Float: {
      const double f = operand.as<double>();
      if (!std::isfinite(f)) return fail(graph_not_finite_error("graph row numeric expression"));
      // Negating 0.0 gives -0.0.
      return GraphRowValue(-f);
    }
    default:
      return fail(invalid(kNumericOperands));
  }
}

}  // namespace velvaroot
