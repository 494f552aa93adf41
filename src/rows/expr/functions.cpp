/*
 * Evaluates scalar functions on row values. graph_scalar_function_apply first rejects element
 * functions, then checks the argument count against the catalogue arity, then hands off to a
 * helper per function. Most helpers map a null input to null and return errors as failed Results
 * instead of throwing. Values returned unchanged from the input (coalesce, head, last) first pass
 * result_check_at, which rejects non-finite floats and nodes, edges or paths at any depth of
 * nesting. graph_float_to_positional writes floats in plain positional notation and is also used
 * by to_string.
 */
#include "rows/expr/functions.hpp"

#include <fmt/core.h>

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "rows/values/numeric.hpp"
#include "rows/expr/text.hpp"

namespace velvaroot {

namespace {

// Wraps a fixed message as an invalid-operation error.
EngineError invalid(std::string_view text) {
  return EngineError::invalid_operation(std::string(text));
}

// Builds an error message that names the function, for example "graph row function <name> expects
// string or null input".
EngineError expects(GraphScalarFunction f, std::string_view what) {
  return EngineError::invalid_operation(
      fmt::format("graph row function {} expects {}", graph_scalar_function_name(f), what));
}

// Shared by abs and the rounding functions when the operand is neither numeric nor null.
constexpr std::string_view kNumericOperands = "graph row numeric operators require numeric or null operands";

// Recurses through lists and map values, one depth level per container. A depth beyond
// kGraphMaxNesting fails before the kind is inspected. For example, [1.0, [inf]] fails on the
// inner infinity at depth 2. Kinds not listed (null, bool, integers, strings) pass.
Status result_check_at(GraphScalarFunction f, const GraphRowValue& v, std::size_t depth) {
  if (depth > kGraphMaxNesting) return fail(graph_nesting_error());
  switch (v.kind()) {
    case GraphRowKind::Float:
      if (!std::isfinite(v.as<double>())) return fail(graph_not_finite_error("graph row scalar function result"));
      return {};
    case GraphRowKind::Node:
    case GraphRowKind::Edge:
    case GraphRowKind::Path:
      return fail(expects(f, "scalar, list, map, or null input"));
    case GraphRowKind::List:
      for (const GraphRowValue& e : v.as<GraphRowList>()) {
        if (auto st = result_check_at(f, e, depth + 1); !st) return st;
      }
      return {};
    case GraphRowKind::Map:
      for (const auto& [k, e] : v.as<GraphRowMap>()) {
        if (auto st = result_check_at(f, e, depth + 1); !st) return st;
      }
      return {};
    default:
      return {};
  }
}

// Decimal digits through to_chars. The longest int64 or uint64 text is 20 characters, within the
// 24-byte buffer.
template <class T>
std::string decimal(T v) {
  std::array<char, 24> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), end);
}

