/*
 * Maps row numbers to exact numeric forms, checks whether integers convert to double exactly, and
 * builds fixed-size numeric keys. A key holds a sign-class byte, a biased exponent and the
 * significand's top bits. Within a sign class its byte order follows numeric order: positive
 * values grow in both fields, and negative values invert every byte. The error helpers build
 * messages around a caller's context word.
 */
#include "rows/values/numeric.hpp"

#include <fmt/core.h>

namespace velvaroot {

ExactNumericForm graph_numeric_form(const GraphRowValue& v) noexcept {
  switch (v.kind()) {
    case GraphRowKind::Int:
      return exact_numeric_form_of_int(v.as<std::int64_t>());
    case GraphRowKind::UInt:
      return exact_numeric_form_of_uint(v.as<std::uint64_t>());
    default:
      // Every kind other than Int and UInt is read as a double, so only numeric values may be
      // passed.
      return exact_numeric_form_of_float(v.as<double>());
  }
}

namespace {

bool fits_float(const ExactNumericForm& form) noexcept {
  // A double holds 53 significant bits, so 2^53+1, with an odd 54-bit significand, fails and
  // yields nullopt.
  return form.sign_class == NumericSignClass::Zero || std::bit_width(form.significand) <= 53;
}

}  // namespace

std::optional<double> graph_int_to_float_exact(std::int64_t v) noexcept {
  if (!fits_float(exact_numeric_form_of_int(v))) return std::nullopt;
  return static_cast<double>(v);
}

std::optional<double> graph_uint_to_float_exact(std::uint64_t v) noexcept {
  if (!fits_float(exact_numeric_form_of_uint(v))) return std::nullopt;
  return static_cast<double>(v);
}

// Example: 3 as significand 3, exponent 0 gives bits=2 and e=1. That makes biased 0x80000001 and
// top 0xC000000000000000. Zero keeps only the sign-class byte, with every other byte zero.
GraphNumberKey graph_number_key(const ExactNumericForm& form) noexcept {
  GraphNumberKey key{};
  key[0] = static_cast<std::uint8_t>(form.sign_class);
  if (form.sign_class == NumericSignClass::Zero) return key;
  const int bits = std::bit_width(form.significand);
  // |x| = significand * 2^exponent lies in [2^e, 2^(e+1)) with e = exponent + bits - 1.
  const std::int64_t e = static_cast<std::int64_t>(form.exponent) + bits - 1;
  // Adding 2^31 lets negative exponents sort below positive ones when the four bytes are compared
  // unsigned and big-endian.
  std::uint32_t biased = static_cast<std::uint32_t>(e + (std::int64_t{1} << 31));
  // Shifting the leading 1 to bit 63 makes the key independent of how the form is normalized:
  // (significand 2, exponent 0) and (1, 1) both give e=1 and top 0x8000000000000000.
  const std::uint64_t top = form.significand << (64 - bits);
  const bool negative = form.sign_class == NumericSignClass::Negative;
  // For negatives every exponent and significand byte is inverted, so a larger magnitude gives
  // smaller bytes and sorts first.
  if (negative) biased = ~biased;
  for (int i = 0; i < 4; ++i) key[1 + i] = static_cast<std::uint8_t>(biased >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) {
    const auto byte = static_cast<std::uint8_t>(top >> (56 - 8 * i));
    key[5 + i] = negative ? static_cast<std::uint8_t>(~byte) : byte;
  }
  // The low 64 bits of the 128-bit significand are zero for 64-bit integers and doubles.
  for (int i = 13; i < 21; ++i) key[i] = negative ? 0xFF : 0x00;
  return key;
}

// The context text is put in front of "must be finite"; the next three helpers wrap their argument
// in the same way.
EngineError graph_not_finite_error(std::string_view context) {
  return EngineError::invalid_operation(fmt::format("{} must be finite", context));
}

EngineError graph_inexact_int_error(std::string_view context) {
  return EngineError::invalid_operation(fmt::format("{} cannot represent integer value exactly as float", context));
}

EngineError graph_inexact_uint_error(std::string_view context) {
  return EngineError::invalid_operation(
      fmt::format("{} cannot represent unsigned integer value exactly as float", context));
}

EngineError graph_int_overflow_error(std::string_view word) {
  return EngineError::invalid_operation(fmt::format("graph row integer {} overflowed", word));
}

}  // namespace velvaroot
