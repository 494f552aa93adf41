// Exact numeric helpers shared by operators, functions, order keys and aggregates: Int, UInt and Float
// are compared, keyed and converted by their exact mathematical value, never through a float.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/engine_error.hpp"
#include "common/property_value_semantics.hpp"
#include "rows/values/value.hpp"

namespace velvaroot {

inline bool graph_is_numeric(const GraphRowValue& v) noexcept {
  const GraphRowKind k = v.kind();
  return k == GraphRowKind::Int || k == GraphRowKind::UInt || k == GraphRowKind::Float;
}

// The exact form of a numeric value; the caller has checked that the value is numeric and, for a Float,
// finite.
ExactNumericForm graph_numeric_form(const GraphRowValue& v) noexcept;

// The float that equals the integer exactly (its odd significand has at most 53 bits), else none.
std::optional<double> graph_int_to_float_exact(std::int64_t v) noexcept;
std::optional<double> graph_uint_to_float_exact(std::uint64_t v) noexcept;

// The 21-byte order-preserving key of a finite number: sign class, the binary exponent + 2^31 (big
// endian, inverted for negatives), then the significand top-aligned in 128 bits (inverted for negatives).
// Numerically equal values of any kind give identical bytes; bytewise order is numeric order.
using GraphNumberKey = std::array<std::uint8_t, 21>;
GraphNumberKey graph_number_key(const ExactNumericForm& form) noexcept;

// "{context} must be finite", "{context} cannot represent integer value exactly as float", "... unsigned ...",
// "graph row integer {word} overflowed".
EngineError graph_not_finite_error(std::string_view context);
EngineError graph_inexact_int_error(std::string_view context);
EngineError graph_inexact_uint_error(std::string_view context);
EngineError graph_int_overflow_error(std::string_view word);

}  // namespace velvaroot