// Booleans become "true" or "false" and integers become plain decimals. Finite floats use the
// positional form, so 1e20 becomes "100000000000000000000". Strings come back unchanged, and any
// other kind fails.
Result<GraphRowValue> to_string(const GraphRowValue& x) {
  switch (x.kind()) {
    case GraphRowKind::Null:
      return GraphRowValue{};
    case GraphRowKind::Bool:
      return GraphRowValue(std::string(x.as<bool>() ? "true" : "false"));
    case GraphRowKind::Int:
      return GraphRowValue(decimal(x.as<std::int64_t>()));
    case GraphRowKind::UInt:
      return GraphRowValue(decimal(x.as<std::uint64_t>()));
    case GraphRowKind::Float:
      if (!std::isfinite(x.as<double>())) return fail(graph_not_finite_error("to_string float input"));
      return GraphRowValue(graph_float_to_positional(x.as<double>()));
    case GraphRowKind::String:
      return x;
    default:
      return fail(invalid("graph row function to_string expects a scalar numeric, boolean, string, or null value"));
  }
}

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Null stays null and Int is returned as is. Other numeric kinds convert only when the value fits
// exactly.
Result<GraphRowValue> to_integer(const GraphRowValue& x) {
  switch (x.kind()) {
    case GraphRowKind::Null:
      return GraphRowValue{};
    case GraphRowKind::Int:
      return x;
    case GraphRowKind::UInt:
      // Values above INT64_MAX have no int64 form, so 2^63 fails here instead of wrapping.
      if (x.as<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return fail(invalid("graph row function to_integer cannot represent uint value as int"));
      }
      return GraphRowValue(static_cast<std::int64_t>(x.as<std::uint64_t>()));
    case GraphRowKind::Float: {
      const double f = x.as<double>();
      if (!std::isfinite(f)) return fail(graph_not_finite_error("to_integer float input"));
      // -2^63 <= f < 2^63, both bounds exact in a double.
      if (std::trunc(f) != f || f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
        return fail(invalid("graph row function to_integer expects an integral float in i64 range"));
      }
      return GraphRowValue(static_cast<std::int64_t>(f));
    }
    // Accepts an optional sign followed by one or more ASCII digits and nothing else. "", "+", "
    // 12" and "1_0" are all refused before parsing.
    case GraphRowKind::String: {
      const std::string& s = x.as<std::string>();
      const EngineError refused = invalid("graph row function to_integer expects a base-10 integer string");
      std::size_t i = 0;
      const bool negative = !s.empty() && s[0] == '-';
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
      if (i == s.size()) return fail(refused);
      for (std::size_t k = i; k < s.size(); ++k) {
        if (!is_digit(s[k])) return fail(refused);
      }
      // from_chars reads the minus sign itself, so the most negative value parses without overflow.
      const char* first = s.data() + (negative ? 0 : i);
      std::int64_t v = 0;
      const auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
      if (ec != std::errc() || end != s.data() + s.size()) return fail(refused);
      return GraphRowValue(v);
    }
    default:
      return fail(invalid("graph row function to_integer expects numeric, string, or null input"));
  }
}

// Folds only ASCII A-Z in `text`; lower_word must already be lower case, because it is compared as
// given.
bool equals_ignore_case(std::string_view text, std::string_view lower_word) noexcept {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// A decimal float text: sign, digits with an optional fraction (a digit on at least one side of the
// point), an optional exponent; or inf, infinity, nan in any case. No surrounding spaces.
Result<GraphRowValue> parse_float_text(const std::string& s) {
  const EngineError refused = invalid("graph row function to_float expects a finite float string");
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body(s.data() + i, s.size() - i);
  // A signed or unsigned inf, infinity or nan in any letter case is reported as a non-finite
  // result, not as malformed text.
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity") || equals_ignore_case(body, "nan")) {
    return fail(graph_not_finite_error("to_float string result"));
  }
  // Example: for "0123" the '1' is seen with int_digits 1, giving -1. After the loop 3 is added,
  // giving 2, the exponent of the hundreds digit in 1.23e2.
  std::size_t k = i;
  std::size_t mantissa_digits = 0;
  // The decimal exponent of the first significant digit, to tell overflow from underflow below.
  std::int64_t first_digit_exp = 0;
  bool seen_significant = false;
  std::int64_t int_digits = 0;
  while (k < s.size() && is_digit(s[k])) {
    if (!seen_significant && s[k] != '0') {
      seen_significant = true;
      first_digit_exp = -int_digits;  // adjusted by the count of integer digits after the loop
    }
    ++int_digits;
    ++mantissa_digits;
    ++k;
  }
  if (seen_significant) first_digit_exp += int_digits - 1;
  if (k < s.size() && s[k] == '.') {
    ++k;
    std::int64_t frac_pos = 0;
    while (k < s.size() && is_digit(s[k])) {
      ++frac_pos;
      if (!seen_significant && s[k] != '0') {
        seen_significant = true;
        // For "0.005" the '5' sits at fraction position 3, so the exponent is -3 (5e-3).
        first_digit_exp = -frac_pos;
      }
      ++mantissa_digits;
      ++k;
    }
  }
  // A text with no mantissa digit, such as ".", "e5" or "-", is refused.
  if (mantissa_digits == 0) return fail(refused);
  std::int64_t exp10 = 0;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    bool exp_negative = false;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) exp_negative = s[k++] == '-';
    const std::size_t exp_begin = k;
    while (k < s.size() && is_digit(s[k])) {
      // Accumulation stops once the value reaches 1e9, which keeps huge exponents from overflowing
      // int64 while leaving them far beyond any double's range.
      if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (s[k] - '0');
      ++k;
    }
    // An 'e' must be followed by at least one digit, so "1e" and "1e+" are refused.
    if (k == exp_begin) return fail(refused);
    if (exp_negative) exp10 = -exp10;
  }
  if (k != s.size()) return fail(refused);
  // from_chars takes a minus sign but not a plus sign.
  const char* first = s.data() + (s[0] == '+' ? 1 : 0);
  double v = 0.0;
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), v, std::chars_format::general);
  // Out of range with a first significant digit at exponent 0 or above means the value is at least
  // 1, so it overflowed. For "1e400", 0 + 400 >= 0 gives the non-finite error; "1e-400" instead
  // becomes a signed zero.
  if (ec == std::errc::result_out_of_range) {
    if (seen_significant && first_digit_exp + exp10 >= 0) return fail(graph_not_finite_error("to_float string result"));
    // Underflow: the correctly rounded value is a zero of the text's sign.
    v = s[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return fail(refused);
  }
  if (!std::isfinite(v)) return fail(graph_not_finite_error("to_float string result"));
  return GraphRowValue(v);
}

