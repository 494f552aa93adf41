/*
 * Decides equality and order for PropValue numbers and other values. Each finite Int, UInt or
 * Float is first reduced to an ExactNumericForm: a sign class, an odd significand and a binary
 * exponent. Those forms are compared sign first, then by the position of the top bit, then by the
 * bits below it, so mixed kinds compare exactly without any float conversion. Semantic equality
 * and the range test use these forms. Anything without a form, such as strings, NaN or the
 * infinities, goes to structural equality or gets nullopt.
 */
#include "common/property_value_semantics.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace velvaroot {

namespace {

// The magnitude must be nonzero, and every caller filters zero first; for 0, countr_zero gives 64
// and the shift would be by the full width. Trailing zero bits move into the exponent, so the
// significand is odd. Example: 12 has two trailing zeros and becomes significand 3, exponent 2.
ExactNumericForm from_magnitude(NumericSignClass sign, std::uint64_t magnitude) noexcept {
  const int tz = std::countr_zero(magnitude);
  return {sign, magnitude >> tz, static_cast<std::int32_t>(tz)};
}

// Exponent of the most significant bit and the significand moved up so that its top bit is bit 127.
// Comparing (msb exponent, normalized significand) lexicographically orders positive magnitudes.
struct NormalizedMagnitude {
  std::int32_t msb_exponent;
  unsigned __int128 fraction;
};

// Only called for nonzero forms (exact_numeric_cmp sends Zero elsewhere), since a zero significand
// would shift by 128. Example: 12 = {3, 2} has bit width 2, so msb_exponent = 2 + 2 - 1 = 3 (8 <=
// 12 < 16), and the fraction is 3 << 126.
NormalizedMagnitude normalize(const ExactNumericForm& f) noexcept {
  const int bits = std::bit_width(f.significand);
  return {f.exponent + bits - 1, static_cast<unsigned __int128>(f.significand) << (128 - bits)};
}

// Both sides are positive magnitudes here. Example: 12 = {3, 2} and 10 = {5, 1} both have msb
// exponent 3. The fractions start 0b11... and 0b101..., so 12 orders above 10.
std::strong_ordering magnitude_cmp(const ExactNumericForm& a, const ExactNumericForm& b) noexcept {
  const NormalizedMagnitude na = normalize(a);
  const NormalizedMagnitude nb = normalize(b);
  if (na.msb_exponent != nb.msb_exponent) return na.msb_exponent <=> nb.msb_exponent;
  return na.fraction <=> nb.fraction;
}

// The enum values run Negative 0, Zero 1, Positive 2, so the cast orders every negative below zero
// and zero below every positive.
int sign_rank(NumericSignClass c) noexcept { return static_cast<int>(c); }

}  // namespace

// Integers of either kind are always finite; only a Float can be NaN or infinite.
bool prop_value_is_finite_number(const PropValue& value) noexcept {
  switch (value.kind()) {
    case PropKind::Int:
    case PropKind::UInt:
      return true;
    case PropKind::Float:
      return std::isfinite(value.as_float());
    default:
      return false;
  }
}

ExactNumericForm exact_numeric_form_of_int(std::int64_t v) noexcept {
  // Zero has the default form {Zero, 0, 0}, which from_magnitude could not produce.
  if (v == 0) return {};
  // Negating in unsigned arithmetic gives the most negative value its true magnitude 2^63.
  const auto bits = static_cast<std::uint64_t>(v);
  // Example: INT64_MIN has bits 0x8000000000000000, and ~bits + 1 gives 2^63, so the form is
  // {Negative, 1, 63}.
  return v < 0 ? from_magnitude(NumericSignClass::Negative, ~bits + 1)
               : from_magnitude(NumericSignClass::Positive, bits);
}

ExactNumericForm exact_numeric_form_of_uint(std::uint64_t v) noexcept {
  if (v == 0) return {};
  return from_magnitude(NumericSignClass::Positive, v);
}

// Splits the IEEE 754 binary64 fields and builds the form from the integer significand. Example:
// 1.0 has biased exponent 1023, so m = 2^52 and e = -52. from_magnitude gives {1, 52}, and adding
// e gives {Positive, 1, 0}, the same form as Int 1. 0.5 ends as {1, -1}.
ExactNumericForm exact_numeric_form_of_float(double x) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const auto biased = static_cast<std::int32_t>((bits >> 52) & 0x7ff);
  // Both zeros map to the Zero form, which is how semantic equality treats Float -0.0 and Int 0 as
  // equal.
  if (biased == 0 && fraction == 0) return {};  // +0.0 and -0.0
  const NumericSignClass sign = (bits >> 63) != 0 ? NumericSignClass::Negative : NumericSignClass::Positive;
  std::uint64_t m = fraction;
  // A subnormal has no implicit leading bit and a fixed exponent, so the smallest one (fraction 1)
  // becomes {1, -1074}.
  std::int32_t e = -1074;
  if (biased != 0) {
    m |= std::uint64_t{1} << 52;
    // A normal number has the implicit bit 52 set. 1075 is the bias 1023 plus 52, because m is
    // read as an integer rather than as 1.fraction.
    e = biased - 1075;
  }
  ExactNumericForm f = from_magnitude(sign, m);
  // from_magnitude has already moved the trailing zeros of m into the exponent; e is added on top
  // of that.
  f.exponent += e;
  return f;
}