// Integers convert only when the numeric helpers return a value; otherwise the matching
// inexact-integer error is returned. Strings go through parse_float_text.
Result<GraphRowValue> to_float(const GraphRowValue& x) {
  switch (x.kind()) {
    case GraphRowKind::Null:
      return GraphRowValue{};
    case GraphRowKind::Int: {
      auto f = graph_int_to_float_exact(x.as<std::int64_t>());
      if (!f) return fail(graph_inexact_int_error("to_float integer input"));
      return GraphRowValue(*f);
    }
    case GraphRowKind::UInt: {
      auto f = graph_uint_to_float_exact(x.as<std::uint64_t>());
      if (!f) return fail(graph_inexact_uint_error("to_float unsigned integer input"));
      return GraphRowValue(*f);
    }
    case GraphRowKind::Float:
      if (!std::isfinite(x.as<double>())) return fail(graph_not_finite_error("to_float float input"));
      return x;
    case GraphRowKind::String:
      return parse_float_text(x.as<std::string>());
    default:
      return fail(invalid("graph row function to_float expects numeric, string, or null input"));
  }
}

// Null stays null and UInt is unchanged. Floats must be finite on the way in and on the way out.
Result<GraphRowValue> abs_value(const GraphRowValue& x) {
  switch (x.kind()) {
    case GraphRowKind::Null:
      return GraphRowValue{};
    case GraphRowKind::Int: {
      const std::int64_t i = x.as<std::int64_t>();
      // INT64_MIN has no positive int64 counterpart, so it is reported as an overflow.
      if (i == INT64_MIN) return fail(graph_int_overflow_error("absolute value"));
      return GraphRowValue(i < 0 ? -i : i);
    }
    case GraphRowKind::UInt:
      return x;
    case GraphRowKind::Float: {
      const double f = x.as<double>();
      if (!std::isfinite(f)) return fail(graph_not_finite_error("graph row numeric expression"));
      const double r = std::fabs(f);
      if (!std::isfinite(r)) return fail(graph_not_finite_error("graph row abs result"));
      return GraphRowValue(r);
    }
    default:
      return fail(invalid(kNumericOperands));
  }
}

// A code-point position argument of substring: UInt, or a non-negative Int.
Result<std::uint64_t> position_arg(const GraphRowValue& v, std::string_view what) {
  if (v.kind() == GraphRowKind::UInt) return v.as<std::uint64_t>();
  if (v.kind() == GraphRowKind::Int && v.as<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.as<std::int64_t>());
  }
  return fail(
      EngineError::invalid_operation(fmt::format("graph row function {} expects a non-negative integer", what)));
}

// A null in any argument makes the result null, even when another argument has the wrong type. It
// indexes args[1], and args[2] only when there are three arguments. The end is start + length,
// saturated to UINT64_MAX on overflow; without a length the end is UINT64_MAX. For example,
// ("hello", 1, 3) passes start 1 and end 4 to graph_text_slice.
Result<GraphRowValue> substring(std::span<const GraphRowValue> args) {
  for (const GraphRowValue& a : args) {
    if (a.is_null()) return GraphRowValue{};
  }
  if (args[0].kind() != GraphRowKind::String)
    return fail(invalid("graph row function substring expects a string value"));
  auto start = position_arg(args[1], "substring start");
  if (!start) return fail(std::move(start.error()));
  std::uint64_t end = UINT64_MAX;
  if (args.size() == 3) {
    auto length = position_arg(args[2], "substring length");
    if (!length) return fail(std::move(length.error()));
    if (__builtin_add_overflow(*start, *length, &end)) end = UINT64_MAX;
  }
  return GraphRowValue(std::string(graph_text_slice(args[0].as<std::string>(), *start, end)));
}

// String sizes come from graph_text_char_count, and list and map sizes are element or entry
// counts. All sizes are returned as UInt.
Result<GraphRowValue> size_of(const GraphRowValue& x) {
  switch (x.kind()) {
    case GraphRowKind::Null:
      return GraphRowValue{};
    case GraphRowKind::String:
      return GraphRowValue(graph_text_char_count(x.as<std::string>()));
    case GraphRowKind::List:
      return GraphRowValue(static_cast<std::uint64_t>(x.as<GraphRowList>().size()));
    case GraphRowKind::Map:
      return GraphRowValue(static_cast<std::uint64_t>(x.as<GraphRowMap>().size()));
    default:
      return fail(invalid("graph row function size expects string, list, map, or null input"));
  }
}

}  // namespace

// Example: 0.0015 is 1.5e-03, giving digits "15" and exponent -3, so the text is "0." plus two
// zeros plus "15". 12.5 is 1.25e+01 with 2 integer digits, giving "12.5". 1e20 gives "1" followed
// by 20 zeros. Negative zero keeps its sign and prints as "-0".
std::string graph_float_to_positional(double x) {
  // The shortest round-trip digits come from the scientific form; fixed notation would print the exact
  // binary value's digits instead (1e300 as 1000000000000000052504...).
  std::string out;
  if (std::signbit(x)) out.push_back('-');
  const double magnitude = std::fabs(x);
  if (magnitude == 0.0) return out + "0";
  std::array<char, 40> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude, std::chars_format::scientific);
  const std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  int exp10 = 0;
  const char* exp_begin = text.data() + e_pos + 1;
  if (*exp_begin == '+') ++exp_begin;
  std::from_chars(exp_begin, text.data() + text.size(), exp10);
  if (exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
    return out;
  }
  // When the exponent leaves more integer places than there are digits, the gap is filled with
  // trailing zeros.
  const auto int_digits = static_cast<std::size_t>(exp10) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out.push_back('.');
    out.append(digits, int_digits);
  }
  return out;
}

// Starts the recursive check at depth 0 for the top-level value.
Status graph_scalar_function_result_check(GraphScalarFunction f, const GraphRowValue& value) {
  return result_check_at(f, value, 0);
}