std::optional<ExactNumericForm> prop_value_exact_numeric_form(const PropValue& value) noexcept {
  switch (value.kind()) {
    case PropKind::Int:
      return exact_numeric_form_of_int(value.as_int());
    case PropKind::UInt:
      return exact_numeric_form_of_uint(value.as_uint());
    case PropKind::Float: {
      const double x = value.as_float();
      // Only finite values have a form, so NaN and the infinities become nullopt here, ahead of
      // exact_numeric_form_of_float, which assumes a finite input.
      if (!std::isfinite(x)) return std::nullopt;
      return exact_numeric_form_of_float(x);
    }
    default:
      return std::nullopt;
  }
}

std::strong_ordering exact_numeric_cmp(const ExactNumericForm& a, const ExactNumericForm& b) noexcept {
  // Different signs settle the order without looking at magnitudes.
  if (a.sign_class != b.sign_class) return sign_rank(a.sign_class) <=> sign_rank(b.sign_class);
  switch (a.sign_class) {
    case NumericSignClass::Zero:
      return std::strong_ordering::equal;
    case NumericSignClass::Positive:
      return magnitude_cmp(a, b);
    case NumericSignClass::Negative:
      // The larger magnitude is the lesser value.
      return magnitude_cmp(b, a);
  }
  // Only reachable for a sign_class outside the three enumerators.
  return std::strong_ordering::equal;
}

bool prop_value_structural_eq(const PropValue& a, const PropValue& b) noexcept {
  // Int 1 and UInt 1 are different kinds and so structurally unequal; only prop_value_semantic_eq
  // joins them.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PropKind::Null:
      return true;
    case PropKind::Bool:
      return a.as_bool() == b.as_bool();
    case PropKind::Int:
      return a.as_int() == b.as_int();
    case PropKind::UInt:
      return a.as_uint() == b.as_uint();
    case PropKind::Float: {
      const double x = a.as_float();
      // Checking a for NaN is enough. If only b is NaN, its bit pattern differs from any non-NaN
      // a, so the bit comparison already fails. Two NaNs with identical bits still compare
      // unequal.
      return !std::isnan(x) && std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(b.as_float());
    }
    case PropKind::String:
      return a.as_string() == b.as_string();
    case PropKind::Bytes:
      return a.as_bytes() == b.as_bytes();
    case PropKind::Array: {
      const PropArray& x = a.as_array();
      const PropArray& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Recurses element by element with structural equality. The first mismatch ends the walk,
        // so array length is checked first.
        if (!prop_value_structural_eq(x[i], y[i])) return false;
      }
      return true;
    }
    case PropKind::Map:
      return a.as_map() == b.as_map();
  }
  return false;
}

bool prop_value_semantic_eq(const PropValue& a, const PropValue& b) noexcept {
  // Filters mostly compare integers of one kind, which need no exact form.
  if (a.kind() == b.kind()) {
    // A Float pair is deliberately kept off this fast path: -0.0 and +0.0 have different bits but
    // the same exact form.
    if (a.kind() == PropKind::Int) return a.as_int() == b.as_int();
    if (a.kind() == PropKind::UInt) return a.as_uint() == b.as_uint();
  }
  const std::optional<ExactNumericForm> fb = prop_value_exact_numeric_form(b);
  // Either side without a form (non-numeric, NaN or infinite) falls back to structural equality.
  // So Float inf equals Float inf, and NaN never equals NaN.
  if (!fb) return prop_value_structural_eq(a, b);
  const std::optional<ExactNumericForm> fa = prop_value_exact_numeric_form(a);
  if (!fa) return prop_value_structural_eq(a, b);
  // Forms are canonical (odd significand, zero as {Zero, 0, 0}), so field-wise equality is exactly
  // numeric equality. Example: Int 1, UInt 1 and Float 1.0 all give {Positive, 1, 0}.
  return *fa == *fb;
}

std::optional<std::strong_ordering> prop_value_numeric_cmp(const PropValue& a, const PropValue& b) noexcept {
  const std::optional<ExactNumericForm> fa = prop_value_exact_numeric_form(a);
  if (!fa) return std::nullopt;
  const std::optional<ExactNumericForm> fb = prop_value_exact_numeric_form(b);
  if (!fb) return std::nullopt;
  return exact_numeric_cmp(*fa, *fb);
}

// Example: value 5 with lower Excluded 5 compares equal, so the lower test fails and the answer is
// false. With lower Included 5 and upper Included 5, both tests pass and the answer is true.
std::optional<bool> prop_value_numeric_in_range(const PropValue& value, const std::optional<RangeBound>& lower,
                                                const std::optional<RangeBound>& upper) noexcept {
  const std::optional<ExactNumericForm> v = prop_value_exact_numeric_form(value);
  if (!v) return std::nullopt;
  if (lower) {
    const std::optional<ExactNumericForm> bound = prop_value_exact_numeric_form(lower->value);
    if (!bound) return std::nullopt;
    const std::strong_ordering c = exact_numeric_cmp(*v, *bound);
    // An included lower bound rejects only values strictly below it; an excluded one also rejects
    // a value equal to it.
    if (lower->is_included() ? c < 0 : c <= 0) return false;
  }
  if (upper) {
    const std::optional<ExactNumericForm> bound = prop_value_exact_numeric_form(upper->value);
    if (!bound) return std::nullopt;
    const std::strong_ordering c = exact_numeric_cmp(*v, *bound);
    return upper->is_included() ? c <= 0 : c < 0;
  }
  return true;
}

}  // namespace velvaroot