// Integers are already whole and come back unchanged. A Float stays a Float. Floor and Ceil are
// matched explicitly, and any other function rounds, so round(-2.5) gives -3.0.
Result<GraphRowValue> graph_numeric_rounding(GraphScalarFunction f, const GraphRowValue& x) {
  switch (x.kind()) {
    case GraphRowKind::Null:
      return GraphRowValue{};
    case GraphRowKind::Int:
    case GraphRowKind::UInt:
      return x;
    case GraphRowKind::Float: {
      const double v = x.as<double>();
      if (!std::isfinite(v)) return fail(graph_not_finite_error("graph row numeric expression"));
      // std::round rounds halves away from zero.
      const double r = f == GraphScalarFunction::Floor  ? std::floor(v)
                       : f == GraphScalarFunction::Ceil ? std::ceil(v)
                                                        : std::round(v);
      if (!std::isfinite(r)) return fail(graph_not_finite_error("graph row numeric rounding result"));
      return GraphRowValue(r);
    }
    default:
      return fail(invalid(kNumericOperands));
  }
}

// Lower and Upper are matched explicitly, and any other function trims. A non-string argument
// fails before the switch.
Result<GraphRowValue> graph_string_function(GraphScalarFunction f, const GraphRowValue& x) {
  if (x.is_null()) return GraphRowValue{};
  if (x.kind() != GraphRowKind::String) return fail(expects(f, "string or null input"));
  const std::string& s = x.as<std::string>();
  switch (f) {
    case GraphScalarFunction::Lower:
      return GraphRowValue(graph_text_lower(s));
    case GraphScalarFunction::Upper:
      return GraphRowValue(graph_text_upper(s));
    default:
      return GraphRowValue(std::string(graph_text_trim(s)));
  }
}

// Null and an empty list both give null. The chosen element passes the result check before it is
// returned, so a node stored in the list is rejected.
Result<GraphRowValue> graph_list_head_last(GraphScalarFunction f, const GraphRowValue& x) {
  if (x.is_null()) return GraphRowValue{};
  if (x.kind() != GraphRowKind::List) return fail(expects(f, "list or null input"));
  const GraphRowList& list = x.as<GraphRowList>();
  if (list.empty()) return GraphRowValue{};
  const GraphRowValue& element = f == GraphScalarFunction::Head ? list.front() : list.back();
  if (auto st = graph_scalar_function_result_check(f, element); !st) return fail(std::move(st.error()));
  return element;
}

// The order matters: element functions are rejected as an internal fault, then the arity is
// checked before any argument is read. Coalesce returns the first non-null argument after checking
// it, so (null, 2, 3) gives 2 and all nulls give null. Substring takes all arguments, and every
// other function reads only args[0].
Result<GraphRowValue> graph_scalar_function_apply(GraphScalarFunction f, std::span<const GraphRowValue> args) {
  if (graph_is_element_function(f)) {
    return fail(EngineError::internal_fault("graph row element functions are evaluated on bindings"));
  }
  if (const FunctionArity arity = function_entry(f).arity; !function_arity_accepts(arity, args.size())) {
    return fail(expects(f, function_arity_text(arity)));
  }
  if (f == GraphScalarFunction::Coalesce) {
    for (const GraphRowValue& a : args) {
      if (a.is_null()) continue;
      if (auto st = graph_scalar_function_result_check(f, a); !st) return fail(std::move(st.error()));
      return a;
    }
    return GraphRowValue{};
  }
  if (f == GraphScalarFunction::Substring) return substring(args);
  const GraphRowValue& x = args[0];
  switch (f) {
    case GraphScalarFunction::ToString:
      return to_string(x);
    case GraphScalarFunction::ToInteger:
      return to_integer(x);
    case GraphScalarFunction::ToFloat:
      return to_float(x);
    case GraphScalarFunction::Abs:
      return abs_value(x);
    case GraphScalarFunction::Floor:
    case GraphScalarFunction::Ceil:
    case GraphScalarFunction::Round:
      return graph_numeric_rounding(f, x);
    case GraphScalarFunction::Lower:
    case GraphScalarFunction::Upper:
    case GraphScalarFunction::Trim:
      return graph_string_function(f, x);
    case GraphScalarFunction::Size:
      return size_of(x);
    case GraphScalarFunction::Head:
    case GraphScalarFunction::Last:
      return graph_list_head_last(f, x);
    default:
      return fail(EngineError::internal_fault("graph row scalar function without an implementation"));
  }
}

}  // namespace velvaroot
